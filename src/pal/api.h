// Setting an adapter up, and the operations on a whole adapter.
//
// An adapter that does not exist, or whose back-end lacks the operation, answers PAL_UNSUPPORTED.
#pragma once

#include "pal/root.h"

extern be<u64> wwid_number; // the controller's world-wide id
extern bool dual_domain_supported;

// Null for an adapter that has not been set up.
PALRoot* pal_root(u32 adapter);

// Once for each adapter, at start-up. A back-end that does not come up leaves the adapter failed.
u32 PAL_API_Init(u8 adapter, void* register_base);

// The adapter's interrupt, inside the firmware-wide section. Non-zero when it had one to serve.
u32 PAL_LISR(u8 adapter, u8 queue);

u32 PAL_API_ResetChip(u8 adapter);
u32 PAL_API_OneSecTimer(u8 adapter);
u32 PAL_API_PLEventHandler(u8 adapter);
u32 PAL_API_ShutdownAdapter(u8 adapter);
u32 PAL_API_DisableAdapter(u8 adapter);
u32 PAL_API_EnableAdapter(u8 adapter);
u32 PAL_API_DumpAdapterInfo(u8 adapter); // PAL_OK or PAL_FAILED, whatever went wrong
u32 PAL_API_ResetPort(u8 adapter, u8 port);

// None of the adapters has an accelerated I/O path. The volume layer still asks.
bool PAL_API_GetAccelAccess(u32 drive);
u32 PAL_API_SetAccelAccess(u32 drive, bool enable, bool wait);
u32 PAL_API_GetAccelPathIoCount(u32 drive);
u32 PAL_API_AccelIORcvd();

struct accel_sense {
    u8 response_code;
    u8 key;
    u8 asc;
    u8 ascq;
};

// Notes a predicted failure that was reported on that path.
void PAL_API_AccelPath_Notify(u32 handle, const accel_sense& sense, u8 adapter);
