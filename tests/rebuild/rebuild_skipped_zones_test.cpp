// A rebuild passes over the zones of a volume that the host never touched, and leaves whatever the target held there.
// Writes that come into those rows afterwards must not take the target's old contents for data, nor update a parity
// that no longer matches them: every block written reads back right, also while it is made from the other members.
#include "tests/support/volume_machine.h"

#include <bit>

namespace {

using namespace std::chrono_literals;
using test::Bytes;

constexpr u64 DATA_BLOCKS = 8192;
constexpr u16 STRIP = 16;
constexpr u8 SPARE_BAY = 4;

class RebuildSkippedZones : public test::VolumeMachineTest {
protected:
    bool initialised()
    {
        std::optional<surface_status_reply> reply;
        with_tools([&](sim::Management& tools) { reply = tools.sense_surface(); });
        return reply && (reply->unit_status[0] & SURFACE_INIT_COMPLETE) != 0;
    }
    // Of the rebuild; 0 before it starts.
    u64 blocks_left()
    {
        std::optional<unit_status_reply> reply;
        with_tools([&](sim::Management& tools) { reply = tools.sense_unit_status(0); });
        return reply ? u64{reply->blocks_left_to_recover} : 0;
    }
    // A RAID 5 over bays 0 to 3, with a spare that holds an earlier life's contents, written but for its first zone and
    // initialised. Answers the volume's blocks; 0 after a failed expectation.
    u64 make_volume()
    {
        insert_drives({0, 1, 2, 3, SPARE_BAY}, DATA_BLOCKS);
        {
            sim::KernelLock lock;
            const std::span<u8> old = machine_.disk_in(SPARE_BAY)->raw(0, DATA_BLOCKS);
            for (size_t at = 0; at < old.size(); at++)
                old[at] = static_cast<u8>(at * 131 + 7);
        }
        if (!test::is_done(machine_.on()) ||
            !create({.level = FT_RAID5, .members = {0, 1, 2, 3}, .spares = {SPARE_BAY}, .strip = STRIP}))
            return 0;
        const u64 blocks = volume_blocks(0);
        first_zone_ = u64{1} << (std::bit_width(blocks) - 4);
        rest_ = random_bytes((blocks - first_zone_) * SCSI_BLOCK_SIZE);
        EXPECT_FALSE(write(0, first_zone_, rest_));
        for (u32 waited = 0; waited < 120 && !initialised(); waited += 5)
            EXPECT_DONE(machine_.wait(5s));
        EXPECT_TRUE(initialised());
        return blocks;
    }

    // Waits until the rebuild has passed its first stretch.
    void wait_past_first_stretch(u64 blocks_per_drive)
    {
        for (u32 waited = 0; waited < 600; waited++) {
            const u64 left = blocks_left();
            if (left != 0 && left < blocks_per_drive)
                return;
            EXPECT_DONE(machine_.wait(100ms));
        }
    }

    // One block in each strip of the first rows, each on its own and never twice in a row into the same row, so that
    // each is a small write that updates the parity it finds.
    std::vector<std::pair<u64, Bytes>> write_into_first_rows()
    {
        std::vector<std::pair<u64, Bytes>> written;
        for (u64 strip = 0; strip < DATA_STRIPS; strip++) {
            for (u64 row = 0; row < ROWS; row++) {
                const u64 block = (row * DATA_STRIPS + strip) * STRIP;
                written.emplace_back(block, random_bytes(SCSI_BLOCK_SIZE));
                EXPECT_FALSE(write(0, block, written.back().second)) << block;
            }
        }
        return written;
    }

    static constexpr u64 ROWS = 2;
    static constexpr u64 DATA_STRIPS = 3;
    u64 first_zone_ = 0;
    Bytes rest_;
};

TEST_F(RebuildSkippedZones, SmallWritesIntoRowsTheRebuildSkippedReadBackWhileItRuns)
{
    const u64 blocks = make_volume();
    ASSERT_NE(blocks, 0u);
    // A slow spare: the rebuild passes over the untouched first zone at once, and is busy with the others long after.
    machine_.disk_in(SPARE_BAY)->latency = 2s;
    machine_.pull(1);
    wait_past_first_stretch(blocks / DATA_STRIPS);
    ASSERT_EQ(state(0), "REBUILDING");

    for (const auto& [block, data] : write_into_first_rows()) {
        Bytes back(SCSI_BLOCK_SIZE);
        ASSERT_FALSE(read(0, block, back)) << block;
        EXPECT_TRUE(back == data) << "block " << block << " reads back wrong";
    }
    // All of it while the rebuild still runs, so that the blocks on the replaced member come from the others.
    EXPECT_EQ(state(0), "REBUILDING");
    Bytes back(rest_.size());
    ASSERT_FALSE(read(0, first_zone_, back));
    EXPECT_EQ(test::first_difference(back, rest_), std::nullopt);
    EXPECT_DONE(machine_.off());
}

} // namespace
