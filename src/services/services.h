// The background services: small periodic jobs that are started, stopped, restarted later with the parameters they
// were first started with, and disabled for good in the local NVRAM.
//
// The background task drives them through services_update. The table is not locked. A cache flush command stops and
// restarts a service in PARSE while the background task may be running it: a stop only clears flags, and the flags and
// the restart's times, which both tasks read, are whole words.
#pragma once

#include "os/atomic.h"
#include "platform/types.h"

enum service_index : u32 {
    SERVICE_OCSD = 0,
    SERVICE_TEMPERATURE_MONITORING = 1,
    SERVICE_COUNT = 3, // the last row is empty
};

// services_stop_all stops the services whose stop class shares a bit with its mask.
constexpr u32 SERVICE_STOP_ON_FLUSH = 0x1;

struct service_api {
    const char* name;
    u32 stop_class;
    u32 interval; // ticks between runs; 0 for none
    void (*start)(const void* parameters);
    void (*restart)(const void* parameters);
    void (*stop)();
    void (*print_status)();
    void (*run)();
};

struct service_row {
    service_api* api; // null for an empty row
    u32 service_id;
    u32 nvram_disable_bit; // in the local NVRAM's service disable mask
    unlocked<bool> running;
    u32 last_run_time;
    bool started_once; // the start parameters are kept for restarts
    unlocked<bool> restart_pending;
    unlocked<u32> restart_delay; // ticks
    unlocked<u32> restart_request_time;
    void* saved_parameters;
};

extern service_row service_meta[SERVICE_COUNT];
extern service_api ocsd_service_api;
extern service_api temp_monitoring_service_api;

// Registers the services' console commands. Once, at start-up.
void services_init();

void service_start(u32 index, const void* parameters, u32 length);
// Answer bit `index` when the service was running.
u32 service_stop(u32 index);
u32 services_stop_all(u32 class_mask);
// A delay of 0 restarts at once; any other is carried out by services_update.
void services_restart(u32 service_mask, u32 delay_ms);

// Runs what is due at `now`, in ticks. From the background task.
void services_update(u32 now);
// Whether a restart or a run is long overdue.
bool services_update_needed();
