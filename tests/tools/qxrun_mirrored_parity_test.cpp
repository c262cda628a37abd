// RAID 5+1 from outside, before its scan has made its two copies alike: a new volume over drives that hold what an
// earlier volume left on them, written in small pieces, then read with members lost inside its redundancy.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <random>

namespace {

using test::qxrun_detail::read_file;
using test::qxrun_detail::write_file;

constexpr unsigned STRIP = 16;
constexpr unsigned ROWS = 20;
constexpr unsigned PIECE = 4; // blocks of each write
// Three drives a copy: two data strips and the parity in each row, whose parity lies on the last member of the copy in
// rows 0, 3, 6 ..., with data strip 0 on the first member and strip 1 on the second.
constexpr unsigned DATA_STRIPS = 2;
// A row that the scan has not reached, with data strip 0 on the first member.
constexpr unsigned FIRST_READ_ROW = 18;

std::string random_bytes(std::mt19937& random, size_t size)
{
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// A piece of data strip `strip` of row `row`: 3 blocks into strip 0, 9 into strip 1, so that the write reads the other
// data strip over the same blocks for its parity.
unsigned piece_block(unsigned row, unsigned strip)
{
    return row * STRIP * DATA_STRIPS + strip * STRIP + (strip == 0 ? 3 : 9);
}

std::string piece_name(unsigned row, unsigned strip)
{
    return "w" + std::to_string(row) + "_" + std::to_string(strip);
}

struct Loss {
    const char* name;
    std::string pulls; // script lines
};

class QxrunMirroredParityBeforeItsScan : public testing::TestWithParam<Loss> {
protected:
    test::QxrunFolder folder_;
};

TEST_P(QxrunMirroredParityBeforeItsScan, ReadsBackEveryPieceWrittenWithMembersLost)
{
    std::mt19937 random(51);
    // What a RAID 0 volume over the six drives left on them, different on every drive.
    write_file(folder_.path() / "old", random_bytes(random, size_t{ROWS} * 6 * STRIP * 512));
    std::string script = test::insert_drives({0, 1, 2, 3, 4, 5}) + "on\n"
                                                                   "create 0 0 0,1,2,3,4,5 strip=16\n"
                                                                   "write 0 0 old\n"
                                                                   "delete 0\n"
                                                                   "create 0 5+1 0,1,2,3,4,5 strip=16\n";
    for (unsigned row = 0; row < ROWS; row++) {
        for (unsigned strip = 0; strip < DATA_STRIPS; strip++) {
            write_file(folder_.path() / piece_name(row, strip), random_bytes(random, size_t{PIECE} * 512));
            script += "write 0 " + std::to_string(piece_block(row, strip)) + " " + piece_name(row, strip) + "\n";
        }
    }
    script += GetParam().pulls;
    // The first read of the row whose strip is on the lost pair is the one that each member's copy serves first.
    script += "read 0 " + std::to_string(piece_block(FIRST_READ_ROW, 0)) + " 4 first\n";
    for (unsigned row = 0; row < ROWS; row++) {
        for (unsigned strip = 0; strip < DATA_STRIPS; strip++)
            script += "read 0 " + std::to_string(piece_block(row, strip)) + " 4 back_" + piece_name(row, strip) + "\n";
    }
    script += "status 0\n";

    const test::QxrunRun run = folder_.run_script(script);
    ASSERT_EQ(run.status, 0) << run.output;
    std::vector<std::string> closings;
    for (const test::QxrunAnswer& answer : test::answers_of(run))
        closings.push_back(answer.closing);
    EXPECT_THAT(closings, testing::Contains("ok state=DEGRADED")) << run.output;
    const auto same = [&](const std::string& back, unsigned row, unsigned strip) {
        return read_file(folder_.path() / back) == read_file(folder_.path() / piece_name(row, strip));
    };
    EXPECT_TRUE(same("first", FIRST_READ_ROW, 0)) << "the first read, at block " << piece_block(FIRST_READ_ROW, 0);
    for (unsigned row = 0; row < ROWS; row++) {
        for (unsigned strip = 0; strip < DATA_STRIPS; strip++)
            EXPECT_TRUE(same("back_" + piece_name(row, strip), row, strip))
                << "the piece at block " << piece_block(row, strip);
    }
}

// The first member's pair, and with it the second member of the first copy: its strips are then read from the second
// copy alone.
INSTANTIATE_TEST_SUITE_P(Losses, QxrunMirroredParityBeforeItsScan,
                         testing::Values(Loss{"OneDriveOfEachCopy", "pull 0\npull 3\n"},
                                         Loss{"APairAndADriveOfTheFirstCopy", "pull 0\npull 3\npull 1\n"}),
                         [](const testing::TestParamInfo<Loss>& loss) { return std::string(loss.param.name); });

// A whole pair lost before the scan, and a spare rebuilt in its first member's place, from the first copy. The host
// writes a row's other data strip just as the rebuild has made the row: the write's parity needs the pair's strip,
// which the spare does not yet serve, and the strip is regenerated. It must be the strip that the rebuild made, or the
// row's parity no longer fits its data: once the written strip's own pair is lost in turn, the written blocks are
// regenerated from that parity. The moment of the write is taken at several points of the rebuild's first stretch.
class QxrunMirroredParityRebuiltBeforeItsScan : public testing::TestWithParam<const char*> {
protected:
    test::QxrunFolder folder_;
};

TEST_P(QxrunMirroredParityRebuiltBeforeItsScan, AWriteBesideTheRebuiltStripReadsBackWithItsOwnPairLost)
{
    std::mt19937 random(52);
    write_file(folder_.path() / "old", random_bytes(random, size_t{ROWS} * 6 * STRIP * 512));
    write_file(folder_.path() / "mark", random_bytes(random, size_t{PIECE} * 512));
    write_file(folder_.path() / "piece", random_bytes(random, size_t{PIECE} * 512));
    // Row 2: its parity on the first member of each copy, data strip 0 on the lost pair, strip 1 on the third member.
    const std::string piece_at = std::to_string(piece_block(2, 1));
    std::string script = test::insert_drives({0, 1, 2, 3, 4, 5}, "sas");
    // The spare writes slowly, so that the rebuild's first stretch lasts.
    script += "insert 6 d6 blocks=70000 sas latency=300\n"
              "on\n"
              "create 0 0 0,1,2,3,4,5 strip=16\n"
              "write 0 0 old\n"
              "delete 0\n"
              "create 0 5+1 0,1,2,3,4,5 spare=6 strip=16\n"
              "pull 1\n"
              "pull 4\n"
              // A block of the same zone, so that the rebuild does not pass the rows over as never written.
              "write 0 900 mark\n";
    script += "wait " + std::string(GetParam()) + "\n";
    script += "write 0 " + piece_at + " piece\n";
    script += "wait 60\n"
              "pull 2\n"
              "pull 5\n";
    script += "read 0 " + piece_at + " 4 back\n";
    script += "status 0\n";

    const test::QxrunRun run = folder_.run_script(script, {"--board", "sas"});
    ASSERT_EQ(run.status, 0) << run.output;
    std::vector<std::string> closings;
    for (const test::QxrunAnswer& answer : test::answers_of(run))
        closings.push_back(answer.closing);
    EXPECT_THAT(closings, testing::Contains("ok state=DEGRADED")) << run.output;
    EXPECT_TRUE(read_file(folder_.path() / "back") == read_file(folder_.path() / "piece"));
}

INSTANTIATE_TEST_SUITE_P(Moments, QxrunMirroredParityRebuiltBeforeItsScan,
                         testing::Values("1.5", "1.6", "1.7", "1.8", "1.9"),
                         [](const testing::TestParamInfo<const char*>& moment) {
                             std::string name = std::string("After") + moment.param + "s";
                             std::ranges::replace(name, '.', '_');
                             return name;
                         });

} // namespace
