// SET_CONFIG from a management program: the volume it makes is what the host sees, at once and after a restart.
//
// The sizes are worked out by hand from the drives: each member keeps 0x10000 blocks behind its data area.
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"
#include "wire/bmic.h"
#include "wire/bmic_config.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

using testing::HasSubstr;

constexpr u64 DRIVE_BLOCKS = 1 << 21;
constexpr u64 RESERVED = 0x10000;

// Builds a ten-byte CDB with the BMIC command in byte 6 and the transfer length big-endian in
// bytes 7 and 8, so a length of 0x0204 becomes 0x02, 0x04.
std::vector<u8> bmic_out(u8 command, u8 unit, u16 length)
{
    return {SCSI_BMIC_DATA_OUT, unit, 0, 0, 0, 0, command, u8(length >> 8), u8(length), 0};
}

// Bit n of members selects drive n, and both drive counts come from the same bitmap so they cannot
// disagree with it: 0b0111 gives 3 and 3. Fields not set here stay zero through the value
// initialisation.
config_buffer raid5_buffer(u32 members, u16 strip)
{
    config_buffer buffer{};
    buffer.cfg_sig = 0x5EC0FF1E;
    buffer.data_dist_mode = DIST_STRIPED;
    buffer.drv_cnt_ctlr = static_cast<u16>(std::popcount(members));
    buffer.drv_cnt_unit = static_cast<u16>(std::popcount(members));
    buffer.ft_mode = FT_RAID5;
    buffer.strip_size = strip;
    buffer.legacy_drive_bitmap = members;
    buffer.drive_type_mix = MIX_ANY;
    return buffer;
}

std::vector<u8> bytes_of(const config_buffer& buffer)
{
    std::vector<u8> bytes(sizeof(buffer));
    std::memcpy(bytes.data(), &buffer, sizeof(buffer));
    return bytes;
}

ciss_lun_address volume(u8 unit)
{
    ciss_lun_address address{};
    address.unit = unit;
    address.mode = LUN_MODE_VOLUME;
    return address;
}

// Each step shifts the earlier bytes up by eight bits, so {0x01, 0x02} gives 0x0102, or 258. An
// empty span gives 0, and beyond eight bytes the leading ones are lost.
u64 big_endian(std::span<const u8> bytes)
{
    u64 value = 0;
    for (u8 byte : bytes)
        value = value << 8 | byte;
    return value;
}

class SetConfigMachine : public test::MachineTest {
protected:
    SetConfigMachine()
    {
        // The tests put at most three of these four drives in a volume, so at least one stays
        // outside it.
        for (u32 bay = 0; bay < 4; bay++)
            machine_.insert(bay, "drive" + std::to_string(bay), {.blocks = DRIVE_BLOCKS});
    }

    void manage(const std::function<void(sim::Management&)>& work)
    {
        ASSERT_DONE(machine_.run([&] {
            sim::Management management(machine_.kernel());
            work(management);
        }));
    }

    // The unit travels in the CDB here, not in the address as in capacity(). The length in the CDB
    // and the bytes sent both come from the size of config_buffer and must stay equal.
    sim::PassthruAnswer set_config(sim::Management& management, const config_buffer& buffer, u8 unit = 0)
    {
        return management.passthru(
            {.cdb = bmic_out(BMIC_SET_CONFIG, unit, sizeof(buffer)), .data_out = bytes_of(buffer)});
    }

    // The last block and the block length, from READ CAPACITY(10).
    std::pair<u64, u64> capacity(sim::Management& management, u8 unit)
    {
        const sim::PassthruAnswer answer =
            management.passthru({.address = volume(unit), .cdb = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, .data_in = 8});
        EXPECT_EQ(answer.command_status, CISS_SUCCESS);
        // EXPECT_EQ does not stop the function, so a short answer must leave here before subspan
        // reads past its end.
        if (answer.data.size() < 8)
            return {0, 0};
        return {big_endian(std::span(answer.data).subspan(0, 4)), big_endian(std::span(answer.data).subspan(4, 4))};
    }

    std::vector<u64> reported_luns(sim::Management& management)
    {
        // REPORT LUNS carries its allocation length in bytes 6 to 9; the 1 in byte 8 makes 256,
        // the same as data_in.
        const sim::PassthruAnswer answer =
            management.passthru({.cdb = {0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, .data_in = 256});
        // An underrun is the good result: one volume fills only 16 of the 256 bytes, an 8-byte
        // header and one 8-byte entry.
        EXPECT_EQ(answer.command_status, CISS_DATA_UNDERRUN);
        std::vector<u64> luns;
        const u64 length = big_endian(std::span(answer.data).subspan(0, 4));
        // The length in the header counts only the entries after it. With length 8, place 8 passes
        // (16 <= 16) and place 16 stops the loop; the second test keeps it within the bytes
        // received.
        for (u64 place = 8; place + 8 <= 8 + length && place + 8 <= answer.data.size(); place += 8)
            luns.push_back(big_endian(std::span(answer.data).subspan(place, 8)));
        return luns;
    }
};

TEST_F(SetConfigMachine, MakesARaid5VolumeThatTheHostSeesAndThatComesBackAfterARestart)
{
    ASSERT_DONE(machine_.on());
    // Three members of 2^21 blocks, strip 128: 2^21 - 0x10000 = 2031616 blocks each, whole strips, two of data.
    constexpr u64 EXPECTED_BLOCKS = 2 * (DRIVE_BLOCKS - RESERVED);
    manage([&](sim::Management& management) {
        const sim::PassthruAnswer answer = set_config(management, raid5_buffer(0b0111, 128));
        EXPECT_EQ(answer.error, 0);
        EXPECT_EQ(answer.command_status, CISS_SUCCESS);
        // READ CAPACITY returns the last block's address, not a count: 2 * 2031616 = 4063232
        // blocks, so 4063231.
        EXPECT_EQ(capacity(management, 0), std::make_pair(EXPECTED_BLOCKS - 1, u64{512}));
    });
    EXPECT_THAT(machine_.serial_output(), HasSubstr("set_cfg: U00 created or parameters modified"));

    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());
    // No configuration is sent after the restart, so the volume found here has to come from what
    // outlived the power cycle.
    manage([&](sim::Management& management) {
        EXPECT_EQ(reported_luns(management).size(), 1u);
        EXPECT_EQ(capacity(management, 0), std::make_pair(EXPECTED_BLOCKS - 1, u64{512}));
    });
    ASSERT_DONE(machine_.off());
}

TEST_F(SetConfigMachine, RefusesARaid5OfTwoDrivesAsAnInvalidCommand)
{
    ASSERT_DONE(machine_.on());
    manage([&](sim::Management& management) {
        const sim::PassthruAnswer answer = set_config(management, raid5_buffer(0b0011, 128));
        // The pass-through call itself succeeds; the refusal shows only in the command status.
        EXPECT_EQ(answer.error, 0);
        EXPECT_EQ(answer.command_status, CISS_INVALID_COMMAND);
    });
    EXPECT_THAT(machine_.serial_output(),
                HasSubstr("set_cfg: insufficient drive count for parity volume! (pg=1, pdc=1)"));
    ASSERT_DONE(machine_.off());
}

} // namespace
