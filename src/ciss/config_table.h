// The configuration table that the firmware offers to the host, and the modes that the host chooses in it.
#pragma once

#include "wire/ciss.h"

extern ciss_config_table ciss_cfg_tbl;
extern ciss_config_table* HAL_cfg_table;

extern bool PerformantMode;
extern bool TimeoutScaleMode; // large pass-through time-outs count hours
extern bool SAEER_enabled;    // transport errors are reported as such
extern bool AlphaHost;
extern bool unmask_on_chip_sep;

// Fills in `ciss_cfg_tbl` for this board and puts it to use.
void build_ciss_config_table();
void HAL_CO_CISS_ConfigTableInit(ciss_config_table& table);
// After the host has changed the table.
void HAL_CO_CISS_ConfigTableUpdate();

// Copies as much of the table as fits.
void get_ciss_config_table(void* buffer, u32 length);
