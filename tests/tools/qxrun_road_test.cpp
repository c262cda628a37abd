// qxrun on the road from the pass-through ioctl to the drives of the SATA board and back, as a script drives it.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <fstream>

namespace {

using testing::HasSubstr;

class QxrunRoad : public testing::Test {
protected:
    test::QxrunFolder folder_;
};

// With drives in four bays, a script starts the controller, carries commands to a drive and back, talks to the
// console, and switches the machine off and on, also after a cut.
TEST_F(QxrunRoad, RunsTheRoadFromTheIoctlToADriveAndBack)
{
    std::string expected;
    for (int i = 0; i < 512; i++)
        expected += static_cast<char>(i * 3 + 1);
    std::string block;
    for (unsigned char byte : expected) {
        constexpr char DIGITS[] = "0123456789abcdef";
        block += {DIGITS[byte >> 4], DIGITS[byte & 15]};
    }
    const std::string drive_4 = "0000000000000401";
    const test::QxrunRun run = folder_.run_script("insert 0 a\n"
                                                  "insert 1 b\n"
                                                  "insert 4 c\n"
                                                  "insert 5 d\n"
                                                  "on\n"
                                                  "passthru " +
                                                      drive_4 +
                                                      " 120000002400 in=36\n"
                                                      "passthru " +
                                                      drive_4 + " 2a0000000400000001" + "00 out=" + block +
                                                      "\n"
                                                      "passthru " +
                                                      drive_4 + " 280000000400000001" +
                                                      "00 in=512\n"
                                                      "proc enable serial output buffer\n"
                                                      "proc help\n"
                                                      "wait 2\n"
                                                      "log\n"
                                                      "off\n"
                                                      "on\n"
                                                      "cut\n"
                                                      "on\n",
                                                  {"--dir", "images"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("Start Up Complete"));
    EXPECT_THAT(run.output,
                testing::ContainsRegex("\nok status=0 scsi=0 residual=0 sense= data=00[0-9a-f]{14}41544120"));
    EXPECT_THAT(run.output, HasSubstr("\nok status=0 scsi=0 residual=0 sense= data=\n"));
    EXPECT_THAT(run.output, HasSubstr("\nok status=0 scsi=0 residual=0 sense= data=" + block + "\n"));
    EXPECT_THAT(run.output, HasSubstr("\n  Available commands are:\n"));

    std::ifstream image(folder_.path() / "images/c.img", std::ios::binary);
    image.seekg(1024 * 512);
    std::string medium(512, '\0');
    image.read(medium.data(), 512);
    EXPECT_EQ(medium, expected);
}

} // namespace
