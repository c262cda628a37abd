// Whether the write-back cache may run, and if not, why: the disable codes, the status word that the host and the
// events see, and the count of backup-power units and of those charged.
//
// A code from CACHE_PERSISTENT_CODES on is stored in the configuration metadata and in the cache module's NVRAM, logged
// once, and raised again at the next start, so that the cache stays off until the condition is repaired and the host
// configures the cache again. Lower codes last only as long as their condition.
#pragma once

#include "platform/types.h"

// Recomputes whether the cache is enabled, and why not. Inside or outside the section.
void update_cache_status();
// The code and status word as the host and the events see them. With `previous_enabled`, an enabled cache that has a
// persistent code stored reports that code.
void get_cache_status(u16& code, u32& status, bool previous_enabled);
// Refreshes the count of backup units, of those charged, and the removal flag from the backup layer.
void update_battery_status();
// Whether enough backup units are charged, or the check is overridden.
bool batteries_charged();
// Whether a configuration is loaded and has the cache configured.
bool cache_configured();
u16 available_cache_size_MiB();
// A cache module of less than 1024 MiB.
bool small_cache();
// Whether caching is allowed whatever the backup power says.
bool allow_caching_despite_fbwc_state();
// Whether a data set restored after a brown-out is being held.
bool check_fbwc_restore_brownout_state();
// Whether it is held until its flush is done.
bool brown_out_restore_held();
// Whether the backup power is a flash-backed module's rather than battery packs.
bool flash_backed();

// The bits of the three backup units in the backup layer's maps, and how many of them a map has set.
constexpr u32 BATTERY_UNIT_MASK = 0x7;
u8 count_units(u32 mask);

// Forgets what the policy was told of the cache, and its decision: every flag of the cache record that it reads, but
// the restart's own mark, the stale-data finding, the retired lines, the requests to drain, the component flash and
// the lent memory, whose callers decide on them.
void clear_policy_flags();

// Clears the cache NVRAM's flags that the host hears of once, or that belong to another configuration; the missing
// flash's only once it is found again.
void clear_reported_nvram_flags();

// ---- What the policy looks at ----

// The cache memory in all, and the part of it that no backup power keeps; set by the start-up layout.
extern u32 cache_size_MiB;
extern u32 non_backed_cache_size; // bytes
// Backed cache memory exists and, on a backed module, its NVRAM was read.
extern bool daughter_board_attached;

extern u8 good_battery_count;
extern u8 battery_status; // charged units, a bit each
extern u8 last_check_batts_present;
// All backup units were seen gone; it stays set until the next start.
extern bool battery_hot_removed_flag;

// Memory errors are logged once the start-up check has run.
extern bool wcxc_error_logging;
extern u32 cache_read_error_count;
extern u32 cache_write_error_count;
