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

// A block that no member can give any more (unreadable on a survivor, its row's other member pulled) does not stop
// the rebuild onto the spare: the spare's block of that row is made unreadable in turn, the rebuild ends and the
// volume is OK again. The host reads MEDIUM ERROR for the lost block and its data everywhere else. So on every drive
// kind: SATA drives on either board, SAS drives, and older SAS drives, which do not say what WRITE LONG can do.
struct Drives {
    const char* name;
    const char* board;
    const char* words;
};

class QxrunRebuildPastUnreadable : public QxrunRebuild, public testing::WithParamInterface<Drives> {};

INSTANTIATE_TEST_SUITE_P(, QxrunRebuildPastUnreadable,
                         testing::Values(Drives{"SataDrives", "sata", ""}, Drives{"SataDrivesOnSas", "sas", ""},
                                         Drives{"SasDrives", "sas", " sas"}, Drives{"OldSasDrives", "sas", " sas old"}),
                         [](const testing::TestParamInfo<Drives>& each) { return std::string(each.param.name); });

TEST_P(QxrunRebuildPastUnreadable, TheRebuildMarksTheRowsLostBlockOnTheSpareAndEnds)
{
    const std::string words = GetParam().words;
    // Drive block 1000 is in row 7 of the volume, whose blocks 1792 to 2047 lie at drive blocks 896 to 1023.
    const test::QxrunRun run = folder_.run_script("insert 0 a blocks=204800" + words +
                                                      "\n"
                                                      "insert 1 b blocks=204800" +
                                                      words +
                                                      "\n"
                                                      "insert 2 c blocks=204800" +
                                                      words +
                                                      "\n"
                                                      "insert 3 s blocks=204800" +
                                                      words +
                                                      "\n"
                                                      "on\n"
                                                      "create 0 5 0,1,2 spare=3 strip=128\n"
                                                      "write 0 0 data\n"
                                                      "spoil 0 1000\n"
                                                      "pull 1\n"
                                                      "wait 30\n"
                                                      "status 0\n"
                                                      "serial\n"
                                                      "scsi 0 28000000076800000100 in=512\n"
                                                      "scsi 0 28000000076700000100 in=512\n"
                                                      "scsi 0 2800000007e800000100 in=512\n"
                                                      "passthru 0000000000000301 2800000003e800000100 in=512\n"
                                                      "passthru 0000000000000301 2800000003e700000100 in=512\n",
                                                  {"--board", GetParam().board});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_GE(answers.size(), 17u) << run.output;
    EXPECT_EQ(answers[10].closing, "ok state=OK") << run.output;
    EXPECT_THAT(answers[11].lines, Contains("Ending rebuild U00 D003 status=0x0"));

    const auto data_at = [&](size_t block) { return test::hex_of(data_.substr(block * SECTOR, SECTOR)); };
    // Fixed sense data: key 3 (MEDIUM ERROR) in byte 2, additional sense code 11h (unrecovered read error) in
    // byte 12.
    const auto medium_error = [&](const std::string& closing) {
        const std::string sense = test::field_of(closing, "sense");
        return sense.size() >= 26 && sense.substr(4, 2) == "03" && sense.substr(24, 2) == "11";
    };
    EXPECT_EQ(test::field_of(answers[12].closing, "result"), "2");
    EXPECT_TRUE(medium_error(answers[12].closing)) << answers[12].closing;
    EXPECT_EQ(test::field_of(answers[13].closing, "data"), data_at(1895));
    EXPECT_EQ(test::field_of(answers[14].closing, "data"), data_at(2024));
    // The spare holds the row's parity, which nothing could make: its block reads as unreadable, not as data.
    EXPECT_TRUE(medium_error(answers[15].closing)) << answers[15].closing;
    EXPECT_EQ(test::field_of(answers[16].closing, "status"), "0") << answers[16].closing;
}

// Lines that a start took back from the adapter's flash are written before the background task goes on, and here one
// of them needs a block that no member can give: its row's member that is being rebuilt onto the spare has nothing
// there yet, and the block of the same row on the member the line overwrites is unreadable. The line is still written
// (its write cures that block), the row's parity is made from the write, the rebuild runs and ends, and only the lost
// block of the rebuilt member reads MEDIUM ERROR.
TEST_F(QxrunRebuild, ARestoredLineOverAnUnreadableBlockIsWrittenAndTheRebuildThatWaitedForItEnds)
{
    // Row 10 of the volume holds blocks 2560 to 2815 at drive blocks 640 to 703, its parity in bay 4: the line of
    // blocks 2624 to 2655 lies on bay 1 at drive blocks 640 to 671, and block 2698 of bay 2 at drive block 650.
    std::string line_bytes = data_.substr(2624 * SECTOR, 32 * SECTOR);
    std::ranges::reverse(line_bytes); // not what the blocks held before
    test::qxrun_detail::write_file(folder_.path() / "line", line_bytes);
    std::string expected = data_.substr(2560 * SECTOR, 256 * SECTOR);
    expected.replace(64 * SECTOR, 32 * SECTOR, line_bytes);

    // The spare is slow, so that the rebuild is still under way at the cut; the next start begins it again.
    const test::QxrunRun run = folder_.run_script("insert 0 a blocks=300000\n"
                                                  "insert 1 b blocks=300000\n"
                                                  "insert 2 c blocks=300000\n"
                                                  "insert 3 d blocks=300000\n"
                                                  "insert 4 e blocks=300000\n"
                                                  "insert 5 s blocks=300000 latency=100\n"
                                                  "on\n"
                                                  "cap charged\n"
                                                  "create 0 5 0,1,2,3,4 spare=5 strip=64 cache=on\n"
                                                  "wait 30\n"
                                                  "write 0 0 data\n"
                                                  "cache flush\n"
                                                  "backup armed\n"
                                                  "pull 2\n"
                                                  "wait 1\n"
                                                  "status 0\n"
                                                  "write 0 2624 line\n"
                                                  "cache\n"
                                                  "cut\n"
                                                  "spoil 1 650\n"
                                                  "on\n"
                                                  "wait 600\n"
                                                  "cache\n"
                                                  "status 0\n"
                                                  "serial\n"
                                                  "read 0 2560 138 before\n"
                                                  "read 0 2699 117 after\n"
                                                  "scsi 0 280000000a8a00000100 in=512\n",
                                                  {"--board", "sata+cache"});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_GE(answers.size(), 28u) << run.output;
    EXPECT_EQ(answers[15].closing, "ok state=REBUILDING") << "the cut is to come while the rebuild runs";
    EXPECT_EQ(answers[17].closing, "ok state=enabled code=0 dirty=1") << "the line is to be dirty at the cut";

    EXPECT_EQ(test::field_of(answers[22].closing, "dirty"), "0") << answers[22].closing;
    EXPECT_EQ(answers[23].closing, "ok state=OK") << run.output;
    const std::vector<std::string>& console = answers[24].lines;
    EXPECT_THAT(console, Contains(HasSubstr("Ending rebuild U00 D005 status=0x0")));
    const std::vector<std::string>& start = answers[20].lines;
    EXPECT_THAT(start, Contains(HasSubstr("load_cache_status: 1 dirty lines found")));
    EXPECT_THAT(start, Contains(HasSubstr("Power-up-flush complete")));

    EXPECT_EQ(read_file(folder_.path() / "before"), expected.substr(0, 138 * SECTOR));
    EXPECT_EQ(read_file(folder_.path() / "after"), expected.substr(139 * SECTOR));
    const std::string sense = test::field_of(answers[27].closing, "sense");
    EXPECT_EQ(test::field_of(answers[27].closing, "result"), "2") << answers[27].closing;
    EXPECT_TRUE(sense.size() >= 26 && sense.substr(4, 2) == "03" && sense.substr(24, 2) == "11") << sense;
}

// A mirror member put back stale is rebuilt from the other, with its write cache on while it holds nothing the volume
// relies on; the other member leaves before the rebuild has ended, which the host holds between stretches, and the
// operator brings the volume back with the stale member as it stands (ACCEPT_MEDIA, or BYPASS_UNIT_STATE). From then on
// it alone holds the volume: a write that it acknowledges is on its medium, and a power cut right after it leaves the
// write there.
struct TakenBack {
    const char* name;
    const char* board;
    const char* command; // the BMIC command that brings the volume back, as the pass-through carries it
};

class QxrunRebuildTargetTakenBack : public QxrunRebuild, public testing::WithParamInterface<TakenBack> {};

INSTANTIATE_TEST_SUITE_P(, QxrunRebuildTargetTakenBack,
                         testing::Values(TakenBack{"AcceptMedia", "sata", "270000000000E0000000"},
                                         TakenBack{"AcceptMediaOnSas", "sas", "270000000000E0000000"},
                                         TakenBack{"BypassUnitState", "sata", "27000000000052000000"}),
                         [](const testing::TestParamInfo<TakenBack>& each) { return std::string(each.param.name); });

TEST_P(QxrunRebuildTargetTakenBack, KeepsTheWritesItAcknowledgesThroughAPowerCut)
{
    const std::string written = random_bytes(256 * SECTOR);
    test::qxrun_detail::write_file(folder_.path() / "written", written);
    const test::QxrunRun run = folder_.run_script("insert 0 a blocks=204800 latency=20\n"
                                                  "insert 1 b blocks=204800\n"
                                                  "on\n"
                                                  "create 0 1 0,1\n"
                                                  "write 0 0 data\n"
                                                  "pull 1\n"
                                                  "write 0 0 data\n"
                                                  "insert 1 b blocks=204800\n"
                                                  "off\n"
                                                  "on\n"
                                                  "passthru 0000000000000000 27000000000013000000\n" // START_REBUILD
                                                  "wait 0.5\n"
                                                  "passthru 0000000000000000 27000000000098000000\n" // BKGND_DISABLE
                                                  "status 0\n"
                                                  "pull 0\n"
                                                  "wait 1\n"
                                                  "status 0\n"
                                                  "passthru 0000000000000000 " +
                                                      std::string(GetParam().command) +
                                                      "\n"
                                                      "status 0\n"
                                                      "write 0 1000 written\n"
                                                      "cut\n"
                                                      "on\n"
                                                      "read 0 1000 256 back\n",
                                                  {"--board", GetParam().board});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_GE(answers.size(), 23u) << run.output;
    EXPECT_EQ(answers[13].closing, "ok state=REBUILDING") << "the other member is to leave during the rebuild";
    EXPECT_EQ(answers[16].closing, "ok state=FAILED");
    EXPECT_EQ(test::field_of(answers[17].closing, "status"), "0") << answers[17].closing;
    EXPECT_EQ(answers[18].closing, "ok state=DEGRADED");
    EXPECT_TRUE(read_file(folder_.path() / "back") == written) << "the acknowledged write is lost";
}

} // namespace
