// The texts of hardware events (class 2): cables and bus speed, memory ECC, fans, the cache, expander phys and links,
// cabling faults, PCI-E link errors and the enclosures' management modules.
#include "encl/cabling.h"
#include "encl/enclosure.h"
#include "log/log.h"
#include "pal/manager.h"
#include "parse/event_texts.h"
#include "parse/event_texts_internal.h"

namespace {

// Of an expander: 1 for a switch, 255 for one that forms no box, else 0. Of any other device 255.
u8 kind_flag(u32 device)
{
    if (device >= FIRST_KIND_FLAG_DEVICE || !in_device_table(device) || !pal_device(device).is_expander())
        return UNKNOWN;
    const u32 flags = pal_device(device).DevFlags;
    if (flags & DEV_FLAG_SWITCH)
        return 1;
    return flags & DEV_FLAG_ONBOARD ? UNKNOWN : 0;
}

// 0 for a drive; for other devices 2 on the first adapter and 1 on the second.
u8 adapter_code(u32 device)
{
    if (device >= FIRST_KIND_FLAG_DEVICE || !in_device_table(device))
        return UNKNOWN;
    const PALDeviceInfo& entry = pal_device(device);
    if (entry.is_sas_or_sata())
        return 0;
    return entry.active().adapter == 0 ? 2 : 1;
}

u8 expander_in_box(u32 box, event_word expander)
{
    if (!has_box(box) || expander == NO_EXPANDER)
        return 0;
    for (u32 i = 0; i < MAX_BOX_EXPANDERS; i++) {
        if (sas_enclosure[box].expander_index[i] == expander)
            return static_cast<u8>(i + 1);
    }
    return 0;
}

// The name of the first controller port whose phys include this one.
u16 controller_port_of_phy(event_word phy)
{
    if (phy >= 32)
        return UNKNOWN_PORT;
    for (u32 i = 0; i < PALMGR.internal_connector_count && i < MAX_CONNECTORS; i++) {
        if (PALMGR.internal_connectors[i].phys & bit(phy))
            return PALMGR.internal_connectors[i].name;
    }
    for (u32 i = 0; i < PALMGR.external_connector_count && i < MAX_CONNECTORS; i++) {
        if (PALMGR.external_connectors[i].phys & bit(phy))
            return PALMGR.external_connectors[i].name;
    }
    return UNKNOWN_PORT;
}

// The expander itself, and the device on its phy.
void describe_expander(event_record& record, u32 expander, u32 phy)
{
    auto& fields = details<expander_phy_details>(record);
    const PALDeviceInfo& entry = pal_device(expander);
    fields.expander_type = entry.DevType;
    fields.expander_kind = kind_flag(expander);
    const u8 box = fields.box_index;
    const u8 module = has_box(box) ? get_io_module_index_of_exp(box, expander) : NO_IO_MODULE;
    fields.io_module = module < IO_MODULES ? static_cast<u8>(module + 1) : 0;
    fields.expander_adapter = adapter_code(expander);
    fields.port_on_module = UNKNOWN;
    if (phy < MAX_DEVICE_PHYS) {
        const u16 attached = entry.phy_to_index[phy];
        fields.attached = attached;
        fill_attached_phy_error_info(record, attached, expander);
    }
}

enum phy_message : u8 {
    PHY_MESSAGE_BAY,
    PHY_MESSAGE_CONNECTOR,
    PHY_MESSAGE_EXPANDER,
};

// How a phy with errors is named: by the bay or the connector it serves, or by the expander's own number.
phy_message phy_naming(u32 expander, u32 phy, u32 box)
{
    if (!has_extension(expander) || phy >= MAX_DEVICE_PHYS)
        return PHY_MESSAGE_EXPANDER;
    const u8 role = pal_extension(expander).phy_role[phy];
    if (role == PHY_ROLE_BAY)
        return PHY_MESSAGE_BAY;
    if (role != PHY_ROLE_IN && role != PHY_ROLE_OUT)
        return PHY_MESSAGE_EXPANDER;
    const u16 attached = pal_device(expander).phy_to_index[phy];
    const bool plain = !(pal_device(expander).DevFlags & (DEV_FLAG_SWITCH | DEV_FLAG_ONBOARD));
    if (plain && in_device_table(attached) && pal_device(attached).is_expander() && device_box(attached) == box)
        return PHY_MESSAGE_EXPANDER;
    return PHY_MESSAGE_CONNECTOR;
}

void expander_phy_errors(event_record& record, const event_words& data)
{
    auto& fields = details<expander_phy_details>(record);
    const event_word expander = data.word[1];
    const event_word phy = data.word[2];
    const u32 box = static_cast<u32>(data.word[0]);
    const bool known = in_device_table(expander);
    if (known) {
        fields.box_index = has_box(box) ? fields.box_index : UNKNOWN;
        set_port(fields.port, path_port(expander, pal_device(expander).active_path));
        describe_expander(record, expander, phy);
    }

    const char first = port_char(fields.port[0]);
    const char second = port_char(fields.port[1]);
    switch (known ? phy_naming(expander, phy, box) : PHY_MESSAGE_EXPANDER) {
    case PHY_MESSAGE_BAY:
        say(record, "Expander Phy Err Thresh Exceeded, Port=%c%c Box=%u IO Mod=%u Bay=%u", first, second,
            fields.box_on_port, fields.io_module, pal_extension(expander).connector[phy].bay);
        break;
    case PHY_MESSAGE_CONNECTOR:
        say(record, "Expander Phy Err Thresh Exceeded, Port=%c%c Box=%u IO Mod=%u %s Connector", first, second,
            fields.box_on_port, fields.io_module, pal_extension(expander).phy_role[phy] == PHY_ROLE_IN ? "IN" : "OUT");
        break;
    case PHY_MESSAGE_EXPANDER:
        say(record, "Expander Phy Err Thresh Exceeded, Port=%c%c Box=%u Exp=%u Phy=%u", first, second,
            known ? fields.box_on_port : u8{0}, fields.expander_in_box, fields.phy);
    }
}

void switch_phy_errors(event_record& record, const event_words& data)
{
    auto& fields = details<expander_phy_details>(record);
    set_port(fields.port, controller_port_of_phy(data.word[2]));
    fields.expander_type = DEV_SELF;
    fields.expander_kind = UNKNOWN;
    fields.expander_adapter = 2;
    fields.port_on_module = UNKNOWN;
    fields.attached_type = DEV_EXPANDER;
    fields.attached_kind = 1;
    fields.attached_adapter = 2;
    fields.attached_bay = UNKNOWN;
    say(record, "Controller to Switch Expander Phy Err Thresh Exceeded; Port=%c%c Phy=%u", port_char(fields.port[0]),
        port_char(fields.port[1]), fields.phy);
}

void expander_link(event_record& record, event_kind kind, const event_words& data)
{
    auto& fields = details<expander_phy_details>(record);
    const event_word expander = data.word[1];
    const event_word phy = data.word[2];
    u8 port_on_module = 0;
    if (in_device_table(expander)) {
        fields.box_index = device_box(expander);
        describe_expander(record, expander, phy);
        const PALDeviceInfo& entry = pal_device(expander);
        u16 port = GetSSPortID(expander, entry.active().connector);
        if (entry.DevFlags & DEV_FLAG_SWITCH) {
            const u16 own =
                has_extension(expander) && phy < MAX_DEVICE_PHYS ? pal_extension(expander).connector_name[phy] : u16{0};
            port = own != 0 ? own : path_port(expander, entry.active_path);
        }
        set_port(fields.port, port);
        if (has_extension(expander) && phy < MAX_DEVICE_PHYS)
            port_on_module = pal_extension(expander).connector[phy].bay;
    }
    fields.port_on_module = port_on_module;
    say(record, "%s, Port=%c%c Box=%u Exp=%u Phy=%u Port on module=%u",
        kind.detail == EVENT_EXPANDER_LINK_DOWN.detail ? "Expander Link Down" : "Expander Link Up",
        port_char(fields.port[0]), port_char(fields.port[1]), fields.box_on_port, fields.expander_in_box, fields.phy,
        fields.port_on_module);
}

void expander_phy_disabled(event_record& record, const event_words& data)
{
    auto& fields = details<expander_phy_details>(record);
    fields.box_on_port = static_cast<u8>(data.word[3]);
    set_port(fields.port, static_cast<u16>(data.word[4]));
    fields.box_index = device_box(data.word[1]);
    say(record, "%s, Port=%c%c Box=%u Device=%u Phy=%u", "Expander Phy Disabled: Excessive Link Errors",
        port_char(fields.port[0]), port_char(fields.port[1]), static_cast<u32>(data.word[3] & 0xFF),
        static_cast<u32>(data.word[1]), static_cast<u32>(data.word[2]));
}

void expander_phy_event(event_record& record, event_kind kind, const event_words& data)
{
    auto& fields = details<expander_phy_details>(record);
    const u32 box = static_cast<u32>(data.word[0]);
    set_port(fields.port, UNKNOWN_PORT);
    fields.box_index = static_cast<u8>(box);
    fields.box_on_port = has_box(box) ? sas_enclosure[box].box_on_port : 0;
    fields.expander_in_box = expander_in_box(box, data.word[1]);
    fields.phy = static_cast<u8>(data.word[2]);
    fields.value1 = static_cast<u32>(data.word[3]);
    fields.value2 = static_cast<u32>(data.word[4]);
    switch (kind.detail) {
    case 0:
        return expander_phy_errors(record, data);
    case 8:
        return switch_phy_errors(record, data);
    case 10:
    case 11:
        return expander_link(record, kind, data);
    case 12:
        return expander_phy_disabled(record, data);
    default:
        return;
    }
}

void cabling_fault(event_record& record, const event_words& data)
{
    auto& fields = details<cabling_details>(record);
    const u32 box = static_cast<u32>(data.word[0]);
    fields.box_index = static_cast<u8>(box);
    fields.box_on_port = place_of_box(box).box_on_port;
    set_port(fields.port, static_cast<u16>(data.word[1]));
    fields.fault = static_cast<u8>(data.word[2]);
    const char first = port_char(fields.port[0]);
    const char second = port_char(fields.port[1]);
    if (has_box(box))
        say(record, "Unsupported Redundant Cabling detected, Port=%c%c Box=%u", first, second, fields.box_on_port);
    else
        say(record, "Unsupported Redundant Cabling detected, Port=%c%c", first, second);
}

void management_module(event_record& record, event_kind kind, const event_words& data)
{
    const u32 device = static_cast<u16>(data.word[0]);
    if (kind.detail > 2) {
        sob_alert("Invalid event Cls:%u Sub:%u Det:%u Drv:%u\n", kind.event_class, kind.subclass, kind.detail, device);
        return;
    }
    auto& fields = details<management_module_details>(record);
    u16 port = UNKNOWN_PORT;
    if (in_device_table(device) && pal_device(device).present) {
        port = GetSSPortID(device, pal_device(device).active().connector);
        fields.box_on_port = get_box_on_port(device, ACTIVE_PATH);
    }
    fields.port_word = port;
    set_port(fields.port, port);
    const char first = port_char(fields.port[0]);
    const char second = port_char(fields.port[1]);
    switch (kind.detail) {
    case 0:
        say(record, "Enclosure IO management module is now operational Device=%u Port=%c%c Box=%u", device, first,
            second, fields.box_on_port.get());
        break;
    case 1:
        say(record, "Enclosure IO management module failure Device=%u Port=%c%c Box=%u", device, first, second,
            fields.box_on_port.get());
        break;
    default:
        say(record, "Enclosure IO management failure - no management Box=%u", fields.box_on_port.get());
    }
}

const char* cache_state(u16 detail)
{
    switch (detail) {
    case 0:
        return "Cache disabled";
    case 1:
        return "Cache enabled";
    case 2:
        return "Cache battery/Super cap is missing";
    case 4:
        return "Cache module is missing";
    case 5:
        return "Cache module flash memory is missing (but Super cap is attached)";
    case 6:
        return "Cache module is incompatible with controller";
    default:
        return "";
    }
}

const char* fan_state(u16 detail)
{
    switch (detail) {
    case 0:
        return "Fan failure";
    case 1:
        return "Fan degraded";
    case 2:
        return "Fan is now operational";
    default:
        return "";
    }
}

} // namespace

void hardware_event(event_record& record, event_kind kind, const event_words& data)
{
    switch (kind.subclass) {
    case EVENT_MULTIPLE_CABLES.subclass: {
        element_details& fields = box_element(record, data, false);
        if (has_box(data.word[2]))
            fields.port[0] = 0;
        else
            fields.port[0] = fields.port[1] = 0;
        say(record, "More than one cable attached to SCSI port %u ", static_cast<u32>(data.word[0] + 1));
        return;
    }
    case EVENT_ECC_LIMIT.subclass:
        return say(record, "Controller memory ECC error limit exceeded");
    case EVENT_FAN_FAILED.subclass: {
        element_details& fields = box_element(record, data, false);
        fields.element_detail = static_cast<u8>(data.word[3]);
        const u32 box = static_cast<u32>(data.word[2]);
        return say_storage_system(record, fan_state(kind.detail), port_word(fields.port), fields.box_on_port,
                                  box < MAX_BOXES ? box_serial_number(box) : "");
    }
    case EVENT_CACHE_DISABLED.subclass: {
        auto& fields = details<cache_details>(record);
        fields.cache = static_cast<u16>(data.word[0]);
        fields.reason = static_cast<u32>(data.word[1]);
        return say(record, "%s", cache_state(kind.detail));
    }
    case EVENT_BUS_DOWNSHIFTED.subclass:
        box_element(record, data, false);
        if (kind.detail == 0)
            say(record, "SCSI bus speed downshifted, SCSI port %u", static_cast<u32>(data.word[0] + 1));
        return;
    case EVENT_EXPANDER_PHY_ERRORS.subclass:
        return expander_phy_event(record, kind, data);
    case EVENT_UNSUPPORTED_CABLING.subclass:
        if (kind.detail == 0)
            cabling_fault(record, data);
        return;
    case EVENT_PCIE_ERRORS.subclass:
        if (kind.detail == 0) {
            auto& fields = details<word_pair_details>(record);
            fields.first = static_cast<u32>(data.word[0]);
            fields.second = static_cast<u32>(data.word[1]);
            say(record, "PCI-E LL correctable errors, count=%u, LLErrStatus=0x%08X", fields.first.get(),
                fields.second.get());
        }
        return;
    case EVENT_MANAGEMENT_MODULE_OK.subclass:
        return management_module(record, kind, data);
    default:
        return;
    }
}

void fill_attached_phy_error_info(event_record& record, u32 attached, u32 expander)
{
    if (attached >= MAX_DRIVES || !in_device_table(attached) || !in_device_table(expander))
        return;
    const PALDeviceInfo& device = pal_device(attached);
    const PALDeviceInfo& parent = pal_device(expander);
    u32 path = 0;
    while (path < MAX_PATHS && !(device.has_path(path) && parent.has_path(path) &&
                                 device.Path[path].PALRootPtr == parent.Path[path].PALRootPtr &&
                                 device.Path[path].connector == parent.Path[path].connector))
        path++;
    if (path == MAX_PATHS) {
        sob_alert("fill_attached_phy_error_info: attached device path invalid (%03u, %03u)\n", attached, expander);
        return;
    }

    auto& fields = details<expander_phy_details>(record);
    fields.attached = static_cast<u16>(attached);
    fields.attached_sas_address = device.Path[path].sas_address;
    fields.attached_type = device.DevType;
    fields.attached_kind = kind_flag(attached);
    fields.attached_adapter = adapter_code(attached);
    fields.attached_bay = device.is_sas_or_sata() ? device_bay(attached) : UNKNOWN;
    const u8 box = device_box(attached);
    fields.attached_box_index = box;
    if (box >= MAX_BOXES) {
        fields.attached_box_on_port = 0;
        fields.attached_box_mark = UNKNOWN;
        return;
    }
    u8 box_on_port = fields.box_on_port;
    if (box != device_box(expander)) {
        if (device.Path[path].hops > parent.Path[path].hops)
            box_on_port++;
        else if (device.Path[path].hops < parent.Path[path].hops)
            box_on_port--;
    }
    fields.attached_box_on_port = box_on_port;
}
