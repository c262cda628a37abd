// The service table, its starts, stops and delayed restarts, and the console group "services".
#include "services/services.h"

#include "cli/groups.h"
#include "cli/values.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "os/clock.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "services/ocsd.h"
#include "services/temperature.h"

// Drives a fixed table of services through callbacks, each of which is checked for null before it
// is called. service_start and the stop functions change a row's running flag at once, while
// services_restart may leave a delayed request in the row for services_update to carry out.
// services_update also calls the run callback of running services whose interval has passed. The
// NVRAM disable mask is tested only when a service starts or restarts, so changing it leaves a
// running service alone. The console commands work on the same rows.
service_api ocsd_service_api = {
    .name = "OCSD",
    .stop_class = SERVICE_STOP_ON_FLUSH,
    .interval = 0,
    .start = ocsd_start,
    .restart = ocsd_restart,
    .stop = ocsd_stop,
    .print_status = ocsd_print_status,
    .run = nullptr,
};

// The interval is set when it starts, by the number of sensors that it watches.
service_api temp_monitoring_service_api = {
    .name = "Temperature Monitoring",
    .stop_class = 0,
    .interval = 0,
    .start = temperature_monitoring_start,
    .restart = nullptr,
    .stop = nullptr,
    .print_status = nullptr,
    .run = temperature_monitoring_run,
};

// A row's position must equal its service_index, because callers pass that index and the stop and
// restart masks use bit 1 << index. The empty last row is skipped everywhere by its null api.
service_row service_meta[SERVICE_COUNT] = {
    {.api = &ocsd_service_api, .service_id = SERVICE_OCSD, .nvram_disable_bit = 0x1},
    {.api = &temp_monitoring_service_api, .service_id = SERVICE_TEMPERATURE_MONITORING, .nvram_disable_bit = 0x2},
    {},
};

namespace {

constexpr u32 MS_PER_SECOND = 1000;

bool supported(u32 index)
{
    return index < SERVICE_COUNT && service_meta[index].api != nullptr;
}

bool disabled_in_nvram(const service_row& service)
{
    return (local_nvram_contents.service_disable_mask & service.nvram_disable_bit) != 0;
}

// Copies the parameters, so that a later restart does not depend on the caller's buffer. With no
// parameters, or no memory for the copy, saved_parameters is null and a restart passes null on.
void keep_parameters(service_row& service, const void* parameters, u32 length)
{
    service.saved_parameters = nullptr;
    if (length == 0 || parameters == nullptr)
        return;
    void* copy = __mem_alloc(MEM_LPRAM, MEM_NO_WAIT, length);
    if (copy == nullptr)
        return;
    vmk_Memcpy(copy, parameters, length);
    service.saved_parameters = copy;
}

// A service without a stop callback is stopped by the flag alone, since services_update runs only
// rows marked as running.
void stop(service_row& service)
{
    if (service.api->stop != nullptr)
        service.api->stop();
    service.running = false;
}

// Restarts a service now, with the parameters of its first start.
void restart_now(u32 index)
{
    service_row& service = service_meta[index];
    if (!service.started_once) {
        UART_Print("The service never started so start parameters are unavailable\n");
        return;
    }
    // Cleared before the NVRAM test, so that a restart skipped as disabled does not stay pending.
    service.restart_pending = false;
    if (disabled_in_nvram(service)) {
        UART_Print("Skipping restart of service %u %s, disabled in nvram\n", service.service_id, service.api->name);
        return;
    }
    // Without a restart callback, as for temperature monitoring, the service is only marked as
    // running and goes on from the state it had when it stopped.
    if (service.api->restart != nullptr)
        service.api->restart(service.saved_parameters);
    service.running = true;
}

void show_services()
{
    for (u32 index = 0; index < SERVICE_COUNT; index++) {
        const service_row& service = service_meta[index];
        if (service.api == nullptr)
            continue;
        UART_Print("%u) %s -- %s %s\n", index, service.api->name, service.running ? "Running" : "Stopped",
                   disabled_in_nvram(service) ? "(NVRAM Disable)" : "");
    }
}

// The argument of a console command, or -1 after the message.
s32 service_argument(const char* word)
{
    const u64 index = aton(word);
    // The range is tested on the u64, before the narrowing, so a huge number cannot wrap round to
    // a valid row. Index 2 is in range but refused for its null api.
    if (index >= SERVICE_COUNT || service_meta[index].api == nullptr) {
        UART_Print("Unsupported service index %s\n", word);
        return -1;
    }
    return static_cast<s32>(index);
}

void cli_show_service(const char* const* /*arguments*/)
{
    show_services();
}

void cli_service_status(const char* const* arguments)
{
    const s32 index = service_argument(arguments[0]);
    if (index < 0) {
        show_services();
        return;
    }
    const service_row& service = service_meta[index];
    UART_Print("%s is %s\n", service.api->name, service.running ? "Running" : "Stopped");
    if (service.api->print_status != nullptr)
        service.api->print_status();
}

void cli_restart_service(const char* const* arguments)
{
    const s32 index = service_argument(arguments[0]);
    if (index < 0)
        return;
    service_row& service = service_meta[index];
    // Drops any delayed restart, even when the service is running and nothing else is done: this
    // command does not stop and start a running service.
    service.restart_pending = false;
    if (!service.running)
        restart_now(static_cast<u32>(index));
}

void cli_stop_service(const char* const* arguments)
{
    if (const s32 index = service_argument(arguments[0]); index >= 0)
        service_stop(static_cast<u32>(index));
}

void set_disabled(const char* word, bool disabled)
{
    const s32 index = service_argument(word);
    if (index < 0)
        return;
    // Changes one bit and keeps the others: enabling service 1 in a mask of 0x3 gives 0x3 & ~0x2 =
    // 0x1. The service itself is neither stopped nor started here. If the write fails, the error
    // is reported and the old mask is not put back.
    const u32 bit = service_meta[index].nvram_disable_bit;
    const u32 mask = local_nvram_contents.service_disable_mask;
    local_nvram_contents.service_disable_mask = disabled ? (mask | bit) : (mask & ~bit);
    if (I2C_WriteDevice(I2C_LOCAL_NVRAM, &local_nvram_contents) == 0)
        sob_error("Persistant service update\n");
}

void cli_enable_service(const char* const* arguments)
{
    set_disabled(arguments[0], false);
}

void cli_disable_service(const char* const* arguments)
{
    set_disabled(arguments[0], true);
}

} // namespace

void services_init()
{
    // The last argument is 1 for the handlers that read arguments[0], which they do without
    // checking that it is there.
    cli_register("services", nullptr, "show", cli_show_service, "Show all services", 0);
    cli_register("services", nullptr, "restart", cli_restart_service, "Restart service", 1);
    cli_register("services", nullptr, "stop", cli_stop_service, "Stop service", 1);
    cli_register("services", nullptr, "enable", cli_enable_service, "Enable service in NVRAM", 1);
    cli_register("services", nullptr, "disable", cli_disable_service, "Disable service in NVRAM", 1);
    cli_register("services", nullptr, "status", cli_service_status, "Show status of service", 1);
}

void service_start(u32 index, const void* parameters, u32 length)
{
    if (!supported(index)) {
        UART_Print("Attempting to start unsupported service index %u\n", index);
        return;
    }
    service_row& service = service_meta[index];
    if (service.running) {
        UART_Print("Service %s (%u) already started\n", service.api->name, index);
        return;
    }
    if (disabled_in_nvram(service)) {
        UART_Print("Skipping start of service %u %s, disabled in nvram\n", service.service_id, service.api->name);
    } else {
        if (service.api->start != nullptr)
            service.api->start(parameters);
        // Set only after the start callback returns, so that services_update does not run a
        // service that is still being set up. Temperature monitoring, for one, sets its interval
        // in that callback.
        service.running = true;
    }
    // A disabled service counts as started, so that a restart says why it does not run.
    service.started_once = true;
    // Kept for a disabled service too, so that a restart after it is enabled has them.
    keep_parameters(service, parameters, length);
}

u32 service_stop(u32 index)
{
    if (!supported(index)) {
        UART_Print("Attempting to stop unsupported service %u\n", index);
        return 0;
    }
    service_row& service = service_meta[index];
    if (!service.running)
        return 0;
    stop(service);
    return 1u << index;
}

// The answer has one bit for each service stopped by this call, in the form that services_restart
// takes. A stop class of 0 matches no mask, so temperature monitoring keeps running.
u32 services_stop_all(u32 class_mask)
{
    u32 stopped = 0;
    for (u32 index = 0; index < SERVICE_COUNT; index++) {
        service_row& service = service_meta[index];
        if (service.api == nullptr || !service.running || (service.api->stop_class & class_mask) == 0)
            continue;
        stop(service);
        stopped |= 1u << index;
    }
    return stopped;
}

void services_restart(u32 service_mask, u32 delay_ms)
{
    // The division rounds down, so a delay shorter than one tick becomes 0 and restarts at once.
    const u32 delay = delay_ms * TICKS_PER_SECOND / MS_PER_SECOND;
    for (u32 index = 0; index < SERVICE_COUNT; index++) {
        service_row& service = service_meta[index];
        if ((service_mask & (1u << index)) == 0 || service.api == nullptr || service.running)
            continue;
        // The delay and the request time are written before restart_pending, because
        // services_update relies on them once it sees the flag.
        service.restart_delay = delay;
        service.restart_request_time = OS_time_get();
        if (delay != 0)
            service.restart_pending = true;
        else
            restart_now(index);
    }
}

void services_update(u32 now)
{
    for (u32 index = 0; index < SERVICE_COUNT; index++) {
        service_row& service = service_meta[index];
        if (service.api == nullptr)
            continue;
        // The unsigned difference stays right when the tick counter wraps: a request at 0xFFFFFFF0
        // seen at 0x10 is 0x20 ticks old.
        if (service.restart_pending && now - service.restart_request_time > service.restart_delay) {
            // Carried out once, whatever it finds: a restart that cannot be made is not tried on every pass.
            service.restart_pending = false;
            if (!service.running)
                restart_now(index);
            service.restart_delay = 0;
        }
        if (service.running && service.api->run != nullptr && now - service.last_run_time > service.api->interval) {
            service.api->run();
            // Takes the time of this pass, so runs missed during a long gap are not made up; the
            // service runs once and waits a full interval again.
            service.last_run_time = now;
        }
    }
}

// Uses twice the limits of services_update, so ordinary lateness does not count. With an interval
// of 250 ticks a run is due after 250 and reported here after 500.
bool services_update_needed()
{
    const u32 now = OS_time_get();
    for (const service_row& service : service_meta) {
        if (service.api == nullptr)
            continue;
        if (service.restart_pending && now - service.restart_request_time > 2 * service.restart_delay)
            return true;
        if (service.running && service.api->run != nullptr && now - service.last_run_time > 2 * service.api->interval)
            return true;
    }
    return false;
}
