// The memory regions that the firmware may use, and the cache adapter's memory controller.
#pragma once

#include "wire/option_rom.h"

// Set by start-up; all zeros when the option ROM left nothing.
extern optrom_info* optrom_passed_info;

enum : u32 {
    RAM_REGION_BACKED = 0x01,
    RAM_REGION_WRITE_CACHE = 0x02,
    RAM_REGION_MANAGEMENT = 0x10, // shared with the management processor
    RAM_REGION_OCSD = 0x20,
};

struct ram_region_info {
    u8* address;
    u32 size_kib;
    u32 flags;
    u16 width; // bits
    u16 rate;
    bus_address physical_address;
    u32 mapped_length;
};

// The host's regions come first; the cache adapter's memory comes last.
enum : u8 {
    RAM_TRANSFER_BUFFER_REGION = 0,
    RAM_READ_CACHE_REGION = 1,
};

// Returns 1 for an index beyond the count.
u32 HAL_API_RAM_GetMemInfo(u8 index, u8& count, ram_region_info& info);

enum : u32 {
    RAM_READY = 0,
    RAM_NO_MODULE = 2,
    RAM_UNSUPPORTED_MODULE = 3,
};

// Reads the memory module's SPD and brings the memory controller up unless the option ROM did.
u32 HAL_API_RAM_Init();
// 0, or 1 without the memory controller's window.
u32 init_tarrock_mem_ctlr();
// Prints and clears the error status that the ASIC latched before the firmware came.
void clear_Tarrock_errors();
u32 HAL_API_RAM_ECC_Corrupt();
u32 HAL_API_RAM_Move();

// The memory controller's part of the adapter's interrupt, with the host interrupt status.
void HAL_RAM_MCInterrupt(u8 vector, u32 status);

// What the option ROM said of the flash backup at this power-up. The option ROM tells of no backup or restore that
// the flags could report, so they stay clear; the PIC's own registers say what happened.
struct fbwc_flash_status {
    u32 fbwc_status;
    u32 restore_time;
    u8 erase_status; // always FLASH_ERASE_RUNNING
    u8 backup_status;
    u8 restore_status;
    u8 reserved_11;
    u32 flags; // FLASH_STATUS_*
    u8 reserved_16[24];
};
static_assert(sizeof(fbwc_flash_status) == 40 && offsetof(fbwc_flash_status, flags) == 12);

enum : u32 {
    FLASH_STATUS_ERASE_VALID = 0x01, // the erase-needed bit of fbwc_status may be read
    FLASH_STATUS_BACKED_UP = 0x04,
    FLASH_STATUS_RESTORED = 0x08,
};

// Of erase_status: how the erase of the flash went.
enum : u8 {
    FLASH_ERASE_FINISHED = 1,
    FLASH_ERASE_RUNNING = 2,
    FLASH_ERASE_FAILED = 4,
    FLASH_ERASE_VERIFIED = 8,
    FLASH_ERASE_VERIFYING = 16,
    FLASH_ERASE_VERIFY_FAILED = 32,
};
constexpr u32 FLASH_ERASE_NEEDED = 0x40; // of fbwc_status
// Of restore_time.
constexpr u32 FLASH_RESTORE_NOT_STARTED = 0;
constexpr u32 FLASH_RESTORE_TIMED_OUT = 0xFFFFFFFF;

// 0; non-zero without the cache adapter.
u32 HAL_API_FBWC_Flash_GetStatus(fbwc_flash_status& status);
u32 HAL_API_FBWC_Flash_SetCacheRegionForBackup(u32 offset, u32 end_mib);
u32 HAL_API_FBWC_Flash_EnablePreservation();
u32 HAL_API_FBWC_Flash_StartErase(u32 unused);
void HAL_API_FBWC_Flash_PIC_InterruptControl(u32 unused);

// Bytes of the cache memory that a power cut saves; 0 until set.
extern u64 fbwc_backup_size;

// The corrected ECC errors have passed a threshold; the IDLE task logs it.
extern bool log_ecc_error;
