// A SAS drive's sanitize through qxrun: the host has the drive erase itself, sees its progress, the power is cut, and
// the next start takes the sanitize up and watches it to its end.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <string>

namespace {

using testing::Contains;
using testing::Not;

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

// The sanitize ends unseen: after the last save of its progress and before the controller's next poll, or as the
// controller starts again. The next start finds the drive ready, and the word it left says it was sanitizing: the
// drive that the configuration records there is erased and stays offline; another drive in its bay is not.
TEST(QxrunSanitize, ASanitizeThatEndedUnseenLeavesThatDriveOfflineButNoOther)
{
    const std::string script = "insert 0 d0 sas ssd blocks=131072 sanitize=720\n"
                               "insert 1 d1 sas blocks=131072\n"
                               "insert 2 d2 sas blocks=131072\n"
                               "insert 3 d3 sas blocks=131072\n"
                               "on\n"
                               "create 0 5 1,2,3\n"
                               "passthru 0000000000000001 48820000000000000000\n"
                               "wait 5\n"
                               "cut\n"
                               "on\n"
                               "wait 709\n"
                               "serial\n"
                               "cut\n";
    const std::string restart = "on\n"
                                "wait 30\n"
                                "serial\n"
                                "off\n";
    struct row {
        const char* what;
        const char* between;
        bool offline;
    };
    const row rows[] = {
        {"the same drive", "", true},
        {"another drive", "pull 0\ninsert 0 e0 sas ssd blocks=131072\n", false},
    };
    for (const row& r : rows) {
        const test::QxrunFolder folder;
        const test::QxrunRun run = folder.run_script(script + r.between + restart, {"--board", "sas"});
        ASSERT_EQ(run.status, 0) << run.output;
        // Taken up once, after the first cut; its end was never seen.
        EXPECT_EQ(std::ranges::count(run.lines(), "  INFO: Drive=D000 is resuming its sanitize operation!"), 1)
            << r.what;
        EXPECT_THAT(run.lines(), Not(Contains("  INFO: Drive D000 goes offline after sanitizing"))) << r.what;
        const auto offline = std::ranges::count(run.lines(), "  Taking drive offline: D000 - offline reason code 0x80");
        // The take-up put it offline once; the last start keeps the erased drive out of service.
        EXPECT_EQ(offline > 1, r.offline) << r.what;
    }
}

// A drive that has sanitized itself stays offline at the next start; inserted again, it is cleared, and it stays in
// service from then on.
TEST(QxrunSanitize, AnErasedDriveStaysOfflineUntilItIsInsertedAgain)
{
    const test::QxrunFolder folder;
    const test::QxrunRun run =
        folder.run_script("insert 0 d0 sas ssd blocks=131072 sanitize=10\n" + test::insert_drives({1, 2, 3}, "sas") +
                              "on\n"
                              "create 0 5 1,2,3\n"
                              "passthru 0000000000000001 48820000000000000000\n"
                              "wait 2\n"
                              "cut\n"
                              "on\n"
                              "wait 60\n"
                              "off\n"
                              "on\n"
                              "serial\n"
                              "pull 0\n"
                              "wait 10\n"
                              "insert 0 d0\n"
                              "wait 30\n"
                              "serial\n"
                              "off\n"
                              "on\n"
                              "serial\n",
                          {"--board", "sas"});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_EQ(answers.size(), 23u) << run.output; // and the closing `off`
    const std::string offline = "Taking drive offline: D000 - offline reason code 0x80";
    EXPECT_THAT(answers[12].lines, Contains(offline)) << "kept out of service at the next start";
    EXPECT_THAT(answers[18].lines, Contains("Erase state cleared (reason 103), physical drive D000"));
    for (const size_t last_start : {20u, 21u})
        EXPECT_THAT(answers[last_start].lines, Not(Contains(offline))) << "in service after it was inserted again";
}

} // namespace
