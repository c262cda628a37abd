#include "pal/error_print.h"

#include "bkgnd/erase.h"
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/reset_recovery.h"
#include "core/sense_info.h"
#include "log/decode.h"
#include "log/log.h"
#include "log/serial_output.h"
#include "os/section.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "ris/drive_state.h"
#include "util/bits.h"
#include "util/dump.h"
#include "wire/scsi_pages.h"

namespace {

// Collects the pieces of a text, and writes them out whenever it has more than a line's worth.
class sense_writer {
public:
    PRINTF_LIKE(2, 3) void add(const char* format, ...)
    {
        va_list arguments;
        va_start(arguments, format);
        length_ += vmk_Vsnprintf(text_ + length_, sizeof(text_) - length_, format, arguments);
        va_end(arguments);
        if (length_ > FLUSH_LENGTH)
            flush();
    }

    void flush()
    {
        if (length_ == 0)
            return;
        if (verbose_drive_failure)
            UART_Print("%s", text_);
        else
            sob_put_data(length_, text_);
        length_ = 0;
    }

private:
    static constexpr u32 FLUSH_LENGTH = 100; // no piece is longer than that

    char text_[LOG_LINE_SIZE];
    u32 length_ = 0;
};

bool is_from_host(const physical_request& request)
{
    return request.logical->request_type & REQ_HOST_COMMAND;
}

bool is_from_host_to_non_disk(const physical_request& request)
{
    return is_from_host(request) && drive_params[request.actual_drive].non_disk_device_present;
}

bool asks_whether_sanitize_is_supported(const physical_request& request)
{
    const auto& cdb = view_as<report_opcodes_cdb>(request.cdb);
    return cdb.opcode == SCSI_MAINTENANCE_IN && cdb.service_action == SERVICE_REPORT_SUPPORTED_OPCODES &&
           cdb.requested_opcode == SCSI_SANITIZE;
}

bool is_effect_of_reset(const physical_request& request, const sense_info& sense)
{
    u8 error = request.iop_error;
    if (bus_reset_occurred && (error == IOP_BUS_RESET || error == IOP_DEVICE_RESET || error == IOP_ABORTED))
        return true;
    return pdd[request.actual_drive].reset_hold && sense.key == SENSE_UNIT_ATTENTION && sense.asc == ASC_RESET_OCCURRED;
}

// Questions that many devices cannot answer, or not yet.
bool is_failed_probe(const physical_request& request, const sense_info& sense)
{
    switch (request.cdb[0]) {
    case SCSI_INQUIRY:
        return is_from_host(request) || (view_as<inquiry_cdb>(request.cdb).page == VPD_BLOCK_CHARACTERISTICS &&
                                         sense.key == SENSE_ILLEGAL_REQUEST);
    case SCSI_TEST_UNIT_READY:
        return sense.key == SENSE_NOT_READY ||
               (is_from_host_to_non_disk(request) && sense.asc == ASC_MEDIUM_NOT_PRESENT);
    case SCSI_MODE_SENSE_6:
        return true;
    case SCSI_SERVICE_ACTION_IN_16:
        return (view_as<rw16_cdb>(request.cdb).flags & SERVICE_ACTION_MASK) == SERVICE_READ_CAPACITY_16;
    default:
        return false;
    }
}

void print_blocks(const physical_request& request, const sense_info& sense)
{
    bool is_long = request.cdb[0] == SCSI_READ_16 || request.cdb[0] == SCSI_WRITE_16;
    const auto& long_cdb = view_as<rw16_cdb>(request.cdb);
    const auto& short_cdb = view_as<rw10_cdb>(request.cdb);
    u64 block = is_long ? long_cdb.block.get() : short_cdb.block.get();
    u32 count = is_long ? long_cdb.count.get() : short_cdb.count.get();

    const drive_parameters& drive = drive_params[request.actual_drive];
    if (sense.key == SENSE_MEDIUM_ERROR && sense.asc == ASC_UNRECOVERED_READ_ERROR) {
        UART_Print(" LBA=0x%llX Cnt=0x%X\n", block, count);
    } else if (sense.key == SENSE_ILLEGAL_REQUEST && sense.asc == ASC_BLOCK_OUT_OF_RANGE) {
        UART_Print(" LBA=0x%llX Cnt=0x%X DrvCap=0x%llX %s=0x%llX\n", block, count, drive.drive_blocks,
                   is_long ? "LBA" : "MetaLBA", drive.metadata_base);
    }
}

} // namespace

void print_drive_error(const physical_request& request)
{
    sense_info sense = get_sense_info(request);
    bool check_condition = request.iop_scsi_status == IOP_STATUS_CHECK_CONDITION;
    if (asks_whether_sanitize_is_supported(request) && sense.key == SENSE_ILLEGAL_REQUEST)
        return;
    if (check_condition && sense.key != SENSE_NOT_READY && !is_from_host_to_non_disk(request))
        print_sense_data(request);
    if (is_effect_of_reset(request, sense) || is_failed_probe(request, sense) ||
        erase_kcq_sanitize_in_progress(sense.key, sense.asc, sense.ascq))
        return;

    printPhysReqFailure(request, request.actual_drive);
    if (request.pal.PLErrLog != 0)
        UART_Print("  PLLog=0x%X\n", request.pal.PLErrLog);
    if (!check_condition) {
        UART_Print("\n");
        return;
    }
    printScsiKCQ(sense.key, sense.asc, sense.ascq);
    print_blocks(request, sense);
    if (sense.key == SENSE_ILLEGAL_REQUEST && request.cdb_length != 0) {
        UART_Print(" Bad CDB:\n");
        dump_hex(request.cdb, min<u32>(request.cdb_length, sizeof(request.cdb)), 0);
    }
}

void print_sense_data(const physical_request& request)
{
    constexpr u32 BYTES_PER_LINE = IOP_SENSE_SIZE / 2;

    section_guard guard;
    sense_writer out;
    out.add("Drive SN: %s\n", drive_params[request.actual_drive].serial_number);
    if (request.cdb_length != 0)
        out.add("CDB=0x");
    for (u32 i = 0; i < min<u32>(request.cdb_length, sizeof(request.cdb)); i++)
        out.add("%02X", request.cdb[i]);
    out.add("\nCC Sense Data--");
    for (u32 i = 0; i < IOP_SENSE_SIZE; i++) {
        if (i % BYTES_PER_LINE == 0)
            out.add("\n%02X:", i);
        out.add(" %02X", request.iop_sense.bytes[i]);
    }
    out.add("\n");
    out.flush();
}
