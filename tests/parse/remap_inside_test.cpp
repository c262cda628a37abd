// Marking blocks bad for good and reassigning them, from inside, on a SAS drive that exists as a script: the forms of
// WRITE LONG that the drive takes or refuses, a marking that does not hold, and the parameter lists of REASSIGN
// BLOCKS as further bad blocks turn up.
#include "core/completion.h"
#include "core/drive_params.h"
#include "os/clock.h"
#include "pal/manager.h"
#include "parse/media_errors.h"
#include "parse/recover.h"
#include "parse/remap.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "ris/ris.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"
#include "wire/scsi.h"

#include <gmock/gmock.h>

#include <cstring>
#include <set>

namespace test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

constexpr u32 DRIVE = 0;
constexpr u64 BAD = 0x1234;

// What the drive does, and what it was sent.
struct drive_model {
    bool refuses_correction_disable = false;
    bool ignores_marking = false;      // the block reads well whatever it is told
    std::vector<u64> reassign_answers; // the bad block that each round of REASSIGN names, until they run out
    std::set<u64> unreadable;
    u32 long_sector = 0;               // READ LONG answers this many bytes; 0: the drive has no READ LONG
    std::vector<u8> written_long;      // what WRITE LONG with data put down
    std::vector<std::vector<u8>> cdbs; // opcode and byte 1 of every command
    std::vector<std::vector<u8>> reassign_lists;
    bool done = false;
};

drive_model model;

u8* data_of(physical_request& request)
{
    return reinterpret_cast<u8*>(static_cast<uintptr_t>(request.transfer.element(0).address));
}

void fail(physical_request& request, u8 key, u8 asc, std::optional<u64> information = {})
{
    request.driver_status = REQUEST_FAILED;
    request.iop_error = IOP_DEVICE_STATUS;
    request.iop_scsi_status = IOP_STATUS_CHECK_CONDITION;
    request.iop_sense.fixed = {.response_code = SENSE_FIXED, .key = key, .additional_length = 10, .asc = asc};
    if (information) {
        request.iop_sense.fixed.response_code |= SENSE_INFORMATION_VALID;
        request.iop_sense.fixed.information = static_cast<u32>(*information);
    }
}

void answer(physical_request& request)
{
    const u8 opcode = request.cdb[0];
    model.cdbs.push_back({opcode, request.cdb[1]});
    if (opcode == SCSI_READ_LONG_10) {
        const u16 length = view_as<rw10_cdb>(request.cdb).count;
        if (model.long_sector == 0)
            return fail(request, SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
        if (length != model.long_sector) {
            fail(request, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, length - model.long_sector);
            request.iop_sense.fixed.key |= SENSE_INCORRECT_LENGTH;
            return;
        }
        for (u32 i = 0; i < length; i++)
            data_of(request)[i] = static_cast<u8>(i * 7);
    } else if (opcode == SCSI_WRITE_LONG_10) {
        const u16 length = view_as<rw10_cdb>(request.cdb).count;
        if (model.refuses_correction_disable && (request.cdb[1] & 0x80) != 0)
            return fail(request, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        if (length != 0)
            model.written_long.assign(data_of(request), data_of(request) + length);
        if (!model.ignores_marking)
            model.unreadable.insert(u32{view_as<rw10_cdb>(request.cdb).block});
    } else if (opcode == SCSI_READ_10) {
        const u64 block = u32{view_as<rw10_cdb>(request.cdb).block};
        if (model.unreadable.contains(block))
            return fail(request, SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR, block);
    } else if (opcode == SCSI_REASSIGN_BLOCKS) {
        const u8* list = data_of(request);
        const u32 length = sizeof(reassign_list_header) + (list[2] << 8 | list[3]);
        // The adapter layer sends a failed command again as it is: a round is a list not seen just before.
        std::vector<u8> sent(list, list + length);
        if (model.reassign_lists.empty() || model.reassign_lists.back() != sent)
            model.reassign_lists.push_back(sent);
        const size_t round = model.reassign_lists.size() - 1;
        if (round < model.reassign_answers.size())
            return fail(request, SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR, model.reassign_answers[round]);
    }
}

void answer_every_command()
{
    while (!model.done) {
        if (scripted::sent.empty()) {
            // A read answered from the media error log completes without reaching the drive.
            process_completions();
            OS_sleep(1);
            continue;
        }
        answer(*scripted::sent.front()->UserCmdPtr);
        scripted::complete_oldest();
        process_completions();
    }
}

// A SAS drive of `blocks` that takes WRITE LONG with WR_UNCOR and COR_DIS, and the ERROR task's means.
void start_drive(u64 blocks)
{
    scripted::start(8);
    scripted::plan.at_discovery = {scripted::drive_on_phy(DRIVE, 0x10, DEV_SAS)};
    scripted::discover();
    drive_params[DRIVE].drive_present = true;
    drive_params[DRIVE].drive_blocks = blocks;
    drive_params[DRIVE].ext_inq_support_flags = EXT_INQ_WRITE_UNCORRECTABLE | EXT_INQ_CORRECTION_DISABLE;
    chkblk_restart();
}

void run_with_drive(u64 blocks, const std::function<void()>& work)
{
    start_drive(blocks);
    start_tasks({[work] {
                     error_handling_init();
                     work();
                     model.done = true;
                 },
                 answer_every_command});
    join_tasks();
}

class RemapInside : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        model = {};
    }
};
INSTANTIATE_TEST_SUITE_P(Plain, RemapInside, testing::Values(Schedule{}));

u8 marking_result;

// The commands sent, with those that the adapter layer sent again at once counted once.
std::vector<std::vector<u8>> distinct_commands()
{
    std::vector<std::vector<u8>> distinct;
    for (const std::vector<u8>& cdb : model.cdbs) {
        if (distinct.empty() || distinct.back() != cdb)
            distinct.push_back(cdb);
    }
    return distinct;
}

void mark_the_block()
{
    marking_result =
        mark_bad_permanently(DRIVE, BAD, 0, 0, *recover_logical, *recover_physical, recovery_non_xor_buffer);
}

TEST_P(RemapInside, ARefusedCorrectionDisableIsRetriedWithoutItAndTheMarkingIsVerifiedAndLogged)
{
    model.refuses_correction_disable = true;
    in_kernel([] {
        run_with_drive(0x100000, mark_the_block);
        EXPECT_TRUE(known_bad_block(DRIVE, BAD));
    });
    EXPECT_EQ(marking_result, REQUEST_GOOD);
    EXPECT_THAT(distinct_commands(), ElementsAre(ElementsAre(SCSI_WRITE_LONG_10, 0xC0),
                                                 ElementsAre(SCSI_WRITE_LONG_10, 0x40), ElementsAre(SCSI_READ_10, 0)));
    EXPECT_THAT(kernel_log(), HasSubstr("mark_bad_p: Drive=D000 bad_block=0x1234..."));
    EXPECT_THAT(kernel_log(), HasSubstr("Logging media error, D000 block=0x1234 info=0x1234 count=1 flags=0x3C"));
}

TEST_P(RemapInside, AMarkingThatDoesNotHoldIsTriedOnceMoreAndThenFails)
{
    model.ignores_marking = true;
    in_kernel([] {
        run_with_drive(0x100000, mark_the_block);
        EXPECT_FALSE(known_bad_block(DRIVE, BAD));
    });
    EXPECT_EQ(marking_result, REQUEST_FAILED);
    EXPECT_THAT(distinct_commands(), ElementsAre(ElementsAre(SCSI_WRITE_LONG_10, 0xC0), ElementsAre(SCSI_READ_10, 0),
                                                 ElementsAre(SCSI_WRITE_LONG_10, 0xC0), ElementsAre(SCSI_READ_10, 0)));
}

// A drive without WRITE UNCORRECTABLE gets its long sector back with the protected bytes spoiled, so that they no
// longer match the drive's own check bytes; READ LONG learns the length of the long sector from the drive's answer.
TEST_P(RemapInside, WithoutWriteUncorrectableTheLongSectorIsWrittenBackSpoiled)
{
    model.long_sector = 520;
    in_kernel([] {
        run_with_drive(0x100000, [] {
            drive_params[DRIVE].ext_inq_support_flags = 0;
            mark_the_block();
        });
    });
    EXPECT_EQ(marking_result, REQUEST_GOOD);
    EXPECT_THAT(distinct_commands(), ElementsAre(ElementsAre(SCSI_READ_LONG_10, 0), ElementsAre(SCSI_WRITE_LONG_10, 0),
                                                 ElementsAre(SCSI_READ_10, 0)));
    ASSERT_EQ(model.written_long.size(), 520U);
    for (u32 i = 0; i < 520; i++) {
        const u8 read = static_cast<u8>(i * 7);
        const bool spoiled = i >= 64 && i < 64 + 255;
        EXPECT_EQ(model.written_long[i], spoiled ? u8(~read) : read) << "byte " << i;
    }
}

TEST_P(RemapInside, ABlockAlreadyMarkedNeedsNoCommand)
{
    in_kernel([] {
        run_with_drive(0x100000, [] {
            log_bad_block(DRIVE, BAD, BAD, 1, MEF_MARKED_BAD_PERMANENTLY);
            mark_the_block();
        });
    });
    EXPECT_EQ(marking_result, REQUEST_GOOD);
    EXPECT_TRUE(model.cdbs.empty());
}

// The drive said that it could not read the block, but such an error need not last, and the log that holds it is gone
// at the next start: the block is marked on the drive all the same, so that what it still holds is never read as
// good. The read that checks the marking is answered from the log.
TEST_P(RemapInside, ABlockThatTheDriveReportedUnreadableIsStillMarkedOnTheDrive)
{
    in_kernel([] {
        run_with_drive(0x100000, [] {
            log_bad_block(DRIVE, BAD, BAD, 1, MEF_MEDIUM_ERROR | MEF_INFO_VALID | MEF_URE);
            ASSERT_TRUE(known_bad_block(DRIVE, BAD));
            mark_the_block();
        });
    });
    EXPECT_EQ(marking_result, REQUEST_GOOD);
    EXPECT_THAT(distinct_commands(), ElementsAre(ElementsAre(SCSI_WRITE_LONG_10, 0xC0)));
    EXPECT_TRUE(model.unreadable.contains(BAD));
}

// ---- REASSIGN BLOCKS ----

remap_result remap_outcome;

// A remap of a failed write of blocks [0x1000, 0x2000): the write brings its own data, so nothing is rebuilt.
void remap_a_write()
{
    global_ris = get_ris_memory();
    init_empty_ris(*global_ris);
    ris_remap_record& record = global_ris->array_config.remap_data;
    record = {};
    record.in_progress = 1;
    record.drive = DRIVE;
    record.bad_blocks[0] = record.rewrite_blocks[0] = BAD;
    unit_config& layout = current_layout(0);
    remap_outcome = remap_listed_sectors(SCSI_WRITE_10, layout, 0x1000, 0x1FFF, 0);
}

std::vector<u8> short_list(std::initializer_list<u32> blocks)
{
    std::vector<u8> list = {0, 0, 0, static_cast<u8>(blocks.size() * 4)};
    for (u32 block : blocks)
        list.insert(list.end(), {u8(block >> 24), u8(block >> 16), u8(block >> 8), u8(block)});
    return list;
}

TEST_P(RemapInside, FurtherBadBlocksJoinTheListInAscendingOrderAndTheCountGrowsByAll)
{
    model.reassign_answers = {0x1100, 0x1800};
    in_kernel([] {
        run_with_drive(0x100000, remap_a_write);
        EXPECT_EQ(global_ris->array_config.remap_data.in_progress, 0);
        EXPECT_EQ(global_ris->array_config.remap_data.remapped_blocks[DRIVE], 3);
    });
    EXPECT_EQ(remap_outcome, REMAP_DONE);
    EXPECT_THAT(model.reassign_lists,
                ElementsAre(short_list({0x1234}), short_list({0x1100, 0x1234}), short_list({0x1100, 0x1234, 0x1800})));
    for (const std::vector<u8>& cdb : model.cdbs) {
        EXPECT_EQ(cdb[1], 0) << "a drive within 32 bits gets 4-byte entries";
        // The write brings the data itself: nothing was saved, so nothing of the save area goes to the drive.
        EXPECT_NE(cdb[0], SCSI_WRITE_10);
    }
}

TEST_P(RemapInside, ADriveBeyond32BitsGetsLongEntries)
{
    in_kernel([] { run_with_drive(u64{1} << 33, remap_a_write); });
    EXPECT_EQ(remap_outcome, REMAP_DONE);
    ASSERT_EQ(model.reassign_lists.size(), 1U);
    EXPECT_THAT(model.reassign_lists[0], ElementsAre(0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x12, 0x34));
    EXPECT_THAT(model.cdbs.back(), ElementsAre(SCSI_REASSIGN_BLOCKS, REASSIGN_LONG_LBA));
}

// A remap that cannot end well gives up, and the caller fails the drive.
class RemapInsideFailure : public RemapInside {
protected:
    void gives_up_after(std::vector<u64> answers)
    {
        model.reassign_answers = std::move(answers);
        in_kernel([] {
            run_with_drive(0x100000, remap_a_write);
            EXPECT_EQ(global_ris->array_config.remap_data.in_progress, 0);
            EXPECT_EQ(global_ris->array_config.remap_data.remapped_blocks[DRIVE], 0);
        });
        EXPECT_EQ(remap_outcome, REMAP_FAILED);
    }
};
INSTANTIATE_TEST_SUITE_P(Plain, RemapInsideFailure, testing::Values(Schedule{}));

TEST_P(RemapInsideFailure, TheSameBlockTwice)
{
    gives_up_after({0x1100, 0x1100});
}

TEST_P(RemapInsideFailure, ABlockOutsideTheRequest)
{
    gives_up_after({0x2000});
}

TEST_P(RemapInsideFailure, ANinthBlock)
{
    gives_up_after({0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008});
    EXPECT_EQ(model.reassign_lists.size(), 8U);
}

} // namespace
} // namespace test
