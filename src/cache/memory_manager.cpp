/*
 * These are stateless stubs: each value-returning body gives a constant, zero or false except for
 * the energy-source call, which answers 1, so the calls need no order and cmm_init need not come
 * first.
 */
#include "cache/memory_manager.h"

void cmm_init() {}

u32 cmm_available_size_MiB()
{
    return 0;
}

u32 cmm_allocated_lines()
{
    return 0;
}

u32 cmm_allocated_size()
{
    return 0;
}

u32 cmm_allocated_size_MiB()
{
    return 0;
}

u32 cmm_original_read_percent()
{
    return 0;
}

u32 cmm_save_config()
{
    return 0;
}

u32 cmm_alloc()
{
    return 0;
}

u32 cmm_free()
{
    return 0;
}

u32 cmm_config_restored()
{
    return 0;
}

u32 cmm_get_first_line()
{
    return 0;
}

bool cmm_config_preserved_needed()
{
    return false;
}

void cmm_update_original_read_percent() {}
void cmm_load_config() {}
void cmm_state_change() {}
void cmm_discard() {}
void cmm_config_restore_start_cleanup() {}

u32 cmm_turn_energy_source_on()
{
    return 1;
}
