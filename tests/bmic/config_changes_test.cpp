// The host's small configuration changes, as the management tools make them: accepting new media, failing a drive,
// labelling a unit and bypassing latched failures. Each is judged by what the host then sees, and again after a
// restart, which loads only what the change saved.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

using test::Bytes;
using test::VolumeModel;
using testing::HasSubstr;

// Sends single management commands to volumes brought into a chosen condition, and checks the
// answer, the reported state and the data. ask() carries an answer out of the tools session, and
// invalid() and failed() sort refusals into two kinds. Tests on waiting volumes start from
// make_waiting_raid0() or reseat(). Most changes that are accepted are checked again after
// restart(), whereas refused ones must leave the state as it was.
constexpr u64 DATA_BLOCKS = 2048;

class ConfigChangesMachine : public test::VolumeMachineTest {
protected:
    // Empty when the controller gives no status. The tests call value() on it, which throws and so
    // fails the test at that point.
    std::optional<unit_status_reply> status(u8 unit)
    {
        std::optional<unit_status_reply> reply;
        with_tools([&](sim::Management& tools) { reply = tools.sense_unit_status(unit); });
        return reply;
    }

    // Runs one command in a tools session of its own and copies the answer out, so a test can
    // judge it in a single expression.
    sim::BmicAnswer ask(const std::function<sim::BmicAnswer(sim::Management&)>& command)
    {
        sim::BmicAnswer answer;
        with_tools([&](sim::Management& tools) { answer = command(tools); });
        return answer;
    }

    // Takes the drive out and puts it back: a member of a RAID 0 comes back holding what it held, which the
    // controller cannot know, so the volume waits for the host to accept it.
    void reseat(u8 bay)
    {
        const std::string name = machine_.disk_in(bay)->name();
        machine_.pull(bay);
        ASSERT_DONE(machine_.wait(std::chrono::seconds(5)));
        machine_.insert(bay, name);
        // Gives the controller time to take the drive back in. The callers look at the volume's
        // state right afterwards and expect it to be settled.
        ASSERT_DONE(machine_.wait(std::chrono::seconds(40)));
    }

    // Does not rescan: tests that only ask the tools for a state do not need it, and those that
    // read data afterwards call rescan() themselves.
    void restart()
    {
        ASSERT_DONE(machine_.off());
        ASSERT_DONE(machine_.on());
    }

    // A RAID 0 on bays 0 and 1, filled, whose second member was reseated.
    void make_waiting_raid0(VolumeModel& model)
    {
        ASSERT_TRUE(create({.level = FT_RAID0, .members = {0, 1}, .strip = 16}));
        fill(0, model);
        reseat(1);
        // Both conditions are needed as a starting point: the volume is down, and the reason is
        // the exchanged medium, not a missing drive.
        ASSERT_EQ(state(0), "FAILED");
        ASSERT_EQ(status(0).value().media_exchange_needed, 1);
    }
};

// The controller answered, and the answer is that the request itself makes no sense. An error of
// the pass-through call counts as neither invalid nor failed.
bool invalid(const sim::BmicAnswer& answer)
{
    return answer.passthru.error == 0 && answer.passthru.command_status == CISS_INVALID_COMMAND;
}

// The request was understood but could not be carried out. No answer can satisfy both this and
// invalid(), so the tests can tell which refusal came.
bool failed(const sim::BmicAnswer& answer)
{
    return answer.passthru.error == 0 && answer.passthru.command_status != CISS_SUCCESS &&
           answer.passthru.command_status != CISS_INVALID_COMMAND;
}

// ---- ACCEPT_MEDIA

TEST_F(ConfigChangesMachine, AcceptedMediaBringTheWaitingVolumeBackWithItsDataAndSoItStaysAfterARestart)
{
    insert_drives({0, 1}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    VolumeModel model(2 * DATA_BLOCKS);
    make_waiting_raid0(model);

    EXPECT_TRUE(ask([](sim::Management& tools) { return tools.accept_media(0); }).ok());
    EXPECT_EQ(state(0), "OK");
    // The mark is checked as well as the state, as a mark left behind would mean the volume is
    // still asking for acceptance.
    EXPECT_EQ(status(0).value().media_exchange_needed, 0);
    expect_holds(0, model);

    restart();
    EXPECT_EQ(state(0), "OK");
    rescan();
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

TEST_F(ConfigChangesMachine, AcceptMediaRefusesAVolumeThatWaitsForNothingAndUnitsThatAreNoVolumes)
{
    insert_drives({0, 1}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    // Without a configuration there is no unit to accept.
    EXPECT_TRUE(invalid(ask([](sim::Management& tools) { return tools.accept_media(0); })));
    ASSERT_TRUE(create({.level = FT_RAID1, .members = {0, 1}, .strip = 16}));

    // Unit 0 exists but has nothing to accept, which is a failure and not an invalid request. The
    // unit numbers below name no volume at all and get the other answer.
    EXPECT_TRUE(failed(ask([](sim::Management& tools) { return tools.accept_media(0); })));
    EXPECT_EQ(state(0), "OK");
    for (u8 unit : {u8{BMIC_UNIT_IS_DRIVE | 1}, u8{255}})
        EXPECT_TRUE(invalid(ask([&](sim::Management& tools) { return tools.accept_media(unit); }))) << int{unit};
    EXPECT_EQ(state(0), "OK");
    EXPECT_DONE(machine_.off());
}

// ---- BYPASS_UNIT_STATE

TEST_F(ConfigChangesMachine, BypassOfAFailedVolumeJudgesItByItsDrivesAlone)
{
    insert_drives({0, 1}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    VolumeModel model(2 * DATA_BLOCKS);
    make_waiting_raid0(model);

    // The same waiting volume as for ACCEPT_MEDIA. Both of its drives are present, so judging it
    // by them gives OK, and its data are still there.
    EXPECT_TRUE(ask([](sim::Management& tools) { return tools.bypass_unit_state(0); }).ok());
    EXPECT_EQ(state(0), "OK");
    expect_holds(0, model);
    restart();
    EXPECT_EQ(state(0), "OK");
    EXPECT_DONE(machine_.off());
}

TEST_F(ConfigChangesMachine, BypassOfAWorkingVolumeReleasesEveryVolumeThatWaitsForItsMedia)
{
    insert_drives({0, 1, 2, 3}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    // The working volume is unit 0 and the waiting one is unit 1, so a bypass that looked only at
    // the unit it was sent to would leave unit 1 failed.
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID1, .members = {2, 3}, .strip = 16}));
    VolumeModel model(2 * DATA_BLOCKS);
    ASSERT_TRUE(create({.unit = 1, .level = FT_RAID0, .members = {0, 1}, .strip = 16}));
    fill(1, model);
    reseat(1);
    ASSERT_EQ(state(1), "FAILED");

    EXPECT_TRUE(ask([](sim::Management& tools) { return tools.bypass_unit_state(0); }).ok());
    EXPECT_EQ(state(0), "OK");
    EXPECT_EQ(state(1), "OK");
    expect_holds(1, model);
    EXPECT_DONE(machine_.off());
}

TEST_F(ConfigChangesMachine, BypassBringsUpEveryVolumeThatAMemberMissingAtStartHeldBack)
{
    insert_drives({0, 1, 2, 3}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID1, .members = {0, 1}, .strip = 16}));
    ASSERT_TRUE(create({.unit = 1, .level = FT_RAID0, .members = {2, 3}, .strip = 16}));
    VolumeModel mirror(DATA_BLOCKS);
    VolumeModel stripes(2 * DATA_BLOCKS);
    fill(0, mirror);
    fill(1, stripes);
    ASSERT_DONE(machine_.off());
    // Pulled while the power is off, so the controller meets the gap when it starts and does not
    // see a drive fail at run time.
    machine_.pull(1);
    ASSERT_DONE(machine_.on());
    ASSERT_EQ(state(0), "LOOSE_CABLE");
    // The RAID 0 has both its members, on bays 2 and 3. It is held back only because the mirror
    // lacks one.
    ASSERT_EQ(state(1), "NOT_AVAILABLE");

    EXPECT_TRUE(ask([](sim::Management& tools) { return tools.bypass_unit_state(0); }).ok());
    // Each volume is now judged by its own drives: the mirror runs on bay 0 alone, and the RAID 0
    // is complete.
    EXPECT_EQ(state(0), "DEGRADED");
    EXPECT_EQ(state(1), "OK");
    // Bay 1 is still empty at this start. The mirror must come up degraded and not be held back a
    // second time.
    restart();
    EXPECT_EQ(state(0), "DEGRADED");
    EXPECT_EQ(state(1), "OK");
    rescan();
    expect_holds(0, mirror);
    expect_holds(1, stripes);
    EXPECT_DONE(machine_.off());
}

TEST_F(ConfigChangesMachine, BypassRefusesUnitsThatAreNoVolumes)
{
    insert_drives({0, 1}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    // With no configuration there is no unit 0 either, so the number that is valid further down is
    // refused here.
    EXPECT_TRUE(invalid(ask([](sim::Management& tools) { return tools.bypass_unit_state(0); })));
    ASSERT_TRUE(create({.level = FT_RAID1, .members = {0, 1}, .strip = 16}));
    for (u8 unit : {u8{BMIC_UNIT_IS_DRIVE}, u8{200}})
        EXPECT_TRUE(invalid(ask([&](sim::Management& tools) { return tools.bypass_unit_state(unit); }))) << int{unit};
    EXPECT_EQ(state(0), "OK");
    EXPECT_DONE(machine_.off());
}

// ---- FAIL_DRIVE

TEST_F(ConfigChangesMachine, AFailedMemberDegradesItsVolumeAndTheSpareTakesItsPlace)
{
    insert_drives({0, 1, 2}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID1, .members = {0, 1}, .spares = {2}, .strip = 16}));
    VolumeModel model(DATA_BLOCKS);
    fill(0, model);

    EXPECT_TRUE(ask([](sim::Management& tools) { return tools.fail_drive(1); }).ok());
    // The spare may already have been taken in when the state is asked for, so each stage from
    // degraded to rebuilding is accepted.
    EXPECT_THAT(state(0), testing::AnyOf("DEGRADED", "NEEDS_REBUILD", "REBUILDING"));
    EXPECT_EQ(status(0).value().extended.failed_drive_map, 1U << 1);
    EXPECT_THAT(machine_.serial_output(), HasSubstr("D001 failed on the host's request"));
    // Drive 1 is out and the spare is not yet known to be complete, so this reads the volume
    // during the change.
    expect_holds(0, model);

    for (int second = 0; second < 120 && state(0) != "OK"; second++)
        ASSERT_DONE(machine_.wait(std::chrono::seconds(1)));
    // Reached after at most 120 waits of one second; a rebuild that takes longer fails here.
    ASSERT_EQ(state(0), "OK");
    auto expect_spare_in_place = [&] {
        const unit_status_reply replaced = status(0).value();
        // The failed member stays recorded even when the volume is OK again: bit 1 for the failed
        // drive, bit 2 for the spare that stands in for it.
        EXPECT_EQ(replaced.extended.failed_drive_map, 1U << 1);
        EXPECT_EQ(replaced.extended.spare_in_use_map, 1U << 2);
    };
    expect_spare_in_place();

    restart();
    EXPECT_NE(state(0), "FAILED");
    rescan();
    // The spare alone holds the data once the other member is gone too.
    machine_.pull(0);
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

TEST_F(ConfigChangesMachine, FailDriveTakesTheDriveFromTheCommandBlockWhenNoDataCome)
{
    insert_drives({0, 1}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID1, .members = {0, 1}, .strip = 16}));
    // The second argument puts the drive number into the command block instead of the data.
    EXPECT_TRUE(ask([](sim::Management& tools) { return tools.fail_drive(0, true); }).ok());
    // Without a spare no rebuild can begin, so exactly one state is possible here.
    EXPECT_EQ(state(0), "DEGRADED");
    EXPECT_EQ(status(0).value().extended.failed_drive_map, 1U << 0);
    EXPECT_DONE(machine_.off());
}

TEST_F(ConfigChangesMachine, FailDriveRefusesADriveThatIsNotThere)
{
    insert_drives({0, 1}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID1, .members = {0, 1}, .strip = 16}));
    for (u16 drive : {u16{40}, u16{5}})
        EXPECT_TRUE(invalid(ask([&](sim::Management& tools) { return tools.fail_drive(drive); }))) << drive;
    // The block has room for drive numbers above 255: drive 1 is not drive 257.
    for (u16 drive : {u16{40}, u16{5}, u16{0x101}})
        EXPECT_TRUE(invalid(ask([&](sim::Management& tools) { return tools.fail_drive(drive, true); }))) << drive;
    // Drive 257 is 0x101, whose low byte is 1. Had the number been cut to eight bits, drive 1
    // would have been failed and the mirror would now be degraded.
    EXPECT_EQ(state(0), "OK");
    EXPECT_DONE(machine_.off());
}

// ---- LABEL_UNIT

TEST_F(ConfigChangesMachine, ALabelIsWhatTheVolumeIsIdentifiedByFromThenOn)
{
    insert_drives({0, 1}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    EXPECT_TRUE(invalid(ask([](sim::Management& tools) { return tools.label_unit(0, 7, "none yet"); })));
    ASSERT_TRUE(create({.level = FT_RAID1, .members = {0, 1}, .strip = 16}));
    // As long as the field itself, which leaves no room for a terminating zero.
    const std::string label(VOLUME_LABEL_SIZE, 'L');
    EXPECT_TRUE(ask([&](sim::Management& tools) { return tools.label_unit(0, 0x1234ABCD, label); }).ok());
    // A unit that is not in use may be labelled too; a drive may not.
    EXPECT_TRUE(ask([](sim::Management& tools) { return tools.label_unit(5, 1, "later"); }).ok());
    EXPECT_TRUE(invalid(ask([](sim::Management& tools) { return tools.label_unit(BMIC_UNIT_IS_DRIVE, 1, "x"); })));

    // A lambda that returns void, as ASSERT_TRUE requires. It runs once before and once after the
    // restart, so the saved label has to equal the one in use.
    auto expect_label = [&] {
        std::optional<identify_unit_reply> identity;
        with_tools([&](sim::Management& tools) { identity = tools.identify_unit(0); });
        ASSERT_TRUE(identity);
        EXPECT_EQ(identity->label_tag, 0x1234ABCDU);
        // The length is given because a label of full size has no end mark to stop at.
        EXPECT_EQ(std::string(identity->volume_label, VOLUME_LABEL_SIZE), label);
    };
    expect_label();
    restart();
    expect_label();
    EXPECT_DONE(machine_.off());
}

} // namespace
