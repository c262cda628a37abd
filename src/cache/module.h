// The cache module: the memory and backup power that a cache adapter carries.
#pragma once

// Runs the module's start routine, if it has one.
void cache_module_start();

// Fills the cache memory with a pseudo-random pattern and checks it.
void initialize_cache_LFSR();
