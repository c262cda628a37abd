// A volume made by SET_CONFIG, as the sense commands describe it to the management tools: its layout comes back in
// the buffer it was made with, its identity is new and stays the same across a restart, and its state is OK.
//
// The sizes are worked out by hand from the drives: each member keeps 0x10000 blocks behind its data area.
#include "build_settings.h"
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"
#include "wire/bmic.h"
#include "wire/bmic_config.h"

#include <gmock/gmock.h>

#include <bit>
#include <cstring>

namespace {

using Bytes = std::vector<u8>;

constexpr u64 DRIVE_BLOCKS = 1 << 21;
constexpr u64 RESERVED = 0x10000;
constexpr u32 SIGNATURE = 0x5EC0FF1E;

config_buffer layout_buffer(u16 ft_mode, u32 members, u16 strip)
{
    config_buffer buffer{};
    buffer.cfg_sig = SIGNATURE;
    buffer.data_dist_mode = DIST_STRIPED;
    buffer.drv_cnt_ctlr = static_cast<u16>(std::popcount(members));
    buffer.drv_cnt_unit = static_cast<u16>(std::popcount(members));
    buffer.ft_mode = ft_mode;
    buffer.strip_size = strip;
    buffer.legacy_drive_bitmap = members;
    buffer.drive_type_mix = MIX_ANY;
    return buffer;
}

template <typename Reply>
Reply as(const sim::PassthruAnswer& answer)
{
    Reply reply{};
    EXPECT_EQ(answer.error, 0);
    EXPECT_EQ(answer.command_status, CISS_SUCCESS);
    EXPECT_EQ(answer.data.size(), sizeof(Reply));
    std::memcpy(&reply, answer.data.data(), std::min(sizeof(Reply), answer.data.size()));
    return reply;
}

class BmicSenseVolume : public test::MachineTest {
protected:
    BmicSenseVolume()
    {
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

    static sim::PassthruAnswer set_config(sim::Management& management, const config_buffer& buffer, u8 unit)
    {
        Bytes bytes(sizeof(buffer));
        std::memcpy(bytes.data(), &buffer, sizeof(buffer));
        return management.passthru({.cdb = {SCSI_BMIC_DATA_OUT, unit, 0, 0, 0, 0, BMIC_SET_CONFIG,
                                            u8(sizeof(buffer) >> 8), u8(sizeof(buffer)), 0},
                                    .data_out = bytes});
    }

    static sim::PassthruAnswer sense(sim::Management& management, u8 command, u8 unit, u16 length)
    {
        return management.passthru(
            {.cdb = {SCSI_BMIC_DATA_IN, unit, 0, 0, 0, 0, command, u8(length >> 8), u8(length), 0}, .data_in = length});
    }
};

TEST_F(BmicSenseVolume, ARaid5VolumeIsDescribedAsItWasMadeAndKeepsItsIdentity)
{
    ASSERT_DONE(machine_.on());
    identify_unit_reply identity{};
    manage([&](sim::Management& management) {
        ASSERT_EQ(set_config(management, layout_buffer(FT_RAID5, 0b1101, 128), 2).command_status, CISS_SUCCESS);

        const auto config = as<config_buffer>(sense(management, BMIC_SENSE_CONFIG, 2, sizeof(config_buffer)));
        EXPECT_EQ(config.cfg_sig, SIGNATURE);
        EXPECT_EQ(config.config_format, 2);
        EXPECT_EQ(config.data_dist_mode, DIST_STRIPED);
        EXPECT_EQ(config.drv_cnt_unit, 3);
        EXPECT_EQ(config.drv_cnt_parity, 1);
        EXPECT_EQ(config.ft_mode, FT_RAID5);
        EXPECT_EQ(config.blocks_u64, 2 * (DRIVE_BLOCKS - RESERVED));
        EXPECT_EQ(config.blocks_u32, 2 * (DRIVE_BLOCKS - RESERVED));
        EXPECT_EQ(config.block_size, 512);
        EXPECT_EQ(config.strip_size, 128);
        EXPECT_EQ(config.blocks_per_drive, DRIVE_BLOCKS - RESERVED);
        EXPECT_EQ(config.legacy_drive_bitmap, 0b1101u);
        EXPECT_EQ(config.drive_bitmap, 0b1101u);
        EXPECT_EQ(config.drive_list[0] + config.drive_list[1] + config.drive_list[2], 0 + 2 + 3);
        EXPECT_EQ(config.drive_list[3], 0);
        EXPECT_EQ(config.buffer_length, 372u);

        identity = as<identify_unit_reply>(sense(management, BMIC_ID_UNIT, 2, sizeof(identify_unit_reply)));
        EXPECT_EQ(identity.block_size, 512);
        EXPECT_EQ(identity.block_count, 2 * (DRIVE_BLOCKS - RESERVED));
        EXPECT_EQ(identity.unit_fault_tolerance, FT_RAID5);
        // The default label: the signature, the board's serial number (none here) and four digits of the timer.
        const std::string label(identity.volume_label, strnlen(identity.volume_label, VOLUME_LABEL_SIZE));
        EXPECT_THAT(label, testing::MatchesRegex("5EC0FF1E[0-9A-F]{4}"));
        EXPECT_EQ(identity.inquiry_vpd_page_83_id[0], 0x60 | BUILD_IEEE_COMPANY_ID >> 20);
        EXPECT_EQ(identity.inquiry_vpd_page_83_id[3] & 0x0F, 1);
        EXPECT_EQ(identity.inquiry_vpd_page_83_id[5], 0x1C);

        const auto status =
            as<unit_status_reply>(sense(management, BMIC_SENSE_UNIT_STATUS, 2, sizeof(unit_status_reply)));
        EXPECT_EQ(status.unit_status, VOLUME_OK);
        EXPECT_EQ(status.extended.failed_drive_map, 0u);
        for (const u8 drive : {0, 2, 3})
            EXPECT_EQ(status.extended.drive_rebuild_percentage[drive], 100) << int{drive};
        EXPECT_EQ(status.extended.drive_rebuild_percentage[1], 0);

        EXPECT_EQ(sense(management, BMIC_SENSE_MIRROR_PAIRS, 2, sizeof(mirror_pairs_reply)).command_status,
                  CISS_INVALID_COMMAND);
    });

    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());
    manage([&](sim::Management& management) {
        const auto again = as<identify_unit_reply>(sense(management, BMIC_ID_UNIT, 2, sizeof(identify_unit_reply)));
        EXPECT_EQ(0, std::memcmp(again.inquiry_vpd_page_83_id, identity.inquiry_vpd_page_83_id, UNIT_ID_SIZE));
        EXPECT_EQ(0, std::memcmp(again.volume_label, identity.volume_label, VOLUME_LABEL_SIZE));
    });
    ASSERT_DONE(machine_.off());
}

TEST_F(BmicSenseVolume, TwoMirrorsGetIdentifiersOfTheirOwnAndPairTheirHalves)
{
    ASSERT_DONE(machine_.on());
    manage([&](sim::Management& management) {
        ASSERT_EQ(set_config(management, layout_buffer(FT_RAID1, 0b0011, 128), 0).command_status, CISS_SUCCESS);
        ASSERT_EQ(set_config(management, layout_buffer(FT_RAID1, 0b1100, 128), 1).command_status, CISS_SUCCESS);

        const auto first = as<identify_unit_reply>(sense(management, BMIC_ID_UNIT, 0, sizeof(identify_unit_reply)));
        const auto second = as<identify_unit_reply>(sense(management, BMIC_ID_UNIT, 1, sizeof(identify_unit_reply)));
        EXPECT_NE(0, std::memcmp(first.inquiry_vpd_page_83_id, second.inquiry_vpd_page_83_id, UNIT_ID_SIZE));

        const auto pairs =
            as<mirror_pairs_reply>(sense(management, BMIC_SENSE_MIRROR_PAIRS, 1, sizeof(mirror_pairs_reply)));
        const u16 expected[] = {0, 1, 3, 2, 4};
        for (u8 drive = 0; drive < 5; drive++) {
            EXPECT_EQ(pairs.partner_drive[drive], expected[drive]) << int{drive};
            EXPECT_EQ(pairs.extended_partner_drive[drive], expected[drive]) << int{drive};
        }
    });
    ASSERT_DONE(machine_.off());
}

} // namespace
