// Enters failed requests in their drive's error ring, and counts them by kind.
#include "parse/drive_errors.h"

#include "core/drive_params.h"
#include "core/reset_recovery.h"
#include "core/sense_info.h"
#include "monitor/monitor.h"
#include "os/section.h"
#include "parse/error_classes.h"
#include "parse/event.h"
#include "platform/string.h"
#include "ris/queries.h"
#include "scsi/cdb.h"

bool mp_data_has_been_read;

namespace {

constexpr u32 STARTUP_ERRORS = 64;
constexpr u8 ERRORS_WORTH_A_SAVE = 21;
constexpr u16 HOURLY_MONITOR_INTERVAL = 60;
constexpr u8 IOP_UNEXPECTED_DISCONNECT = 19;
constexpr u8 ASCQ_ENDURANCE_LIMIT_MET = 0x73;
constexpr u8 SERVICE_LONG_16 = 0x11; // of READ LONG and of WRITE LONG

// The drive has moved the block by itself.
constexpr struct {
    u8 asc;
    u8 ascq;
} AUTO_REALLOCATIONS[] = {
    {ASC_WRITE_ERROR, 0x01},           {ASC_RECORD_NOT_FOUND, 0x06},   {ASC_SYNC_MARK_ERROR, 0x03},
    {ASC_RECOVERED_WITHOUT_ECC, 0x06}, {ASC_RECOVERED_WITH_ECC, 0x02},
};

// Here `reference_time` holds the drive's number.
drive_error_entry save_drive_error_entries[STARTUP_ERRORS];
u32 save_error_count;

bool same_entry(const drive_error_entry& a, const drive_error_entry& b)
{
    return vmk_Memcmp(&a, &b, sizeof(a)) == 0;
}

// A host that offers more room than a drive's answer needs has made no error.
bool is_harmless_underrun(const physical_request& request)
{
    return request.iop_error == IOP_DATA_UNDERRUN && request.originator_code == ORIG_PASS_THROUGH &&
           !is_drive_read(request) && !is_drive_write(request);
}

// The answers of a healthy drive.
bool is_expected_status(const physical_request& request, const sense_info& sense)
{
    if (request.iop_scsi_status == IOP_STATUS_TASK_SET_FULL)
        return true;
    if (request.logical == bus_reset_recovery_logical && sense.key == SENSE_UNIT_ATTENTION &&
        sense.asc == ASC_RESET_OCCURRED)
        return true;

    switch (request.cdb[0]) {
    case SCSI_TEST_UNIT_READY:
        return sense.key == SENSE_NOT_READY;
    case SCSI_MODE_SENSE_6:
        return sense.key == SENSE_ILLEGAL_REQUEST &&
               (view_as<page6_cdb>(request.cdb).page & MODE_PAGE_CODE_MASK) == MODE_PAGE_EXCEPTIONS;
    case SCSI_ATA_PASS_THROUGH_12:
    case SCSI_ATA_PASS_THROUGH_16:
        return sense.key == SENSE_RECOVERED_ERROR;
    case SCSI_READ_BUFFER:
        return sense.key == SENSE_ILLEGAL_REQUEST;
    default:
        return false;
    }
}

drive_error_entry describe(const physical_request& request, const sense_info& sense)
{
    const u64 block = sense.information_valid ? sense.information : scsi_cdb_to_lba(request.cdb).block;
    drive_error_entry entry = {
        .error_type = DRIVE_ERROR_OTHER,
        .scsi_operation = request.cdb[0],
        .scsi_status = request.iop_scsi_status,
        .cam_status = request.iop_error,
        .block = static_cast<u32>(block),
        .additional_info = static_cast<u16>(block >> 32),
    };
    if (request.iop_error != IOP_DEVICE_STATUS)
        return entry;

    entry.error_type = DRIVE_ERROR_WITH_SENSE;
    entry.sense_key = sense.key;
    entry.sense_code = sense.asc;
    entry.qualifier = sense.ascq;
    entry.block_valid = sense.information_valid;
    // An unusual response code, such as that of a deferred error, rides above the valid bit.
    const u8 response = request.iop_sense.fixed.response_code & SENSE_RESPONSE_MASK;
    if (response != SENSE_FIXED && response != SENSE_DESCRIPTOR)
        entry.block_valid |= response << 1;
    return entry;
}

void add_to_ring(u32 drive, drive_error_entry entry)
{
    drive_parameters& record = drive_params[drive];
    const u32 slot = record.error_log_next % DRIVE_ERROR_LOG_ENTRIES;
    const u32 previous = (slot + DRIVE_ERROR_LOG_ENTRIES - 1) % DRIVE_ERROR_LOG_ENTRIES;
    entry.reference_time = record.mp_saved.service_minutes;
    if (record.errors_logged != 0 && same_entry(record.error_log[previous], entry))
        return;

    record.error_log[slot] = entry;
    if (record.errors_logged != UINT32_MAX) {
        record.errors_logged++;
        record.error_log_next = (slot + 1) % DRIVE_ERROR_LOG_ENTRIES;
    }
    if (++record.errors_logged_since_last_mp_save >= ERRORS_WORTH_A_SAVE && global_ris != nullptr &&
        global_ris->ctlr.monitor_interval == HOURLY_MONITOR_INTERVAL)
        mp_save_needed_due_to_drive_errors = true;
}

void keep_for_later(u32 drive, drive_error_entry entry)
{
    entry.reference_time = drive;
    if (save_error_count < STARTUP_ERRORS &&
        (save_error_count == 0 || !same_entry(save_drive_error_entries[save_error_count - 1], entry)))
        save_drive_error_entries[save_error_count++] = entry;
}

// ---- Counting ----

bool is_long_16(const physical_request& request, u8 opcode)
{
    return request.cdb[0] == opcode && (view_as<rw16_cdb>(request.cdb).flags & SERVICE_ACTION_MASK) == SERVICE_LONG_16;
}

void count_by_direction(const physical_request& request, monitor_parameter for_reads, monitor_parameter for_writes)
{
    if (is_drive_read(request) || is_one_of(request.cdb[0], {SCSI_READ_6, SCSI_READ_LONG_10}) ||
        is_long_16(request, SCSI_SERVICE_ACTION_IN_16))
        mp_add(request.actual_drive, for_reads, 1);
    else if (is_drive_write(request) || is_one_of(request.cdb[0], {SCSI_WRITE_6, SCSI_WRITE_LONG_10}) ||
             is_long_16(request, SCSI_SERVICE_ACTION_OUT_16))
        mp_add(request.actual_drive, for_writes, 1);
}

void count_reallocation(const physical_request& request, const sense_info& sense)
{
    for (const auto& code : AUTO_REALLOCATIONS) {
        if (code.asc != sense.asc || code.ascq != sense.ascq)
            continue;
        mp_add(request.actual_drive, MP_REALLOCATED_SECTORS, 1);
        const logical_request* logical = request.logical;
        if (logical != nullptr && logical->request_type == REQ_SURFACE_SCAN && logical->layout != nullptr)
            logical->layout->blocks_reassigned++;
    }
}

void count_recovered_error(const physical_request& request, const sense_info& sense)
{
    if (sense.asc == ASC_RECOVERED_WITH_ECC)
        mp_add(request.actual_drive, MP_READS_CORRECTED, 1);
    else if (sense.asc == ASC_FAILURE_PREDICTED)
        set_smart_trip_detected(request.actual_drive, sense.ascq);
    else if (sense.asc == ASC_RECOVERED_WITHOUT_ECC)
        mp_add(request.actual_drive, MP_READS_RETRIED, 1);
    else
        count_by_direction(request, MP_READS_RETRIED, MP_WRITES_RECOVERED);
}

void count_by_sense(const physical_request& request, const sense_info& sense)
{
    const u32 drive = request.actual_drive;
    const bool about_medium = sense.key == SENSE_MEDIUM_ERROR || sense.key == SENSE_DATA_PROTECT;
    if (sense.key == SENSE_RECOVERED_ERROR)
        count_recovered_error(request, sense);
    else if (sense.key == SENSE_NOT_READY && request.cdb[0] != SCSI_TEST_UNIT_READY)
        mp_add(drive, MP_NOT_READY_FAILURES, 1);
    else if (sense.key == SENSE_HARDWARE_ERROR && sense.asc != ASC_POSITIONING_ERROR)
        mp_add(drive, MP_HARDWARE_ERRORS, 1);
    else if (sense.key == SENSE_ABORTED_COMMAND && is_link_fault(sense.asc))
        mp_add(drive, MP_BUS_FAULTS, 1);
    else if (about_medium && (is_seek_fault(sense.asc) || is_medium_fault(sense.asc)))
        mp_add(drive, MP_MEDIA_FAILURES, 1);
    else if (about_medium && is_block_fault(sense.asc))
        count_by_direction(request, MP_HARD_READ_ERRORS, MP_HARD_WRITE_ERRORS);
}

} // namespace

void log_drive_error(const physical_request& request)
{
    const u32 drive = request.actual_drive;
    const sense_info sense = get_sense_info(request);
    if (request.iop_error == IOP_OK || is_harmless_underrun(request) ||
        (request.iop_error == IOP_DEVICE_STATUS && is_expected_status(request, sense)))
        return;
    if (drive >= MAX_DRIVES || !drive_params[drive].drive_present)
        return;

    if (mp_data_has_been_read)
        add_to_ring(drive, describe(request, sense));
    else
        keep_for_later(drive, describe(request, sense));
}

void retrieve_startup_errors()
{
    section_guard guard;
    mp_data_has_been_read = true;
    for (const drive_error_entry& entry : std::span(save_drive_error_entries, save_error_count))
        add_to_ring(entry.reference_time, entry);
    save_error_count = 0;
}

void monitor_stats(physical_request& request)
{
    const u8 error = request.iop_error;
    if (request.actual_drive >= MAX_DRIVES || is_harmless_underrun(request))
        return;

    if (is_one_of(error, {IOP_PARITY_ERROR, IOP_DATA_OVERRUN, IOP_UNEXPECTED_DISCONNECT, IOP_PROTOCOL_ERROR,
                          IOP_DATA_UNDERRUN})) {
        mp_add(request.actual_drive, MP_BUS_FAULTS, 1);
    } else if (is_one_of(error, {IOP_ABORTED, IOP_BUS_RESET, IOP_DEVICE_RESET, IOP_TERMINATED_EXTERNALLY})) {
        if ((request.abort_on_timeout & TIMEOUT_EXPIRED) != 0)
            request.iop_error = IOP_COMMAND_TIMEOUT;
    } else if (has_sense_data(request)) {
        const sense_info sense = get_sense_info(request);
        count_reallocation(request, sense);
        count_by_sense(request, sense);
    }
}

void set_smart_trip_detected(u32 drive, u8 ascq)
{
    drive_parameters& record = drive_params[drive];
    mp_add(drive, MP_SMART_ERRORS, 1);
    record.predictive_failure_detected = record.predictive_failure_save_tray_data = true;
    record.predictive_failure_ascq = ascq;
    predictive_failure_service_needed = true;

    if (ascq == ASCQ_ENDURANCE_LIMIT_MET &&
        (record.ssd_gas_gauge_flags & (SSD_REPORTS_WEAR | SSD_WORN_OUT)) == SSD_REPORTS_WEAR) {
        record.ssd_gas_gauge_flags |= SSD_WORN_OUT;
        log_event(EVENT_DRIVE_WORN_OUT, drive, DRIVE_FAIL_PREDICTIVE, configured(drive), spared(drive),
                  record.position_word());
    }
}
