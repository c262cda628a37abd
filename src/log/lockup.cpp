// The lockup handler, and the record of lockups in local NVRAM.
#include "log/lockup.h"

#include "cli/console.h"
#include "hal_norvik/i2c.h"
#include "hw/board.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/feature_flags.h"
#include "os/firmware_entry.h"
#include "os/section.h"
#include "os/task_id.h"
#include "platform/cpu.h"
#include "ris/ris.h"
#include "util/version.h"

u32 current_lockup_code;
u32 current_lockup_detail;
u32 leds_save;

namespace {

// Reports and records have room for the address of a faulting instruction, which this platform cannot give.
constexpr u32 NO_LOCKUP_ADDRESS = 0;
constexpr u16 FREE_SLOT = 0; // as a slot's code

u32 lockup_ints_enabled;
u8 last_lockup_saved;
shared_flag holder_inside; // the context that locked up is still in the firmware

// How long the removal waits for the context that locked up to see that it is to go.
constexpr u32 HOLDER_WAIT_TICKS = TICKS_PER_SECOND;

// LOCKUP_RING_SLOTS when no slot holds the code.
u32 first_slot_with(u16 code)
{
    u32 slot = 0;
    while (slot < LOCKUP_RING_SLOTS && local_nvram_contents.lockup_ring[slot].code != code)
        slot++;
    return slot;
}

// Takes the free slot and frees the next, whose record is the oldest.
lockup_slot& claim_slot()
{
    u32 slot = first_slot_with(FREE_SLOT) % LOCKUP_RING_SLOTS;
    local_nvram_contents.lockup_ring[(slot + 1) % LOCKUP_RING_SLOTS].code = FREE_SLOT;
    return local_nvram_contents.lockup_ring[slot];
}

void report(u32 code, u32 detail)
{
    UART_Print("LOCKUP: code=0x%02X detail=0x%08X leds=0x%02X address=0x%X ie=%u\n", code, detail,
               static_cast<u8>(leds_save), NO_LOCKUP_ADDRESS, atomic_read(&lockup_ints_enabled));
    UART_Print("  task=%u\n", static_cast<u32>(current_task_id()));
    UART_Print("  code=0x%02X=%s\n", code, lockup_code_name(code));
}

void record(u32 code)
{
    log_in_local_nvram(code, static_cast<u8>(leds_save), NO_LOCKUP_ADDRESS);
    // The background task would have written it, or carried out the write that waits, and will not run again; nor will
    // the task whose write the lockup cut short when it took the engine.
    if (cache_nvram_contents_updated || cache_nvram_write_owed()) {
        cache_nvram_contents_updated = false;
        save_cache_nvram_by_polling();
    }
}

// Until the removal ends the lockup; a context that has no way out of the firmware serves it for ever.
[[noreturn]] void serve_console()
{
    holder_inside = true;
    while (!firmware_left_for_good || !has_way_out()) {
        check_for_cli_input();
        cpu_relax();
    }
    UART_Print("Lockup ended by the removal\n");
    holder_inside = false;
    go_back_out();
}

} // namespace

void lockup_at(const char* function, const char* file, u32 line, u32 code, u32 detail)
{
    lockup_save_ints_enabled();
    OS_int_global_disable();
    UART_Print("LOCKUP: function=%s, file=%s, line=%u\n", function, file, line);
    HAL_CO_LockUp(code, detail);
}

void HAL_CO_LockUp(u32 code, u32 detail)
{
    OS_int_global_disable();
    report(code, detail);
    if (current_lockup_code != 0) {
        UART_Print("RECURSIVE LOCKUP!!\n");
        serve_console();
    }

    write_unlocked(current_lockup_code, code); // the host driver's waits look at it
    current_lockup_detail = detail;
    if (code != LU_NOT_RECORDED)
        record(code);
    led_lockup(code);
    UART_Print("Waiting for CLI input...\n");
    serve_console();
}

bool firmware_locked_up()
{
    return read_unlocked(current_lockup_code) != 0;
}

void end_the_lockup()
{
    firmware_left_for_good = true;
    for (u32 tick = 0; tick < HOLDER_WAIT_TICKS && holder_inside; tick++)
        OS_sleep(1);
}

u32 lockup_save_ints_enabled()
{
    u32 outside = OS_interrupt_status_get();
    atomic_set(&lockup_ints_enabled, outside);
    return outside;
}

void log_in_local_nvram(u32 code, u8 leds, u32 address)
{
    if (!i2c_init_complete)
        return;
    // A memory fault that can be corrected recurs, and would push every other record out.
    if (code == DLU_MEMORY_CORR_ERR && first_slot_with(DLU_MEMORY_CORR_ERR) != LOCKUP_RING_SLOTS)
        return;

    u8 stored_code = static_cast<u8>(code);
    lockup_slot& slot = claim_slot();
    slot = {.leds_or_address_high = leds, .code = stored_code, .firmware_revision = fw_revision_number()};
    if (startup_complete) {
        slot.leds_or_address_high = static_cast<u16>(address >> 16);
        slot.address_low = static_cast<u16>(address);
        slot.update_count = global_ris != nullptr ? global_ris->array_config.update_count : 0;
        local_nvram_contents.last_lockup_code = stored_code;
    }
    // The lockup path never leaves the section, so a deferred write would never be carried out.
    save_local_nvram_by_polling();
}

u8 get_last_lockup()
{
    u8 recorded = local_nvram_contents.last_lockup_code;
    return recorded != 0 ? recorded : last_lockup_saved;
}

void print_last_lockup()
{
    UART_Print(" Last lockup (code=0x%0x) registers:\n", local_nvram_contents.last_lockup_code);
    for (u32 word : local_nvram_contents.lockup_registers)
        UART_Print(" %08X", word);
    UART_Print("\n");
}

void clear_last_lockup()
{
    last_lockup_saved = local_nvram_contents.last_lockup_code;
    UART_Print("Clearing last lockup (code=0x%X) from NVRAM\n", last_lockup_saved);
    local_nvram_contents.last_lockup_code = 0;
    save_local_nvram();
}
