// Holding back the I/O of a device, or of everything behind an expander.
//
// A frozen device gets no new requests until it is unfrozen, which the heartbeat does at the latest when its freeze
// timer runs out. `reasons` are DEV_FROZEN_BY bits. All may be called inside the section or outside.
#pragma once

#include "platform/types.h"

struct pal_event;

void PAL_API_DeviceForceIoFreeze(u8 adapter, u64 handle, u32 reasons);
void PAL_API_DeviceForceIoUnfreeze(u8 adapter, u64 handle); // whatever the reasons were

// Moves the device to a path whose parent is not frozen; freezes it when there is none.
void PAL_API_DeviceSwapActivePath(u32 position, u32 reasons);

void PAL_API_ExpanderForceIoFreeze(u8 adapter, u64 handle, u32 reasons);
void PAL_API_ExpanderForceIoUnFreeze(u8 adapter, u64 handle);

// An expander enters or leaves reduced functionality, and the whole tree behind it with it.
void PAL_API_BroadcastExpander(const pal_event& event, u32 expander);

// The console's way to do that. The first two words are the command's name.
void cli_test_broadcast_expander(u32 count, const char* const* words);
