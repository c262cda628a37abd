// Drive sanitize: a SAS drive that erases itself with SANITIZE, BLOCK ERASE.
//
// The drive is asked with IMMED set and answers at once; it then reports NOT READY, "sanitize in progress" with the
// progress in the sense-key specific bytes, until it has finished. The controller polls that, and brings the drive back
// afterwards, to be failed or kept offline as the host asked. A drive that was sanitizing when the controller was
// reset or lost power says so at its bring-up, and is taken up again.
#include "bkgnd/sanitize.h"

#include "bkgnd/erase.h"
#include "core/dispatch.h"
#include "core/drive_cache.h"
#include "core/drive_params.h"
#include "core/hot_plug.h"
#include "core/internal_command.h"
#include "core/sense_info.h"
#include "encl/leds.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/section.h"
#include "pal/manager.h"
#include "platform/string.h"
#include "project_norvik/discovery.h"
#include "resource/logical_request.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "ris/drive_state.h"
#include "ris/ris.h"
#include "wire/ris.h"
#include "wire/scsi.h"
#include "wire/scsi_pages.h"

namespace {

constexpr u32 RETRY_DELAY_TICKS = 12;
constexpr u32 POLL_INTERVAL_SHIFT = 9; // 512 ticks
constexpr u32 POLL_INTERVAL_TICKS = 1U << POLL_INTERVAL_SHIFT;
constexpr u32 CONFIRMING_TESTS = 4;

// The REPORT SUPPORTED OPERATION CODES question for one service action of SANITIZE, and its answer.
constexpr u16 ACTION_BLOCK_ERASE = 0x0002;
constexpr u16 ACTION_CRYPTO_ERASE = 0x0003;
constexpr u32 SUPPORT_ANSWER_SIZE = 14;
// The answer's usage map of CDB byte 1 holds the service action in its low five bits; the bits above say which of
// IMMED and AUSE the drive supports.
constexpr u8 USAGE_SERVICE_ACTION_MASK = 0x1F;

// SANITIZE's byte 1: IMMED and the service action.
constexpr u8 SANITIZE_IMMED_BLOCK_ERASE = 0x82;

constexpr u32 SENSE_SIZE = 18;
constexpr u8 SENSE_CURRENT_FIXED = 0x70;
constexpr u8 SENSE_RESPONSE_CODE_MASK = 0x7F;
// Fixed-format sense carries the progress in its sense-key specific bytes 15 to 17; the additional length counts the
// bytes after byte 7, so 10 covers them.
constexpr u8 MIN_PROGRESS_ADDITIONAL_LENGTH = 10;
constexpr u32 PROGRESS_FULL = 65535;

constexpr u16 KEEP_ON_FAILURE = 0x80F8;
constexpr u16 FAILED_WORD = u16{105} << ERASE_PERCENT_SHIFT | ERASE_FAILED;
constexpr u16 KEEP_ON_COMPLETION = 0x8060;
constexpr u16 COMPLETE_WORD = u16{100} << ERASE_PERCENT_SHIFT | ERASE_COMPLETE;

// The drive's tick at its last poll.
u32 last_poll_tick[MAX_DRIVES];

drive_parameters& params(u32 drive)
{
    return drive_params[drive];
}

u8 percent_of(u16 word)
{
    return static_cast<u8>((word & ERASE_PERCENT_MASK) >> ERASE_PERCENT_SHIFT);
}

void clear_sanitize_fields(u32 drive)
{
    drive_parameters& record = params(drive);
    record.sanitize_support = 0;
    record.sanitize_state = SANITIZE_NONE;
    record.sanitize_request = 0;
}

void forget_sanitize(u32 drive)
{
    drive_parameters& record = params(drive);
    record.sanitize_state = SANITIZE_NONE;
    record.sanitize_request = 0;
    record.sanitize_percent = 0;
    record.drive_present = true;
}

bool reports_sanitizing(const physical_request& request)
{
    if (!has_sense_data(request))
        return false;
    const sense_info sense = get_sense_info(request);
    return erase_kcq_sanitize_in_progress(sense.key, sense.asc, sense.ascq);
}

bool waits_to_be_started(const physical_request& request)
{
    if (!has_sense_data(request))
        return false;
    const sense_info sense = get_sense_info(request);
    return (sense.key & SENSE_KEY_MASK) == SENSE_NOT_READY && sense.asc == ASC_NOT_READY &&
           sense.ascq == ASCQ_START_REQUIRED;
}

u8 device_type_of(u32 drive)
{
    return static_cast<u8>(pal_device(drive).DevType);
}

void say_unsupported(u32 drive)
{
    sob_error("Type of device does not support sanitize, D%03u, type=0x%02X\n", drive, device_type_of(drive));
}

u8 run(u8 opcode, u32 drive, physical_request& request, logical_request* logical, void* buffer = nullptr,
       u32 length = 0, u8 param = 0)
{
    request.request_type = PHYSICAL_SCSI;
    return run_internal_command({
        .opcode = opcode,
        .drive = static_cast<u16>(drive),
        .param = param,
        .buffer = buffer,
        .length = length,
        .logical = logical,
        .physical = &request,
    });
}

u8 tur(u32 drive, physical_request& request, logical_request* logical)
{
    return run(SCSI_TEST_UNIT_READY, drive, request, logical);
}

// Asks whether the drive lists SANITIZE with this service action; sets `bit` of its support when it does. The answer
// of the last command is left in the request.
void probe_action(u32 drive, physical_request& request, logical_request& logical, u8* buffer, u16 action, u8 bit,
                  bool retry_three)
{
    for (u32 attempt = 0; attempt < 2; attempt++) {
        vmk_Memset(buffer, 0, SUPPORT_ANSWER_SIZE);
        view_as<report_opcodes_cdb>(request.cdb) = {
            .opcode = SCSI_MAINTENANCE_IN,
            .service_action = SERVICE_REPORT_SUPPORTED_OPCODES,
            .options = REPORT_ONE_COMMAND_WITH_ACTION,
            .requested_opcode = SCSI_SANITIZE,
            .requested_service_action = action,
            .allocation = SUPPORT_ANSWER_SIZE,
        };
        request.request_type = PHYSICAL_SCSI;
        const u8 result = run_internal_command({
            .opcode = SCSI_MAINTENANCE_IN,
            .drive = static_cast<u16>(drive),
            .buffer = buffer,
            .length = SUPPORT_ANSWER_SIZE,
            .logical = &logical,
            .physical = &request,
        });
        if (result <= REQUEST_RECOVERED) {
            const u8* usage = buffer + sizeof(one_command_answer);
            if (view_as<one_command_answer>(buffer).support == COMMAND_SUPPORTED_BY_STANDARD &&
                usage[0] == SCSI_SANITIZE && (usage[1] & USAGE_SERVICE_ACTION_MASK) == action)
                params(drive).sanitize_support |= bit;
            return;
        }
        if (result == REQUEST_NOTE + REQUEST_RECOVERED && !retry_three)
            return;
        const sense_info sense = get_sense_info(request);
        if (sense.key == SENSE_ILLEGAL_REQUEST)
            return;
        if (attempt == 0 && sense.key == SENSE_NOT_READY && sense.asc == ASC_NOT_READY)
            OS_sleep(RETRY_DELAY_TICKS);
    }
}

// Marks the drive as sanitizing, in the state that a resume gives.
void take_up_sanitize(u32 drive)
{
    drive_parameters& record = params(drive);
    ep_p[drive].erase_state = ERASE_SANITIZE_TAKEN_UP;
    erase_store_word(drive);
    record.sanitize_state = SANITIZE_RESUMED;
    record.sanitize_request |= SANITIZE_REQUESTED;
    record.sanitize_support = SANITIZE_FOUND_RUNNING;
    record.sanitize_percent = 0;
    record.drive_present = startup_discovery_complete;
    erase_needed |= ERASE_NEEDED_SANITIZE;
    drive_go_offline(static_cast<u8>(drive), ERASE_OFFLINE_REASON);
    update_drive_leds(ALL_DRIVE_LEDS);
}

// Whether the drive confirms, with one of a few TEST UNIT READY, that it is sanitizing.
bool confirmed_sanitizing(u32 drive, physical_request& request, logical_request& logical)
{
    for (u32 i = 0; i < CONFIRMING_TESTS; i++) {
        const u8 result = tur(drive, request, &logical);
        if (result == REQUEST_GOOD)
            return false;
        if (request_failed(result) && reports_sanitizing(request))
            return true;
    }
    return false;
}

// The drive has finished: it comes back, and is then failed or kept offline.
void end_sanitize(u32 drive)
{
    xrram_desc* sectors = nullptr;
    u8* buffer = XRRAM_Alloc(2, &sectors, 1);
    physical_request& request = alloc_physical_request();
    logical_request& logical = alloc_logical_request();
    {
        section_guard guard;
        forget_sanitize(drive);
    }
    restart_drive(drive, buffer, &request);
    {
        section_guard guard;
        erase_store_word(drive);
    }
    if (pal_device(drive).DevType == DEV_SAS)
        erase_sense_sanitize_support_SAS(request, logical, buffer, drive);
    configure_drive_cache(drive, &request, buffer);
    if ((ep_p[drive].erase_state & ERASE_FAIL_AFTERWARDS) != 0) {
        sob_info("Failing drive D%03u after sanitizing as preset requirement\n", drive);
        fail_drive(drive, &request, DRIVE_FAIL_ERASE);
    } else {
        sob_info("Drive D%03u goes offline after sanitizing\n", drive);
        drive_go_offline(static_cast<u8>(drive), ERASE_OFFLINE_REASON);
    }
    XRRAM_Free(sectors);
    free_physical_request(request);
    free_logical_request(logical);
    save_ris_needed = true;
    UART_Print("D%03u Physical drive erase complete\n", drive);
}

} // namespace

bool erase_kcq_sanitize_in_progress(u8 key, u8 asc, u8 ascq)
{
    return (key & SENSE_KEY_MASK) == SENSE_NOT_READY && asc == ASC_NOT_READY && ascq == ASCQ_SANITIZE_IN_PROGRESS;
}

bool erase_sanitize_active(u32 drive)
{
    const u8 state = params(drive).sanitize_state;
    return state == SANITIZE_STARTING || state == SANITIZE_RUNNING || state == SANITIZE_RESUMED;
}

bool is_drive_params_set_for_sanitizing(u32 drive)
{
    return drive < MAX_DRIVES && !params(drive).non_disk_device_present && params(drive).is_sanitizing();
}

bool erase_sanitize_needed()
{
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        if (is_drive_params_set_for_sanitizing(drive))
            return true;
    }
    return false;
}

void erase_update_sanitize_needed()
{
    if (erase_sanitize_needed())
        erase_needed |= ERASE_NEEDED_SANITIZE;
    else
        erase_needed &= static_cast<u8>(~ERASE_NEEDED_SANITIZE);
}

u8 erase_sense_sanitize_support_SAS(physical_request& request, logical_request& logical, void* buffer, u32 drive)
{
    drive_parameters& record = params(drive);
    if (record.sanitize_state == SANITIZE_RESUMED)
        return REQUEST_RECOVERED;
    if (record.sanitize_state == SANITIZE_FAILED) {
        clear_sanitize_fields(drive);
        return REQUEST_FAILED;
    }
    ep_p[drive].erase_state &= static_cast<u16>(~ERASE_SANITIZE);

    // The drive must be ready, or say why it is not.
    u8 ready = tur(drive, request, &logical);
    if (request_failed(ready)) {
        if (request.iop_error == IOP_COMMAND_TIMEOUT) {
            clear_sanitize_fields(drive);
            return REQUEST_FAILED;
        }
        OS_sleep(RETRY_DELAY_TICKS);
        ready = tur(drive, request, &logical);
        if (request_failed(ready)) {
            if (request.iop_error == IOP_COMMAND_TIMEOUT ||
                (request.iop_error == IOP_DEVICE_STATUS && get_sense_info(request).key == SENSE_HARDWARE_ERROR)) {
                clear_sanitize_fields(drive);
                return REQUEST_FAILED;
            }
            OS_sleep(RETRY_DELAY_TICKS);
        }
    }

    u8* answer = static_cast<u8*>(buffer);
    record.sanitize_support = 0;
    probe_action(drive, request, logical, answer, ACTION_BLOCK_ERASE, SANITIZE_BLOCK_ERASE, false);
    // A drive that is not ready and answers that it is sanitizing was interrupted in a sanitize, when it is looked at
    // at start-up or as it is plugged in.
    if ((record.sanitize_support & SANITIZE_BLOCK_ERASE) == 0 && request_failed(ready) && reports_sanitizing(request) &&
        (!startup_discovery_complete || record.sanitize_state == SANITIZE_HOT_PLUG)) {
        if (confirmed_sanitizing(drive, request, logical)) {
            sob_info("Drive=D%03u is resuming its sanitize operation!\n", drive);
            take_up_sanitize(drive);
            return REQUEST_RECOVERED;
        }
    }

    probe_action(drive, request, logical, answer, ACTION_CRYPTO_ERASE, SANITIZE_CRYPTO_ERASE, true);
    if (record.sanitize_support == 0)
        record.sanitize_support = SANITIZE_UNSUPPORTED;
    return REQUEST_RECOVERED;
}

u8 sanitize_drive(u32 drive, u8 support)
{
    drive_parameters& record = params(drive);
    erase_progress& progress = ep_p[drive];
    if (record.sanitize_state == SANITIZE_FAILED)
        return REQUEST_FAILED;
    if (percent_of(progress.erase_state) > 100)
        progress.erase_state &= static_cast<u16>(~ERASE_PERCENT_MASK);

    const u32 now = OS_time_get();
    const u8 stamp = static_cast<u8>(now >> POLL_INTERVAL_SHIFT);
    if (erase_sanitize_active(drive)) {
        // A long sanitize is looked at rarely: once in a window of the clock, and never twice within one interval.
        if (stamp == record.sanitize_poll_stamp || now - last_poll_tick[drive] < POLL_INTERVAL_TICKS)
            return REQUEST_RECOVERED;
        record.sanitize_poll_stamp = stamp;
        last_poll_tick[drive] = now;
        record.drive_present = false;
        if (pal_device(drive).DevType == DEV_SAS)
            erase_sense_sanitize_progress_SAS(drive);
        return REQUEST_RECOVERED;
    }

    record.sanitize_poll_stamp = stamp;
    last_poll_tick[drive] = now;
    const u16 wanted = SANITIZE_REQUESTED | SANITIZE_REQUEST_BLOCK_ERASE;
    if ((support & SANITIZE_BLOCK_ERASE) == 0 || (record.sanitize_request & wanted) != wanted) {
        say_unsupported(drive);
        return REQUEST_FAILED;
    }
    progress.erase_state &= static_cast<u16>(~ERASE_PERCENT_MASK);
    drive_go_offline(static_cast<u8>(drive), ERASE_OFFLINE_REASON);
    if (pal_device(drive).DevType != DEV_SAS) {
        say_unsupported(drive);
        return REQUEST_FAILED;
    }

    record.sanitize_percent = 0;
    record.sanitize_state = SANITIZE_RUNNING;
    progress.erase_state |= ERASE_TYPE_BLOCK;
    physical_request& request = alloc_physical_request();
    const u8 result = run(SCSI_SANITIZE, drive, request, nullptr, nullptr, 0, SANITIZE_IMMED_BLOCK_ERASE);
    // With IMMED the drive may accept the command with GOOD, or answer that it is sanitizing now.
    const bool started = !request_failed(result) || reports_sanitizing(request);
    free_physical_request(request);
    if (!started) {
        record.sanitize_state = SANITIZE_FAILED;
        erase_update_sanitize_needed();
        progress.erase_state = static_cast<u16>((progress.erase_state & KEEP_ON_FAILURE) | FAILED_WORD);
        forget_sanitize(drive);
        pdd[drive].reconfigure_cache = true;
        drive_go_offline(static_cast<u8>(drive), ERASE_OFFLINE_REASON);
        update_drive_leds(drive);
        sob_error("Failed to operate sanitize, the drive D%03u is kept offline.\n", drive);
        say_unsupported(drive);
        return result;
    }
    section_guard guard;
    erase_store_word(drive);
    record.drive_present = false;
    return REQUEST_RECOVERED;
}

u8 erase_sense_sanitize_progress_SAS(u32 drive)
{
    drive_parameters& record = params(drive);
    erase_progress& progress = ep_p[drive];
    logical_request& logical = alloc_logical_request();
    physical_request& request = alloc_physical_request();
    xrram_desc* sector = nullptr;
    u8* sense = XRRAM_Alloc(1, &sector, 1);

    u32 percent = 0;
    u8 result = tur(drive, request, &logical);
    bool measured = false;
    if (!request_failed(result) || waits_to_be_started(request)) {
        // A drive that is ready again has finished, whether or not it reported its last progress; so has one that was
        // stopped while it sanitized and now only waits to be started, which its restart does.
        percent = 100;
        result = REQUEST_FAILED;
        measured = true;
    } else {
        vmk_Memset(sense, 0, SENSE_SIZE);
        result = run(SCSI_REQUEST_SENSE, drive, request, &logical, sense, SENSE_SIZE);
        if (result != REQUEST_GOOD)
            result = run(SCSI_REQUEST_SENSE, drive, request, &logical, sense, SENSE_SIZE);
        const bool answered =
            result <= REQUEST_RECOVERED && !has_sense_data(request) && request.iop_error != IOP_DATA_UNDERRUN;
        if (answered && (sense[0] & SENSE_RESPONSE_CODE_MASK) == SENSE_CURRENT_FIXED &&
            sense[7] >= MIN_PROGRESS_ADDITIONAL_LENGTH &&
            erase_kcq_sanitize_in_progress(sense[2], sense[12], sense[13])) {
            percent = (u32{sense[16]} << 8 | sense[17]) * 100 / PROGRESS_FULL;
            if (percent == 100)
                percent = 99; // the drive is not ready yet
            measured = true;
        }
    }

    if (measured && record.sanitize_percent < percent) {
        progress.erase_state =
            static_cast<u16>((progress.erase_state & ~ERASE_PERCENT_MASK) | percent << ERASE_PERCENT_SHIFT);
        erase_store_word(drive);
        if (percent <= 99) {
            record.sanitize_percent = static_cast<u8>(percent);
        } else {
            {
                section_guard guard;
                progress.erase_state = static_cast<u16>((progress.erase_state & KEEP_ON_COMPLETION) | COMPLETE_WORD);
                erase_update_sanitize_needed();
                erase_store_word(drive);
            }
            save_ris();
        }
    }

    XRRAM_Free(sector);
    free_physical_request(request);
    free_logical_request(logical);
    return result;
}

bool erase_sanitize_running_SAS(physical_request& request, logical_request& logical, u32 drive)
{
    return confirmed_sanitizing(drive, request, logical);
}

u8 erase_recover_sanitize_state(u32 drive)
{
    take_up_sanitize(drive);
    return 1;
}

u8 erase_sanitize_step(u32 drive)
{
    drive_parameters& record = params(drive);
    if ((ep_p[drive].erase_state & ERASE_STATE_MASK) != ERASE_RUNNING || record.sanitize_support == 0 ||
        ((record.sanitize_request & SANITIZE_REQUESTED) == 0 && record.sanitize_state != SANITIZE_RESUMED))
        return REQUEST_GOOD;
    if (!startup_discovery_complete || record.sanitize_state == SANITIZE_HOT_PLUG)
        return REQUEST_GOOD;

    const u8 result = sanitize_drive(drive, record.sanitize_support);
    if (request_failed(result) || percent_of(ep_p[drive].erase_state) != 100)
        return result;
    end_sanitize(drive);
    return result;
}

void erase_set_fail_sanitize_drive(u32 drive)
{
    erase_update_sanitize_needed();
    erase_progress& progress = ep_p[drive];
    progress.erase_state = static_cast<u16>((progress.erase_state & KEEP_ON_FAILURE) | FAILED_WORD);
    forget_sanitize(drive);
    pdd[drive].reconfigure_cache = true;
    drive_go_offline(static_cast<u8>(drive), ERASE_OFFLINE_REASON);
    update_drive_leds(drive);
}

void erase_clear_sanitize_params(u32 drive)
{
    if (!is_drive_params_set_for_sanitizing(drive))
        return;
    section_guard guard;
    clear_sanitize_fields(drive);
    forget_sanitize(drive);
    ep_p[drive].erase_state = 0;
    erase_update_sanitize_needed();
    erase_store_word(drive);
}
