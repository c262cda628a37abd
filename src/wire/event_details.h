// The detail fields of an event record: one layout for each family of kinds, laid over `detail_data`.
//
// A field that a kind does not fill stays zero. A port name is two characters, the first first.
#pragma once

#include "wire/endian.h"
#include "wire/event.h"

#include <cstddef>

// The record's offset of a detail field, as the host's tools count.
constexpr size_t record_offset(size_t field)
{
    return offsetof(event_record, detail_data) + field;
}

// A drive or another device in a bay: hot plug, the loss of a redundant path.
struct drive_plug_details {
    le<u16> device;
    u8 configured;
    u8 spare;
    u8 device_byte; // 255 for a device index of 256 or more
    u8 bay;
    u8 box_index;
    u8 box_on_port;
    char port[2];
    u8 lost_path;
};
static_assert(record_offset(offsetof(drive_plug_details, port)) == 18 &&
              record_offset(offsetof(drive_plug_details, lost_path)) == 20);

// An element of a box: power supply, fan, UPS, temperature sensor, door, cabling and bus speed.
struct element_details {
    le<u16> device;
    le<u16> element;
    le<u16> box_index;
    char port[2];
    u8 box_on_port;
    u8 element_detail; // fans
};
static_assert(record_offset(offsetof(element_details, port)) == 16 &&
              record_offset(offsetof(element_details, element_detail)) == 19);

// Redundant controllers, and a unit that saw its medium exchanged.
struct number_details {
    le<u16> number;
};

struct word_pair_details {
    le<u32> first;
    le<u32> second;
};
static_assert(record_offset(offsetof(word_pair_details, second)) == 14);

struct cache_details {
    le<u16> cache;
    le<u32> reason;
};
static_assert(record_offset(offsetof(cache_details, reason)) == 12);

struct cabling_details {
    u8 box_index;
    u8 box_on_port;
    char port[2];
    u8 fault;
};
static_assert(record_offset(offsetof(cabling_details, fault)) == 14);

struct management_module_details {
    le<u16> port_word; // the first character in the high byte
    u8 reserved[2];
    le<u16> box_on_port;
    char port[2];
};
static_assert(record_offset(offsetof(management_module_details, port)) == 16);

struct controller_temperature_details {
    le<u16> slot;
    le<u16> sensor;
    u8 sub_number;
    u8 temperature;
    u8 limit;
};
static_assert(record_offset(offsetof(controller_temperature_details, limit)) == 16);

// A drive's failure and state, its error log, and its authentication.
struct drive_state_details {
    le<u16> device;
    u8 reason;
    u8 configured;
    u8 spare;
    u8 device_byte; // 255 for a device index of 256 or more
    u8 bay;
    u8 box_index;
    char port[2];
    u8 box_on_port;
};
static_assert(record_offset(offsetof(drive_state_details, bay)) == 16 &&
              record_offset(offsetof(drive_state_details, box_on_port)) == 20);

struct drive_firmware_details {
    char model[16];
    char minimum_version[4];
};
static_assert(record_offset(offsetof(drive_firmware_details, minimum_version)) == 26);

struct ssd_wear_details {
    le<u16> device;
    u8 bay;
    u8 box_index;
    char port[2];
    u8 box_on_port;
    u8 threshold;
    u8 in_percent;
};
static_assert(record_offset(offsetof(ssd_wear_details, in_percent)) == 18);

struct unit_state_details {
    le<u16> unit;
    u8 old_state;
    u8 new_state;
    u8 unit_flags;
    u8 data4;
};

// Where a drive of a unit event sits.
struct drive_place {
    u8 bay;
    u8 box_index;
    u8 box_on_port;
    char port[2];
};

struct rebuild_abort_details {
    u8 reserved[2];
    u8 failing_drive;
    u8 other_drive;
    u8 failing_drive_again;
    u8 other_drive_again;
    u8 reserved_16[4];
    drive_place failing;
    drive_place other;
};
static_assert(record_offset(offsetof(rebuild_abort_details, failing)) == 20 &&
              record_offset(offsetof(rebuild_abort_details, other)) == 25);

struct fatal_error_details {
    u8 reserved[2];
    le<u32> block_low;
    le<u16> block_count;
    u8 command;
    u8 zero;
    u8 failed_drive; // NO_FATAL_DRIVE when unknown
    le<u64> block;
    u8 box_index;
    u8 box_on_port;
    char port[2];
    u8 bay;
};
static_assert(record_offset(offsetof(fatal_error_details, block)) == 21 &&
              record_offset(offsetof(fatal_error_details, bay)) == 33);

struct block_range_details {
    le<u16> unit;
    le<u32> block_low;
    le<u32> block_high;
    le<u32> count;
};
static_assert(record_offset(offsetof(block_range_details, count)) == 20);

// Parity initialisation, surface scans and consistency repairs.
struct parity_details {
    u8 reserved[2];
    le<u32> block_low; // the number of passes for a pass count
    le<u32> block_high;
    le<u32> count;
    le<u16> drive;
    u8 bay;
    u8 box_index;
    u8 box_on_port;
    char port[2];
    u8 fault_tolerance;
};
static_assert(record_offset(offsetof(parity_details, drive)) == 24 &&
              record_offset(offsetof(parity_details, fault_tolerance)) == 31);

struct lockup_details {
    u8 code;
    le<u32> detail;
};

// An enclosure processor, an I/O module or an external array controller that came or went.
struct enclosure_details {
    u8 box_index;
    u8 storage_system;
    char port[2];
    u8 data1;
    u8 data2;
    u8 phy_bytes[2]; // the device's phy towards its upstream device
    be<u64> sas_address;
    le<u16> device;
    le<u16> upstream;
    be<u32> identifier;
};
static_assert(record_offset(offsetof(enclosure_details, sas_address)) == 18 &&
              record_offset(offsetof(enclosure_details, identifier)) == 30);

// A phy of an expander, and the device attached to it.
struct expander_phy_details {
    char port[2];
    u8 box_index;
    u8 box_on_port;
    u8 expander_in_box; // from 1; 0 when unknown
    u8 phy;
    le<u16> attached;
    le<u32> value1;
    le<u32> value2;
    u8 reserved_26[8];
    u8 expander_type;
    u8 expander_kind;
    u8 io_module; // 1 or 2; 0 when unknown
    u8 expander_adapter;
    u8 port_on_module;
    u8 reserved_39[3];
    be<u64> attached_sas_address;
    u8 attached_type;
    u8 attached_kind;
    u8 attached_box_index;
    u8 attached_box_on_port;
    u8 attached_box_mark;
    u8 attached_adapter;
    u8 attached_bay;
};
static_assert(record_offset(offsetof(expander_phy_details, value1)) == 18 &&
              record_offset(offsetof(expander_phy_details, expander_type)) == 34 &&
              record_offset(offsetof(expander_phy_details, attached_sas_address)) == 42 &&
              record_offset(offsetof(expander_phy_details, attached_bay)) == 56);
