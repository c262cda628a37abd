// A SAS drive's sanitize through qxrun: the host has the drive erase itself, the power is cut, and the next start takes
// the sanitize up and watches it to its end.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

namespace {

using testing::Contains;

TEST(QxrunSanitize, ASanitizeCutByThePowerRunsToItsEndAtTheNextStart)
{
    const test::QxrunFolder folder;
    const test::QxrunRun run = folder.run_script("insert 0 d0 sas ssd blocks=131072\n"
                                                 "insert 1 d1 sas blocks=131072\n"
                                                 "on\n"
                                                 "passthru 0000000000000001 48820000000000000000\n"
                                                 "wait 2\n"
                                                 "cut\n"
                                                 "on\n"
                                                 "wait 60\n"
                                                 "serial\n"
                                                 "off\n",
                                                 {"--board", "sas"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.lines(), Contains("  INFO: Drive=D000 is resuming its sanitize operation!"));
    EXPECT_THAT(run.lines(), Contains("  INFO: Drive D000 goes offline after sanitizing"));
    EXPECT_THAT(run.lines(), Contains("  D000 Physical drive erase complete"));
}

} // namespace
