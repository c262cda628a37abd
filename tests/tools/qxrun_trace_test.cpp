// A drive's trace through qxrun tells when the drive began each command: the SAS board's drives are told to start two
// at a time, a pair every two seconds.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <regex>

namespace {

TEST(QxrunTrace, DrivesSpinUpTwoAtATime)
{
    constexpr int DRIVES = 6;
    std::string script;
    for (int bay = 0; bay < DRIVES; bay++)
        script += "insert " + std::to_string(bay) + " d" + std::to_string(bay) + " sas\ntrace " + std::to_string(bay) +
                  " on\n";
    script += "on\n";
    for (int bay = 0; bay < DRIVES; bay++)
        script += "trace " + std::to_string(bay) + " show\n";
    script += "off\n";
    const test::QxrunFolder folder;
    const test::QxrunRun run = folder.run_script(script, {"--board", "sas"});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_EQ(answers.size(), 2 * DRIVES + 1 + DRIVES + 1u) << run.output;

    // When each drive was first told to START STOP UNIT, in milliseconds.
    static const std::regex START(R"(scsi opcode=1b lba=0 count=0 at=([0-9]+)\.([0-9]{3}))");
    std::vector<long> starts;
    for (int bay = 0; bay < DRIVES; bay++) {
        for (const std::string& line : answers[2 * DRIVES + 1 + bay].lines) {
            std::smatch found;
            if (std::regex_match(line, found, START)) {
                starts.push_back(std::stol(found[1]) * 1000 + std::stol(found[2]));
                break;
            }
        }
        ASSERT_EQ(starts.size(), bay + 1u) << "drive " << bay << " was never started\n" << run.output;
    }
    std::ranges::sort(starts);
    EXPECT_GT(starts.front(), 0) << "the times are the machine's, not zeros";
    for (size_t i = 1; i < starts.size(); i++) {
        if (i % 2 == 1)
            EXPECT_LT(starts[i] - starts[i - 1], 200) << "drive " << i << " is the second of a pair\n" << run.output;
        else
            EXPECT_GE(starts[i] - starts[i - 1], 1900) << "drive " << i << " begins a pair\n" << run.output;
    }
}

} // namespace
