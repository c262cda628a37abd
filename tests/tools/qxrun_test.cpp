// qxrun from outside, as a script or a person uses it: its answers, its refusals and its exit status.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <fstream>

namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

class Qxrun : public testing::Test {
protected:
    test::QxrunFolder folder_;
};

TEST_F(Qxrun, AnswersEachCommandOnceAndSkipsCommentsAndBlankLines)
{
    const test::QxrunRun run = folder_.run_script("# two drives\n"
                                                  "\n"
                                                  "insert 0 a blocks=100   # a small one\n"
                                                  "insert 1 b ssd\n"
                                                  "spoil 0 99\n"
                                                  "pull 1\n"
                                                  "log\n");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.lines(), ElementsAre("ok", "ok", "ok", "ok", "ok"));
}

TEST_F(Qxrun, StopsAScriptAtTheFirstErrorWithStatus1)
{
    const test::QxrunRun run = folder_.run_script("insert 0 a\n"
                                                  "pull 1\n"
                                                  "insert 1 b\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.lines(), ElementsAre("ok", "error: bay 1 is empty; name one that holds a drive"));
}

TEST_F(Qxrun, GoesOnAfterAnErrorOnStandardInputWithoutPrompting)
{
    const test::QxrunRun run = folder_.run({}, "pull 1\ninsert 1 b\nwait 1\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.lines(), ElementsAre(StartsWith("error: "), "ok", "error: the machine is off; switch it on first"));
}

TEST_F(Qxrun, PromptsAtATerminal)
{
    const test::QxrunRun run = folder_.run_at_terminal("insert 0 a\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "qxrun> ok\nqxrun> \n");
}

TEST_F(Qxrun, RefusesWhatItCannotReadAndSaysWhatToDo)
{
    struct Case {
        std::string line;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"frobnicate", "there is no command `frobnicate`; `help` lists them"},
        {"insert", "BAY is missing; the command is `insert BAY NAME [blocks=N] [ssd] [model=TEXT]"},
        {"insert 6 a", "there is no bay 6; the bays are 0 to 5"},
        {"insert 0 ../a", "a drive's NAME is letters, digits"},
        {"insert 0 a blocks=0", "a drive has at least 1 block"},
        {"insert 0 a blocks=ten", "blocks must be a decimal number from 0 to 281474976710656, not `ten`"},
        {"insert 0 a size=10", "there is no option size= here"},
        {"insert 0 a hdd", "`hdd` is not understood here"},
        {"insert 0 a blocks=1 blocks=2", "blocks= is given twice"},
        {"insert 0 a model=", "model= is 1 to 40 printable characters"},
        {"insert 0 a fw=123456789", "fw= is 1 to 8 printable characters"},
        {"insert 0 a serial=123456789012345678901", "serial= is 1 to 20 printable characters"},
        {"insert 0 a ssd rpm=7200", "an ssd reports no rotation rate of its own"},
        {"insert 0 a rpm=1000", "rpm= is 0 (not reported), 1 (not rotating) or 1025 to 65534"},
        {"insert 0 a rpm=65535", "rpm= is 0 (not reported), 1 (not rotating) or 1025 to 65534"},
        {"insert 0 a ncq=33", "ncq must be a decimal number from 0 to 32"},
        {"insert 0 a logical=1000", "logical= is a power of two from 512 to 4096"},
        {"insert 0 a logical=4096 physical=2048", "physical= is a power of two from 4096 to 65536"},
        {"insert 0 a logical=4096 blocks=7", "at least one logical block of 4096 bytes: blocks=8 or more"},
        {"insert 0 a cache=maybe", "cache= is on or off, not `maybe`"},
        {"hang 0", "bay 0 is empty"},
        {"hang 0 0", "N counts the drive's commands from 1"},
        {"fail 0 51", "ERROR is missing"},
        {"fail 0 5 04", "STATUS must be bytes in hex"},
        {"fail 0 5104 04", "STATUS is one byte in hex"},
        {"fail 0 50 04", "a failing STATUS has its error bit (01) set and its busy bit (80) clear"},
        {"fail 0 d1 04", "a failing STATUS has its error bit (01) set and its busy bit (80) clear"},
        {"trace 0", "on, off or show is missing"},
        {"trace 0 sideways", "trace takes on, off or show, not `sideways`"},
        {"trace 0 show", "bay 0 is empty"},
        {"clock 2031-07-04", "TIME is missing"},
        {"clock 2031-7-4 12:30:00", "DATE is YYYY-MM-DD, not `2031-7-4`"},
        {"clock 2031-02-30 12:30:00", "DATE is a day from 1970-01-01 on, not `2031-02-30`"},
        {"clock 1969-12-31 23:59:59", "DATE is a day from 1970-01-01 on"},
        {"clock 2031-07-04 24:00:00", "TIME is from 00:00:00 to 23:59:59, not `24:00:00`"},
        {"clock 2031-07-04 12:30", "TIME is HH:MM:SS, not `12:30`"},
        {"serial now", "`now` is not understood here"},
        {"pull -1", "BAY must be a decimal number"},
        {"spoil 0 1", "bay 0 is empty"},
        {"misread 0 1", "bay 0 is empty"},
        {"misread 0 1 0", "COUNT is at least one block"},
        {"wait", "SECONDS is missing"},
        {"wait 1.2345", "at most three places after the point"},
        {"wait 1.", "at most three places after the point"},
        {"cut 0", "N counts drive writes from 1"},
        {"cut after 0", "SECONDS counts from now"},
        {"cut after 1 now", "after SECONDS, only `dip` may follow"},
        {"cut after 1 dip", "this board has no cache adapter to ride out a dip"},
        {"cut done 0", "N counts host commands from 1"},
        {"off", "the machine is off already; `on` switches it on"},
        {"log now", "`now` is not understood here"},
        {"scsi 0", "CDB is missing"},
        {"scsi 0 12 in=36 out=00", "moves data one way"},
        {"scsi 0 1", "CDB must be bytes in hex, two digits each and no blanks, not `1`"},
        {"scsi 0 000000000000000000000000000000000000", "a CDB has 1 to 16 bytes"},
        {"passthru 0000 12", "ADDRESS is 8 bytes"},
        {"passthru 0000000000000000 12 in=65536", "in must be a decimal number from 0 to 65535"},
        {"passthru 0000000000000000 12 out=0g", "out must be bytes in hex"},
        {"scsi 0 12 in=36", "the machine is off; switch it on first"},
        {"passthru 0000000000000000 12 in=36", "the machine is off; switch it on first"},
        {"proc", "the machine is off; switch it on first"},
        {"create", "UNIT is missing"},
        {"create 64 5 0,1,2", "UNIT must be a decimal number from 0 to 63"},
        {"create 0 6 0,1,2", "LEVEL is 0, 1, 1x3, 4, 5 or 5+1, not `6`"},
        {"create 0 5 0,1,1", "BAYS names 1 twice"},
        {"create 0 5 0,,1", "BAYS is numbers with commas between them"},
        {"create 0 5 0,1,32", "BAYS must be a decimal number from 0 to 31"},
        {"create 0 5 0,1,2 spare=x", "spare must be a decimal number"},
        {"create 0 5 0,1,2 strip=65536", "strip must be a decimal number from 0 to 65535"},
        {"create 0 5 0,1,2", "the machine is off; switch it on first"},
        {"delete", "UNIT is missing"},
        {"status 0 1", "`1` is not understood here"},
        {"status", "the machine is off; switch it on first"},
        {"write 0 0", "FILE is missing"},
        {"write 0 0 no-such-file", "cannot read no-such-file"},
        {"read 0 0 1 back", "the machine is off; switch it on first"},
        {"proc set x=1 x=2 # the console's words, not qxrun's", "the machine is off; switch it on first"},
    };
    std::string input;
    for (const Case& each : cases)
        input += each.line + "\n";
    const test::QxrunRun run = folder_.run({}, input);
    const std::vector<std::string> lines = run.lines();
    ASSERT_EQ(lines.size(), cases.size()) << run.output;
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_THAT(lines[i], StartsWith("error: ")) << cases[i].line;
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_THAT(lines[i], HasSubstr(cases[i].reason)) << cases[i].line;
}

TEST_F(Qxrun, KeepsDrivesInTheFolderAndFindsThemAgain)
{
    const test::QxrunRun first = folder_.run_script("insert 0 a blocks=100\ninsert 1 b\n", {"--dir", "images"});
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_EQ(std::filesystem::file_size(folder_.path() / "images/a.img"), 100u * 512);

    // An image that exists keeps its size, whatever the insert asks for.
    const test::QxrunRun second =
        folder_.run_script("insert 3 a blocks=7\nspoil 3 99\nspoil 3 100\n", {"--dir", "images"});
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.lines(), ElementsAre("ok", "ok", "error: drive a has 100 blocks; name blocks within it"));
}

// What a drive says of itself is its own from its first insertion on.
TEST_F(Qxrun, RefusesANewIdentityForADriveItKnows)
{
    const test::QxrunRun run = folder_.run_script("insert 0 a model=FIRST\npull 0\ninsert 0 a\npull 0\n"
                                                  "insert 0 a model=SECOND\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.lines(), ElementsAre("ok", "ok", "ok", "ok", StartsWith("error: drive a is known already")));
}

TEST_F(Qxrun, TakesTheSasBoardsAndRefusesUnknownOptions)
{
    for (const char* board : {"sas", "sas+cache"}) {
        const test::QxrunRun sas =
            folder_.run_script("insert 7 a sas\ninsert 6 b sep\ninsert 0 c\n", {"--board", board});
        EXPECT_EQ(sas.status, 0) << sas.output;
        EXPECT_THAT(sas.lines(), ElementsAre("ok", "ok", "ok"));
    }
    const test::QxrunRun sata = folder_.run_script("insert 0 a sas\n");
    EXPECT_EQ(sata.status, 1);
    EXPECT_THAT(sata.lines(), ElementsAre(StartsWith("error: drive a is no SATA drive")));
    const test::QxrunRun nospin = folder_.run_script("insert 0 n nospin\n", {"--board", "sas"});
    EXPECT_EQ(nospin.status, 1);
    EXPECT_THAT(nospin.lines(), ElementsAre(StartsWith("error: nospin is a SAS drive's")));
    const test::QxrunRun old = folder_.run_script("insert 0 n old\n", {"--board", "sas"});
    EXPECT_EQ(old.status, 1);
    EXPECT_THAT(old.lines(), ElementsAre(StartsWith("error: old is a SAS drive's")));
    const test::QxrunRun sanitize = folder_.run_script("insert 0 n sanitize=5\n", {"--board", "sas"});
    EXPECT_EQ(sanitize.status, 1);
    EXPECT_THAT(sanitize.lines(), ElementsAre(StartsWith("error: sanitize= is a SAS drive's")));

    EXPECT_NE(folder_.run({"--board", "ide"}).status, 0);
    EXPECT_NE(folder_.run({"--frobnicate"}).status, 0);
    EXPECT_NE(folder_.run({"no-such-script"}).status, 0);
}

// A SAS drive that never spins up is given up at the start; the drive beside it is found.
TEST_F(Qxrun, ASasDriveThatNeverSpinsUpIsGivenUpAtTheStart)
{
    const test::QxrunRun run =
        folder_.run_script("insert 0 a sas nospin\ninsert 1 b sas\non\nstatus\n", {"--board", "sas"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("Drive D000 failed to complete spinup"));
    EXPECT_THAT(run.output, Not(HasSubstr("Drive D001 failed to complete spinup")));
    EXPECT_THAT(run.output, HasSubstr("1    b      2097152  unassigned"));
}

TEST_F(Qxrun, ShowsAndSetsTheCapacitorOfTheBoardWithTheCacheAdapter)
{
    const test::QxrunRun run = folder_.run_script("cap\ncap pulled\ncap\ninsert 0 a\non\ncap charging\nwait 119\ncap\n"
                                                  "wait 1\ncap\ncap pulled\ncap charged\nbrownout\ncap\ncap warm\n",
                                                  {"--board", "sata+cache"});
    EXPECT_EQ(run.status, 1) << run.output;
    const std::vector<std::string> lines = run.lines();
    ASSERT_GE(lines.size(), 14u) << run.output;
    EXPECT_EQ(lines[0], "ok capacitor=charging") << "a new module's capacitor is empty";
    EXPECT_EQ(lines[1], "ok capacitor=pulled");
    EXPECT_EQ(lines[2], "ok capacitor=pulled");
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) { return line == "  Start Up Complete"; }));
    // Put back, it charges by itself in two minutes; a loss of power, a dip included, empties it.
    const std::vector<std::string> last(lines.end() - 10, lines.end());
    EXPECT_THAT(last, ElementsAre("ok capacitor=charging", "ok", "ok capacitor=charging", "ok", "ok capacitor=charged",
                                  "ok capacitor=pulled", "ok capacitor=charged", "ok", "ok capacitor=charging",
                                  StartsWith("error: the capacitor is charged, charging or pulled")));

    const test::QxrunRun plain = folder_.run_script("cap\n");
    EXPECT_EQ(plain.status, 1);
    EXPECT_THAT(plain.lines(), ElementsAre(StartsWith("error: this board has no cache adapter")));
    const test::QxrunRun dip = folder_.run_script("on\nbrownout\n");
    EXPECT_EQ(dip.status, 1);
    const std::vector<std::string> dip_lines = dip.lines();
    ASSERT_GE(dip_lines.size(), 2u);
    EXPECT_THAT(dip_lines[dip_lines.size() - 2],
                StartsWith("error: this board has no cache adapter to ride out a dip"));
}

// A cut at a moment of virtual time comes in whatever runs then; one at a host command's completion comes as the host
// sees that command of a write through, so that the write ends with the power lost.
TEST_F(Qxrun, CutsThePowerAtAMomentAndAsTheHostSeesACommandThrough)
{
    std::ofstream(folder_.path() / "data.bin", std::ios::binary) << std::string(4 << 20, 'x');
    for (const char* cut : {"cut after 0.5\nwait 2\n", "cut done 2\nwrite 0 0 data.bin\n"}) {
        const test::QxrunRun run =
            folder_.run_script(std::string("insert 0 a\non\ncreate 0 0 0\n") + cut + "on\n", {"--board", "sata"});
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_THAT(run.lines(), Contains("error: power lost")) << cut << run.output;
    }
}

// A cut with the backup power armed saves the adapter's memory, which the next start restores; each power-up lets it go
// again. An ECC error reaches the firmware as the machine runs on: a corrected one is logged, an uncorrectable one
// after the start locks the controller up, which the machine tells once the handler has kept the section long enough.
TEST_F(Qxrun, ArmsTheBackupPowerAndRaisesEccErrorsOnTheBoardWithTheCacheAdapter)
{
    const test::QxrunRun run = folder_.run_script("insert 0 a\non\ncap charged\nbackup\nbackup armed\ncut\non\nbackup\n"
                                                  "ecc corrected-read 4096 syndrome=127\nwait 1\nserial\n"
                                                  "ecc uncorrectable-write 8192\nwait 5\n",
                                                  {"--board", "sata+cache"});
    EXPECT_EQ(run.status, 1) << run.output;
    const std::vector<std::string> lines = run.lines();
    const auto at = [&](const std::string& line) { return std::ranges::find(lines, line) - lines.begin(); };
    const auto unarmed = at("ok backup=unarmed");
    const auto armed = at("ok backup=armed");
    ASSERT_LT(armed, static_cast<long>(lines.size())) << run.output;
    EXPECT_EQ(armed, unarmed + 1);
    // The second start: the PIC tells of the restore, and the pin starts let go.
    const auto restored = std::find_if(lines.begin() + armed, lines.end(), [](const std::string& line) {
        return line.find("Restore") != std::string::npos;
    });
    EXPECT_NE(restored, lines.end()) << run.output;
    EXPECT_EQ(std::count(lines.begin() + armed, lines.end(), "ok backup=unarmed"), 1) << run.output;
    EXPECT_TRUE(std::any_of(lines.begin() + armed, lines.end(), [](const std::string& line) {
        return line.find("Corrected ECC Error") != std::string::npos &&
               line.find("Addr=0x00001000") != std::string::npos;
    })) << run.output;
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
        return line.starts_with("error: the controller locked up");
    })) << run.output;

    const test::QxrunRun wrong = folder_.run_script("insert 0 a\non\necc warm\n", {"--board", "sata+cache"});
    EXPECT_THAT(wrong.lines()[wrong.lines().size() - 2], StartsWith("error: KIND is corrected-read")) << wrong.output;
    for (const char* command : {"backup\n", "ecc assert\n"}) {
        const test::QxrunRun plain = folder_.run_script(command);
        EXPECT_EQ(plain.status, 1);
        EXPECT_THAT(plain.lines(), ElementsAre(StartsWith("error: this board has no cache adapter"))) << command;
    }
}

TEST_F(Qxrun, ListsItsCommands)
{
    const test::QxrunRun run = folder_.run({}, "help\n");
    const std::vector<std::string> lines = run.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ok");
    for (const char* command :
         {"insert", "pull",   "spoil", "on",    "off",    "cut",      "wait",   "create", "delete",
          "rescan", "status", "write", "read",  "scsi",   "passthru", "proc",   "log",    "help",
          "hang",   "fail",   "trace", "clock", "serial", "cap",      "backup", "ecc",    "misread"}) {
        EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
            return line.starts_with("  " + std::string(command) + " ") || line == "  " + std::string(command);
        })) << command;
    }
}
} // namespace
