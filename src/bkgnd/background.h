// The background task, which runs the long operations and the periodic checks.
//
// BKGND runs everything in one loop: a few housekeeping steps in every pass, each held back by its own interval, and
// then at most one bounded step of one long operation. The loop is the only place where long operations are started.
// IDLE wakes every 50 seconds for what costs nothing while the controller works.
#pragma once

#include "os/atomic.h"
#include "resource/logical_request.h"

// The entries of the two tasks. Each returns once the firmware stops.
void Bkgnd_Disk_Task();
void Idle_Task();

// PARSE calls it once, after disk discovery: settles what a restart left, and lets BKGND run.
void start_bkgnd_disk_task();

// Sleeps until the task has paused. Not for the task itself.
void background_suspend();

void background_resume();

// While it is not 0, device events are dropped.
extern u8 disable_hot_plug_events;
constexpr u8 HOT_PLUG_PAUSED = 0x01;
constexpr u8 HOT_PLUG_EVENT_MISSED = 0x80; // resuming then scans anew

// The reasons to hold the loop at its pause point, and what it answers when it is there. Each answer is the copy of
// its reason that the loop made the last time it came to that point, so a 1 means that it is parked there now.
extern shared_flag background_pause; // background_suspend's
extern shared_flag background_paused;
extern shared_flag host_background_pause; // the host's, and the unload's
extern shared_flag host_background_paused;
extern shared_flag disabled_background_paused; // of IoPathVars.driver_disabled

// Set when the host's full rescan has found the devices anew, so that resuming need not.
extern u32 sep_scan_flag;

// BKGND_DISABLE and BKGND_ENABLE. Both complete at once.
command_result bmic_background_suspend(logical_request& request);
command_result bmic_background_resume(logical_request& request);
void background_resume_on_cfg_tbl_update();
// This controller takes over the background work from scratch.
void background_assume_primary();
