// The periodic checks of the drives, the monitor-and-performance pass and the blink request.
#pragma once

#include "wire/limits.h"

// The blink request: also the image of the BLINK_DRIVE_LEDS and SENSE_BLINKING buffers.
struct blink_request {
    u32 duration; // ticks; 0 when no blink is active
    u32 elapsed;  // ticks since the request
    u8 drive_map[256];
    u16 extension_offset;
    u16 extension_length;
    u32 reported_size;
    u32 reported_offset;
    u8 drive[MAX_DRIVES]; // blink_drive_bits
};
static_assert(sizeof(blink_request) == 308 && offsetof(blink_request, drive) == 276);

// blink_request::drive
enum : u8 {
    BLINK_LOCATE = 0x01,
    BLINK_POSITION_TEST = 0x02,
    BLINK_SWEEP_TEST = 0x04, // with BLINK_POSITION_TEST: at random places
    BLINK_REWRITE_TEST = 0x08,
    BLINK_DRIVE_TESTS = BLINK_POSITION_TEST | BLINK_SWEEP_TEST | BLINK_REWRITE_TEST,
};

extern blink_request blink_data;
extern u32 blink_start_time;   // ticks
extern bool drive_test_needed; // a drive's byte asks for a test

// The monitor-and-performance pass, which walks the drives one per step.
extern bool mon_perf_needed;
extern bool mon_perf_running;
extern bool mon_perf_after_hotplug;
extern u8 mon_perf_after_hotplug_delayed; // the heartbeat counts it down
extern u32 bmp_physical_drive;

// One step of that pass.
void mon_perf();

// Reads a solid-state drive's wear, and logs the events that it calls for.
void check_ssd_drive_usage(u32 drive);
// Reads the drive's temperatures, and notes whether it is too hot.
void check_for_drive_overheated(u32 drive);
