// The I2C devices that the firmware knows, each by a small number: its handle.
#pragma once

#include "platform/types.h"

enum : u32 {
    I2C_RESERVED = 0,
    I2C_BOOTSTRAP = 1,
    I2C_HOST_NVRAM = 2,
    I2C_CACHE_NVRAM = 3,
    I2C_SPD = 4,
    I2C_ASIC_TEMP_SENSOR = 5,
    I2C_BOARD_TEMP_SENSOR = 6,
    I2C_LOCAL_NVRAM = 7,
    I2C_FBWC_REGISTERS = 8,
    I2C_BACKPLANE_NVRAM_A1 = 9,
    I2C_BACKPLANE_NVRAM_A2 = 10,
    I2C_FIRST_BAY_A = 11,
    I2C_FIRST_BAY_B = 19,
    I2C_BACKPLANE_NVRAM_B1 = 27,
    I2C_BACKPLANE_NVRAM_B2 = 28,
    I2C_DDR_VREF_ASIC = 29,
    I2C_DDR_VREF_DRAM = 30,
    I2C_CACHE_SENSOR = 31,
    I2C_HANDLE_COUNT = 32,
    I2C_NO_HANDLE = 255,
};

constexpr u32 I2C_BAYS_PER_SIDE = 8;

// The backplanes' NVRAMs and drive carriers, which the log calls "SnA".
constexpr bool is_backplane_handle(u32 handle)
{
    return handle >= I2C_BACKPLANE_NVRAM_A1 && handle <= I2C_BACKPLANE_NVRAM_B2;
}

constexpr bool is_bay_handle(u32 handle)
{
    return handle >= I2C_FIRST_BAY_A && handle < I2C_BACKPLANE_NVRAM_B1;
}

constexpr bool is_backplane_nvram_handle(u32 handle)
{
    return is_backplane_handle(handle) && !is_bay_handle(handle);
}

enum i2c_device_kind : u32 {
    I2C_MEMORY_DEVICE = 0,
    I2C_REGISTER_DEVICE = 1,
};

constexpr u8 I2C_NOT_FITTED = 0xFF; // as bus and as address
constexpr u8 I2C_NO_DEFER_SLOT = 0xFF;

// A row of the device table.
struct i2c_device {
    u32 device_handle = 0;
    i2c_device_kind kind = I2C_MEMORY_DEVICE;
    u8 bus = 0;
    u8 address = 0; // eight bits, the read/write bit clear
    u32 size = 0;
    u32 min_write_offset = 0;
    u32 page_size = 0;
    bool present = false;
    bool two_byte_offset = false;
    char version[8] = "Unknown";
    u8 defer_slot = I2C_NO_DEFER_SLOT;

    // While the device's firmware is being flashed, only requests with this buffer and offset get through.
    bool flash_in_progress = false;
    const void* flash_data = nullptr;
    u32 flash_offset = 0;
};

enum i2c_access_kind : u32 {
    I2C_ACCESS_REGISTER = 1,
    I2C_ACCESS_MEMORY = 2,
};

struct i2c_device_params {
    i2c_access_kind access_kind;
    u8 bus;
    u8 address;
    u8 offset_width; // bytes
    u32 size;
    u32 page_size;
};

// What an initiator offers. Transfers return the bytes moved; a look-up returns 0 for found.
using i2c_read_function = u32 (*)(u32 handle, void* buffer, u32 offset, u32 length);
using i2c_write_function = u32 (*)(u32 handle, const void* buffer, u32 offset, u32 length);
using i2c_params_function = u32 (*)(u32 handle, i2c_device& device);
using i2c_reset_function = void (*)(u32 bus, u32 milliseconds);

extern i2c_device i2c_params2[I2C_HANDLE_COUNT];

// The console's names of the handles; the last handle has none.
extern const char* const i2c_handles[I2C_HANDLE_COUNT - 1];

const char* handle_to_ascii(u32 handle);
void move_i2c_device_params(i2c_device_params& params, const i2c_device& device);
// Returns the number of devices at the address. The handle is 0 unless that is exactly one.
u32 get_i2c_handle_from_address(u8 address, u32& handle);
