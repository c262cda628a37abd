// qxrun and a volume that has lost all its redundancy but one member, which then hangs: the host's read waits out the
// time-out stages of that member, which the controller then fails, and ends with an error; the volume is FAILED and
// answers every later command at once with an error, never leaving one unanswered.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <random>

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::StartsWith;

// Three attempts at the hung member, each its read's time-out and the seconds to the device reset that ends it, with
// room to spare; a member that is asked again and again takes several times as long.
constexpr int ANSWERED_WITHIN_SECONDS = 120;

struct LastMember {
    const char* name;
    const char* board;
    const char* drives; // what `insert` says of each drive
    const char* create;
    std::vector<unsigned> pulled;
    unsigned hung;
    const char* command; // what the host asks of the volume once the member hangs
};

void PrintTo(const LastMember& story, std::ostream* out)
{
    *out << story.name;
}

// The seconds of the day in a `clock` answer.
int seconds_of(const std::string& closing)
{
    const std::string time = test::field_of(closing, "time");
    if (time.size() != 8)
        return -1;
    return std::stoi(time.substr(0, 2)) * 3600 + std::stoi(time.substr(3, 2)) * 60 + std::stoi(time.substr(6, 2));
}

class QxrunLastMember : public testing::TestWithParam<LastMember> {};

TEST_P(QxrunLastMember, HangsAndTheVolumeAnswersWithAnErrorInBoundedTime)
{
    const LastMember& story = GetParam();
    const test::QxrunFolder folder;
    std::mt19937 random(7);
    std::string data(384 * 512, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    test::qxrun_detail::write_file(folder.path() / "data", data);

    std::string input = test::insert_drives({0, 1, 2}, story.drives) + "on\n" + story.create + "\nwrite 0 0 data\n";
    for (unsigned bay : story.pulled)
        input += "pull " + std::to_string(bay) + "\n";
    input += "wait 5\nstatus 0\nhang " + std::to_string(story.hung) + " all\nclock\n" + story.command +
             "\nclock\nstatus 0\nread 0 0 64 again.bin\nclock\nserial\n";
    // Standard input goes on past an error, as a person at the console would.
    const test::QxrunRun run = folder.run({"--board", story.board}, input);
    ASSERT_EQ(run.status, 0) << run.output;

    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    // Three inserts, on, create, write, the pulls, wait and status; then hang and the first clock.
    const size_t status = 6 + story.pulled.size() + 1;
    const size_t before = status + 2;
    ASSERT_GE(answers.size(), before + 6) << run.output;
    ASSERT_EQ(answers[status].closing, "ok state=DEGRADED") << run.output;
    const std::string hung_member = "D00" + std::to_string(story.hung);

    // The command ends with an error, once the member's time-out stages have run out.
    EXPECT_THAT(answers[before + 1].closing, StartsWith("error: a ")) << run.output;
    const int waited = seconds_of(answers[before + 2].closing) - seconds_of(answers[before].closing);
    EXPECT_GT(waited, 0) << run.output;
    EXPECT_LE(waited, ANSWERED_WITHIN_SECONDS) << run.output;
    EXPECT_EQ(answers[before + 3].closing, "ok state=FAILED") << run.output;

    // Nothing is left to wait for: the next read is refused at once.
    EXPECT_THAT(answers[before + 4].closing, StartsWith("error: a read of 64 blocks at 0 ended")) << run.output;
    EXPECT_EQ(seconds_of(answers[before + 5].closing), seconds_of(answers[before + 2].closing)) << run.output;
    EXPECT_THAT(run.lines(), Contains(HasSubstr("Fail device: " + hung_member))) << run.output;
}

// RAID 1 with its pair mapped directly is read from its first member, whose reads, that member lost, are served from
// the other copy by the recovery task; the RAID 5 write needs the old data of the lost member, regenerated from the
// others.
INSTANTIATE_TEST_SUITE_P(
    Levels, QxrunLastMember,
    testing::Values(
        LastMember{"Raid1Direct", "sata", "", "create 0 1 0,1 strip=0", {0}, 1, "read 0 0 384 back.bin"},
        LastMember{"Raid1", "sata", "", "create 0 1 0,1", {0}, 1, "read 0 0 384 back.bin"},
        LastMember{"NWayMirror", "sata", "", "create 0 1x3 0,1,2", {0, 1}, 2, "read 0 0 384 back.bin"},
        LastMember{"Raid5Write", "sata", "", "create 0 5 0,1,2", {0}, 1, "write 0 0 data"},
        LastMember{"Raid1DirectSas", "sas", "sas", "create 0 1 0,1 strip=0", {0}, 1, "read 0 0 384 back.bin"},
        LastMember{"NWayMirrorSas", "sas", "sas", "create 0 1x3 0,1,2", {0, 1}, 2, "read 0 0 384 back.bin"}),
    [](const testing::TestParamInfo<LastMember>& run) { return std::string(run.param.name); });

} // namespace
