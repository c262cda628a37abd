// Device events: the one entry through which they are reported, and the task that handles those that take time.
//
// From the moment a device's last path is reported gone until the task has dealt with it, all drive I/O is held.
#pragma once

#include "pal/device.h"

enum pal_event_type : u8 {
    PAL_EVENT_ADDED = 1,
    PAL_EVENT_REMOVED = 2,
    PAL_EVENT_SCAN_PORT = 3,
    PAL_EVENT_PATH_LOST = 4, // one of several; only the log entry is left to do
    PAL_EVENT_PATH_REMOVAL = 5,
    PAL_EVENT_RESET_FAILED = 6,
    PAL_EVENT_BAE = 7,
    PAL_EVENT_FREEZE = 8,
    PAL_EVENT_UNFREEZE = 9,
    PAL_EVENT_PHY = 10,
    PAL_EVENT_BROADCAST = 11,
};

enum phy_event_code : u8 {
    PHY_EVENT_LINK_LOST = 10,
    PHY_EVENT_LINK_UP = 11,
};

struct pal_event {
    pal_event_type type = {};
    u8 adapter = 0;
    u64 handle = 0;
    PALDeviceDesc* description = nullptr; // of an added device; used only during PAL_MGR_SetEvent

    // Of a phy event.
    u8 phy = 0;
    phy_event_code phy_code = {};
    // Of a broadcast.
    bool broadcast_starts = false;
    // Of a lost path; filled in by handle_device_path_hot_removal.
    u32 position_word = 0;
    u32 device = 0;
    u32 path = 0;

    // The ring's own.
    bool cancelled = false;
    bool holds_io = false; // counted in PALHotRemovedEventCount
};

constexpr u32 PAL_EVENT_RING_SIZE = 1024;

extern bool PAL_Task_started;
extern u32 PALHotRemovedEventCount; // removals that are queued and not handled yet

// Takes the ring's memory, once.
void pal_event_ring_init();

// From any context. The event is copied. A full ring is a lockup: nothing is dropped silently.
void PAL_MGR_SetEvent(const pal_event& event);
void PAL_Event_Task();
