// A SAS drive's sanitize through qxrun: the host has the drive erase itself, sees its progress, the power is cut, and
// the next start takes the sanitize up and watches it to its end.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

namespace {

using testing::Contains;

TEST(QxrunSanitize, ASanitizeCutByThePowerRunsToItsEndAtTheNextStart)
{
    const test::QxrunFolder folder;
    const test::QxrunRun run = folder.run_script("insert 0 d0 sas ssd blocks=131072 sanitize=20\n"
                                                 "insert 1 d1 sas blocks=131072\n"
                                                 "on\n"
                                                 "passthru 0000000000000001 48820000000000000000\n"
                                                 "wait 5\n"
                                                 "passthru 0000000000000001 030000001200 in=18\n"
                                                 "cut\n"
                                                 "on\n"
                                                 "wait 60\n"
                                                 "serial\n"
                                                 "off\n",
                                                 {"--board", "sas"});
    ASSERT_EQ(run.status, 0) << run.output;
    // A quarter of the way: NOT READY, sanitize in progress, with its progress in the sense-key specific bytes.
    EXPECT_THAT(run.output, testing::HasSubstr("data=700002000000000a00000000041b0080"
                                               "40"));
    EXPECT_THAT(run.lines(), Contains("  INFO: Drive=D000 is resuming its sanitize operation!"));
    EXPECT_THAT(run.lines(), Contains("  INFO: Drive D000 goes offline after sanitizing"));
    EXPECT_THAT(run.lines(), Contains("  D000 Physical drive erase complete"));
}

} // namespace
