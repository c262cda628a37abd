// Controller events as the host sees them: the kinds, the record, and the control word of EVENT_NOTIFY.
#pragma once

#include "wire/endian.h"

enum event_class_code : u16 {
    EVENT_CLASS_NOTIFIER = 0,
    EVENT_CLASS_HOT_PLUG = 1,
    EVENT_CLASS_HARDWARE = 2,
    EVENT_CLASS_ENVIRONMENT = 3,
    EVENT_CLASS_DRIVE = 4,
    EVENT_CLASS_UNIT = 5,
    EVENT_CLASS_REDUNDANT_CONTROLLER = 6,
    EVENT_CLASS_SERIAL_OUTPUT = 11,
    EVENT_CLASS_LOCKUP = 12,
};

// In the class: the event is only for the host, and is kept neither in the black box nor on the drives.
constexpr u16 EVENT_NO_RECORD = 0x8000;

struct event_kind {
    u16 event_class;
    u16 subclass;
    u16 detail;

    constexpr bool operator==(const event_kind&) const = default;
    // Whether the two differ at most in their detail.
    constexpr bool like(event_kind other) const
    {
        return event_class == other.event_class && subclass == other.subclass;
    }
    constexpr event_kind with_detail(u16 other) const { return {event_class, subclass, other}; }
    constexpr event_kind unrecorded() const
    {
        return {static_cast<u16>(event_class | EVENT_NO_RECORD), subclass, detail};
    }
};

// Each comment names the five data words, in order, of the kinds below it. A "position" is what event_position makes.

constexpr event_kind EVENT_NONE = {0, 0, 0};
constexpr event_kind EVENT_NOTIFIER_DISABLED = {0, 0, 1};
constexpr event_kind EVENT_NOTIFIER_TIMEOUT = {0, 0, 2};
constexpr event_kind EVENT_QUEUE_OVERFLOW = {0, 1, 0};

// device, is configured, is a spare, position
constexpr event_kind EVENT_DRIVE_REMOVED = {1, 0, 0};
constexpr event_kind EVENT_DRIVE_INSERTED = {1, 0, 1};
constexpr event_kind EVENT_NON_DISK_REMOVED = {1, 5, 0};
constexpr event_kind EVENT_NON_DISK_INSERTED = {1, 5, 1};
// device, is configured, is a spare, position, the lost path
constexpr event_kind EVENT_DRIVE_PATH_REMOVED = {1, 7, 0};
// device, element number, box index, (fans only) element detail
constexpr event_kind EVENT_POWER_SUPPLY_REMOVED = {1, 1, 0};
constexpr event_kind EVENT_POWER_SUPPLY_INSERTED = {1, 1, 1};
constexpr event_kind EVENT_FAN_REMOVED = {1, 2, 0};
constexpr event_kind EVENT_FAN_INSERTED = {1, 2, 1};
constexpr event_kind EVENT_UPS_REMOVED = {1, 3, 0};
constexpr event_kind EVENT_UPS_CONNECTED = {1, 3, 1};
constexpr event_kind EVENT_FAN_FAILED = {2, 2, 0};
constexpr event_kind EVENT_FAN_DEGRADED = {2, 2, 1};
constexpr event_kind EVENT_FAN_OK = {2, 2, 2};
constexpr event_kind EVENT_MULTIPLE_CABLES = {2, 0, 0};
constexpr event_kind EVENT_BUS_DOWNSHIFTED = {2, 5, 0};
constexpr event_kind EVENT_TEMPERATURE_LIMIT = {3, 0, 0};
constexpr event_kind EVENT_TEMPERATURE_WARNING = {3, 0, 1};
constexpr event_kind EVENT_TEMPERATURE_OK = {3, 0, 2};
constexpr event_kind EVENT_POWER_SUPPLY_FAULT = {3, 1, 0};
constexpr event_kind EVENT_POWER_SUPPLY_OK = {3, 1, 2};
constexpr event_kind EVENT_DOOR_OPEN = {3, 2, 0};
constexpr event_kind EVENT_DOOR_CLOSED = {3, 2, 2};
// controller number, 1 for "A"
constexpr event_kind EVENT_CONTROLLER_REMOVED = {1, 4, 0};
constexpr event_kind EVENT_CONTROLLER_INSERTED = {1, 4, 1};
// enclosure processor or the expander above it, two bytes, path, identifier
constexpr event_kind EVENT_ENCLOSURE_REMOVED = {1, 6, 0};
constexpr event_kind EVENT_ENCLOSURE_ADDED = {1, 6, 1};
constexpr event_kind EVENT_IO_MODULE_REMOVED = {1, 6, 2};
constexpr event_kind EVENT_IO_MODULE_ADDED = {1, 6, 3};
constexpr event_kind EVENT_ENCLOSURE_REPAIRED = {1, 6, 4};
constexpr event_kind EVENT_IO_MODULE_REPAIRED = {1, 6, 5};
constexpr event_kind EVENT_EXTERNAL_CONTROLLER_REMOVED = {1, 6, 8};
constexpr event_kind EVENT_EXTERNAL_CONTROLLER_ADDED = {1, 6, 9};

constexpr event_kind EVENT_ECC_LIMIT = {2, 1, 0};
// cache number, reason
constexpr event_kind EVENT_CACHE_DISABLED = {2, 4, 0};
constexpr event_kind EVENT_CACHE_ENABLED = {2, 4, 1};
constexpr event_kind EVENT_CACHE_BATTERY_MISSING = {2, 4, 2};
constexpr event_kind EVENT_CACHE_MODULE_MISSING = {2, 4, 4};
constexpr event_kind EVENT_CACHE_FLASH_MISSING = {2, 4, 5};
constexpr event_kind EVENT_CACHE_INCOMPATIBLE = {2, 4, 6};
// box index, expander, phy, two error counters (a disabled phy: box on port, port name)
constexpr event_kind EVENT_EXPANDER_PHY_ERRORS = {2, 6, 0};
constexpr event_kind EVENT_CONTROLLER_PHY_ERRORS = {2, 6, 8};
constexpr event_kind EVENT_EXPANDER_LINK_DOWN = {2, 6, 10};
constexpr event_kind EVENT_EXPANDER_LINK_UP = {2, 6, 11};
constexpr event_kind EVENT_EXPANDER_PHY_DISABLED = {2, 6, 12};
// box index, port name, kind of fault
constexpr event_kind EVENT_UNSUPPORTED_CABLING = {2, 7, 0};
// count, status register
constexpr event_kind EVENT_PCIE_ERRORS = {2, 8, 0};
// device
constexpr event_kind EVENT_MANAGEMENT_MODULE_OK = {2, 9, 0};
constexpr event_kind EVENT_MANAGEMENT_MODULE_FAILED = {2, 9, 1};
constexpr event_kind EVENT_MANAGEMENT_LOST = {2, 9, 2};

// PCI slot, sensor, sub-number, temperature, limit
constexpr event_kind EVENT_CONTROLLER_TEMPERATURE_LIMIT = {3, 4, 0};
constexpr event_kind EVENT_CONTROLLER_TEMPERATURE_WARNING = {3, 4, 1};
constexpr event_kind EVENT_CONTROLLER_TEMPERATURE_OK = {3, 4, 2};

// drive, reason, is configured, is a spare, position
constexpr event_kind EVENT_DRIVE_FAILED = {4, 0, 0};
constexpr event_kind EVENT_DRIVE_FAILURE_IMMINENT = {4, 0, 1};
constexpr event_kind EVENT_DRIVE_OFFLINE = {4, 0, 2};
constexpr event_kind EVENT_DRIVE_REENABLED = {4, 0, 3};
constexpr event_kind EVENT_DRIVE_WORN_OUT = {4, 0, 4};
constexpr event_kind EVENT_DRIVE_NOT_AUTHENTIC = {4, 2, 0};
// drive, 0, 0, position
constexpr event_kind EVENT_DRIVE_ERROR_LOGGED = {4, 1, 0};
// address of the model text, address of the lowest good firmware version
constexpr event_kind EVENT_DRIVE_FIRMWARE_OLD = {4, 1, 1};
// drive, threshold, is in percent (else days), position
constexpr event_kind EVENT_SSD_WEAR = {4, 1, 3};

// unit, old state, new state, unit flags
constexpr event_kind EVENT_UNIT_STATE_CHANGED = {5, 0, 0};
// unit
constexpr event_kind EVENT_MEDIA_EXCHANGED = {5, 0, 1};
// unit, the failing drive, the other drive
constexpr event_kind EVENT_REBUILD_READ_ERROR = {5, 0, 2};
constexpr event_kind EVENT_REBUILD_WRITE_ERROR = {5, 0, 3};
// unit, address of the logical request, block high, block low, command << 24 | block count
constexpr event_kind EVENT_FATAL_DRIVE_ERROR = {5, 1, 0};
// unit, block high, block low, block count, (all but the first) drive or NO_DRIVE
constexpr event_kind EVENT_REBUILD_UNREADABLE = {5, 1, 1};
constexpr event_kind EVENT_PARITY_INITIALIZED = {5, 2, 0};
constexpr event_kind EVENT_SURFACE_UNREADABLE = {5, 2, 1};
constexpr event_kind EVENT_SURFACE_PASS_DONE = {5, 2, 2};
constexpr event_kind EVENT_INCONSISTENT_STRIPE = {5, 2, 3};
constexpr event_kind EVENT_FIXED_DATA_DRIVE = {5, 2, 4};
constexpr event_kind EVENT_FIXED_PARITY = {5, 2, 5};
constexpr event_kind EVENT_PARITY_FORCED_COMPLETE = {5, 2, 6};
// unit, number of passes
constexpr event_kind EVENT_SURFACE_PASS_COUNT = {5, 2, 7};

constexpr event_kind EVENT_REDUNDANT_STATUS_CHANGED = {6, 0, 0};
// address of the text, its length
constexpr event_kind EVENT_SERIAL_OUTPUT = {11, 0, 0};
// code, detail
constexpr event_kind EVENT_PREVIOUS_LOCKUP = {12, 0, 0};

constexpr u32 event_position(u8 box_index, u8 bay)
{
    return u32{box_index} << 8 | bay;
}
constexpr u32 EVENT_POSITION_UNKNOWN = event_position(0xFF, 0);

struct event_record {
    le<u32> timestamp; // seconds since the controller started
    le<u16> event_class;
    le<u16> subclass;
    le<u16> detail;
    u8 detail_data[64]; // one of the layouts of wire/event_details.h
    char message[80];
    le<u32> sequence;
    le<u32> date;        // year << 16 | month << 8 | day; 0 while the clock is not set
    le<u32> time_of_day; // seconds since midnight
    u8 reserved[22];

    constexpr event_kind kind() const { return {event_class, subclass, detail}; }
    constexpr void set_kind(event_kind to)
    {
        event_class = to.event_class;
        subclass = to.subclass;
        detail = to.detail;
    }
};
static_assert(sizeof(event_record) == 188 && offsetof(event_record, message) == 74 &&
              offsetof(event_record, sequence) == 154);

struct event_notify_reply {
    event_record event;
    u8 reserved[324];
};
static_assert(sizeof(event_notify_reply) == 512);

// The block field of EVENT_NOTIFY.
enum event_notify_flags : u32 {
    NOTIFY_NO_WAIT = 0x0001,
    NOTIFY_READ_LOG = 0x0002,    // the next entry of the log on the drives
    NOTIFY_FROM_OLDEST = 0x0004, // likewise, starting again
    NOTIFY_DISCARD_PENDING = 0x0008,
    NOTIFY_SERIAL_OUTPUT = 0x8000, // a line of the firmware's log when no event is pending
};
constexpr u32 NOTIFY_TIMEOUT_SHIFT = 16; // seconds; 0 waits without limit
