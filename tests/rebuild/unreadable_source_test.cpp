// A block that no drive can give any more reads back as an error, never as the data of some other time: here, after a
// mirror's rebuild over an unreadable source block.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::VolumeModel;
using testing::HasSubstr;

constexpr u64 DATA_BLOCKS = 4096;
constexpr u64 SPOILED_BLOCK = 100;
constexpr u64 READ_BLOCKS = 16;

class UnreadableSource : public test::VolumeMachineTest {
protected:
    std::string log() const { return machine_.serial_output(); }

    // Reads the whole volume in small pieces: each reads back right or fails. Answers the blocks of the pieces that
    // failed.
    std::vector<u64> failed_pieces(VolumeModel& model)
    {
        std::vector<u64> failed;
        for (u64 block = 0; block < model.blocks(); block += READ_BLOCKS) {
            Bytes back(READ_BLOCKS * SCSI_BLOCK_SIZE);
            if (read(0, block, back))
                failed.push_back(block);
            else
                EXPECT_FALSE(test::first_difference(back, model.at(block, READ_BLOCKS))) << "block " << block;
        }
        return failed;
    }
};

TEST_F(UnreadableSource, AMirrorsRebuildOverAnUnreadableBlockLeavesItUnreadableOnTheSpare)
{
    insert_drives({0, 1, 2}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID1, .members = {0, 1}, .spares = {2}, .strip = 16}));
    VolumeModel model(volume_blocks(0));
    fill(0, model);

    machine_.disk_in(0)->spoil(SPOILED_BLOCK);
    machine_.pull(1);
    EXPECT_DONE(machine_.wait(30s));
    EXPECT_THAT(log(), HasSubstr("Ending rebuild U00 D002 status="));
    // The spare holds no copy of the block, so that neither drive answers a read of it with data.
    EXPECT_TRUE(machine_.disk_in(2)->first_unreadable(SPOILED_BLOCK, 1).has_value());

    const std::vector<u64> failed = failed_pieces(model);
    EXPECT_THAT(failed, testing::ElementsAre(SPOILED_BLOCK / READ_BLOCKS * READ_BLOCKS));
    EXPECT_DONE(machine_.off());
}

} // namespace
