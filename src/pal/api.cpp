/*
 * Holds one static root object for each adapter and routes calls on an adapter to the back-end
 * behind it. PAL_API_Init enters the root in PALMGR, fills in its callouts and runs the back-end's
 * initialiser. Until then pal_root answers null, and the operations that go through call_adapter
 * answer PAL_UNSUPPORTED. The accelerated-path queries have fixed answers, but a sense report from
 * that path can still mark a drive as predicted to fail.
 */
#include "pal/api.h"

#include "hw/board.h"
#include "log/lockup.h"
#include "pal/callouts.h"
#include "pal/queries.h"
#include "pal/services.h"
#include "parse/drive_errors.h"
#include "resource/memory_pools.h"
#include "wire/scsi.h"

be<u64> wwid_number;
bool dual_domain_supported;

namespace {

PALRoot roots[MAX_DISK_ADAPTERS];

// Each adapter has its phys' addresses to itself. Only the last byte differs.
be<u64> adapter_address(u8 adapter)
{
    // The address is big-endian, so the last byte is the lowest: adapter 1 adds 24 to it. Nothing
    // carries into the next byte. `wwid_number` must be set before the adapter is.
    be<u64> address = wwid_number;
    address.bytes[sizeof(address) - 1] += PHYS_PER_ADAPTER * adapter;
    return address;
}

u32 call_adapter(u8 adapter, u32 (*PALRootOps::*slot)(u8))
{
    PALRoot* root = pal_root(adapter);
    return root != nullptr && root->ops.*slot != nullptr ? (root->ops.*slot)(adapter) : PAL_UNSUPPORTED;
}

} // namespace

PALRoot* pal_root(u32 adapter)
{
    return adapter < MAX_DISK_ADAPTERS ? PALMGR.PALRootPtr[adapter] : nullptr;
}

// `adapter` indexes the roots unchecked and must be below MAX_DISK_ADAPTERS. The callouts are in
// place before the back-end's initialiser receives the root. PAL_OK comes back even if that
// initialiser fails, and `state` then records the failure.
u32 PAL_API_Init(u8 adapter, void* register_base)
{
    PALRoot& root = roots[adapter];
    PALMGR.PALRootPtr[adapter] = &root;
    root.register_base = register_base;
    root.adapter = adapter;
    root.manager = &PALMGR;
    root.sas_address = adapter_address(adapter);
    root.callouts = {
        .LogEvent = PAL_CO_LogEvent,
        .AllocMemory = PAL_CO_AllocMemory,
        .FreeMemory = PAL_CO_FreeMemory,
        .MemConvert = PAL_CO_MemConvert,
        .SendAdapterRequest = PAL_CO_SendAdapterRequest,
        .NoOp = PAL_API_NoOp,
        .LockUp = HAL_CO_LockUp,
        .Init = nullptr,
    };
    PAL_CO_Init(root);

    root.callouts.Init = get_pal_init(adapter);
    if (root.callouts.Init(root) != PAL_OK)
        root.state = ADAPTER_FAILED;

    root.min_link_rate = board_get_min_sas_link_rate();
    root.max_link_rate = board_get_max_sas_link_rate();
    return PAL_OK;
}

u32 PAL_LISR(u8 adapter, u8 queue)
{
    // A missing adapter or handler answers 0, not PAL_UNSUPPORTED, because the caller takes a
    // non-zero answer as an interrupt served.
    PALRoot* root = pal_root(adapter);
    // Filled by PALInit_AHCI on the SATA board: PAL_AHCI_HwInterrupt, whose finished commands come back to PAL_HISR.
    return root != nullptr && root->ops.HwInterrupt != nullptr ? root->ops.HwInterrupt(*root, queue) : 0;
}

u32 PAL_API_ResetChip(u8 adapter)
{
    return call_adapter(adapter, &PALRootOps::ResetChip);
}

u32 PAL_API_OneSecTimer(u8 adapter)
{
    return call_adapter(adapter, &PALRootOps::OneSecTimer);
}

u32 PAL_API_PLEventHandler(u8 adapter)
{
    return call_adapter(adapter, &PALRootOps::PLEventHandler);
}

u32 PAL_API_ShutdownAdapter(u8 adapter)
{
    return call_adapter(adapter, &PALRootOps::ShutdownAdapter);
}

u32 PAL_API_DisableAdapter(u8 adapter)
{
    return call_adapter(adapter, &PALRootOps::DisableAdapter);
}

u32 PAL_API_EnableAdapter(u8 adapter)
{
    return call_adapter(adapter, &PALRootOps::EnableAdapter);
}

u32 PAL_API_DumpAdapterInfo(u8 adapter)
{
    return call_adapter(adapter, &PALRootOps::DumpAdapterInfo) == PAL_OK ? PAL_OK : PAL_FAILED;
}

u32 PAL_API_ResetPort(u8 /*adapter*/, u8 /*port*/)
{
    return PAL_UNSUPPORTED;
}

bool PAL_API_GetAccelAccess(u32 /*drive*/)
{
    return false;
}

u32 PAL_API_SetAccelAccess(u32 /*drive*/, bool /*enable*/, bool /*wait*/)
{
    return PAL_FAILED;
}

u32 PAL_API_GetAccelPathIoCount(u32 /*drive*/)
{
    return 0;
}

u32 PAL_API_AccelIORcvd()
{
    return 0;
}

void PAL_API_AccelPath_Notify(u32 handle, const accel_sense& sense, u8 adapter)
{
    // Other sense data is dropped, and so is a handle without a position in the table. The mask
    // keeps the rest of the key byte out of the comparison.
    if ((sense.key & SENSE_KEY_MASK) != SENSE_RECOVERED_ERROR || sense.asc != ASC_FAILURE_PREDICTED)
        return;
    u32 position = PAL_API_DevHandleToIndex(handle, adapter);
    if (position != NO_DEVICE)
        set_smart_trip_detected(position, sense.ascq);
}
