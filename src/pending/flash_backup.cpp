// Stand-in: a controller without a flash-backed cache module.
#include "cache/flash_backup.h"

fbwc_module_kind fbwc_module()
{
    return FBWC_NO_MODULE;
}

void fbwcflsh_set_brn_bit() {}

bool fbwc_reports_by_interrupt()
{
    return false;
}

bool fbwc_interrupt_seen()
{
    return false;
}

// Without the cache's control of the module: nothing is kept, shown or erased, and the PIC is taken as running.
u8 fbwcflsh_brnout_restore;

void load_cache_nvram() {}

u8 cache_module_nvram_flags()
{
    return 0;
}

bool fbwcflsh_verify_pic_loaded_image()
{
    return true;
}

void fbwcflsh_check_blackout_using_hal_api_status(u32&) {}

bool fbwcflsh_clear_error_flash_mem_present()
{
    return false;
}

u32 fbwcflsh_clear_reg_bit(u8, u8)
{
    return 0;
}

void fbwcflsh_if_flash_not_present_set_flag() {}
void fbwcflsh_display_fbwc_status(u32, u8) {}
void fbwcflsh_display_all_regs() {}
void fbwcflsh_display_critical_reg() {}
void fbwcflsh_display_counters_reg(u32) {}
void fbwcflsh_display_status() {}

bool fbwcflsh_check_flash_memory_erase_needed()
{
    return false;
}

u32 fbwcflsh_flash_memory_erase_and_enable_preservation()
{
    return 0;
}

u32 fbwcflsh_enable_preservation()
{
    return 0;
}

bool fbwcflsh_restore_performed_without_supercap_present()
{
    return false;
}
