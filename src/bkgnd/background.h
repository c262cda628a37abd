// The background task, which runs the long operations and the periodic checks.
#pragma once

#include "os/atomic.h"
#include "platform/types.h"

// Sleeps until the task has paused. Not for the task itself.
void background_suspend();

void background_resume();

// While it is not 0, device events are dropped.
extern u8 disable_hot_plug_events;
constexpr u8 HOT_PLUG_PAUSED = 0x01;
constexpr u8 HOT_PLUG_EVENT_MISSED = 0x80; // resuming then scans anew

void start_bkgnd_disk_task();

// The entries of the BKGND and IDLE tasks.
void Bkgnd_Disk_Task();
void Idle_Task();

// Asked by the host driver's unload and by the host; the background task answers by pausing.
extern shared_flag host_background_pause;
extern shared_flag host_background_paused;
