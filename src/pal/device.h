// The records of the device table: drives, expanders and enclosure processors, and the paths that lead to them.
//
// Above this layer a device is named by its position in the table; the back-ends name it by adapter and handle.
#pragma once

#include "os/atomic.h"
#include "util/bits.h"
#include "wire/endian.h"
#include "wire/limits.h"

struct PALRoot;
struct pal_event;

// Positions go by rule: a direct-attached drive sits at its phy's number, drives behind expanders follow, and
// expanders and enclosure processors are taken from LAST_MGMT_DEVICE downward.
constexpr u16 LAST_MGMT_DEVICE = 28;
constexpr u16 SGPIO_DEVICE = 29;
constexpr u16 NO_DEVICE = 30; // never used, and the end of every search
constexpr u16 CONTROLLER_DEVICE = 31;

// What a parent index or a phy can name besides a position.
constexpr u16 LINK_TO_CONTROLLER = 0xFFFE;
constexpr u16 LINK_TO_NOTHING = 0xFFFF;

constexpr u8 MAX_PATHS = 4;
constexpr u8 NO_PATH = MAX_PATHS;
constexpr u8 ACTIVE_PATH = MAX_PATHS;
constexpr u8 ALL_PATHS = MAX_PATHS;

constexpr u32 MAX_DEVICE_PHYS = 128;
constexpr u32 PHYS_PER_ADAPTER = 24;
constexpr u8 MAX_CONNECTORS = 8;
constexpr u8 NO_CONNECTOR = MAX_CONNECTORS;
constexpr u64 NO_HANDLE = 0xFFFFFFFF;
constexpr u32 DEVICE_IDENTITY_SIZE = 20;

// Any other value counts as an end device.
enum device_type : u8 {
    DEV_PARALLEL_SCSI = 0,
    DEV_SATA = 1,
    DEV_SAS = 2,
    DEV_EXPANDER = 5,
    DEV_SES = 6,
    DEV_CONTROLLER = 7,
    DEV_SGPIO = 8,
    DEV_SELF = 0xFE,
    DEV_FORGOTTEN = 0xFF, // a free position that no longer remembers its device
};

// PALDeviceInfo::DevState
enum : u8 {
    DEV_STATE_TIMEOUT_RECOVERY = 0x01,
    DEV_STATE_RESET_PENDING = 0x02,
    DEV_STATE_ABORT_PENDING = 0x04,
    DEV_STATE_GONE = 0x08,
    DEV_STATE_FROZEN = 0x10,
    DEV_STATE_ABORT_INCOMPLETE = 0x40, // a task-set abort left commands outstanding
    DEV_STATE_OUT_OF_SERVICE = 0x80,
};

// PALDeviceInfo::extDevState
enum : u32 {
    DEV_QUERY_TASK_PENDING = 0x100,
    DEV_QUERY_TASK_SET_PENDING = 0x400,
    DEV_QUERY_ASYNC_PENDING = 0x1000,
    DEV_NEXUS_RESET_FAILED = 0x4000,
    DEV_FROZEN_BY_LINK = 0x8000,
    DEV_FROZEN_BY_BACKEND = 0x10000,
    DEV_FROZEN_BY_RESET = 0x20000,
    DEV_FROZEN_BY_PARENT = 0x40000,
    DEV_BROADCAST_HANDLED = 0x80000,
};

// PALDeviceInfo::DevFlags
enum : u32 {
    DEV_FLAG_EXPANDER = 0x1, // its SMP request frames travel in a buffer
    DEV_FLAG_DIRECT = 0x2,   // an end device on a controller phy
    DEV_FLAG_BEHIND_ONBOARD = 0x4,
    DEV_FLAG_TARGET = 0x8, // an end device or an enclosure processor
    DEV_FLAG_PERSISTENT = 0x10,
    DEV_FLAG_LBA48 = 0x20,
    DEV_FLAG_ONBOARD = 0x40, // an expander that forms no enclosure
    DEV_FLAG_ENCLOSURE_ID = 0x80,
    DEV_FLAG_CLEARED_ON_REMOVAL = 0x100,
    DEV_FLAG_SUPERSEDED = 0x200, // a newer copy waits at `temporary_index`
    DEV_FLAG_NCQ = 0x400,
    DEV_FLAG_POLL_STATUS = 0x800,
    DEV_FLAG_SWITCH = 0x40000000,
    DEV_FLAG_UNSUPPORTED_UPSTREAM = 0x80000000, // its bays are not used
};

// Negotiated link rates, in the codes of SAS.
enum : u8 {
    PHY_RATE_UNKNOWN = 0,
    PHY_RATE_DISABLED = 1,
    PHY_RATE_1_5G = 8,
    PHY_RATE_3G = 9,
    PHY_RATE_6G = 10,
    PHY_RATE_12G = 11,
};

constexpr bool is_link_up(u8 rate)
{
    return rate >= PHY_RATE_1_5G;
}

// PALDeviceExt::phy_role
enum : u8 {
    PHY_ROLE_BAY = 0, // an end device, or nothing
    PHY_ROLE_IN = 1,
    PHY_ROLE_OUT = 2,
    PHY_ROLE_VACANT = 0xFE,
    PHY_ROLE_DISABLED = 0xFF,
};

// One bit for each phy of a device.
struct phy_map {
    u64 words[2];

    constexpr bool has(u32 phy) const { return phy < MAX_DEVICE_PHYS && has_bit(words[phy / 64], phy % 64); }
    constexpr void set(u32 phy) { words[phy / 64] |= u64{1} << phy % 64; }
    constexpr void clear(u32 phy) { words[phy / 64] &= ~(u64{1} << phy % 64); }
    constexpr u32 first_32() const { return static_cast<u32>(words[0]); }

    // MAX_DEVICE_PHYS for an empty map.
    constexpr u32 lowest() const
    {
        return words[0] != 0 ? std::countr_zero(words[0]) : 64 + std::countr_zero(words[1]);
    }

    constexpr void operator|=(const phy_map& other)
    {
        words[0] |= other.words[0];
        words[1] |= other.words[1];
    }
    constexpr bool operator==(const phy_map&) const = default;
};

// The own phys of an end device.
constexpr u32 PORT_A = 0;
constexpr u32 PORT_B = 1;

// What a back-end keeps with a handle. This layer only copies it.
struct backend_bytes {
    u8 bytes[3];
};

struct device_path {
    u16 hops; // 1 on a controller phy, and one more for each expander
    u8 connector;
    bool parent_frozen;
    be<u64> sas_address;
    PALRoot* PALRootPtr;
    phy_map own_phys;
    phy_map parent_phys; // the controller's, for one hop
    u32 CtlrPhyMap;      // the controller phys behind which the path lies
    u64 parent_handle;
    u16 parent;
    u8 parent_path;
    u8 parent_phy_attribute;
    u8 adapter;
    pal_event* pending_add; // its add event, while that waits in the ring
    u64 handle;
    backend_bytes backend;
};

struct PALDeviceInfo {
    bool present;
    device_type DevType;
    unlocked<u8> DevState; // the I/O path and the error task look at it without the section
    u16 phy_count;         // at most MAX_DEVICE_PHYS
    u8 path_count;
    u8 PathsPresent;
    u8 PathsFailed; // those that were removed
    u8 active_path;
    u32 DevFlags;
    device_path Path[MAX_PATHS];
    u8 identity[DEVICE_IDENTITY_SIZE]; // a SATA drive's signature
    u8 peripheral_type;
    u8 link_rate[MAX_DEVICE_PHYS];
    u16 phy_to_index[MAX_DEVICE_PHYS];

    // A device that arrives before its older copy has left waits at another position.
    u16 persistent_index;
    bool is_replacement;
    u16 temporary_index;

    bool external;
    u8 reset_retries;
    u8 reset_path;
    u32 reset_start; // the heartbeat's second
    u32 extDevState;
    u32 freeze_timer; // seconds left
    u32 time_added;   // ticks
    u32 update_stamp;

    device_path& active() { return Path[active_path]; }
    const device_path& active() const { return Path[active_path]; }
    u8 path_or_active(u32 path) const { return path < MAX_PATHS ? static_cast<u8>(path) : active_path; }
    bool has_path(u32 path) const { return has_bit(PathsPresent, path); }
    bool is_expander() const { return DevType == DEV_EXPANDER; }
    bool is_management() const { return DevType == DEV_EXPANDER || DevType == DEV_SES; }
    bool is_sas_or_sata() const { return DevType == DEV_SATA || DevType == DEV_SAS; }
};

// The mask of the paths that a path number or ALL_PATHS names.
constexpr u32 selected_paths(u32 selector)
{
    return selector < MAX_PATHS ? bit(selector) : bit(MAX_PATHS) - 1;
}

// The error counts of one phy when they were last taken as normal, and the ticks at which they were.
struct phy_error_baseline {
    u32 invalid_dwords;
    u32 invalid_dwords_time;
    u32 disparity_errors;
    u32 disparity_errors_time;
};

constexpr u8 CONNECTOR_TYPE_DRIVE_BAY = 0x20;

struct phy_connector {
    u8 type;
    u8 element_index;
    u8 bay;
};

constexpr u8 NOT_IN_BOX = 0xFF;

// Of an expander whose bays are shared out among several boxes.
struct split_backplane {
    u8 bay[MAX_DEVICE_PHYS];
    u8 port[MAX_DEVICE_PHYS];
    u8 port_of_box[MAX_BOXES]; // or NOT_IN_BOX
};

// PALDeviceExt::flags
enum : u8 {
    EXP_SPLIT_CAPABLE = 0x1, // `split` is allocated and in use
    EXP_NEEDS_NOTIFY_CHECK = 0x2,
    EXP_SPLIT_MODEL = 0x4,
};

// What only an expander needs. The positions that cannot hold one share a spare record.
struct PALDeviceExt {
    u8 phy_role[MAX_DEVICE_PHYS];
    u16 persistent_index[MAX_DEVICE_PHYS]; // of the device last seen on each phy; it outlives the device
    phy_error_baseline baseline[MAX_DEVICE_PHYS];
    phy_map changed_phys; // they need a new baseline
    phy_map threshold_passed;
    phy_map first_error_reported;
    phy_connector connector[MAX_DEVICE_PHYS];
    u16 connector_name[MAX_DEVICE_PHYS];
    u64 box_id;
    u8 bay_count; // the phys that have been given a position
    u8 box_index; // also 0 while it has none
    u8 flags;
    u8 expanders_per_box;
    split_backplane* split; // in LPRAM
};

// A back-end's description of a device that it has found.
struct PALDeviceDesc {
    device_type DevType;
    u8 peripheral_type;
    u16 hops;
    u16 phy_count;
    be<u64> sas_address;
    u32 flags; // DEV_FLAG_SWITCH and DEV_FLAG_UNSUPPORTED_UPSTREAM count
    PALRoot* PALRootPtr;
    phy_map own_phys;
    phy_map parent_phys;
    u8 identity[DEVICE_IDENTITY_SIZE];
    u64 parent_handle;
    u16 parent; // the device manager fills in these two
    u8 parent_path;
    u8 parent_phy_attribute;
    u8 phy_role[MAX_DEVICE_PHYS];
    u8 link_rate[MAX_DEVICE_PHYS];
    u64 enclosure_id;
    u64 handle;
    backend_bytes backend;
};
