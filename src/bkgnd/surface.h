// Surface analysis: the scan that initialises and checks the redundancy.
#pragma once

#include "os/atomic.h"
#include "wire/limits.h"

struct unit_config;

// The scan's state. It does not outlive a restart.
struct surface_analysis_record {
    u8 current_unit; // of the pass in progress; 255 after a restart, 64 when the last selection found none
    u8 sweep;
    u8 first_pass; // the current or coming pass initialises its unit
    u64 stretch_block;
    u32 stretch_length;
    u64 current_block[MAX_DRIVES];
    u8 ascending;
    u8 found_inconsistency;
    u8 flags_at_start;
    u8 dirt_cleared;
    u8 scanned[MAX_UNITS];
    u32 step;
    u64 save_interval;
    u64 save_countdown;
    u64 inconsistent_sector[MAX_UNITS];
    u32 pass_start_time;
    u32 clean_run;
    u32 last_pass_time; // ticks, when the last pass ended
    u32 selected_time[MAX_UNITS];
    u32 read_error_snapshot[MAX_UNITS];
    u32 drive_repairs[MAX_DRIVES];
    u32 inconsistency_reports[MAX_UNITS];
};

// Until this many checks in a row have found their stretch consistent, a unit whose redundancy is not yet relied on
// is written from its data instead of checked.
constexpr u32 CONSISTENT_CHECKS_TO_TRUST = 100;
// The inconsistencies of one unit that a scan tells, at most.
constexpr u32 ALERTS_PER_UNIT = 10;

extern surface_analysis_record surface_analysis_state;
// Decided by the background loop, from the host's idle time.
extern unlocked<bool> surface_analysis_needed;
extern bool surface_analysis_running;
// Tenths of a second that the host must still stay idle.
extern u32 surface_analysis_countdown_timer;
// Set by the write path when a unit stopped waiting for its first write; the next step restarts the analysis.
extern unlocked<u32> surface_trigger_restart;

void surface_restart();
// Asks for a new initialising pass over the unit, from its first block. Takes no lock and saves nothing.
void surface_reinitialize(unit_config& layout);
// Sets marks in the unit's `surface_flags` from outside the section, which it enters: other tasks change the same byte
// inside it.
void surface_mark(unit_config& layout, u8 marks);
// One step: selects a unit, or checks one stretch of it.
void surface_analysis();

// From the host write path, which saves the configuration after it: ends every unit's wait for its first write.
void surface_notify_write_occurred();
// From the write cache, when a flush of newly dirtied data has reached the drives.
void notify_new_dirt_cleared(u8 unit, u64 block, u32 count);

// Mark the redundancy of one unit, or of every unit, as made, without a pass. The callers save the configuration.
void surface_scan_force_complete_for_logical(u32 unit);
void surface_force_scan_complete();
