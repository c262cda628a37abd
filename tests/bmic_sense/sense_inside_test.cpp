// The configuration sense commands as the BMIC table runs them: each reply field by field, against values worked out
// here from the unit that the test sets up.
#include "bkgnd/expansion.h"
#include "bkgnd/rebuild.h"
#include "bmic/command_table.h"
#include "bmic/wellness.h"
#include "core/drive_params.h"
#include "core/stripe_lock.h"
#include "hw/nvram.h"
#include "pal/manager.h"
#include "resource/io_path.h"
#include "resource/listbuff.h"
#include "resource/logical_request.h"
#include "ris/ris.h"
#include "ris/unit_state.h"
#include "tests/support/inside/firmware_fixture.h"
#include "wire/bmic.h"
#include "wire/bmic_config.h"

#include <gmock/gmock.h>

#include <cstring>
#include <memory>

namespace {

// Runs the sense commands by handing the executor a hand-built request in kernel context and
// reading the reply from a buffer prefilled with a marker byte. A test lays out units in a fresh
// RIS image with add_unit, changes layout, drive, rebuild or expansion state, then calls ask and
// compares raw bytes or a typed copy of the reply. The layouts are references into the image that
// global_ris points to, so an edit shows in the next ask. The image lives for one test, but much
// of the other state is global, so tests that switch on flags such as rebuild_running or
// bios_drive_map_valid switch them off again before they end.
constexpr u8 UNTOUCHED = 0xEE;
// Larger than the longest reply checked here, 1240 bytes, so that a tail of marker bytes remains
// behind each reply to show a write past its end.
constexpr u32 BUFFER_SIZE = 2048;

// These two arrays stand behind the firmware's drive_params and PALMGR.devices pointers. add_unit
// marks the members of a unit present, while a spare has to be marked by the test itself.
drive_parameters drives[MAX_DRIVES];
PALDeviceInfo devices[MAX_DRIVES];

struct answer {
    u8 status = 0xFF;
    std::vector<u8> data = std::vector<u8>(BUFFER_SIZE, UNTOUCHED);

    // Copies the leading bytes into a Reply instead of casting the pointer, which avoids alignment
    // and aliasing trouble. Reply must be trivially copyable and no larger than BUFFER_SIZE.
    template <typename Reply>
    Reply as() const
    {
        Reply reply;
        std::memcpy(&reply, data.data(), sizeof(reply));
        return reply;
    }
    // Whether nothing was written from `length` on.
    bool untouched_from(size_t length) const
    {
        // A length of 0 covers the whole buffer, which is how the tests check that a refused
        // command wrote nothing.
        return std::all_of(data.begin() + static_cast<ptrdiff_t>(length), data.end(),
                           [](u8 byte) { return byte == UNTOUCHED; });
    }
};

class BmicSense : public test::FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        in_kernel([] { test::start_memory_pools(); });
        // Both pointers must be set before the first ask, since add_unit fills the arrays behind
        // them and not the pointers.
        drive_params = drives;
        PALMGR.devices = devices;
        image_ = std::make_unique<ris_image>();
        // A zeroed record would not read as an absent unit: VOLUME_UNUSED is not 0, and a missing
        // label tag is reported as four 0xFF bytes. Both layouts of each record are therefore
        // marked explicitly.
        for (logical_unit& record : image_->array_config.units) {
            record.current.volume_state = VOLUME_UNUSED;
            record.pre_expansion.volume_state = VOLUME_UNUSED;
            record.label_tag = NO_LABEL_TAG;
        }
        global_ris = image_.get();
    }

    void TearDown() override
    {
        // The image is freed only with the fixture object, after this method. Dropping the pointer
        // first leaves no dangling global_ris behind, and it does no harm in a test that has
        // already set it to null.
        global_ris = nullptr;
        FirmwareTest::TearDown();
    }

    // Runs one command to its end and returns its status together with the buffer. The request and
    // its envelope exist only inside the lambda, so the answer has to be filled before the lambda
    // returns.
    answer ask(u8 opcode, u8 unit)
    {
        answer reply;
        in_kernel([&] {
            // The envelope is on the stack, so the request may point to it only until the lambda
            // ends. The expected COMMAND_COMPLETE shows that the request has finished by then.
            listbuff envelope{};
            logical_request& request = alloc_logical_request();
            request.parent = &envelope;
            request.unit = unit;
            request.command = opcode;
            request.request_type = REQ_HOST_COMMAND;
            // One scatter-gather entry offers the whole buffer, whatever the command. How much
            // gets written is thus up to the command, and untouched_from can check it.
            request.sg_count = 1;
            request.sg[0].address = reinterpret_cast<uintptr_t>(reply.data.data());
            request.sg[0].length = BUFFER_SIZE;
            // A refused command also has to return COMMAND_COMPLETE. The refusal shows only in
            // request.status, for example as REQUEST_INVALID.
            EXPECT_EQ(execute_non_scsi_request(request), COMMAND_COMPLETE);
            // The status is copied before the request is freed, as the request must not be read
            // afterwards.
            reply.status = request.status;
            free_logical_request(request);
        });
        return reply;
    }

    // A unit of `blocks` blocks in state OK on the members given, each of which is present.
    unit_config& add_unit(u8 unit, u8 ft_mode, std::vector<u8> members, u64 blocks = 3000)
    {
        // The returned reference points into the image, so tests can go on changing the layout
        // after add_unit, and pre_expansion_layout stays unused unless a test fills it.
        unit_config& layout = current_layout(unit);
        layout.volume_state = VOLUME_OK;
        layout.ft_mode = ft_mode;
        layout.data_dist_mode = DIST_STRIPED;
        layout.logical_blocks = blocks;
        layout.physical_drive_count = static_cast<u8>(members.size());
        for (size_t i = 0; i < members.size(); i++) {
            // The order of members is kept, because a drive's position in the list decides its
            // mirror partner.
            layout.drive_list[i] = members[i];
            drives[members[i]].drive_present = true;
            // Two paths are the normal case. A test that wants a drive on a single path lowers the
            // count after add_unit.
            devices[members[i]].path_count = 2;
        }
        // Each slot starts as its own replacement, meaning that no spare is in use. Left at zeros,
        // the map would name drive 0 as the replacement of every member.
        for (u32 drive = 0; drive < RIS_DRIVE_SLOTS; drive++)
            layout.replacement_map[drive] = static_cast<u8>(drive);
        // Gives each unit a recognisable identifier: unit 0 starts at 0x60, unit 1 at 0x70, unit 2
        // at 0x80. The cast wraps, so unit 33 starts at 0x70 like unit 1, and units used together
        // should not be 16 apart.
        for (u8 i = 0; i < UNIT_ID_SIZE; i++)
            layout.unique_ID[i] = static_cast<u8>(0x60 + 0x10 * unit + i);
        // Counts every call, so add_unit should be called once for each unit in a test.
        global_ris->array_config.units_in_use++;
        return layout;
    }

    // Owns the image, while global_ris only borrows it. A test may set global_ris to null without
    // losing the memory.
    std::unique_ptr<ris_image> image_;
};

// TEST_P bodies run only through an instantiation. No test here reads the parameter itself.
INSTANTIATE_ON_EVERY_SCHEDULE(BmicSense);

// ---- ID_UNIT

TEST_P(BmicSense, IdentifyOfAnAbsentUnitIsZerosWithoutALabelTag)
{
    // One unit exists, so the zeros expected below belong to the unit asked for and not to an
    // empty configuration.
    add_unit(3, FT_RAID0, {0, 1});
    // Unit 5 has a record that SetUp left unused. The two higher numbers must get the same answer,
    // and still with a good status.
    for (const u8 unit : {u8{70}, u8{64}, u8{5}}) {
        for (const u8 opcode : {u8{BMIC_ID_UNIT}, u8{BMIC_ID_UNIT_EXT}}) {
            const answer reply = ask(opcode, unit);
            EXPECT_EQ(reply.status, REQUEST_GOOD);
            std::vector<u8> expected(sizeof(identify_unit_reply), 0);
            // Bytes 26 to 29 hold the label tag. Byte 25, the BIOS drive, stays 0 here because the
            // drive map is not valid.
            expected[26] = expected[27] = expected[28] = expected[29] = 0xFF;
            // ElementsAreArray also compares the lengths, so this fails if identify_unit_reply is
            // not exactly 118 bytes long.
            EXPECT_THAT(std::vector<u8>(reply.data.begin(), reply.data.begin() + 118),
                        testing::ElementsAreArray(expected))
                << int{unit};
            EXPECT_TRUE(reply.untouched_from(118));
        }
    }
    // Once the map is valid, byte 25 changes from 0 to 0xFF, which says that the host has no BIOS
    // drive for this unit.
    bios_drive_map_valid = true;
    EXPECT_EQ(ask(BMIC_ID_UNIT, 70).data[25], 0xFF);
    bios_drive_map_valid = false;
}

TEST_P(BmicSense, IdentifyGivesTheUnitsSizeGeometryLabelAndIdentifier)
{
    unit_config& layout = add_unit(2, FT_RAID5, {0, 1, 2}, u64{1} << 34);
    layout.blk_size_shift_factor = 1; // blocks of 1024 bytes: 2^33 of them
    layout.dpt.cylinders = 0x1234;
    layout.dpt.heads = 255;
    layout.dpt.sectors = 63;
    layout.bios_flags = BIOS_HIDDEN;
    unit_record(2).label_tag = 0xA1B2C3D4;
    // Eight bytes are the seven letters and the terminating zero, which EXPECT_STREQ needs below.
    std::memcpy(unit_record(2).volume_label, "Payroll", 8);

    const auto reply = ask(BMIC_ID_UNIT, 2).as<identify_unit_reply>();
    EXPECT_EQ(reply.block_size, 1024);
    // 2^33 does not fit into 32 bits, so the short field is held at its maximum and only
    // block_count has the true number.
    EXPECT_EQ(reply.block_count_u32, 0xFFFFFFFFu);
    EXPECT_EQ(reply.block_count, u64{1} << 33);
    EXPECT_EQ(reply.dpt.cylinders, 0x1234);
    EXPECT_EQ(reply.dpt.heads, 255);
    EXPECT_EQ(reply.dpt.sectors, 63);
    EXPECT_EQ(reply.unit_fault_tolerance, FT_RAID5);
    EXPECT_EQ(reply.unit_bios_flags, BIOS_HIDDEN);
    // The drive map is not valid in this test, so the field is 0 and not 0xFF.
    EXPECT_EQ(reply.bios_unit, 0);
    EXPECT_EQ(reply.label_tag, 0xA1B2C3D4u);
    EXPECT_STREQ(reply.volume_label, "Payroll");
    // The identifier from add_unit: 0x60 + 0x10 * 2 = 0x80 for the first byte, and 15 more for the
    // last.
    EXPECT_EQ(reply.inquiry_vpd_page_83_id[0], 0x80);
    EXPECT_EQ(reply.inquiry_vpd_page_83_id[15], 0x8F);

    // 0x1000 blocks halved by the shift factor give 0x800, which fits, so the short field is
    // exact. The extended opcode fills the same reply.
    layout.logical_blocks = 0x1000;
    EXPECT_EQ(ask(BMIC_ID_UNIT_EXT, 2).as<identify_unit_reply>().block_count_u32, 0x800u);
}

TEST_P(BmicSense, IdentifyForbidsBootingFromAUnitOutOfServiceOrNotTheBootVolume)
{
    unit_config& layout = add_unit(0, FT_RAID1, {0, 1});
    unit_config& other = add_unit(1, FT_RAID1, {2, 3});
    auto bios_flags = [&](u8 unit) { return ask(BMIC_ID_UNIT, unit).as<identify_unit_reply>().unit_bios_flags; };

    // The layout's own bios_flags are 0 throughout, so any bit in the answer was added by the
    // command because of the state. Degraded and rebuilding units still serve data and stay
    // bootable.
    struct {
        u8 state;
        u8 flags;
    } const cases[] = {
        {VOLUME_OK, 0},          {VOLUME_DEGRADED, 0},      {VOLUME_FAILED, 1},  {VOLUME_WRONG_REPLACE, 1},
        {VOLUME_LOOSE_CABLE, 1}, {VOLUME_NOT_AVAILABLE, 1}, {VOLUME_ERASING, 1}, {VOLUME_REBUILDING, 0},
    };
    for (const auto& each : cases) {
        layout.volume_state = each.state;
        EXPECT_EQ(bios_flags(0), each.flags) << int{each.state};
    }
    // Back to a state that allows booting, so that the flag expected next can come only from the
    // boot volume setting.
    layout.volume_state = VOLUME_OK;

    // Unit 1 is named the primary boot volume: unit 0 may not be booted from.
    std::memcpy(local_nvram_contents.primary_boot_unit_id, other.unique_ID, UNIT_ID_SIZE);
    // Unit 0's identifier starts at 0x60 and the stored one at 0x70, so they differ and unit 0
    // gets the flag, while unit 1 matches and does not.
    EXPECT_EQ(bios_flags(0), BIOS_NOT_BOOTABLE);
    EXPECT_EQ(bios_flags(1), 0);
    // The stored identifier is global and would go on affecting the boot flags of other units if
    // it were left set.
    std::memset(local_nvram_contents.primary_boot_unit_id, 0, UNIT_ID_SIZE);
}

TEST_P(BmicSense, IdentifyNamesTheBiosDriveThatTheHostMapsToTheUnit)
{
    add_unit(4, FT_RAID0, {0});
    bios_drive_map_valid = true;
    // This entry is valid but names unit 3, and the next one names unit 4 but lacks the valid
    // flag. Neither may answer for unit 4.
    bios_drive_map[0] = {.flags = BIOS_DRIVE_VALID, .bios_drive_number = 0x80, .lun = {.unit = 3, .mode = 0x40}};
    bios_drive_map[1] = {.flags = 0, .bios_drive_number = 0x81, .lun = {.unit = 4, .mode = 0x40}};
    EXPECT_EQ(ask(BMIC_ID_UNIT, 4).data[25], 0xFF); // listed only in an invalid entry
    bios_drive_map[5] = {.flags = BIOS_DRIVE_VALID, .bios_drive_number = 0x82, .lun = {.unit = 4, .mode = 0x40}};
    // Two valid entries now name unit 4. The one with the lower index, entry 5, has to win, so the
    // answer is 0x82 and not 0x83.
    bios_drive_map[7] = {.flags = BIOS_DRIVE_VALID, .bios_drive_number = 0x83, .lun = {.unit = 4, .mode = 0x40}};
    EXPECT_EQ(ask(BMIC_ID_UNIT, 4).data[25], 0x82);
    bios_drive_map_valid = false;
    std::memset(bios_drive_map, 0, sizeof(bios_drive_map));
}

// ---- SENSE_CONFIG

TEST_P(BmicSense, SenseConfigOfAnAbsentUnitHoldsOnlyTheHeader)
{
    add_unit(0, FT_RAID0, {0});
    for (const u8 unit : {u8{64}, u8{200}, u8{9}}) {
        const answer reply = ask(BMIC_SENSE_CONFIG, unit);
        // The expected bytes are written out singly in little-endian order: 44 + 1 * 256 = 300,
        // and 0x74 + 256 = 372, the full length. Everything not listed has to be 0.
        std::vector<u8> expected(372, 0);
        expected[4] = 2;                         // format
        expected[250] = 44, expected[251] = 1;   // 300
        expected[252] = 48, expected[253] = 1;   // 304
        expected[254] = 52, expected[255] = 1;   // 308
        expected[256] = 0x74, expected[257] = 1; // 372
        expected[260] = 32;
        expected[262] = 32;
        expected[264] = 44, expected[265] = 1;
        EXPECT_THAT(std::vector<u8>(reply.data.begin(), reply.data.begin() + 372), testing::ElementsAreArray(expected));
        EXPECT_TRUE(reply.untouched_from(372));
    }
}

TEST_P(BmicSense, SenseConfigOfARaid5UnitGivesItsWholeLayout)
{
    // The members are deliberately out of order, so that the drive list, which keeps the order,
    // can be told from the bitmap, which cannot. The block count needs more than 32 bits.
    unit_config& layout = add_unit(6, FT_RAID5, {7, 2, 5, 3}, 0x1'2345'6000);
    layout.primary_drive_count = 3;
    layout.drives_per_group = 4;
    layout.num_parity_groups = 1;
    layout.distribution_factor = 128;
    // Counts data blocks only: 3 * 128 = 384. The parity strip adds another 128, which makes the
    // 512 that count for the stripe flag.
    layout.blocks_per_row = 3 * 128;
    layout.spare_bitmap.set(9);
    layout.cfg_sig = 0xCAFEF00D;
    layout.split_cfg_sig = 0x5117;
    layout.cv_ctl = CV_WRITE_PROTECTED | CV_NO_SURFACE_ANALYSIS;
    layout.more_unit_flags = UNIT_RAID_OFFLOAD;
    layout.drv_cnt_bow = 1;
    layout.parity_dist_mode = PDM_ROTATE_UP;
    layout.parity_shift_factor = 2;
    layout.bios_flags = BIOS_REMOVABLE;
    layout.drive_type_mix = 0x21;
    // The offset is 2^32, one more than 32 bits can hold, while blocks_per_drive below still fits.
    // One test thus covers both a capped and an exact short field.
    layout.drive_offset = 0x1'0000'0000;
    layout.blocks_per_drive = 0x6000'0000;
    layout.dpt.cylinders = 1023;
    layout.dpt.heads = 255;
    layout.dpt.sectors = 32;
    layout.unit_host_word = 0xBEEF;
    layout.unit_host_byte_a = 0xAA;
    layout.unit_host_byte_b = 0xBB;
    for (u8 i = 0; i < 16; i++)
        layout.unit_host_data[i] = static_cast<u8>(0xD0 + i);
    // add_unit does not keep this count. The value 5 differs from the unit's 4 members, so a
    // mix-up of the controller and unit counts would show.
    global_ris->array_config.configured_drives = 5;

    const auto reply = ask(BMIC_SENSE_CONFIG, 6).as<config_buffer>();
    EXPECT_EQ(reply.cfg_sig, 0xCAFEF00Du);
    EXPECT_EQ(reply.config_format, 2);
    EXPECT_EQ(reply.data_dist_mode, DIST_STRIPED);
    EXPECT_EQ(reply.cv_ctl, 0x84);
    EXPECT_EQ(reply.drv_cnt_ctlr, 5);
    EXPECT_EQ(reply.drv_cnt_unit, 4);
    EXPECT_EQ(reply.ft_mode, FT_RAID5);
    // Four physical drives less three primary drives leave one for parity.
    EXPECT_EQ(reply.drv_cnt_parity, 1);
    EXPECT_EQ(reply.blocks_u64, 0x1'2345'6000u);
    EXPECT_EQ(reply.blocks_u32, 0xFFFFFFFFu);
    EXPECT_EQ(reply.block_size, 512);
    EXPECT_EQ(reply.more_unit_flags, UNIT_RAID_OFFLOAD);
    EXPECT_EQ(reply.rapid_parity_init, 0);
    EXPECT_EQ(reply.parity_groups, 1);
    EXPECT_EQ(reply.dpt.cylinders, 1023);
    EXPECT_EQ(reply.dpt.heads, 255);
    EXPECT_EQ(reply.dpt.sectors, 32);
    EXPECT_EQ(reply.strip_size, 128);
    EXPECT_EQ(reply.split_up_flags, 0);
    EXPECT_EQ(reply.cfg_flags, 0); // 512 blocks in a full stripe; no expansion
    EXPECT_EQ(reply.split_cfg_sig, 0x5117u);
    EXPECT_EQ(reply.unit_host_word, 0xBEEF);
    EXPECT_EQ(reply.unit_host_byte_a, 0xAA);
    EXPECT_EQ(reply.unit_host_byte_b, 0xBB);
    EXPECT_EQ(reply.unit_host_data[0], 0xD0);
    EXPECT_EQ(reply.unit_host_data[15], 0xDF);
    EXPECT_EQ(reply.offset_to_data_u32, 0xFFFFFFFFu);
    EXPECT_EQ(reply.offset_to_data_u64, 0x1'0000'0000u);
    EXPECT_EQ(reply.drv_cnt_bow, 1);
    EXPECT_EQ(reply.parity_dist_mode, PDM_ROTATE_UP);
    EXPECT_EQ(reply.parity_shift_factor, 2);
    EXPECT_EQ(reply.bios_flags, BIOS_REMOVABLE);
    EXPECT_EQ(reply.blocks_per_drive_u32, 0x6000'0000u);
    EXPECT_EQ(reply.blocks_per_drive, 0x6000'0000u);
    EXPECT_EQ(reply.legacy_drive_bitmap, 0xACu); // drives 2, 3, 5, 7
    EXPECT_EQ(reply.drive_bitmap, 0xACu);
    // Spare 9 is bit 9, which is 0x200. Spares appear in their own bitmap and neither in the drive
    // bitmap nor in the drive list.
    EXPECT_EQ(reply.legacy_spare_bitmap, 0x200u);
    EXPECT_EQ(reply.spare_bitmap, 0x200u);
    EXPECT_EQ(reply.drive_type_mix, 0x21);
    EXPECT_EQ(reply.split_unit, 0);
    EXPECT_EQ(reply.buffer_length, 372u);
    // The initialiser fills the remaining entries with 0, so the loop also checks that the unused
    // part of the reply's list is empty.
    const u16 expected_list[MAX_DRIVES] = {7, 2, 5, 3};
    for (u32 i = 0; i < MAX_DRIVES; i++)
        EXPECT_EQ(reply.drive_list[i], expected_list[i]) << i;
}

TEST_P(BmicSense, SenseConfigFlagsAStripeTooLargeToRegenerateAndAPendingExpansion)
{
    unit_config& layout = add_unit(1, FT_RAID5, {0, 1, 2, 3});
    layout.primary_drive_count = 3;
    layout.drives_per_group = 4;
    layout.distribution_factor = 2048;
    layout.blocks_per_row = 3 * 2048; // 8192 blocks with the parity: just safe
    EXPECT_EQ(ask(BMIC_SENSE_CONFIG, 1).as<config_buffer>().cfg_flags, 0);
    // One block more in each strip makes 4 * 2049 = 8196 blocks with the parity, past the limit of
    // 8192. The row size has to be changed along with the strip size.
    layout.distribution_factor = 2049;
    layout.blocks_per_row = 3 * 2049;
    EXPECT_EQ(ask(BMIC_SENSE_CONFIG, 1).as<config_buffer>().cfg_flags, CFG_STRIPE_TOO_LARGE);

    // The pre-expansion layout is a RAID 1 of two drives; only the ORIG variant reads it.
    unit_config& before = pre_expansion_layout(1);
    // Copied after the strip was enlarged, so the old layout has the same oversized row. It must
    // still not be flagged, since its mode is a mirror.
    before = layout;
    before.ft_mode = FT_RAID1;
    before.physical_drive_count = 2;
    before.primary_drive_count = 1;
    ris_expansion_queue& queue = global_ris->array_config.expand_stuff;
    // Being named in the queue is enough for the pending flag; the expansion need not be running.
    queue.expand_queue_length = 1;
    queue.expand_queue_units[0] = 1;

    const auto now = ask(BMIC_SENSE_CONFIG, 1).as<config_buffer>();
    EXPECT_EQ(now.ft_mode, FT_RAID5);
    EXPECT_EQ(now.cfg_flags, CFG_STRIPE_TOO_LARGE | CFG_EXPANSION_PENDING);
    const auto old = ask(BMIC_SENSE_ORIG_CONFIG, 1).as<config_buffer>();
    EXPECT_EQ(old.ft_mode, FT_RAID1);
    EXPECT_EQ(old.drv_cnt_unit, 2);
    EXPECT_EQ(old.drv_cnt_parity, 1);
    EXPECT_EQ(old.cfg_flags, CFG_EXPANSION_PENDING); // a mirror has no parity stripe
    // The copied list still names four drives, but only the first physical_drive_count of them,
    // drives 0 and 1, may be reported.
    EXPECT_EQ(old.drive_bitmap, 0x3u);
}

// ---- SENSE_MIRROR_PAIRS

// Drive d's entry in both arrays; they must agree.
u16 partner(const answer& reply, u8 drive)
{
    const auto pairs = reply.as<mirror_pairs_reply>();
    // A mismatch is reported without ending the test, so the caller can go on through all of the
    // drives.
    EXPECT_EQ(pairs.partner_drive[drive], pairs.extended_partner_drive[drive]) << int{drive};
    return pairs.partner_drive[drive];
}

TEST_P(BmicSense, MirrorPairsOfARaid1UnitPairTheTwoHalves)
{
    add_unit(0, FT_RAID1, {0, 1, 2, 3});
    add_unit(1, FT_RAID1, {4, 5});
    const answer reply = ask(BMIC_SENSE_MIRROR_PAIRS, 0);
    EXPECT_EQ(reply.status, REQUEST_GOOD);
    // With four members the halves are 0, 1 and 2, 3, so drive 0 pairs with 2 and drive 1 with 3.
    // Drives 4 and 5 are a mirror too, but of another unit, so they name themselves like unused
    // drives.
    const u16 expected[] = {2, 3, 0, 1, 4, 5, 6, 7};
    for (u8 drive = 0; drive < 8; drive++)
        EXPECT_EQ(partner(reply, drive), expected[drive]) << int{drive};
    for (u8 drive = 8; drive < MAX_DRIVES; drive++)
        EXPECT_EQ(partner(reply, drive), drive);
    const auto pairs = reply.as<mirror_pairs_reply>();
    // Slots past the supported drives stay 0 and do not name themselves.
    for (u32 drive = MAX_DRIVES; drive < RIS_DRIVE_SLOTS; drive++)
        EXPECT_EQ(pairs.partner_drive[drive], 0) << drive;
    EXPECT_EQ(pairs.extension_offset, 524);
    EXPECT_EQ(pairs.extended_drive_count, 32);
    // The extension starts at 524 and holds 32 entries of two bytes: 524 + 64 = 588.
    EXPECT_EQ(pairs.reply_length, 588u);
    EXPECT_EQ(pairs.extension_offset_copy, 524u);
    EXPECT_TRUE(reply.untouched_from(588));
}

TEST_P(BmicSense, MirrorPairsOfAnNWayMirrorNameEachCopyByItsGroup)
{
    unit_config& layout = add_unit(2, FT_N_WAY_MIRROR, {4, 5, 6, 7, 8, 9});
    // Six members in three copies form the groups 4, 5 and 6, 7 and 8, 9, each with two primary
    // drives.
    layout.primary_drive_count = 2;
    layout.mirror_copies = 3;
    const answer reply = ask(BMIC_SENSE_MIRROR_PAIRS, 2);
    EXPECT_EQ(reply.status, REQUEST_GOOD);
    // A member's entry is its position in the list modulo the two primary drives: drive 8 is at
    // position 4, which gives 0. Drives 0 to 3 and 10 are not members and name themselves, so the
    // value 0 alone does not tell the two cases apart.
    const u16 expected[] = {0, 1, 2, 3, 0, 1, 0, 1, 0, 1, 10};
    for (u8 drive = 0; drive < 11; drive++)
        EXPECT_EQ(partner(reply, drive), expected[drive]) << int{drive};
}

TEST_P(BmicSense, MirrorPairsRefuseUnitsThatAreNotMirrors)
{
    unit_config& layout = add_unit(0, FT_RAID51, {0, 1, 2, 3, 4, 5});
    EXPECT_EQ(ask(BMIC_SENSE_MIRROR_PAIRS, 0).status, REQUEST_GOOD);
    // Each half of the RAID 51 has three drives, so position 1 pairs with position 1 + 3 = 4.
    EXPECT_EQ(partner(ask(BMIC_SENSE_MIRROR_PAIRS, 0), 1), 4);

    for (const u8 ft : {u8{FT_RAID0}, u8{FT_RAID4}, u8{FT_RAID5}}) {
        layout.ft_mode = ft;
        const answer reply = ask(BMIC_SENSE_MIRROR_PAIRS, 0);
        EXPECT_EQ(reply.status, REQUEST_INVALID) << int{ft};
        // The refusal has to come before anything is copied out: not even a header may reach the
        // buffer.
        EXPECT_TRUE(reply.untouched_from(0));
    }
    for (const u8 unit : {u8{1}, u8{64}, u8{100}}) {
        const answer reply = ask(BMIC_SENSE_MIRROR_PAIRS, unit);
        EXPECT_EQ(reply.status, REQUEST_INVALID);
        EXPECT_TRUE(reply.untouched_from(0));
    }
    // Without a configuration the command must refuse and not follow the null pointer. The image
    // stays owned by the fixture.
    global_ris = nullptr;
    EXPECT_EQ(ask(BMIC_SENSE_MIRROR_PAIRS, 0).status, REQUEST_INVALID);
}

// ---- SENSE_UNIT_STATUS

void expect_status_header(const unit_status_reply& reply)
{
    // The distances are the sizes of the parts: four of 4 bytes, two of 64, then 32 bytes from
    // 1200 to 1232. The lost path map at 1232 and the offline map at 1236 take 4 bytes each and
    // end the reply at 1240.
    const u16 offsets[] = {1056, 1060, 1064, 1068, 1072, 1136, 1200};
    for (u32 i = 0; i < 7; i++)
        EXPECT_EQ(reply.extension_offsets[i], offsets[i]) << i;
    EXPECT_EQ(reply.extended_drive_count, 32);
    EXPECT_EQ(reply.reply_length, 1240u);
    EXPECT_EQ(reply.lost_path_map_offset, 1232);
    EXPECT_EQ(reply.extension_offset, 1056u);
    EXPECT_EQ(reply.offline_drive_map_offset, 1236);
    EXPECT_EQ(reply.logical_drive_state_bits, 0u);
}

TEST_P(BmicSense, UnitStatusOfAnAbsentUnitIsUnusedWithTheHeader)
{
    for (const u8 unit : {u8{0}, u8{64}, u8{99}}) {
        for (const u8 opcode : {u8{BMIC_SENSE_UNIT_STATUS}, u8{BMIC_SENSE_ORIG_UNIT_STATUS}}) {
            const answer reply = ask(opcode, unit);
            EXPECT_EQ(reply.status, REQUEST_GOOD);
            const auto status = reply.as<unit_status_reply>();
            EXPECT_EQ(status.unit_status, VOLUME_UNUSED);
            expect_status_header(status);
            // Nothing else: the header words are the only other bytes that are not 0.
            u32 nonzero = 0;
            // The three ranges leave out byte 0, the state, and the header words at 1004 to 1025
            // and 1044 to 1049, which expect_status_header has checked.
            for (u32 i = 1; i < 1004; i++)
                nonzero += reply.data[i] != 0;
            for (u32 i = 1026; i < 1044; i++)
                nonzero += reply.data[i] != 0;
            for (u32 i = 1050; i < 1240; i++)
                nonzero += reply.data[i] != 0;
            EXPECT_EQ(nonzero, 0u);
            EXPECT_TRUE(reply.untouched_from(1240));
        }
    }
}

TEST_P(BmicSense, UnitStatusShowsAFailedMemberAndTheSpareRebuildingIt)
{
    // RAID 1 on 4, 5, 6, 7; member 5 failed and spare 9 rebuilds it; spare 10 waits, spare 11 is gone.
    unit_config& layout = add_unit(3, FT_RAID1, {4, 5, 6, 7});
    layout.volume_state = VOLUME_REBUILDING;
    layout.unit_drive_state[5] = DRIVE_FAILED;
    layout.unit_drive_state[9] = DRIVE_REBUILDING;
    // This entry ties spare 9 to member 5. The spare-in-use map and the replaced member in the
    // reply depend on it.
    layout.replacement_map[5] = 9;
    layout.spare_bitmap.set(9);
    layout.spare_bitmap.set(10);
    layout.spare_bitmap.set(11);
    layout.spare_status = SPARE_CONFIGURED | SPARE_REBUILDING;
    layout.blocks_per_drive = 1000;
    layout.media_exchange_map.set(6);
    layout.no_acc_yet_zones = 0x00F0;
    layout.no_write_yet_zones = 0x0F00;
    layout.unit_encryption_flags = UEF_ENCRYPTED;
    drives[9].drive_present = true;
    drives[10].drive_present = true;
    // Spare 10 is present but offline, as is member 7 below. Both belong in the offline map and
    // not in the failed one.
    drives[10].offline = true;
    drives[7].offline = true;
    global_ris->array_config.remap_data.remapped_blocks[4] = 3;
    global_ris->array_config.remap_data.remapped_blocks[7] = 0x1234;
    rebuild_running = true;
    // Progress is shown only if the running rebuild works on the very layout that is asked about,
    // so the pointer has to name this unit's layout.
    rp_logical = &layout;
    rp.drive_rebuilding = 9;
    rp.blocks_left_to_rebuild = 250;
    IoPathVars.encryption_enabled = true;

    const answer reply = ask(BMIC_SENSE_UNIT_STATUS, 3);
    const auto status = reply.as<unit_status_reply>();
    expect_status_header(status);
    EXPECT_EQ(status.unit_status, VOLUME_REBUILDING);
    EXPECT_EQ(status.unit_encryption_flags, UEF_ENCRYPTED);
    EXPECT_EQ(status.no_access_yet_zones, 0x00F0);
    EXPECT_EQ(status.no_write_yet_zones_copy, 0x0F00);
    EXPECT_EQ(status.spare_status, SPARE_CONFIGURED | SPARE_REBUILDING);
    EXPECT_EQ(status.blocks_left_to_recover, 250u);
    EXPECT_EQ(status.blocks_left_to_recover_u32, 250u);
    EXPECT_EQ(status.drive_rebuilding, 9);
    EXPECT_EQ(status.drive_rebuilding_copy, 9);
    EXPECT_EQ(status.drive_rebuilding_u16, 9);

    // Drive 5 is failed by its state. Spare 11 is counted too, because it is configured but was
    // never marked present.
    const u32 failed = 1U << 5 | 1U << 11;
    const u32 rebuilding = 1U << 9;
    EXPECT_EQ(status.failed_drive_map.drives, failed);
    EXPECT_EQ(status.extended.failed_drive_map, failed);
    EXPECT_EQ(status.rebuilding_drive_map.drives, rebuilding);
    EXPECT_EQ(status.extended.rebuilding_drive_map, rebuilding);
    EXPECT_EQ(status.spare_in_use_map.drives, 1U << 9);
    EXPECT_EQ(status.extended.spare_in_use_map, 1U << 9);
    EXPECT_EQ(status.media_exchange_map.drives, 1U << 6);
    EXPECT_EQ(status.extended.media_exchange_map, 1U << 6);
    EXPECT_EQ(status.extended.offline_drive_map, 1U << 7 | 1U << 10);
    EXPECT_EQ(status.lost_path_map, 0u);
    for (u32 i = 0; i < 12; i++) {
        EXPECT_EQ(status.failed_drive_map.reserved[i], 0);
        EXPECT_EQ(status.rebuilding_drive_map.reserved[i], 0);
    }

    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        // Only spare 9 stands in for a member. A 0 in the other entries means no replacement,
        // though it is also the number of a drive.
        const u8 replaced = drive == 9 ? 5 : 0;
        EXPECT_EQ(status.replaced_member[drive], replaced) << int{drive};
        EXPECT_EQ(status.extended.replaced_member[drive], replaced) << int{drive};
        // 250 of 1000 blocks are left, so 750 are done, or 75 percent. Healthy members show 100,
        // even drive 7, which is offline; the failed member and idle spares show 0.
        const u8 percent = drive == 9 ? 75 : drive == 4 || drive == 6 || drive == 7 ? 100 : 0;
        EXPECT_EQ(status.extended.drive_rebuild_percentage[drive], percent) << int{drive};
        const u16 remapped = drive == 4 ? 3 : drive == 7 ? 0x1234 : 0;
        EXPECT_EQ(status.remap_count[drive], remapped) << int{drive};
        EXPECT_EQ(status.extended.remap_count[drive], remapped) << int{drive};
    }

    // Without a running rebuild there is no progress to show.
    rebuild_running = false;
    // The unit and drive states still say rebuilding, but the counters in rp may be stale and must
    // not be reported.
    const auto idle = ask(BMIC_SENSE_UNIT_STATUS, 3).as<unit_status_reply>();
    EXPECT_EQ(idle.extended.drive_rebuild_percentage[9], 0);
    EXPECT_EQ(idle.blocks_left_to_recover, 0u);
    EXPECT_EQ(idle.drive_rebuilding, 0);
    // The layout goes away with the image, so the global pointer to it must not stay behind.
    rp_logical = nullptr;
    IoPathVars.encryption_enabled = false;
}

TEST_P(BmicSense, UnitStatusGivesTheLargeRebuildPositionAndAWrongReplacement)
{
    unit_config& layout = add_unit(0, FT_RAID5, {0, 1, 2});
    layout.volume_state = VOLUME_REBUILDING;
    layout.unit_drive_state[1] = DRIVE_WRONG_REPLACE;
    layout.unit_drive_state[2] = DRIVE_REBUILDING;
    layout.blocks_per_drive = u64{1} << 36;
    rebuild_running = true;
    rp_logical = &layout;
    rp.drive_rebuilding = 2;
    // This marker says that the count is too large for the short counter and is to be read from
    // big_blocks_left_to_rebuild. 2^34 of 2^36 blocks left makes 75 percent done.
    rp.blocks_left_to_rebuild = REBUILD_POSITION_IS_LARGE;
    rp.big_blocks_left_to_rebuild = u64{1} << 34; // a quarter left

    const auto status = ask(BMIC_SENSE_UNIT_STATUS, 0).as<unit_status_reply>();
    EXPECT_EQ(status.blocks_left_to_recover, u64{1} << 34);
    EXPECT_EQ(status.blocks_left_to_recover_u32, 0xFFFFFFFFu);
    EXPECT_EQ(status.extended.drive_rebuild_percentage[2], 75);
    EXPECT_EQ(status.extended.drive_rebuild_percentage[0], 100);
    EXPECT_EQ(status.extended.failed_drive_map, 1U << 1);
    // A wrongly replaced drive counts both as failed and as rebuilding, so drive 1 is in both
    // maps. Drive 2 rebuilds in its own slot, so no spare is in use.
    EXPECT_EQ(status.extended.rebuilding_drive_map, 1U << 1 | 1U << 2);
    EXPECT_EQ(status.extended.spare_in_use_map, 0u);

    // A layout without blocks has no progress to show, and a rebuild without its layout none either.
    layout.blocks_per_drive = 0;
    rp.blocks_left_to_rebuild = 0;
    const auto empty = ask(BMIC_SENSE_UNIT_STATUS, 0).as<unit_status_reply>();
    EXPECT_EQ(empty.extended.drive_rebuild_percentage[2], 0);
    EXPECT_EQ(empty.drive_rebuilding, 2);
    // With no layout for the rebuild, the drive cannot be tied to this unit and is not named. The
    // unit's state comes from its own layout and stays.
    rp_logical = nullptr;
    const auto unknown = ask(BMIC_SENSE_UNIT_STATUS, 0).as<unit_status_reply>();
    EXPECT_EQ(unknown.drive_rebuilding, 0);
    EXPECT_EQ(unknown.unit_status, VOLUME_REBUILDING);
    rebuild_running = false;
}

TEST_P(BmicSense, UnitStatusReportsTheStateTheHostIsToSee)
{
    unit_config& layout = add_unit(5, FT_RAID5, {0, 1, 2});
    layout.drive_offset = 100;
    layout.blocks_per_drive = 1000;
    layout.blk_size_shift_factor = 1;
    // A snapshot: later changes to layout do not reach the pre-expansion copy.
    pre_expansion_layout(5) = layout;
    ris_expansion_queue& queue = global_ris->array_config.expand_stuff;
    auto ask_state = [&](u8 opcode) {
        const auto status = ask(opcode, 5).as<unit_status_reply>();
        return std::pair{status.unit_status, status.blocks_left_to_recover.get()};
    };
    using result = std::pair<u8, u64>;

    // Waiting for the host's decision: NOT_AVAILABLE, except for a unit out of service.
    IoPathVars.abnormal_volume_state = true;
    EXPECT_EQ(ask_state(BMIC_SENSE_UNIT_STATUS), result(VOLUME_NOT_AVAILABLE, 0));
    EXPECT_EQ(ask_state(BMIC_SENSE_ORIG_UNIT_STATUS), result(VOLUME_NOT_AVAILABLE, 0));
    // A failed unit keeps its state even while the host's decision is awaited, so that the failure
    // is not hidden.
    layout.volume_state = VOLUME_FAILED;
    EXPECT_EQ(ask_state(BMIC_SENSE_UNIT_STATUS), result(VOLUME_FAILED, 0));
    layout.volume_state = VOLUME_OK;
    IoPathVars.abnormal_volume_state = false;

    // An expansion: queued, then running on this unit; the ORIG variant shows the old layout's raw state.
    queue.expand_queue_length = 1;
    queue.expand_queue_units[0] = 5;
    EXPECT_EQ(ask_state(BMIC_SENSE_UNIT_STATUS), result(VOLUME_NEEDS_EXPAND, 0));
    IoPathVars.expand_running = true;
    // The running expansion belongs to unit 4, so unit 5 is still only waiting and has no blocks
    // left to report.
    xp.unit = 4;
    EXPECT_EQ(ask_state(BMIC_SENSE_UNIT_STATUS), result(VOLUME_NEEDS_EXPAND, 0));
    xp.unit = 5;
    // The count is in 512-byte blocks and the unit has a shift factor of 1, so half of it is
    // reported: 0x2'0000'0000 becomes 0x1'0000'0000. That is one too many for 32 bits, so the
    // short field is capped.
    xp.blocks_left_to_expand = 0x2'0000'0000;
    EXPECT_EQ(ask_state(BMIC_SENSE_UNIT_STATUS), result(VOLUME_EXPANDING, 0x1'0000'0000));
    EXPECT_EQ(ask(BMIC_SENSE_UNIT_STATUS, 5).as<unit_status_reply>().blocks_left_to_recover_u32, 0xFFFFFFFFu);
    pre_expansion_layout(5).volume_state = VOLUME_DEGRADED;
    EXPECT_EQ(ask_state(BMIC_SENSE_ORIG_UNIT_STATUS), result(VOLUME_DEGRADED, 0));
    IoPathVars.expand_running = false;
    queue.expand_queue_length = 0;

    // Rapid parity initialisation: nothing done yet, so all of the data area is left.
    layout.volume_state = VOLUME_RPI_ONGOING;
    EXPECT_EQ(ask_state(BMIC_SENSE_UNIT_STATUS), result(VOLUME_RPI_ONGOING, 1000));
    // The pre-expansion copy still says degraded, yet the current state is returned: with the
    // queue empty, the ORIG variant reads the current layout. It gives no count of blocks left.
    EXPECT_EQ(ask_state(BMIC_SENSE_ORIG_UNIT_STATUS), result(VOLUME_RPI_ONGOING, 0));

    // Otherwise the state that the encryption shows.
    layout.volume_state = VOLUME_OK;
    layout.unit_encryption_flags = UEF_ENCRYPTED | UEF_NEEDS_KEY;
    IoPathVars.encryption_enabled = true;
    EXPECT_EQ(ask_state(BMIC_SENSE_UNIT_STATUS), result(VOLUME_NEED_CRYPTO_KEY, 0));
    // The ORIG variant gives the raw state and leaves out what the missing key changes.
    EXPECT_EQ(ask_state(BMIC_SENSE_ORIG_UNIT_STATUS), result(VOLUME_OK, 0));
    IoPathVars.encryption_enabled = false;
}

TEST_P(BmicSense, UnitStatusShowsTheUnitsFlagsAndDrivesOnOnePath)
{
    // Unit 33 lies past the first 32 bits of the unit bitmaps set below, so a lookup in the first
    // word alone would miss it.
    unit_config& layout = add_unit(33, FT_RAID1, {0, 1});
    layout.unit_flags = UNIT_REBUILD_READ_ERROR;
    // No drive state is set here. The replacement entry alone makes spare 2 count as in use for
    // member 1.
    layout.replacement_map[1] = 2;
    layout.spare_bitmap.set(2);
    layout.spare_bitmap.set(3);
    drives[2].drive_present = true;
    drives[3].drive_present = true;
    // Drives 1, 2 and 3 drop to one path while drive 0 keeps two, which gives the bits 1110, or
    // 0xE.
    devices[2].path_count = 1;
    devices[3].path_count = 1;
    devices[1].path_count = 1;
    layout.redundant_path_state = PATHS_LOST;
    sldd[33].media_exchange_needed = true;
    global_ris->ctlr.cache_failure_map.set(33);
    global_ris->array_config.expand_stuff.expand_failure_map.set(33);
    unit_record(33).expand_failure_reason = EXPAND_ABORT_BUFFER_LOST;

    auto status = ask(BMIC_SENSE_UNIT_STATUS, 33).as<unit_status_reply>();
    EXPECT_EQ(status.media_exchange_needed, 1);
    EXPECT_EQ(status.cache_failed, 1);
    // The byte carries the reason along with the failure, so it is not simply 1.
    EXPECT_EQ(status.expand_failed, 0x82);
    EXPECT_EQ(status.unit_flags, UNIT_REBUILD_READ_ERROR);
    EXPECT_EQ(status.redundant_path_state, PATHS_LOST);
    EXPECT_EQ(status.lost_path_map, 0xEu); // member 1, its replacement 2, and spare 3
    EXPECT_EQ(status.extended.lost_path_map, 0xEu);
    EXPECT_EQ(status.extended.spare_in_use_map, 1U << 2);
    EXPECT_EQ(status.extended.replaced_member[2], 1);

    // Only a lost path is shown, not a unit that never had two.
    layout.redundant_path_state = 0;
    // The path counts stay at 1 and the failure reason stays in the record. The reply must still
    // show 0 for both, because the path state and the failure map decide whether they are
    // reported.
    sldd[33].media_exchange_needed = false;
    global_ris->ctlr.cache_failure_map.clear(33);
    global_ris->array_config.expand_stuff.expand_failure_map.clear(33);
    status = ask(BMIC_SENSE_UNIT_STATUS, 33).as<unit_status_reply>();
    EXPECT_EQ(status.lost_path_map, 0u);
    EXPECT_EQ(status.media_exchange_needed, 0);
    EXPECT_EQ(status.cache_failed, 0);
    EXPECT_EQ(status.expand_failed, 0);
}

} // namespace
