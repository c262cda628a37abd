// The NVRAM devices, and the working copies of their images.
//
// A setting is changed in its image, in place, and the whole image is then written with I2C_WriteDevice. A device that
// cannot be read, as on a board without a cache adapter, leaves an image of zeros.
#pragma once

#include "hal_norvik/i2c_device.h"
#include "os/atomic.h"
#include "wire/nvram.h"

extern local_nvram_image local_nvram_contents;
extern cache_nvram_image cache_nvram_contents;
extern host_nvram_image host_nvram_contents;

// Asks the background task to write the cache image. The memory's error interrupt sets it inside the section; the
// background task and the lockup look at it and clear it without the section.
extern unlocked<bool> cache_nvram_contents_updated;

constexpr u32 CACHE_NVRAM_SHORT_READ = 0x01;
constexpr u32 CACHE_NVRAM_BAD_CHECKSUM = 0x40;
extern u32 cache_nvram_load_status;

// Bounded access by I2C handle. Both return the bytes transferred; 0 when refused.
u32 I2C_Read(u32 index, void* buffer, u32 offset, u32 length);
u32 I2C_Write(u32 index, const void* buffer, u32 offset, u32 length);

u32 I2C_NVRAMSize(u32 index);
bool I2C_IsNVRAM(u32 index);

// Returns the image's size, or 0 unless a sound image came from the device.
u32 I2C_ReadDevice(u32 index, void* image);
// Sets the image's checksums and returns the bytes written. Inside the section the write is deferred.
u32 I2C_WriteDevice(u32 index, void* image);

inline void save_local_nvram()
{
    I2C_WriteDevice(I2C_LOCAL_NVRAM, &local_nvram_contents);
}

// For a caller that never leaves the section, as the lockup path: the image goes to the device at once where the
// engine allows, else as I2C_WriteDevice.
u32 save_local_nvram_by_polling();
u32 save_cache_nvram_by_polling();

// Whether the device is behind the cache image although nothing in the image changed since it was last written: a
// write of it waits, fell short, or is on the bus.
bool cache_nvram_write_owed();

inline bool nvram_dumb_hba_mode()
{
    return (local_nvram_contents.nvram_flags & NVRAM_FLAG_DUMB_HBA) != 0;
}

inline bool nvram_drives_exposed()
{
    return (local_nvram_contents.nvram_flags & NVRAM_FLAGS_DRIVES_EXPOSED) != 0;
}

inline bool nvram_passive_hba_mode()
{
    return (local_nvram_contents.nvram_flags & NVRAM_FLAGS_PASSIVE_HBA) == NVRAM_FLAGS_PASSIVE_HBA;
}
