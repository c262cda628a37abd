// Aborts, resets and queries as task-management messages: one in flight per adapter, the rest in a ring; the results
// go to the PAL as device-state reports.
#pragma once

#include "pal_lsi/records.h"

u32 LSI_shim_AbortTask(u8 adapter, u64 handle, u16 tag, PALPhyReq* request);
u32 LSI_shim_AbortTaskSet(u8 adapter, u64 handle, u16 lun);
u32 LSI_shim_ClearTaskSet(u8 adapter, u64 handle, u16 lun);
u32 LSI_shim_QueryTask(u8 adapter, u64 handle, u16 tag, PALPhyReq& request, u8* response);
u32 LSI_shim_QueryTaskSet(u8 adapter, u64 handle, u16 lun, u8* response);
u32 LSI_shim_QueryAsyncEvent(u8 adapter, u64 handle, u16 lun, u8* response, u8* information);
u32 LSI_shim_ResetLU(u8 adapter, u64 handle, u16 lun);
u32 LSI_shim_ResetDevice(u8 adapter, u64 handle);
u32 LSI_shim_DeviceITNexusReset(u8 adapter, u64 handle);

u32 LSI_shim_ResetAllPorts(u8 adapter);
u32 LSI_shim_ResetChip(u8 adapter);
u32 LSI_shim_DumpAdapterInfo(u8 adapter);
u32 LSI_shim_OneSecTimer(u8 adapter);
u32 LSI_shim_PLEventHandler(u8 adapter);

void IssuePALResetRequest(LsiDevExt& ext, LsiResetRequest& request);
void ProcessPALResetReply(LsiDevExt& ext, const u8* reply);
void CheckResetQueue(LsiDevExt& ext);
void ReturnResetRequestDuringRecovery(LsiDevExt& ext, LsiResetRequest& request);
// Returns the one in flight and every queued one.
void return_all_reset_requests(LsiDevExt& ext);
