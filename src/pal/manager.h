// The device manager: the table of all devices, and how they enter and leave it.
//
// The table's structure changes inside the firmware-wide section, or during a scan. Its memory is taken once.
#pragma once

#include "os/atomic.h"
#include "os/platform_resources.h"
#include "pal/device.h"

// pal_manager::flags
enum : u8 {
    MGR_DISCOVERY_COMPLETE = 0x01,
    MGR_TABLE_OVERFLOW = 0x02,
    MGR_TOO_MANY_PATHS = 0x04,
    MGR_BOX_MIX_FAULT = 0x08,
    MGR_PORT_LOOP_FAULT = 0x10,
    MGR_ZONING = 0x20,
    MGR_MGMT_DEVICE_CHANGED = 0x40,
    MGR_PATH_CHANGED = 0x80,
};

// pal_manager::addFlags
enum : u32 {
    MGR_RESET_TIMER_RUNNING = 0x1,
    MGR_EXPANDER_SEEN = 0x2,
};

// pal_manager::event_options
constexpr u32 MGR_REPORT_BAE = 0x1;

struct pal_connector {
    u32 phys;
    u16 name; // two characters, the first in the high byte
    u8 number;
    u16 attached_device;
};

struct pal_manager_parameters {
    u8 mgmt_numerator; // the share of management positions among those that are not direct-attached
    u8 mgmt_denominator;
    u8 table_size;
    u8 max_direct_attached;
    u8 adapter_count;
};

struct pal_manager {
    PALRoot* PALRootPtr[MAX_DISK_ADAPTERS];
    u8 PALRootCount;
    PALDeviceInfo* devices;
    PALDeviceExt* extensions[MAX_DRIVES];

    u16 table_size;
    u8 max_direct_attached;
    u16 next_expander_position; // where the positions that no expander's phy has been given begin
    u16 highest_end_device;
    u16 lowest_mgmt_device;
    u16 NumMgmtDevices;
    u16 MgmtDeviceStartIndex;
    u16 device_count; // of present entries, so no bound for a position
    u8 dropped_devices;
    u8 next_box_index;

    u8 phy_count;
    u8 link_rate[PHYS_PER_ADAPTER];
    u32 active_phys;
    u64 external_phys;
    u32 external_direct_phys; // they give an external drive no position
    u8 internal_connector_count;
    u8 external_connector_count;
    pal_connector internal_connectors[MAX_CONNECTORS];
    pal_connector external_connectors[MAX_CONNECTORS];

    u8 flags;
    u32 addFlags;
    u32 event_options;
    u8 adapter_mode;
    u8 path_selection_method;
    u32 frozen_devices;
    u16 bring_up_passes;
    u16 init_count;

    // The flags are looked at without the section; each change is indivisible.
    bool discovery_complete() const { return (read_unlocked(flags) & MGR_DISCOVERY_COMPLETE) != 0; }
    bool zoning() const { return (read_unlocked(flags) & MGR_ZONING) != 0; }
    void set_flags(u8 bits) { __atomic_fetch_or(&flags, bits, __ATOMIC_RELAXED); }
    void clear_flags(u8 bits) { __atomic_fetch_and(&flags, static_cast<u8>(~bits), __ATOMIC_RELAXED); }
};

extern pal_manager PALMGR;
extern pal_manager_parameters PALMGR_init; // start-up fills it; every rescan uses it again
extern u32 PALDevUpdateCntr;               // counts the adds

inline PALDeviceInfo& pal_device(u32 position)
{
    return PALMGR.devices[position];
}

inline PALDeviceExt& pal_extension(u32 position)
{
    return *PALMGR.extensions[position];
}

// The positions from `first` up to but without `end`, as a map for set_bits.
constexpr u64 positions_between(u32 first, u32 end)
{
    return first < end ? (u64{1} << end) - (u64{1} << first) : 0;
}

// Where expanders and enclosure processors are, lowest first.
inline set_bits management_positions()
{
    return set_bits(positions_between(PALMGR.lowest_mgmt_device, LAST_MGMT_DEVICE + 1));
}

// The first call takes the memory. Each later one forgets every device but the controller, ready for a new scan.
void PAL_MGR_Init(const pal_manager_parameters& parameters);

// Adds a device, or a path to one that is known. NO_DEVICE for the controller itself, and when there is no room.
u32 PAL_MGR_AddDevice(PALDeviceDesc& description);
// The new path's number, or NO_PATH when the device has all it can have.
u8 PAL_MGR_AddDevicePath(u32 position, const PALDeviceDesc& description);
void PAL_MGR_ImportDevPathInfo(u32 position, const PALDeviceDesc& description, u32 path);

// Whether a freed position goes on remembering its device.
enum class on_removal : u8 {
    KEEP_IDENTITY,
    FORGET_IDENTITY,
};

// Removes one path or ALL_PATHS. The entry is freed with its last.
void PAL_MGR_RemoveDevice(u32 position, u32 path, on_removal identity);

// Counts a device for which the table has no room.
void note_dropped_device();
