// Sense data from ATA status and error registers.
#include "pal_ahci/sense.h"

#include "os/kernel_log.h"

namespace {

constexpr u8 ASCQ_MEDIUM_REMOVAL_REQUEST = 0x01;

struct sense_code {
    u8 key;
    u8 asc = ASC_NONE;
    u8 ascq = 0;
};

// The first that matches holds.
constexpr struct {
    u8 error;
    sense_code code;
} ERROR_CODES[] = {
    {ATA_ERROR_NO_MEDIUM, {SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT}},
    {ATA_ERROR_UNCORRECTABLE, {SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR}},
    {ATA_ERROR_ID_NOT_FOUND, {SENSE_MEDIUM_ERROR, ASC_RECORD_NOT_FOUND}},
    {ATA_ERROR_ABORTED, {SENSE_ABORTED_COMMAND}},
    {ATA_ERROR_MEDIUM_CHANGED, {SENSE_UNIT_ATTENTION, ASC_MEDIUM_MAY_HAVE_CHANGED}},
    {ATA_ERROR_CHANGE_REQUESTED, {SENSE_UNIT_ATTENTION, ASC_OPERATOR_REQUEST, ASCQ_MEDIUM_REMOVAL_REQUEST}},
};

sense_code code_of(const ata_failure& failure)
{
    if (failure.status & ATA_STATUS_DEVICE_FAULT)
        return {SENSE_HARDWARE_ERROR, ASC_INTERNAL_TARGET_FAILURE};
    for (const auto& [error, code] : ERROR_CODES) {
        if ((failure.status & ATA_STATUS_ERROR) && (failure.error & error))
            return code;
    }
    // An error of the link or the host bus, of which the drive may know nothing.
    return {SENSE_ABORTED_COMMAND};
}

fixed_sense_data fixed_sense(sense_code code)
{
    return {.response_code = SENSE_FIXED,
            .key = code.key,
            .additional_length = sizeof(fixed_sense_data) - SENSE_HEADER_SIZE,
            .asc = code.asc,
            .ascq = code.ascq};
}

descriptor_sense_data descriptor_sense(sense_code code, u64 block)
{
    constexpr u8 DESCRIPTOR_SIZE = sizeof(descriptor_sense_data) - SENSE_HEADER_SIZE;
    constexpr u8 DESCRIPTOR_HEADER_SIZE = 2;
    return {.response_code = SENSE_DESCRIPTOR | SENSE_INFORMATION_VALID,
            .key = code.key,
            .asc = code.asc,
            .ascq = code.ascq,
            .additional_length = DESCRIPTOR_SIZE,
            .descriptor_length = DESCRIPTOR_SIZE - DESCRIPTOR_HEADER_SIZE,
            .information_flags = SENSE_INFORMATION_VALID,
            .information = block};
}

} // namespace

bool fail_request(physical_request& request, u8 iop_error)
{
    request.driver_status = REQUEST_FAILED;
    request.iop_error = iop_error;
    return false;
}

void set_check_condition(physical_request& request)
{
    fail_request(request, IOP_DEVICE_STATUS);
    request.iop_scsi_status = IOP_STATUS_CHECK_CONDITION;
}

bool reject_request(physical_request& request)
{
    set_check_condition(request);
    request.iop_sense.fixed = fixed_sense({SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB});
    return false;
}

void PAL_AHCI_SatHandleError(const PortInfo& port, const ata_failure& failure, physical_request& request)
{
    set_check_condition(request);
    if (port.descriptor_sense) {
        request.iop_sense.descriptor = descriptor_sense(code_of(failure), failure.block);
        return;
    }
    // Fixed-format sense has room for 32 bits of the block's number only.
    if (failure.from_log)
        DEBUG_ASSERT_AS(failure.block >> 32 == 0, "!pNcqErrorLog->LBA_39_32 && !pNcqErrorLog->LBA_47_40");
    else
        DEBUG_ASSERT_AS(failure.block >> 32 == 0, "!pFIS->LBAHighExp && !pFIS->LBAMidExp");
    fixed_sense_data& sense = request.iop_sense.fixed;
    sense = fixed_sense(code_of(failure));
    sense.response_code |= SENSE_INFORMATION_VALID;
    sense.information = static_cast<u32>(failure.block);
}
