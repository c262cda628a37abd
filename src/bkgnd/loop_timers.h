// The stamps by which the background loop spaces its periodic steps. Ticks, all 0 at load.
#pragma once

#include "platform/types.h"

extern u32 last_batt_check_time;
extern u32 last_fbwc_check_time;
extern u32 last_ssd_usage_check;
extern u32 ssd_usage_check_time; // the interval of the wear check; 30 minutes unless the console changes it
extern u32 last_check_alarm_pages;
extern u32 last_check_sep_sob;
extern u32 last_spindown_check_time;
extern u32 last_mp_time;
extern u32 last_surface_analysis_time;
extern u32 last_host_activity_time;

// The drive whose write cache the diagnostic option toggles next.
extern u32 toggle_wce_drive;
