// The drives' erase records: what a restart takes up from the configuration, and how a failure, an insertion or a new
// configuration ends or clears an erase.
//
// A drive's erase word lives in its record and in the configuration's erase table. An erased drive stays out of
// service across restarts until its word is cleared; a sanitize that the drive still reports is taken up, and one
// that ended while the controller was not watching is recognised by the word it left and the drive's serial number.
#include "bkgnd/erase.h"
#include "bkgnd/sanitize.h"
#include "core/dispatch.h"
#include "core/drive_cache.h"
#include "core/drive_params.h"
#include "encl/leds.h"
#include "log/log.h"
#include "os/section.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "ris/drive_state.h"
#include "ris/ris.h"
#include "wire/ris.h"

erase_progress ep_p[MAX_DRIVES];
u8 erase_needed;

namespace {

// A sanitize as the drive's bring-up found it still running.
constexpr u16 KEEP_WHEN_TAKEN_UP = 0xFFE0;
// A sanitize that was running when the controller stopped, and which the drive no longer reports: the pattern bits,
// the percentage and the instruction to fail the drive stay.
constexpr u16 SANITIZE_RAN_MASK = ERASE_SANITIZE | ERASE_STATE_MASK;
constexpr u16 SANITIZE_RAN = ERASE_SANITIZE | ERASE_RUNNING;
constexpr u16 KEEP_WHEN_ENDED = 0xFF60;
constexpr u16 KEEP_ON_ABORT = ERASE_FAIL_AFTERWARDS | 0x00FF;

u8 state_of(u16 word)
{
    return static_cast<u8>(word & ERASE_STATE_MASK);
}

// Whether the configuration records this very drive in its place.
bool recorded_in_place(u32 drive)
{
    return vmk_Memcmp(drive_params[drive].serial_number, global_ris->disk.device[drive].identity,
                      sizeof(ris_device_entry::identity)) == 0;
}

// The drive's sanitize ended while the controller was not watching it.
void note_sanitize_ended(u32 drive)
{
    u16& word = ep_p[drive].erase_state;
    word &= KEEP_WHEN_ENDED;
    if (!recorded_in_place(drive))
        return; // another drive stands in its place: it was never sanitized
    word |= ERASE_COMPLETE;
    xrram_desc* sectors = nullptr;
    u8* buffer = XRRAM_Alloc(2, &sectors, 1);
    physical_request& request = alloc_physical_request();
    configure_drive_cache(drive, &request, buffer);
    free_physical_request(request);
    XRRAM_Free(sectors);
    erase_store_word(drive);
    drive_go_offline(static_cast<u8>(drive), ERASE_OFFLINE_REASON);
}

void restart_drive_erase(u32 drive)
{
    drive_parameters& params = drive_params[drive];
    erase_progress& progress = ep_p[drive];
    progress.erase_state = global_ris->disk.physical_drive_erase_state[drive];
    if (erase_sanitize_active(drive)) {
        section_guard guard;
        progress.erase_state = static_cast<u16>((progress.erase_state & KEEP_WHEN_TAKEN_UP) | ERASE_SANITIZE_TAKEN_UP);
        erase_needed |= ERASE_NEEDED_SANITIZE;
        params.drive_present = false;
        return;
    }
    if ((progress.erase_state & SANITIZE_RAN_MASK) == SANITIZE_RAN &&
        (params.sanitize_support & SANITIZE_BLOCK_ERASE) != 0) {
        note_sanitize_ended(drive);
        return;
    }
    switch (state_of(progress.erase_state)) {
    case ERASE_QUEUED:
    case ERASE_RUNNING:
        erase_resume_drive(drive);
        break;
    case ERASE_COMPLETE:
        drive_go_offline(static_cast<u8>(drive), ERASE_OFFLINE_REASON); // until the host clears its state
        break;
    default:
        break;
    }
}

void abort_drive_erase(u32 drive, u8 reason)
{
    u16& word = ep_p[drive].erase_state;
    const u8 state = state_of(word);
    if (state == 0)
        return;
    if (is_drive_params_set_for_sanitizing(drive)) {
        sob_info("Will not abort erase task on sanitizing drive D%03u\n", drive);
        return;
    }
    if (state != ERASE_COMPLETE)
        word = static_cast<u16>((word & KEEP_ON_ABORT) | reason << ERASE_PERCENT_SHIFT);
    if (reason == ERASE_ABORT_DRIVE_INSERTED || reason == ERASE_ABORT_RECONFIGURED) {
        UART_Print("Erase state cleared (reason %u), physical drive D%03u\n", reason, drive);
        word &= static_cast<u16>(~ERASE_STATE_MASK);
        drive_go_online(static_cast<u8>(drive));
    } else if (state != ERASE_COMPLETE) {
        UART_Print("FAILED: Erase (reason %u), physical drive D%03u\n", reason, drive);
        word = static_cast<u16>((word & ~ERASE_STATE_MASK) | ERASE_FAILED);
    }
    erase_store_word(drive);
    // Kept with the configuration: a cleared word that stayed in memory would keep the drive offline after a restart.
    if (global_ris != nullptr)
        save_ris_needed = true;
    pdd[drive].reconfigure_cache = true;
}

} // namespace

void erase_store_word(u32 drive)
{
    if (global_ris != nullptr && drive < RIS_DRIVE_SLOTS)
        global_ris->disk.physical_drive_erase_state[drive] = ep_p[drive].erase_state;
}

u8 is_erase_needed()
{
    return erase_needed;
}

void erase_restart()
{
    if (global_ris == nullptr)
        return;
    erase_restart_units();
    for (u32 drive = 0; drive < MAX_DRIVES; drive++)
        restart_drive_erase(drive);
    if (erase_needed != 0) {
        for (u32 drive = 0; drive < MAX_DRIVES; drive++)
            update_drive_leds(drive);
    }
}

void erase_abort(u8 unit, u32 drive, u8 reason)
{
    if (drive == NO_DRIVE)
        erase_abort_unit(unit, reason);
    else if (drive < MAX_DRIVES)
        abort_drive_erase(drive, reason);
}
