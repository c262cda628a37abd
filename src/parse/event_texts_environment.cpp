// The texts of environment events (class 3): temperatures of boxes and of the controller, power supply faults and
// doors.
#include "parse/event_texts_internal.h"

namespace {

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

} // namespace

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
