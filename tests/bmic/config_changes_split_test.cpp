// SPLIT_RESYNC from the management tools: a split leaves two volumes that each hold the data, with identities of their
// own that record each other; a join keeps the unit's data, marks the joined drives for rebuild and frees the other
// unit. Each result is read back through the host, and again after a restart.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

using test::VolumeModel;

// Splits a mirrored volume into two units, or joins two units back into one, and checks layout,
// identity, state and data. Each request starts from the layout the controller reports for unit 0,
// which change_of_unit_0() turns into the wanted one. The parameterised test covers splits of
// several levels. The join tests start from split_raid1(), and the last test sends requests that
// each break one rule. A VolumeModel filled before the change is the reference for what must be
// readable afterwards.
constexpr u64 DATA_BLOCKS = 1024;
constexpr u16 STRIP = 16;

// Sets one bit per drive number, so {0, 3} gives 0b1001. The order of the drives is lost, and the
// numbers must be below 32 for the shift to be defined.
u32 map_of(const std::vector<u8>& drives)
{
    u32 map = 0;
    for (u8 drive : drives)
        map |= 1U << drive;
    return map;
}

class ConfigSplitMachine : public test::VolumeMachineTest {
protected:
    // value() throws when the controller gives no configuration, so a caller never goes on with a
    // zeroed buffer.
    config_buffer sensed(u8 unit)
    {
        config_buffer buffer{};
        with_tools([&](sim::Management& tools) { buffer = tools.sense_config(unit).value(); });
        return buffer;
    }

    // What the tools send to split or join unit 0: the unit's own place and size, and the layout it is to have.
    config_buffer change_of_unit_0(fault_tolerance level, const std::vector<u8>& members, u8 flags, u8 other)
    {
        const config_buffer now = sensed(0);
        config_buffer buffer = sim::config_for({.level = level,
                                                .members = members,
                                                .strip = STRIP,
                                                .blocks = now.blocks_u64,
                                                .offset = now.offset_to_data_u64},
                                               now.drv_cnt_ctlr);
        // The two new signatures differ from the present one and from each other: a unit with
        // signature 100 is sent 101 for itself and 102 for the other unit.
        buffer.cfg_sig = now.cfg_sig + 1;
        buffer.split_cfg_sig = now.cfg_sig + 2;
        buffer.split_up_flags = flags;
        buffer.split_unit = other;
        return buffer;
    }

    sim::BmicAnswer split_resync(const config_buffer& buffer)
    {
        sim::BmicAnswer answer;
        with_tools([&](sim::Management& tools) { answer = tools.split_resync(0, buffer); });
        return answer;
    }

    identify_unit_reply identity(u8 unit)
    {
        identify_unit_reply reply{};
        with_tools([&](sim::Management& tools) { reply = tools.identify_unit(unit).value(); });
        return reply;
    }

    void restart()
    {
        ASSERT_DONE(machine_.off());
        ASSERT_DONE(machine_.on());
        rescan();
    }

    // A split RAID 1 of bays 0-3: unit 0 keeps drives 0 and 3, unit 1 gets 2 and 1.
    void split_raid1(VolumeModel& model)
    {
        // The copies lie on drives 0 and 2 and on drives 1 and 3, so keeping 0 and 3 leaves each
        // half one copy of every position. The volume has the capacity of two drives, and the
        // model passed in must be 2 * DATA_BLOCKS long.
        insert_drives({0, 1, 2, 3}, DATA_BLOCKS);
        ASSERT_DONE(machine_.on());
        ASSERT_TRUE(create({.level = FT_RAID1, .members = {0, 1, 2, 3}, .strip = STRIP}));
        fill(0, model);
        ASSERT_TRUE(split_resync(change_of_unit_0(FT_RAID0, {0, 3}, SPLIT_MIRROR, 1)).ok());
        // Unit 1 is new to the host, which has to find it before a test can read or fill it.
        rescan();
    }
};

// ---- Splits

struct SplitCase {
    // Becomes the last part of the test's name, where gtest accepts only letters, digits and
    // underscores, and has to be unique in the list.
    const char* name;
    sim::VolumeSpec spec;
    // This level and the kept drives are sent in the request. The other level and members are not:
    // they are what the controller is expected to work out for unit 1 from the drives left over.
    fault_tolerance level;
    std::vector<u8> kept;
    fault_tolerance other_level;
    std::vector<u8> other_members;
};

// gtest finds this overload by argument lookup and prints the case's name in its messages instead
// of the bytes of the struct.
void PrintTo(const SplitCase& split, std::ostream* out)
{
    *out << split.name;
}

// The parameter interface is added in a class of its own, so the tests on ConfigSplitMachine can
// remain plain TEST_F tests without parameters.
class ConfigSplitLevels : public ConfigSplitMachine, public testing::WithParamInterface<SplitCase> {};

TEST_P(ConfigSplitLevels, BothUnitsHoldTheDataUnderIdentitiesThatRecordEachOther)
{
    const SplitCase& split = GetParam();
    insert_drives(split.spec.members, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create(split.spec));
    // The capacity depends on the level, so it is asked from the volume instead of being computed
    // from DATA_BLOCKS.
    VolumeModel model(volume_blocks(0));
    fill(0, model);
    // Read before the split, as the later checks compare both units with what the volume was
    // identified by until then.
    const identify_unit_reply before = identity(0);

    ASSERT_TRUE(split_resync(change_of_unit_0(split.level, split.kept, SPLIT_MIRROR, 1)).ok())
        << machine_.serial_output();
    rescan();
    const config_buffer kept = sensed(0);
    const config_buffer other = sensed(1);
    EXPECT_EQ(kept.ft_mode, split.level);
    EXPECT_EQ(kept.drive_bitmap, map_of(split.kept));
    EXPECT_EQ(other.ft_mode, split.other_level);
    EXPECT_EQ(other.drive_bitmap, map_of(split.other_members));
    // Each unit carries the other's signature. Both directions are checked, since one could be
    // right without the other.
    EXPECT_EQ(kept.split_cfg_sig, other.cfg_sig);
    EXPECT_EQ(other.split_cfg_sig, kept.cfg_sig);
    EXPECT_EQ(state(0), "OK");
    EXPECT_EQ(state(1), "OK");
    const identify_unit_reply split_off = identity(1);
    // The unit that stays keeps its identifier and the new one gets another. Two units with the
    // same page 83 identifier could be taken by a host for two paths to one volume.
    EXPECT_EQ(0, std::memcmp(identity(0).inquiry_vpd_page_83_id, before.inquiry_vpd_page_83_id, UNIT_ID_SIZE));
    EXPECT_NE(0, std::memcmp(split_off.inquiry_vpd_page_83_id, before.inquiry_vpd_page_83_id, UNIT_ID_SIZE));
    EXPECT_NE(split_off.volume_label[0], '\0');
    expect_holds(0, model);
    expect_holds(1, model);

    restart();
    EXPECT_EQ(sensed(1).drive_bitmap, map_of(split.other_members));
    expect_holds(0, model);
    expect_holds(1, model);
    EXPECT_DONE(machine_.off());
}

// The kept drives hold one copy of each position but need not come from one half. In the RAID 51
// the pairs are 0 and 3, 1 and 4, 2 and 5, so keeping 3, 1, 5 leaves 0, 4, 2. The three-way mirror
// gives up one drive, which becomes a RAID 0 of a single member.
INSTANTIATE_TEST_SUITE_P(
    Levels, ConfigSplitLevels,
    testing::Values(
        SplitCase{
            "raid1", {.level = FT_RAID1, .members = {0, 1, 2, 3}, .strip = STRIP}, FT_RAID0, {0, 3}, FT_RAID0, {1, 2}},
        SplitCase{"three_way_mirror",
                  {.level = FT_N_WAY_MIRROR, .members = {0, 1, 2}, .strip = STRIP},
                  FT_RAID1,
                  {0, 2},
                  FT_RAID0,
                  {1}},
        SplitCase{"raid51",
                  {.level = FT_RAID51, .members = {0, 1, 2, 3, 4, 5}, .strip = STRIP},
                  FT_RAID5,
                  {3, 1, 5},
                  FT_RAID5,
                  {0, 4, 2}}),
    [](const testing::TestParamInfo<SplitCase>& param_info) { return std::string(param_info.param.name); });

// ---- Joins

TEST_F(ConfigSplitMachine, AJoinKeepsTheUnitsDataRebuildsTheJoinedDrivesAndFreesTheOtherUnit)
{
    VolumeModel model(2 * DATA_BLOCKS);
    split_raid1(model);
    // What the other unit comes to hold is lost to the join.
    VolumeModel other(2 * DATA_BLOCKS);
    // Unit 1 is written after the split, so the units no longer count as copies and the join has
    // to choose between them.
    fill(1, other);

    ASSERT_TRUE(split_resync(change_of_unit_0(FT_RAID1, {0, 1, 2, 3}, SPLIT_JOIN, 1)).ok()) << machine_.serial_output();
    const config_buffer joined = sensed(0);
    EXPECT_EQ(joined.ft_mode, FT_RAID1);
    EXPECT_EQ(joined.drive_bitmap, 0b1111U);
    EXPECT_EQ(state(1), "UNUSED");
    std::optional<unit_status_reply> status;
    with_tools([&](sim::Management& tools) { status = tools.sense_unit_status(0); });
    ASSERT_TRUE(status);
    // Bits 1 and 2 are the drives that come from unit 1. Drives 0 and 3 hold the data to be kept
    // and must not be marked.
    EXPECT_EQ(status->extended.rebuilding_drive_map, 0b0110U);
    // The rebuild may or may not have begun when the state is asked for, so both answers are
    // accepted.
    EXPECT_THAT(state(0), testing::AnyOf("NEEDS_REBUILD", "REBUILDING"));
    // Read while drives 1 and 2 are still due for rebuild, so their old contents must not reach
    // the host.
    expect_holds(0, model);

    // The rebuild makes the joined drives copies of the unit's own, which then serve the data alone.
    for (int second = 0; second < 120 && state(0) != "OK"; second++)
        ASSERT_DONE(machine_.wait(std::chrono::seconds(1)));
    // The loop ends on success or after 120 waits of one second. This line tells the two apart.
    ASSERT_EQ(state(0), "OK");
    const config_buffer joined_unit = sensed(0);
    // Only the volume's own area is compared, from its start on the drive and for its length per
    // drive; the rest of the two disks need not match.
    const u64 start = joined_unit.offset_to_data_u64;
    const u64 area = joined_unit.blocks_per_drive;
    for (auto [kept, copied] : {std::pair{0, 2}, std::pair{3, 1}}) {
        const auto original = machine_.disk_in(kept)->raw(start, area);
        const auto copy = machine_.disk_in(copied)->raw(start, area);
        EXPECT_TRUE(std::ranges::equal(original, copy)) << "drive " << copied;
    }
    restart();
    EXPECT_EQ(state(1), "UNUSED");
    EXPECT_EQ(state(0), "OK");
    // With both source drives gone, the data can only come from drives 1 and 2.
    machine_.pull(0);
    machine_.pull(3);
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

TEST_F(ConfigSplitMachine, AJoinMayTakeTheOtherUnitsNumberAndIdentity)
{
    VolumeModel model(2 * DATA_BLOCKS);
    split_raid1(model);
    const identify_unit_reply other = identity(1);

    // With both options the joined volume appears as unit 1, under the identifier and label unit 1
    // had before, and number 0 falls free.
    const u8 flags = SPLIT_JOIN | SPLIT_JOIN_TAKES_IDENTITY | SPLIT_JOIN_TAKES_NUMBER;
    ASSERT_TRUE(split_resync(change_of_unit_0(FT_RAID1, {0, 1, 2, 3}, flags, 1)).ok()) << machine_.serial_output();
    EXPECT_EQ(state(0), "UNUSED");
    EXPECT_EQ(sensed(1).ft_mode, FT_RAID1);
    const identify_unit_reply joined = identity(1);
    EXPECT_EQ(0, std::memcmp(joined.inquiry_vpd_page_83_id, other.inquiry_vpd_page_83_id, UNIT_ID_SIZE));
    EXPECT_EQ(0, std::memcmp(joined.volume_label, other.volume_label, VOLUME_LABEL_SIZE));

    restart();
    EXPECT_EQ(state(0), "UNUSED");
    expect_holds(1, model);
    EXPECT_DONE(machine_.off());
}

// ---- Refusals

TEST_F(ConfigSplitMachine, RequestsThatWouldLoseDataOrNotLoadAgainAreRefusedAndChangeNothing)
{
    insert_drives({0, 1, 2, 3}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID1, .members = {0, 1, 2, 3}, .strip = STRIP}));
    VolumeModel model(2 * DATA_BLOCKS);
    fill(0, model);
    const std::vector<u8> one_of_each = {0, 3};

    // Each request departs in one respect from a split or join that would be accepted. All of them
    // are built before the first is sent, from the same untouched unit 0.
    std::vector<std::pair<const char*, config_buffer>> refused = {
        {"split and join", change_of_unit_0(FT_RAID0, one_of_each, SPLIT_MIRROR | SPLIT_JOIN, 1)},
        {"to unit 8", change_of_unit_0(FT_RAID0, one_of_each, SPLIT_MIRROR, 8)},
        {"to itself", change_of_unit_0(FT_RAID0, one_of_each, SPLIT_MIRROR, 0)},
        {"both copies of one position", change_of_unit_0(FT_RAID0, {0, 2}, SPLIT_MIRROR, 1)},
        {"to a RAID 5 of two drives", change_of_unit_0(FT_RAID5, {0, 3}, SPLIT_MIRROR, 1)},
        {"a join with no other unit", change_of_unit_0(FT_RAID1, {0, 1, 2, 3}, SPLIT_JOIN, 1)},
    };
    config_buffer smaller = change_of_unit_0(FT_RAID0, one_of_each, SPLIT_MIRROR, 1);
    // Both block counts are halved, so the buffer agrees with itself and only the size is at odds
    // with the volume.
    smaller.blocks_u64 = smaller.blocks_u64 / 2;
    smaller.blocks_u32 = static_cast<u32>(smaller.blocks_u64);
    refused.emplace_back("of another size", smaller);
    config_buffer deleting = change_of_unit_0(FT_RAID0, one_of_each, SPLIT_MIRROR, 1);
    // The member count alone is cleared; the rest of the buffer still describes a proper split.
    deleting.drv_cnt_unit = 0;
    refused.emplace_back("with no members", deleting);

    for (const auto& [what, buffer] : refused)
        EXPECT_EQ(split_resync(buffer).passthru.command_status, CISS_INVALID_COMMAND) << what;
    // All four drives still belong to unit 0, and no unit 1 has been left behind by a refused
    // split.
    EXPECT_EQ(sensed(0).drive_bitmap, 0b1111U);
    EXPECT_EQ(state(0), "OK");
    EXPECT_EQ(state(1), "UNUSED");
    // Nor can a unit above 7 be split: none is ever in use.
    const config_buffer from_unit_8 = change_of_unit_0(FT_RAID0, one_of_each, SPLIT_MIRROR, 1);
    // Goes to the tools directly, because the fixture's split_resync() addresses unit 0 only.
    with_tools([&](sim::Management& tools) {
        EXPECT_EQ(tools.split_resync(8, from_unit_8).passthru.command_status, CISS_INVALID_COMMAND);
    });
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

} // namespace
