// qxrun on the road from the pass-through ioctl to the drives of the SATA board and back, as a script drives it.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <fstream>

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

const std::string DRIVE_4 = "0000000000000401";                 // device index 4, plus 256, in the last two bytes
const std::string NO_ERROR = "errinfo=" + std::string(96, '0'); // the whole error record of a command that went well

std::string script(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// The closing lines of the answers, without the text before them.
std::vector<std::string> closing_lines(const test::QxrunRun& run)
{
    std::vector<std::string> closing;
    for (const std::string& line : run.lines()) {
        if (!line.starts_with("  "))
            closing.push_back(line);
    }
    return closing;
}

class QxrunRoad : public testing::Test {
protected:
    test::QxrunFolder folder_;
};

// With drives in four bays, a script starts the controller, carries commands to a drive and back, talks to the
// console, and switches the machine off and on, also after a cut.
TEST_F(QxrunRoad, RunsTheRoadFromTheIoctlToADriveAndBack)
{
    std::string data;
    for (int i = 0; i < 512; i++)
        data += static_cast<char>(i * 3 + 1);
    const test::QxrunRun run =
        folder_.run_script(script({
                               "insert 0 a",
                               "insert 1 b",
                               "insert 4 c",
                               "insert 5 d",
                               "on",
                               "passthru " + DRIVE_4 + " 120000002400 in=36",
                               "passthru " + DRIVE_4 + " 2a000000040000000100 out=" + test::hex_of(data),
                               "passthru " + DRIVE_4 + " 28000000040000000100 in=512",
                               "proc enable serial output buffer",
                               "proc help",
                               "wait 2",
                               "log",
                               "off",
                               "on",
                               "cut",
                               "on",
                           }),
                           {"--dir", "images"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("\n  Start Up Complete\n"));
    EXPECT_THAT(closing_lines(run),
                ElementsAre("ok", "ok", "ok", "ok", "ok",
                            // a disk, vendor "ATA"
                            testing::MatchesRegex(
                                "ok status=0 scsi=0 residual=0 sense= errinfo=0{96} data=00[0-9a-f]{14}41544120.*"),
                            "ok status=0 scsi=0 residual=0 sense= " + NO_ERROR + " data=",
                            "ok status=0 scsi=0 residual=0 sense= " + NO_ERROR + " data=" + test::hex_of(data), "ok",
                            "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok"));
    EXPECT_THAT(run.output, HasSubstr("\n  Available commands are:\n"));

    std::ifstream image(folder_.path() / "images/c.img", std::ios::binary);
    image.seekg(1024 * 512);
    std::string medium(512, '\0');
    image.read(medium.data(), 512);
    EXPECT_EQ(medium, data);
}

// What a drive does wrong reaches the user as the drive said it, and a cut during a write ends that command.
TEST_F(QxrunRoad, ShowsAMediumErrorAndLosesThePowerDuringAWrite)
{
    const std::string block_2000 = "00000007d000000100"; // of a READ(10) or WRITE(10), after the opcode
    const test::QxrunRun run =
        folder_.run({}, script({
                            "insert 4 c",
                            "on",
                            "spoil 4 2000",
                            "passthru " + DRIVE_4 + " 28" + block_2000 + " in=512",
                            "cut 1",
                            "passthru " + DRIVE_4 + " 2a" + block_2000 + " out=" + std::string(1024, 'e'),
                            "on",
                        }));
    EXPECT_EQ(run.status, 0) << run.output;
    // A medium error (key 3, code 11h) at block 2000, in fixed sense whose information field is valid.
    EXPECT_THAT(closing_lines(run), ElementsAre("ok", "ok", "ok",
                                                StartsWith("ok status=1 scsi=2 residual=0 sense=f0000300"
                                                           "0007d00a00000000110"),
                                                "ok", "error: power lost", "ok", "ok"));
}

// The same road under another interleaving of the kernel's contexts, and on real threads.
TEST_F(QxrunRoad, RunsUnderASeedAndOnThreads)
{
    for (const std::vector<std::string>& options : {std::vector<std::string>{"--seed", "7"}, {"--threads"}}) {
        const test::QxrunRun run =
            folder_.run_script(script({
                                   "insert 0 a",
                                   "insert 4 c",
                                   "on",
                                   "passthru " + DRIVE_4 + " 2a000000040000000100 out=" + std::string(1024, '5'),
                                   "passthru " + DRIVE_4 + " 28000000040000000100 in=512",
                                   "off",
                               }),
                               options);
        EXPECT_EQ(run.status, 0) << options[0] << "\n" << run.output;
        EXPECT_THAT(closing_lines(run),
                    ElementsAre("ok", "ok", "ok", "ok status=0 scsi=0 residual=0 sense= " + NO_ERROR + " data=",
                                "ok status=0 scsi=0 residual=0 sense= " + NO_ERROR + " data=" + std::string(1024, '5'),
                                "ok"))
            << options[0];
    }
}

} // namespace
