// Register access to the backup-power PIC, each tried a few times, as the cache's control of the module does it.
#pragma once

#include "hal_norvik/i2c.h"
#include "hal_norvik/i2c_device.h"
#include "wire/cache_adapter.h"

constexpr u32 PIC_ACCESS_TRIES = 3;

inline bool pic_read(u8 pic_register, void* buffer, u32 length, u32 tries = PIC_ACCESS_TRIES)
{
    for (u32 attempt = 0; attempt < tries; attempt++) {
        if (HAL_API_I2C_Read(I2C_FBWC_REGISTERS, buffer, pic_register, length) == length)
            return true;
    }
    return false;
}

inline bool pic_write(u8 pic_register, const void* buffer, u32 length, u32 tries = PIC_ACCESS_TRIES)
{
    for (u32 attempt = 0; attempt < tries; attempt++) {
        if (HAL_API_I2C_Write(I2C_FBWC_REGISTERS, buffer, pic_register, length) == length)
            return true;
    }
    return false;
}
