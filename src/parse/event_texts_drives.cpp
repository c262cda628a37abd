// The texts of drive events (class 4): failures and their reasons, the error log, firmware notices and SSD wear.
#include "parse/event_texts_internal.h"
#include "platform/string.h"

namespace {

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

} // namespace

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
