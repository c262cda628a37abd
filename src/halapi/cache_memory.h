// The bring-up of the transfer memory and the cache adapter, and what it found.
#pragma once

#include "os/atomic.h"
#include "platform/types.h"

// The adapter's write-cache memory. A size of 0 means that there is none to use.
extern bus_address wcxc_ram_start;
extern u32 wcxc_ram_size;
extern u8* cache_meta_start;
extern u32 cache_meta_size;

// The read cache, in host memory.
extern u8* rc_ram_start;
extern bus_address rc_ram_phys_start;
extern u32 rc_ram_size;

enum memory_module_kind : u32 {
    MEMORY_MODULE_BACKED = 1,
    MEMORY_MODULE_PLAIN = 2, // also without a module
};

extern memory_module_kind memory_module;
extern bool unsupported_cache_module;
extern bool batt_status_broke;
// The backup power's enable pin read as on before the firmware set it.
extern bool batt_bit_stuck;
// The backup power is switched on. It changes inside the section; the flush task looks at it without the section,
// to see that there is nothing to switch off.
extern unlocked<bool> batteries_enabled;
// The backup power saved the memory at the last power cut, or a brown-out was seen.
extern bool batteries_were_left_on;

// The signature that a cache keeps in its metadata area: a copy in SHRAM, without a terminator.
constexpr u32 CACHE_NAME_SIZE = 40;
extern char* cache_name;

extern u32 wcxc_xor_address;
extern u8 xor_multiplier_shift;
extern u32 xor_multiplier_shift_mask;

// Returns the ORed results of its steps, so never 0 without a cache adapter; XRRAM is ready in any case.
u32 XOR_Init_Norvik(bool again);

constexpr u32 CACHE_ACCESS_TEST_MAX = 512;
// Whether both the processor and the DMA engine can write and read this stretch of the adapter's memory.
bool cache_access_test(void* place, bus_address address, u32 length);
