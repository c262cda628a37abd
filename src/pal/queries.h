// Questions to the device table. They take no lock: a caller that acts on an answer holds the section.
#pragma once

#include "pal/manager.h"

// From a back-end's name for a device to ours. NO_DEVICE and NO_PATH when there is none.
u32 PAL_API_DevHandleToIndex(u64 handle, u8 adapter);
u8 PAL_API_DevHandleToPath(u64 handle, u8 adapter, u32& position);
u8 PAL_API_ExpHandleToPath(u64 handle, u8 adapter, u32& position); // among the expanders

inline u8 PAL_API_GetDevicePath(u32 position)
{
    return pal_device(position).active_path;
}

// PAL_NO_SUCH_DEVICE and NO_HANDLE for a free position.
u32 PAL_API_GetDeviceHandle(u32 position, u64& handle);

// The description's parent has been filled in.
u32 PAL_API_GetDevCtlrPhyMap(const PALDeviceDesc& description);
bool PAL_API_IsDeviceExternal(const PALDeviceDesc& description);

// The board connector that a path or the ACTIVE_PATH runs through, or NO_CONNECTOR.
u8 PAL_API_GetDevicePort(u32 position, u32 path);

enum device_match : u8 {
    MATCH_NONE = 0,
    MATCH_ABSENT = 1,  // a management device that the position remembers
    MATCH_PRESENT = 2, // this is another path to it
    MATCH_LEAVING = 3, // a management device that has been reported gone
};

device_match PAL_API_MatchDevice(const PALDeviceDesc& description, u32& position);

// The other expander of a dual-domain box, or NO_DEVICE.
u32 PAL_API_GetMirrorExpIndex(u32 expander);

// No board has an expander of its own: these answer "not on board" (1) and NO_DEVICE.
u32 PAL_API_CheckExpOnboard(u32 phys, u32 hops);
u32 PAL_API_GetParentOE(u32 position, u32& parent, u32 path);
