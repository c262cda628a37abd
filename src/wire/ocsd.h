// The table in host memory in which the server's platform collects the controller's temperatures. The platform writes
// it; the firmware keeps a copy and fills the sensor records that it finds free.
#pragma once

#include "wire/endian.h"

constexpr u32 OCSD_RECORD_COUNT = 3;

enum ocsd_sensor_type : u32 {
    OCSD_TYPE_NONE = 0,
    OCSD_TYPE_THERMAL = 1,
    OCSD_TYPE_BOARD_POWER = 2,
    OCSD_TYPE_CHIP_POWER = 3,
};

// 0 also marks a free record.
enum ocsd_location : u32 {
    OCSD_NOT_PRESENT = 0,
    OCSD_INTERNAL_TO_ASIC = 1,
    OCSD_LOCAL_AMBIENT = 2,
    OCSD_BOARD_MAIN_CONNECTOR = 3,
    OCSD_BOARD_REAR_CONNECTOR = 4,
    OCSD_BOARD_OTHER = 5,
    OCSD_OFFBOARD_SENSOR = 6,
    OCSD_LOCATION_7 = 7,
};

enum ocsd_status : u16 {
    OCSD_ACTIVE = 0x1,        // only active records are updated
    OCSD_READ_FAILED = 0x4,   // the last reading failed
    OCSD_BY_FIRMWARE = 0x8,   // the firmware created the record
    OCSD_NEW_RECORD = 0x000B, // what a created record starts with
};

struct ocsd_sensor_record {
    le<u32> type;
    le<u32> location;
    le<u32> caution_threshold; // °C
    le<u32> max_continuous;    // °C
    le<u16> configuration;
    le<u16> status;
    le<u32> reading; // °C
    le<u32> update_count;
    le<u32> checksum; // the table's word at 4 and the record's eight words sum to 0
};
static_assert(sizeof(ocsd_sensor_record) == 32);

struct ocsd_table {
    le<u32> version;
    le<u16> bus;
    le<u16> device;
    u8 reserved_8[12];
    le<u32> capabilities;
    u8 reserved_24[36];
    le<u32> header_checksum;
    ocsd_sensor_record sensor[OCSD_RECORD_COUNT];
};
static_assert(sizeof(ocsd_table) == 160 && offsetof(ocsd_table, capabilities) == 20 &&
              offsetof(ocsd_table, header_checksum) == 60 && offsetof(ocsd_table, sensor) == 64);
