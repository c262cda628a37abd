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
#include "ris/drive_state.h"
#include "ris/ris.h"
#include "wire/ris.h"

erase_progress ep_p[MAX_DRIVES];
u8 erase_needed;

namespace {

// A sanitize as the drive's bring-up found it still running: all but the state and the type stay.
constexpr u16 KEEP_WHEN_TAKEN_UP = 0xFFE0;
// A word that says a sanitize was running.
constexpr u16 SANITIZE_RAN_MASK = ERASE_SANITIZE | ERASE_STATE_MASK;
constexpr u16 SANITIZE_RAN = ERASE_SANITIZE | ERASE_RUNNING;
// A sanitize that was running when the controller stopped, and which the drive no longer reports: the pattern bits,
// the percentage and the instruction to fail the drive stay.
constexpr u16 KEEP_WHEN_ENDED = 0xFF60;
// An erase that is ended or cleared keeps its instruction, its pattern and its state, beside the reason.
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

bool kept_offline_as_erased(u32 drive)
{
    const drive_parameters& params = drive_params[drive];
    return params.offline && params.init_failure_reason == ERASE_OFFLINE_REASON;
}

// The drive's sanitize ended while the controller was not watching it.
void note_sanitize_ended(u32 drive)
{
    erase_progress& progress = ep_p[drive];
    const auto ended = static_cast<u16>(progress.erase_state & KEEP_WHEN_ENDED);
    if (!recorded_in_place(drive)) {
        progress.erase_state = ended; // another drive stands in its place: it was never sanitized
        return;
    }
    {
        section_guard guard;
        progress.erase_state = ended | ERASE_COMPLETE;
        erase_store_word(drive);
    }
    configure_drive_cache(drive, nullptr, nullptr);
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
        // Out of service until the host clears its state; the second restart of a start finds it so already.
        if (!kept_offline_as_erased(drive))
            drive_go_offline(static_cast<u8>(drive), ERASE_OFFLINE_REASON);
        break;
    default:
        break;
    }
}

void abort_drive_erase(u32 drive, u8 reason)
{
    erase_progress& progress = ep_p[drive];
    const u16 word = progress.erase_state;
    const u8 state = state_of(word);
    if (state == 0)
        return;
    if (is_drive_params_set_for_sanitizing(drive)) {
        sob_info("Will not abort erase task on sanitizing drive D%03u\n", drive);
        return;
    }
    u16 ended =
        state == ERASE_COMPLETE ? word : static_cast<u16>((word & KEEP_ON_ABORT) | reason << ERASE_PERCENT_SHIFT);
    const bool cleared = reason == ERASE_ABORT_DRIVE_INSERTED || reason == ERASE_ABORT_RECONFIGURED;
    if (cleared) {
        UART_Print("Erase state cleared (reason %u), physical drive D%03u\n", reason, drive);
        ended &= static_cast<u16>(~ERASE_STATE_MASK);
    } else if (state != ERASE_COMPLETE) {
        UART_Print("FAILED: Erase (reason %u), physical drive D%03u\n", reason, drive);
        ended = static_cast<u16>((ended & ~ERASE_STATE_MASK) | ERASE_FAILED);
    }
    {
        section_guard guard;
        progress.erase_state = ended;
        erase_store_word(drive);
        pdd[drive].reconfigure_cache = true;
    }
    // Kept with the configuration: a cleared word that stayed in memory would keep the drive offline after a restart.
    if (ended != word && global_ris != nullptr)
        save_ris_needed = true;
    if (cleared)
        drive_go_online(static_cast<u8>(drive));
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
    if (erase_needed != 0)
        update_drive_leds(ALL_DRIVE_LEDS);
}

void erase_abort(u8 unit, u32 drive, u8 reason)
{
    if (drive == NO_DRIVE)
        erase_abort_unit(unit, reason);
    else if (drive < MAX_DRIVES)
        abort_drive_erase(drive, reason);
}
