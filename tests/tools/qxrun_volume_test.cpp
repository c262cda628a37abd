// qxrun's volume commands from outside: a volume made, written, read back, shown, refused and deleted, as a script
// sees them; and the demonstration script that `make run` runs.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <random>

namespace {

using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

using test::qxrun_detail::read_file;

void write_random_file(const std::filesystem::path& path, size_t size)
{
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    test::qxrun_detail::write_file(path, bytes);
}

// The closing lines of the answers, without the lines that they show.
std::vector<std::string> closings(const test::QxrunRun& run)
{
    std::vector<std::string> lines;
    for (const std::string& line : run.lines()) {
        if (!line.starts_with("  "))
            lines.push_back(line);
    }
    return lines;
}

class QxrunVolumes : public testing::Test {
protected:
    test::QxrunFolder folder_;
};

TEST_F(QxrunVolumes, MakesWritesReadsShowsAndDeletesAVolume)
{
    write_random_file(folder_.path() / "data", 300 * 512);
    const test::QxrunRun run = folder_.run_script("insert 1 a blocks=70000\n"
                                                  "insert 2 b blocks=70000\n"
                                                  "insert 4 c blocks=70000\n"
                                                  "on\n"
                                                  "create 2 0 1,2,4 strip=16\n"
                                                  "write 2 5 data\n"
                                                  "read 2 5 300 back\n"
                                                  "status 2\n"
                                                  "status\n"
                                                  "delete 2\n"
                                                  "status 2\n"
                                                  "status 40\n");
    ASSERT_EQ(run.status, 0) << run.output;
    // 70000 blocks less 65536 for the configuration: 4464, of which whole strips of 16 make 4464 a member.
    EXPECT_THAT(closings(run), ElementsAre("ok", "ok", "ok", "ok", "ok blocks=13392", "ok", "ok", "ok state=OK", "ok",
                                           "ok", "ok state=UNUSED", "ok state=UNUSED", "ok"));
    EXPECT_EQ(read_file(folder_.path() / "back"), read_file(folder_.path() / "data"));
    EXPECT_THAT(run.lines(),
                Contains(AllOf(StartsWith("  2 "), HasSubstr("OK"), HasSubstr("13392"), HasSubstr("1,2,4"))));
    EXPECT_THAT(run.lines(), Contains(AllOf(StartsWith("  4 "), HasSubstr("c"), HasSubstr("member of U02"))));
    EXPECT_THAT(run.lines(), Contains(AllOf(StartsWith("  0 "), HasSubstr("empty"))));
}

TEST_F(QxrunVolumes, ARefusalShowsTheControllersReasonAndStopsTheScript)
{
    const test::QxrunRun run = folder_.run_script("insert 0 a blocks=70000\n"
                                                  "insert 1 b blocks=70000\n"
                                                  "insert 2 c blocks=70000\n"
                                                  "on\n"
                                                  "create 0 1 0,1,2\n"
                                                  "status\n");
    EXPECT_EQ(run.status, 1);
    // The script stops there, and the machine goes off in order.
    const std::vector<std::string> answers = closings(run);
    ASSERT_EQ(answers.size(), 6u) << run.output;
    EXPECT_EQ(answers.back(), "ok");
    EXPECT_THAT(answers[4],
                AllOf(StartsWith("error: the controller refuses: set_cfg: RAID 1/10 requires even drive count (ODM "
                                 "not supported)!"),
                      HasSubstr("; `log` shows")));
}

TEST_F(QxrunVolumes, ReadingAVolumeThatIsNotThereIsRefused)
{
    const test::QxrunRun run = folder_.run({}, "insert 0 a blocks=70000\non\nread 3 0 1 back\ndelete 3\n");
    EXPECT_THAT(closings(run),
                ElementsAre("ok", "ok", "error: the host sees no volume 3; `create` makes one, `rescan` finds it",
                            AllOf(StartsWith("error: the controller refuses: set_cfg: "),
                                  HasSubstr("set_cfg: delete failed, unit U03")),
                            "ok"));
}

TEST_F(QxrunVolumes, ShowsProgressAtATerminalAndWipesItAtTheEnd)
{
    write_random_file(folder_.path() / "data", 2048 * 512);
    const test::QxrunRun run = folder_.run_at_terminal("insert 0 a blocks=70000\n"
                                                       "on\n"
                                                       "create 0 0 0 strip=16\n"
                                                       "write 0 0 data\n");
    EXPECT_EQ(run.status, 0) << run.output;
    // The terminal's carriage returns are gone from what came back.
    EXPECT_THAT(run.output, HasSubstr("  written 1.0 MiB of 1.0 MiB (100%)\x1b[K\x1b[Kok\n"));
}

// Runs a shell command in the folder, with the system's tools on the path; its exit status.
int shell(const test::QxrunFolder& folder, const std::string& command)
{
    const std::string line = "cd " + test::qxrun_detail::quoted(folder.path()) + " && PATH=\"$PATH:/sbin:/usr/sbin\" " +
                             command + " >shell.out 2>&1";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file system made by its own tools, written through a RAID 5 volume, read back after a restart with a member gone,
// passes their check and gives back its files.
TEST_F(QxrunVolumes, AnExt4ImageReadBackThroughADegradedVolumePassesItsCheck)
{
    std::filesystem::create_directories(folder_.path() / "tree/sub");
    test::qxrun_detail::write_file(folder_.path() / "tree/note.txt", "written through a volume\n");
    write_random_file(folder_.path() / "tree/sub/data.bin", 300 * 1024);
    ASSERT_EQ(shell(folder_, "mkfs.ext4 -q -F -b 4096 -d tree fs.img 16M"), 0)
        << read_file(folder_.path() / "shell.out");

    const test::QxrunRun run = folder_.run_script("insert 0 a blocks=100000\n"
                                                  "insert 1 b blocks=100000\n"
                                                  "insert 2 c blocks=100000\n"
                                                  "insert 3 d blocks=100000\n"
                                                  "on\n"
                                                  "create 0 5 0,1,2,3 strip=32\n"
                                                  "write 0 0 fs.img\n"
                                                  "off\n"
                                                  "on\n"
                                                  "pull 1\n"
                                                  "read 0 0 32768 back.img\n");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(shell(folder_, "e2fsck -f -n back.img"), 0) << read_file(folder_.path() / "shell.out");
    EXPECT_EQ(shell(folder_, "debugfs -R 'dump /sub/data.bin data.back' back.img"), 0);
    EXPECT_EQ(read_file(folder_.path() / "data.back"), read_file(folder_.path() / "tree/sub/data.bin"));
}

// The demonstration as `make run` runs it: from a folder with data.bin, it leaves back.bin and rebuilt.bin equal to it,
// and shows the rebuild onto the spare under way and then done.
TEST_F(QxrunVolumes, TheDemonstrationReadsBackWhatItWrote)
{
    const std::filesystem::path project = std::filesystem::path(QXTAV_SOURCE_DIR);
    write_random_file(folder_.path() / "data.bin", 4 << 20);
    const test::QxrunRun run = folder_.run({(project / "scripts/demo.qxrun").string()});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read_file(folder_.path() / "back.bin"), read_file(folder_.path() / "data.bin"));
    EXPECT_EQ(read_file(folder_.path() / "rebuilt.bin"), read_file(folder_.path() / "data.bin"));
    EXPECT_THAT(run.lines(), Contains(AllOf(StartsWith("  2 "), HasSubstr("empty; member of U00, failed"))));
    EXPECT_THAT(run.lines(), Contains(AllOf(StartsWith("  0 "), HasSubstr("REBUILDING"), HasSubstr("4:"))));
    EXPECT_THAT(run.lines(), Contains(AllOf(StartsWith("  4 "), HasSubstr("spare in use of U00"))));
    EXPECT_THAT(run.lines(), Contains("ok state=REBUILDING"));
}

} // namespace
