// The console's services group and its adapter commands, typed into the proc file of a running machine.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

namespace {

using testing::HasSubstr;
using testing::Not;

class ServicesConsole : public testing::Test {
protected:
    // Each line is written to the proc file, and what the controller printed is collected once it has run.
    std::string typed(const std::vector<std::string>& lines, const std::string& board) const
    {
        std::string script = "on\n";
        for (const std::string& line : lines)
            script += "proc " + line + "\nwait 2\nserial\n";
        const test::QxrunRun run = folder_.run_script(script, {"--board", board});
        EXPECT_EQ(run.status, 0) << run.output;
        return run.output;
    }

    test::QxrunFolder folder_;
};

TEST_F(ServicesConsole, TheBoardWithTheAdapterKeepsThePlatformsOcsdTable)
{
    const std::string output = typed({"services show", "services status 0", "services status 7"}, "sata+cache");
    // The cache module registers its board sensor and the capacitor's at start, so both services run.
    EXPECT_THAT(output, HasSubstr("  0) OCSD -- Running \n  1) Temperature Monitoring -- Running \n"));
    EXPECT_THAT(output, HasSubstr("  OCSD is Running\n  OCSD Device:\n    version = 0x1\n"));
    EXPECT_THAT(output,
                HasSubstr("        OCSD Sensor on_board_temp (0)\n          Type              = thermal (0x1)\n"));
    EXPECT_THAT(output,
                HasSubstr("        OCSD Sensor capacitor_temp (1)\n          Type              = thermal (0x1)\n"));
    EXPECT_THAT(output, HasSubstr("  Unsupported service index 7\n  0) OCSD -- Running \n"));
}

TEST_F(ServicesConsole, TheBoardWithoutTheAdapterHasNoTableAndRefusesAdapterAccess)
{
    const std::string output = typed({"services status 0", "hal reg read 0x100 4", "hal ram arm"}, "sata");
    EXPECT_THAT(output, HasSubstr("  No OCSD table was located in host memory\n"));
    EXPECT_THAT(output, HasSubstr("  hal reg read 0x100 4\n  CLI access to tarrock register space is not enabled.\n"));
    EXPECT_THAT(output, HasSubstr("  hal ram arm\n  CLI access to tarrock register space is not enabled.\n"));
    EXPECT_THAT(output, Not(HasSubstr("Arming DDR")));
}

} // namespace
