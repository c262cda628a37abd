// The firmware's seven tasks, and how one of them waits for another.
#pragma once

#include "platform/types.h"

using task_id = s32;

constexpr task_id NO_TASK = -1; // a host thread, a timer or an interrupt
constexpr task_id PAL_EVENT_TASK = 0;
constexpr task_id ERROR_TASK = 1;
constexpr task_id PARSE_TASK = 2;
constexpr task_id CMPLT_TASK = 3;
constexpr task_id FLUSH_TASK = 4;
constexpr task_id BKGND_TASK = 5;
constexpr task_id IDLE_TASK = 6;
constexpr u32 TASK_COUNT = 7;

task_id current_task_id();

// Waits on the calling task's mailbox, outside the section meanwhile; anybody but a task locks up. Wake-ups are
// counted: one that comes first is not lost, and each wait uses up one.
void suspend_until_complete();
// From any context; never blocks.
void wake_suspended_task(task_id id);

// Starts a task that was created stopped.
void resume_task(task_id id);

// True, with a line in the log, once the firmware is stopping. Every task's loop asks after each wake-up.
bool thread_exit();
