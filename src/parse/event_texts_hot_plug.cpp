// The texts of hot-plug events (class 1): drives and non-disk devices, power supplies, fans and UPSes, enclosures and
// their I/O modules, and a drive's lost path.
#include "encl/cabling.h"
#include "encl/enclosure.h"
#include "pal/manager.h"
#include "parse/event_texts_internal.h"

namespace {

// Covers both removal and insertion, of drives and of other devices. The position comes from word
// 3, with the device in word 0 as the fallback that the rule works from, and the port comes from
// place_of, which is told whether the event is decoded again. The record's fields are filled first
// because the message prints from them.
void drive_plugged(event_record& record, event_kind kind, const event_words& data, bool decoding_again)
{
    const bool non_disk = kind.subclass == EVENT_NON_DISK_INSERTED.subclass;
    const position at = decode_position(data.word[3], data.word[0], POSITION_NEXT_BAY_NO_BOX);
    const port_place place = place_of(at.box_index, data.word[0], decoding_again);
    auto& fields = details<drive_plug_details>(record);
    fields.device = static_cast<u16>(data.word[0]);
    fields.configured = static_cast<u8>(data.word[1]);
    fields.spare = static_cast<u8>(data.word[2]);
    // A number that does not fit a byte is stored differently for the two sorts. Device 300
    // (0x12C) leaves 0x2C for a non-disk device, which is cut, and UNKNOWN (0xFF) for a drive. The
    // full low 16 bits are in the device field either way.
    fields.device_byte = non_disk ? static_cast<u8>(data.word[0]) : byte_or_unknown(data.word[0]);
    fields.bay = at.bay;
    fields.box_index = at.box_index;
    fields.box_on_port = place.box_on_port;
    set_port(fields.port, place.port);

    // Detail 0 is the removal; every other detail reads as an insertion.
    const char* what =
        non_disk ? (kind.detail == 0 ? "Hot-plug Non-disk device removed" : "Hot-plug Non-disk device inserted")
                 : (kind.detail == 0 ? "Hot-plug drive removed" : "Hot-plug drive inserted");
    say(record, "%s, Port=%c%c Box=%u Bay=%u", what, port_char(fields.port[0]), port_char(fields.port[1]),
        fields.box_on_port, fields.bay);
    // The serial number comes from the device table, so it is added only while the event is
    // logged. The text so far goes through a copy because say writes into the same buffer that it
    // would otherwise be reading. That temporary lives until the call returns. A serial shorter
    // than 20 characters is padded on the left.
    if (!non_disk && !decoding_again)
        say(record, "%s SN=%20s", message_so_far(record).text, serial_number(data.word[0]));
}

void path_removed(event_record& record, const event_words& data, bool decoding_again)
{
    // Kept at full width for the table checks below, which must see the value before it is cut to
    // 16 or 8 bits for the record.
    const event_word device = data.word[0];
    const position at = decode_position(data.word[3], device, POSITION_AS_GIVEN);
    // Not const, because the box number may be replaced below by the one seen along the lost path.
    // The port found here stays.
    port_place place = place_of(at.box_index, device, decoding_again);
    // The order matters: the device and the path number in word 4 are checked against their limits
    // before pal_device and get_box_on_port are given them. If one condition fails, the box number
    // from place_of stands.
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
    // Stored even when the path number is out of range; the check above guards only the lookup.
    fields.lost_path = static_cast<u8>(data.word[4]);
    say(record, "Disk Drive redundant path removed, Port=%c%c Box=%u Bay=%u", port_char(fields.port[0]),
        port_char(fields.port[1]), fields.box_on_port, fields.bay);
}

// The port and box fields are filled by box_element, so it has to run before the port characters
// are read. Only the direction, from the detail, and the wording differ between the three
// components.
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
        // Only the fan event keeps word 3 in its fields, and only its text goes through
        // say_storage_system, which also takes the serial number of the box in word 2.
        fields.element_detail = static_cast<u8>(data.word[3]);
        say_storage_system(record, removed ? "Fan removed" : "Fan inserted", port_word(fields.port), fields.box_on_port,
                           box_serial_number(data.word[2]));
        break;
    // This is the UPS, since hot_plug_event sends just three subclasses here and the other two
    // have their own cases.
    default:
        say(record,
            removed ? "UPS removed from power supply. Port=%c%c Box=%u"
                    : "UPS connected to power supply. Port=%c%c Box=%u",
            port_first, port_second, fields.box_on_port);
    }
}

// A detail with no text of its own, such as 6 or 7, takes the default, so the caller gets a valid
// string to print for any value.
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
    // Connector bytes live in the extension, so without one the two phy bytes are left as they
    // were.
    if (!has_extension(device))
        return;
    const PALDeviceInfo& entry = pal_device(device);
    for (u32 phy = 0; phy < MAX_DEVICE_PHYS; phy++) {
        // The first phy that leads upstream wins. Where several phys lead to the same device, the
        // later ones are not looked at.
        if (entry.phy_to_index[phy] == upstream) {
            const phy_connector& connector = pal_extension(device).connector[phy];
            fields.phy_bytes[0] = connector.element_index;
            fields.phy_bytes[1] = connector.bay;
            return;
        }
    }
}

// Word 0 is the device, word 3 its path and word 4 the identifier. The fields copied straight from
// the words are set in any case; everything read from the tables needs a valid device and path.
void enclosure_changed(event_record& record, event_kind kind, const event_words& data, bool decoding_again)
{
    const event_word device = data.word[0];
    const event_word path = data.word[3];
    auto& fields = details<enclosure_details>(record);
    fields.identifier = static_cast<u32>(data.word[4]);
    fields.device = static_cast<u16>(device);
    fields.data1 = static_cast<u8>(data.word[1]);
    fields.data2 = static_cast<u8>(data.word[2]);

    // These defaults are printed when the device or path is out of range, because the message is
    // written on every route through the method.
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
            // Details 2, 3 and 5 concern one I/O module, which sits on one path, so the box number
            // is looked up along that path and the port stays that of the path. The other details
            // concern the whole box and take number and port from its record in sas_enclosure.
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
            // Serial numbers are looked up only while the event is logged; an event decoded again
            // prints the default set above.
            if (!decoding_again)
                serial = serial_number(device);
        }
        // Done last, since the port of the path may have been replaced by that of the box.
        set_port(fields.port, port);
    }
    say_storage_system(record, enclosure_change(kind.detail), port_word(fields.port), storage_system, serial);
}

} // namespace

// The case labels carry the names of removals, but a subclass covers both directions: the detail,
// which is not looked at here except for controllers, tells the called method which text to use.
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
        // The field keeps 16 bits of the controller number, while the text turns it into a letter:
        // number 2 gives 'A' - 1 + 2, which is 'B'.
        details<number_details>(record).number = static_cast<u16>(data.word[0]);
        say(record, kind.detail == 0 ? "Redundant controller %c removed" : "Redundant controller %c inserted",
            static_cast<char>('A' - 1 + data.word[0])); // controller 1 is A
        return;
    case EVENT_ENCLOSURE_REMOVED.subclass:
        return enclosure_changed(record, kind, data, decoding_again);
    case EVENT_DRIVE_PATH_REMOVED.subclass:
        return path_removed(record, data, decoding_again);
    // A subclass without a case leaves the record's message and detail fields untouched.
    default:
        return;
    }
}
