// The identity of volumes: the digest against the published test values, identifiers built from what the controller
// knows, default labels, the record of a change and the advice not to pull a drive.
#include "bmic/volume_identity.h"
#include "build_settings.h"
#include "core/drive_params.h"
#include "hal_norvik/timer.h"
#include "hw/board.h"
#include "hw/nvram.h"
#include "os/date_time.h"
#include "pal/api.h"
#include "raid/raid_api.h"
#include "ris/ris.h"
#include "tests/support/kernel_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

namespace {

using digest = std::array<u8, 16>;

// Writes the lowest byte first whatever the host's byte order: 0xDEADBEEF becomes EF BE AD DE.
void put_word(u8* to, u32 word)
{
    for (u32 i = 0; i < 4; i++)
        to[i] = static_cast<u8>(word >> (8 * i));
}

// The inverse of put_word. The cast to u8 keeps a character above 0x7F from being sign-extended
// into the higher bytes.
u32 word_at(const char* bytes)
{
    u32 word = 0;
    for (u32 i = 0; i < 4; i++)
        word |= u32{static_cast<u8>(bytes[i])} << (8 * i);
    return word;
}

// The MD5 of a message shorter than 56 bytes: one padded block, from the standard starting words.
digest md5_of(const std::string& message)
{
    // The zeros are part of the padding: they fill the gap between the 0x80 marker and the length
    // at byte 56.
    u8 block[64] = {};
    std::copy(message.begin(), message.end(), block);
    block[message.size()] = 0x80;
    // The length is counted in bits, lowest byte first: "abc" gives 24, "message digest" gives
    // 112.
    block[56] = static_cast<u8>(message.size() * 8);
    u32 a = 0x67452301;
    u32 b = 0xefcdab89;
    u32 c = 0x98badcfe;
    u32 d = 0x10325476;
    // The four words are both the starting state and the result, updated in place.
    md5_hash(a, b, c, d, block, 64);
    digest out;
    put_word(&out[0], a);
    put_word(&out[4], b);
    put_word(&out[8], c);
    put_word(&out[12], d);
    return out;
}

// Takes two hex digits per byte, so the text must hold 32 of them.
digest from_hex(const char* text)
{
    digest out;
    for (u32 i = 0; i < 16; i++)
        out[i] = static_cast<u8>(std::stoul(std::string(text + 2 * i, 2), nullptr, 16));
    return out;
}

TEST(BmicSenseDigest, MatchesThePublishedValues)
{
    EXPECT_EQ(md5_of(""), from_hex("d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_EQ(md5_of("abc"), from_hex("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(md5_of("message digest"), from_hex("f96b697d7cb7938d525a2f31aaf161d0"));

    u32 a = 1, b = 2, c = 3, d = 4;
    const u8 block[64] = {0x55};
    // With a length of zero no block is consumed, so the state must come back untouched although
    // the buffer is not empty.
    md5_hash(a, b, c, d, block, 0);
    EXPECT_TRUE(a == 1 && b == 2 && c == 3 && d == 4);
}

drive_parameters drives[MAX_DRIVES];

class BmicSenseIdentity : public test::KernelTest {
protected:
    void SetUp() override
    {
        drive_params = drives;
        // The table outlives each test, so serial numbers, temperatures and flags left by one
        // would reach the next.
        for (drive_parameters& drive : drives)
            drive = {};
    }
    // The images belong to the test bodies, so the global pointer must not outlast them.
    void TearDown() override { global_ris = nullptr; }
};

// Fills a fixed field that has no terminator when the text takes all 16 characters. Taking the
// array by reference keeps sizeof at 16 instead of the size of a pointer.
void set_serial(char (&to)[16], const char* text)
{
    std::memset(to, 0, sizeof(to));
    std::memcpy(to, text, std::min<size_t>(std::strlen(text), sizeof(to)));
}

TEST_F(BmicSenseIdentity, AnIdentifierIsTheDigestOfTheControllersStateInAnNaa6Designator)
{
    // The starting words of the digest when a serial number cannot be used: A and B replace the
    // cache's, C and D the board's.
    constexpr u32 A_FALLBACK = 0x12CAC7E0, B_FALLBACK = 0xC0A1E5CE, C_FALLBACK = 0x98B0A4D0, D_FALLBACK = 0xBA5EBA11;
    struct serials {
        const char* cache;
        const char* board;
        bool cache_used;
        bool board_used;
    } const cases[] = {
        {"SHORT7x", "BRD12345ABCDEFGH", false, true},          // a cache serial of 7 characters is not used
        {"CACHE0012345678X", "BRD  345ABCDEFGH", true, false}, // a blank fifth character marks an unwritten one
        {"", "", false, false},
    };
    // All 40 characters differ, so a pair taken from a wrong offset changes the digest.
    const char drive_serial[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
    std::memcpy(drives[3].serial_number, drive_serial, DRIVE_SERIAL_SIZE);
    drives[3].drive_present = true;
    drives[3].current_temp = 30;
    drives[3].max_temp = 45;
    wwid_number = 0x5001438012345678;

    for (const serials& each : cases) {
        set_serial(cache_serial_number, each.cache);
        set_serial(board_serial_number, each.board);
        // The two bytes differ, so the expected block also fixes their order.
        local_nvram_contents.id_counter = 0x0102;
        u8 identifier[16] = {};
        u32 timer = 0;
        in_kernel([&] {
            // Read right before the call, because the expected block needs the timer value that
            // the identifier is made from.
            timer = HAL_API_Timer_ReadLPTimer();
            generate_page83_data(identifier, 0xDEADBEEF);
        });

        // The 64 bytes of input are rebuilt by hand here and run through the same md5_hash, so the
        // comparison tests how the input is gathered and the result packed, not the digest itself.
        u8 block[64] = {};
        // The timer's low five bits choose an offset from 2 to 33, so the pair ends within the 40
        // characters. Only drive 3 is present, so all three pairs come from its serial number.
        const u32 start = 2 + (timer & 31);
        for (u32 pair = 0; pair < 3; pair++)
            std::memcpy(block + 2 * pair, drive_serial + start, 2);
        block[6] = 30;
        block[7] = 45;
        put_word(block + 32, 0xDEADBEEF);
        put_word(block + 36, timer);
        put_word(block + 40, timer);
        put_word(block + 44, timer);
        std::memcpy(block + 48, &wwid_number, 8);
        block[56] = 0x02;
        block[57] = 0x01;
        // The last four characters seed the first word and the four before them the second:
        // "CACHE0012345678X" gives "678X" for a and "2345" for b.
        u32 a = each.cache_used ? word_at(cache_serial_number + 12) : A_FALLBACK;
        u32 b = each.cache_used ? word_at(cache_serial_number + 8) : B_FALLBACK;
        u32 c = each.board_used ? word_at(board_serial_number + 12) : C_FALLBACK;
        u32 d = each.board_used ? word_at(board_serial_number + 8) : D_FALLBACK;
        md5_hash(a, b, c, d, block, 64);

        // The company identifier is shifted by half a byte to follow the leading 6, and a 1 fills
        // the last half. An identifier of 0xABCDEF would give 6A BC DE F1.
        u8 expected[16] = {static_cast<u8>(0x60 | BUILD_IEEE_COMPANY_ID >> 20),
                           static_cast<u8>(BUILD_IEEE_COMPANY_ID >> 12),
                           static_cast<u8>(BUILD_IEEE_COMPANY_ID >> 4),
                           static_cast<u8>((BUILD_IEEE_COMPANY_ID & 0xF) << 4 | 1),
                           0x00,
                           0x1C};
        // Ten bytes remain after the fixed six, so a, b and the low half of c are used and d is
        // dropped.
        put_word(expected + 6, a);
        put_word(expected + 10, b);
        expected[14] = static_cast<u8>(c);
        expected[15] = static_cast<u8>(c >> 8);
        EXPECT_EQ(0, std::memcmp(identifier, expected, 16)) << each.cache << " / " << each.board;
        EXPECT_EQ(identifier[0] >> 4, 6);
        // Each identifier advances the counter by one, which changes the input of the next.
        EXPECT_EQ(local_nvram_contents.id_counter, 0x0103);
    }
}

TEST_F(BmicSenseIdentity, IdentifiersMadeOneAfterAnotherDiffer)
{
    set_serial(cache_serial_number, "");
    set_serial(board_serial_number, "SERIAL0001");
    u8 first[16] = {};
    u8 second[16] = {};
    in_kernel([&] {
        generate_page83_data(first, 7);
        generate_page83_data(second, 7); // at the same moment, with the same signature
    });
    // Timer and signature may be equal for both calls; the counter in the digest's input still
    // sets them apart.
    EXPECT_NE(0, std::memcmp(first, second, 16));
    EXPECT_EQ(first[0] >> 4, 6);
    EXPECT_EQ(second[0] >> 4, 6);
}

TEST_F(BmicSenseIdentity, TheDefaultLabelIsSignatureSerialAndTimer)
{
    auto image = std::make_unique<ris_image>();
    global_ris = image.get();
    image->array_config.configuration_signature = 0x12;
    struct {
        const char* serial;
        const char* label_start;
    } const cases[] = {
        {"ABCDEFGHIJ", "00000012ABCDEFGHIJ"},
        {"0123456789ABCDEF", "000000120123456789ABCDE"}, // at most 15 characters of the serial number
    };
    for (const auto& each : cases) {
        set_serial(board_serial_number, each.serial);
        // Old text fills the field, so the comparison of its full size below shows that the tail
        // is cleared too.
        std::memset(unit_record(9).volume_label, 'x', VOLUME_LABEL_SIZE);
        u32 timer = 0;
        in_kernel([&] {
            timer = HAL_API_Timer_ReadLPTimer();
            generate_default_volume_label(9);
        });
        char hex[5];
        // Only the low 16 bits of the timer are shown, with leading zeros: 0x1A2B3 would give
        // A2B3.
        std::snprintf(hex, sizeof(hex), "%04X", timer & 0xFFFF);
        const std::string text = std::string(each.label_start) + hex;
        std::string expected = text + std::string(VOLUME_LABEL_SIZE - text.size(), '\0');
        EXPECT_EQ(std::string(unit_record(9).volume_label, VOLUME_LABEL_SIZE), expected);
    }
}

TEST_F(BmicSenseIdentity, AConfigurationChangeTakesTheSignatureAndTheTime)
{
    auto image = std::make_unique<ris_image>();
    image->array_config.configuration_signature = 0x11111111;
    global_ris = image.get();
    // The date is packed as year, month and day from the high bits down; the time is in seconds
    // since midnight, here 71880.
    rtc_ymd = 2026 << 16 | 12 << 8 | 28;
    rtc_hms = 3600 * 19 + 60 * 58;

    ris_track_configuration_change(0x2468ACE0);
    EXPECT_EQ(image->array_config.configuration_signature, 0x2468ACE0u);
    EXPECT_EQ(image->array_config.last_cfg_chg_time.date, rtc_ymd);
    EXPECT_EQ(image->array_config.last_cfg_chg_time.time_of_day, rtc_hms);

    // Without a signature, only the time is new.
    rtc_hms += 5;
    ris_track_configuration_change(0);
    EXPECT_EQ(image->array_config.configuration_signature, 0x2468ACE0u);
    EXPECT_EQ(image->array_config.last_cfg_chg_time.time_of_day, rtc_hms);

    global_ris = nullptr;
    // Nothing is checked afterwards: the call only has to return when there is no configuration.
    ris_track_configuration_change(0x13579BDF); // nothing to record it in
}

// A stand-in for the mirror's answer: every drive but 3 can be lost.
bool redundant_unless_3(u32 drive, const unit_config& /*layout*/)
{
    return drive != 3;
}

TEST_F(BmicSenseIdentity, ADriveMustStayWhenAUnitWouldLoseWhatOnlyItHolds)
{
    auto image = std::make_unique<ris_image>();
    global_ris = image.get();
    for (logical_unit& record : image->array_config.units)
        record.current.volume_state = VOLUME_UNUSED;
    // Each drive is mapped to itself, so the member list names the drives actually in use.
    auto make = [](unit_config& layout, u8 ft, std::initializer_list<u8> members) {
        layout.volume_state = VOLUME_OK;
        layout.ft_mode = ft;
        layout.physical_drive_count = static_cast<u8>(members.size());
        std::copy(members.begin(), members.end(), layout.drive_list);
        for (u32 drive = 0; drive < RIS_DRIVE_SLOTS; drive++)
            layout.replacement_map[drive] = static_cast<u8>(drive);
    };
    make(current_layout(0), FT_RAID0, {0, 1});
    make(current_layout(5), FT_RAID1, {2, 3});
    current_layout(5).spare_bitmap.set(4);
    current_layout(5).unit_drive_state[4] = DRIVE_OK;
    make(current_layout(6), FT_RAID1, {7, 8});
    current_layout(6).unit_drive_state[8] = DRIVE_FAILED;
    // Unit 7 is being expanded from a RAID 0 on 9 and 10 onto a mirror of 10 and 11.
    make(current_layout(7), FT_RAID1, {10, 11});
    // Drive 10 lies in both layouts: the new mirror could lose it, but the old RAID 0 could not,
    // so the old layout must decide. Drive 9 is found only through the old one.
    make(pre_expansion_layout(7), FT_RAID0, {9, 10});
    image->array_config.expand_stuff.expand_queue_length = 1;
    image->array_config.expand_stuff.expand_queue_units[0] = 7;
    // Only RAID 1 gets an answer here; RAID 0 is the level that cannot say.
    raid_api[FT_RAID1].drive_redundancy = redundant_unless_3;

    // A level that cannot say needs every member; a failed member is not needed.
    const bool expected[] = {true, true, false, true, false, false, false, false, false, true, true, false, false};
    // Drives 0 and 1 are held by RAID 0, 3 by the mirror's answer, 9 and 10 by the layout before
    // expansion. The mirrors can spare 2, 7, 11 and the spare 4; 8 has failed, and 5, 6 and 12
    // belong to no unit.
    for (size_t drive = 0; drive < std::size(expected); drive++) {
        // The flag starts at the opposite value, so the update has to both set and clear it.
        drives[drive].do_not_remove_flag = !expected[drive];
        update_do_not_remove_status(static_cast<u8>(drive));
        EXPECT_EQ(drives[drive].do_not_remove_flag, expected[drive]) << drive;
    }

    // Without a configuration no drive is needed.
    global_ris = nullptr;
    drives[0].do_not_remove_flag = true;
    update_do_not_remove_status(0);
    EXPECT_FALSE(drives[0].do_not_remove_flag);
    raid_api[FT_RAID1].drive_redundancy = nullptr;
}

} // namespace
