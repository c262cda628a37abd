// The catalogue of event kinds: what each kind's data words mean, which detail fields it fills and what it says.
//
// Data words come from anywhere, also from a stored entry that a drive gave back, so every index among them is
// compared with its table before the table is read, and an address is followed only while its event is logged.
//
// This file holds the helpers that the files of the classes share, the classes without a file of their own and the
// choice of a class's file.
#include "parse/event_texts.h"

#include "core/drive_params.h"
#include "encl/cabling.h"
#include "encl/enclosure.h"
#include "pal/manager.h"
#include "parse/event_texts_internal.h"

#include <cstdarg>

// ---- Message text ----

PRINTF_LIKE(2, 3) void say(event_record& record, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vmk_Vsnprintf(record.message, MESSAGE_SIZE, format, arguments);
    va_end(arguments);
}

char port_char(char character)
{
    return character != 0 ? character : '?';
}

void set_port(char (&port)[2], u16 word)
{
    view_as<be<u16>>(port) = word;
}

u16 port_word(const char (&port)[2])
{
    return view_as<be<u16>>(port);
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

void say_storage_system(event_record& record, const char* what, u16 port, u32 number, const char* serial)
{
    say(record, "%s, Port=%c%c, storage system %u - %s", what, port_char(static_cast<char>(port >> 8)),
        port_char(static_cast<char>(port)), number, serial);
}

// ---- Position words ----
position decode_position(event_word word, event_word device, unknown_position_rule rule)
{
    if (static_cast<u32>(word) == EVENT_POSITION_UNKNOWN && rule != POSITION_AS_GIVEN) {
        const u8 bay = static_cast<u8>(device + 1);
        return {rule == POSITION_NEXT_BAY_NO_BOX ? NO_BOX : u8{0}, bay};
    }
    return {static_cast<u8>(word >> 8), static_cast<u8>(word)};
}

namespace {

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
