// The start of the hardware layer, and the cache adapter's interrupt.
#pragma once

#include "os/platform_resources.h"

// What the physical adapter layer needs to know of one disk adapter.
struct pal_params {
    void* register_base;
    void* bar_vaddr[ADAPTER_BAR_COUNT];
    bus_address bar_paddr[ADAPTER_BAR_COUNT];
    u32 bar_count;
    u32 board_id;
    u8 msix_vectors;
};

extern pal_params g_PAL_params[MAX_DISK_ADAPTERS];

// Created at start-up and taken by nobody: each I2C initiator has a mutex of its own. Null if it could not be made.
struct os_mutex;
extern os_mutex* g_pI2C_Globals_Mutex;

// The cache adapter ASIC's revision; 0 without one.
extern u8 asic_version;

// Fills `raid_resource_inf`. Comes before every other call into the hardware layer. Returns 0.
u32 HAL_API_Init(u32& adapter_count, pal_params*& params);
// Reads the platform record again, maps the windows again and restarts I2C. Returns 0.
u32 HAL_API_ReInit();

// The controller can be neither reset nor asked for its id.
void HAL_API_ResetController();
void HAL_API_GetBoardID();

// Called inside the section. A status of 0 is read from the adapter, and its DMA completion acknowledged; a status
// handed in is not acknowledged. Returns 0.
u32 HAL_LISR(u8 vector, u32 status);
// Returns the interrupt status that was pending.
u32 enable_cache_adapter_intr(void* register_base);
void disable_cache_adapter_intr(void* register_base);
