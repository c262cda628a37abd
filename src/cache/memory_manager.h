// The cache memory manager's interface. This controller has no memory manager: every operation does nothing and gives
// the fixed answer that its callers rely on, which is as if no memory were managed, nothing allocated and nothing
// preserved.
#pragma once

#include "platform/types.h"

void cmm_init();

u32 cmm_available_size_MiB();
u32 cmm_allocated_lines();
u32 cmm_allocated_size();
u32 cmm_allocated_size_MiB();
// The read share that the table's reconfiguration keeps: none.
u32 cmm_original_read_percent();
u32 cmm_save_config();
u32 cmm_alloc();
u32 cmm_free();
u32 cmm_config_restored();
// The first line of the managed memory, which the unlock of cache lines skips to: none.
u32 cmm_get_first_line();
// Whether a preserved configuration keeps the backup power on: never.
bool cmm_config_preserved_needed();
void cmm_update_original_read_percent();
void cmm_load_config();
void cmm_state_change();
void cmm_discard();
void cmm_config_restore_start_cleanup();
u32 cmm_turn_energy_source_on();
