// Aborts, queries and resets of devices, and the back-ends' reports of how they ended.
//
// `path` is a path's number or ACTIVE_PATH. A request that the back-end lacks or refuses leaves nothing pending.
#pragma once

#include "pal/root.h"

// Any other code is a set of state bits to add, such as DEV_STATE_GONE.
enum : u32 {
    TM_CLEAR_STATE = 0,
    TM_FREEZE = DEV_STATE_FROZEN,
    TM_UNFREEZE = 0xEF,
    TM_RESET_DONE = 0xFD,
    TM_RESET_FAILED = 0x20,
    TM_ABORT_SET_DONE = 0xFB,
    TM_ABORT_SET_FAILED = 0x40,
    TM_QUERY_TASK_DONE = ~u32{DEV_QUERY_TASK_PENDING},
    TM_QUERY_TASK_FAILED = 0x200,
    TM_QUERY_TASK_SET_DONE = ~u32{DEV_QUERY_TASK_SET_PENDING},
    TM_QUERY_TASK_SET_FAILED = 0x800,
    TM_QUERY_ASYNC_DONE = ~u32{DEV_QUERY_ASYNC_PENDING},
    TM_QUERY_ASYNC_FAILED = 0x2000,
    TM_NEXUS_RESET_FAILED = DEV_NEXUS_RESET_FAILED,
};

u32 PAL_API_AbortTask(u32 position, u32 path, u16 tag, PALPhyReq* request);
u32 PAL_API_AbortTaskSet(u32 position, u32 path, u16 lun);
u32 PAL_API_ClearTaskSet(u32 position, u32 path, u16 lun);
u32 PAL_API_QueryTask(u32 position, u32 path, u16 tag, PALPhyReq& request, u8* response);
u32 PAL_API_QueryTaskSet(u32 position, u32 path, u16 lun, u8* response);
u32 PAL_API_QueryAsyncEvent(u32 position, u32 path, u16 lun, u8* response, u8* sense);

// While a reset is pending, another answers PAL_OK and sends nothing.
u32 PAL_API_ResetLU(u32 position, u32 path, u16 lun);
// When the back-end cannot send these, the drive is failed; that is an error only if it has commands outstanding.
u32 PAL_API_ResetDevice(u32 position, u32 path);
u32 PAL_API_DeviceITNexusReset(u32 position, u32 path);

// Notes that a device's reset begins now, for the heartbeat to watch. Inside the section.
void begin_timed_reset(u32 position);
// Has PAL_EVENT fail the drive.
void PAL_API_DeviceResetFailed(u32 position);

// A report about a handle that is not in the table is ignored.
void PAL_API_CompleteDeviceTaskMgmt(u8 adapter, u64 handle, u32 code);
void PAL_API_SetDeviceState(u8 adapter, u64 handle, u8 code);

u32 PAL_API_ResetAllPorts(u8 adapter);
// The back-end's reports: that reset is over; the adapter is lost, with all its drives.
void PAL_API_RestartAdapter(u8 adapter);
void PAL_API_FailAdapter(u8 adapter);
