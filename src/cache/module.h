// The cache module: the memory and backup power that a cache adapter carries.
#pragma once

// Runs the module's start routine, if it has one.
void cache_module_start();
