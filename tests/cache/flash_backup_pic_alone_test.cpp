// The backup-power PIC's firmware update on its own, against the device model's PIC firmware and bootloader: which
// images are taken, which records reach the PIC, and how a bad record, a refused record or a busy PIC end it. The
// images are built here, record by record, with their checksums.
#include "cache/flash_backup.h"
#include "hal_norvik/battery.h"
#include "tests/cache/pic_bench.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <map>
#include <numeric>

namespace {

using testing::HasSubstr;
using testing::Not;

// An Intel HEX record's text, its checksum included.
std::string record(u8 type, u16 address, const std::vector<u8>& data)
{
    // The record's bytes in the order they are printed: the data count, the address with its high
    // byte first, the type, then the data. The count has a single byte, so a record can carry at
    // most 255 data bytes here.
    std::vector<u8> bytes{static_cast<u8>(data.size()), static_cast<u8>(address >> 8), static_cast<u8>(address), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    // The two's complement of the sum, cut to 8 bits, so that all bytes of a record, this one
    // included, add up to 0 modulo 256. For the end record the bytes 00 00 00 01 add up to 1, and
    // the checksum is 0xFF.
    bytes.push_back(static_cast<u8>(-std::accumulate(bytes.begin(), bytes.end(), 0)));
    std::string text = ":";
    for (u8 byte : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02X", byte);
        text += digits;
    }
    return text + "\r\n";
}

std::string data_record(u16 address, const std::vector<u8>& data)
{
    return record(0, address, data);
}

// Comes out as ":00000001FF" and a line end. Tests that need a broken ending leave it off or put
// the broken text in front of it.
const std::string END_RECORD = record(1, 0, {});

// The header, the version digits, and the text from byte 40.
std::vector<u8> image_of(const std::string& version, const std::string& text, const char* header = "Vorn Backup PIC ")
{
    std::string head = header;
    // The padding puts the four version digits at bytes 26 to 29, whatever the header's length,
    // and the second resize puts the text at byte 40. The digits are two hexadecimal pairs: "1502"
    // is version 0x15 = 21 and subversion 2.
    head.resize(26, ' ');
    head += version;
    head.resize(40, ' ');
    head += text;
    return std::vector<u8>(head.begin(), head.end());
}

class PicUpdate : public testing::Test {
protected:
    // The bench is one object shared by the tests, so each test begins by resetting it. Tests that
    // loop over cases which program the PIC reset it again inside the loop, as an update leaves a
    // changed version, log and error state behind.
    void SetUp() override { bench::reset(); }

    bench::Bench& b() { return bench::the(); }
    const std::string& log() { return b().log; }

    void give(std::vector<u8> image)
    {
        b().image = std::move(image);
        b().has_image = true;
    }

    // As the component-flash command runs it.
    u32 update()
    {
        // An update is forced when the check of the PIC's loaded image answers 0. The same value
        // goes to both calls, so that validation and programming judge by the same rule.
        const u8 forced = fbwcflsh_verify_pic_loaded_image() ? 0 : 1;
        // Programming relies on what validation found in the image, so validation comes first. The
        // 2 is the fixture's own result: it keeps a refused image apart from a programming
        // failure, which the tests see as 1.
        if (!fbwcflsh_validate_flash_fw(forced))
            return 2;
        return fbwcflsh_program_pic(forced);
    }
};

TEST_F(PicUpdate, SendsTheDataRecordsOfTheFirst64KiBAndStartsTheNewFirmware)
{
    std::string text = data_record(0x0000, {0x11, 0x22, 0x33, 0x44});
    // A type 4 record sets the upper 16 bits of the addresses that follow. With 1 there, the data
    // for 0x0010 belongs to 0x10010 and must not reach the PIC; the later record with 0 brings
    // 0x0100 back into the first 64 KiB. The type 4 and type 3 records themselves are not sent
    // either.
    text += record(4, 0, {0x00, 0x01}); // from here on beyond 64 KiB
    text += data_record(0x0010, {0xEE, 0xEE});
    text += record(4, 0, {0x00, 0x00});
    text += data_record(0x0100, {0x55, 0x66});
    text += record(3, 0, {0, 0, 0, 0});
    text += END_RECORD;
    std::vector<u8> image = image_of("1502", text);
    // The tail begins a record with letters that are not hexadecimal digits. If the update read on
    // past the end record and the 0xFF, it would log a failure, and the check below that no
    // "FAILED" was printed would catch it.
    for (u8 past_the_end : {u8{0xFF}, u8{':'}, u8{'Z'}, u8{'Z'}})
        image.push_back(past_the_end);
    give(image);

    EXPECT_EQ(update(), 0u);
    EXPECT_THAT(log(), HasSubstr("  Vorn PIC version in ROM=21.02\n"));
    EXPECT_THAT(log(), HasSubstr("\n  Updating PIC Firmware From Version 20 To Version 21\n"));
    EXPECT_THAT(log(), HasSubstr("    PIC flashed successfully.\n"));
    EXPECT_THAT(log(), HasSubstr("PIC flash complete, new version = 21.00\n"));
    EXPECT_THAT(log(), Not(HasSubstr("FAILED")));
    EXPECT_EQ((std::map<u16, u8>(b().firmware.program)),
              (std::map<u16, u8>{
                  {0x0000, 0x11}, {0x0001, 0x22}, {0x0002, 0x33}, {0x0003, 0x44}, {0x0100, 0x55}, {0x0101, 0x66}}));
    EXPECT_EQ(b().firmware.records_taken, 3u); // two data records and the end
    EXPECT_FALSE(b().firmware.in_bootloader);
    EXPECT_EQ(b().firmware.version, 21);
    EXPECT_EQ(batt_pic_rev, 21);
    EXPECT_EQ(fbwc_flash_data.pic_fw_version, 21);
    EXPECT_FALSE(b().flashing_marked);
    EXPECT_EQ(fbwc_flash_data.fbwc_error, 0);
}

TEST_F(PicUpdate, AnImageIsSentOnlyWhenItIsNewer)
{
    struct Case {
        u8 version, subversion;
        const char* image_version;
        bool sent;
    };
    // 0x14 is 20, so "1403" equals the running 20.03 and is not sent, while "1404" is. The main
    // version decides before the subversion: 20.09 is older than 21.00, and 20.00 is newer than
    // 19.09.
    for (const Case& c : {Case{20, 3, "1403", false}, Case{20, 3, "1404", true}, Case{21, 0, "1409", false},
                          Case{19, 9, "1400", true}}) {
        bench::reset();
        b().firmware.version = c.version;
        b().firmware.subversion = c.subversion;
        give(image_of(c.image_version, data_record(0, {1}) + END_RECORD));
        // Validation is forced because the case that runs 19.09 lies below the minimum version and
        // would be refused otherwise. Programming is not forced, so that the comparison of
        // versions decides whether anything is sent.
        ASSERT_TRUE(fbwcflsh_validate_flash_fw(1));
        EXPECT_EQ(fbwcflsh_program_pic(0), 0u) << c.image_version;
        EXPECT_EQ(b().firmware.records_taken, c.sent ? 2u : 0u) << c.image_version;
    }
}

TEST_F(PicUpdate, TheImageAndTheRunningVersionAreCheckedFirst)
{
    // The header differs from the right one in its sixteenth character alone, an X for the space,
    // so a comparison that stopped a character early would take this image.
    give(image_of("1500", END_RECORD, "Vorn Backup PICX"));
    EXPECT_EQ(fbwcflsh_validate_flash_fw(0), 0u);
    EXPECT_THAT(log(), HasSubstr("  PIC Flash Image is invalid...exiting.\n"));

    // Four bytes end inside the header. Forcing does not help against an image that is too short
    // or absent: validation answers 0, and programming called regardless answers 1.
    give(std::vector<u8>{'V', 'o', 'r', 'n'});
    EXPECT_EQ(fbwcflsh_validate_flash_fw(1), 0u);
    EXPECT_EQ(fbwcflsh_program_pic(1), 1u);

    b().has_image = false;
    EXPECT_EQ(fbwcflsh_validate_flash_fw(1), 0u);
    EXPECT_EQ(fbwcflsh_program_pic(0), 1u);

    // Characters other than hexadecimal digits count as 0.
    give(image_of("1x0G", END_RECORD));
    EXPECT_EQ(fbwcflsh_validate_flash_fw(1), 1u);
    EXPECT_EQ(new_flashg_version, 0x10u);
    EXPECT_EQ(new_flashg_subversion, 0u);

    // 20 is the lowest running version that an unforced validation takes, so the two values stand
    // on either side of the limit. The image stays the one given above.
    for (u8 running : {19, 20}) {
        b().firmware.version = running;
        EXPECT_EQ(fbwcflsh_validate_flash_fw(0), running >= 20 ? 1u : 0u) << int{running};
    }
    EXPECT_THAT(log(), HasSubstr("  FBWC - PIC running version less than the minimum required for flashing.\n"
                                 "  FBWC - PIC running version 19.03\n"));
    // A PIC in its bootloader takes the update whatever it ran.
    b().firmware.version = 19;
    b().firmware.in_bootloader = true;
    give(image_of("1500", data_record(0, {7}) + END_RECORD));
    EXPECT_EQ(update(), 0u);
    EXPECT_THAT(log(), HasSubstr("\n  Updating PIC Firmware To Version 21\n"));
    EXPECT_EQ(b().firmware.version, 21);
}

TEST_F(PicUpdate, ABadRecordEndsTheUpdateAsAFailure)
{
    const std::vector<u8> too_long(29, 0xAB); // 33 bytes converted
    // Three ways to break a record: too many bytes, a G among the digits, and a record that stops
    // after four digits. In the last case the next character is the colon of the end record, where
    // a digit is due.
    for (const std::string& bad : {data_record(0x20, too_long), std::string(":0100G0000F\r\n"), std::string(":0100")}) {
        bench::reset();
        give(image_of("1500", data_record(0, {9, 8}) + bad + END_RECORD));
        EXPECT_EQ(update(), 1u) << bad;
        EXPECT_THAT(log(), HasSubstr("FAILED: PIC ASCII Hex file contains invalid character.\n")) << bad;
        EXPECT_THAT(log(), Not(HasSubstr("PIC flashed successfully.")));
        EXPECT_THAT(log(), Not(HasSubstr("PIC flash complete")));
        // Nothing after the bad record was sent, so the PIC never saw a complete program.
        EXPECT_EQ(b().firmware.records_taken, 1u);
        EXPECT_TRUE(b().firmware.in_bootloader);
        EXPECT_EQ(fbwc_flash_data.fbwc_error, 1);
        EXPECT_EQ(fbwc_flash_data.pic_state & FBWC_PIC_IN_BOOTLOADER, FBWC_PIC_IN_BOOTLOADER);
        EXPECT_FALSE(b().flashing_marked);
        // Of the three texts the long one alone exceeds 60 characters: a colon, 34 bytes as 68
        // digits and the line end make 71. It is the one case that must also report the overflow.
        EXPECT_EQ(log().find("Buffer overflow") != std::string::npos, bad.size() > 60) << bad;
    }
}

TEST_F(PicUpdate, ATextCutShortByTheImageLengthIsNotReadBeyond)
{
    // The last record announces 0x10 = 16 data bytes, but its text ends after five digits. The
    // vector ends there too, so reading on would leave the image's memory.
    std::vector<u8> image = image_of("1500", data_record(0, {1, 2}) + ":10000");
    give(image); // no end mark: the image's length ends the text
    EXPECT_EQ(update(), 1u);
    EXPECT_EQ(b().firmware.records_taken, 1u);
    EXPECT_THAT(log(), Not(HasSubstr("PIC flashed successfully.")));
}

TEST_F(PicUpdate, ARecordThatThePicRefusesIsTriedThreeTimes)
{
    std::string refused = data_record(0x40, {1, 2, 3});
    // The last checksum digit stands before the two line end characters, hence size - 3. The bytes
    // 03 00 40 00 01 02 03 add up to 0x49, which gives B7, and the flip makes it B6. That is still
    // a hexadecimal digit, so the conversion passes and it is left to the PIC to refuse the
    // record.
    refused[refused.size() - 3] ^= 1; // a wrong checksum
    give(image_of("1500", refused + END_RECORD));
    EXPECT_EQ(update(), 1u);
    EXPECT_THAT(log(), HasSubstr("  PIC Flash Status 0x55 for line 0x0\n  PIC Flash Status 0x55 for line 0x0\n"
                                 "  PIC Flash Status 0x55 for line 0x0\n"));
    EXPECT_THAT(log(), HasSubstr("  FAILED: PIC writing program line. Image line 0\n"));
    EXPECT_THAT(log(), HasSubstr("Setting FBWC bootloader error\n"));
    EXPECT_EQ(fbwc_flash_data.pic_state, FBWC_PIC_IN_BOOTLOADER);
    EXPECT_FALSE(b().flashing_marked);

    // A later good image clears the error.
    give(image_of("1500", data_record(0x40, {1, 2, 3}) + END_RECORD));
    EXPECT_EQ(update(), 0u);
    EXPECT_THAT(log(), HasSubstr("Clearing FBWC hardware error\n"));
    EXPECT_EQ(fbwc_flash_data.pic_state, 0);
    EXPECT_EQ(fbwc_flash_data.fbwc_error, 0);
}

TEST_F(PicUpdate, ABusyPicIsUpdatedOnlyWhenForced)
{
    b().registers[PIC_STATUS_1] = 0x03;
    give(image_of("1500", data_record(0, {1}) + END_RECORD));
    EXPECT_EQ(update(), 1u);
    EXPECT_THAT(log(), HasSubstr("  FAILED: fbwcflsh_program_pic - State not IDLE.\n"));
    EXPECT_EQ(fbwc_flash_data.fbwc_error, 1);
    EXPECT_EQ(b().firmware.records_taken, 0u);
    // Called directly, without validating again: the update above got past validation and failed
    // on the busy state, so the image is already accepted. The PIC's status is unchanged, and
    // forcing alone makes the difference.
    EXPECT_EQ(fbwcflsh_program_pic(1), 0u);
    EXPECT_EQ(b().firmware.version, 21);
}

TEST_F(PicUpdate, APicThatDoesNotEnterItsBootloaderIsGivenUp)
{
    b().failing_writes = 3;
    give(image_of("1500", END_RECORD));
    EXPECT_EQ(update(), 1u);
    EXPECT_THAT(log(), HasSubstr("Error could not write to flash mic register.  I2C write failure!\n"));
    EXPECT_EQ(fbwc_flash_data.fbwc_error, 1);
    // The failure comes before the running firmware is replaced, so the PIC keeps version 20. An
    // image with nothing but an end record is enough, as the update ends before the sending of
    // records matters.
    EXPECT_EQ(b().firmware.version, 20);
}

} // namespace
