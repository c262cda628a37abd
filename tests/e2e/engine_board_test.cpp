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

// The size that the module's SPD describes: bus width x die density / device width x ranks.
u32 spd_mebibytes(const std::array<u8, I2C_SMALL_EEPROM_SIZE>& spd)
{
    const u64 die_bits = u64{256} << 20 << (spd[4] & 0x0F);
    const u32 device_width = 4u << (spd[7] & 0x07);
    const u32 ranks = ((spd[7] >> 3) & 0x07) + 1u;
    const u32 bus_width = 8u << (spd[8] & 0x07);
    return static_cast<u32>(die_bits / 8 * bus_width / device_width * ranks >> 20);
}

TEST_F(EngineBoard, StartsWithTheEngineBroughtUp)
{
    ASSERT_DONE(machine_.on());
    const std::string serial = machine_.serial_output();
    // Every step of the start passes, and the adapter's memory, its SPD and its NVRAMs are found.
    EXPECT_EQ(serial.find("FAILED"), std::string::npos) << serial;
    for (const char* step :
         {"PASSED: HAL API Initialization\n", "PASSED: Memory Initialization\n", "PASSED: I2C Initialization\n",
          "PASSED: HAL_API_RAM_Init\n", "PASSED: DMAXOR Initialization\n"})
        EXPECT_NE(serial.find(step), std::string::npos) << step;
    const size_t memory_mib = machine_.cache_adapter().memory().bytes().size() >> 20;
    EXPECT_NE(serial.find("Found " + std::to_string(memory_mib) + " MB of cache memory.\n"), std::string::npos);
    const auto& spd = machine_.cache_module().spd;
    EXPECT_NE(serial.find("DDR SPD: " + std::to_string(spd_mebibytes(spd)) + " MiB"), std::string::npos);
    EXPECT_EQ(spd_mebibytes(spd), memory_mib);
    EXPECT_NE(serial.find("SPD i2c:      Hdl= 04. Addr= 0xaa. V= " + std::to_string(spd[96]) + "."), std::string::npos);
    for (const char* nvram : {"Bootstrap:    Hdl= 01. Addr= 0xac.", "Cache/MFG:    Hdl= 03. Addr= 0xa8.",
                              "Local nvram:  Hdl= 07. Addr= 0xa4."})
        EXPECT_NE(serial.find(nvram), std::string::npos) << nvram;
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
