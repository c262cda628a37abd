// The configuration sense commands seen from the management tools, through the pass-through ioctl: on a controller
// without volumes every unit is absent, and each reply says so in its own way.
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"

#include <gmock/gmock.h>

namespace {

using Bytes = std::vector<u8>;

// This goes into byte 0 of the CDB as its opcode; the BMIC command itself travels in byte 6.
constexpr u8 BMIC_DATA_IN = 0x26;

// The length goes into bytes 7 and 8 with the high byte first: 1240 is 0x04D8, sent as 0x04, 0xD8.
// The same number sizes the data the ioctl expects back, so the two agree.
sim::PassthruCommand bmic_read(u8 command, u8 unit, u16 length)
{
    return {.cdb = {BMIC_DATA_IN, unit, 0, 0, 0, 0, command, static_cast<u8>(length >> 8), static_cast<u8>(length), 0},
            .data_in = length};
}

// Puts the number together byte by byte, whatever the host's byte order. The top byte is widened
// first, since shifting it by 24 as an int could overflow. The caller makes sure that offset + 3
// lies within the data.
u32 le32(const Bytes& data, size_t offset)
{
    return data[offset] | data[offset + 1] << 8 | data[offset + 2] << 16 | static_cast<u32>(data[offset + 3]) << 24;
}

u16 le16(const Bytes& data, size_t offset)
{
    return static_cast<u16>(data[offset] | data[offset + 1] << 8);
}

// These tests see only bytes, so commands and reply offsets are written as plain numbers.
class BmicSenseOutside : public test::MachineTest {};

TEST_F(BmicSenseOutside, EveryUnitOfAControllerWithoutVolumesIsAbsent)
{
    // The drives are present but carry no volume, so drives alone must not make a unit appear.
    machine_.insert(0, "a");
    machine_.insert(1, "b");
    ASSERT_DONE(machine_.on());
    std::vector<sim::PassthruAnswer> answers;
    EXPECT_DONE(machine_.run([&] {
        sim::Management tools(machine_.kernel());
        // The lowest number and a high one, each sent the same seven commands. The checks below
        // find an answer by its position, so the order here must match them.
        for (const u8 unit : {u8{0}, u8{63}}) {
            answers.push_back(tools.passthru(bmic_read(0x10, unit, 118)));  // ID_UNIT
            answers.push_back(tools.passthru(bmic_read(0x18, unit, 118)));  // ID_UNIT_EXT
            answers.push_back(tools.passthru(bmic_read(0x12, unit, 1240))); // SENSE_UNIT_STATUS
            answers.push_back(tools.passthru(bmic_read(0x19, unit, 1240))); // SENSE_ORIG_UNIT_STATUS
            answers.push_back(tools.passthru(bmic_read(0x50, unit, 372)));  // SENSE_CONFIG
            answers.push_back(tools.passthru(bmic_read(0x55, unit, 372)));  // SENSE_ORIG_CONFIG
            answers.push_back(tools.passthru(bmic_read(0x5D, unit, 588)));  // SENSE_MIRROR_PAIRS
        }
    }));
    ASSERT_EQ(answers.size(), 14u);
    for (size_t base = 0; base < answers.size(); base += 7) {
        // This is the result of the ioctl itself. It is 0 even for the command that the controller
        // refuses.
        for (size_t i = 0; i < 7; i++)
            ASSERT_EQ(answers[base + i].error, 0) << i;

        Bytes identity(118, 0);
        identity[26] = identity[27] = identity[28] = identity[29] = 0xFF; // no label tag
        EXPECT_EQ(answers[base].command_status, CISS_SUCCESS);
        EXPECT_EQ(answers[base].data, identity);
        EXPECT_EQ(answers[base + 1].data, identity);

        for (size_t i = 2; i < 4; i++) {
            const Bytes& status = answers[base + i].data;
            // Ends the test on a short reply, before the reads at fixed offsets could run past its
            // end.
            ASSERT_EQ(status.size(), 1240u);
            EXPECT_EQ(answers[base + i].command_status, CISS_SUCCESS);
            EXPECT_EQ(status[0], 2); // UNUSED
            EXPECT_EQ(le16(status, 1004), 1056);
            EXPECT_EQ(le16(status, 1016), 1200);
            EXPECT_EQ(le16(status, 1018), 32);
            EXPECT_EQ(le32(status, 1020), 1240u);
            EXPECT_EQ(le16(status, 1024), 1232);
            EXPECT_EQ(le32(status, 1044), 1056u);
            EXPECT_EQ(le16(status, 1048), 1236);
        }

        for (size_t i = 4; i < 6; i++) {
            const Bytes& config = answers[base + i].data;
            ASSERT_EQ(config.size(), 372u);
            EXPECT_EQ(le16(config, 4), 2);
            EXPECT_EQ(le16(config, 10), 0); // no drives
            EXPECT_EQ(le16(config, 250), 300);
            EXPECT_EQ(le16(config, 252), 304);
            EXPECT_EQ(le16(config, 254), 308);
            EXPECT_EQ(le32(config, 256), 372u);
            EXPECT_EQ(le32(config, 264), 300u);
        }

        // There is no empty reply for mirror pairs: an absent unit is refused, while the other
        // commands answer with a header or defaults.
        EXPECT_EQ(answers[base + 6].command_status, CISS_INVALID_COMMAND);
    }
    EXPECT_DONE(machine_.off());
}

} // namespace
