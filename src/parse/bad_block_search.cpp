// The search runs with the drive's read-ahead off, so that each error belongs to the one block that was asked for.
#include "parse/bad_block_search.h"

#include "core/command_means.h"
#include "core/drive_cache.h"
#include "core/drive_params.h"
#include "core/sense_info.h"
#include "log/log.h"
#include "parse/recover.h"
#include "scsi/cdb.h"
#include "util/bits.h"

namespace {

void set_read_ahead(u32 drive, bool on)
{
    drive_params[drive].disable_read_ahead = !on;
    configure_drive_cache(drive, recover_physical, recovery_non_xor_buffer);
}

bool is_unreadable(u32 drive, u64 block)
{
    const command_means means(recover_physical, recover_logical, recovery_non_xor_buffer);
    means.run(drive, {.opcode = block > UINT32_MAX ? SCSI_READ_16 : SCSI_READ_10, .lba = block, .length = SECTOR_SIZE});
    const sense_info sense = get_sense_info(means.physical);
    return sense.key == SENSE_MEDIUM_ERROR && sense.asc == ASC_UNRECOVERED_READ_ERROR;
}

void enter_block(physical_request& request, u64 block)
{
    iop_sense_data& data = request.iop_sense;
    if ((data.fixed.response_code & SENSE_RESPONSE_MASK) < SENSE_DESCRIPTOR) {
        if (block <= UINT32_MAX) {
            data.fixed.response_code |= SENSE_INFORMATION_VALID;
            data.fixed.information = block;
            return;
        }
        // Cut to 32 bits, it would name another block.
        const sense_info sense = get_sense_info(request);
        data.descriptor = {
            .response_code = SENSE_DESCRIPTOR,
            .key = sense.key,
            .asc = sense.asc,
            .ascq = sense.ascq,
            .additional_length = sizeof(descriptor_sense_data) - SENSE_HEADER_SIZE,
            .descriptor_length = sizeof(descriptor_sense_data) - offsetof(descriptor_sense_data, information_flags),
        };
    }
    data.descriptor.information_flags |= SENSE_INFORMATION_VALID;
    data.descriptor.information = block;
}

} // namespace

void find_unreadable_block(physical_request& request)
{
    const u32 drive = request.actual_drive;
    const cdb_range range = scsi_cdb_to_lba(request.cdb);
    const bool had_read_ahead = !drive_params[drive].disable_read_ahead;

    set_read_ahead(drive, false);
    for (u64 block = range.block; block < range.block + range.count && drive_params[drive].drive_present; block++) {
        if (is_unreadable(drive, block)) {
            enter_block(request, block);
            sob_alert(unchecked_format("PR 0x%08p D%03u Unrecovered read LBA=0x%llX\n"), &request, drive, block);
            break;
        }
    }
    set_read_ahead(drive, had_read_ahead);
}
