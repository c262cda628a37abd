// Which spare takes a failed member's place: one in the member's box first, one that predicts its own failure only
// when nothing else is left, never one that is away, offline or already holds data where the unit's area lies.
#include "core/drive_params.h"
#include "ris/ris.h"
#include "ris/spares.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr u8 FAILED_MEMBER = 1;
constexpr u8 SPARE_A = 3;
constexpr u8 SPARE_B = 4;

drive_parameters drives[MAX_DRIVES];

// Unit 0: members 0 to 2 over blocks [0, 1000) of each, member 1 failed, spares 3 and 4, every drive present.
class SpareChoice : public testing::Test {
protected:
    void SetUp() override
    {
        drive_params = drives;
        for (drive_parameters& drive : drives) {
            drive = {};
            drive.drive_present = true;
            drive.box_index = 1;
        }
        image_ = std::make_unique<ris_image>();
        for (logical_unit& record : image_->array_config.units) {
            record.current.volume_state = VOLUME_UNUSED;
            record.pre_expansion.volume_state = VOLUME_UNUSED;
        }
        global_ris = image_.get();
        unit_config& layout = add_unit(0, {0, 1, 2}, 0);
        layout.unit_drive_state[FAILED_MEMBER] = DRIVE_FAILED;
        layout.volume_state = VOLUME_DEGRADED;
        layout.spare_bitmap.set(SPARE_A);
        layout.spare_bitmap.set(SPARE_B);
    }

    void TearDown() override { global_ris = nullptr; }

    static unit_config& add_unit(u8 unit, std::vector<u8> members, u64 offset)
    {
        unit_config& layout = current_layout(unit);
        layout.volume_state = VOLUME_OK;
        layout.ft_mode = FT_RAID5;
        layout.physical_drive_count = static_cast<u8>(members.size());
        layout.drive_offset = offset;
        layout.blocks_per_drive = 1000;
        for (u32 drive = 0; drive < RIS_DRIVE_SLOTS; drive++)
            layout.replacement_map[drive] = static_cast<u8>(drive);
        for (size_t i = 0; i < members.size(); i++)
            layout.drive_list[i] = members[i];
        return layout;
    }

    static u8 choose(bool may_predict_failure = true)
    {
        return find_available_spare(0, FAILED_MEMBER, may_predict_failure);
    }

    std::unique_ptr<ris_image> image_;
};

TEST_F(SpareChoice, ASpareInTheMembersBoxComesFirst)
{
    drives[FAILED_MEMBER].box_index = 2;
    drives[SPARE_B].box_index = 2;
    EXPECT_EQ(choose(), SPARE_B);

    // In no box the member has no neighbours: the search for one in its box takes the first spare.
    drives[FAILED_MEMBER].box_index = NO_BOX;
    EXPECT_EQ(__find_available_spare(current_layout(0), FAILED_MEMBER, SPARE_IN_SAME_BOX), SPARE_A);

    // When no spare shares the box, one from another box.
    drives[FAILED_MEMBER].box_index = 5;
    EXPECT_EQ(choose(), SPARE_A);
}

TEST_F(SpareChoice, ASpareThatPredictsItsFailureIsTakenOnlyWhenNoOtherIsLeft)
{
    drives[FAILED_MEMBER].box_index = 2;
    drives[SPARE_A].box_index = 2;
    drives[SPARE_A].predictive_failure_logged = true;
    EXPECT_EQ(choose(), SPARE_B) << "a healthy spare in another box before a failing one in the same";

    drives[SPARE_B].drive_present = false;
    EXPECT_EQ(choose(), SPARE_A);
    EXPECT_EQ(choose(false), NO_DRIVE) << "not for a member that only predicts its failure";
}

TEST_F(SpareChoice, ASpareThatIsAwayOrOfflineIsNeverChosen)
{
    drives[SPARE_A].offline = true;
    EXPECT_EQ(choose(), SPARE_B);
    drives[SPARE_B].drive_present = false;
    EXPECT_EQ(choose(), NO_DRIVE);
}

TEST_F(SpareChoice, ASpareAlreadyStandingInServesOnlyUnitsWhoseAreasLieApart)
{
    // Unit 1 on drives 5 to 7 has spare A in place of its drive 6, over the same blocks as unit 0.
    unit_config& other = add_unit(1, {5, 6, 7}, 0);
    other.spare_bitmap.set(SPARE_A);
    other.unit_drive_state[6] = DRIVE_FAILED;
    other.replacement_map[6] = SPARE_A;
    EXPECT_EQ(choose(), SPARE_B);

    other.drive_offset = 1000;
    EXPECT_EQ(choose(), SPARE_A) << "the areas are apart";
}

} // namespace
