// The board with the cache adapter: the firmware brings the adapter's engine up at start, and parity volumes work on
// it as on the board without one.
#include "tests/support/volume_machine.h"

namespace {

using test::VolumeModel;

constexpr u64 DATA_BLOCKS = 4096;

class EngineBoard : public test::VolumeMachineTest {
protected:
    EngineBoard() : VolumeMachineTest({}, sim::Board::SataCache) {}
};

TEST_F(EngineBoard, StartsWithTheEngineBroughtUp)
{
    ASSERT_DONE(machine_.on());
    const std::string serial = machine_.serial_output();
    EXPECT_NE(serial.find("Enter function init_tarrock_regs\nint_status at init: 0x0.  Updated status=0x0\n"),
              std::string::npos);
    EXPECT_NE(serial.find("HAL_DMA_Test: DMARegBase 0x"), std::string::npos);
    EXPECT_NE(serial.find("Start Up Complete"), std::string::npos);
    EXPECT_EQ(serial.find("Unexpected tarrock interrupt"), std::string::npos);
    // The test block, and the firmware's other work that went to the engine.
    EXPECT_GE(machine_.cache_adapter().completed_blocks(), 1u);
    EXPECT_DONE(machine_.off());
}

TEST_F(EngineBoard, Raid5WritesParityThatTheDrivesConfirm)
{
    const std::vector<u8> members = {0, 1, 2, 3};
    insert_drives(members, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .distribution = DIST_STRIPED, .members = members, .strip = 16}));
    VolumeModel model(volume_blocks(0));
    fill(0, model);
    exercise(0, model, 3);
    expect_holds(0, model);
    ASSERT_DONE(machine_.off());

    // In every row the strips of the members XOR to zero, whichever of them holds the parity.
    std::vector<u8> sum(DATA_BLOCKS * SCSI_BLOCK_SIZE);
    for (u8 bay : members) {
        const std::span<const u8> raw = machine_.disk_in(bay)->raw(0, DATA_BLOCKS);
        for (size_t i = 0; i < sum.size(); i++)
            sum[i] ^= raw[i];
    }
    EXPECT_EQ(test::first_difference(sum, std::vector<u8>(sum.size())), std::nullopt);
    // And the data is not zero, which would pass that as well.
    EXPECT_NE(test::first_difference(machine_.disk_in(0)->raw(0, DATA_BLOCKS), std::vector<u8>(sum.size())),
              std::nullopt);
}

TEST(BoardWithoutCacheAdapter, StartsWithoutAnEngine)
{
    sim::Machine machine;
    ASSERT_DONE(machine.on());
    const std::string serial = machine.serial_output();
    EXPECT_NE(serial.find("Start Up Complete"), std::string::npos);
    EXPECT_EQ(serial.find("HAL_DMA_Test"), std::string::npos);
    EXPECT_EQ(serial.find("int_status at init"), std::string::npos);
    EXPECT_DONE(machine.off());
}

} // namespace
