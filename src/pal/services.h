// What the firmware offers to the adapter back-ends, in interrupt, timer and task context.
#pragma once

#include "os/task_id.h"
#include "os/timer.h"
#include "pal/root.h"
#include "platform/print.h"

struct scatterlist;

void PAL_API_WriteRegisterDword(void* address, u32 value);
u32 PAL_API_ReadRegisterDword(const void* address);
void* PAL_API_GetMemBARVirtAddr(u8 adapter, u32 bar);
bus_address PAL_API_VirtToPhys(const void* pointer);

// One range for a host buffer that lies in pieces. `mapped` says whether there was more than one.
void* PAL_API_GetVirtualRequestBuffer(const scatterlist* pieces, u32 count);
void PAL_API_FreeVirtualRequestBuffer(void* buffer, bool mapped);

void PAL_API_StallExecution(u32 microseconds);
s64 PAL_API_SysTimeGet(); // the host's seconds

// Each answers PAL_OK or PAL_FAILED. A new timer waits for PAL_API_RequestTimerCall.
u32 PAL_API_TimerCreate(os_timer*& timer, const char* name, os_timer_function function, void* argument, u32 period_ms);
u32 PAL_API_RequestTimerCall(os_timer& timer, u32 delay_us);
u32 PAL_API_TimerDeactivate(os_timer& timer);

void PAL_API_GetGlobalLock();
void PAL_API_ReleaseGlobalLock();
bool PAL_API_IsGlobalLockHeld();

// A task that waits for its adapter suspends itself, and the completion resumes it.
task_id PAL_CO_GetCurrentTaskId();
u32 PAL_CO_SuspendCurrentTask(task_id id); // PAL_WRONG_TASK unless the caller is that task
u32 PAL_CO_ResumeTask(task_id id);

PRINTF_LIKE(2, 3) void PAL_API_DebugPrint(u32 level, const char* format, ...);
u32 PAL_API_GetOCSDControlInfo(void* destination);

// Runs the request as an internal command to its adapter, and waits for it. From a task.
u32 PAL_CO_SendAdapterRequest(physical_request& request);
void PAL_CO_LogEvent();
void PAL_API_NoOp();
