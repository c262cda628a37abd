// The platform's OCSD table in host memory, in which the controller publishes its temperatures.
#pragma once

#include "os/atomic.h"
#include "platform/types.h"
#include "wire/ocsd.h"

// Names one record of the table. From pool 0.
struct ocsd_record_handle {
    u32 index;
    ocsd_table* table;
};

struct ocsd_state {
    u8* table_address; // in host memory; null when the platform announced no table
    ocsd_table table;  // the firmware's copy
    u32 update_interval;
    bool initialised;
    unlocked<bool> running; // a stop in PARSE clears it while the background task may be publishing
};

extern ocsd_state ocsd;

// Keeps the table that the platform announced, and how often it wants it updated.
void ocsd_init(u8* table, u32 update_interval);
u32 ocsd_update_interval_sec();
// Starts OCSD and temperature monitoring, once there is a table. Answers 0.
u32 ocsd_initiate_sampling();

void ocsd_start(const void* parameters);
void ocsd_restart(const void* parameters);
void ocsd_stop();
void ocsd_print_status();

// The record of the table that belongs to a sensor location, or null.
ocsd_record_handle* ocsd_alloc_idx(u32 sensor_location);
void ocsd_set_sensor_value(ocsd_record_handle* handle, u32 reading, bool failed);
// The word that makes the record's sum, with the table's word at 4, come to 0.
u32 ocsd_record_checksum(const ocsd_table& table, const ocsd_sensor_record& record);
