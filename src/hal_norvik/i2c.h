// Access to the I2C devices by handle, whichever initiator serves them.
//
// Transfers on one initiator never overlap. Inside the firmware-wide section the hardware is never touched: a read
// fails, and a write is deferred until a task comes by.
#pragma once

#include "hal_norvik/i2c_device.h"

enum i2c_initiator_id : u8 {
    I2C_INITIATOR_NONE = 0,
    I2C_INITIATOR_ASIC = 1, // the cache adapter's engine
    I2C_INITIATOR_PAL = 2,  // the bus behind the disk adapter
    I2C_INITIATOR_COUNT = 3,
};

extern i2c_initiator_id i2c_initiator[I2C_HANDLE_COUNT];

// Set by start-up once the NVRAMs have been read.
extern bool i2c_init_complete;

// Returns 0, or 1 when I2C cannot be used.
u32 HAL_API_I2C_Init();
// Takes the cache adapter's engine again, and sets it up anew: 0, or 1 when it cannot be used.
u32 HAL_API_I2C_ReInit();
void HAL_API_I2C_Reset_Functions();
u32 HAL_API_I2C_ReDiscover();

// Both return the bytes transferred; 0 is failure.
u32 HAL_API_I2C_Read(u32 handle, void* buffer, u32 offset, u32 length);
u32 HAL_API_I2C_Write(u32 handle, const void* buffer, u32 offset, u32 length);
// Whether an initiator that transfers serves the handle, rather than the stubs.
bool i2c_handle_is_served(u32 handle);

// Inside the section, which only the lockup path never leaves, a write to a device on the cache adapter's engine goes
// out at once, the engine polled, and taken from a task that holds it. Outside the section it is a plain write.
u32 i2c_write_by_polling(u32 handle, const void* buffer, u32 offset, u32 length);

// The same by bus address, which must name exactly one device; -1 is failure.
s32 HAL_API_I2C_Direct_Read(u8 address, u32 offset, u32 length, void* buffer);
s32 HAL_API_I2C_Direct_Write(u8 address, u32 offset, u32 length, const void* buffer);

// 0 for found.
u32 HAL_API_I2C_GetDeviceParams(u32 handle, i2c_device_params& params);
u32 HAL_API_I2C_Reset_Bus(u32 bus, u32 milliseconds);

// Brackets the flashing of a device's firmware.
void I2C_Dev_State_Update(u32 handle, const void* flash_data, u32 flash_offset, bool flash_in_progress);

bool i2c_writes_are_pending();
// Whether a write of the local or the cache NVRAM image waits.
bool i2c_image_write_is_pending(u32 handle);
// The writer of an image takes the waiting write with the image's content, or leaves it waiting for a later writer.
void forget_deferred_image_write(u32 handle);
void defer_image_write(u32 handle);
// Does nothing inside the section.
void process_deferred_i2c_writes();

// Discovery. The caller holds the initiator's mutex.
void print_i2c_info(i2c_device& device);
bool detect_pal_i2c_device(const i2c_device& device);
void discover_pal_i2c_devices();
