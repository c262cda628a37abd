// qxrun's write-back cache from a script: what `cache` shows, what `cache on|off|flush` and `create cache=` change,
// and what it refuses.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Runs scripts in a folder of the test's own and picks the closing lines out of the output, so
// that answers can be matched to commands by position.
class QxrunCache : public testing::Test {
protected:
    test::QxrunFolder folder_;

    // The closing lines of the answers, in order.
    static std::vector<std::string> closings(const test::QxrunRun& run)
    {
        std::vector<std::string> lines;
        for (const std::string& line : run.lines()) {
            // Detail lines are indented by two spaces; what remains is the closing line of each
            // command, which makes the index of an answer the index of its command.
            if (!line.starts_with("  "))
                lines.push_back(line);
        }
        return lines;
    }
    static std::string first_error(const test::QxrunRun& run)
    {
        for (const std::string& line : closings(run)) {
            if (line.starts_with("error: "))
                return line;
        }
        // Does not begin with "error: ", so a script that wrongly succeeds fails the comparison
        // with a readable message.
        return "no error";
    }
};

TEST_F(QxrunCache, ShowsConfiguresAndFlushesTheCacheAndKeepsAVolumeOutOfIt)
{
    // 64 KiB: four lines of the cache.
    test::qxrun_detail::write_file(folder_.path() / "data.bin", std::string(64 << 10, 'x'));
    // Counting from 0, the `cache` commands that show the state are commands 4, 9 and 14, the
    // flushes 15 and 16, and `cache off` is 17. A command added in the middle shifts every index
    // checked below.
    const test::QxrunRun run = folder_.run_script("insert 0 a blocks=100000\n"
                                                  "insert 1 b blocks=100000\n"
                                                  "insert 2 c blocks=100000\n"
                                                  "on\n"
                                                  "cache\n"
                                                  "cap charged\n"
                                                  "create 0 5 0,1,2 blocks=30000 cache=off\n"
                                                  "wait 30\n"
                                                  "write 0 0 data.bin\n"
                                                  "cache\n"
                                                  "cache on more=1024\n"
                                                  "create 1 5 0,1,2 blocks=30000 cache=on\n"
                                                  "wait 30\n"
                                                  "write 1 0 data.bin\n"
                                                  "cache\n"
                                                  "cache flush off\n"
                                                  "cache flush\n"
                                                  "cache off\n",
                                                  {"--board", "sata+cache"});
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<std::string> answers = closings(run);
    // An ASSERT, because the lines below index into the list: 18 commands and the final `off` make
    // 19.
    ASSERT_EQ(answers.size(), 19u) << run.output; // and the `off` at the end
    EXPECT_EQ(answers[4], "ok state=unconfigured code=0 dirty=0") << "no configuration yet";
    // Unit 0 passes the cache; the map stays when the cache is configured again, and unit 1 uses it. Holding its
    // flushes (more_cache_cfg_flags 0x400), the cache keeps all four lines dirty.
    EXPECT_EQ(answers[9], "ok state=enabled code=0 dirty=0");
    EXPECT_EQ(answers[14], "ok state=enabled code=0 dirty=4");
    EXPECT_EQ(answers[15], "ok state=disabled code=2 dirty=0") << "flushed, and kept off";
    EXPECT_EQ(answers[16], "ok state=enabled code=0 dirty=0") << "a flush without off lets it run again";
    EXPECT_EQ(answers[17], "ok state=unconfigured code=0 dirty=0");
    EXPECT_THAT(run.lines(), Contains("  volumes without the cache: 0; volumes whose cache failed: -"));
    // The 1024 given as `more=` in the script is shown here in hexadecimal, 0x400.
    EXPECT_THAT(run.lines(), Contains("  write 512 MiB, read 0 MiB of 512 MiB; cfg=0x00 more=0x00000400"));
    // The 64 KiB written to unit 1 are 128 blocks of 512 bytes, 32 to each of the four 16 KiB
    // lines.
    EXPECT_THAT(run.lines(), Contains("  backed memory: 4 dirty lines, 128 dirty blocks; backup marker on"));
    EXPECT_THAT(run.lines(), Contains("  code 2: a FLUSH CACHE asked to keep it off"));
}

TEST_F(QxrunCache, RefusesWhatItCannotDo)
{
    struct Case {
        std::string script;
        std::string error;
    };
    // Expected texts are matched as beginnings, so the `cfg=256` case fixes only that the message
    // is about `cfg`, not its wording.
    const std::vector<Case> cases = {
        {"insert 0 a\non\ncache frob\n", "error: the action is on, off, flush, peek or poke, not `frob`"},
        {"insert 0 a\non\ncache flush now\n", "error: `cache flush` takes only `off`"},
        {"insert 0 a\non\ncache on cfg=256\n", "error: cfg"},
        {"insert 0 a\non\ncreate 0 0 0 cache=maybe\n", "error: cache= is on or off, not `maybe`"},
        {"cache\n", "error: the machine is off"},
    };
    for (const Case& each : cases) {
        const test::QxrunRun run = folder_.run_script(each.script, {"--board", "sata+cache"});
        // A refused command makes the whole run end with status 1, not just print its error.
        EXPECT_EQ(run.status, 1) << each.script;
        EXPECT_THAT(first_error(run), StartsWith(each.error)) << each.script;
    }
    // Without `--board` the machine has no cache adapter. The script `cache` alone also runs with
    // the machine off, yet the missing adapter is what gets reported, so that check comes before
    // the one for power. The second script shows that `create` with `cache=on` is refused for the
    // same reason.
    for (const std::string script : {"cache\n", "insert 0 a\non\ncreate 0 0 0 cache=on\n"}) {
        const test::QxrunRun plain = folder_.run_script(script);
        EXPECT_EQ(plain.status, 1);
        EXPECT_THAT(first_error(plain), StartsWith("error: this board has no cache adapter")) << script;
    }
}

} // namespace
