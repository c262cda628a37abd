// What the IOC serves besides I/O: the backplane's I2C devices and their bus resets, the phys' error counters, the
// SGPIO function, SMP and adapter pass-through, the firmware's diagnostic buffers and the carrier-authentication
// record.
#pragma once

#include "pal_lsi/records.h"

u32 LSI_shim_I2CRead(u32 handle, void* destination, u32 offset, u32 count);
u32 LSI_shim_I2CWrite(u32 handle, const void* source, u32 offset, u32 count);
void LSI_shim_I2CResetBus(u32 bus, u32 hold_ms);
u32 LSI_shim_I2CGetDeviceParams(u32 handle, void* parameters);
void LSI_shim_CSMIGetLinkErrors(physical_request& request, void* link_errors);
u32 LSI_shim_ScanUpdateSGPIO(PALRoot& root, u64 handle);
u8 LSI_shim_ValidateAuthenticationData();
u8 LSI_shim_WriteVexCarAuthenticationData(const void* record);

u32 SendSmpRequest(LsiDevExt& ext, PALPhyReq& request, u16 smid);
u32 SendAdapRequest(LsiDevExt& ext, PALPhyReq& request, u16 smid);

// Runs an operation on the diagnostic buffers, `body` being the request in the host's buffer. Answers whether the
// request completed here; else a reply completes it. `refused` tells whether one that completed here was refused
// with its result in the request's operation field.
bool PerformFwDiagOperation(LsiDevExt& ext, PALPhyReq& request, u16 smid, u8* body, u32 bytes, bool* refused = nullptr);

void BuildI2CMappingTable(LsiDevExt& ext);
void I2CResetDelay(void* ext);
void FwDiagForceReleaseBuffers(LsiDevExt& ext);
// A diagnostic-buffer request whose message the IOC's reset lost: the host is told that the message failed.
void EndLostFwDiagRequest(LsiDevExt& ext, u16 smid, PALPhyReq& request);
// A tool's message or diagnostic operation that outlived its time-out ends with IOP_COMMAND_TIMEOUT. Its slot stays
// the IOC's until a late reply or the IOC's reset gives it back. PAL_UNSUPPORTED when the IOC holds no such request.
u32 EndTimedOutAdapRequest(LsiDevExt& ext, PALPhyReq& request);
void free_diag_buffers(LsiDevExt& ext);

// Reply handlers, from the drain.
void toolbox_reply(LsiDevExt& ext, const u8* reply);
void ProcessSMPReply(LsiDevExt& ext, u16 smid, const u8* reply);
// The outcome of an SMP pass-through: good only when both the IOC and the SAS link say so.
void judge_smp_reply(const LsiDevExt& ext, const mpi_smp_passthrough_reply& reply, PALPhyReq& pal);
void ProcessScanUpdateSGPIOReply(LsiDevExt& ext, const u8* reply);
void CheckMpiIoctlReply(LsiDevExt& ext, u16 smid, const u8* reply);
void HandleFwDiagReply(LsiDevExt& ext, u16 smid, const u8* reply);
void wake_config_waiter(LsiDevExt& ext, u8 page_type, u8 page_number, u8 ext_type);

// Resumes every task that waits for the IOC.
void resume_all_waiters(LsiDevExt& ext);
