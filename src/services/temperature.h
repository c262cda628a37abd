// Temperature monitoring: one monitored sensor read a run, its readings turned into three states with hysteresis, and
// a message and an event when a sensor's state changes.
#pragma once

#include "services/ocsd.h"

constexpr u32 MONITORED_SENSOR_MAX = 4;

enum temperature_state : u32 {
    TEMPERATURE_NORMAL = 0,  // below the warning message threshold
    TEMPERATURE_WARNING = 1, // below the failure message threshold
    TEMPERATURE_FAILURE = 2,
};

struct monitored_sensor {
    u32 sensor_row;
    ocsd_record_handle* ocsd_record; // or null
    u32 state;
    u32 last_reading;
    u32 pending_state;
    u32 stable_count;
};

struct temperature_monitoring_state {
    monitored_sensor sensor[MONITORED_SENSOR_MAX];
    u32 count;
    u32 next;
};

extern temperature_monitoring_state temperature_monitoring;

u32 temperature_state_of(u32 sensor_row, u32 reading);
// Takes a reading into the sensor's record; answers whether its state changed.
bool temperature_take_reading(monitored_sensor& sensor, u32 new_state, u32 reading);

void temperature_monitoring_start(const void* parameters);
void temperature_monitoring_run();
void start_temp_sensor_monitoring(u32 sensor_row, ocsd_record_handle* handle);
void temp_change_message(u32 reading, u32 sensor_row, u32 state);
