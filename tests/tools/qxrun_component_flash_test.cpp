// A component's firmware flashed as the management tools send it, through qxrun's `passthru`: the backup-power PIC of
// the cache adapter takes a good image, runs its new version afterwards and says so; an image that the command cannot
// take leaves the PIC at its version.
#include "tests/tools/qxrun_cache_fixtures.h"
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <numeric>

namespace {

using test::CACHE_BOARD;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

constexpr char CONTROLLER[] = "0000000000000000";

// An Intel HEX record's text, its checksum included.
std::string record(unsigned type, unsigned address, const std::vector<unsigned>& data)
{
    std::vector<unsigned> bytes{static_cast<unsigned>(data.size()), address >> 8 & 0xFF, address & 0xFF, type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.push_back(-std::accumulate(bytes.begin(), bytes.end(), 0U) & 0xFF);
    std::string text = ":";
    for (unsigned byte : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02X", byte);
        text += digits;
    }
    return text + "\r\n";
}

// A PIC image: its header, the version and subversion as hexadecimal digits, and from byte 40 the HEX text, ended by
// an erased byte.
std::string pic_image(const std::string& version, const std::string& text)
{
    std::string image = "Vorn Backup PIC ";
    image.resize(26, ' ');
    image += version;
    image.resize(40, ' ');
    return image + text + '\xFF';
}

// BMIC COMPONENT_FLASH to the controller: the component in byte 3, the image's length in bytes 7 and 8.
std::string flash_cdb(unsigned component, size_t length)
{
    char cdb[21];
    std::snprintf(cdb, sizeof(cdb), "270000%02x00006c%04zx00", component, length);
    return cdb;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

TEST(QxrunComponentFlash, TheBackupPowerPicTakesAGoodImageAndRunsItsNewVersion)
{
    const std::string image = pic_image("1500", record(0, 0x0000, {0x11, 0x22, 0x33, 0x44}) +
                                                    record(0, 0x0100, {0x55, 0x66}) + record(1, 0, {}));
    const test::QxrunFolder folder;
    const test::QxrunRun run = folder.run(CACHE_BOARD, "insert 0 d0 blocks=131072\n"
                                                       "on\n"
                                                       "passthru " +
                                                           std::string(CONTROLLER) + " " + flash_cdb(0, image.size()) +
                                                           " out=" + test::hex_of(image) +
                                                           "\n"
                                                           "serial\n"
                                                           "cache\n"
                                                           "off\n"
                                                           "pic\n");
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_EQ(answers.size(), 7u) << run.output;
    EXPECT_EQ(test::field_of(answers[2].closing, "status"), "0") << answers[2].closing;
    const std::string printed = joined(answers[3].lines);
    EXPECT_THAT(printed, HasSubstr("Updating PIC Firmware From Version 20 To Version 21"));
    EXPECT_THAT(printed, HasSubstr("PIC flashed successfully."));
    EXPECT_THAT(printed, HasSubstr("PIC flash complete, new version = 21.00"));
    EXPECT_THAT(printed, Not(HasSubstr("BadReq")));
    // The cache is no longer held off for the flash.
    EXPECT_THAT(answers[4].closing, Not(HasSubstr("code=3"))) << answers[4].closing;
    EXPECT_EQ(answers[6].closing, "ok pic=running version=21.0");
}

TEST(QxrunComponentFlash, AnImageThatCannotBeTakenLeavesThePicAtItsVersion)
{
    const std::string good_text = record(0, 0, {0x01}) + record(1, 0, {});
    struct row {
        const char* what;
        std::string cdb;
        std::string image;
    };
    const std::string wrong_header = "Vorn Backup PIX " + pic_image("1500", good_text).substr(16);
    const std::string short_image = pic_image("1500", good_text);
    const std::vector<row> rows = {
        {"an image of another component", flash_cdb(0, wrong_header.size()), wrong_header},
        {"an image shorter than the command says", flash_cdb(0, short_image.size() + 16), short_image},
    };
    std::string input = "insert 0 d0 blocks=131072\non\n";
    for (const row& r : rows)
        input += "passthru " + std::string(CONTROLLER) + " " + r.cdb + " out=" + test::hex_of(r.image) + "\nserial\n";
    input += "off\npic\n";
    const test::QxrunFolder folder;
    const test::QxrunRun run = folder.run(CACHE_BOARD, input);
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_EQ(answers.size(), 2 + 2 * rows.size() + 2) << run.output;
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(test::field_of(answers[2 + 2 * i].closing, "status"), "4") << rows[i].what;
        EXPECT_THAT(answers[3 + 2 * i].lines, Not(Contains(HasSubstr("Updating PIC Firmware")))) << rows[i].what;
    }
    EXPECT_EQ(answers.back().closing, "ok pic=running version=20.3");
}

} // namespace
