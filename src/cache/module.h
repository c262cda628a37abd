// The cache module: the memory and backup power that a cache adapter carries.
#pragma once

#include "platform/types.h"

// Runs the module's start routine with these words, if it has one. The board passes its sensors' flag and location.
void cache_module_start(u32 sensor_flag, u32 sensor_location);

// Whether write-cache memory, backed by a battery or flash, exists.
bool cache_board_present();
u32 cache_module_size_MiB();
void cache_module_init(u32 options);

// Fills the cache memory with a pseudo-random pattern and checks it.
void initialize_cache_LFSR();
