// A member pulled from a volume with a spare, as a script sees it: the spare is rebuilt while `status` shows the
// progress, the volume comes back to OK, and a new drive in the pulled bay gets the data back from the spare. The data
// is judged in the raw drive images, apart from what the module reads back.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <random>
#include <regex>

namespace {

using testing::AllOf;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr size_t SECTOR = 512;
constexpr size_t DRIVE_BLOCKS = 204800;
// What is left of a drive after the configuration's 65536 blocks; 128-block strips fit it whole.
constexpr size_t MEMBER_BYTES = (DRIVE_BLOCKS - 65536) * SECTOR;
constexpr size_t DATA_BYTES = 16 << 20;

std::string read_file(const std::filesystem::path& path, size_t length = std::string::npos)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return length == std::string::npos ? bytes : bytes.substr(0, length);
}

std::string random_bytes(size_t size)
{
    std::mt19937 random(11);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

std::string repeated(const std::string& lines, int times)
{
    std::string text;
    for (int i = 0; i < times; i++)
        text += lines;
    return text;
}

// The percentages of the rebuild that the table of the unit showed for the drive in `bay`, in order.
std::vector<int> progress_seen(const test::QxrunRun& run, int bay)
{
    std::vector<int> seen;
    const std::regex row("  0 +[0-9x+]+ +REBUILDING .* " + std::to_string(bay) + ":([0-9]+)%");
    for (const std::string& line : run.lines()) {
        std::smatch match;
        if (std::regex_search(line, match, row))
            seen.push_back(std::stoi(match[1]));
    }
    return seen;
}

// Whether some status answer in the middle showed a rebuild that had begun and not yet ended.
bool shows_rebuild_under_way(const std::vector<int>& seen)
{
    return std::any_of(seen.begin(), seen.end(), [](int percent) { return percent > 0 && percent < 100; });
}

class QxrunRebuild : public testing::Test {
protected:
    void SetUp() override { test::qxrun_detail::write_file(folder_.path() / "data", data_); }

    std::string image(const std::string& name) const
    {
        return read_file(folder_.path() / "images" / (name + ".img"), MEMBER_BYTES);
    }

    test::QxrunFolder folder_;
    const std::string data_ = random_bytes(DATA_BYTES);
};

TEST_F(QxrunRebuild, ARaid5RebuildsOntoItsSpareAndCopiesBackOntoANewDrive)
{
    const test::QxrunRun run = folder_.run_script("insert 0 a blocks=204800\n"
                                                  "insert 1 b blocks=204800\n"
                                                  "insert 2 c blocks=204800\n"
                                                  "insert 3 s blocks=204800\n"
                                                  "on\n"
                                                  "create 0 5 0,1,2 spare=3 strip=128\n"
                                                  "write 0 0 data\n"
                                                  "pull 1\n" +
                                                      repeated("wait 0.02\nstatus 0\n", 40) +
                                                      "status 0\n"
                                                      "read 0 0 32768 degraded\n"
                                                      "insert 1 n blocks=204800\n"
                                                      "wait 30\n"
                                                      "status\n"
                                                      "read 0 0 32768 back\n",
                                                  {"--dir", "images"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(shows_rebuild_under_way(progress_seen(run, 3))) << run.output;
    EXPECT_THAT(run.lines(), Contains("ok state=OK"));
    EXPECT_EQ(read_file(folder_.path() / "degraded"), data_);
    EXPECT_EQ(read_file(folder_.path() / "back"), data_);

    // The spare holds what the pulled member held; the new drive holds it again; the parity of the row agrees.
    const std::string pulled = image("b");
    EXPECT_TRUE(pulled == image("s")) << "the spare differs from the member it replaced";
    EXPECT_TRUE(pulled == image("n")) << "the new drive differs from the member it replaced";
    const std::string a = image("a");
    const std::string c = image("c");
    const std::string n = image("n");
    size_t wrong = 0;
    for (size_t i = 0; i < MEMBER_BYTES; i++)
        wrong += (a[i] ^ c[i] ^ n[i]) != 0;
    EXPECT_EQ(wrong, 0U);

    // The new drive is the member again, and the spare waits for the next failure.
    EXPECT_THAT(run.lines(), Contains(AllOf(StartsWith("  1 "), HasSubstr("n"), HasSubstr("member of U00"))));
    EXPECT_THAT(run.lines(), Contains(AllOf(StartsWith("  3 "), HasSubstr("spare of U00"))));
}

TEST_F(QxrunRebuild, AMirrorRebuildsOntoItsSpare)
{
    const test::QxrunRun run = folder_.run_script("insert 0 a blocks=204800\n"
                                                  "insert 1 b blocks=204800\n"
                                                  "insert 2 s blocks=204800\n"
                                                  "on\n"
                                                  "create 0 1 0,1 spare=2 strip=128\n"
                                                  "write 0 0 data\n"
                                                  "pull 0\n" +
                                                      repeated("wait 0.02\nstatus 0\n", 40) +
                                                      "wait 30\n"
                                                      "status 0\n"
                                                      "read 0 0 32768 back\n",
                                                  {"--dir", "images"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(shows_rebuild_under_way(progress_seen(run, 2))) << run.output;
    EXPECT_THAT(run.lines(), Contains("ok state=OK"));
    EXPECT_EQ(read_file(folder_.path() / "back"), data_);
    EXPECT_TRUE(image("a") == image("s")) << "the spare differs from the copy it replaced";
    EXPECT_TRUE(image("b") == image("s")) << "the spare differs from the other copy";
}

// A drive waiting as one volume's spare that is made a member of another holds that volume's data now: it leaves the
// first volume's spares, which says so, and the first volume's other spare takes over its lost member.
TEST_F(QxrunRebuild, ASpareMadeAMemberOfAnotherVolumeLeavesTheFirstVolumesSpares)
{
    const test::QxrunRun run = folder_.run_script(test::insert_drives({0, 1, 2, 3, 4, 5}) + "on\n"
                                                                                            "create 0 1 0,1 spare=4,5\n"
                                                                                            "create 1 1x3 2,3,5\n"
                                                                                            "serial\n"
                                                                                            "status\n"
                                                                                            "pull 0\n"
                                                                                            "wait 30\n"
                                                                                            "status 0\n"
                                                                                            "status 1\n"
                                                                                            "off\n"
                                                                                            "on\n"
                                                                                            "status\n");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_GE(answers.size(), 18u) << run.output;
    EXPECT_THAT(answers[9].lines, Contains(HasSubstr("D005 is no longer a spare of U00: it is a member of U01")));
    EXPECT_THAT(answers[9].lines, Not(Contains(HasSubstr("D004 is no longer a spare"))));
    // Before the loss and after a restart, which reads the configuration back from the drives.
    for (size_t shown : {10, 17}) {
        EXPECT_THAT(answers[shown].lines, Contains(AllOf(StartsWith("5 "), HasSubstr("member of U01"))));
        EXPECT_THAT(answers[shown].lines, Not(Contains(AllOf(StartsWith("5 "), HasSubstr("U00")))));
        EXPECT_THAT(answers[shown].lines, Contains(AllOf(StartsWith("0 "), HasSubstr("4       -"))));
    }
    EXPECT_THAT(answers[10].lines, Contains(AllOf(StartsWith("4 "), HasSubstr("spare of U00"))));
    EXPECT_EQ(answers[13].closing, "ok state=OK") << "the other spare took over the lost member";
    EXPECT_EQ(answers[14].closing, "ok state=OK");
    EXPECT_THAT(answers[17].lines, Contains(AllOf(StartsWith("4 "), HasSubstr("spare in use of U00"))));
}

} // namespace
