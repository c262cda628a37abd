// The registry of temperature sensors: the code that knows a chip registers it, and its users find it by class,
// location and flags, read it and see its limits without knowing the chip.
//
// Rows are only added, at start-up, and never removed. A read changes only its own row's last reading and maximum.
#pragma once

#include "platform/types.h"

constexpr u32 SENSOR_MAX_COUNT = 8;
constexpr u32 SENSOR_NAME_SIZE = 32;

enum sensor_class_code : u32 {
    SENSOR_CLASS_TEMPERATURE = 0,
    SENSOR_CLASS_ANY = 2, // in a lookup
};

// In a lookup, any location matches.
constexpr u32 SENSOR_LOCATION_ANY = 4;

enum sensor_flag : u32 {
    SENSOR_BASE = 0x1, // temperature monitoring watches it
    SENSOR_OCSD = 0x2, // its reading is published in the platform's OCSD table
    SENSOR_PREF = 0x4, // the preferred sensor of its class and location
};

enum sensor_driver_type : u32 {
    SENSOR_EMC_1053_INTERNAL = 6,
    SENSOR_EMC_1053_EXTERNAL_1 = 7,
    SENSOR_EMC_1053_EXTERNAL_2 = 8,
    SENSOR_SUPERCAP = 10,
};

// What the registering code knows of its device. The sensor chip's driver uses the bus address and adds the register
// offset to every register number.
struct sensor_device {
    u32 kind;
    u8 bus;
    u8 address;
    u8 unit;
    u8 channel;
    u32 poll_interval;
    u32 parameter;
    u32 register_offset;
};

// Whole degrees Celsius, in this order.
struct sensor_thresholds {
    u32 dead;
    u32 caution;
    u32 failure_message;
    u32 warning_message;
    u32 max_continuous;
};

struct sensor_api {
    const char* name;
    u32 sensor_class;
    bool (*present)(const sensor_device& device);
    void (*start)(const sensor_device& device, u32 dead_threshold);
    // 0, or a negative error. A reading is in whole degrees Celsius.
    s32 (*read)(const sensor_device& device, u32& reading);
    void (*print_config)(const sensor_device& device);
};

struct sensor_row {
    char name[SENSOR_NAME_SIZE]; // "registration name:driver name:row"
    u32 driver_type;
    sensor_device device;
    u32 location;
    u32 flags;
    u32 maximum;
    u32 last_reading;
    u32 override_value; // always 0: no override can be set
    sensor_thresholds thresholds;
    const sensor_api* driver;
};

extern sensor_row sensor_meta[SENSOR_MAX_COUNT];
extern u32 sensor_count;
extern bool sensor_lib_started;

// The drivers of the cache module's sensor chip, whose three channels are types 6 to 8.
extern const sensor_api emc_1053_int_api;
extern const sensor_api emc_1053_ext1_api;
extern const sensor_api emc_1053_ext2_api;
// The super-capacitor's sensor, whose driver belongs to the cache module.
extern const sensor_api vn_scap_temp_api;

// Returns the row, or -1.
s32 sensor_register(const char* name, u32 driver_type, const sensor_device& device, u32 location, u32 flags,
                    const sensor_thresholds& thresholds);
void sensor_start();
// The first row from `first` on that matches, or -1.
s32 sensor_lookup(u32 wanted_class, u32 location, u32 flag_mask, u32 first);
s32 sensor_read(s32 row, u32& reading);
s32 sensor_preferred_read(u32 wanted_class, u32 location, u32& reading);
s32 sensor_set_flags(s32 row, u32 flags);
s32 sensor_set_location(s32 row, u32 location);
s32 sensor_set_thresholds(s32 row, const sensor_thresholds& thresholds);

// The caller passes a row in use.
const char* sensor_name(u32 row);
u32 sensor_dead_threshold(u32 row);
u32 sensor_caution_threshold(u32 row);
u32 sensor_failure_message_threshold(u32 row);
u32 sensor_warning_message_threshold(u32 row);
u32 sensor_max_continuous(u32 row);
u32 sensor_maximum(u32 row);
u32 sensor_last_reading(u32 row);
u32 sensor_flags(u32 row);
u32 sensor_loc(u32 row);
u32 sensor_class(u32 row);

// Console: the words of the line, the command word first.
void cli_sensor_show(u32 count, const char* const* words);
void cli_sensor_config_show();
void cli_temperature_set(u32 count, const char* const* words);
