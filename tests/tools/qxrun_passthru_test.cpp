// The pass-through ioctl through qxrun's `passthru`: message requests, which reset only what they name and refuse
// what the adapter cannot do, the residual of the controller's own answers, the answer to a read of a unit without a
// volume, the controller served again after its resets, a command's time limit, which ends a sanitize's command but
// not the sanitize, and the big pass-through, whose buffer the driver holds in pieces.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <cstdint>
#include <random>

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// The controller, drive 0, a drive that is not there and the unused unit 5, as 8-byte addresses.
constexpr char CONTROLLER[] = "0000000000000000";
constexpr char DRIVE_0[] = "0000000000000001";
constexpr char DRIVE_5[] = "0000000000000501";
constexpr char UNIT_5[] = "0500004000000000";

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

std::vector<std::uint8_t> bytes_of(const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

using test::qxrun_detail::read_file;

// Each message, then what the controller printed of it: the kernel log and the serial output.
TEST(QxrunPassthru, MessagesAnswerAsTheyShouldAndResetOnlyWhatTheyName)
{
    struct row {
        const char* what;
        std::string address;
        std::string cdb;
        const char* status;
        const char* printed; // or null
    };
    const std::vector<row> rows = {
        {"a bus reset of an adapter that is not there", CONTROLLER, "0101000000000002", "4", nullptr},
        {"a bus reset that the adapter lacks", CONTROLLER, "0101", "4",
         "FAILED: vScsiReset: PAL_API_ResetAllPorts for bus=0"},
        {"a target reset of a drive that is not there", DRIVE_5, "0103", "4",
         "FAILED: vScsiReset: RESET_TARGET drive and LUN check"},
        {"a LUN reset that the adapter lacks", DRIVE_0, "0104", "4",
         "FAILED: vScsiReset: PAL_API_ResetLU failure on D000 LUN=0"},
        {"a reset of an unknown type", DRIVE_0, "0109", "4", "FAILED: vScsiReset: Bad reset type=9"},
        {"a task-management function beyond the last", DRIVE_0, "000e", "4", "FAILED: Illegal TMF Type=0xE"},
        {"a query of a task that is not out", DRIVE_0, "000400003412000000000000", "0", "Tag not found D000"},
        {"the no-op", CONTROLLER, "03", "0", nullptr},
        {"an opcode beyond the last", CONTROLLER, "04", "4", "Failed Message Request"},
    };
    std::string input = "insert 0 d0\ninsert 1 d1\non\n";
    for (const row& r : rows)
        input += "passthru " + r.address + " " + r.cdb + " message\nlog\nserial\n";
    input += "passthru " + std::string(DRIVE_0) + " 0103 message\nlog\nserial\n";
    // The same bytes as a command, not a message: no reset.
    input += "passthru " + std::string(DRIVE_0) + " 0103\nlog\nserial\n";
    const test::QxrunFolder folder;
    const test::QxrunRun run = folder.run({}, input);
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_EQ(answers.size(), 3 + 3 * (rows.size() + 2) + 1) << run.output;

    for (size_t i = 0; i < rows.size(); i++) {
        const row& r = rows[i];
        const test::QxrunAnswer& answer = answers[3 + 3 * i];
        EXPECT_THAT(answer.closing, StartsWith("ok ")) << r.what;
        EXPECT_EQ(test::field_of(answer.closing, "status"), r.status) << r.what;
        const std::string printed = joined(answers[4 + 3 * i].lines) + joined(answers[5 + 3 * i].lines);
        if (r.printed) {
            EXPECT_THAT(printed, HasSubstr(r.printed)) << r.what;
        }
        if (std::string(r.status) != "0") {
            EXPECT_THAT(printed, HasSubstr("Failed Message Request")) << r.what;
        }
        EXPECT_THAT(printed, Not(HasSubstr("PALResetDevice: D000"))) << r.what;
    }
    // A target reset that names drive 0 resets it.
    const size_t reset = 3 + 3 * rows.size();
    EXPECT_EQ(test::field_of(answers[reset].closing, "status"), "0");
    EXPECT_THAT(joined(answers[reset + 1].lines) + joined(answers[reset + 2].lines), HasSubstr("PALResetDevice: D000"));
    // The same CDB sent as a command goes to the drive, which knows no such command.
    EXPECT_EQ(test::field_of(answers[reset + 3].closing, "status"), "1");
    EXPECT_THAT(joined(answers[reset + 4].lines) + joined(answers[reset + 5].lines),
                Not(HasSubstr("PALResetDevice: D000")));
}

TEST(QxrunPassthru, ALunResetOfAnUnusedVolumeIsRefusedWithSense)
{
    const test::QxrunFolder folder;
    const test::QxrunRun run =
        folder.run_script("insert 0 d0\non\npassthru " + std::string(UNIT_5) + " 0104 message\nserial\noff\n");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_EQ(answers.size(), 5u) << run.output;
    const std::string& closing = answers[2].closing;
    EXPECT_EQ(test::field_of(closing, "status"), "1") << "the target's status";
    EXPECT_EQ(test::field_of(closing, "scsi"), "2") << "CHECK CONDITION";
    const std::vector<std::uint8_t> sense = bytes_of(test::field_of(closing, "sense"));
    ASSERT_GE(sense.size(), 14u) << closing;
    EXPECT_EQ(sense[2] & 0x0F, 0x05) << "ILLEGAL REQUEST";
    EXPECT_EQ(sense[12], 0x25) << "logical unit not supported";
    EXPECT_THAT(answers[3].lines, Contains(HasSubstr("LUN Reset from host for unit U05")));
}

// What the host's buffer did not receive, from the controller's own answers: a reply shorter than its allocation
// leaves the rest of the buffer, however much longer the allocation is, and a check condition leaves all of it. A
// drive behind the SAS adapter answers the same INQUIRY so (residual=248 with its page).
TEST(QxrunPassthru, TheResidualCountsWhatTheBufferDidNotReceive)
{
    struct row {
        const char* what;
        std::string command;
        const char* residual;
        const char* data;
    };
    const std::string controller = "passthru " + std::string(CONTROLLER) + " ";
    const std::vector<row> rows = {
        {"the controller's page list, allocation 0xFF00 into 255 bytes", controller + "120100ff0000 in=255", "248",
         "0c000003008083"},
        {"the controller's page list, allocation 0xFF00 into 4 bytes", controller + "120100ff0000 in=4", "0",
         "0c000003"},
        {"the controller refusing a page it does not have", controller + "120155002400 in=255", "255", ""},
        {"a volume's page list through the mid-layer, allocation 0xFF00", "scsi 0 120100ff0000 in=255", "244",
         "00000007008083b0b1c1c2"},
        {"a volume's page list through the mid-layer, allocation as the buffer", "scsi 0 120100000b00 in=11", "0",
         "00000007008083b0b1c1c2"},
        {"a volume refusing a page it does not have, through the mid-layer", "scsi 0 120155002400 in=36", "36", ""},
        {"a volume's read beyond its end, through the mid-layer", "scsi 0 28000fffffff00000100 in=512", "512", ""},
    };
    std::string input = "insert 0 d0 blocks=70000\ninsert 1 d1 blocks=70000\non\ncreate 0 1 0,1\n";
    for (const row& r : rows)
        input += r.command + "\n";
    const test::QxrunFolder folder;
    const test::QxrunRun run = folder.run({}, input);
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_EQ(answers.size(), 4 + rows.size() + 1) << run.output;
    for (size_t i = 0; i < rows.size(); i++) {
        const std::string& closing = answers[4 + i].closing;
        EXPECT_EQ(test::field_of(closing, "residual"), rows[i].residual) << rows[i].what << ": " << closing;
        EXPECT_EQ(test::field_of(closing, "data"), rows[i].data) << rows[i].what << ": " << closing;
    }
}

// A read or write of a unit that holds no volume is answered by the first check that fails: without a configuration,
// LOGICAL UNIT NOT CONFIGURED; beside a configured volume, a unit never used has no blocks, so the range fails first
// (LBA out of range); a deleted unit keeps its size, and its state answers LOGICAL UNIT NOT CONFIGURED.
TEST(QxrunPassthru, AReadOrWriteOfAUnitWithoutAVolumeAnswersTheFirstCheckThatFails)
{
    const std::string read_5 = "passthru " + std::string(UNIT_5) + " 28000000000000000100 in=512\n";
    const std::string write_5 =
        "passthru " + std::string(UNIT_5) + " 2a000000000000000100 out=" + std::string(1024, '0') + "\n";
    const std::string input = "insert 0 d0 blocks=70000\ninsert 1 d1 blocks=70000\ninsert 2 d2 blocks=70000\non\n" +
                              read_5 + write_5 + "create 0 1 0,1\n" + read_5 + write_5 + "create 5 0 2\ndelete 5\n" +
                              read_5 + write_5;
    const test::QxrunFolder folder;
    const test::QxrunRun run = folder.run({}, input);
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_EQ(answers.size(), 14u) << run.output;
    const std::pair<size_t, std::uint8_t> expected[] = {{4, 0x68}, {5, 0x68},  {7, 0x21},
                                                        {8, 0x21}, {11, 0x68}, {12, 0x68}};
    for (const auto& [at, asc] : expected) {
        const std::string& closing = answers[at].closing;
        EXPECT_EQ(test::field_of(closing, "scsi"), "2") << closing;
        const std::vector<std::uint8_t> sense = bytes_of(test::field_of(closing, "sense"));
        ASSERT_GE(sense.size(), 14u) << closing;
        EXPECT_EQ(sense[2] & 0x0F, 0x05) << "ILLEGAL REQUEST: " << closing;
        EXPECT_EQ(sense[12], asc) << closing;
        EXPECT_EQ(sense[13], 0x00) << closing;
    }
}

// A RAID 5 volume and a RAID 1 volume, written; the host resets the controller by the BMIC command and then by the
// reset message, and the controller takes its adapter back each time: the volumes read back what was written, are
// OK, and the controller answers its commands.
class QxrunControllerReset : public testing::TestWithParam<const char*> {};

TEST_P(QxrunControllerReset, BringsTheAdapterBackForTheVolumes)
{
    const bool sas = std::string(GetParam()) == "sas";
    const test::QxrunFolder folder;
    std::string data(2048 * 512, '\0');
    std::mt19937 random(7);
    for (char& byte : data)
        byte = static_cast<char>(random());
    std::ofstream(folder.path() / "data.bin", std::ios::binary) << data;

    std::string script = test::insert_drives({0, 1, 2}, sas ? "sas" : "") + test::insert_drives({3, 4});
    script += "on\n"
              "create 0 5 0,1,2 strip=16\n"
              "create 1 1 3,4 strip=0\n"
              "write 0 0 data.bin\n"
              "write 1 0 data.bin\n"
              // BMIC RESET CONTROLLER
              "passthru 0000000000000000 27000000000040000000\n"
              "read 0 0 2048 back0a.bin\n"
              "read 1 0 2048 back1a.bin\n"
              "status 0\n"
              "status 1\n"
              // The reset message, naming drive 0
              "passthru 0000000000000001 0100 message\n"
              "read 0 0 2048 back0b.bin\n"
              "read 1 0 2048 back1b.bin\n"
              "status 0\n"
              "status 1\n"
              "passthru 0000000000000000 260000000000f5000400 in=4\n" // BMIC SENSE DIAGS OPTIONS
              "serial\n"
              "off\n";
    const test::QxrunRun run = folder.run_script(script, {"--board", GetParam()});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_EQ(answers.size(), 23u) << run.output;
    for (size_t reset : {10u, 15u}) {
        EXPECT_EQ(test::field_of(answers[reset].closing, "status"), "0") << answers[reset].closing;
        EXPECT_EQ(test::field_of(answers[reset + 3].closing, "state"), "OK") << answers[reset + 3].closing;
        EXPECT_EQ(test::field_of(answers[reset + 4].closing, "state"), "OK") << answers[reset + 4].closing;
    }
    for (const char* back : {"back0a.bin", "back1a.bin", "back0b.bin", "back1b.bin"})
        EXPECT_TRUE(read_file(folder.path() / back) == data) << back;
    EXPECT_EQ(test::field_of(answers[20].closing, "status"), "0") << "the controller answers its commands";
    EXPECT_THAT(joined(answers[21].lines), Not(HasSubstr("failed")));
}

INSTANTIATE_TEST_SUITE_P(Boards, QxrunControllerReset, testing::Values("sata", "sas"));

// SANITIZE without IMMED and a limit of 2 seconds: the controller ends the command when the time is up, the drive goes
// on with its sanitize, and the next start takes it up and runs it to its end.
TEST(QxrunPassthru, ASanitizeOutlastsTheAbortOfItsCommand)
{
    const test::QxrunFolder folder;
    const test::QxrunRun run = folder.run_script("insert 0 d0 sas ssd blocks=131072 sanitize=30\n"
                                                 "insert 1 d1 sas blocks=131072\n"
                                                 "on\n"
                                                 "passthru 0000000000000001 48020000000000000000 timeout=2\n"
                                                 "passthru 0000000000000001 030000001200 in=18\n"
                                                 "cut\n"
                                                 "on\n"
                                                 "wait 60\n"
                                                 "serial\n"
                                                 "off\n",
                                                 {"--board", "sas"});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_EQ(answers.size(), 10u) << run.output;
    EXPECT_EQ(test::field_of(answers[3].closing, "status"), "11") << "the command timed out";
    const std::vector<std::uint8_t> sense = bytes_of(test::field_of(answers[4].closing, "data"));
    ASSERT_EQ(sense.size(), 18u) << answers[4].closing;
    EXPECT_EQ(sense[2] & 0x0F, 0x02) << "NOT READY";
    EXPECT_EQ(sense[12], 0x04);
    EXPECT_EQ(sense[13], 0x1B) << "the sanitize goes on";
    const std::string printed = joined(answers[6].lines) + joined(answers[8].lines);
    EXPECT_THAT(printed, HasSubstr("Drive=D000 is resuming its sanitize operation!"));
    EXPECT_THAT(printed, HasSubstr("D000 Physical drive erase complete"));
}

// The adapter message pass-through over a buffer of 512 bytes in pieces of 64: IOC_FACTS begins in the first piece at
// byte 40, and its reply runs on into the second.
TEST(QxrunPassthru, TheBigPassThroughTakesABufferOfManyPieces)
{
    std::vector<std::uint8_t> buffer(512, 0xEE);
    const std::vector<std::uint8_t> header = {0, 0, 3, 0, 0, 0, 0, 0}; // three dwords of message, no data
    std::ranges::copy(header, buffer.begin() + 40);
    const std::vector<std::uint8_t> facts = {0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}; // IOC_FACTS
    std::ranges::copy(facts, buffer.begin() + 48);
    const std::string out = test::hex_of(std::string(buffer.begin(), buffer.end()));
    // BMIC PAL PASS THRU to adapter 0, of the message kind, with the message at byte 40 of 512
    const std::string command = "passthru 0000000000000000 2600000000286b000002000001000000 in=512 out=" + out;
    const std::string input = "insert 0 d0 sas\non\n" + command + " pieces=64\n" + command + " pieces=8\n" + command +
                              " pieces=200000\n" + command + "\n" +
                              "passthru 0000000000000000 2600000000286b000002000001000000 in=70000\n" +
                              "passthru 0000000000000000 2600000000286b000002000001000000 in=70000 pieces=4096\n";
    const test::QxrunFolder folder;
    const test::QxrunRun run = folder.run({"--board", "sas"}, input);
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_EQ(answers.size(), 9u) << run.output;

    const std::string& pieces = answers[2].closing;
    EXPECT_EQ(test::field_of(pieces, "status"), "0") << pieces;
    const std::vector<std::uint8_t> data = bytes_of(test::field_of(pieces, "data"));
    ASSERT_EQ(data.size(), 512u) << pieces;
    EXPECT_TRUE(std::all_of(data.begin(), data.begin() + 40, [](std::uint8_t byte) { return byte == 0xEE; }));
    EXPECT_EQ(data[40 + 3], 0x03) << "the reply's function";
    EXPECT_EQ(data[40 + 2], 16) << "its length in dwords";
    EXPECT_EQ(data[40 + 24] | data[40 + 25] << 8, 600) << "the request credit, read from the second piece";
    // 512 bytes are more than 32 pieces of 8 hold, and a piece of 200000 bytes more than the driver takes.
    EXPECT_THAT(answers[3].closing, StartsWith("error: the pass-through ioctl failed with EINVAL (-22)"));
    EXPECT_THAT(answers[4].closing, StartsWith("error: the pass-through ioctl failed with EINVAL (-22)"));
    // The plain pass-through gives the same answer in one piece.
    EXPECT_EQ(test::field_of(answers[5].closing, "data"), test::field_of(pieces, "data"));
    // More than the plain pass-through's 65535 bytes go only through the big one.
    EXPECT_THAT(answers[6].closing, StartsWith("error: in must be a decimal number from 0 to 65535"));
    EXPECT_THAT(answers[7].closing, StartsWith("ok status="));
}

} // namespace
