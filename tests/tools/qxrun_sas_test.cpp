// The SAS board through qxrun: a volume of each level on SAS drives keeps what was written through an orderly off and
// on and through a cut, and the same script on the SATA board's drives gives the same data.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <random>

namespace {

using testing::Contains;

using test::qxrun_detail::read_file;

struct level_case {
    const char* name;
    const char* level;
    unsigned drives;
};

void PrintTo(const level_case& c, std::ostream* out)
{
    *out << c.name;
}

constexpr unsigned DATA_BLOCKS = 2048;

class QxrunSas : public testing::TestWithParam<level_case> {
protected:
    // The script of the test, with SAS drives or with the board's own.
    static std::string script(bool sas)
    {
        const level_case& c = GetParam();
        std::string text;
        std::string bays;
        for (unsigned bay = 0; bay < c.drives; bay++) {
            text += "insert " + std::to_string(bay) + " d" + std::to_string(bay) + " blocks=70000" +
                    (sas ? " sas" : "") + "\n";
            bays += (bay ? "," : "") + std::to_string(bay);
        }
        const std::string count = std::to_string(DATA_BLOCKS);
        text += "on\n"
                "create 0 " +
                std::string(c.level) + " " + bays +
                " strip=16\n"
                "write 0 0 data.bin\n"
                "read 0 0 " +
                count +
                " back1.bin\n"
                "off\n"
                "on\n"
                "read 0 0 " +
                count +
                " back2.bin\n"
                "cut\n"
                "on\n"
                "status 0\n"
                "read 0 0 " +
                count + " back3.bin\n";
        return text;
    }

    test::QxrunFolder sas_;
    test::QxrunFolder sata_;
};

INSTANTIATE_TEST_SUITE_P(Levels, QxrunSas,
                         testing::Values(level_case{"raid0", "0", 2}, level_case{"raid1", "1", 2},
                                         level_case{"raid1x3", "1x3", 3}, level_case{"raid4", "4", 3},
                                         level_case{"raid5", "5", 3}, level_case{"raid5plus1", "5+1", 6}),
                         [](const testing::TestParamInfo<level_case>& param) { return param.param.name; });

TEST_P(QxrunSas, VolumeKeepsItsDataThroughOffOnAndCutAsOnTheSataBoard)
{
    std::mt19937 random(11);
    std::string data(DATA_BLOCKS * 512, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    for (const test::QxrunFolder* folder : {&sas_, &sata_})
        test::qxrun_detail::write_file(folder->path() / "data.bin", data);

    const test::QxrunRun sas = sas_.run_script(script(true), {"--board", "sas"});
    ASSERT_EQ(sas.status, 0) << sas.output;
    EXPECT_THAT(sas.lines(), Contains("  Start Up Complete"));
    EXPECT_THAT(sas.lines(), Contains("ok state=OK"));
    const test::QxrunRun sata = sata_.run_script(script(false), {"--board", "sata"});
    ASSERT_EQ(sata.status, 0) << sata.output;

    for (const char* name : {"back1.bin", "back2.bin", "back3.bin"}) {
        const std::string back = read_file(sas_.path() / name);
        EXPECT_TRUE(back == data) << name << " on the SAS board";
        EXPECT_TRUE(back == read_file(sata_.path() / name)) << name << " differs between the boards";
    }
}

// The SAS faults that a script sets up: a SAS drive's command failed with a sense key and an additional sense code
// (MEDIUM ERROR, unrecovered read error), an IOC fault, a reset of the adapter's own, and reads that the adapter
// refuses as busy. A mirror reads back its data through each, and stays OK.
TEST(QxrunSasFaults, AMirrorReadsThroughDriveAndAdapterFaults)
{
    const test::QxrunFolder folder;
    std::mt19937 random(17);
    std::string data(32 * 512, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    test::qxrun_detail::write_file(folder.path() / "data.bin", data);
    const test::QxrunRun run = folder.run_script("insert 0 s0 sas blocks=70000\n"
                                                 "insert 1 s1 sas blocks=70000\n"
                                                 "on\n"
                                                 "create 0 1 0,1 strip=16\n"
                                                 "write 0 0 data.bin\n"
                                                 "fail 0 03 11\n"
                                                 "fail 1 03 11\n"
                                                 "read 0 0 32 a.bin\n"
                                                 "adapter fault 2612\n"
                                                 "read 0 0 32 b.bin\n"
                                                 "adapter reset\n"
                                                 "read 0 0 32 c.bin\n"
                                                 "adapter refuse 00 0002 2\n"
                                                 "read 0 0 32 d.bin\n"
                                                 "status 0\n"
                                                 "serial\n",
                                                 {"--board", "sas"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, testing::HasSubstr("KCQ=3:11:00"));
    EXPECT_THAT(run.lines(), Contains("  PAL Shim: F/W Fault - Code 2612"));
    EXPECT_THAT(run.output, testing::HasSubstr("Op=28 PLErr=02 IopErr=04")); // a read refused as busy
    EXPECT_THAT(run.lines(), Contains("ok state=OK"));
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"})
        EXPECT_TRUE(read_file(folder.path() / name) == data) << name;
}

// A rebuild that meets an unreadable block on its only source sends the SAS drive REZERO UNIT before it tries again.
// The drive answers it, as a current drive does: the controller logs no failed command for it, and the rebuild ends.
TEST(QxrunSasFaults, ARebuildPastAnUnreadableBlockHasTheDriveRezeroed)
{
    const test::QxrunFolder folder;
    test::qxrun_detail::write_file(folder.path() / "data.bin", std::string(64 * 512, 'r'));
    const test::QxrunRun run = folder.run_script("insert 0 s0 sas blocks=70000\n"
                                                 "insert 1 s1 sas blocks=70000\n"
                                                 "insert 2 s2 sas blocks=70000\n"
                                                 "on\n"
                                                 "create 0 1 0,1 spare=2\n"
                                                 "write 0 0 data.bin\n"
                                                 "trace 0 on\n"
                                                 "misread 0 40\n"
                                                 "pull 1\n"
                                                 "wait 120\n"
                                                 "status 0\n"
                                                 "trace 0 show\n"
                                                 "serial\n",
                                                 {"--board", "sas"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.lines(), Contains(testing::StartsWith("  scsi opcode=01 "))) << run.output;
    EXPECT_THAT(run.output, testing::Not(testing::HasSubstr(" Op=01 "))) << "a failed REZERO UNIT";
    EXPECT_THAT(run.lines(), Contains("  Ending rebuild U00 D002 status=0x0"));
    EXPECT_THAT(run.lines(), Contains("ok state=OK"));
}

// With --shared-line the SAS adapter offers no MSI-X, and the controller serves its volume on the shared line; the
// option is a SAS board's.
TEST(QxrunSasSharedLine, AVolumeKeepsItsDataOnTheSharedLine)
{
    const test::QxrunFolder folder;
    std::mt19937 random(13);
    std::string data(DATA_BLOCKS * 512, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    test::qxrun_detail::write_file(folder.path() / "data.bin", data);
    const test::QxrunRun run = folder.run_script("insert 0 d0 blocks=70000 sas\n"
                                                 "insert 1 d1 blocks=70000 sas\n"
                                                 "insert 2 d2 blocks=70000\n"
                                                 "on\n"
                                                 "create 0 1 0,1 strip=16\n"
                                                 "write 0 0 data.bin\n"
                                                 "read 0 0 2048 back.bin\n"
                                                 "log\n",
                                                 {"--board", "sas", "--shared-line"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, testing::HasSubstr("MSIX not supported on this Dynamic Corvane controller, using IOAPIC"));
    EXPECT_TRUE(read_file(folder.path() / "back.bin") == data);

    const test::QxrunRun refused = folder.run({"--board", "sata", "--shared-line"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.output, testing::HasSubstr("--shared-line is a SAS board's"));
}

} // namespace
