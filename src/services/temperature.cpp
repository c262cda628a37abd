// Temperature monitoring. Each run reads the next monitored sensor. A jump of more than 3 degrees changes the state at
// once; otherwise a new state must hold for five further readings before it is taken.
#include "services/temperature.h"

#include "cache/module.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "parse/event.h"
#include "services/sensors.h"
#include "services/services.h"

// Builds a list of temperature sensors at start, then polls it in turn, one sensor a run.
// temperature_state_of grades a reading by the sensor's thresholds, temperature_take_reading
// decides whether the new grade is to be believed, and change_state then stores it, prints the
// message and logs the event. All of them work on the one list in temperature_monitoring, which
// temperature_monitoring_start must fill first; with an empty list a run does nothing.
temperature_monitoring_state temperature_monitoring;

namespace {

constexpr u32 READINGS_INTERVAL_TICKS = 1000; // each sensor about every 10 s
constexpr u32 JUMP_DEGREES = 3;
constexpr u32 STABLE_READINGS = 4; // a change needs more than these
// Above STABLE_READINGS, so the state found at start counts as already settled.
constexpr u32 STABLE_AT_START = 5;

u32 difference(u32 a, u32 b)
{
    // Subtracts the smaller from the larger, since an unsigned 40 - 42 would wrap and look like a
    // huge jump.
    return a > b ? a - b : b - a;
}

// 2 for sensor location 1, 3 for location 2, else 1.
u32 event_location_code(u32 sensor_location)
{
    if (sensor_location == 1)
        return 2;
    if (sensor_location == 2)
        return 3;
    return 1;
}

void log_temperature_event(u32 reading, u32 sensor_row, u32 state)
{
    event_kind kind = EVENT_CONTROLLER_TEMPERATURE_OK;
    if (state == TEMPERATURE_FAILURE)
        kind = EVENT_CONTROLLER_TEMPERATURE_LIMIT;
    else if (state == TEMPERATURE_WARNING)
        kind = EVENT_CONTROLLER_TEMPERATURE_WARNING;
    log_event(kind, local_nvram_contents.pci_slot, sensor_row, event_location_code(sensor_loc(sensor_row)), reading,
              sensor_caution_threshold(sensor_row));
}

// Also called at registration when a sensor is already too warm, so that is reported at once; a
// sensor that starts normal is not.
void change_state(monitored_sensor& sensor, u32 state, u32 reading)
{
    sensor.state = state;
    temp_change_message(reading, sensor.sensor_row, state);
    log_temperature_event(reading, sensor.sensor_row, state);
}

} // namespace

u32 temperature_state_of(u32 sensor_row, u32 reading)
{
    // The higher grade is tested first, and a reading equal to a threshold already counts. With
    // thresholds of 70 and 85, 69 is normal, 70 a warning and 85 a failure.
    if (reading >= sensor_failure_message_threshold(sensor_row))
        return TEMPERATURE_FAILURE;
    if (reading >= sensor_warning_message_threshold(sensor_row))
        return TEMPERATURE_WARNING;
    return TEMPERATURE_NORMAL;
}

// Does not write sensor.state: on true the caller must call change_state, or the next reading of
// that state would report the change again. Example with a warning threshold of 70: after a steady
// 69, the first 70 makes the warning pending with a count of 0, four more bring the count to 4,
// and the fifth more makes it 5 and answers true.
bool temperature_take_reading(monitored_sensor& sensor, u32 new_state, u32 reading)
{
    bool change = false;
    // Compared with the previous reading only, so 60 to 64 is a jump, while a steady climb of 3
    // degrees a reading is not and has to pass the count.
    if (difference(reading, sensor.last_reading) > JUMP_DEGREES) {
        sensor.pending_state = new_state;
        sensor.stable_count = 0;
        change = new_state != sensor.state;
    } else if (new_state != sensor.pending_state) {
        // One reading of another state starts the count again, so a sensor hovering about a
        // threshold does not flood the log.
        sensor.pending_state = new_state;
        sensor.stable_count = 0;
    } else if (new_state != sensor.state) {
        sensor.stable_count++;
        change = sensor.stable_count > STABLE_READINGS;
    }
    sensor.last_reading = reading;
    return change;
}

void temp_change_message(u32 reading, u32 sensor_row, u32 state)
{
    // The limits printed are not the message thresholds by which temperature_state_of chose the
    // state.
    const char* name = sensor_name(sensor_row);
    const u32 max_continuous = sensor_max_continuous(sensor_row);
    const u32 caution = sensor_caution_threshold(sensor_row);
    const u32 dead = sensor_dead_threshold(sensor_row);
    switch (state) {
    case TEMPERATURE_NORMAL:
        sob_info("%s falling below warning level (temp=%uC, limit=%uC/%uC/%uC)\n", name, reading, max_continuous,
                 caution, dead);
        break;
    case TEMPERATURE_WARNING:
        sob_warning("%s near operating threshold (temp=%uC, limit=%uC/%uC/%uC)\n", name, reading, max_continuous,
                    caution, dead);
        break;
    case TEMPERATURE_FAILURE:
        sob_alert("%s exceeding maximum operating limits (temp=%uC, limit=%uC/%uC/%uC)\n", name, reading,
                  max_continuous, caution, dead);
        break;
    default:
        sob_alert("%s invalid state change (0x%X)\n", name, state);
        break;
    }
}

void start_temp_sensor_monitoring(u32 sensor_row, ocsd_record_handle* handle)
{
    temperature_monitoring_state& monitoring = temperature_monitoring;
    if (monitoring.count >= MONITORED_SENSOR_MAX) {
        sob_error("Attempting to register too many temperature sensors\n");
        return;
    }
    for (u32 index = 0; index < monitoring.count; index++) {
        if (monitoring.sensor[index].sensor_row == sensor_row) {
            sob_error("Attempting to monitor one sensor multiple times\n");
            return;
        }
        // A null handle may be repeated, since several sensors can go without an OCSD record.
        if (handle != nullptr && monitoring.sensor[index].ocsd_record == handle) {
            sob_error("Attempting to update OCSD reading from multiple sensors\n");
            return;
        }
    }
    monitored_sensor& sensor = monitoring.sensor[monitoring.count++];
    // The fields not named become 0, which makes the state TEMPERATURE_NORMAL.
    sensor = {.sensor_row = sensor_row, .ocsd_record = handle};
    UART_Print("Monitoring sensor %s\n", sensor_name(sensor_row));

    u32 reading = 0;
    if (sensor_read(static_cast<s32>(sensor_row), reading) != 0) {
        sob_error("Initial sensor read failed %u (%s)\n", sensor_row, sensor_name(sensor_row));
        // The sensor stays in the list with a last reading of 0, so its first good reading above 3
        // degrees counts as a jump and its state is taken without the count.
        return;
    }
    sensor.last_reading = reading;
    const u32 state = temperature_state_of(sensor_row, reading);
    if (state != TEMPERATURE_NORMAL)
        change_state(sensor, state, reading);
    sensor.pending_state = state;
    sensor.stable_count = STABLE_AT_START;
}

void temperature_monitoring_start(const void* /*parameters*/)
{
    temperature_monitoring = {};
    // Each lookup begins one row after the last one found, and a negative row ends the walk.
    for (s32 row = sensor_lookup(SENSOR_CLASS_TEMPERATURE, SENSOR_LOCATION_ANY, 0, 0); row >= 0;
         row = sensor_lookup(SENSOR_CLASS_TEMPERATURE, SENSOR_LOCATION_ANY, 0, static_cast<u32>(row) + 1)) {
        const u32 flags = sensor_flags(static_cast<u32>(row));
        // Tested first, so a sensor with both flags is registered once, with its record. A sensor
        // with neither flag is not monitored.
        if (flags & SENSOR_OCSD)
            start_temp_sensor_monitoring(static_cast<u32>(row), ocsd_alloc_idx(sensor_loc(static_cast<u32>(row))));
        else if (flags & SENSOR_BASE)
            start_temp_sensor_monitoring(static_cast<u32>(row), nullptr);
    }
    // Divided by the count so that each sensor keeps the same period: 4 sensors give a run every
    // 250 ticks, 3 give 333. With no sensors the division is avoided and the interval stays as it
    // was.
    if (temperature_monitoring.count != 0)
        temp_monitoring_service_api.interval = READINGS_INTERVAL_TICKS / temperature_monitoring.count;
}

void temperature_monitoring_run()
{
    temperature_monitoring_state& monitoring = temperature_monitoring;
    if (!cache_board_present() || monitoring.count == 0)
        return;
    if (monitoring.next >= monitoring.count)
        monitoring.next = 0;
    monitored_sensor& sensor = monitoring.sensor[monitoring.next];

    u32 reading = 0;
    if (sensor_read(static_cast<s32>(sensor.sensor_row), reading) != 0) {
        sob_error("Failed reading temperature sensor %u (%s)\n", sensor.sensor_row, sensor_name(sensor.sensor_row));
        // The sensor's state, last reading and count are left alone, so one failed read neither
        // raises nor clears a warning.
        ocsd_set_sensor_value(sensor.ocsd_record, 0, true);
    } else {
        const u32 new_state = temperature_state_of(sensor.sensor_row, reading);
        if (temperature_take_reading(sensor, new_state, reading))
            change_state(sensor, new_state, reading);
        ocsd_set_sensor_value(sensor.ocsd_record, reading, false);
    }
    // Reached after a failed read too, so a bad sensor does not hold up the others.
    monitoring.next = (monitoring.next + 1) % monitoring.count;
}
