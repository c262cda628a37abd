// The cache adapter's own I2C master: one transaction at a time on its byte engine, single bytes on its BTE.
//
// The caller holds the ASIC initiator's mutex. A task waits for the engine's interrupt; inside the firmware-wide
// section, where nothing may sleep, the engine is polled instead, so that the lockup path can still write its record.
#pragma once

#include "hal_norvik/i2c_device.h"

constexpr u32 I2C_BTE_ENGINE = 255;

// The engine's operations as an initiator of the I2C layer.
u32 trk_i2c_api_read(u32 handle, void* buffer, u32 offset, u32 length);
u32 trk_i2c_api_write(u32 handle, const void* buffer, u32 offset, u32 length);
u32 trk_i2c_get_device_params(u32 handle, i2c_device& device);
void trk_i2c_reset_bus(u32 bus, u32 milliseconds);

// One device transaction: exactly one of the lengths is non-zero. Returns the bytes moved.
u32 trk_i2c_masterWriteRead(u32 handle, u32 offset, u32 write_length, const u8* write_data, u32 read_length,
                            u8* read_buffer);

// For the lockup path, which holds the section for ever: the engine becomes its own although a task may hold the ASIC
// initiator's mutex, and that task's transaction touches the engine no more. Waits out the bus's current transfer.
void seize_trk_i2c_engine();

// Returns 0, or 1 when the engine cannot be set up.
u32 trk_i2c_init();
void discover_trk_i2c_devices();
bool detect_trk_i2c_device(u8 address);

// The hardware layer's interrupt entry calls it once it has acknowledged the engine's interrupt.
void setTarrockEvent();

// Exposed for the console and for tests.
u32 i2c_reset_engine(u32 engine, u8 control_byte);
u32 i2c_register_setup(u32 engine);
bool i2c_speed_set(u32 engine, u32 frequency);
u32 sanity_test(u32 engine);
void i2c_printStatusBits(u16 status);
// Sleeps milliseconds / 10 + 1 ticks.
void i2c_waitTechnique(u32 milliseconds);
