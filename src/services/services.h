// The background services, the sensors, and the monitoring of the OCSD table.
#pragma once

#include "platform/types.h"

// Registers the services' console commands. Once, at start-up.
void services_init();
// Starts every sensor driver that has registered.
void sensor_start();
// Keeps the table that the platform shares, and how often it is to be updated.
void ocsd_init(u8* table, u32 update_interval);
// Starts the services that fill the table, once it is known. Answers 0.
u32 ocsd_initiate_sampling();

// Runs what is due at `now`, in ticks. From the background task.
void services_update(u32 now);
