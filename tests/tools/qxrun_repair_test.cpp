// qxrun and an unreadable block: a script spoils a block of a member, reads the volume, and finds its data intact and
// the block readable again from the drive itself, in the raw image and through a pass-through read.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <random>

namespace {

using testing::AllOf;
using testing::Contains;
using testing::HasSubstr;
using testing::StartsWith;

constexpr size_t BLOCK = 512;
constexpr uint64_t SPOILED_BLOCK = 5; // in the first strip, at the same block of the member that holds it

using test::qxrun_detail::read_file;

std::string block_of(const std::string& bytes, uint64_t block)
{
    return bytes.substr(block * BLOCK, BLOCK);
}

std::string drive_address(uint32_t bay)
{
    return "000000000000" + test::hex_of(std::string(1, static_cast<char>(bay))) + "01";
}

struct RepairLevel {
    const char* name;
    const char* create;
    std::vector<uint32_t> bays;
};

std::string drive_name(uint32_t bay)
{
    return std::string(1, static_cast<char>('a' + bay));
}

class QxrunRepair : public testing::TestWithParam<RepairLevel> {
protected:
    std::string images(const std::string& name) const { return read_file(folder_.path() / "images" / (name + ".img")); }

    // 64 blocks of the seed's random bytes, also in the folder's file "data".
    std::string write_data(unsigned seed) const
    {
        std::mt19937 random(seed);
        std::string data(64 * BLOCK, '\0');
        for (char& c : data)
            c = static_cast<char>(random());
        test::qxrun_detail::write_file(folder_.path() / "data", data);
        return data;
    }

    static std::string inserts_of(const RepairLevel& level)
    {
        std::string lines;
        for (uint32_t bay : level.bays)
            lines += "insert " + std::to_string(bay) + " " + drive_name(bay) + " blocks=70000\n";
        return lines;
    }

    test::QxrunFolder folder_;
};

TEST_P(QxrunRepair, AnUnreadableBlockIsServedFromRedundancyAndRepairedOnTheDrive)
{
    const RepairLevel& level = GetParam();
    const std::string data = write_data(11);
    const std::string inserts = inserts_of(level);
    const test::QxrunRun made =
        folder_.run_script(inserts + "on\n" + level.create + "\nwrite 0 0 data\noff\n", {"--dir", "images"});
    ASSERT_EQ(made.status, 0) << made.output;

    // The member whose own block holds the volume's block.
    uint32_t holder = 0;
    bool found = false;
    for (uint32_t bay : level.bays) {
        if (!found && block_of(images(drive_name(bay)), SPOILED_BLOCK) == block_of(data, SPOILED_BLOCK)) {
            holder = bay;
            found = true;
        }
    }
    ASSERT_TRUE(found);

    // A mirror balances its reads over both copies, so the volume is read a few times.
    std::string reads;
    for (int i = 0; i < 4; i++)
        reads += "read 0 0 16 back\n";
    const std::string block_cdb = "28000000000" + std::to_string(SPOILED_BLOCK) + "00000100";
    const test::QxrunRun run = folder_.run_script(
        inserts + "on\nspoil " + std::to_string(holder) + " " + std::to_string(SPOILED_BLOCK) + "\n" + reads +
            "status 0\n" + "passthru " + drive_address(holder) + " " + block_cdb + " in=512\noff\n",
        {"--dir", "images"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read_file(folder_.path() / "back"), data.substr(0, 16 * BLOCK));
    EXPECT_THAT(run.lines(), Contains("ok state=OK"));
    EXPECT_THAT(run.lines(), Contains(AllOf(StartsWith("ok status=0 "),
                                            HasSubstr("data=" + test::hex_of(block_of(data, SPOILED_BLOCK))))))
        << run.output;
    EXPECT_EQ(block_of(images(drive_name(holder)), SPOILED_BLOCK), block_of(data, SPOILED_BLOCK));
}

// A read that meets a flaw showing once on a member is served from redundancy, and the member stays in the volume.
TEST_P(QxrunRepair, AMediumErrorThatShowsOnceIsServedAndLeavesTheVolumeWhole)
{
    const RepairLevel& level = GetParam();
    const std::string data = write_data(12);
    const std::string inserts = inserts_of(level);
    // The volume's blocks are read a few times, for a mirror balances its reads over both copies.
    std::string reads;
    for (int i = 0; i < 4; i++)
        reads += "read 0 0 64 back\n";
    const test::QxrunRun run =
        folder_.run_script(inserts + "on\n" + level.create + "\nwrite 0 0 data\nmisread " +
                               std::to_string(level.bays[0]) + " 0 1000\n" + reads + "status 0\nserial\noff\n",
                           {"--dir", "images"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read_file(folder_.path() / "back"), data);
    EXPECT_THAT(run.lines(), Contains("ok state=OK")) << run.output;
    EXPECT_THAT(run.output, HasSubstr("Logging media error, D000")) << run.output;
}

// A RAID 5 volume of three SAS drives without its member in bay 1, which holds the second strip of the first row; bay
// 2 holds the row's parity. A read of the lost strip meets a flaw of the parity drive at the block under volume block
// 74, which shows once: that block cannot be served, and the controller takes the parity block for unreadable. A write
// of the first strip then changes the row, and the parity under block 74 cannot be made again, with neither the lost
// strip nor the old parity to make it from. After a restart, which forgets what the controller had seen of the drive,
// block 74 is still answered with a medium error, never with the first strip's new data XOR the old parity.
TEST(QxrunLostParity, AParityBlockThatCouldNotBeMadeAgainStaysUnreadableAfterARestart)
{
    const test::QxrunFolder folder;
    const std::string first(16 * BLOCK, '\xB2');
    const std::string second(16 * BLOCK, '\xA1');
    test::qxrun_detail::write_file(folder.path() / "first", first);
    test::qxrun_detail::write_file(folder.path() / "second", second);
    const std::string read_block_74 = "scsi 0 28000000004a00000100 in=512\n";
    const test::QxrunRun run = folder.run_script(test::insert_drives({0, 1, 2}, "sas") +
                                                     "on\n"
                                                     "create 0 5 0,1,2 strip=64\n"
                                                     "pull 1\n"
                                                     "wait 5\n"
                                                     "status 0\n"
                                                     "write 0 64 second\n"
                                                     "misread 2 10\n" +
                                                     read_block_74 +
                                                     "write 0 0 first\n"
                                                     "off\n"
                                                     "on\n" +
                                                     read_block_74 +
                                                     "read 0 0 16 first_back\n"
                                                     "read 0 64 10 second_head\n"
                                                     "read 0 75 5 second_tail\n"
                                                     "off\n",
                                                 {"--board", "sas"});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_EQ(answers.size(), 19u) << run.output;
    ASSERT_EQ(answers[7].closing, "ok state=DEGRADED") << run.output;

    // Before the restart, and after it.
    for (const size_t read : {10, 14}) {
        const std::string& closing = answers[read].closing;
        EXPECT_EQ(test::field_of(closing, "result"), "2") << closing;
        EXPECT_EQ(test::field_of(closing, "sense").substr(4, 2), "03") << closing;
    }
    EXPECT_EQ(read_file(folder.path() / "first_back"), first);
    EXPECT_EQ(read_file(folder.path() / "second_head"), second.substr(0, 10 * BLOCK));
    EXPECT_EQ(read_file(folder.path() / "second_tail"), second.substr(11 * BLOCK, 5 * BLOCK));
}

INSTANTIATE_TEST_SUITE_P(Levels, QxrunRepair,
                         testing::Values(RepairLevel{"raid5", "create 0 5 0,1,2 strip=16", {0, 1, 2}},
                                         RepairLevel{"raid1", "create 0 1 0,1 strip=16", {0, 1}}),
                         [](const testing::TestParamInfo<RepairLevel>& level) { return level.param.name; });

} // namespace
