// Test events: a round of kinds with random data, which the background task logs while a diagnostic option asks.
#include "hal_norvik/timer.h"
#include "parse/event.h"
#include "resource/logical_request.h"
#include "util/bits.h"
#include "util/random.h"

namespace {

struct generated_kind {
    event_kind kind;
    u16 bound[3]; // exclusive upper bounds of data0, data1 and data2
};

constexpr generated_kind auto_event_list[] = {
    {EVENT_DRIVE_REMOVED, {32, 2, 2}},
    {EVENT_DRIVE_INSERTED, {32, 2, 2}},
    {EVENT_POWER_SUPPLY_REMOVED, {2, 1, 1}},
    {EVENT_POWER_SUPPLY_INSERTED, {2, 1, 1}},
    {EVENT_FAN_REMOVED, {2, 1, 1}},
    {EVENT_FAN_INSERTED, {2, 1, 1}},
    {EVENT_UPS_REMOVED, {2, 1, 1}},
    {EVENT_UPS_CONNECTED, {2, 1, 1}},
    {EVENT_FAN_FAILED, {2, 1, 1}},
    {EVENT_FAN_DEGRADED, {2, 1, 1}},
    {EVENT_FAN_OK, {2, 1, 1}},
    {EVENT_CACHE_DISABLED, {2, 1, 1}},
    {EVENT_CACHE_ENABLED, {2, 1, 1}},
    {EVENT_BUS_DOWNSHIFTED, {2, 255, 2}},
    {EVENT_TEMPERATURE_LIMIT, {2, 1, 1}},
    {EVENT_TEMPERATURE_WARNING, {2, 1, 1}},
    {EVENT_TEMPERATURE_OK, {2, 1, 1}},
    {EVENT_POWER_SUPPLY_FAULT, {2, 1, 1}},
    {EVENT_POWER_SUPPLY_OK, {2, 1, 1}},
    {EVENT_DOOR_OPEN, {2, 1, 1}},
    {EVENT_DOOR_CLOSED, {2, 1, 1}},
    {{3, 3, 0}, {2, 1, 1}},
    {{3, 3, 1}, {2, 1, 1}},
    {EVENT_CONTROLLER_TEMPERATURE_LIMIT, {2, 1, 1}},
    {EVENT_CONTROLLER_TEMPERATURE_WARNING, {2, 1, 1}},
    {EVENT_CONTROLLER_TEMPERATURE_OK, {2, 1, 1}},
    {EVENT_DRIVE_FAILED, {32, 255, 2}},
    {EVENT_DRIVE_FAILURE_IMMINENT, {32, 255, 2}},
    {EVENT_DRIVE_ERROR_LOGGED, {32, 255, 2}},
    {EVENT_UNIT_STATE_CHANGED, {64, 13, 13}},
    {EVENT_MEDIA_EXCHANGED, {1, 1, 1}},
    {EVENT_REBUILD_READ_ERROR, {64, 32, 32}},
    {EVENT_REBUILD_WRITE_ERROR, {64, 32, 32}},
    {EVENT_FATAL_DRIVE_ERROR, {64, 1, 255}},
    {EVENT_REBUILD_UNREADABLE, {64, 65535, 65535}},
    {EVENT_SURFACE_UNREADABLE, {64, 65535, 65535}},
    {EVENT_PARITY_INITIALIZED, {64, 1, 1}},
    {EVENT_NON_DISK_REMOVED, {32, 2, 2}},
    {EVENT_NON_DISK_INSERTED, {32, 2, 2}},
};
static_assert(count_of(auto_event_list) == 39);

bool aev_not_first_time;
u32 aev_index;

// A request as a fatal error would leave it, for the event to describe.
void log_fatal_error(event_word unit, event_word drive, event_word block_high)
{
    logical_request& request = alloc_logical_request();
    request.fatal_phys_drive = static_cast<u8>(drive);
    const u32 block = random_next() << 16 | random_next();
    request.block = static_cast<u64>(static_cast<s64>(static_cast<s32>(block)));
    request.block_count = static_cast<u16>(random_next() << 1 ^ random_next());
    request.command = static_cast<u8>(random_next());
    log_event(EVENT_FATAL_DRIVE_ERROR, unit, event_address(&request), block_high);
    free_logical_request(request);
}

} // namespace

void auto_generate_event()
{
    if (!aev_not_first_time) {
        random_seed(HAL_API_Timer_ReadLPTimer());
        aev_not_first_time = true;
    }
    const generated_kind& row = auto_event_list[aev_index];
    event_word data[3];
    for (u32 i = 0; i < 3; i++)
        data[i] = random_next() % row.bound[i];
    if (row.kind == EVENT_FATAL_DRIVE_ERROR)
        log_fatal_error(data[0], data[1], data[2]);
    else
        log_event(row.kind, data[0], data[1], data[2]);
    aev_index = (aev_index + 1) % count_of(auto_event_list);
}
