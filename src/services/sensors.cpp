// The sensor registry and its console table.
#include "services/sensors.h"

#include "cli/values.h"
#include "log/log.h"
#include "platform/print.h"
#include "platform/string.h"

sensor_row sensor_meta[SENSOR_MAX_COUNT];
u32 sensor_count;
bool sensor_lib_started;

namespace {

constexpr const char* SENSOR_FRAME =
    "+---------------------------------+-------------+------------------+------------+\n";
constexpr u32 FLAG_NAMES_SIZE = 80;

const sensor_api* driver_of(u32 driver_type)
{
    switch (driver_type) {
    case SENSOR_EMC_1053_INTERNAL:
        return &emc_1053_int_api;
    case SENSOR_EMC_1053_EXTERNAL_1:
        return &emc_1053_ext1_api;
    case SENSOR_EMC_1053_EXTERNAL_2:
        return &emc_1053_ext2_api;
    case SENSOR_SUPERCAP:
        return &vn_scap_temp_api;
    default:
        return nullptr;
    }
}

bool in_use(s32 row)
{
    return row >= 0 && static_cast<u32>(row) < sensor_count;
}

void start_driver(const sensor_row& sensor)
{
    if (sensor.driver->start != nullptr)
        sensor.driver->start(sensor.device, sensor.thresholds.dead);
}

bool matches(const sensor_row& sensor, u32 wanted_class, u32 location, u32 flag_mask)
{
    return (wanted_class == SENSOR_CLASS_ANY || sensor.driver->sensor_class == wanted_class) &&
           (location == SENSOR_LOCATION_ANY || sensor.location == location) && (sensor.flags & flag_mask) == flag_mask;
}

// "BASE, OCSD", lowest bit first; "????" for a bit without a name.
void flag_names(u32 flags, char (&text)[FLAG_NAMES_SIZE])
{
    static constexpr const char* NAMES[] = {"BASE", "OCSD", "PREF"};
    text[0] = '\0';
    u32 used = 0;
    for (u32 bit = 0; bit < 32 && flags != 0; bit++, flags >>= 1) {
        if ((flags & 1) == 0)
            continue;
        const char* name = bit < 3 ? NAMES[bit] : "????";
        const int written = vmk_Snprintf(text + used, FLAG_NAMES_SIZE - used, "%s%s", used == 0 ? "" : ", ", name);
        if (written < 0 || used + static_cast<u32>(written) >= FLAG_NAMES_SIZE) {
            text[FLAG_NAMES_SIZE - 1] = '\0';
            return;
        }
        used += static_cast<u32>(written);
    }
}

void show_row(s32 row)
{
    u32 reading = 0;
    const s32 result = in_use(row) ? sensor_read(row, reading) : -1;
    if (result != 0) {
        UART_Print("Failed reading %s sensor (%u)\n", in_use(row) ? sensor_meta[row].name : "",
                   static_cast<u32>(result));
        return;
    }
    const sensor_row& sensor = sensor_meta[row];
    char flags[FLAG_NAMES_SIZE];
    flag_names(sensor.flags, flags);
    UART_Print("| %31s |     %3u     | %12s %3u | %10s |\n%s", sensor.name, reading, "Unsupported",
               sensor.override_value, flags, SENSOR_FRAME);
}

} // namespace

s32 sensor_register(const char* name, u32 driver_type, const sensor_device& device, u32 location, u32 flags,
                    const sensor_thresholds& thresholds)
{
    const sensor_api* driver = driver_of(driver_type);
    if (driver == nullptr) {
        sob_error("Unknown sensor type 0x%X\n", driver_type);
        return -1;
    }
    if (driver->present != nullptr && !driver->present(device))
        return -1;
    if (sensor_count >= SENSOR_MAX_COUNT) {
        sob_error("Attempted to register too many sensors is: %u shb: %u %s\n", sensor_count, SENSOR_MAX_COUNT, name);
        return -1;
    }

    const u32 row = sensor_count;
    sensor_row& sensor = sensor_meta[row];
    sensor = {.driver_type = driver_type,
              .device = device,
              .location = location,
              .flags = flags,
              .thresholds = thresholds,
              .driver = driver};
    // The field keeps 31 characters and its terminator: a long registration name is cut.
    vmk_Snprintf(sensor.name, sizeof(sensor.name), "%s:%s:%u", name, driver->name, row);
    sensor_count++;

    if (sensor_lib_started) {
        UART_Print("Warning: sensor registered after start phase\n");
        start_driver(sensor);
    }
    return static_cast<s32>(row);
}

void sensor_start()
{
    for (u32 row = 0; row < sensor_count; row++)
        start_driver(sensor_meta[row]);
    sensor_lib_started = true;
}

s32 sensor_lookup(u32 wanted_class, u32 location, u32 flag_mask, u32 first)
{
    for (u32 row = first; row < sensor_count; row++) {
        if (matches(sensor_meta[row], wanted_class, location, flag_mask))
            return static_cast<s32>(row);
    }
    return -1;
}

s32 sensor_read(s32 row, u32& reading)
{
    if (!in_use(row))
        return -1;
    sensor_row& sensor = sensor_meta[row];
    const s32 result = sensor.driver->read(sensor.device, reading);
    if (result < 0) {
        sob_error("Sensor read failed %s %u\n", sensor.name, static_cast<u32>(result));
        return result;
    }
    sensor.last_reading = reading;
    if (reading > sensor.maximum)
        sensor.maximum = reading;
    return 0;
}

s32 sensor_preferred_read(u32 wanted_class, u32 location, u32& reading)
{
    const s32 row = sensor_lookup(wanted_class, location, SENSOR_PREF, 0);
    if (row < 0) {
        reading = 0;
        return -1;
    }
    return sensor_read(row, reading);
}

s32 sensor_set_flags(s32 row, u32 flags)
{
    if (!in_use(row))
        return -1;
    sensor_meta[row].flags = flags;
    return 0;
}

s32 sensor_set_location(s32 row, u32 location)
{
    if (!in_use(row))
        return -1;
    sensor_meta[row].location = location;
    return 0;
}

s32 sensor_set_thresholds(s32 row, const sensor_thresholds& thresholds)
{
    if (!in_use(row))
        return -1;
    sensor_meta[row].thresholds = thresholds;
    return 0;
}

const char* sensor_name(u32 row)
{
    return sensor_meta[row].name;
}

u32 sensor_dead_threshold(u32 row)
{
    return sensor_meta[row].thresholds.dead;
}

u32 sensor_caution_threshold(u32 row)
{
    return sensor_meta[row].thresholds.caution;
}

u32 sensor_failure_message_threshold(u32 row)
{
    return sensor_meta[row].thresholds.failure_message;
}

u32 sensor_warning_message_threshold(u32 row)
{
    return sensor_meta[row].thresholds.warning_message;
}

u32 sensor_max_continuous(u32 row)
{
    return sensor_meta[row].thresholds.max_continuous;
}

u32 sensor_maximum(u32 row)
{
    return sensor_meta[row].maximum;
}

u32 sensor_last_reading(u32 row)
{
    return sensor_meta[row].last_reading;
}

u32 sensor_flags(u32 row)
{
    return sensor_meta[row].flags;
}

u32 sensor_loc(u32 row)
{
    return sensor_meta[row].location;
}

u32 sensor_class(u32 row)
{
    return sensor_meta[row].driver->sensor_class;
}

void cli_sensor_show(u32 count, const char* const* words)
{
    UART_Print("%s", SENSOR_FRAME);
    UART_Print("|    Sensor (name:type:id)        | Reading (C) |     Override     |    Flags   |\n");
    UART_Print("%s", SENSOR_FRAME);
    if (count > 2 && vmk_Strcmp(words[2], "all") != 0) {
        const u64 index = aton(words[2]);
        show_row(index < SENSOR_MAX_COUNT ? static_cast<s32>(index) : -1);
        return;
    }
    for (u32 row = 0; row < sensor_count; row++)
        show_row(static_cast<s32>(row));
}

void cli_sensor_config_show()
{
    for (u32 row = 0; row < sensor_count; row++) {
        if (sensor_meta[row].driver->print_config != nullptr)
            sensor_meta[row].driver->print_config(sensor_meta[row].device);
    }
}

void cli_temperature_set(u32 count, const char* const* words)
{
    constexpr const char* USAGE = "  Usage: set temperature <id> [+|-|=]value\n";
    if (count == 3) {
        UART_Print("  Insufficient arguments need index and adjustment\n");
        UART_Print("%s", USAGE);
    } else if (count == 4) {
        if (aton(words[2]) > sensor_count) {
            UART_Print("  Invalid index %s.  Max is %u\n", words[2], sensor_count);
            UART_Print("%s", USAGE);
        }
    } else {
        UART_Print("%s", USAGE);
    }
    cli_sensor_show(0, words);
}
