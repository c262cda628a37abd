// Unreadable blocks of redundant volumes, seen from outside on the SATA board: the host gets its data from the other
// members, and the block is repaired on the drive, which then reads it itself.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace {

using test::Bytes;
using test::VolumeModel;
using testing::HasSubstr;

constexpr u64 DATA_BLOCKS = 2048;

struct RepairCase {
    const char* name;
    sim::VolumeSpec spec;
    test::Schedule schedule = {};
};

void PrintTo(const RepairCase& repair, std::ostream* out)
{
    *out << repair.name;
}

class RemapRepair : public testing::WithParamInterface<RepairCase>, public test::VolumeMachineTest {
protected:
    RemapRepair() : VolumeMachineTest(GetParam().schedule) {}

    // The members that hold the volume's block `block` at the same block of their own, as its data (not parity).
    std::vector<u8> holders(const VolumeModel& model, u64 block)
    {
        std::vector<u8> found;
        std::span<const u8> wanted = std::span(model.bytes).subspan(block * SCSI_BLOCK_SIZE, SCSI_BLOCK_SIZE);
        for (u8 bay : GetParam().spec.members) {
            std::span<const u8> raw = machine_.disk_in(bay)->raw(block, 1);
            if (std::equal(raw.begin(), raw.end(), wanted.begin()))
                found.push_back(bay);
        }
        return found;
    }
};

TEST_P(RemapRepair, AnUnreadableBlockIsServedFromTheOthersAndRepairedOnTheDrive)
{
    insert_drives(GetParam().spec.members, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create(GetParam().spec));
    VolumeModel model(volume_blocks(0));
    fill(0, model);

    // Volume block 5 lies in the first strip, at block 5 of the member that holds it.
    const std::vector<u8> bays = holders(model, 5);
    ASSERT_FALSE(bays.empty());
    const u8 bay = bays[0];
    sim::Disk& disk = *machine_.disk_in(bay);
    disk.spoil(5);
    disk.tracing = true;

    // A mirror may serve the read from the other copy; it is read again until the spoiled drive has had its turn.
    const auto tried_block = [&] {
        return std::ranges::any_of(disk.trace, [](const sim::DiskCommand& command) {
            return command.operation == sim::DiskOperation::Read && command.block <= 5 &&
                   command.block + command.count > 5;
        });
    };
    for (u32 attempt = 0; attempt < 16 && !tried_block(); attempt++) {
        Bytes back(16 * SCSI_BLOCK_SIZE);
        ASSERT_FALSE(read(0, 0, back));
        ASSERT_FALSE(test::first_difference(back, model.at(0, 16)));
    }
    ASSERT_TRUE(tried_block());
    // On real threads the repair may still be on its way when the read has been answered from the other copy.
    for (u32 waited = 0; waited < 50 && disk.first_unreadable(5, 1); waited++)
        ASSERT_DONE(machine_.wait(std::chrono::milliseconds(100)));
    EXPECT_FALSE(disk.first_unreadable(5, 1)) << "the block was not repaired on bay " << unsigned{bay};
    std::span<const u8> raw = disk.raw(5, 1);
    EXPECT_FALSE(test::first_difference(raw, model.at(5, 1)));
    EXPECT_EQ(state(0), "OK");
    expect_holds(0, model);

    // The media error log keeps the block until the background has found it good again.
    ASSERT_DONE(machine_.wait(std::chrono::seconds(30)));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Clear media error D00" + std::to_string(bay) + " block=0x"));
    EXPECT_DONE(machine_.off());
}

const std::vector<RepairCase> REPAIR_CASES = {
    {"raid1", {.level = FT_RAID1, .members = {0, 1}, .strip = 16}},
    {"raid5", {.level = FT_RAID5, .members = {0, 1, 2}, .strip = 16}},
    {"raid5_seed1", {.level = FT_RAID5, .members = {0, 1, 2}, .strip = 16}, {.seed = 1}},
    {"raid1_threads", {.level = FT_RAID1, .members = {0, 1}, .strip = 16}, {.backend = sim::Backend::Threads}},
    {"raid5_threads", {.level = FT_RAID5, .members = {0, 1, 2}, .strip = 16}, {.backend = sim::Backend::Threads}},
};

INSTANTIATE_TEST_SUITE_P(Levels, RemapRepair, testing::ValuesIn(REPAIR_CASES),
                         [](const testing::TestParamInfo<RepairCase>& repair) { return repair.param.name; });

class RemapBeyondRedundancy : public test::VolumeMachineTest {
protected:
    // The member that holds volume blocks [first, first + 16) as its blocks [offset, offset + 16); else 255.
    u8 holder_of(const std::vector<u8>& members, VolumeModel& model, u64 first, u64 offset)
    {
        for (u8 bay : members) {
            if (!test::first_difference(machine_.disk_in(bay)->raw(offset, 16), model.at(first, 16)))
                return bay;
        }
        return 255;
    }
};

// A block that neither the drive nor the rest of the row can give is never made up: its reads fail, and parity that
// cannot be computed for a write over it is made unreadable on the drive, so that it cannot rebuild wrong data later.
TEST_F(RemapBeyondRedundancy, AWriteOverARowThatCannotBeReadLeavesItsParityUnreadableAndTheBlockAnError)
{
    const sim::VolumeSpec spec = {.level = FT_RAID5, .members = {0, 1, 2, 3, 4}, .strip = 16};
    insert_drives(spec.members, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create(spec));
    VolumeModel model(volume_blocks(0));
    fill(0, model);

    // The first row: four strips of data, and the parity on the member that holds none of them.
    std::vector<u8> data_bays;
    for (u64 k = 0; k < 4; k++)
        data_bays.push_back(holder_of(spec.members, model, 16 * k, 0));
    ASSERT_THAT(data_bays, testing::Not(testing::Contains(255)));
    u8 parity_bay = 255;
    for (u8 bay : spec.members) {
        if (std::ranges::find(data_bays, bay) == data_bays.end())
            parity_bay = bay;
    }
    ASSERT_NE(parity_bay, 255);

    // Volume blocks 5 and 21 lie at block 5 of the first two data members.
    machine_.disk_in(data_bays[0])->spoil(5);
    machine_.disk_in(data_bays[1])->spoil(5);
    const Bytes written = random_bytes(4 * SCSI_BLOCK_SIZE);
    EXPECT_FALSE(write(0, 4, written));
    std::ranges::copy(written, model.at(4, 4).begin());

    EXPECT_TRUE(machine_.disk_in(parity_bay)->first_unreadable(5, 1)) << "the parity that could not be had";
    Bytes back(4 * SCSI_BLOCK_SIZE);
    EXPECT_FALSE(read(0, 4, back));
    EXPECT_FALSE(test::first_difference(back, model.at(4, 4)));
    Bytes lost(SCSI_BLOCK_SIZE);
    EXPECT_TRUE(read(0, 21, lost)) << "block 21 has neither its data nor its parity, and must not be made up";
    EXPECT_DONE(machine_.off());
}

TEST_F(RemapBeyondRedundancy, ABlockLostOnBothCopiesOfAMirrorGivesAnErrorAndTheVolumeStaysUp)
{
    const sim::VolumeSpec spec = {.level = FT_RAID1, .members = {0, 1}, .strip = 16};
    insert_drives(spec.members, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create(spec));
    VolumeModel model(volume_blocks(0));
    fill(0, model);
    for (u8 bay : spec.members)
        machine_.disk_in(bay)->spoil(5);

    for (int attempt = 0; attempt < 2; attempt++) {
        Bytes back(16 * SCSI_BLOCK_SIZE);
        EXPECT_TRUE(read(0, 0, back)) << "a block that no copy holds must not be made up";
    }
    Bytes rest(16 * SCSI_BLOCK_SIZE);
    EXPECT_FALSE(read(0, 16, rest));
    EXPECT_FALSE(test::first_difference(rest, model.at(16, 16)));
    EXPECT_EQ(state(0), "OK");

    // Written anew, the block is whole again.
    const Bytes written = random_bytes(SCSI_BLOCK_SIZE);
    EXPECT_FALSE(write(0, 5, written));
    std::ranges::copy(written, model.at(5, 1).begin());
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

class RemapPowerCut : public test::VolumeMachineTest {};

// Wherever the power fails during a repair, the data are whole at the next start, and the block is readable once the
// volume has been read. A cut during the write-back itself is finished by the start, before any read.
TEST_F(RemapPowerCut, ARepairCutShortIsFinishedAtTheNextStart)
{
    const sim::VolumeSpec spec = {.level = FT_RAID5, .members = {0, 1, 2}, .strip = 16};
    insert_drives(spec.members, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create(spec));
    VolumeModel model(volume_blocks(0));
    fill(0, model);
    u8 bay = 0;
    for (u8 member : spec.members) {
        std::span<const u8> raw = machine_.disk_in(member)->raw(5, 1);
        if (!test::first_difference(raw, model.at(5, 1)))
            bay = member;
    }
    sim::Disk& disk = *machine_.disk_in(bay);
    Bytes back(16 * SCSI_BLOCK_SIZE);

    disk.spoil(5);
    const u64 before = machine_.drive_writes();
    ASSERT_FALSE(read(0, 0, back));
    const u64 writes = machine_.drive_writes() - before;
    ASSERT_FALSE(disk.first_unreadable(5, 1));
    // The save area, the configuration on every member, the block, and the configuration again.
    ASSERT_EQ(writes % 2, 0U);
    const u64 write_back = (writes - 2) / 2 + 2;
    const u64 save_area = disk.blocks() - test::METADATA_BLOCKS + 25368;

    for (u64 cut_at = 1; cut_at <= writes; cut_at++) {
        SCOPED_TRACE("power cut during write " + std::to_string(cut_at) + " of " + std::to_string(writes));
        disk.spoil(5);
        machine_.cut_during_write(cut_at);
        const sim::Outcome cut =
            machine_.run([&] { (void)sim::read_blocks(*machine_.kernel().scsi().host(), 0, 0, back); });
        EXPECT_TRUE(test::ended_in(cut, sim::Outcome::PowerLost));
        if (machine_.is_on())
            machine_.cut();
        machine_.cut_during_write(0);
        disk.trace.clear();
        disk.tracing = true;
        ASSERT_DONE(machine_.on());
        ASSERT_DONE(machine_.wait(std::chrono::seconds(1)));
        disk.tracing = false;
        EXPECT_EQ(state(0), "OK");
        if (cut_at == write_back) {
            // Recorded as under way, the repair is finished from the save area before the host reads anything.
            EXPECT_TRUE(std::ranges::any_of(disk.trace, [&](const sim::DiskCommand& command) {
                return command.operation == sim::DiskOperation::Read && command.block == save_area;
            }));
            EXPECT_FALSE(disk.first_unreadable(5, 1)) << "the interrupted write-back was not finished";
        }
        expect_holds(0, model);
        EXPECT_FALSE(disk.first_unreadable(5, 1));
        EXPECT_FALSE(test::first_difference(disk.raw(5, 1), model.at(5, 1)));
    }
    EXPECT_DONE(machine_.off());
}

} // namespace
