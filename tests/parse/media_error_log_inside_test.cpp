// The media error log from inside: entries added, upgraded, reused and refused when the table is full; reads of a
// block known to be unreadable answered without a command; a write that forgets the block; a failed drive's entries.
#include "core/drive_params.h"
#include "parse/media_errors.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"
#include "wire/scsi.h"

#include <gmock/gmock.h>

namespace test {
namespace {

using testing::HasSubstr;

constexpr u32 DRIVE = 3;
// Valid blocks are 0 to 0xFFFF, so CAPACITY itself is the first block past the end.
constexpr u64 CAPACITY = 0x10000;

// A table of absent drives, but for DRIVE, present with CAPACITY blocks; and an empty log.
void start_log()
{
    scripted::start(8);
    drive_params[DRIVE].drive_present = true;
    drive_params[DRIVE].drive_blocks = CAPACITY;
    // A second present drive, to show that an entry of one drive can make room for another's.
    // DRIVE + 2 stays absent and serves as the missing drive.
    drive_params[DRIVE + 1].drive_present = true;
    drive_params[DRIVE + 1].drive_blocks = CAPACITY;
    chkblk_restart();
}

// A count of zero marks a free entry, so the other fields of such an entry mean nothing and are
// not looked at.
u32 used_entries()
{
    u32 used = 0;
    for (const media_error_entry& entry : media_error_log)
        used += entry.count != 0;
    return used;
}

// Looks an error up by the block named as bad, not by the first block of the command that met it.
// The result points into the log itself, so look it up again after any call that may change the
// log; null means no entry.
const media_error_entry* entry_for(u32 drive, u64 info)
{
    for (const media_error_entry& entry : media_error_log) {
        if (entry.count != 0 && entry.drive == drive && entry.info == info)
            return &entry;
    }
    return nullptr;
}

// Builds a host command for DRIVE that is never sent, only handed to the log's functions. The
// caller frees it, and does so before freeing the logical request it points to. The block field
// holds 32 bits; a command for a higher block must replace the cdb afterwards.
physical_request& block_command(logical_request& logical, u8 opcode, u32 block, u16 count)
{
    physical_request& request = alloc_physical_request();
    request.logical = &logical;
    request.drive = request.actual_drive = DRIVE;
    request.originator_code = ORIG_HOST_IO;
    view_as<rw10_cdb>(request.cdb) = {opcode, 0, block, 0, count, 0};
    return request;
}

class MediaErrorLog : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, MediaErrorLog, testing::Values(Schedule{}));

TEST_P(MediaErrorLog, KeepsOneEntryForAnErrorAndUpgradesItWhenTheMediumIsNamed)
{
    in_kernel([] {
        start_log();
        // Blocks 100 to 107 were asked for and 105 was named as bad. The same call again finds
        // that entry and adds none.
        log_bad_block(DRIVE, 100, 105, 8, MEF_INFO_VALID);
        log_bad_block(DRIVE, 100, 105, 8, MEF_INFO_VALID);
        EXPECT_EQ(used_entries(), 1U);
        // The same drive and block with more known about them: the flags of the existing entry
        // grow, and the drive's count stays at 1.
        log_bad_block(DRIVE, 100, 105, 8, MEF_INFO_VALID | MEF_MEDIUM_ERROR | MEF_URE);
        EXPECT_EQ(used_entries(), 1U);
        ASSERT_NE(entry_for(DRIVE, 105), nullptr);
        EXPECT_EQ(entry_for(DRIVE, 105)->flags, MEF_INFO_VALID | MEF_MEDIUM_ERROR | MEF_URE);
        EXPECT_EQ(drive_params[DRIVE].media_error_count, 1U);

        // Beyond the drive's end, or on a drive that is not there, nothing is logged.
        log_bad_block(DRIVE, CAPACITY, CAPACITY, 1, MEF_MEDIUM_ERROR);
        log_bad_block(DRIVE + 2, 1, 1, 1, MEF_MEDIUM_ERROR);
        EXPECT_EQ(used_entries(), 1U);
        EXPECT_EQ(get_media_error_count(), 1U);
    });
    EXPECT_THAT(kernel_log(), HasSubstr("LBB not logging block 0x10000 since D003 only has 0x10000 blocks"));
}

TEST_P(MediaErrorLog, AFullTableReusesAnUnfixableEntryElseRefusesOnceUntilAnEntryIsFreed)
{
    in_kernel([] {
        start_log();
        for (u64 block = 0; block < MEDIA_ERROR_ENTRIES; block++)
            log_bad_block(DRIVE, block, block, 1, MEF_INFO_VALID);
        EXPECT_EQ(used_entries(), MEDIA_ERROR_ENTRIES);

        // 500 and 501 are not among the blocks that filled the table, so both need a new entry and
        // both are refused. Two refusals are needed to show that the message appears only once.
        log_bad_block(DRIVE, 500, 500, 1, MEF_INFO_VALID);
        log_bad_block(DRIVE, 501, 501, 1, MEF_INFO_VALID);
        EXPECT_TRUE(media_error_log_full);
        EXPECT_EQ(entry_for(DRIVE, 500), nullptr);

        // An unfixable entry makes room, for an entry of any drive.
        mark_media_error_unfixable(DRIVE, 7);
        log_bad_block(DRIVE + 1, 600, 600, 1, MEF_INFO_VALID);
        EXPECT_NE(entry_for(DRIVE + 1, 600), nullptr);
        EXPECT_EQ(entry_for(DRIVE, 7), nullptr);
        // The reused entry is taken off its old drive's count and added to the new one's, so the
        // counts still sum to a full table.
        EXPECT_EQ(drive_params[DRIVE].media_error_count, MEDIA_ERROR_ENTRIES - 1);
        EXPECT_EQ(drive_params[DRIVE + 1].media_error_count, 1U);

        // Failing the drive frees its entries, and logging goes on.
        delete_all_media_errors(DRIVE);
        EXPECT_EQ(drive_params[DRIVE].media_error_count, 0U);
        EXPECT_EQ(used_entries(), 1U);
        EXPECT_FALSE(media_error_log_full);
        log_bad_block(DRIVE, 500, 500, 1, MEF_INFO_VALID);
        EXPECT_NE(entry_for(DRIVE, 500), nullptr);
    });
    EXPECT_THAT(kernel_log(), HasSubstr("Re-used CNF media log entry, was for D003 info=0x7"));
    const std::string log = kernel_log();
    const size_t first = log.find("NO ROOM to log media error");
    ASSERT_NE(first, std::string::npos);
    // The search resumes one character past the first hit, so any second message would be found.
    EXPECT_EQ(log.find("NO ROOM to log media error", first + 1), std::string::npos) << "said once only";
}

TEST_P(MediaErrorLog, AReadOfAKnownUnreadableBlockIsAnsweredAtOnceAndAWriteForgetsIt)
{
    in_kernel([] {
        start_log();
        log_bad_block(DRIVE, 200, 205, 16, MEF_INFO_VALID | MEF_MEDIUM_ERROR | MEF_URE);
        logical_request& logical = alloc_logical_request();

        // Blocks 206 to 215 lie within the logged command's 200 to 215 but miss 205. Only the
        // named block counts as unreadable, not the whole range of the command that failed.
        physical_request& beside = block_command(logical, SCSI_READ_10, 206, 10);
        EXPECT_FALSE(short_circuit_ure(beside));

        // Blocks 200 to 207 include 205, so the read is answered from the log. The request is
        // filled in as if the drive itself had failed it, so the usual error handling can take it
        // from there.
        physical_request& over = block_command(logical, SCSI_READ_10, 200, 8);
        ASSERT_TRUE(short_circuit_ure(over));
        EXPECT_EQ(over.driver_status, REQUEST_FAILED);
        EXPECT_EQ(over.iop_error, IOP_DEVICE_STATUS);
        EXPECT_EQ(over.iop_scsi_status, IOP_STATUS_CHECK_CONDITION);
        EXPECT_EQ(over.iop_sense.fixed.response_code, 0xF0);
        EXPECT_EQ(over.iop_sense.fixed.key, SENSE_MEDIUM_ERROR);
        EXPECT_EQ(over.iop_sense.fixed.asc, 0x11);
        EXPECT_EQ(over.iop_sense.fixed.ascq, 0xEE);
        EXPECT_EQ(u32{over.iop_sense.fixed.information}, 205U);

        // Written anew, the block is no longer known to be bad, but stays for the re-test to confirm.
        physical_request& write = block_command(logical, SCSI_WRITE_10, 204, 2);
        EXPECT_FALSE(short_circuit_ure(write));
        ASSERT_NE(entry_for(DRIVE, 205), nullptr);
        EXPECT_EQ(entry_for(DRIVE, 205)->flags & MEF_URE, 0);
        physical_request& again = block_command(logical, SCSI_READ_10, 200, 8);
        EXPECT_FALSE(short_circuit_ure(again));

        for (physical_request* request : {&beside, &over, &write, &again})
            free_physical_request(*request);
        free_logical_request(logical);
    });
    // 0xC8 is block 200, where the read and the logged command both start, and 0xCD is block 205.
    // The second message gives 0xC8 too, the entry's own block rather than the write's 204.
    EXPECT_THAT(kernel_log(), HasSubstr("SC-URE: p_orig=0 p_op=0 l_type=00000000 D003 block=0xC8 count=8 info=0xCD"));
    EXPECT_THAT(kernel_log(),
                HasSubstr("Marking media error fixed (will re-test in bkgnd), D003 block=0xC8 info=0xCD"));
}

TEST_P(MediaErrorLog, ABlockBeyond32BitsIsAnsweredInDescriptorSense)
{
    in_kernel([] {
        start_log();
        constexpr u64 HIGH = 0x1'0000'0010;
        // The capacity from start_log is far below HIGH, and an error beyond the drive's end is
        // not logged, so the drive has to grow first.
        drive_params[DRIVE].drive_blocks = HIGH + 0x100;
        log_bad_block(DRIVE, HIGH, HIGH, 1, MEF_INFO_VALID | MEF_MEDIUM_ERROR | MEF_URE);
        logical_request& logical = alloc_logical_request();
        physical_request& read = block_command(logical, SCSI_READ_16, 0, 0);
        // READ(10) cannot address this block, so the cdb is laid out anew. The read covers HIGH -
        // 4 to HIGH + 3, with the bad block in the middle.
        view_as<rw16_cdb>(read.cdb) = {SCSI_READ_16, 0, HIGH - 4, 8, 0, 0};
        ASSERT_TRUE(short_circuit_ure(read));
        EXPECT_EQ(read.iop_sense.descriptor.response_code, SENSE_DESCRIPTOR);
        EXPECT_EQ(read.iop_sense.descriptor.key, SENSE_MEDIUM_ERROR);
        EXPECT_EQ(read.iop_sense.descriptor.ascq, 0xEE);
        EXPECT_EQ(read.iop_sense.descriptor.additional_length, 12);
        EXPECT_EQ(read.iop_sense.descriptor.information_flags, SENSE_INFORMATION_VALID);
        // The information field of fixed sense has 32 bits and would cut 0x1'0000'0010 down to
        // 0x10, another block altogether; the descriptor form carries all 64.
        EXPECT_EQ(u64{read.iop_sense.descriptor.information}, HIGH);
        free_physical_request(read);
        free_logical_request(logical);
    });
}

TEST_P(MediaErrorLog, AFailedReadIsLoggedByWhatItsSenseSays)
{
    in_kernel([] {
        start_log();
        logical_request& logical = alloc_logical_request();
        physical_request& read = block_command(logical, SCSI_READ_10, 300, 8);
        read.iop_error = IOP_DEVICE_STATUS;
        read.iop_scsi_status = IOP_STATUS_CHECK_CONDITION;
        read.iop_sense.fixed = {.response_code = SENSE_FIXED | SENSE_INFORMATION_VALID,
                                .key = SENSE_MEDIUM_ERROR,
                                .information = 303,
                                .additional_length = 10,
                                .asc = 0x11};
        log_media_error(read);
        // The entry is filed under 303, the block that the sense names, and not under 300, where
        // the read starts.
        ASSERT_NE(entry_for(DRIVE, 303), nullptr);
        // A drive other than SAS that names the block of a read of several may be wrong: it is not known bad yet.
        EXPECT_EQ(entry_for(DRIVE, 303)->flags, MEF_MEDIUM_ERROR | MEF_INFO_VALID);

        // A medium error without the block named is not logged; nor is a pass-through's.
        read.iop_sense.fixed.response_code = SENSE_FIXED;
        // A block other than 303, since a repeat of 303 would merge into the entry already there
        // and leave the count of used entries at 1 even if it were logged.
        read.iop_sense.fixed.information = 310;
        log_media_error(read);
        read.iop_sense.fixed.response_code = SENSE_FIXED | SENSE_INFORMATION_VALID;
        read.originator_code = ORIG_PASS_THROUGH;
        log_media_error(read);
        EXPECT_EQ(used_entries(), 1U);
        free_physical_request(read);
        free_logical_request(logical);
    });
}

} // namespace
} // namespace test
