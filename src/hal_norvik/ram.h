// The memory regions that the firmware may use.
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

// Region 0 is the transfer buffer; the cache adapter's memory comes last. Returns 1 for an index beyond the count.
u32 HAL_API_RAM_GetMemInfo(u8 index, u8& count, ram_region_info& info);

enum : u32 {
    RAM_READY = 0,
    RAM_NO_MODULE = 2,
    RAM_UNSUPPORTED_MODULE = 3,
};

u32 HAL_API_RAM_Init();
u32 HAL_API_RAM_ECC_Corrupt();
u32 HAL_API_RAM_Move();

// A memory controller error interrupt, with the host interrupt status. Inside the section.
void HAL_RAM_MCInterrupt(u8 vector, u32 status);

// The corrected ECC errors have passed a threshold; the IDLE task logs it.
extern bool log_ecc_error;
