// Rapid parity initialisation of new parity units on the SATA board, as the management tools ask for it: the members'
// data areas end up zeroed, the unit returns to OK, and pauses, deletion, failing drives and an unload on the way are
// survived.
#include "tests/support/volume_machine.h"

#include <algorithm>
#include <bit>

namespace {

using namespace std::chrono_literals;

constexpr u64 DATA_BLOCKS = 0x20000; // on each member
constexpr u8 OLD_CONTENT = 0xA5;

class RpiMachine : public test::VolumeMachineTest {
protected:
    void SetUp() override
    {
        insert_drives({0, 1, 2, 3}, 2 * DATA_BLOCKS); // bay 3 holds a drive for a spare
        for (u8 bay : {0, 1, 2, 3}) {
            std::ranges::fill(machine_.disk_in(bay)->raw(0, 2 * DATA_BLOCKS), OLD_CONTENT);
            machine_.disk_in(bay)->latency = 20ms; // so that the zeroing takes seconds, as on real drives
        }
        ASSERT_DONE(machine_.on());
    }

    // A RAID 5 unit over the three drives, zeroed by rapid parity initialisation.
    sim::BmicAnswer create_initialised(u8 unit, u64 offset, const std::vector<u8>& spares = {})
    {
        const sim::VolumeSpec spec = {.unit = unit,
                                      .level = FT_RAID5,
                                      .members = {0, 1, 2},
                                      .spares = spares,
                                      .blocks = 2 * DATA_BLOCKS,
                                      .offset = offset,
                                      .signature = 0x5150'0000U + unit};
        sim::BmicAnswer answer;
        with_tools([&](sim::Management& tools) {
            config_buffer buffer = sim::config_for(spec, static_cast<u16>(3 + spares.size()));
            buffer.rapid_parity_init = CFG_RAPID_PARITY_INIT;
            answer = tools.set_config(unit, buffer);
        });
        return answer;
    }

    std::optional<u64> blocks_left(u8 unit)
    {
        std::optional<u64> left;
        with_tools([&](sim::Management& tools) {
            if (const std::optional<unit_status_reply> status = tools.sense_unit_status(unit))
                left = status->blocks_left_to_recover.get();
        });
        return left;
    }

    // Waits, a second at a time, until the unit's state is `wanted`; false when it is not within `limit` seconds.
    bool wait_for_state(u8 unit, const std::string& wanted, u32 limit = 600)
    {
        for (u32 second = 0; second < limit; second++) {
            if (state(unit) == wanted)
                return true;
            EXPECT_DONE(machine_.wait(1s));
        }
        return state(unit) == wanted;
    }

    // The bays whose data area of the unit at `offset` still holds a byte that is not zero.
    std::vector<u8> bays_not_zeroed(u64 offset, const std::vector<u8>& bays = {0, 1, 2})
    {
        std::vector<u8> found;
        for (u8 bay : bays) {
            const std::span<u8> area = machine_.disk_in(bay)->raw(offset, DATA_BLOCKS);
            if (std::ranges::any_of(area, [](u8 byte) { return byte != 0; }))
                found.push_back(bay);
        }
        return found;
    }

    size_t count(const std::string& part)
    {
        const std::string text = machine_.serial_output();
        size_t found = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            found++;
        return found;
    }

    sim::PassthruAnswer background(u8 opcode)
    {
        sim::PassthruAnswer answer;
        with_tools([&](sim::Management& tools) {
            answer = tools.passthru({.cdb = {SCSI_BMIC_DATA_OUT, 0, 0, 0, 0, 0, opcode, 0, 0, 0}});
        });
        return answer;
    }
};

TEST_F(RpiMachine, ZeroesEveryMemberWhileReportingProgressAndReturnsTheUnitToOk)
{
    ASSERT_TRUE(create_initialised(0, 0).ok()) << machine_.serial_output();
    EXPECT_EQ(state(0), "RPI_ONGOING");
    EXPECT_NE(machine_.serial_output().find("RPI for unit U00 has been started"), std::string::npos);

    std::vector<u64> progress;
    while (state(0) == "RPI_ONGOING" && progress.size() < 1000) {
        progress.push_back(blocks_left(0).value_or(0));
        ASSERT_DONE(machine_.wait(50ms));
    }
    ASSERT_TRUE(wait_for_state(0, "OK"));
    ASSERT_GE(progress.size(), 3U) << "too quick to watch";
    EXPECT_LE(progress.front(), DATA_BLOCKS);
    EXPECT_GT(progress.front(), progress.back());
    EXPECT_TRUE(std::ranges::is_sorted(progress, std::greater<>())) << "progress went backwards";

    EXPECT_EQ(bays_not_zeroed(0), std::vector<u8>{});
    // Beyond the unit's area nothing was touched.
    EXPECT_EQ(machine_.disk_in(1)->raw(DATA_BLOCKS, 1)[0], OLD_CONTENT);
    EXPECT_EQ(count("RPI for unit U00 has been completed"), 1U);
    EXPECT_EQ(count("RPI end on D00"), 3U);

    // The volume now serves the host, and what it is given is kept.
    rescan();
    test::VolumeModel model(volume_blocks(0));
    exercise(0, model, 2);
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

TEST_F(RpiMachine, ResendingTheUnitsOwnConfigurationWithASpareKeepsItsData)
{
    ASSERT_TRUE(create_initialised(0, 0).ok());
    ASSERT_TRUE(wait_for_state(0, "OK"));
    rescan();
    test::VolumeModel model(volume_blocks(0));
    exercise(0, model, 2);

    // The same buffer, rapid parity initialisation still asked for, now with a spare: the unit keeps its data.
    ASSERT_TRUE(create_initialised(0, 0, {3}).ok()) << machine_.serial_output();
    EXPECT_EQ(state(0), "OK");
    ASSERT_DONE(machine_.wait(30s));
    EXPECT_EQ(count("RPI for unit U00 has been started"), 1U);
    ASSERT_TRUE(wait_for_state(0, "OK"));
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

TEST_F(RpiMachine, TwoUnitsOnTheSameDrivesTakeTurns)
{
    ASSERT_TRUE(create_initialised(0, 0).ok());
    ASSERT_TRUE(create_initialised(1, DATA_BLOCKS).ok()) << machine_.serial_output();
    EXPECT_EQ(state(1), "RPI_PENDING");
    EXPECT_NE(machine_.serial_output().find("RPI start for unit U01 has been queued"), std::string::npos);

    ASSERT_TRUE(wait_for_state(0, "OK"));
    ASSERT_TRUE(wait_for_state(1, "OK"));
    const std::string output = machine_.serial_output();
    EXPECT_LT(output.find("RPI for unit U00 has been completed"), output.find("RPI for unit U01 has been started"));
    EXPECT_EQ(bays_not_zeroed(0), std::vector<u8>{});
    EXPECT_EQ(bays_not_zeroed(DATA_BLOCKS), std::vector<u8>{});
    EXPECT_DONE(machine_.off());
}

TEST_F(RpiMachine, APauseOfTheBackgroundStopsTheZeroingUntilItResumes)
{
    ASSERT_TRUE(create_initialised(0, 0).ok());
    ASSERT_DONE(machine_.wait(100ms));
    ASSERT_EQ(background(BMIC_BKGND_DISABLE).command_status, CISS_SUCCESS);

    const std::optional<u64> halted = blocks_left(0);
    ASSERT_TRUE(halted);
    ASSERT_GT(*halted, 0U);
    ASSERT_DONE(machine_.wait(20s));
    EXPECT_EQ(blocks_left(0), halted);
    EXPECT_EQ(state(0), "RPI_ONGOING");

    ASSERT_EQ(background(BMIC_BKGND_ENABLE).command_status, CISS_SUCCESS);
    ASSERT_TRUE(wait_for_state(0, "OK"));
    EXPECT_EQ(bays_not_zeroed(0), std::vector<u8>{});
    EXPECT_DONE(machine_.off());
}

TEST_F(RpiMachine, DeletingTheUnitMidwayEndsTheZeroing)
{
    ASSERT_TRUE(create_initialised(0, 0).ok());
    ASSERT_DONE(machine_.wait(100ms));
    sim::BmicAnswer removed;
    with_tools([&](sim::Management& tools) { removed = tools.remove(0); });
    ASSERT_TRUE(removed.ok()) << machine_.serial_output();
    EXPECT_EQ(count("RPI end on D00"), 3U);

    for (u8 bay : {0, 1, 2}) {
        machine_.disk_in(bay)->tracing = true;
        machine_.disk_in(bay)->trace.clear();
    }
    ASSERT_DONE(machine_.wait(30s));
    for (u8 bay : {0, 1, 2}) {
        for (const sim::DiskCommand& command : machine_.disk_in(bay)->trace)
            EXPECT_NE(command.operation, sim::DiskOperation::Write)
                << "bay " << unsigned{bay} << " block " << command.block;
    }
    // Some of the old data was never reached.
    EXPECT_FALSE(bays_not_zeroed(0).empty());
    EXPECT_EQ(count("RPI for unit U00 has been completed"), 0U);
    EXPECT_DONE(machine_.off());
}

TEST_F(RpiMachine, ADriveWhoseWritesFailIsFailedAndTheOthersFinish)
{
    ASSERT_TRUE(create_initialised(0, 0).ok());
    ASSERT_DONE(machine_.wait(100ms));
    machine_.disk_in(1)->fail_next(sim::DiskFault::DeviceFault, 50, sim::DiskOperation::Write);

    ASSERT_TRUE(wait_for_state(0, "DEGRADED")) << state(0);
    EXPECT_NE(machine_.serial_output().find("RPI end on D001 for U00"), std::string::npos);
    EXPECT_EQ(count("RPI for unit U00 has been completed"), 1U);
    EXPECT_EQ(bays_not_zeroed(0, {0, 2}), std::vector<u8>{});
    EXPECT_DONE(machine_.off());
}

TEST_F(RpiMachine, ASpareThatTakesOverMidwayIsZeroedFromTheStart)
{
    ASSERT_TRUE(create_initialised(0, 0, {3}).ok()) << machine_.serial_output();
    ASSERT_DONE(machine_.wait(300ms));
    machine_.pull(1);

    ASSERT_TRUE(wait_for_state(0, "OK")) << state(0);
    EXPECT_NE(machine_.serial_output().find("RPI start on D003 for U00, start=0x00000000, current=0x00000000"),
              std::string::npos);
    EXPECT_EQ(bays_not_zeroed(0, {0, 2, 3}), std::vector<u8>{});
    EXPECT_DONE(machine_.off());
}

TEST_F(RpiMachine, AnUnloadMidwayLeavesNothingBehindAndTheNextStartCarriesOn)
{
    ASSERT_TRUE(create_initialised(0, 0).ok());
    ASSERT_DONE(machine_.wait(300ms));
    ASSERT_EQ(state(0), "RPI_ONGOING");
    // Commands that take long are still under way when the unload begins.
    for (u8 bay : {0, 1, 2})
        machine_.disk_in(bay)->latency = 5s;
    ASSERT_DONE(machine_.off()); // the kernel stops the run on anything left behind

    ASSERT_DONE(machine_.on());
    EXPECT_NE(machine_.serial_output().find("RPI start on D000 for U00"), std::string::npos);
    ASSERT_TRUE(wait_for_state(0, "OK"));
    EXPECT_EQ(bays_not_zeroed(0), std::vector<u8>{});
    EXPECT_DONE(machine_.off());
}

} // namespace
