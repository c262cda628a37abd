// The background task, which runs the long operations and the periodic checks.
#pragma once

#include "platform/types.h"

// Sleeps until the task has paused. Not for the task itself.
void background_suspend();

void background_resume();

// While it is not 0, device events are dropped.
extern u8 disable_hot_plug_events;
constexpr u8 HOT_PLUG_PAUSED = 0x01;
constexpr u8 HOT_PLUG_EVENT_MISSED = 0x80; // resuming then scans anew

void start_bkgnd_disk_task();
