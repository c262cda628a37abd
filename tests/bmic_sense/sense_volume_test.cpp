// A volume made by SET_CONFIG, as the sense commands describe it to the management tools: its layout comes back in
// the buffer it was made with, its identity is new and stays the same across a restart, and its state is OK.
//
// Each drive has DATA_BLOCKS blocks beside its metadata, and a volume of the whole drives takes all of them.
#include "build_settings.h"
#include "sim/machine/management.h"
#include "tests/support/volume_machine.h"
#include "wire/bmic.h"
#include "wire/bmic_config.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

// A whole drive is 1 << 21 blocks, so twice the data blocks stays below 1 << 22. That is why the
// RAID 5 test may expect the same size in the 32-bit and the 64-bit field.
constexpr u64 DATA_BLOCKS = (1 << 21) - test::METADATA_BLOCKS;
constexpr u32 SIGNATURE = 0x5EC0FF1E;

// A missing answer is recorded as a failure, but a zeroed reply comes back, so the checks that
// follow still run instead of reading an empty optional. The non-fatal macro is needed because a
// function that returns a value cannot use ASSERT.
template <typename Reply>
Reply sensed(const std::optional<Reply>& answer)
{
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(Reply{});
}

class BmicSenseVolume : public test::VolumeMachineTest {
protected:
    BmicSenseVolume() { insert_drives({0, 1, 2, 3}, DATA_BLOCKS); }
};

TEST_F(BmicSenseVolume, ARaid5VolumeIsDescribedAsItWasMadeAndKeepsItsIdentity)
{
    ASSERT_DONE(machine_.on());
    // Declared outside the lambda because the session after the restart compares against it.
    identify_unit_reply identity{};
    with_tools([&](sim::Management& tools) {
        // A failed ASSERT leaves only the lambda, so the machine is still switched off afterwards.
        ASSERT_TRUE(tools.create({.unit = 2, .level = FT_RAID5, .members = {0, 2, 3}, .signature = SIGNATURE}).ok());

        const auto config = sensed(tools.sense_config(2));
        EXPECT_EQ(config.cfg_sig, SIGNATURE);
        EXPECT_EQ(config.config_format, 2);
        EXPECT_EQ(config.data_dist_mode, DIST_STRIPED);
        EXPECT_EQ(config.drv_cnt_unit, 3);
        EXPECT_EQ(config.drv_cnt_parity, 1);
        EXPECT_EQ(config.ft_mode, FT_RAID5);
        // Three members with one drive's worth of parity leave the data of two.
        EXPECT_EQ(config.blocks_u64, 2 * DATA_BLOCKS);
        EXPECT_EQ(config.blocks_u32, 2 * DATA_BLOCKS);
        EXPECT_EQ(config.block_size, 512);
        EXPECT_EQ(config.strip_size, 128);
        EXPECT_EQ(config.blocks_per_drive, DATA_BLOCKS);
        // Bits 0, 2 and 3 stand for the members; drive 1 was left out on purpose, so that drive
        // numbers and list positions differ.
        EXPECT_EQ(config.legacy_drive_bitmap, 0b1101u);
        EXPECT_EQ(config.drive_bitmap, 0b1101u);
        EXPECT_EQ(config.drive_list[0], 0);
        EXPECT_EQ(config.drive_list[1], 2);
        EXPECT_EQ(config.drive_list[2], 3);
        // Zero is also a valid drive number, so only the drive count tells that this entry is
        // unused.
        EXPECT_EQ(config.drive_list[3], 0);
        EXPECT_EQ(config.buffer_length, 372u);

        identity = sensed(tools.identify_unit(2));
        EXPECT_EQ(identity.block_size, 512);
        EXPECT_EQ(identity.block_count, 2 * DATA_BLOCKS);
        EXPECT_EQ(identity.unit_fault_tolerance, FT_RAID5);
        // The default label: the signature, the board's serial number (none here) and four digits of the timer.
        const std::string label(identity.volume_label, strnlen(identity.volume_label, VOLUME_LABEL_SIZE));
        // The pattern must match the whole label, so anything between the signature and the four
        // digits would fail it.
        EXPECT_THAT(label, testing::MatchesRegex("5EC0FF1E[0-9A-F]{4}"));
        // The high half of the byte is the designator type 6, the low half the top four bits of
        // the 24-bit company identifier.
        EXPECT_EQ(identity.inquiry_vpd_page_83_id[0], 0x60 | BUILD_IEEE_COMPANY_ID >> 20);
        // Masked because the high half of this byte holds the last four bits of the company
        // identifier.
        EXPECT_EQ(identity.inquiry_vpd_page_83_id[3] & 0x0F, 1);
        EXPECT_EQ(identity.inquiry_vpd_page_83_id[5], 0x1C);

        const auto status = sensed(tools.sense_unit_status(2));
        EXPECT_EQ(status.unit_status, VOLUME_OK);
        EXPECT_EQ(status.extended.failed_drive_map, 0u);
        // The percentages are indexed by drive number, not by position in the member list.
        for (const u8 drive : {0, 2, 3})
            EXPECT_EQ(status.extended.drive_rebuild_percentage[drive], 100) << int{drive};
        EXPECT_EQ(status.extended.drive_rebuild_percentage[1], 0);

        // RAID 5 has no pairs to report, so the command itself must be refused.
        EXPECT_EQ(tools.bmic_read(2, BMIC_SENSE_MIRROR_PAIRS, sizeof(mirror_pairs_reply)).passthru.command_status,
                  CISS_INVALID_COMMAND);
    });

    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());
    with_tools([&](sim::Management& tools) {
        const auto again = sensed(tools.identify_unit(2));
        EXPECT_EQ(0, std::memcmp(again.inquiry_vpd_page_83_id, identity.inquiry_vpd_page_83_id, UNIT_ID_SIZE));
        EXPECT_EQ(0, std::memcmp(again.volume_label, identity.volume_label, VOLUME_LABEL_SIZE));
    });
    ASSERT_DONE(machine_.off());
}

TEST_F(BmicSenseVolume, TwoMirrorsGetIdentifiersOfTheirOwnAndPairTheirHalves)
{
    ASSERT_DONE(machine_.on());
    with_tools([&](sim::Management& tools) {
        ASSERT_TRUE(tools.create({.unit = 0, .level = FT_RAID1, .members = {0, 1}}).ok());
        ASSERT_TRUE(tools.create({.unit = 1, .level = FT_RAID1, .members = {2, 3}}).ok());

        const auto first = sensed(tools.identify_unit(0));
        const auto second = sensed(tools.identify_unit(1));
        EXPECT_NE(0, std::memcmp(first.inquiry_vpd_page_83_id, second.inquiry_vpd_page_83_id, UNIT_ID_SIZE));

        const sim::BmicAnswer answer = tools.bmic_read(1, BMIC_SENSE_MIRROR_PAIRS, sizeof(mirror_pairs_reply));
        ASSERT_TRUE(answer.ok());
        // The size is checked before the copy below, which would otherwise read past a short
        // answer.
        ASSERT_EQ(answer.passthru.data.size(), sizeof(mirror_pairs_reply));
        mirror_pairs_reply pairs;
        std::memcpy(&pairs, answer.passthru.data.data(), sizeof(pairs));
        // Indexed by drive number for unit 1: 2 and 3 name each other, while 0 and 1 of the other
        // mirror and the absent 4 name themselves.
        const u16 expected[] = {0, 1, 3, 2, 4};
        for (u8 drive = 0; drive < 5; drive++) {
            EXPECT_EQ(pairs.partner_drive[drive], expected[drive]) << int{drive};
            EXPECT_EQ(pairs.extended_partner_drive[drive], expected[drive]) << int{drive};
        }
    });
    ASSERT_DONE(machine_.off());
}

} // namespace
