// SAS faults that a script sets up at the point where they matter: an adapter fault or hang met as the machine starts,
// an IOC fault or a pull that lands among the host's writes, a drive that answers nothing until told otherwise, a
// sense code with its qualifier, and the board's other variant. Every command the host gave ends well.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <random>

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;

using test::qxrun_detail::read_file;

// RAID 5 volume 0 made on bays 0 to 2 and data.bin written to it, then the machine switched off.
const std::string WRITTEN_RAID5 = "on\ncreate 0 5 0,1,2 strip=16\nwrite 0 0 data.bin\noff\n";
// The machine started again, and volume 0 shown.
const std::string STARTED = "on\nstatus 0\n";

// Random blocks in `data.bin` of the folder.
std::string random_data(const test::QxrunFolder& folder, unsigned blocks, unsigned seed)
{
    std::mt19937 random(seed);
    std::string data(blocks * 512, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    test::qxrun_detail::write_file(folder.path() / "data.bin", data);
    return data;
}

bool any_line_has(const test::QxrunRun& run, const std::string& first, const std::string& second)
{
    return std::ranges::any_of(run.lines(), [&](const std::string& line) {
        return line.find(first) != std::string::npos && line.find(second) != std::string::npos;
    });
}

// Given with the machine off, an IOC fault and an IDENTIFY that the IOC never answers are met as the machine starts:
// the fault is recovered, and the SATA drive whose IDENTIFY hangs holds up none of the SAS drives, whose volume is
// there with its data.
TEST(QxrunSasStart, FaultsGivenWhileOffAreMetAsTheMachineStarts)
{
    const test::QxrunFolder folder;
    const std::string data = random_data(folder, 64, 3);
    const test::QxrunRun run =
        folder.run_script(test::insert_drives({0, 1, 2}, "sas") + test::insert_drives({3}) + "adapter fault 2613\n" +
                              WRITTEN_RAID5 + "adapter hang 1c 1000\n" + STARTED + "read 0 0 64 back.bin\n",
                          {"--board", "sas"});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_EQ(answers.size(), 14u); // and the closing `off`
    EXPECT_THAT(answers[5].lines, Contains("PAL Shim: F/W Fault - Code 2613"));
    EXPECT_THAT(answers[5].lines, Contains("Start Up Complete"));
    const std::vector<std::string>& second_start = answers[10].lines;
    EXPECT_THAT(second_start, Contains("PAL Shim Init: mapping event process timeout"));
    EXPECT_THAT(second_start, Contains(HasSubstr("PAL Shim: ATA Identify never answered")));
    EXPECT_THAT(second_start, Contains("Total Discovered   SAS Devices =    3"));
    EXPECT_THAT(second_start, Contains("Total Discovered  SATA Devices =    1"));
    EXPECT_EQ(answers[11].closing, "ok state=OK");
    EXPECT_TRUE(read_file(folder.path() / "back.bin") == data);
}

// An IOC fault that lands as the host sees its third write through finds writes still in the adapter: they are
// sent again once it is rebuilt, every command ends well, and neither volume loses a drive.
TEST(QxrunSasUnderLoad, IocFaultAmongTheWritesIsRecoveredWithEveryCommandGood)
{
    const test::QxrunFolder folder;
    const std::string data = random_data(folder, 8192, 5);
    const test::QxrunRun run = folder.run_script(test::insert_drives({0, 1, 2}, "sas") + test::insert_drives({3, 4}) +
                                                     "on\n"
                                                     "create 0 5 0,1,2 strip=16\n"
                                                     "create 1 1 3,4 strip=0\n"
                                                     "adapter fault 2610 done 3\n"
                                                     "write 0 0 data.bin\n"
                                                     "status 0\n"
                                                     "status 1\n"
                                                     "read 0 0 8192 back.bin\n"
                                                     "serial\n",
                                                 {"--board", "sas"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.lines(), Contains("  PAL Shim: F/W Fault - Code 2610"));
    EXPECT_TRUE(any_line_has(run, "Fatal", "Op=2a")) << "no write was in the adapter as it faulted";
    EXPECT_THAT(run.output, Not(HasSubstr("Fail device")));
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_EQ(answers.size(), 15u); // and the closing `off`
    EXPECT_EQ(answers[10].closing, "ok state=OK");
    EXPECT_EQ(answers[11].closing, "ok state=OK");
    EXPECT_TRUE(read_file(folder.path() / "back.bin") == data);
}

// On a slow drive, the IOC faults again as each of the first five writes ends, while the writes that it lost are
// still in it: they are sent as often as it takes, and the only drive of a RAID 0 is neither reset nor failed.
TEST(QxrunSasUnderLoad, IocFaultsInARowOnASlowDriveCostTheDriveNothing)
{
    const test::QxrunFolder folder;
    const std::string data = random_data(folder, 4096, 7);
    std::string script = "insert 0 d0 sas blocks=70000 latency=20\n"
                         "on\n"
                         "create 0 0 0 strip=16\n";
    for (int n = 1; n <= 5; n++)
        script += "adapter fault 140" + std::to_string(n - 1) + " done " + std::to_string(n) + "\n";
    script += "write 0 0 data.bin\n"
              "status 0\n"
              "read 0 0 4096 back.bin\n"
              "serial\n";
    const test::QxrunRun run = folder.run_script(script, {"--board", "sas"});
    ASSERT_EQ(run.status, 0) << run.output;
    for (const char* code : {"1400", "1401", "1402", "1403", "1404"})
        EXPECT_THAT(run.lines(), Contains(std::string("  PAL Shim: F/W Fault - Code ") + code));
    EXPECT_TRUE(any_line_has(run, "Fatal", "Op=2a")) << "no write was in the adapter as it faulted";
    EXPECT_THAT(run.output, Not(HasSubstr("PALResetDevice")));
    EXPECT_THAT(run.output, Not(HasSubstr("Fail device")));
    EXPECT_THAT(run.lines(), Contains("ok state=OK"));
    EXPECT_TRUE(read_file(folder.path() / "back.bin") == data);
}

// A member pulled among the writes, by count and by time, is failed; the volume goes on degraded with every command
// good and holds the data.
TEST(QxrunSasUnderLoad, MemberPulledAmongTheWritesIsFailed)
{
    for (const char* trigger : {"done 5", "after 0.02"}) {
        SCOPED_TRACE(trigger);
        const test::QxrunFolder folder;
        const std::string data = random_data(folder, 8192, 9);
        const test::QxrunRun run = folder.run_script(test::insert_drives({0, 1, 2, 3}, "sas") +
                                                         "on\n"
                                                         "create 0 5 0,1,2,3 strip=16\n"
                                                         "pull 2 " +
                                                         std::string(trigger) +
                                                         "\n"
                                                         "write 0 0 data.bin\n"
                                                         "status 0\n"
                                                         "status\n"
                                                         "read 0 0 8192 back.bin\n"
                                                         "serial\n",
                                                     {"--board", "sas"});
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(any_line_has(run, "D002", "Op=2a")) << "no write to the drive was under way as it went";
        EXPECT_THAT(run.lines(), Contains(HasSubstr("Fail device: D002")));
        EXPECT_THAT(run.lines(), Contains("ok state=DEGRADED"));
        EXPECT_THAT(run.lines(), Contains("  2    -      -       empty; member of U00, failed"));
        EXPECT_TRUE(read_file(folder.path() / "back.bin") == data);
    }
}

// A SATA member that answers nothing from start-up on holds up no other drive: the volume waits for it; once it
// answers again the volume is whole, with its data.
TEST(QxrunSasHang, MemberThatNeverAnswersAtStartHoldsUpNoOther)
{
    const test::QxrunFolder folder;
    const std::string data = random_data(folder, 64, 11);
    const test::QxrunRun run = folder.run_script(test::insert_drives({0, 1, 2}) + WRITTEN_RAID5 + "hang 1 all\n" +
                                                     STARTED + "off\nhang 1 off\n" + STARTED + "read 0 0 64 back.bin\n",
                                                 {"--board", "sas"});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_EQ(answers.size(), 16u); // and the closing `off`
    EXPECT_THAT(answers[8].lines, Contains("  U00 from 3 drives: D000  D001[F] D002"));
    EXPECT_EQ(answers[9].closing, "ok state=LOOSE_CABLE");
    EXPECT_EQ(answers[13].closing, "ok state=OK");
    EXPECT_TRUE(read_file(folder.path() / "back.bin") == data);
}

// A SATA member that hangs as the IOC faults gives the rebuilt IOC no IDENTIFY, and is failed as that member once
// its commands time out; the volume goes on degraded with its data. And a drive put in while the IOC's rebuild waits
// at length on a hung drive is brought up once the IOC is back, and takes a volume.
TEST(QxrunSasHang, DrivesThatHangAsTheIocFaults)
{
    const test::QxrunFolder member;
    const std::string data = random_data(member, 4096, 13);
    const test::QxrunRun failed = member.run_script(test::insert_drives({0, 1, 2, 3}) + "on\n"
                                                                                        "create 0 5 0,1,2,3 strip=16\n"
                                                                                        "write 0 0 data.bin\n"
                                                                                        "hang 1 all\n"
                                                                                        "adapter fault 1a5d\n"
                                                                                        "write 0 0 data.bin\n"
                                                                                        "read 0 0 4096 back.bin\n"
                                                                                        "status 0\n"
                                                                                        "serial\n",
                                                    {"--board", "sas"});
    ASSERT_EQ(failed.status, 0) << failed.output;
    EXPECT_THAT(failed.lines(), Contains(HasSubstr("PAL Shim: ATA Identify failed 5 retries")));
    EXPECT_THAT(failed.lines(), Contains(HasSubstr("Fail device: D001")));
    EXPECT_THAT(failed.output, Not(HasSubstr("Hot-added device moved")));
    EXPECT_THAT(failed.lines(), Contains("ok state=DEGRADED"));
    EXPECT_TRUE(read_file(member.path() / "back.bin") == data);

    const test::QxrunFolder put_in;
    const std::string more = random_data(put_in, 64, 15);
    const test::QxrunRun brought_up = put_in.run_script(test::insert_drives({0, 1}, "sas") + test::insert_drives({2}) +
                                                            "on\n"
                                                            "create 0 1 0,1 strip=0\n"
                                                            "write 0 0 data.bin\n"
                                                            "insert 4 d4 blocks=70000\n"
                                                            "wait 0.03\n"
                                                            "hang 2 all\n"
                                                            "adapter fault 1c14\n"
                                                            "wait 120\n"
                                                            "create 1 0 4 strip=16\n"
                                                            "status 0\n"
                                                            "read 0 0 64 back.bin\n"
                                                            "serial\n",
                                                        {"--board", "sas"});
    ASSERT_EQ(brought_up.status, 0) << brought_up.output;
    EXPECT_THAT(brought_up.lines(), Contains("  PAL Shim: F/W Fault - Code 1c14"));
    EXPECT_THAT(brought_up.lines(), Contains(HasSubstr("IO_FREEZE timeout")));
    EXPECT_THAT(brought_up.lines(), Contains("ok state=OK"));
    EXPECT_TRUE(read_file(put_in.path() / "back.bin") == more);
}

// A SAS drive's chosen failure carries the additional sense code's qualifier, which the controller reports.
TEST(QxrunSasSense, FailureCarriesTheQualifier)
{
    const test::QxrunFolder folder;
    const test::QxrunRun run =
        folder.run_script(test::insert_drives({0}, "sas") + "fail 0 0b 4703\non\n", {"--board", "sas"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(any_line_has(run, "D000", "KCQ=B:47:03")) << run.output;
}

// The board's other variant starts with its drives, and its id is the one the controller reads.
TEST(QxrunSasVariant, OtherVariantStartsWithItsDrives)
{
    const test::QxrunFolder folder;
    const test::QxrunRun run = folder.run_script("insert 5 a sas blocks=70000\n"
                                                 "insert 6 b blocks=70000\n"
                                                 "on\n"
                                                 "log\n"
                                                 "mpt info\n",
                                                 {"--board", "sas", "--sas-subsystem", "0047"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.lines(), Contains("  Start Up Complete"));
    EXPECT_THAT(run.lines(), Contains("  Total Discovered   SAS Devices =    1"));
    EXPECT_THAT(run.lines(), Contains("  Total Discovered  SATA Devices =    1"));
    EXPECT_TRUE(any_line_has(run, "qxtav_init_one", "board_id is 0x471f7a")) << run.output;
    EXPECT_EQ(test::field_of(test::answers_of(run).at(4).closing, "subsystem"), "0x0047");

    const test::QxrunRun refused = folder.run({"--board", "sata", "--sas-subsystem", "0047"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.output, HasSubstr("--sas-subsystem is a SAS board's"));
}

// What cannot be done is refused, with what to do, and standard input goes on after each refusal.
TEST(QxrunSasRefusals, FaultsThatCannotBeSetAreRefused)
{
    const test::QxrunFolder folder;
    const test::QxrunRun run =
        folder.run({"--board", "sas"}, test::insert_drives({0}, "sas") + test::insert_drives({1}) +
                                           "adapter fault 2610 after 1\n"
                                           "pull 0 after 1\n"
                                           "adapter reset\n"
                                           "pull 3 done 2\n"
                                           "pull 0 done 0\n"
                                           "pull 0 soon\n"
                                           "hang 0 sometimes\n"
                                           "fail 0 0b 470301\n"
                                           "fail 1 51 0404\n"
                                           "insert 2 d2 latency=0\n");
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    ASSERT_EQ(answers.size(), 12u); // the machine stays off
    EXPECT_THAT(answers[2].closing, HasSubstr("error: the machine is off, and SECONDS pass only while it runs"));
    EXPECT_THAT(answers[3].closing, HasSubstr("error: the machine is off, and SECONDS pass only while it runs"));
    EXPECT_THAT(answers[4].closing, HasSubstr("error: the machine is off, and the adapter boots afresh"));
    EXPECT_THAT(answers[5].closing, HasSubstr("error: bay 3 is empty"));
    EXPECT_THAT(answers[6].closing, HasSubstr("error: N counts host commands from 1"));
    EXPECT_THAT(answers[7].closing, HasSubstr("not at `soon`"));
    EXPECT_THAT(answers[8].closing, HasSubstr("N, all or off, not `sometimes`"));
    EXPECT_THAT(answers[9].closing, HasSubstr("with its qualifier as a second byte"));
    EXPECT_THAT(answers[10].closing, HasSubstr("error: ERROR is one byte in hex"));
    EXPECT_THAT(answers[11].closing, HasSubstr("error: latency= is 1 to 60000 milliseconds"));

    const test::QxrunRun sata = folder.run({}, "adapter fault 2610\n");
    EXPECT_THAT(sata.output, HasSubstr("error: this board has no SAS adapter; start qxrun with --board sas"));
}

} // namespace
