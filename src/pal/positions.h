// Giving a device that comes back the position it had, since the configuration names drives by position.
//
// A device's drive_params record moves with it.
#pragma once

#include "pal/device.h"

// persistent_expander::flags
enum : u8 {
    FEI_VALID = 0x1,
    FEI_PACKED = 0x2,      // one position for each bay, instead of one for each phy
    FEI_HOLDS_BOX_ID = 0x4 // in place of the address
};

// What is remembered of an expander that has gone.
struct persistent_expander {
    be<u64> sas_address;
    u16 persistent_index[MAX_DEVICE_PHYS];
    u32 update_stamp;
    u8 box_index;
    u8 flags;
};

extern persistent_expander PAL_FEI[64];
extern u32 PAL_FEI_UpdateCntr;

// A free entry, or else the oldest.
persistent_expander& next_persistent_expander();
void PAL_API_SavePersistentExpInfo(u32 expander);

// Inside the section. The first moves only the table's entry.
void move_device_entry(u32 from, u32 to);
void PAL_MGR_MoveDevice(u32 from, u32 to);
// To the free position that remembers the drive's bay or, without a bay, its serial number. Answers where it is now.
u32 PAL_MGR_MoveHotAddedDevToPersistentPos(u32 position);

// After a scan, before any I/O: puts the expanders of each enclosure side by side, the internal ones first, and moves
// every drive behind them to its bay's position.
void PAL_MGR_MoveDiscoveredDevToPersistentPos();
