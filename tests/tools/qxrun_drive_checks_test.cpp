// The commands by which a check from outside sets a drive up and watches it: a drive's identity, its trace, the faults
// it is made to meet, the pass-through's whole error record, the serial output and the host's wall clock. A script
// uses them all, and each of its answers is checked here.
#include "platform/types.h"
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

namespace {

using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

using Answer = test::QxrunAnswer;
using test::answers_of;
using test::field_of;

std::vector<u8> bytes_of(const std::string& hex)
{
    std::vector<u8> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string text_at(const std::vector<u8>& bytes, size_t offset, size_t length)
{
    return offset + length <= bytes.size() ? std::string(bytes.begin() + offset, bytes.begin() + offset + length) : "";
}

// A text of IDENTIFY DEVICE data, whose words hold their two characters the other way round.
std::string identify_text(const std::vector<u8>& identify, u32 first_word, u32 words)
{
    std::string text;
    for (u32 word = first_word; word < first_word + words; word++)
        text += {static_cast<char>(identify.at(2 * word + 1)), static_cast<char>(identify.at(2 * word))};
    return text;
}

u32 identify_word(const std::vector<u8>& identify, u32 word)
{
    return identify.at(2 * word) | identify.at(2 * word + 1) << 8;
}

const std::string READ = R"(ata command=60 features=0001 count=00[0-9a-f][08] lba=)";
const std::string AT = R"( at=[0-9]+\.[0-9]{3})"; // the virtual time at which the drive began the command

TEST(QxrunDriveChecks, TheScriptSetsDrivesUpAndWatchesThem)
{
    test::QxrunFolder folder;
    const std::filesystem::path script =
        std::filesystem::path(QXTAV_SOURCE_DIR) / "tests/tools/scripts/drive_checks.qxrun";
    const test::QxrunRun run = folder.run({script.string()});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<Answer> answers = answers_of(run);
    ASSERT_EQ(answers.size(), 28u) << run.output;
    for (const Answer& answer : answers)
        EXPECT_THAT(answer.closing, StartsWith("ok"));

    // The wall clock: as the machine starts it, as it was set, and a little later once the controller is up.
    EXPECT_EQ(answers[0].closing, "ok date=2024-01-01 time=00:00:00");
    EXPECT_EQ(answers[1].closing, "ok date=2031-07-04 time=12:30:00");
    EXPECT_THAT(answers[6].closing, MatchesRegex("ok date=2031-07-04 time=12:3[0-9]:[0-9]{2}"));
    EXPECT_NE(answers[6].closing, answers[1].closing);

    // The controller's start-up report names drive 0 as it described itself, with its model, firmware, serial number,
    // its rotation rate in thousands and its physical block size; `serial` then has nothing new.
    EXPECT_THAT(answers[5].lines, Contains(AllOf(StartsWith("D000 "), HasSubstr(",ACME-9000 "), HasSubstr(",34AB,"),
                                                 HasSubstr(",XYZ123 "), HasSubstr(",05K,PBS=4KiB"))));
    EXPECT_THAT(answers[7].lines, IsEmpty());

    // INQUIRY: the product is the model, the revision the second half of the firmware revision.
    const std::vector<u8> inquiry = bytes_of(field_of(answers[8].closing, "data"));
    EXPECT_EQ(text_at(inquiry, 16, 16), "ACME-9000       ");
    EXPECT_EQ(text_at(inquiry, 32, 4), "34AB");
    const std::vector<u8> serial_page = bytes_of(field_of(answers[9].closing, "data"));
    EXPECT_EQ(text_at(serial_page, 4, 20), "XYZ123              ");
    // The ATA information page carries IDENTIFY DEVICE from byte 60.
    const std::vector<u8> ata_page = bytes_of(field_of(answers[10].closing, "data"));
    ASSERT_EQ(ata_page.size(), 572u);
    const std::vector<u8> identify(ata_page.begin() + 60, ata_page.begin() + 572);
    EXPECT_EQ(identify_text(identify, 27, 20), "ACME-9000" + std::string(31, ' '));
    EXPECT_EQ(identify_text(identify, 23, 4), "FW1234AB");
    EXPECT_EQ(identify_text(identify, 10, 10), "XYZ123" + std::string(14, ' '));
    EXPECT_EQ(identify_word(identify, 75) & 0x1F, 7u) << "a queue of 8";
    EXPECT_EQ(identify_word(identify, 76) & 0x100, 0x100u) << "queued commands";
    EXPECT_EQ(identify_word(identify, 106), 0x6003u) << "8 logical blocks a physical one";
    EXPECT_EQ(identify_word(identify, 217), 5400u);
    // READ CAPACITY(16) of drive 1: 80000 blocks of 512 bytes are 10000 of 4096.
    const std::vector<u8> capacity = bytes_of(field_of(answers[11].closing, "data"));
    EXPECT_EQ(text_at(capacity, 0, 12), std::string("\0\0\0\0\0\0\x27\x0f\0\0\x10\0", 12));

    // The drive fails the read with the registers given: a medium error.
    const std::string& failed = answers[14].closing;
    EXPECT_EQ(field_of(failed, "status"), "1");
    EXPECT_EQ(field_of(failed, "scsi"), "2");
    const std::vector<u8> sense = bytes_of(field_of(failed, "sense"));
    ASSERT_GE(sense.size(), 14u);
    EXPECT_EQ(sense[2] & 0x0F, 3);
    EXPECT_EQ(sense[12], 0x11);
    // The whole error record: SCSI status, sense length, command status, residual, more information, 32 bytes of sense.
    const std::vector<u8> error_info = bytes_of(field_of(failed, "errinfo"));
    ASSERT_EQ(error_info.size(), 48u);
    EXPECT_EQ(error_info[0], 2);
    EXPECT_EQ(error_info[1], sense.size());
    EXPECT_EQ(error_info[2] | error_info[3] << 8, 1);
    EXPECT_EQ(std::vector<u8>(error_info.begin() + 16, error_info.begin() + 16 + sense.size()), sense);
    EXPECT_EQ(field_of(answers[8].closing, "errinfo"), std::string(96, '0')) << "a command that went well";
    // The trace: the queued read of block 16, then the reading of the queue's error log.
    EXPECT_THAT(answers[15].lines,
                ElementsAre(MatchesRegex(READ + "16 fua=0" + AT),
                            MatchesRegex("ata command=2f features=0000 count=0001 lba=16 fua=0" + AT)));
    // The controller printed the error to its serial output, which the kernel log does not take.
    EXPECT_THAT(answers[16].lines, Contains(AllOf(HasSubstr("D000"), HasSubstr("KCQ=3:11:00"))));
    EXPECT_THAT(answers[17].lines, Not(Contains(HasSubstr("KCQ=3:11:00"))));

    // The drive swallows the second read; the controller times it out and sends it again.
    EXPECT_THAT(answers[23].lines, ElementsAre(MatchesRegex(READ + "0 fua=0" + AT), MatchesRegex(READ + "0 fua=0" + AT),
                                               MatchesRegex(READ + "0 fua=0" + AT)));
    EXPECT_THAT(answers[26].lines, IsEmpty()) << "nothing is kept once the trace is off";
}

} // namespace
