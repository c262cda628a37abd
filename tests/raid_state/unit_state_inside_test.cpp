// The volume state that the member states of a parity or mirror unit amount to, and what judging it changes in the
// unit's record: members declared OK without a rebuild, and the surface scan's request to build the redundancy anew.
// Then which drive a rebuild fills, and from which.
#include "bkgnd/rebuild.h"
#include "core/drive_params.h"
#include "raid/mirror.h"
#include "raid/parity.h"
#include "wire/ris.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Not zero, so that a scan position put back to the start of the unit's data (2048) can be told
// from one that was merely cleared.
constexpr u64 OFFSET = 2048;
// The largest unit here has six drives, 0 to 5, so a spare numbered 20 or 21 cannot be taken for a
// member.
constexpr u8 SPARE = 20;
constexpr u8 SECOND_SPARE = 21;

// The code under test reads drive parameters through the global drive_params, which make_unit
// points here. The table is shared by all the tests in this file, so a mark left by one case would
// reach the next if make_unit did not clear it.
drive_parameters params[MAX_DRIVES];

// How one member differs from a fresh unit. A drive that no change names keeps the zeroed state
// from make_unit, which the AllOk cases expect to count as good.
struct member_change {
    u8 drive;
    u8 state;
    // Since 0 stands for no spare, drive 0 cannot be used as one, and spare_state is then ignored.
    u8 spare = 0; // 0: none
    u8 spare_state = DRIVE_OK;
};

// Builds a unit over drives 0 to drives - 1 with no spares in use. It also wipes the drive
// parameters, so predictive failures must be marked after this call, and a second call drops them.
// `groups` must not be 0 and should divide `drives`: 6 drives in 2 groups give 3 per group, drives
// 0 to 2 and 3 to 5.
unit_config make_unit(u8 ft_mode, u32 drives, u32 groups, u32 primaries, u32 copies)
{
    drive_params = params;
    for (auto& drive : params)
        drive = {};
    unit_config layout = {};
    layout.ft_mode = ft_mode;
    layout.physical_drive_count = static_cast<u8>(drives);
    layout.num_parity_groups = static_cast<u8>(groups);
    layout.drives_per_group = static_cast<u8>(drives / groups);
    layout.primary_drive_count = static_cast<u8>(primaries);
    layout.mirror_copies = static_cast<u8>(copies);
    layout.parity_drives_per_group = ft_mode == FT_RAID5 ? 1 : 0;
    layout.drive_offset = OFFSET;
    // Somewhere past the start, so that a test can see whether the scan was sent back to OFFSET.
    layout.surface_block = OFFSET + 999;
    layout.waiting_first_write = 1;
    // A member that maps to itself has no spare standing in. Left zeroed, the map would send every
    // member to drive 0.
    for (u32 i = 0; i < drives; i++) {
        layout.drive_list[i] = static_cast<u8>(i);
        layout.replacement_map[i] = static_cast<u8>(i);
    }
    return layout;
}

// Member and spare keep separate states, each under its own drive number. {2, DRIVE_FAILED, SPARE,
// DRIVE_REBUILDING} sets state 2 to failed, maps member 2 to drive 20 and sets state 20 to
// rebuilding. Two members need different spares, or the later change overwrites the spare state of
// the earlier one.
void apply(unit_config& layout, const std::vector<member_change>& changes)
{
    for (const member_change& change : changes) {
        layout.unit_drive_state[change.drive] = change.state;
        // Without this test, a change with no spare would map the member to drive 0 and overwrite
        // that drive's state.
        if (change.spare != 0) {
            layout.replacement_map[change.drive] = change.spare;
            layout.unit_drive_state[change.spare] = change.spare_state;
        }
    }
}

// `name` becomes part of the test's name, so it must be unique in the table and made of letters,
// digits or underscores.
struct parity_case {
    const char* name;
    u32 drives;
    u32 groups;
    std::vector<member_change> changes;
    u8 expected;
};

class LevelStateParity : public testing::TestWithParam<parity_case> {};

TEST_P(LevelStateParity, StateOfTheMembers)
{
    const parity_case& c = GetParam();
    // The primary count is that of one group: 6 drives in 2 groups give 6 / 2 - 1 = 2.
    unit_config layout = make_unit(FT_RAID5, c.drives, c.groups, c.drives / c.groups - 1, 0);
    apply(layout, c.changes);
    // Starts out true, so that the check below proves the call itself wrote false.
    bool changed = true;
    EXPECT_EQ(unit_state_parity(layout, changed), c.expected);
    EXPECT_FALSE(changed);
}

// Each group can be one member short. A member counts as short when neither it nor its spare holds
// its data, so a failed member whose spare is still filling counts. A member that is OK while its
// spare fills is not short, which is why two such copies do not fail the unit. A running rebuild
// outranks a plain loss, also when the loss is in the other group. No drive is marked as
// predicting here: the pair of states alone must give VOLUME_NEEDS_PS_REBUILD.
INSTANTIATE_TEST_SUITE_P(
    Cases, LevelStateParity,
    testing::Values(
        parity_case{"AllOk", 4, 1, {}, VOLUME_OK}, parity_case{"OneFailed", 4, 1, {{1, DRIVE_FAILED}}, VOLUME_DEGRADED},
        parity_case{"TwoFailed", 4, 1, {{1, DRIVE_FAILED}, {3, DRIVE_FAILED}}, VOLUME_FAILED},
        parity_case{"FailedAndRebuilding", 4, 1, {{0, DRIVE_FAILED}, {2, DRIVE_REBUILDING}}, VOLUME_FAILED},
        parity_case{"SpareRebuilding", 4, 1, {{2, DRIVE_FAILED, SPARE, DRIVE_REBUILDING}}, VOLUME_NEEDS_REBUILD},
        parity_case{
            "SpareFilledForPredictiveFailure", 4, 1, {{2, DRIVE_OK, SPARE, DRIVE_REBUILDING}}, VOLUME_NEEDS_PS_REBUILD},
        parity_case{"OneFailedInEachGroup", 6, 2, {{0, DRIVE_FAILED}, {4, DRIVE_FAILED}}, VOLUME_DEGRADED},
        parity_case{"TwoFailedInOneGroup", 6, 2, {{3, DRIVE_FAILED}, {5, DRIVE_FAILED}}, VOLUME_FAILED},
        parity_case{"FailedAndSpareRebuildingInOtherGroup",
                    6,
                    2,
                    {{0, DRIVE_FAILED}, {4, DRIVE_FAILED, SPARE, DRIVE_REBUILDING}},
                    VOLUME_NEEDS_REBUILD},
        // Member 1 is being rebuilt, but its spare holds its data; member 3 is lost: one member short.
        parity_case{"RebuildingWithGoodSpareAndFailed",
                    4,
                    1,
                    {{1, DRIVE_REBUILDING, SPARE, DRIVE_OK}, {3, DRIVE_FAILED}},
                    VOLUME_NEEDS_REBUILD},
        parity_case{"RebuildingWithGoodSpareAndTwoFailed",
                    5,
                    1,
                    {{1, DRIVE_REBUILDING, SPARE, DRIVE_OK}, {3, DRIVE_FAILED}, {4, DRIVE_FAILED}},
                    VOLUME_FAILED},
        parity_case{"FailedAndPredictiveCopy",
                    4,
                    1,
                    {{0, DRIVE_FAILED}, {2, DRIVE_OK, SPARE, DRIVE_REBUILDING}},
                    VOLUME_NEEDS_PS_REBUILD},
        parity_case{"TwoPredictiveCopies",
                    4,
                    1,
                    {{0, DRIVE_OK, SPARE, DRIVE_REBUILDING}, {2, DRIVE_OK, SECOND_SPARE, DRIVE_REBUILDING}},
                    VOLUME_NEEDS_PS_REBUILD},
        parity_case{"TwoSpareReplacementsRebuilding",
                    4,
                    1,
                    {{0, DRIVE_FAILED, SPARE, DRIVE_REBUILDING}, {2, DRIVE_REBUILDING}},
                    VOLUME_FAILED}),
    [](const testing::TestParamInfo<parity_case>& param_info) { return std::string(param_info.param.name); });

TEST(LevelStateParityRecord, ALostMemberMakesTheParityRelied)
{
    unit_config layout = make_unit(FT_RAID5, 4, 1, 3, 0);
    apply(layout, {{1, DRIVE_FAILED}});
    bool changed = false;
    ASSERT_EQ(unit_state_parity(layout, changed), VOLUME_DEGRADED);
    EXPECT_TRUE(layout.surface_flags & SURFACE_INIT_COMPLETE);
    // make_unit left this at 1, so the judging call has cleared it.
    EXPECT_EQ(layout.waiting_first_write, 0);

    // Over two groups the scan keeps its own judgement.
    unit_config wide = make_unit(FT_RAID5, 6, 2, 2, 0);
    apply(wide, {{1, DRIVE_FAILED}});
    ASSERT_EQ(unit_state_parity(wide, changed), VOLUME_DEGRADED);
    EXPECT_FALSE(wide.surface_flags & SURFACE_INIT_COMPLETE);
    EXPECT_EQ(wide.waiting_first_write, 1);
}

// Drives 0 to 2 are the whole first group, so none of them has anything to be rebuilt from. The
// call must declare them OK, report the unit OK at once, and send the surface scan back to the
// start.
TEST(LevelStateParityRecord, ANewUnitAllRebuildingIsDeclaredOk)
{
    unit_config layout = make_unit(FT_RAID5, 6, 2, 2, 0);
    // Set beforehand, so that the zero expected below shows that both flags were dropped.
    layout.surface_flags = SURFACE_INIT_COMPLETE | SURFACE_INCONSISTENCY_FOUND;
    for (u8 drive = 0; drive < 3; drive++)
        layout.unit_drive_state[drive] = DRIVE_REBUILDING;
    bool changed = false;
    EXPECT_EQ(unit_state_parity(layout, changed), VOLUME_OK);
    EXPECT_TRUE(changed);
    for (u8 drive = 0; drive < 3; drive++) {
        EXPECT_EQ(layout.unit_drive_state[drive], DRIVE_OK) << int{drive};
        EXPECT_TRUE(layout.media_exchange_map.has(drive)) << int{drive};
    }
    // Drive 3 belongs to the second group and was not rebuilding, so it must not be marked.
    EXPECT_FALSE(layout.media_exchange_map.has(3));
    EXPECT_EQ(layout.surface_flags, 0);
    EXPECT_EQ(layout.waiting_first_write, 1);
    EXPECT_EQ(layout.surface_block, OFFSET);
}

// ---- Mirrors ----

struct mirror_case {
    // A mirror has drives / copies positions, and the copies of one position lie that far apart.
    // With 4 drives and 2 copies, position 0 is drives 0 and 2, and position 1 is drives 1 and 3.
    const char* name;
    u32 drives;
    u32 copies;
    std::vector<member_change> changes;
    std::vector<u8> predicting;
    u8 expected;
};

class LevelStateMirror : public testing::TestWithParam<mirror_case> {};

TEST_P(LevelStateMirror, StateOfTheCopies)
{
    const mirror_case& c = GetParam();
    unit_config layout =
        make_unit(c.copies == 2 ? FT_RAID1 : FT_N_WAY_MIRROR, c.drives, 1, c.drives / c.copies, c.copies);
    apply(layout, c.changes);
    // Has to follow make_unit, which clears these marks.
    for (u8 drive : c.predicting)
        params[drive].predictive_failure_logged = true;
    bool changed = true;
    EXPECT_EQ(unit_state_raid1(layout, changed), c.expected);
    EXPECT_FALSE(changed);
}

// A position survives while one copy is left: losing drives 0 and 3 of four takes one copy from
// each position, and a three-way mirror can lose two of its three.
INSTANTIATE_TEST_SUITE_P(
    Cases, LevelStateMirror,
    testing::Values(
        mirror_case{"AllOk", 2, 2, {}, {}, VOLUME_OK},
        mirror_case{"OneFailed", 2, 2, {{1, DRIVE_FAILED}}, {}, VOLUME_DEGRADED},
        mirror_case{"SpareRebuilding", 2, 2, {{0, DRIVE_FAILED, SPARE, DRIVE_REBUILDING}}, {}, VOLUME_NEEDS_REBUILD},
        mirror_case{"BothCopiesFailed", 2, 2, {{0, DRIVE_FAILED}, {1, DRIVE_FAILED}}, {}, VOLUME_FAILED},
        mirror_case{"OneFailedInEachPosition", 4, 2, {{0, DRIVE_FAILED}, {3, DRIVE_FAILED}}, {}, VOLUME_DEGRADED},
        mirror_case{"WrongReplacementAloneIsOk", 4, 2, {{2, DRIVE_WRONG_REPLACE}}, {}, VOLUME_OK},
        mirror_case{"PredictiveCopy", 2, 2, {{1, DRIVE_OK, SPARE, DRIVE_REBUILDING}}, {1}, VOLUME_NEEDS_PS_REBUILD},
        // The rebuild outranks the lost copy of another position.
        mirror_case{"RebuildOutranksDegraded",
                    4,
                    2,
                    {{0, DRIVE_FAILED}, {3, DRIVE_FAILED, SPARE, DRIVE_REBUILDING}},
                    {},
                    VOLUME_NEEDS_REBUILD},
        mirror_case{"ThreeWayTwoLost", 3, 3, {{0, DRIVE_FAILED}, {2, DRIVE_FAILED}}, {}, VOLUME_DEGRADED},
        mirror_case{
            "ThreeWayAllLost", 3, 3, {{0, DRIVE_FAILED}, {1, DRIVE_FAILED}, {2, DRIVE_FAILED}}, {}, VOLUME_FAILED}),
    [](const testing::TestParamInfo<mirror_case>& param_info) { return std::string(param_info.param.name); });

TEST(LevelStateMirrorRecord, ALostPositionDeclaresItsOwnRebuildingMembersOk)
{
    // Position 0 has lost both copies (drive 0 failed, drive 2 rebuilding, with nothing to rebuild it from); drive 1
    // is being rebuilt from drive 3, which holds the data, and stays to be rebuilt.
    unit_config layout = make_unit(FT_RAID1, 4, 1, 2, 2);
    apply(layout, {{0, DRIVE_FAILED}, {2, DRIVE_REBUILDING}, {1, DRIVE_REBUILDING}});
    // Cleared first, so that the 1 expected below must come from the call.
    layout.waiting_first_write = 0;
    bool changed = false;
    // With drive 2 declared OK, position 0 is only degraded, and the rebuild of drive 1 decides
    // the result.
    EXPECT_EQ(unit_state_raid1(layout, changed), VOLUME_NEEDS_REBUILD);
    EXPECT_TRUE(changed);
    EXPECT_EQ(layout.unit_drive_state[2], DRIVE_OK);
    EXPECT_TRUE(layout.media_exchange_map.has(2));
    EXPECT_EQ(layout.unit_drive_state[1], DRIVE_REBUILDING);
    EXPECT_FALSE(layout.media_exchange_map.has(1));
    EXPECT_FALSE(layout.media_exchange_map.has(0));
    EXPECT_EQ(layout.waiting_first_write, 1);

    // With both copies failed there is nothing to declare.
    unit_config lost = make_unit(FT_RAID1, 4, 1, 2, 2);
    apply(lost, {{0, DRIVE_FAILED}, {2, DRIVE_FAILED}, {1, DRIVE_REBUILDING}});
    // `changed` is still true from the call above, so the check that follows proves it is written
    // on this path too.
    EXPECT_EQ(unit_state_raid1(lost, changed), VOLUME_FAILED);
    EXPECT_FALSE(changed);
    EXPECT_EQ(lost.unit_drive_state[1], DRIVE_REBUILDING);
}

TEST(LevelStateMirrorRecord, AFailedUnitGivesUpOnlyTheRebuildsThatHaveNoSource)
{
    // Position 0 (drives 0 and 2) has no copy left; drive 3 is being rebuilt from drive 1, which holds the data.
    unit_config layout = make_unit(FT_RAID1, 4, 1, 2, 2);
    // The starting state matters here: a unit already marked failed must still keep a rebuild that
    // has a source.
    layout.volume_state = VOLUME_FAILED;
    apply(layout, {{0, DRIVE_FAILED}, {2, DRIVE_REBUILDING}, {3, DRIVE_REBUILDING}});
    bool changed = false;
    EXPECT_EQ(unit_state_raid1(layout, changed), VOLUME_NEEDS_REBUILD);
    EXPECT_TRUE(changed);
    EXPECT_EQ(layout.unit_drive_state[2], DRIVE_OK);
    EXPECT_TRUE(layout.media_exchange_map.has(2));
    // Declared OK, drive 3 would serve reads with what it held before it left.
    EXPECT_EQ(layout.unit_drive_state[3], DRIVE_REBUILDING);
    EXPECT_FALSE(layout.media_exchange_map.has(3));

    // One position only: drive 0 is good and can fill drive 1, so drive 1 stays rebuilding.
    unit_config pair = make_unit(FT_RAID1, 2, 1, 1, 2);
    pair.volume_state = VOLUME_FAILED;
    apply(pair, {{1, DRIVE_REBUILDING}});
    EXPECT_EQ(unit_state_raid1(pair, changed), VOLUME_NEEDS_REBUILD);
    EXPECT_EQ(pair.unit_drive_state[1], DRIVE_REBUILDING);
}

// ---- The rebuild's target and source ----

struct target_case {
    const char* name;
    u8 ft_mode;
    u32 drives;
    // The parity cases pass 0, as their layout is worked out from `drives` alone.
    u32 primaries; // for a mirror
    std::vector<member_change> changes;
    std::vector<u8> predicting;
    // NO_REBUILD_DRIVE when there is nothing to rebuild; the fields after it are then not checked.
    u8 target;
    // NO_REBUILD_DRIVE when the data is regenerated from the other members instead of copied from
    // one drive.
    u8 source;
    bool replacement_is_target; // and then the member whose data it gets:
    u8 replaced;
};

// GoogleTest finds this overload by argument type and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const target_case& c, std::ostream* out)
{
    *out << c.name;
}

class LevelStateRebuildTarget : public testing::TestWithParam<target_case> {};

// The init functions take the layout but leave their choice in the global `rp`, so each case must
// reset it before the call and read it afterwards.
TEST_P(LevelStateRebuildTarget, TargetAndSource)
{
    const target_case& c = GetParam();
    const bool mirror = c.ft_mode != FT_RAID5;
    // The division by `primaries` must stay in the mirror branch, because parity cases have 0
    // there.
    unit_config layout = mirror ? make_unit(c.ft_mode, c.drives, 1, c.primaries, c.drives / c.primaries)
                                : make_unit(FT_RAID5, c.drives, 1, c.drives - 1, 0);
    apply(layout, c.changes);
    for (u8 drive : c.predicting)
        params[drive].predictive_failure_logged = true;
    rp = {};
    // A zero would name drive 0, and MirrorPredictiveCopy, which expects member 0, could then pass
    // without the field being set.
    rp.replaced_member = NO_REBUILD_DRIVE;
    rp_logical = &layout;
    if (mirror)
        rebuild_init_raid1(layout);
    else
        rebuild_init_parity(layout);
    EXPECT_EQ(rp.drive_rebuilding, c.target);
    if (c.target == NO_REBUILD_DRIVE)
        return;
    EXPECT_EQ(rp.source_drive, c.source);
    // This follows from the target being a spare, not from the member's health: in
    // ParitySpareForFailed member 2 has failed, and 1 is still expected.
    EXPECT_EQ(rp.replacing_working_member, c.replacement_is_target ? 1 : 0);
    if (c.replacement_is_target) {
        EXPECT_EQ(rp.replaced_member, c.replaced);
    }
}

constexpr u8 NONE = NO_REBUILD_DRIVE;

// In MirrorSecondPosition drive 3 shares its position with drive 1 (3 - 2), so 1 is the source. In
// ThreeWayHealthySource drive 0 predicts its failure and drive 1 is passed over to; once drive 1
// has failed too, drive 0 has to serve. A predicting parity member is copied from directly, while
// a predicting mirror member is filled from its healthy partner. A failed member with no spare
// gives no target.
INSTANTIATE_TEST_SUITE_P(
    Cases, LevelStateRebuildTarget,
    testing::Values(
        // Parity: regenerated onto the spare of a failed member; copied back from the spare that stood in for a
        // member; copied from a member that predicts its failure; regenerated onto a member that came back.
        target_case{"ParitySpareForFailed",
                    FT_RAID5,
                    4,
                    0,
                    {{2, DRIVE_FAILED, SPARE, DRIVE_REBUILDING}},
                    {},
                    SPARE,
                    NONE,
                    true,
                    2},
        target_case{
            "ParityBackFromSpare", FT_RAID5, 4, 0, {{1, DRIVE_REBUILDING, SPARE, DRIVE_OK}}, {}, 1, SPARE, false, 0},
        target_case{
            "ParityPredictiveCopy", FT_RAID5, 4, 0, {{3, DRIVE_OK, SPARE, DRIVE_REBUILDING}}, {3}, SPARE, 3, true, 3},
        target_case{"ParityMemberBack", FT_RAID5, 4, 0, {{0, DRIVE_REBUILDING}}, {}, 0, NONE, false, 0},
        target_case{"ParityNothing", FT_RAID5, 4, 0, {{0, DRIVE_FAILED}}, {}, NONE, NONE, false, 0},
        // Mirrors: the source is a working copy of the same position, a healthy one first.
        target_case{"MirrorSpareForFailed",
                    FT_RAID1,
                    2,
                    1,
                    {{1, DRIVE_FAILED, SPARE, DRIVE_REBUILDING}},
                    {},
                    SPARE,
                    0,
                    true,
                    1},
        target_case{"MirrorMemberBack", FT_RAID1, 2, 1, {{0, DRIVE_REBUILDING}}, {}, 0, 1, false, 0},
        target_case{"MirrorSecondPosition",
                    FT_RAID1,
                    4,
                    2,
                    {{3, DRIVE_FAILED, SPARE, DRIVE_REBUILDING}},
                    {},
                    SPARE,
                    1,
                    true,
                    3},
        target_case{
            "MirrorPredictiveCopy", FT_RAID1, 2, 1, {{0, DRIVE_OK, SPARE, DRIVE_REBUILDING}}, {0}, SPARE, 1, true, 0},
        target_case{"ThreeWayHealthySource",
                    FT_N_WAY_MIRROR,
                    3,
                    1,
                    {{2, DRIVE_FAILED, SPARE, DRIVE_REBUILDING}},
                    {0},
                    SPARE,
                    1,
                    true,
                    2},
        target_case{"ThreeWayOnlyAPredictingSource",
                    FT_N_WAY_MIRROR,
                    3,
                    1,
                    {{1, DRIVE_FAILED}, {2, DRIVE_FAILED, SPARE, DRIVE_REBUILDING}},
                    {0},
                    SPARE,
                    0,
                    true,
                    2},
        // With no copy to read from, nothing is rebuilt.
        target_case{"MirrorNoSource",
                    FT_RAID1,
                    2,
                    1,
                    {{0, DRIVE_FAILED}, {1, DRIVE_FAILED, SPARE, DRIVE_REBUILDING}},
                    {},
                    NONE,
                    NONE,
                    false,
                    0}),
    [](const testing::TestParamInfo<target_case>& param_info) { return std::string(param_info.param.name); });

} // namespace
