// The rebuild's own arithmetic and queries: the stretch size, which reads of a drive being rebuilt may go to it, and
// what a restart makes of the progress record that the configuration carries, sound or damaged.
#include "bkgnd/rebuild.h"
#include "core/drive_params.h"
#include "pal/manager.h"
#include "resource/logical_request.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "ris/ris.h"
#include "tests/support/inside/firmware_fixture.h"
#include "wire/scsi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// ---- The stretch

struct stretch_case {
    const char* name;
    u32 strip;
    u8 ft_mode;
    u32 limit; // XRRAM bytes / 4096
    u32 expected;
};

// Traces the two size rules by number. Below the cap, the strip is multiplied while the result
// stays within 512 and the limit: 96 goes five times into 480, and a sixth would make 576. A strip
// larger than the limit is divided instead: 128 with a limit of 100 gives 64.
TEST(RebuildStretch, WholeStripsUpTo512BlocksWithinTheXrram)
{
    // The limit 14336 is what 56 MiB of XRRAM gives: 56 << 20 divided by 4096. The last RAID 5
    // rows stay below their strip's size or close above it, so that the limit and not the 512
    // blocks decides.
    const stretch_case cases[] = {
        {"128-block strips grow to 512", 128, FT_RAID5, 14336, 512},
        {"a strip that does not divide 512 grows to its largest multiple below", 96, FT_RAID5, 14336, 480},
        {"a strip of 256 is doubled", 256, FT_RAID1, 14336, 512},
        {"a strip above half of 512 stays one strip", 300, FT_RAID5, 14336, 300},
        {"a strip of 512 stays", 512, FT_RAID5, 14336, 512},
        {"a 1024-block strip stays whole in a large XRRAM", 1024, FT_RAID5, 14336, 1024},
        {"with under 4 MiB of XRRAM, the largest divisor of 1024 within it", 1024, FT_RAID5, 768, 512},
        {"and at 1000 blocks of it, too", 1024, FT_RAID5, 1000, 512},
        {"growth stops at the XRRAM", 16, FT_RAID5, 40, 32},
        {"a strip larger than the XRRAM that it cannot grow within", 128, FT_RAID5, 100, 64},
        {"RAID 6 never grows", 128, FT_RAID6, 14336, 128},
    };
    for (const stretch_case& c : cases)
        EXPECT_EQ(rebuild_stretch_blocks(c.strip, c.ft_mode, c.limit), c.expected) << c.name;
}

// ---- Reads of the drive being rebuilt

constexpr u8 UNIT = 4;
constexpr u8 TARGET = 3;

// Fills in only the unit, the addressed member and the command block; all else stays zero. The
// request keeps a pointer to `logical`, which must outlive it.
physical_request read_request(logical_request& logical, u8 opcode, u64 block, u32 count, u8 member = TARGET)
{
    physical_request request{};
    request.logical = &logical;
    request.drive = member;
    request.cdb[0] = opcode;
    if (opcode == SCSI_READ_16) {
        auto& cdb = view_as<rw16_cdb>(request.cdb);
        cdb.block = block;
        cdb.count = count;
    } else {
        // Every opcode but READ(16) takes the ten-byte layout, which cuts the block to 32 bits and
        // the count to 16. A block beyond 32 bits therefore has to be asked for with SCSI_READ_16.
        auto& cdb = view_as<rw10_cdb>(request.cdb);
        cdb.block = static_cast<u32>(block);
        cdb.count = static_cast<u16>(count);
    }
    return request;
}

// Puts the global progress record into the state of a rebuild under way, with no drive or task
// involved.
void rebuilding_at(u64 position, u64 left, bool large)
{
    // Clearing the whole record first drops what an earlier call or test left in it, such as a
    // replaced member.
    rp = {};
    rp.unit = UNIT;
    rp.drive_rebuilding = TARGET;
    if (large) {
        // In the large form both 32-bit fields hold the marker, and the real position and
        // remainder are in the 64-bit pair.
        rp.current_block = REBUILD_POSITION_IS_LARGE;
        rp.blocks_left_to_rebuild = REBUILD_POSITION_IS_LARGE;
        rp.large_current_block = position;
        rp.big_blocks_left_to_rebuild = left;
    } else {
        rp.current_block = static_cast<u32>(position);
        rp.blocks_left_to_rebuild = static_cast<u32>(left);
    }
    rebuild_running = true;
}

// A true result means that the read may not go to the drive, so `refused` is compared with it
// directly. The position is the first block not yet rebuilt: 900 + 100 ends at 1000 and passes,
// while 990 + 20 ends at 1010 and does not.
TEST(RebuildReads, OnlyAReadWhollyBelowThePositionGoesToTheTarget)
{
    logical_request logical{};
    logical.unit = UNIT;
    rebuilding_at(1000, 5000, false);

    struct read_case {
        const char* name;
        physical_request request;
        bool refused;
    } cases[] = {
        {"ends below the position", read_request(logical, SCSI_READ_10, 900, 99), false},
        {"ends at the position", read_request(logical, SCSI_READ_10, 900, 100), false},
        {"overlaps the position", read_request(logical, SCSI_READ_10, 990, 20), true},
        {"lies above it", read_request(logical, SCSI_READ_10, 4000, 8), true},
        {"a READ(16) below it", read_request(logical, SCSI_READ_16, 0, 1000), false},
        {"a READ(16) across it", read_request(logical, SCSI_READ_16, 999, 2), true},
        {"any other command goes", read_request(logical, SCSI_WRITE_10, 4000, 8), false},
    };
    for (read_case& c : cases)
        EXPECT_EQ(reading_from_rebuilt_blocks(c.request, TARGET), c.refused) << c.name;

    // Blocks 0 to 7 lie below the position, so a refusal here can come only from the drive or the
    // unit that does not match.
    physical_request low = read_request(logical, SCSI_READ_10, 0, 8);
    EXPECT_TRUE(reading_from_rebuilt_blocks(low, TARGET + 1)) << "another drive";
    logical_request other_unit{};
    other_unit.unit = UNIT + 1;
    physical_request elsewhere = read_request(other_unit, SCSI_READ_10, 0, 8);
    EXPECT_TRUE(reading_from_rebuilt_blocks(elsewhere, TARGET)) << "another unit";

    // A copy away from a member that still works serves only that member's reads.
    rp.replacing_working_member = 1;
    rp.replaced_member = 1;
    // Both reads lie below the position and ask about the same target; they differ only in the
    // member they are addressed to.
    physical_request for_member = read_request(logical, SCSI_READ_10, 0, 8, 1);
    physical_request for_other = read_request(logical, SCSI_READ_10, 0, 8, 2);
    EXPECT_FALSE(reading_from_rebuilt_blocks(for_member, TARGET));
    EXPECT_TRUE(reading_from_rebuilt_blocks(for_other, TARGET));

    // This also clears the replaced member set above, so that the remainder of 0 is what makes the
    // same low read fail.
    rebuilding_at(1000, 0, false);
    EXPECT_TRUE(reading_from_rebuilt_blocks(low, TARGET)) << "nothing left to rebuild";
    EXPECT_FALSE(drive_being_rebuilt(TARGET));
}

TEST(RebuildReads, APositionBeyond32BitsIsReadFromTheLargePair)
{
    logical_request logical{};
    logical.unit = UNIT;
    const u64 position = 0x1'2345'6000;
    rebuilding_at(position, 0x1000, true);

    EXPECT_TRUE(drive_being_rebuilt(TARGET));
    EXPECT_FALSE(drive_being_rebuilt(TARGET + 1));
    // Ends exactly at the position, where the next read, one block before it and two long, ends
    // one block past it.
    physical_request below = read_request(logical, SCSI_READ_16, position - 16, 16);
    physical_request across = read_request(logical, SCSI_READ_16, position - 1, 2);
    // Its low 32 bits lie far below the position's.
    physical_request wrapped = read_request(logical, SCSI_READ_16, 0x2'0000'0000 + 5, 1);
    EXPECT_FALSE(reading_from_rebuilt_blocks(below, TARGET));
    EXPECT_TRUE(reading_from_rebuilt_blocks(across, TARGET));
    EXPECT_TRUE(reading_from_rebuilt_blocks(wrapped, TARGET));

    // Only the flag changes; the record still names the target and has blocks left, and yet the
    // drive no longer counts as being rebuilt.
    rebuild_running = false;
    EXPECT_FALSE(drive_being_rebuilt(TARGET));
}

TEST(RebuildReads, OnlyADriveMarkedRebuildingMayBeChosen)
{
    unit_config layout{};
    layout.unit_drive_state[TARGET] = DRIVE_REBUILDING;
    layout.unit_drive_state[TARGET + 1] = DRIVE_OK;
    layout.unit_drive_state[TARGET + 2] = DRIVE_FAILED;
    // The drive states are looked up through this pointer, so it has to be set before the first
    // question.
    rp_logical = &layout;
    EXPECT_TRUE(rebuildable_replacement(TARGET));
    EXPECT_FALSE(rebuildable_replacement(TARGET + 1));
    EXPECT_FALSE(rebuildable_replacement(TARGET + 2));
    // The first number past the drive slots has no state to look up and is refused as well.
    EXPECT_FALSE(rebuildable_replacement(RIS_DRIVE_SLOTS));
}

// ---- The record at a restart

drive_parameters drives[MAX_DRIVES];
PALDeviceInfo devices[MAX_DRIVES];

// 272 stretches of 512 blocks, or 1088 strips of 128.
constexpr u64 PER_DRIVE = 139264;
constexpr u64 OFFSET = 2048;
// 40 stretches are done, 20480 blocks, which leaves 139264 - 20480 = 118784, or 0x1D000.
constexpr u32 DONE = 40 * 512;

// Unit 0: a RAID 5 over drives 0, 1 and 2 whose drive 1 failed, and spare 3 being rebuilt in its place.
class RebuildRestart : public test::FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        drive_params = drives;
        PALMGR.devices = devices;
        // With this much XRRAM a 128-block strip gives a stretch of 512, the size that the sound
        // record carries.
        XRRAM_SZ = 56 << 20;
        image_ = std::make_unique<ris_image>();
        // Both layouts of every unit are marked unused before unit 0 is filled in, so that it is
        // the only unit a record can rightly name.
        for (logical_unit& record : image_->array_config.units) {
            record.current.volume_state = VOLUME_UNUSED;
            record.pre_expansion.volume_state = VOLUME_UNUSED;
        }
        unit_config& layout = image_->array_config.units[0].current;
        layout.volume_state = VOLUME_REBUILDING;
        layout.ft_mode = FT_RAID5;
        layout.data_dist_mode = DIST_STRIPED;
        layout.physical_drive_count = 3;
        layout.primary_drive_count = 2;
        layout.distribution_factor = 128;
        layout.drive_offset = OFFSET;
        layout.blocks_per_drive = PER_DRIVE;
        // Each drive first stands for itself. This must come before drive 1 is mapped to spare 3
        // below, or the loop would overwrite that entry.
        for (u32 drive = 0; drive < RIS_DRIVE_SLOTS; drive++)
            layout.replacement_map[drive] = static_cast<u8>(drive);
        for (u8 drive = 0; drive < 3; drive++) {
            layout.drive_list[drive] = drive;
            drives[drive].drive_present = drive != 1;
        }
        layout.unit_drive_state[1] = DRIVE_FAILED;
        layout.replacement_map[1] = 3;
        layout.unit_drive_state[3] = DRIVE_REBUILDING;
        layout.spare_bitmap.set(3);
        drives[3].drive_present = true;
        // Differs from the 2 in the saved record, so that a test can tell a count taken afresh
        // from one copied out of the record.
        drives[3].hot_plugs = 7;
        global_ris = image_.get();
    }

    void TearDown() override
    {
        // The pointer is withdrawn while the image still exists; the fixture frees the image only
        // after this.
        global_ris = nullptr;
        FirmwareTest::TearDown();
    }

    // A record that agrees with the fixture in every field the restart tests go on to damage. Its
    // position and remainder add up to the end of the unit's area: 22528 + 118784 = 141312 = 2048
    // + 139264. Changing the layout in SetUp means changing this too.
    static rebuild_progress sound_record()
    {
        rebuild_progress saved{};
        saved.unit = 0;
        saved.drive_rebuilding = 3;
        saved.source_drive = NO_REBUILD_DRIVE;
        saved.replacing_working_member = 1;
        saved.replaced_member = 1;
        saved.hot_plug_count = 2;
        saved.iteration_block_count = 512;
        saved.current_block = OFFSET + DONE;
        saved.blocks_left_to_rebuild = PER_DRIVE - DONE;
        saved.copy_iterations = 5;
        return saved;
    }

    // Refers into the image itself, so that a test both plants the record here and sees what the
    // restart leaves of it.
    rebuild_progress& slot() { return image_->array_config.rebuilds[0]; }
    unit_config& layout() { return image_->array_config.units[0].current; }

    std::unique_ptr<ris_image> image_;
};

INSTANTIATE_ON_EVERY_SCHEDULE(RebuildRestart);

TEST_P(RebuildRestart, ASoundRecordIsTakenUpWhereItStopped)
{
    slot() = sound_record();
    in_kernel([] { rebuild_restart(); });
    EXPECT_TRUE(rebuild_running);
    EXPECT_EQ(layout().volume_state, VOLUME_REBUILDING);
    EXPECT_EQ(rp.current_block, OFFSET + DONE);
    EXPECT_EQ(rp.blocks_left_to_rebuild, PER_DRIVE - DONE);
    EXPECT_EQ(rp.copy_iterations, 5U);
    EXPECT_EQ(rp.hot_plug_count, 7) << "the target's count as it is now";
    EXPECT_EQ(rp_logical, &layout());
    EXPECT_EQ(background_stripe_lock_unit, 0U);
    EXPECT_TRUE(drive_being_rebuilt(3));
    EXPECT_TRUE(logged("Resuming rebuild of U00 D003, 0x1D000 blocks remaining.\n")) << kernel_log();
}

TEST_P(RebuildRestart, ARecordThatDoesNotFitItsUnitIsDroppedAndTheRebuildStartsOver)
{
    struct damage {
        const char* name;
        void (*apply)(rebuild_progress&);
    };
    // Each entry spoils one aspect of an otherwise sound record, so that no other check can hide a
    // missing one. Taking 512 off the remainder, for example, makes the area end at 140800 instead
    // of 141312.
    const damage cases[] = {
        {"a unit beyond the last", [](rebuild_progress& r) { r.unit = 64; }},
        {"a unit not in use", [](rebuild_progress& r) { r.unit = 9; }},
        {"no target", [](rebuild_progress& r) { r.drive_rebuilding = NO_REBUILD_DRIVE; }},
        {"a target beyond the drives", [](rebuild_progress& r) { r.drive_rebuilding = 40; }},
        {"a source beyond the drives", [](rebuild_progress& r) { r.source_drive = 32; }},
        {"a target that is not being filled", [](rebuild_progress& r) { r.drive_rebuilding = 2; }},
        {"a source that has failed", [](rebuild_progress& r) { r.source_drive = 1; }},
        {"a replaced member beyond the drives", [](rebuild_progress& r) { r.replaced_member = 200; }},
        {"no stretch", [](rebuild_progress& r) { r.iteration_block_count = 0; }},
        {"a stretch larger than a start chooses", [](rebuild_progress& r) { r.iteration_block_count = 1024; }},
        {"a position before the unit's area", [](rebuild_progress& r) { r.current_block = OFFSET - 1; }},
        {"more left than the unit has", [](rebuild_progress& r) { r.blocks_left_to_rebuild = PER_DRIVE + 1; }},
        {"a position that does not end the area", [](rebuild_progress& r) { r.blocks_left_to_rebuild -= 512; }},
        {"the 64-bit pair for a unit that needs none",
         [](rebuild_progress& r) {
             // The values are moved to the large pair before the markers overwrite them, so the
             // position itself stays right and only its form is wrong.
             r.large_current_block = r.current_block;
             r.big_blocks_left_to_rebuild = r.blocks_left_to_rebuild;
             r.current_block = REBUILD_POSITION_IS_LARGE;
             r.blocks_left_to_rebuild = REBUILD_POSITION_IS_LARGE;
         }},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild_progress saved = sound_record();
        c.apply(saved);
        slot() = saved;
        // The restart before this one left the volume waiting for a rebuild and the flag set.
        // Without resetting both, the checks below could pass on the previous case's results.
        layout().volume_state = VOLUME_REBUILDING;
        rebuild_needed = false;
        in_kernel([] { rebuild_restart(); });
        EXPECT_FALSE(rebuild_running);
        EXPECT_FALSE(drive_being_rebuilt(3));
        EXPECT_TRUE(rebuild_needed) << "the scan rebuilds the unit from its start";
        EXPECT_EQ(layout().volume_state, VOLUME_NEEDS_REBUILD);
        const rebuild_progress zeros{};
        EXPECT_EQ(std::memcmp(&slot(), &zeros, sizeof(zeros)), 0) << "the record is not kept";
    }
    // Looks through the log once after all cases, so it shows that the message appeared, not that
    // each case wrote it.
    EXPECT_TRUE(logged("the rebuild starts over")) << kernel_log();
}

TEST_P(RebuildRestart, NothingIsResumedForAUnitThatIsNotToBeRebuilt)
{
    // The record is sound, which leaves the volume's state as the only reason not to resume.
    slot() = sound_record();
    layout().volume_state = VOLUME_DEGRADED;
    in_kernel([] { rebuild_restart(); });
    EXPECT_FALSE(rebuild_running);
    EXPECT_EQ(rp.blocks_left_to_rebuild, 0U);
}

} // namespace
