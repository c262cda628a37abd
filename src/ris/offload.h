// RAID offload and, on top of it, the accelerated I/O path: two switches of each unit that are never stored. Any change
// of a unit's configuration or state turns them off. The host hears of it through the CISS configuration table.
//
// Where a unit is asked for, ALL_UNITS will do. Without a configuration nothing changes.
#pragma once

#include "wire/limits.h"

struct logical_request;

// The bits of the configuration table's event word that belong here.
constexpr u32 HOST_EVENT_ACCEL_PATH_CHANGED = u32{1} << 30;
constexpr u32 HOST_EVENT_ACCEL_PATH_ATTENTION = u32{1} << 31;

extern bool vol_raid_offload_enabled[MAX_UNITS];
extern bool vol_accel_io_path_enabled[MAX_UNITS];
extern bool vol_accel_io_path_handles_changed[MAX_UNITS];

// Of one unit.
bool get_raid_offload_configured(u8 unit);
bool get_raid_offload_enabled(u8 unit);
bool get_raid_accel_io_path_enabled(u8 unit);

void set_accel_host_event_notification(u32 events);
bool is_device_in_raid_offload_unit(u32 drive);
void set_raid_accel_io_path_handle_changed(u32 drive);

// Returns 0, or ACCEL_ACCESS_REFUSED.
constexpr u8 ACCEL_ACCESS_REFUSED = 4;
u8 set_drives_accelerated_access(u8 unit, bool enable, bool wait);
// Switching off leaves the section while the accelerated I/O drains.
void set_volume_accelerated_io_path_enabled(u8 unit, bool enable);
void disable_accel_all_units_in_array(u8 unit);
void set_volume_raid_offload_enabled(u8 unit, bool enable);
void update_volume_raid_offload(u8 unit);

// Drops the configuration for good: the controller goes on as a plain host bus adapter.
void dumb_hba_mode_start(logical_request& request);
