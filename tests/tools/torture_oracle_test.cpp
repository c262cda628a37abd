// The torture run's judges, on their own: the shadow copy tells a block's version and the raw check finds copies and
// parity that disagree, and neither passes what it must not.
#include "tools/qxtorture/accepted.h"
#include "tools/qxtorture/raw_check.h"
#include "tools/qxtorture/shadow.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>

namespace {

using torture::BLOCK;

TEST(TortureShadow, ABlockIsKnownByItsVersionOnlyWhereThatVersionWroteIt)
{
    std::vector<u8> block(BLOCK);
    torture::fill_block(7, 40, block);
    EXPECT_EQ(torture::version_of(40, block), 7u);
    EXPECT_EQ(torture::version_of(41, block), std::nullopt); // the right bytes at the wrong place
    block[300] ^= 1;
    EXPECT_EQ(torture::version_of(40, block), std::nullopt);
    EXPECT_EQ(torture::version_of(40, std::vector<u8>(BLOCK)), std::nullopt);
}

TEST(TortureShadow, AReadMayFindOnlyWhatWasWrittenOrWasInFlight)
{
    torture::Shadow shadow(4);
    std::vector<u8> five(BLOCK);
    std::vector<u8> six(BLOCK);
    torture::fill_block(5, 1, five);
    torture::fill_block(6, 1, six);

    EXPECT_FALSE(shadow.check_read(1, six, {})); // never written: anything goes
    const u64 first[] = {5};
    shadow.written(1, first);
    EXPECT_FALSE(shadow.check_read(1, five, {}));
    EXPECT_TRUE(shadow.check_read(1, six, {}));
    const u64 racing[] = {6};
    EXPECT_FALSE(shadow.check_read(1, six, racing)); // a write of the same round

    // Two writes at once: either may be found, and once one is, it stays.
    const u64 both[] = {5, 6};
    shadow.written(1, both);
    EXPECT_FALSE(shadow.check_read(1, six, {}));
    shadow.settle(1, 6);
    EXPECT_TRUE(shadow.check_read(1, five, {}));

    // A cut in flight: old or new, and reads may go on finding either.
    shadow.maybe_written(1, 9);
    std::vector<u8> nine(BLOCK);
    torture::fill_block(9, 1, nine);
    shadow.settle(1, 9);
    EXPECT_FALSE(shadow.check_read(1, six, {}));
    EXPECT_FALSE(shadow.check_read(1, nine, {}));
    EXPECT_TRUE(shadow.check_read(1, five, {}));
}

class TortureRawCheck : public testing::Test {
protected:
    static constexpr u64 BLOCKS = 64;

    void make(u16 ft_mode, u32 members, u32 strip)
    {
        for (u32 at = 0; at < members; at++)
            disks_.push_back(std::make_unique<sim::Disk>("r" + std::to_string(at), sim::DiskOptions{.blocks = BLOCKS}));
        layout_.ft_mode = ft_mode;
        layout_.strip = strip;
        layout_.offset = 8;
        layout_.blocks_per_drive = 32;
        for (const auto& disk : disks_)
            layout_.members.push_back(disk.get());
        const u32 data = ft_mode == FT_RAID5 ? members - 1 : members / torture::copies(layout_);
        layout_.volume_blocks = layout_.blocks_per_drive * data;
        // Every member block holds something of its own; then copies and parity are made to agree.
        for (u32 at = 0; at < members; at++) {
            for (u64 block = 0; block < BLOCKS; block++)
                torture::fill_block(100 + at, block, disks_[at]->raw(block, 1));
        }
        for (u64 block = 0; block < BLOCKS; block++) {
            if (ft_mode == FT_RAID5) {
                std::span<u8> parity = disks_.back()->raw(block, 1);
                std::ranges::fill(parity, 0);
                for (u32 at = 0; at + 1 < members; at++)
                    for (u32 byte = 0; byte < BLOCK; byte++)
                        parity[byte] ^= disks_[at]->raw(block, 1)[byte];
            } else {
                const u32 drives = torture::copy_drives(layout_);
                for (u32 at = drives; at < members; at++)
                    std::ranges::copy(disks_[at % drives]->raw(block, 1), disks_[at]->raw(block, 1).begin());
            }
        }
    }

    std::optional<std::string> check_all()
    {
        return torture::check_raw(layout_, [](u64) { return true; });
    }

    std::vector<std::unique_ptr<sim::Disk>> disks_;
    torture::RawLayout layout_;
};

TEST_F(TortureRawCheck, FindsAFlippedParityByteInTheDataArea)
{
    make(FT_RAID5, 4, 8);
    EXPECT_EQ(check_all(), std::nullopt);
    disks_[3]->raw(8 + 13, 1)[77] ^= 0x10;
    ASSERT_TRUE(check_all());
    EXPECT_NE(check_all()->find("block 21"), std::string::npos) << *check_all();
    // Outside the data area nothing is checked.
    disks_[3]->raw(8 + 13, 1)[77] ^= 0x10;
    disks_[1]->raw(2, 1)[0] ^= 1;
    EXPECT_EQ(check_all(), std::nullopt);
}

TEST_F(TortureRawCheck, FindsCopiesOfAMirrorThatDifferButOnlyWhereAskedTo)
{
    make(FT_RAID1, 4, 8);
    EXPECT_EQ(check_all(), std::nullopt);
    const torture::RawPlace place = torture::place_of(layout_, 20);
    disks_[place.position + 2]->raw(place.block, 1)[5] ^= 1;
    EXPECT_TRUE(check_all());
    EXPECT_EQ(torture::check_raw(layout_, [](u64 block) { return block != 20; }), std::nullopt);
}

// Drives that the operator accepts as they stand take with them only what they lack, and only where no other drive
// that serves the volume holds it.
class TortureAccepted : public testing::Test {
protected:
    void make(u16 ft_mode, u32 members, u32 strip, u64 volume_blocks)
    {
        layout_.ft_mode = ft_mode;
        layout_.strip = strip;
        layout_.blocks_per_drive = 32;
        layout_.volume_blocks = volume_blocks;
        layout_.members.assign(members, nullptr);
        missed_.assign(members, torture::Missed());
        places_.assign(members, {});
        for (u32 at = 0; at < members; at++)
            places_[at] = {.missed = &missed_[at], .serves = true, .accepted = false};
    }
    void accept_new_drive(u32 place)
    {
        missed_[place] = torture::Missed::everything();
        places_[place].accepted = true;
    }
    void accept_missing(u32 place, std::initializer_list<u64> blocks)
    {
        for (u64 block : blocks)
            missed_[place].add(block);
        places_[place].accepted = true;
    }
    void absent(u32 place) { places_[place] = {}; }
    torture::AcceptedLoss judge(const std::function<bool(u64)>& parity_made = {}) const
    {
        return torture::lost_to_accepted_drives(layout_, places_, parity_made);
    }

    torture::RawLayout layout_;
    std::vector<torture::Missed> missed_;
    std::vector<torture::PlaceAtAccept> places_;
};

TEST_F(TortureAccepted, ANewDriveInAStripedVolumeTakesExactlyItsOwnStrips)
{
    make(FT_RAID0, 3, 8, 96);
    accept_new_drive(1);
    std::vector<u64> expected;
    for (u64 block = 0; block < 96; block++) {
        if (block / 8 % 3 == 1)
            expected.push_back(block);
    }
    EXPECT_EQ(judge().lost, expected);
    EXPECT_TRUE(judge().parity_out_of_step.empty());
}

TEST_F(TortureAccepted, AMirrorLosesWhatTheAcceptedCopyMissedOnlyWhenNoServingCopyHasIt)
{
    struct Case {
        const char* other_copy;
        bool present;
        bool serves;
        std::vector<u64> lost;
    };
    const std::vector<Case> cases = {
        {"serves and holds everything", true, true, {}},
        {"is absent", false, false, {5, 6}},
        {"was failed by the controller", true, false, {5, 6}},
    };
    for (const Case& c : cases) {
        make(FT_RAID1, 2, 16, 32);
        accept_missing(1, {5, 6});
        if (!c.present)
            absent(0);
        places_[0].serves = c.serves;
        EXPECT_EQ(judge().lost, c.lost) << "the other copy " << c.other_copy;
    }
    // The other copy missed a block too: only what both lack is lost.
    make(FT_RAID1, 2, 16, 32);
    accept_missing(1, {5, 6});
    missed_[0].add(6);
    missed_[0].add(7);
    EXPECT_EQ(judge().lost, std::vector<u64>{6});
    // Both copies accepted: a read may come from either, so what one of them lacks is lost though the other has it.
    make(FT_N_WAY_MIRROR, 3, 16, 32);
    absent(0);
    accept_missing(1, {});
    accept_new_drive(2);
    std::vector<u64> every_block(32);
    for (u64 block = 0; block < 32; block++)
        every_block[block] = block;
    EXPECT_EQ(judge().lost, every_block);
}

TEST_F(TortureAccepted, ParityRowsKeepTheirLeftSymmetricPlaces)
{
    make(FT_RAID5, 4, 8, 96); // rows of 24 blocks
    EXPECT_EQ(torture::parity_place(layout_, 0), 3u);
    EXPECT_EQ(torture::parity_place(layout_, 1), 2u);
    EXPECT_EQ(torture::parity_place(layout_, 4), 3u);
    const std::vector<u32> row_one = {torture::data_place(layout_, 24), torture::data_place(layout_, 32),
                                      torture::data_place(layout_, 40)};
    EXPECT_EQ(row_one, (std::vector<u32>{0, 1, 3}));
    layout_.ft_mode = FT_RAID4;
    EXPECT_EQ(torture::parity_place(layout_, 1), 3u);
    EXPECT_EQ(torture::data_place(layout_, 40), 2u);
}

TEST_F(TortureAccepted, AParityDriveAcceptedWithoutARowsWritesCostsOnlyTheBlocksThatMustBeRegenerated)
{
    make(FT_RAID5, 4, 8, 96);
    accept_missing(3, {10}); // the parity of row 0 missed a write of block 10, which lies on place 1
    absent(0);               // the data of place 0 must now come from that parity
    const torture::AcceptedLoss loss = judge();
    std::vector<u64> row_zero_of_place_zero(8);
    std::iota(row_zero_of_place_zero.begin(), row_zero_of_place_zero.end(), 0);
    EXPECT_EQ(loss.lost, row_zero_of_place_zero);
    EXPECT_EQ(loss.parity_out_of_step, std::set<u64>{0});
}

TEST_F(TortureAccepted, ADataDriveAcceptedWithoutAWriteLosesThatBlockAndPutsItsRowOutOfStep)
{
    make(FT_RAID5, 4, 8, 96);
    accept_missing(1, {10});
    const torture::AcceptedLoss loss = judge();
    EXPECT_EQ(loss.lost, std::vector<u64>{10});
    EXPECT_EQ(loss.parity_out_of_step, std::set<u64>{0});
    // A drive that has it stands in: on RAID 5+1 the copy of that place serves.
    make(FT_RAID51, 8, 8, 72);
    accept_missing(1, {10});
    EXPECT_TRUE(judge().lost.empty());
    EXPECT_TRUE(judge().parity_out_of_step.empty());
}

// RAID 4 over old contents: a member left before the first scan and came back without missing a write of row 1, whose
// parity a write with every member there never made. Once the drive is accepted, row 1 cannot regenerate a block.
TEST_F(TortureAccepted, AnAcceptedDriveLeavesTheRowsWhoseParityWasNeverMadeOutOfStep)
{
    make(FT_RAID4, 4, 8, 96); // rows of 24 blocks
    accept_missing(1, {});
    const auto made = [](u64 row) { return row != 1; };
    torture::AcceptedLoss loss = judge(made);
    EXPECT_EQ(loss.parity_out_of_step, std::set<u64>{1});
    EXPECT_TRUE(loss.lost.empty()); // every member serves: nothing must be regenerated yet
    absent(0);
    loss = judge(made);
    EXPECT_EQ(loss.parity_out_of_step, std::set<u64>{1});
    std::vector<u64> row_one_of_place_zero(8);
    std::iota(row_one_of_place_zero.begin(), row_one_of_place_zero.end(), 24);
    EXPECT_EQ(loss.lost, row_one_of_place_zero);
    // Without an accepted drive the parity rows stand as they were; where all of it was made, nothing changes.
    places_[1].accepted = false;
    EXPECT_TRUE(judge(made).parity_out_of_step.empty());
    places_[1].accepted = true;
    EXPECT_TRUE(judge().parity_out_of_step.empty());
}

} // namespace
