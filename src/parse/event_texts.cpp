// The catalogue of event kinds: what each kind's data words mean, which detail fields it fills and what it says.
//
// Data words come from anywhere, also from a stored entry that a drive gave back, so every index among them is
// compared with its table before the table is read, and an address is followed only while its event is logged.
#include "parse/event_texts.h"

#include "core/drive_params.h"
#include "encl/cabling.h"
#include "encl/enclosure.h"
#include "log/log.h"
#include "pal/device.h"
#include "pal/manager.h"
#include "platform/print.h"
#include "platform/string.h"
#include "raid/geometry.h"
#include "resource/logical_request.h"
#include "ris/ris.h"
#include "wire/endian.h"
#include "wire/event_details.h"

#include <cstdarg>

namespace {

constexpr u32 MESSAGE_SIZE = sizeof(event_record::message);
constexpr u32 BOX_RECORDS = MAX_BOXES + 1;        // a box index below this names a record of sas_enclosure
constexpr u16 FIRST_KIND_FLAG_DEVICE = NO_DEVICE; // the kind flags and adapter codes stop below this index
constexpr u8 UNKNOWN = 0xFF;

// ---- Message text ----

PRINTF_LIKE(2, 3) void say(event_record& record, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vmk_Vsnprintf(record.message, MESSAGE_SIZE, format, arguments);
    va_end(arguments);
}

// A copy of the text so far, for a format that adds to it.
struct message_so_far {
    explicit message_so_far(const event_record& record) { vmk_Memcpy(text, record.message, sizeof(text)); }
    char text[MESSAGE_SIZE];
};

char port_char(char character)
{
    return character != 0 ? character : '?';
}

// A port's two characters travel in a word, the first in its high byte.
void set_port(char (&port)[2], u16 word)
{
    view_as<be<u16>>(port) = word;
}

u16 port_word(const char (&port)[2])
{
    return view_as<be<u16>>(port);
}

template <typename Layout>
Layout& details(event_record& record)
{
    static_assert(sizeof(Layout) <= sizeof(event_record::detail_data));
    return view_as<Layout>(record.detail_data);
}

u8 byte_or_unknown(event_word value)
{
    return value < 256 ? static_cast<u8>(value) : UNKNOWN;
}

// ---- What the tables say of a device or a box ----

bool has_box(u32 box)
{
    return box < BOX_RECORDS;
}

// The device table and the drive records that go with it.
bool in_device_table(u32 device)
{
    return device < MAX_DRIVES && PALMGR.devices != nullptr && device < PALMGR.table_size && drive_params != nullptr;
}

bool has_extension(u32 device)
{
    return in_device_table(device) && PALMGR.extensions[device] != nullptr;
}

const char* serial_number(u32 device)
{
    if (device >= MAX_DRIVES || drive_params == nullptr)
        return "";
    const char* text = drive_params[device].serial_number;
    while (*text == ' ')
        text++;
    return text;
}

// The serial number of a box is that of its enclosure processor.
const char* box_serial_number(u32 box)
{
    return has_box(box) ? serial_number(sas_enclosure[box].active_sep) : "";
}

u8 device_box(u32 device)
{
    return device < MAX_DRIVES && drive_params != nullptr ? drive_params[device].box_index : NO_BOX;
}

u8 device_bay(u32 device)
{
    return device < MAX_DRIVES && drive_params != nullptr ? drive_params[device].phys_bay_in_box : 0;
}

// The box on its port and the port's name, for a box or, without one, for the device as the table knows it now.
struct port_place {
    u8 box_on_port = 0;
    u16 port = UNKNOWN_PORT;
};

port_place place_of_box(u32 box)
{
    if (!has_box(box))
        return {};
    return {sas_enclosure[box].box_on_port, sas_enclosure[box].port_id};
}

port_place place_of(u32 box, u32 device, bool decoding_again)
{
    if (has_box(box))
        return place_of_box(box);
    port_place place;
    if (!decoding_again && in_device_table(device) && pal_device(device).present)
        get_dev_nobox_portid(device, ACTIVE_PATH, place.box_on_port, place.port);
    return place;
}

u16 path_port(u32 device, u32 path)
{
    const PALDeviceInfo& entry = pal_device(device);
    return connector_name(entry.external, entry.Path[path].connector, UNKNOWN_PORT);
}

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

// ---- Position words ----

struct position {
    u8 box_index;
    u8 bay;
};

enum unknown_position_rule : u8 {
    POSITION_AS_GIVEN,
    POSITION_NEXT_BAY_NO_BOX, // bay data0 + 1 and box 255
    POSITION_NEXT_BAY_BOX_0,  // bay data0 + 1 and box 0
};

position decode_position(event_word word, event_word device, unknown_position_rule rule)
{
    if (static_cast<u32>(word) == EVENT_POSITION_UNKNOWN && rule != POSITION_AS_GIVEN) {
        const u8 bay = static_cast<u8>(device + 1);
        return {rule == POSITION_NEXT_BAY_NO_BOX ? NO_BOX : u8{0}, bay};
    }
    return {static_cast<u8>(word >> 8), static_cast<u8>(word)};
}

// ---- Class 1: hot plug ----

void drive_plugged(event_record& record, event_kind kind, const event_words& data, bool decoding_again)
{
    const bool non_disk = kind.subclass == EVENT_NON_DISK_INSERTED.subclass;
    const position at = decode_position(data.word[3], data.word[0], POSITION_NEXT_BAY_NO_BOX);
    const port_place place = place_of(at.box_index, data.word[0], decoding_again);
    auto& fields = details<drive_plug_details>(record);
    fields.device = static_cast<u16>(data.word[0]);
    fields.configured = static_cast<u8>(data.word[1]);
    fields.spare = static_cast<u8>(data.word[2]);
    fields.device_byte = non_disk ? static_cast<u8>(data.word[0]) : byte_or_unknown(data.word[0]);
    fields.bay = at.bay;
    fields.box_index = at.box_index;
    fields.box_on_port = place.box_on_port;
    set_port(fields.port, place.port);

    const char* what =
        non_disk ? (kind.detail == 0 ? "Hot-plug Non-disk device removed" : "Hot-plug Non-disk device inserted")
                 : (kind.detail == 0 ? "Hot-plug drive removed" : "Hot-plug drive inserted");
    say(record, "%s, Port=%c%c Box=%u Bay=%u", what, port_char(fields.port[0]), port_char(fields.port[1]),
        fields.box_on_port, fields.bay);
    if (!non_disk && !decoding_again)
        say(record, "%s SN=%20s", message_so_far(record).text, serial_number(data.word[0]));
}

void path_removed(event_record& record, const event_words& data, bool decoding_again)
{
    const event_word device = data.word[0];
    const position at = decode_position(data.word[3], device, POSITION_AS_GIVEN);
    port_place place = place_of(at.box_index, device, decoding_again);
    if (!decoding_again && has_box(at.box_index) && in_device_table(device) && data.word[4] < MAX_PATHS &&
        pal_device(device).present)
        place.box_on_port = get_box_on_port(device, data.word[4]);
    auto& fields = details<drive_plug_details>(record);
    fields.device = static_cast<u16>(device);
    fields.configured = static_cast<u8>(data.word[1]);
    fields.spare = static_cast<u8>(data.word[2]);
    fields.device_byte = static_cast<u8>(device);
    fields.bay = at.bay;
    fields.box_index = at.box_index;
    fields.box_on_port = place.box_on_port;
    set_port(fields.port, place.port);
    fields.lost_path = static_cast<u8>(data.word[4]);
    say(record, "Disk Drive redundant path removed, Port=%c%c Box=%u Bay=%u", port_char(fields.port[0]),
        port_char(fields.port[1]), fields.box_on_port, fields.bay);
}

// The fields of power supplies, fans, UPSes, environment and cabling events: data2 is the box.
element_details& box_element(event_record& record, const event_words& data, bool low_bytes)
{
    auto& fields = details<element_details>(record);
    fields.device = static_cast<u16>(low_bytes ? data.word[0] & 0xFF : data.word[0]);
    fields.element = static_cast<u16>(low_bytes ? data.word[1] & 0xFF : data.word[1]);
    fields.box_index = static_cast<u16>(data.word[2]);
    const port_place place = place_of_box(data.word[2]);
    set_port(fields.port, place.port);
    fields.box_on_port = place.box_on_port;
    return fields;
}

// "%s, Port=%c%c, storage system %u - %s"
void say_storage_system(event_record& record, const char* what, u16 port, u32 number, const char* serial)
{
    say(record, "%s, Port=%c%c, storage system %u - %s", what, port_char(static_cast<char>(port >> 8)),
        port_char(static_cast<char>(port)), number, serial);
}

void box_component(event_record& record, event_kind kind, const event_words& data)
{
    element_details& fields = box_element(record, data, false);
    const char port_first = port_char(fields.port[0]);
    const char port_second = port_char(fields.port[1]);
    const bool removed = kind.detail == 0;
    switch (kind.subclass) {
    case EVENT_POWER_SUPPLY_REMOVED.subclass:
        say(record, removed ? "Power supply removed. Port=%c%c Box=%u" : "Power supply inserted. Port=%c%c Box=%u",
            port_first, port_second, fields.box_on_port);
        break;
    case EVENT_FAN_REMOVED.subclass:
        fields.element_detail = static_cast<u8>(data.word[3]);
        say_storage_system(record, removed ? "Fan removed" : "Fan inserted", port_word(fields.port), fields.box_on_port,
                           box_serial_number(data.word[2]));
        break;
    default:
        say(record,
            removed ? "UPS removed from power supply. Port=%c%c Box=%u"
                    : "UPS connected to power supply. Port=%c%c Box=%u",
            port_first, port_second, fields.box_on_port);
    }
}

const char* enclosure_change(u16 detail)
{
    switch (detail) {
    case 0:
        return "Enclosure removed";
    case 1:
        return "Enclosure added";
    case 2:
        return "Enclosure IO module removed";
    case 3:
        return "Enclosure IO module added";
    case 4:
        return "Enclosure repaired";
    case 5:
        return "Enclosure IO module repaired";
    case 8:
        return "External array controller removed";
    case 9:
        return "External array controller added";
    default:
        return "";
    }
}

// The phy of the device that leads to its upstream device, and that phy's pair of connector bytes.
void upstream_phy_bytes(enclosure_details& fields, u32 device, u16 upstream)
{
    if (!has_extension(device))
        return;
    const PALDeviceInfo& entry = pal_device(device);
    for (u32 phy = 0; phy < MAX_DEVICE_PHYS; phy++) {
        if (entry.phy_to_index[phy] == upstream) {
            const phy_connector& connector = pal_extension(device).connector[phy];
            fields.phy_bytes[0] = connector.element_index;
            fields.phy_bytes[1] = connector.bay;
            return;
        }
    }
}

void enclosure_changed(event_record& record, event_kind kind, const event_words& data, bool decoding_again)
{
    const event_word device = data.word[0];
    const event_word path = data.word[3];
    auto& fields = details<enclosure_details>(record);
    fields.identifier = static_cast<u32>(data.word[4]);
    fields.device = static_cast<u16>(device);
    fields.data1 = static_cast<u8>(data.word[1]);
    fields.data2 = static_cast<u8>(data.word[2]);

    u32 storage_system = 0;
    const char* serial = "";
    if (in_device_table(device) && path < MAX_PATHS) {
        const device_path& way = pal_device(device).Path[path];
        fields.sas_address = way.sas_address;
        fields.upstream = way.parent;
        upstream_phy_bytes(fields, device, way.parent);
        const u8 box = device_box(device);
        fields.box_index = box;
        u16 port = path_port(device, path);
        if (has_box(box)) {
            const bool module_change = kind.detail == 2 || kind.detail == 3 || kind.detail == 5;
            if (module_change) {
                fields.storage_system = get_box_on_port(device, path);
            } else {
                fields.storage_system = sas_enclosure[box].box_on_port;
                port = sas_enclosure[box].port_id;
            }
            storage_system = fields.storage_system;
            if (!decoding_again)
                serial = box_serial_number(box);
        } else {
            // Without a box, the identifier as it lies in the record.
            storage_system = __builtin_bswap32(static_cast<u32>(data.word[4]));
            if (!decoding_again)
                serial = serial_number(device);
        }
        set_port(fields.port, port);
    }
    say_storage_system(record, enclosure_change(kind.detail), port_word(fields.port), storage_system, serial);
}

void hot_plug_event(event_record& record, event_kind kind, const event_words& data, bool decoding_again)
{
    switch (kind.subclass) {
    case EVENT_DRIVE_REMOVED.subclass:
    case EVENT_NON_DISK_REMOVED.subclass:
        return drive_plugged(record, kind, data, decoding_again);
    case EVENT_POWER_SUPPLY_REMOVED.subclass:
    case EVENT_FAN_REMOVED.subclass:
    case EVENT_UPS_REMOVED.subclass:
        return box_component(record, kind, data);
    case EVENT_CONTROLLER_REMOVED.subclass:
        details<number_details>(record).number = static_cast<u16>(data.word[0]);
        say(record, kind.detail == 0 ? "Redundant controller %c removed" : "Redundant controller %c inserted",
            static_cast<char>('A' - 1 + data.word[0])); // controller 1 is A
        return;
    case EVENT_ENCLOSURE_REMOVED.subclass:
        return enclosure_changed(record, kind, data, decoding_again);
    case EVENT_DRIVE_PATH_REMOVED.subclass:
        return path_removed(record, data, decoding_again);
    default:
        return;
    }
}

// ---- Class 2: hardware ----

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

// ---- Class 3: environment ----

const char* environment_state(event_kind kind)
{
    const u16 detail = kind.detail;
    switch (kind.subclass) {
    case EVENT_TEMPERATURE_LIMIT.subclass:
        return detail == 0   ? "Temperature limit reached"
               : detail == 1 ? "Temperature warning"
               : detail == 2 ? "Temperature now within normal range"
                             : "Invalid Detail";
    case EVENT_POWER_SUPPLY_FAULT.subclass:
        return detail == 0 ? "Power supply fault" : "Power supply now operational";
    case EVENT_DOOR_OPEN.subclass:
        return detail == 0 ? "Door open" : "Door is now OK (closed)";
    default:
        return "Door is now OK (closed)";
    }
}

void environment_event(event_record& record, event_kind kind, const event_words& data)
{
    if (kind.subclass == EVENT_CONTROLLER_TEMPERATURE_LIMIT.subclass) {
        auto& fields = details<controller_temperature_details>(record);
        fields.slot = static_cast<u16>(data.word[0]);
        fields.sensor = static_cast<u16>(data.word[1]);
        fields.sub_number = static_cast<u8>(data.word[2]);
        fields.temperature = static_cast<u8>(data.word[3]);
        fields.limit = static_cast<u8>(data.word[4]);
        const char* what = kind.detail == 0   ? "Controller temperature limit reached"
                           : kind.detail == 1 ? "Controller temperature warning"
                           : kind.detail == 2 ? "Controller temperature now within normal range"
                                              : "Invalid Detail";
        say(record, "%s, Controller=%u Sensor=%u:%u Temp=%u Limit=%u", what, static_cast<u32>(data.word[0]),
            static_cast<u32>(data.word[1]), static_cast<u32>(data.word[2]), static_cast<u32>(data.word[3]),
            static_cast<u32>(data.word[4]));
        return;
    }
    element_details& fields = box_element(record, data, true);
    say_storage_system(record, environment_state(kind), port_word(fields.port), fields.box_on_port,
                       box_serial_number(data.word[2]));
}

// ---- Class 4: drives ----

const char* drive_state(u16 detail)
{
    switch (detail) {
    case 0:
        return "Physical drive failure";
    case 1:
        return "Drive failure imminent";
    case 2:
        return "Drive is offline/disabled";
    case 3:
        return "Drive is re-enabled";
    case 4:
        return "SSD Drive is reporting wear-out conditions";
    default:
        return "";
    }
}

drive_state_details& drive_fields(event_record& record, const event_words& data, position at, bool decoding_again)
{
    const port_place place = place_of(at.box_index, data.word[0], decoding_again);
    auto& fields = details<drive_state_details>(record);
    fields.device = static_cast<u16>(data.word[0]);
    fields.bay = at.bay;
    fields.box_index = at.box_index;
    set_port(fields.port, place.port);
    fields.box_on_port = place.box_on_port;
    return fields;
}

void say_drive_place(event_record& record, const char* what, const drive_state_details& fields)
{
    say(record, "%s, Port=%c%c Box=%u Bay=%u", what, port_char(fields.port[0]), port_char(fields.port[1]),
        fields.box_on_port, fields.bay);
}

void drive_failure(event_record& record, event_kind kind, const event_words& data, bool decoding_again)
{
    const bool authentication = kind.subclass == EVENT_DRIVE_NOT_AUTHENTIC.subclass;
    const position at =
        decode_position(data.word[4], data.word[0], authentication ? POSITION_AS_GIVEN : POSITION_NEXT_BAY_BOX_0);
    drive_state_details& fields = drive_fields(record, data, at, decoding_again);
    fields.reason = static_cast<u8>(data.word[1]);
    fields.configured = static_cast<u8>(data.word[2]);
    fields.spare = static_cast<u8>(data.word[3]);
    fields.device_byte = byte_or_unknown(data.word[0]);
    if (authentication)
        return say_drive_place(record, "Drive could not be authenticated", fields);
    say_drive_place(record, drive_state(kind.detail), fields);
    if (kind.detail < 3)
        say(record, "%s reason=0x%02X", message_so_far(record).text, static_cast<u32>(data.word[1] & 0xFF));
}

// The texts of a drive firmware notice are the firmware's own, and are read only while it is logged.
void drive_firmware_old(event_record& record, const event_words& data, bool decoding_again)
{
    const char* model = "";
    const char* version = "";
    if (!decoding_again && data.word[0] != 0 && data.word[1] != 0) {
        model = reinterpret_cast<const char*>(data.word[0]);
        version = reinterpret_cast<const char*>(data.word[1]);
    }
    auto& fields = details<drive_firmware_details>(record);
    vmk_Strncpy(fields.model, model, sizeof(fields.model));
    vmk_Strncpy(fields.minimum_version, version, sizeof(fields.minimum_version));
    say(record, "Drive firmware update req., model %s (min. ver=%s)", model, version);
}

void ssd_wear(event_record& record, const event_words& data, bool decoding_again)
{
    const position at = decode_position(data.word[3], data.word[0], POSITION_NEXT_BAY_NO_BOX);
    const port_place place = place_of(at.box_index, data.word[0], decoding_again);
    auto& fields = details<ssd_wear_details>(record);
    fields.device = static_cast<u16>(data.word[0]);
    fields.bay = at.bay;
    fields.box_index = at.box_index;
    set_port(fields.port, place.port);
    fields.box_on_port = place.box_on_port;
    fields.threshold = static_cast<u8>(data.word[1]);
    fields.in_percent = static_cast<u8>(data.word[2]);
    say(record, "SSD Wear Status: %u %s threshold passed, Port=%c%c Box=%u Bay=%u", fields.threshold,
        data.word[2] != 0 ? "percent" : "days", port_char(fields.port[0]), port_char(fields.port[1]),
        fields.box_on_port, fields.bay);
}

void drive_event(event_record& record, event_kind kind, const event_words& data, bool decoding_again)
{
    switch (kind.subclass) {
    case EVENT_DRIVE_FAILED.subclass:
    case EVENT_DRIVE_NOT_AUTHENTIC.subclass:
        return drive_failure(record, kind, data, decoding_again);
    case EVENT_DRIVE_ERROR_LOGGED.subclass:
        if (kind.detail == 0) {
            const position at = decode_position(data.word[3], data.word[0], POSITION_AS_GIVEN);
            const drive_state_details& fields = drive_fields(record, data, at, decoding_again);
            return say(record, "Drive error log updated, Port=%c%c Box=%u Bay=%u", port_char(fields.port[0]),
                       port_char(fields.port[1]), fields.box_on_port, fields.bay);
        }
        if (kind == EVENT_DRIVE_FIRMWARE_OLD)
            return drive_firmware_old(record, data, decoding_again);
        if (kind == EVENT_SSD_WEAR)
            return ssd_wear(record, data, decoding_again);
        return;
    default:
        return;
    }
}

// ---- Class 5: units ----

// Where a drive of a unit sits: its bay and box and, with a box, the box's place on its port.
void place_drive(drive_place& place, u32 drive)
{
    set_port(place.port, UNKNOWN_PORT);
    if (drive >= MAX_DRIVES)
        return;
    const u8 box = device_box(drive);
    place.bay = device_bay(drive);
    place.box_index = box;
    if (has_box(box)) {
        const port_place where = place_of_box(box);
        place.box_on_port = where.box_on_port;
        set_port(place.port, where.port);
    }
}

void rebuild_abort(event_record& record, event_kind kind, const event_words& data)
{
    auto& fields = details<rebuild_abort_details>(record);
    fields.failing_drive = fields.failing_drive_again = byte_or_unknown(data.word[1]);
    fields.other_drive = fields.other_drive_again = byte_or_unknown(data.word[2]);
    set_port(fields.failing.port, UNKNOWN_PORT);
    set_port(fields.other.port, UNKNOWN_PORT);
    if (data.word[1] < MAX_DRIVES)
        place_drive(fields.failing, data.word[1]);
    if (data.word[2] < MAX_DRIVES)
        place_drive(fields.other, data.word[2]);
    const drive_place& at = fields.failing;
    const u32 unit = static_cast<u32>(data.word[0]);
    const char first = port_char(at.port[0]);
    const char second = port_char(at.port[1]);
    if (kind == EVENT_REBUILD_READ_ERROR)
        say(record, "Rebuild abort - read err, LDrv=%u Port=%c%c Box=%u Bay=%u", unit, first, second, at.box_on_port,
            at.bay);
    else
        say(record, "Rebuild abort - write err, LDrv=%u Port=%c%c Box=%u Bay=%u", unit, first, second, at.box_on_port,
            at.bay);
}

// The failed drive is read from the request, which exists only while the event is logged.
void fatal_drive_error(event_record& record, const event_words& data, bool decoding_again)
{
    auto& fields = details<fatal_error_details>(record);
    const u32 high = static_cast<u32>(data.word[2]);
    const u32 low = static_cast<u32>(data.word[3]);
    const u32 command_and_count = static_cast<u32>(data.word[4]);
    fields.block_low = low;
    fields.block_count = static_cast<u16>(command_and_count);
    fields.command = static_cast<u8>(command_and_count >> 24);
    fields.zero = 0;
    fields.block = u64{high} << 32 | low;
    u8 drive = NO_FATAL_DRIVE;
    if (!decoding_again && data.word[1] != 0)
        drive = reinterpret_cast<const logical_request*>(data.word[1])->fatal_phys_drive;
    fields.failed_drive = drive;
    set_port(fields.port, UNKNOWN_PORT);
    if (!decoding_again && drive < MAX_DRIVES) {
        drive_place place{};
        place_drive(place, drive);
        fields.bay = place.bay;
        fields.box_index = place.box_index;
        fields.box_on_port = place.box_on_port;
        vmk_Memcpy(fields.port, place.port, sizeof(fields.port));
    }
    say(record, "Fatal drive error, Port=%c%c Box=%u Bay=%u", port_char(fields.port[0]), port_char(fields.port[1]),
        fields.box_on_port, fields.bay);
}

// What the texts of a block range print: the unit, the first block in two halves, and the last block.
struct block_range {
    u32 unit;
    u32 high;
    u32 low;
    unsigned long long last;
};

block_range range_of(const event_words& data)
{
    const u32 high = static_cast<u32>(data.word[1]);
    const u32 low = static_cast<u32>(data.word[2]);
    return {static_cast<u32>(data.word[0]), high, low, (u64{high} << 32 | low) + static_cast<u32>(data.word[3]) - 1};
}

void rebuild_unreadable(event_record& record, const event_words& data)
{
    auto& fields = details<block_range_details>(record);
    fields.unit = static_cast<u16>(data.word[0]);
    fields.block_low = static_cast<u32>(data.word[2]);
    fields.block_high = static_cast<u32>(data.word[1]);
    fields.count = static_cast<u32>(data.word[3]);
    const block_range range = range_of(data);
    say(record, "Rebuild URE, LDrv=%u LBA=0x%X%08X-0x%09llX", range.unit, range.high, range.low, range.last);
}

void parity_event(event_record& record, event_kind kind, const event_words& data)
{
    if (kind.detail > 7)
        return;
    auto& fields = details<parity_details>(record);
    const event_word unit = data.word[0];
    const event_word drive = data.word[4];
    fields.block_low = static_cast<u32>(kind.detail == 7 ? data.word[1] : data.word[2]);
    fields.block_high = static_cast<u32>(data.word[1]);
    fields.count = static_cast<u32>(data.word[3]);
    fields.drive = static_cast<u16>(drive);
    drive_place place{};
    set_port(place.port, UNKNOWN_PORT);
    if (drive < MAX_DRIVES && drive_params != nullptr && drive_params[drive].drive_present)
        place_drive(place, drive);
    fields.bay = place.bay;
    fields.box_index = place.box_index;
    fields.box_on_port = place.box_on_port;
    vmk_Memcpy(fields.port, place.port, sizeof(fields.port));
    if (global_ris != nullptr && unit < MAX_UNITS)
        fields.fault_tolerance = current_layout(static_cast<u8>(unit)).ft_mode;

    const u32 unit_number = static_cast<u32>(unit);
    const block_range range = range_of(data);
    switch (kind.detail) {
    case 0:
        return say(record, "Parity/consistency initialization complete, logical drive %u", unit_number);
    case 1:
        return say(record, "Surface Scan URE, LDrv=%u LBA=0x%X%08X-0x%09llX", range.unit, range.high, range.low,
                   range.last);
    case 2:
        return say(record, "Surface Scan completed successful pass, logical drive %u", unit_number);
    case 3:
        return say(record, "Inconsistent stripe, LDrv=%u LBA=0x%X%08X-0x%09llX", range.unit, range.high, range.low,
                   range.last);
    case 4:
        return say(record, "Fixed inconsistent data drive, Port=%c%c Box=%u Bay=%u", port_char(place.port[0]),
                   port_char(place.port[1]), place.box_on_port, place.bay);
    case 5:
        return say(record, "Fixed inconsistent parity, LDrv=%u LBA=0x%X%08X-0x%09llX", range.unit, range.high,
                   range.low, range.last);
    case 6:
        return say(record, "Parity/consistency initialization FORCED complete, logical drive %u", unit_number);
    default:
        return say(record, "Surface Analysis Pass Information, LDrv=%u Number of passes=%u", unit_number,
                   static_cast<u32>(data.word[1]));
    }
}

void unit_event(event_record& record, event_kind kind, const event_words& data, bool decoding_again)
{
    if (kind == EVENT_UNIT_STATE_CHANGED) {
        auto& fields = details<unit_state_details>(record);
        fields.unit = static_cast<u16>(data.word[0]);
        fields.old_state = static_cast<u8>(data.word[1]);
        fields.new_state = static_cast<u8>(data.word[2]);
        fields.unit_flags = static_cast<u8>(data.word[3]);
        fields.data4 = static_cast<u8>(data.word[4]);
        say(record, "State change, logical drive %u, new state=%s", static_cast<u32>(data.word[0]),
            volume_state_ascii(static_cast<u32>(data.word[2])));
    } else if (kind == EVENT_MEDIA_EXCHANGED) {
        details<number_details>(record).number = static_cast<u16>(data.word[0]);
        say(record, "Media exchanged detected, logical drive %u", static_cast<u32>(data.word[0]));
    } else if (kind == EVENT_REBUILD_READ_ERROR || kind == EVENT_REBUILD_WRITE_ERROR) {
        rebuild_abort(record, kind, data);
    } else if (kind == EVENT_FATAL_DRIVE_ERROR) {
        fatal_drive_error(record, data, decoding_again);
    } else if (kind == EVENT_REBUILD_UNREADABLE) {
        rebuild_unreadable(record, data);
    } else if (kind.subclass == EVENT_PARITY_INITIALIZED.subclass) {
        parity_event(record, kind, data);
    }
}

// ---- The other classes ----

// The text lies in the caller's buffer, and only while the event is logged.
void serial_output(event_record& record, const event_words& data, bool decoding_again)
{
    if (decoding_again || data.word[0] == 0)
        return;
    const int length = static_cast<int>(data.word[1] < MESSAGE_SIZE - 1 ? data.word[1] : MESSAGE_SIZE - 1);
    say(record, "%*.*s", length, length, reinterpret_cast<const char*>(data.word[0]));
}

void previous_lockup(event_record& record, const event_words& data)
{
    auto& fields = details<lockup_details>(record);
    fields.code = static_cast<u8>(data.word[0]);
    fields.detail = static_cast<u32>(data.word[1]);
    say(record, "Previous Firmware Lockup Detected, Lockup Code=%u Detail=0x%08X", fields.code,
        static_cast<u32>(data.word[1]));
}

void notifier_event(event_record& record, event_kind kind)
{
    if (kind == EVENT_NONE)
        say(record, "No events to report.");
    else if (kind == EVENT_NOTIFIER_DISABLED)
        say(record, "Event Notifier Disabled.");
    else if (kind == EVENT_NOTIFIER_TIMEOUT)
        say(record, "Event timeout reached; no events to report.");
    else if (kind == EVENT_QUEUE_OVERFLOW)
        say(record, "Event queue overflow.");
}

} // namespace

void fill_detail(event_record& record, event_kind kind, const event_words& data, bool decoding_again)
{
    switch (kind.event_class) {
    case EVENT_CLASS_NOTIFIER:
        return notifier_event(record, kind);
    case EVENT_CLASS_HOT_PLUG:
        return hot_plug_event(record, kind, data, decoding_again);
    case EVENT_CLASS_HARDWARE:
        return hardware_event(record, kind, data);
    case EVENT_CLASS_ENVIRONMENT:
        return environment_event(record, kind, data);
    case EVENT_CLASS_DRIVE:
        return drive_event(record, kind, data, decoding_again);
    case EVENT_CLASS_UNIT:
        return unit_event(record, kind, data, decoding_again);
    case EVENT_CLASS_REDUNDANT_CONTROLLER:
        if (kind == EVENT_REDUNDANT_STATUS_CHANGED) {
            auto& fields = details<word_pair_details>(record);
            fields.first = static_cast<u32>(data.word[0]);
            fields.second = static_cast<u32>(data.word[1]);
            say(record, "Redundant controller status change");
        }
        return;
    case EVENT_CLASS_SERIAL_OUTPUT:
        return serial_output(record, data, decoding_again);
    case EVENT_CLASS_LOCKUP:
        if (kind == EVENT_PREVIOUS_LOCKUP)
            previous_lockup(record, data);
        return;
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
