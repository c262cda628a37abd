// The media error log: a fixed table of the blocks that drives could not read or write, scanned linearly.
//
// Every access to the table is inside the firmware-wide section, for the completion and send paths use it from any
// context. The re-test blocks on its commands with the table unlocked, and trusts a result only while the entry still
// carries MEF_RETESTING.
#include "bkgnd/rebuild.h"
#include "core/command_means.h"
#include "core/drive_params.h"
#include "core/schedule.h"
#include "core/sense_info.h"
#include "core/stripe_lock.h"
#include "log/log.h"
#include "os/atomic.h"
#include "os/clock.h"
#include "os/section.h"
#include "pal/manager.h"
#include "parse/media_errors.h"
#include "parse/recover.h"
#include "raid/geometry.h"
#include "ris/drive_state.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "scsi/cdb.h"
#include "scsi/command_table.h"
#include "util/bits.h"

// A used entry has a nonzero count. The media_error_count of each drive must equal the number of
// used entries that name it, because several methods skip the scan when it is 0. So an entry is
// filled, freed or handed to another drive only together with a change of the counter.
media_error_entry media_error_log[MEDIA_ERROR_ENTRIES];
// Set when an error found no room, to print that message once rather than for each error; freeing
// any entry clears it.
bool media_error_log_full;

namespace {

bool is_used(const media_error_entry& entry)
{
    return entry.count != 0;
}

// The info field means something only with MEF_INFO_VALID, so it must not be compared without
// looking at the flag.
bool holds_info(const media_error_entry& entry, u64 block)
{
    return (entry.flags & MEF_INFO_VALID) != 0 && entry.info == block;
}

// The caller holds the section and has checked that the entry is used; freeing a free one would
// take the drive's counter down twice. Clearing the flags also drops MEF_RETESTING, which tells a
// running re-test that the entry is no longer its own.
void free_entry(media_error_entry& entry)
{
    UART_Print("Clear media error D%03u block=0x%llX info=0x%llX count=%u flags=0x%X\n", entry.drive, entry.block,
               entry.info, entry.count, entry.flags);
    drive_params[entry.drive].media_error_count--;
    entry.count = 0;
    entry.flags = 0;
    media_error_log_full = false;
}

// Raises the counter for the new drive, so a caller that overwrites a used entry must first lower
// the counter of the drive it belonged to. The flags are replaced, not merged: unless the new ones
// include MEF_RETESTING, a re-test under way loses its claim.
void fill_entry(media_error_entry& entry, u32 drive, u64 block, u64 info, u32 count, u8 flags)
{
    entry = {.count = count, .drive = drive, .flags = flags, .block = block, .info = info};
    drive_params[drive].media_error_count++;
    UART_Print("Logging media error, D%03u block=0x%llX info=0x%llX count=%u flags=0x%X\n", drive, block, info, count,
               flags);
}

// Verify commands are left out, so log_media_error does not log their errors, although
// short_circuit_ure does answer verifies from the log.
bool is_block_transfer(u8 opcode)
{
    return opcode == SCSI_READ_10 || opcode == SCSI_WRITE_10 || opcode == SCSI_READ_16 || opcode == SCSI_WRITE_16;
}

bool is_read_or_verify(u8 opcode)
{
    return opcode == SCSI_READ_10 || opcode == SCSI_READ_16 || opcode == SCSI_VERIFY_10 || opcode == SCSI_VERIFY_16;
}

bool is_any_write(u8 opcode)
{
    return opcode == SCSI_WRITE_10 || opcode == SCSI_WRITE_AND_VERIFY_10 || opcode == SCSI_WRITE_16 ||
           opcode == SCSI_WRITE_AND_VERIFY_16;
}

// The first used entry of the drive whose info lies in the range, and is known to be unreadable.
const media_error_entry* known_ure_in(u32 drive, u64 block, u64 count)
{
    // The caller must hold the section for as long as it uses the returned pointer, since the
    // entry can be freed or refilled once the section is left.
    for (const media_error_entry& entry : media_error_log) {
        constexpr u8 known = MEF_INFO_VALID | MEF_URE;
        // One unsigned comparison tests both ends. For block 100 and count 8, info 103 gives 3 and
        // matches, while info 99 wraps to a huge number and does not. A count of 0 matches
        // nothing.
        if (is_used(entry) && entry.drive == drive && (entry.flags & known) == known && entry.info - block < count)
            return &entry;
    }
    return nullptr;
}

// A medium error of the unreadable block, as the drive itself would have reported it.
void answer_as_medium_error(physical_request& request, u64 info)
{
    request.driver_status = REQUEST_FAILED;
    request.iop_error = IOP_DEVICE_STATUS;
    request.iop_scsi_status = IOP_STATUS_CHECK_CONDITION;
    request.reject_code = 0;
    iop_sense_data& sense = request.iop_sense;
    // Cleared first, so that nothing of an earlier answer shows through in the fields that are not
    // set here.
    sense = {};
    // The information field of fixed sense data has 32 bits. A block from 0x100000000 up needs the
    // descriptor format, whose field has 64.
    if (info <= UINT32_MAX) {
        sense.fixed.response_code = SENSE_FIXED | SENSE_INFORMATION_VALID;
        sense.fixed.key = SENSE_MEDIUM_ERROR;
        sense.fixed.information = static_cast<u32>(info);
        // Counts the bytes that follow the length field, which start at command_specific.
        sense.fixed.additional_length = sizeof(fixed_sense_data) - offsetof(fixed_sense_data, command_specific);
        sense.fixed.asc = ASC_UNRECOVERED_READ_ERROR;
        sense.fixed.ascq = ASCQ_KNOWN_BAD_BLOCK;
        return;
    }
    sense.descriptor = {
        .response_code = SENSE_DESCRIPTOR,
        .key = SENSE_MEDIUM_ERROR,
        .asc = ASC_UNRECOVERED_READ_ERROR,
        .ascq = ASCQ_KNOWN_BAD_BLOCK,
        .additional_length = sizeof(descriptor_sense_data) - offsetof(descriptor_sense_data, descriptor_type),
        .descriptor_type = 0,
        .descriptor_length = sizeof(descriptor_sense_data) - offsetof(descriptor_sense_data, information_flags),
        .information_flags = SENSE_INFORMATION_VALID,
        .information = info,
    };
}

} // namespace

// Logs an error once per place: a matching entry is updated, otherwise a free one is taken,
// otherwise one marked unfixable is given up. If there is none of these, the error is dropped.
void log_bad_block(u32 drive, u64 block, u64 info, u32 count, u8 flags)
{
    if (drive >= MAX_DRIVES)
        return;
    section_guard guard;
    const drive_parameters& params = drive_params[drive];
    if (!params.drive_present)
        return;
    // An address past the end of the drive could never be tested, so it gets no entry.
    if (block >= params.drive_blocks) {
        UART_Print("LBB not logging block 0x%llX since D%03u only has 0x%llX blocks (MEF=0x%X)\n", block, drive,
                   params.drive_blocks, flags);
        return;
    }

    media_error_entry* free = nullptr;
    media_error_entry* unfixable = nullptr;
    media_error_entry* match = nullptr;
    // The scan runs to the end even after a free entry turns up, because a match may lie behind
    // it, and logging the same place twice must be avoided.
    for (media_error_entry& entry : media_error_log) {
        if (!is_used(entry)) {
            free = free != nullptr ? free : &entry;
            continue;
        }
        if ((entry.flags & MEF_UNFIXABLE) != 0 && unfixable == nullptr)
            unfixable = &entry;
        // Two ways to be the same error: the same range was transferred, or the entry's valid info
        // names the same block. The second catches one bad block met by commands with different
        // ranges.
        if (match == nullptr && entry.drive == drive &&
            ((entry.block == block && entry.count == count) ||
             ((entry.flags & MEF_INFO_VALID) != 0 && entry.info == info)))
            match = &entry;
    }

    media_error_entry* target = match;
    if (match != nullptr) {
        // Only a flag the entry lacks is worth a rewrite. An entry with MEF_MEDIUM_ERROR is
        // rewritten when MEF_URE arrives too; the same error again changes nothing, so a re-test
        // in progress is not disturbed.
        if ((flags & ~match->flags & (MEF_MEDIUM_ERROR | MEF_URE)) == 0)
            return;
        // fill_entry counts the entry again; without this step an update would count it twice.
        drive_params[drive].media_error_count--;
    } else if (free != nullptr) {
        target = free;
    } else if (unfixable != nullptr) {
        target = unfixable;
        // The entry may belong to another drive, so that drive's counter is lowered, and this must
        // happen before fill_entry overwrites the drive number.
        drive_params[unfixable->drive].media_error_count--;
        UART_Print("Re-used CNF media log entry, was for D%03u info=0x%llX\n", unfixable->drive, unfixable->info);
    } else {
        if (!media_error_log_full) {
            UART_Print("NO ROOM to log media error, D%03u block=0x%llX info=0x%llX count=%u flags=0x%X\n", drive, block,
                       info, count, flags);
            UART_Print("(NO ROOM logging paused)\n");
            media_error_log_full = true;
        }
        return;
    }
    fill_entry(*target, drive, block, info, count, flags);
}

// Looks at the sense data of a read or write that a drive answered with a device status.
// Pass-through requests are not logged. What counts is a recovered error or a medium error that
// remappable_media_error accepts.
void log_media_error(const physical_request& request)
{
    if (request.iop_error != IOP_DEVICE_STATUS || request.originator_code == ORIG_PASS_THROUGH ||
        !is_block_transfer(request.cdb[0]))
        return;
    const sense_info sense = get_sense_info(request);
    const bool medium = sense.key == SENSE_MEDIUM_ERROR && remappable_media_error(sense.asc);
    if (sense.key != SENSE_RECOVERED_ERROR && !medium)
        return;
    // A medium error that names no block is not logged, but a recovered error without one is,
    // under the range of its command and with no flags set.
    if (medium && !sense.information_valid)
        return;

    const u32 drive = request.actual_drive;
    const cdb_range range = scsi_cdb_to_lba(request.cdb);
    u8 flags = medium ? u8{MEF_MEDIUM_ERROR} : u8{0};
    if (sense.information_valid) {
        flags |= MEF_INFO_VALID;
        // Only then is the named block sure to be the one that cannot be read.
        const bool searched_singly = range.count == 1 && drive_params[drive].disable_read_ahead;
        if (medium && (pal_device(drive).DevType == DEV_SAS || searched_singly))
            flags |= MEF_URE;
    }
    log_bad_block(drive, range.block, sense.information, range.count, flags);
}

bool known_bad_block(u32 drive, u64 block)
{
    // The guard holds for the whole return expression, so the counter and the table are read as
    // one state.
    section_guard guard;
    return drive_params[drive].media_error_count != 0 && known_ure_in(drive, block, 1) != nullptr;
}

bool marked_bad_block(u32 drive, u64 block)
{
    section_guard guard;
    if (drive_params[drive].media_error_count == 0)
        return false;
    // Unlike known_bad_block, this asks for MEF_MARKED_BAD and does not require MEF_URE.
    for (const media_error_entry& entry : media_error_log) {
        if (is_used(entry) && entry.drive == drive && holds_info(entry, block) && (entry.flags & MEF_MARKED_BAD) != 0)
            return true;
    }
    return false;
}

// An unfixable entry is skipped by choose_entry and is the first to be given up when the table is
// full. Entries without valid info are not matched, and every entry that names the block is
// marked.
void mark_media_error_unfixable(u32 drive, u64 block)
{
    section_guard guard;
    for (media_error_entry& entry : media_error_log) {
        if (is_used(entry) && entry.drive == drive && holds_info(entry, block))
            entry.flags |= MEF_UNFIXABLE;
    }
}

// Called for a range that is being written. It frees nothing: an entry loses the flags that say
// the block is bad, and stays for the re-test to decide.
void delete_media_errors(u32 drive, u64 block, u32 count)
{
    section_guard guard;
    if (drive_params[drive].media_error_count == 0)
        return;
    constexpr u8 repaired = MEF_UNFIXABLE | MEF_URE | MEF_MARKED_BAD;
    for (media_error_entry& entry : media_error_log) {
        if (!is_used(entry) || entry.drive != drive || (entry.flags & repaired) == 0)
            continue;
        const bool by_info = (entry.flags & MEF_INFO_VALID) != 0;
        // With valid info only the named block counts. For an entry of blocks 1000 to 1063 with
        // info 1010, a write of 1000 to 1007 changes nothing, while a write of 1008 to 1015 clears
        // the flags.
        const u64 start = by_info ? entry.info : entry.block;
        const u64 length = by_info ? 1 : entry.count;
        if (!ranges_overlap(start, length, block, count))
            continue;
        UART_Print("Marking media error fixed (will re-test in bkgnd), D%03u block=0x%llX info=0x%llX\n", drive,
                   entry.block, entry.info);
        // Without MEF_URE, reads go to the drive again instead of being answered from the log;
        // without MEF_UNFIXABLE, choose_entry may pick the entry again.
        entry.flags &= ~repaired;
    }
}

void delete_all_media_errors(u32 drive)
{
    section_guard guard;
    for (media_error_entry& entry : media_error_log) {
        // free_entry lowers this counter, so testing it in each round ends the scan as soon as the
        // drive's last entry is gone.
        if (drive_params[drive].media_error_count == 0)
            break;
        if (is_used(entry) && entry.drive == drive)
            free_entry(entry);
    }
}

void clear_media_error_entry(media_error_entry& entry)
{
    section_guard guard;
    // Checked inside the section, as the entry may have been freed since the caller looked at it,
    // and a second free would upset the counter.
    if (is_used(entry))
        free_entry(entry);
}

// Adds the counters of the drives rather than scanning the table; the two agree as long as each
// change to an entry also changes its counter.
u32 get_media_error_count()
{
    u32 sum = 0;
    for (u32 drive = 0; drive < MAX_DRIVES; drive++)
        sum += drive_params[drive].media_error_count;
    return sum;
}

// Returns true when the request has been answered from the log with a medium error, and false when
// the log has no answer. On the way it keeps the log in step with commands that change the media.
bool short_circuit_ure(physical_request& request)
{
    const u8 opcode = request.cdb[0];
    const u32 drive = request.actual_drive;
    const cdb_range range = scsi_cdb_to_lba(request.cdb);
    // This and the next test come before the pass-through check, so pass-through writes also clear
    // flags in the log, though pass-through reads are never answered from it.
    if (is_any_write(opcode)) {
        delete_media_errors(drive, range.block, range.count);
        return false;
    }
    // For these opcodes what the log knows of the drive no longer holds, so all its entries go.
    // The 10- and 16-byte reads are excluded first, which also spares them the lookup.
    if (opcode != SCSI_READ_10 && opcode != SCSI_READ_16 && scsi_short_circuit_disable_opcode(opcode)) {
        delete_all_media_errors(drive);
        return false;
    }
    if (request.originator_code == ORIG_PASS_THROUGH || !is_read_or_verify(opcode))
        return false;

    // Taken only here, because the deletions above enter the section themselves. It covers the
    // lookup and the use of the entry that it returns.
    section_guard guard;
    const media_error_entry* entry = known_ure_in(drive, range.block, range.count);
    if (entry == nullptr)
        return false;
    const u64 info = entry->info;
    answer_as_medium_error(request, info);
    const logical_request* logical = request.logical;
    UART_Print("SC-URE: p_orig=%u p_op=%u l_type=%08X D%03u block=0x%llX count=%u info=0x%llX\n",
               request.originator_code, request.operation_type, logical != nullptr ? logical->request_type : 0U, drive,
               range.block, range.count, info);
    return true;
}

// Counters and entries are cleared in one section so that they stay equal. MEF_RETESTING goes too,
// so a re-test that is waiting for its command finds its claim gone.
void chkblk_restart()
{
    section_guard guard;
    for (u32 drive = 0; drive < MAX_DRIVES; drive++)
        drive_params[drive].media_error_count = 0;
    for (media_error_entry& entry : media_error_log)
        entry = {};
    media_error_log_full = false;
}

void print_chkblk()
{
    const u32 total = get_media_error_count();
    UART_Print("CHKBLK media_error_count=%u\n", total);
    if (total == 0)
        return;
    UART_Print("Drive              Block               Info       Count Flags\n");
    UART_Print("----- ------------------ ------------------ ----------- ----\n");
    for (const media_error_entry& entry : media_error_log) {
        if (is_used(entry))
            UART_Print(" D%03u 0x%016llX 0x%016llX 0x%08X 0x%02X\n", entry.drive, entry.block, entry.info, entry.count,
                       entry.flags);
    }
    UART_Print("\n");
}

// ---- The background re-test ----

namespace {

// A copy of what the test needs, so that drive and range can be used while the table is unlocked.
// The pointer stays valid since the table is fixed, but the entry behind it can change hands, so
// its flags are checked again before it is touched.
struct retest {
    media_error_entry* entry = nullptr;
    u32 drive = 0;
    u64 block = 0;
    u64 count = 0;
    u8 unit = MAX_UNITS;
};

// The range that the entry stands for.
void take_range(retest& test, media_error_entry& entry)
{
    test.entry = &entry;
    test.drive = entry.drive;
    // Info narrows the test to the single named block; without it the whole range of the failed
    // command is suspect.
    const bool by_info = (entry.flags & MEF_INFO_VALID) != 0;
    test.block = by_info ? entry.info : entry.block;
    test.count = by_info ? 1 : entry.count;
}

// A unit that keeps data of the drive in the range, and is not waiting to be expanded.
u8 unit_over(const retest& test)
{
    for (u8 unit = 0; unit < MAX_UNITS; unit++) {
        // A unit with a pending expansion is passed over, so its entries wait until a later call.
        if (expand_pending(unit) || !drive_in_unit(test.drive, unit))
            continue;
        const unit_config& layout = current_layout(unit);
        if (ranges_overlap(layout.drive_offset, layout.blocks_per_drive, test.block, test.count))
            return unit;
    }
    return MAX_UNITS;
}

// Picks the next entry to test and marks it; false when there is none. Frees the entries of a drive that has gone.
bool choose_entry(retest& test)
{
    section_guard guard;
    if (global_ris == nullptr)
        return false;
    for (media_error_entry& entry : media_error_log) {
        // The scan starts at the top each time. An entry that could not be tested is therefore met
        // again on the next call, and MEF_UNFIXABLE is what keeps a hopeless one from blocking
        // those behind it.
        if (!is_used(entry) || (entry.flags & MEF_UNFIXABLE) != 0)
            continue;
        entry.flags |= MEF_RETESTING;
        take_range(test, entry);
        if (!drive_params[test.drive].drive_present) {
            // delete_all_media_errors enters the section itself, so it is left first. The table
            // may change in between, which is why the scan ends here instead of going on.
            guard.leave();
            delete_all_media_errors(test.drive);
            return false;
        }
        test.unit = unit_over(test);
        if (test.unit < MAX_UNITS)
            return true;
    }
    return false;
}

bool still_retesting(const retest& test)
{
    section_guard guard;
    return (test.entry->flags & MEF_RETESTING) != 0;
}

void mark_unfixable(const retest& test)
{
    section_guard guard;
    // Test and mark in one section; otherwise the entry could be refilled in between and a new
    // error would be marked unfixable.
    if ((test.entry->flags & MEF_RETESTING) != 0)
        test.entry->flags |= MEF_UNFIXABLE;
}

// Reads, writes back and reads again what it read; marks the entry unfixable when the range does not hold.
void test_range(const retest& test, const command_means& means, u32 length)
{
    // The 10-byte commands hold a 32-bit block address. Block 0xFFFFFFF8 with length 8 ends at
    // 0x100000000, so the 16-byte form is used. The write takes the same size as the read.
    const u8 read = test.block + length > UINT32_MAX ? SCSI_READ_16 : SCSI_READ_10;
    const u8 write = read == SCSI_READ_16 ? SCSI_WRITE_16 : SCSI_WRITE_10;
    constexpr u8 keep = PARAM_KEEP_UNIT | PARAM_KEEP_REQUEST_TYPE;
    const internal_cmd reading = {
        .opcode = read, .param = keep, .buffer = means.buffer, .lba = test.block, .length = length * SECTOR_SIZE};

    write_unlocked(means.logical.request_type, 0);
    const u8 first = means.run(test.drive, reading);
    // The section was not held during the read. If the entry was freed or refilled meanwhile, the
    // test stops before it writes anything.
    if (!still_retesting(test))
        return;
    // Without good data there is nothing to write back, so the range is left as it is.
    if (request_failed(first))
        return mark_unfixable(test);

    // The write puts back exactly what was read, from the same buffer. The caller's stripe lock
    // has to cover this, or a host write landing between read and write would be overwritten with
    // old data.
    internal_cmd writing = reading;
    writing.opcode = write;
    // A drive that refuses the write is failed, rather than the entry being marked.
    if (request_failed(means.run(test.drive, writing))) {
        fail_drive(test.drive, &means.physical, DRIVE_FAIL_MEDIA_RETEST);
        return;
    }
    // A recovered error is no sign of health here. Stored whole, as above: the scheduler of another task may look at
    // the request as the owner of a stripe lock.
    write_unlocked(means.logical.request_type, REQ_STRICT_ERRORS);
    if (request_failed(means.run(test.drive, reading)))
        mark_unfixable(test);
}

} // namespace

// Tests at most one entry per call: picks it, limits the range to one strip, locks the stripe row,
// runs the test and frees the entry if it passed.
void check_media_errors()
{
    retest test;
    if (!choose_entry(test))
        return;

    unit_config& layout = current_layout(test.unit);
    // Restored on both ways out once it has been changed below.
    const u32 saved_lock_unit = background_stripe_lock_unit;
    background_stripe_lock_unit = test.unit;

    const u64 strip = layout.distribution_factor;
    // Blocks left in the strip, so the test stays within one row. With a strip of 128, drive
    // offset 0 and block 1000, the position in the strip is 104, which leaves 24; an entry of 64
    // blocks is then tested for 24. A strip of 0 skips the division.
    const u64 in_strip = strip != 0 ? strip - (test.block - layout.drive_offset) % strip : test.count;
    const u64 in_area = layout.drive_offset + layout.blocks_per_drive - test.block;
    const u32 length = static_cast<u32>(min(min(in_strip, in_area), test.count));

    // No row can be locked for such a layout or range. Marking the entry keeps it from being
    // chosen again, and since nothing has been allocated yet, only the lock unit has to be put
    // back.
    if (layout.blocks_per_row == 0 || length == 0) {
        mark_unfixable(test);
        background_stripe_lock_unit = saved_lock_unit;
        return;
    }

    logical_request& chkblk_logical = alloc_logical_request();
    physical_request& chkblk_physical = alloc_physical_request();
    xrram_desc* buffer_desc = nullptr;
    u8* buffer = XRRAM_Alloc(length, &buffer_desc, 1);
    chkblk_logical.unit = test.unit;
    chkblk_logical.layout = &layout;

    elevate_bkgnd_priority = true;
    const u64 row = map_physical_block_to_stripe_logical_block(test.block, layout);
    // The lock covers the full row over all parity groups, not just the tested blocks.
    const u32 row_length = layout.num_parity_groups * layout.blocks_per_row;
    bool locked = false;
    {
        section_guard guard;
        // Looking for a lock and taking one happen in the same section, so nobody can lock the row
        // in between. If it is already locked, the test is skipped and the entry waits for a later
        // call.
        if (stripe_locked_internal(row, row_length, test.unit, layout) == nullptr) {
            lock_stripe_internal(row, row_length, test.unit, 1, chkblk_logical);
            locked = true;
        }
    }
    if (locked) {
        {
            const command_means means(&chkblk_physical, &chkblk_logical, buffer);
            test_range(test, means, length);
        }
        // Releasing the row and judging the entry share one section, which ends with this block,
        // before the buffer and requests are freed.
        section_guard guard;
        unlock_stripe(row, row_length, test.unit, layout);
        // Freed only if the entry is still claimed by this test and was not found unfixable.
        // Masking both flags and comparing with MEF_RETESTING alone checks the two conditions at
        // once.
        if ((test.entry->flags & (MEF_RETESTING | MEF_UNFIXABLE)) == MEF_RETESTING && is_used(*test.entry))
            free_entry(*test.entry);
    }
    // From here on the cleanup runs whether or not the row could be locked.
    elevate_bkgnd_priority = false;
    XRRAM_Free(buffer_desc);
    free_physical_request(chkblk_physical);
    free_logical_request(chkblk_logical);
    background_stripe_lock_unit = saved_lock_unit;
}
