// The cache module: the memory and backup power that a cache adapter carries, its temperature sensors, the
// super-capacitor's PIC, and the start-up test of its backed memory.
#pragma once

#include "hal_norvik/ram.h"
#include "platform/types.h"

// The routines of the fitted module; an empty slot makes its caller answer 0.
struct cache_module_record {
    void (*start)(u32 sensor_flag, u32 sensor_location);
    u32 (*cap_present)();
    u32 (*cap_temp_sensor_present)();
    u32 (*grade)();
    u32 size_MiB; // of the write-cache memory region
};

extern cache_module_record cm;
// The write-cache region's record, all zeros when there is none.
extern ram_region_info cm_mem_info;

// A non-zero code names a module that is not supported: its routines stay empty. Then finds the write-cache region.
void cache_module_init(u32 unsupported_module_code);
// Runs the module's start routine with these words, if it has one. The board passes its sensors' flag and location.
void cache_module_start(u32 sensor_flag, u32 sensor_location);

u32 cache_module_size_MiB();
u32 cache_module_size(); // KiB
u32 cache_module_data_width();
u32 cache_module_transfer_rate();
// 1 for a module graded for extended temperatures.
u32 cache_module_grade();
u32 cache_module_scap_temp_present();

// Whether write-cache memory, backed by a battery or flash, exists.
bool cache_board_present();

// The module PIC's registers, with up to three tries: 0, or 0xFFFFFFFF.
constexpr u32 PIC_ACCESS_FAILED = 0xFFFF'FFFF;
u32 vorn_read_reg(u8 pic_register, void* buffer, u32 length);
u32 vorn_write_reg(u8 pic_register, const void* buffer, u32 length);

u32 vorn_grade();
void vorn_start(u32 sensor_flag, u32 sensor_location);
s32 vn_cap_start();
u32 vn_cap_present();
u32 vn_cap_temp_sensor_present();

// Fills the backed cache memory with the engine's pseudo-random sequence, checks it and clears it. A failure sets the
// cache's write-error flag, which keeps the cache off.
void initialize_cache_LFSR();
