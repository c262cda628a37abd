// A volume grows onto another drive with qxrun alone, as its scripts have it: scripts/expansion.qxrun queues the
// expansion of a RAID 5 volume from three drives to four, watches the data move, cuts the power in the middle and reads
// the data back; scripts/expansion_no_cache.qxrun finds the volume waiting on its old layout where there is no cache
// adapter. Then what `expand` refuses, with the reason and what to do.
#include "platform/types.h"
#include "tests/tools/qxrun_cache_fixtures.h"
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <regex>

namespace {

using test::random_bytes;
using testing::AllOf;
using testing::Contains;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

// The scripts' drives: 32768 blocks of data each before the metadata, in strips of 16 blocks.
constexpr u64 DATA_BLOCKS_PER_DRIVE = 32768;
constexpr u64 STRIP = 16;
constexpr u64 STRIP_BYTES = STRIP * 512;
constexpr u64 OLD_BLOCKS = 2 * DATA_BLOCKS_PER_DRIVE;
constexpr u64 WINDOW = 3 * STRIP; // blocks: a row of the new layout
constexpr u64 DATA_SIZE = OLD_BLOCKS * 512;

using test::qxrun_detail::read_file;

// The data area of a drive image, which its volume's rows begin.
std::string data_area(const std::filesystem::path& image)
{
    std::string bytes = read_file(image);
    bytes.resize(DATA_BLOCKS_PER_DRIVE * 512);
    return bytes;
}

// The first strip of each row over these drives whose bytes do not XOR to zero, if any.
std::optional<u64> first_row_with_wrong_parity(const std::vector<std::string>& drives)
{
    for (u64 at = 0; at < DATA_BLOCKS_PER_DRIVE * 512; at++) {
        char sum = 0;
        for (const std::string& drive : drives)
            sum ^= drive[at];
        if (sum != 0)
            return at / STRIP_BYTES;
    }
    return std::nullopt;
}

bool all_zeros(const std::string& bytes)
{
    return std::ranges::all_of(bytes, [](char byte) { return byte == 0; });
}

// The lowest block that a trace shows written within the data area.
std::optional<u64> lowest_data_write(const std::vector<std::string>& trace)
{
    static const std::regex WRITE("ata command=(61|35|ca|3d) .* lba=([0-9]+) .*");
    std::optional<u64> lowest;
    for (const std::string& line : trace) {
        std::smatch found;
        if (!std::regex_match(line, found, WRITE))
            continue;
        const u64 block = std::stoull(found[2]);
        if (block < DATA_BLOCKS_PER_DRIVE)
            lowest = std::min(lowest.value_or(block), block);
    }
    return lowest;
}

class QxrunExpansion : public testing::Test {
protected:
    // Runs the script from the folder, on the board, with data.bin beside it and the drives' images in the folder.
    test::QxrunRun run_script(const std::string& name, const std::string& board)
    {
        test::qxrun_detail::write_file(folder_.path() / "data.bin", data_);
        const std::filesystem::path script = std::filesystem::path(QXTAV_SOURCE_DIR) / "scripts" / name;
        return folder_.run({"--board", board, "--dir", ".", script.string()});
    }

    std::vector<std::string> drives(u32 count)
    {
        std::vector<std::string> areas;
        for (u32 bay = 0; bay < count; bay++)
            areas.push_back(data_area(folder_.path() / ("disk" + std::to_string(bay) + ".img")));
        return areas;
    }

    test::QxrunFolder folder_;
    const std::string data_ = random_bytes(DATA_SIZE, 7);
};

TEST_F(QxrunExpansion, AVolumeGrowsOntoAFourthDriveAndGoesOnAfterACut)
{
    const test::QxrunRun run = run_script("expansion.qxrun", "sata+cache");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_EQ(answers.size(), 25u) << run.output; // with the orderly `off` at the end
    for (const test::QxrunAnswer& answer : answers)
        ASSERT_THAT(answer.closing, StartsWith("ok")) << run.output;

    EXPECT_EQ(answers[5].closing, "ok blocks=65536");
    EXPECT_EQ(answers[8].closing, "ok blocks=98304") << "three strips of data in a row instead of two";
    EXPECT_EQ(answers[10].closing, "ok state=NEEDS_EXPAND") << "the capacitor is not charged yet";

    // It moves: fewer blocks are left in the old layout from one look to the next.
    const std::string& first = answers[13].closing;
    const std::string& second = answers[15].closing;
    ASSERT_THAT(first, StartsWith("ok state=EXPANDING left="));
    ASSERT_THAT(second, StartsWith("ok state=EXPANDING left="));
    const u64 left_at_first = std::stoull(test::field_of(first, "left"));
    const u64 left_at_cut = std::stoull(test::field_of(second, "left"));
    EXPECT_LT(left_at_first, OLD_BLOCKS);
    EXPECT_LT(left_at_cut, left_at_first);
    ASSERT_GT(left_at_cut, 0u) << "the cut came after the expansion";

    // After the cut the controller writes the new drive from the window under way on, and not what had moved.
    const u64 window_row = (OLD_BLOCKS - left_at_cut) / WINDOW;
    EXPECT_EQ(lowest_data_write(answers[19].lines), window_row * STRIP) << "window " << window_row;

    EXPECT_THAT(answers[21].lines, Contains(MatchesRegex("0 +5 +OK +98304 +16 +0,1,2,3 .*")));
    EXPECT_TRUE(read_file(folder_.path() / "back.bin") == data_) << "the data read back differs";
    const std::string tail = read_file(folder_.path() / "tail.bin");
    EXPECT_EQ(tail.size(), 2048u * 512);
    EXPECT_TRUE(all_zeros(tail)) << "the end of the grown volume holds more than zeros";

    // On the drives, once off: every row of the new layout over the four drives has its parity.
    EXPECT_EQ(first_row_with_wrong_parity(drives(4)), std::nullopt);
}

TEST_F(QxrunExpansion, WithoutTheCacheAdapterTheVolumeWaitsOnItsOldLayout)
{
    const test::QxrunRun run = run_script("expansion_no_cache.qxrun", "sata");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_EQ(answers.size(), 15u) << run.output;
    for (const test::QxrunAnswer& answer : answers)
        ASSERT_THAT(answer.closing, StartsWith("ok")) << run.output;

    EXPECT_EQ(answers[8].closing, "ok blocks=98304");
    EXPECT_EQ(answers[10].closing, "ok state=NEEDS_EXPAND");
    EXPECT_THAT(answers[12].lines, Contains(MatchesRegex("0 +5 +NEEDS_EXPAND +98304 +16 +0,1,2,3 .*")));
    EXPECT_TRUE(read_file(folder_.path() / "back.bin") == data_) << "the data read back differs";

    // Nothing moved: the new drive's data area is as it came, and the old layout's rows over three drives hold.
    const std::vector<std::string> areas = drives(4);
    EXPECT_TRUE(all_zeros(areas[3])) << "the controller wrote the new drive";
    EXPECT_EQ(first_row_with_wrong_parity({areas[0], areas[1], areas[2]}), std::nullopt);
}

struct Refusal {
    const char* name;
    const char* lines; // after unit 0 is made as RAID 5 on bays 0 to 2, with the machine on
    const char* reason;
};

class QxrunExpandRefuses : public testing::TestWithParam<Refusal> {
protected:
    test::QxrunFolder folder_;
};

TEST_P(QxrunExpandRefuses, WithTheReasonAndWhatToDo)
{
    const std::string script = "insert 0 disk0 blocks=98304\ninsert 1 disk1 blocks=98304\n"
                               "insert 2 disk2 blocks=98304\ninsert 3 disk3 blocks=98304\n"
                               "insert 4 small blocks=80000\non\ncreate 0 5 0,1,2 strip=128\n" +
                               std::string(GetParam().lines);
    const test::QxrunRun run = folder_.run_script(script);
    EXPECT_EQ(run.status, 1) << run.output;
    // The script stops at the refusal, and an orderly `off` follows if the machine is on.
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    const auto refused = std::ranges::find_if(
        answers, [](const test::QxrunAnswer& answer) { return !answer.closing.starts_with("ok"); });
    ASSERT_NE(refused, answers.end()) << run.output;
    EXPECT_THAT(refused->closing, AllOf(StartsWith("error: "), HasSubstr(GetParam().reason))) << run.output;
    EXPECT_EQ(refused - answers.begin(), std::ranges::count(script, '\n') - 1) << "the last command is refused";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QxrunExpandRefuses,
    testing::Values(
        Refusal{"WhileTheMachineIsOn", "expand 0 3\n", "with the power off; `off` first"},
        Refusal{"AUnitThatTheDrivesDoNotStore", "off\nexpand 1 3\n", "no drive stores unit 1"},
        Refusal{"AMemberOfTheUnit", "off\nexpand 0 2\n", "the drive in bay 2 belongs to unit 0"},
        Refusal{"AnEmptyBay", "off\nexpand 0 5\n", "bay 5 holds no drive; insert"},
        Refusal{"ADriveThatTheConfigurationHasNotSeen", "off\npull 3\ninsert 3 other blocks=98304\nexpand 0 3\n",
                "does not know the drive in bay 3; have it in its bay for an `on` and an `off` first"},
        Refusal{"ADriveTooSmall", "off\nexpand 0 4\n", "the drive in bay 4 is too small"},
        Refusal{"AMirror", "delete 0\ncreate 0 1 0,1\noff\nexpand 0 2\n", "is not striped RAID 0, 4 or 5"},
        Refusal{"ASecondExpansion", "off\nexpand 0 3\nexpand 0 4\n", "a unit waits to be expanded already"}),
    [](const testing::TestParamInfo<Refusal>& refused) { return std::string(refused.param.name); });

} // namespace
