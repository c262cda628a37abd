// OCSD: the controller's temperatures in the table that the server's platform keeps in host memory. The firmware
// creates records for its sensors where the table has room and rewrites a record with each reading.
#include "services/ocsd.h"

#include "hal_norvik/bridge.h"
#include "log/log.h"
#include "resource/memory_pools.h"
#include "services/sensors.h"
#include "services/services.h"

ocsd_state ocsd;

namespace {

constexpr u32 NO_OCSD_LOCATION = 0;
constexpr u32 SENSOR_LOCATIONS_PUBLISHED[] = {1, 2};

// Sensor locations 0 to 3; others have no record.
u32 ocsd_location_of(u32 sensor_location)
{
    static constexpr u32 MAP[] = {OCSD_INTERNAL_TO_ASIC, OCSD_OFFBOARD_SENSOR, OCSD_BOARD_OTHER, OCSD_LOCATION_7};
    return sensor_location < sizeof(MAP) / sizeof(MAP[0]) ? MAP[sensor_location] : NO_OCSD_LOCATION;
}

u32 table_word_4(const ocsd_table& table)
{
    return u32{table.bus} | u32{table.device} << 16;
}

bool checksum_valid(const ocsd_table& table, const ocsd_sensor_record& record)
{
    return ocsd_record_checksum(table, record) == record.checksum;
}

void write_record(u32 index)
{
    HAL_API_Bridge_HostXfer(ocsd.table_address + offsetof(ocsd_table, sensor) + index * sizeof(ocsd_sensor_record),
                            &ocsd.table.sensor[index], sizeof(ocsd_sensor_record));
}

void ocsd_create_entry(u32 sensor_location)
{
    const s32 row = sensor_lookup(SENSOR_CLASS_TEMPERATURE, sensor_location, SENSOR_OCSD, 0);
    if (row < 0)
        return;
    const u32 location = ocsd_location_of(sensor_location);
    for (const ocsd_sensor_record& record : ocsd.table.sensor) {
        if (location != NO_OCSD_LOCATION && record.location == location && (record.status & OCSD_BY_FIRMWARE) &&
            checksum_valid(ocsd.table, record))
            return;
    }
    u32 index = 0;
    while (index < OCSD_RECORD_COUNT && ocsd.table.sensor[index].location != NO_OCSD_LOCATION)
        index++;
    if (index == OCSD_RECORD_COUNT) {
        sob_error("No room to add sensor %u to OCSD table\n", sensor_location);
        return;
    }
    ocsd_sensor_record& record = ocsd.table.sensor[index];
    record = {};
    record.type = OCSD_TYPE_THERMAL;
    record.location = ocsd_location_of(sensor_loc(static_cast<u32>(row)));
    record.caution_threshold = sensor_caution_threshold(static_cast<u32>(row));
    record.max_continuous = sensor_max_continuous(static_cast<u32>(row));
    record.status = OCSD_NEW_RECORD;
    record.checksum = ocsd_record_checksum(ocsd.table, record);
    write_record(index);
}

const char* type_name(u32 type)
{
    static constexpr const char* NAMES[] = {"none", "thermal", "board_power", "chip_power"};
    return type < sizeof(NAMES) / sizeof(NAMES[0]) ? NAMES[type] : "unknown";
}

const char* location_name(u32 location)
{
    static constexpr const char* NAMES[] = {
        "not_present",          "internal_to_asic", "local_ambient",          "board_main_connector",
        "board_rear_connector", "board_other",      "offboard_corvane_sensor"};
    return location < sizeof(NAMES) / sizeof(NAMES[0]) ? NAMES[location] : "unknown";
}

void print_record(const ocsd_sensor_record& record, u32 index)
{
    static constexpr const char* PRINT_NAMES[] = {"on_board_temp", "capacitor_temp", "unknown"};
    UART_Print("      OCSD Sensor %s (%u)\n", PRINT_NAMES[index], index);
    UART_Print("        Type              = %s (0x%X)\n", type_name(record.type), record.type.get());
    UART_Print("        Location          =  %s (0x%X)\n", location_name(record.location), record.location.get());
    UART_Print("        Caution Threshold =  %u C\n", record.caution_threshold.get());
    UART_Print("        Max Continuous    =  %u C\n", record.max_continuous.get());
    UART_Print("        Config            = 0x%X\n", u32{record.configuration});
    UART_Print("        Status            = 0x%X\n", u32{record.status});
    UART_Print("        Reading           =  %u C\n", record.reading.get());
    UART_Print("        Update Count      =  %u\n", record.update_count.get());
    UART_Print("        Checksum          = 0x%08X\n", record.checksum.get());
}

} // namespace

u32 ocsd_record_checksum(const ocsd_table& table, const ocsd_sensor_record& record)
{
    u32 sum = table_word_4(table);
    sum += record.type + record.location + record.caution_threshold + record.max_continuous;
    sum += u32{record.configuration} | u32{record.status} << 16;
    sum += record.reading + record.update_count;
    return 0u - sum;
}

void ocsd_init(u8* table, u32 update_interval)
{
    ocsd.update_interval = update_interval;
    ocsd.table_address = table;
    HAL_API_Bridge_HostXfer(&ocsd.table, table, sizeof(ocsd.table));
    ocsd.initialised = true;
}

u32 ocsd_update_interval_sec()
{
    return ocsd.update_interval;
}

u32 ocsd_initiate_sampling()
{
    if (ocsd.initialised && !ocsd.running) {
        service_start(SERVICE_OCSD, nullptr, 0);
        service_start(SERVICE_TEMPERATURE_MONITORING, nullptr, 0);
    }
    return 0;
}

void ocsd_start(const void* /*parameters*/)
{
    for (u32 location : SENSOR_LOCATIONS_PUBLISHED)
        ocsd_create_entry(location);
    ocsd.running = true;
}

void ocsd_restart(const void* /*parameters*/)
{
    UART_Print("Restarting OCSD\n");
    ocsd.running = true;
}

void ocsd_stop()
{
    UART_Print("Stopping OCSD\n");
    ocsd.running = false;
}

void ocsd_print_status()
{
    if (ocsd.table_address == nullptr) {
        UART_Print("No OCSD table was located in host memory\n");
        return;
    }
    const ocsd_table& table = ocsd.table;
    UART_Print("OCSD Device:\n");
    UART_Print("  version = 0x%X\n", table.version.get());
    UART_Print("    bus          = %u\n", u32{table.bus});
    UART_Print("    device       = %u\n", u32{table.device});
    UART_Print("    capabilities = 0x%08X\n", table.capabilities.get());
    UART_Print("    checksum     = 0x%08X\n", table.header_checksum.get());
    for (u32 index = 0; index < OCSD_RECORD_COUNT; index++)
        print_record(table.sensor[index], index);
}

ocsd_record_handle* ocsd_alloc_idx(u32 sensor_location)
{
    const u32 location = ocsd_location_of(sensor_location);
    if (location == NO_OCSD_LOCATION)
        return nullptr;
    for (u32 index = 0; index < OCSD_RECORD_COUNT; index++) {
        if (ocsd.table.sensor[index].location != location)
            continue;
        auto* handle =
            static_cast<ocsd_record_handle*>(__mem_alloc(MEM_LPRAM, MEM_NO_WAIT, sizeof(ocsd_record_handle)));
        if (handle != nullptr)
            *handle = {index, &ocsd.table};
        return handle;
    }
    return nullptr;
}

void ocsd_set_sensor_value(ocsd_record_handle* handle, u32 reading, bool failed)
{
    if (handle == nullptr || !ocsd.running)
        return;
    if (handle->index >= OCSD_RECORD_COUNT) {
        sob_alert("Invalid OCSD index %u\n", handle->index);
        return;
    }
    ocsd_sensor_record& record = handle->table->sensor[handle->index];
    if ((record.status & OCSD_ACTIVE) == 0)
        return;
    record.status = failed ? (record.status | OCSD_READ_FAILED) : (record.status & ~OCSD_READ_FAILED);
    record.update_count = record.update_count + 1;
    record.reading = reading;
    record.checksum = ocsd_record_checksum(*handle->table, record);
    write_record(handle->index);
}
