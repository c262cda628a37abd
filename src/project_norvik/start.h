// The second stage of start-up, and what it learns about the controller.
#pragma once

#include "platform/types.h"

extern u8 bootblk_ver[4];
// `nvram_flags` of the local NVRAM, as start-up found it.
extern u8 powerup_nvram_flags;
extern u32 g_MPI_misc_ctrl;
// The disk adapters that the hardware layer reported.
extern u32 scsi_chip_count;

// PARSE runs it before anything else.
void Init_Task();

// Probes the bootstrap NVRAM and reads the local one. Always 0.
u32 I2C_Init();

u32 cache_module_service_start();

const char* get_operating_system();
u32 cpld_revision();
u32 unit_test_register();
void perform_power_action(u32 action);
