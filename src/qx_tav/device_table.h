// The table that maps the mid-layer's addresses onto the firmware's. The controller lock guards it.
//
// Volume 0 and the controller share b0t0l0. The volume has that address for as long as it exists.
#pragma once

#include "platform/scsi.h"
#include "wire/ciss.h"

#include <optional>

struct ctlr_info;

constexpr u32 MAX_SCSI_DEVICES = 22;
constexpr u8 RAID_LEVEL_UNKNOWN = 7;
// As a host number: change the table, but tell the mid-layer nothing.
constexpr int NO_SCSI_HOST = -1;

struct scsi_location {
    u32 bus;
    u32 target;
    u32 lun;

    bool operator==(const scsi_location&) const = default;
};

struct device_entry {
    u8 devtype;
    scsi_location location;
    ciss_lun_address scsi3addr;
    u8 device_id[16];
    char model[16];
    u8 raid_level;
};

struct device_list {
    u32 count;
    device_entry entries[MAX_SCSI_DEVICES];

    const device_entry* begin() const { return entries; }
    const device_entry* end() const { return entries + count; }
    void append(const device_entry& entry) { entries[count++] = entry; }
};

inline bool is_volume(const ciss_lun_address& address)
{
    return (address.mode & LUN_MODE_MASK) == LUN_MODE_VOLUME;
}

// The controller, and a device that the firmware passes commands to.
inline bool is_directly_addressed(const ciss_lun_address& address)
{
    return address.mode == 0;
}

inline scsi_location location_of(const scsi_device& device)
{
    return {device.channel, device.id, device.lun};
}

const char* device_type_name(u8 type);

// The caller holds the lock. Entries move when one is removed, so no pointer outlives it.
device_list& devices_of(const ctlr_info& h);
const device_entry* find_entry(const device_list& table, scsi_location location);

// These take the lock themselves.
std::optional<device_entry> entry_of(const scsi_device& device);
// Makes the table, and then the mid-layer, match the devices that a scan has found. Sleeps.
void adjust_qxsrahci_scsi_table(ctlr_info& h, int host_number, const device_list& found);
// The device at the controller's address, with a reference taken; or null.
scsi_device* qxtav_find_scsi_device(ctlr_info& h);

int qxtav_slave_alloc(scsi_device* device);
void qxtav_slave_destroy(scsi_device* device);
