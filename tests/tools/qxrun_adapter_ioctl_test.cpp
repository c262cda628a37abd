// The SAS adapter's flash and diagnostic tools through qxrun's `mpt`: the controller's information, an adapter
// message and its reply, a firmware image sent and read back whole, a diagnostic buffer's life, and the refusals of
// records whose sizes do not add up or whose message the firmware does not carry.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <random>

namespace {

using testing::HasSubstr;
using testing::StartsWith;

constexpr char REFUSED[] = "error: the adapter ioctl answered EINVAL (-22)";

using test::qxrun_detail::read_file;

struct step {
    std::string line;
    const char* closing; // how its answer begins
};

// Runs the steps from standard input, which goes on after an error, on a SAS board with one drive.
std::vector<test::QxrunAnswer> run_steps(const test::QxrunFolder& folder, const std::vector<step>& steps)
{
    std::string input = "insert 0 d0 sas blocks=131072\non\n";
    for (const step& s : steps)
        input += s.line + "\n";
    const test::QxrunRun run = folder.run({"--board", "sas"}, input);
    std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    EXPECT_EQ(answers.size(), steps.size() + 3) << run.output; // with `insert`, `on` and the closing `off`
    if (answers.size() < 2)
        return {};
    answers.erase(answers.begin(), answers.begin() + 2);
    for (size_t i = 0; i < steps.size() && i < answers.size(); i++)
        EXPECT_THAT(answers[i].closing, StartsWith(steps[i].closing)) << steps[i].line;
    return answers;
}

// IOC_FACTS, three dwords: the function in the first dword's top byte.
constexpr char IOC_FACTS[] = "000000030000000000000000";

TEST(QxrunAdapterIoctl, ShowsTheControllerAndCarriesAMessageToTheAdapter)
{
    const test::QxrunFolder folder;
    const std::vector<step> steps = {
        {"mpt info", "ok type=0xf0 device=0x0045"},
        {"mpt info size=40", "ok type=0xf0 device=0x0045"},
        {"mpt info ioc=1", "error: the adapter ioctl answered ENOTTY (-25)"},
        {std::string("mpt command ") + IOC_FACTS + " reply=200", "ok reply=00021003"},
        {std::string("mpt command ") + IOC_FACTS + " compat", "ok reply=00021003"},
        // With no adapter named, nothing is sent: the data to the adapter comes back as the data from it.
        {"mpt command 000000031111111122222222 ioc=none in=4 out=30313233 reply=8", "ok reply=0100030004000000 "
                                                                                    "data=30313233"},
    };
    const std::vector<test::QxrunAnswer> answers = run_steps(folder, steps);
    ASSERT_EQ(answers.size(), steps.size() + 1);
    EXPECT_THAT(answers[0].closing, HasSubstr("version=1.0.0-1"));
    // Cut to 40 bytes, the record ends before the driver's version.
    EXPECT_EQ(test::field_of(answers[1].closing, "version"), "");
    // The reply of 64 bytes, then zeros up to the 136 bytes of the driver's buffer; the rest is not written.
    EXPECT_EQ(test::field_of(answers[3].closing, "reply").size(), 400u);
    EXPECT_EQ(test::field_of(answers[3].closing, "reply").substr(128), std::string(272, '0'));
}

TEST(QxrunAdapterIoctl, RefusesSizesThatDoNotAddUpAndMessagesTheFirmwareDoesNotCarry)
{
    const test::QxrunFolder folder;
    const std::vector<step> steps = {
        {std::string("mpt command ") + IOC_FACTS + " outsize=4294967288", REFUSED},
        {std::string("mpt command ") + IOC_FACTS + " outsize=4096000", REFUSED},
        {std::string("mpt command ") + IOC_FACTS + " insize=4096000", REFUSED},
        {std::string("mpt command ") + IOC_FACTS + " compat dwords=1073741825", REFUSED},
        // IOC_INIT and task management are the firmware's own.
        {"mpt command 000000020000000000000000000000000000000000000000", REFUSED},
        {"mpt command 0000000100000000000000000000000000000000", REFUSED},
        {"mpt diag query 7 size=8", REFUSED},
        {(std::string("mpt command ") + IOC_FACTS).c_str(), "ok reply=00021003"},
    };
    run_steps(folder, steps);
}

TEST(QxrunAdapterIoctl, AFirmwareImageGoesToTheAdapterAndComesBackWhole)
{
    const test::QxrunFolder folder;
    std::mt19937 random(5);
    std::string image(300000, '\0'); // three pieces of the pass-through
    for (char& c : image)
        c = static_cast<char>(random());
    test::qxrun_detail::write_file(folder.path() / "image.bin", image);
    // Image 1, 300000 bytes whole and in this segment.
    const std::vector<step> steps = {
        {"mpt command 01000009000000000000000000e093040000000000000000e0930400 from=image.bin reply=4",
         "ok reply=01000609"},
        {"mpt command 01000012000000000000000000e093040000000000000000e0930400 in=300000 to=back.bin reply=4",
         "ok reply=01000612"},
    };
    run_steps(folder, steps);
    EXPECT_TRUE(read_file(folder.path() / "back.bin") == image);
}

TEST(QxrunAdapterIoctl, RegistersQueriesReleasesAndUnregistersADiagnosticBuffer)
{
    const test::QxrunFolder folder;
    const std::vector<step> steps = {
        {"mpt diag register 0 20816 65536", "ok"},
        {"mpt diag query 20816", "ok id=20816 type=0 flags=0x0007 size=65536"},
        {"mpt diag register 0 20816 4096", REFUSED},
        {"mpt diag register 0 20817 4096", REFUSED},
        {"mpt diag release 20816", "ok"},
        {"mpt diag release 20816", "error: the adapter ioctl answered EPERM (-1)"},
        {"mpt diag unregister 20816", "ok"},
        {"mpt diag unregister 20816", REFUSED},
        {"mpt diag query 20816", REFUSED},
        {"mpt diag register 0 20817 4096", "ok"},
    };
    run_steps(folder, steps);
}

} // namespace

// An adapter that swallows a tool's message: the firmware download ends with an error once its time-out of 5 seconds
// has passed, a diagnostic buffer's post once the firmware's own limit has, and the adapter still serves the tools.
TEST(QxrunAdapterIoctl, AMessageTheAdapterSwallowsEndsWhenItsTimeIsUp)
{
    const test::QxrunFolder folder;
    const std::string download = "mpt command 01000009000000000000000000e093040000000000000000e0930400 out=30313233 "
                                 "reply=4";
    const std::vector<step> steps = {
        {"adapter hang 09", "ok"},
        {download + " timeout=5", REFUSED},
        {std::string("mpt command ") + IOC_FACTS + " reply=8", "ok reply=00021003"},
        {"adapter hang 1d", "ok"},
        {"mpt diag register 0 20816 65536", "error: the adapter ioctl answered EFAULT (-14)"},
        {"mpt diag unregister 20816", "ok"},
        {"mpt diag register 0 20817 4096", "ok"},
        {"mpt diag query 20817", "ok id=20817 type=0 flags=0x0007 size=4096"},
    };
    const std::vector<test::QxrunAnswer> answers = run_steps(folder, steps);
    ASSERT_EQ(answers.size(), steps.size() + 1);
    EXPECT_EQ(answers.back().closing, "ok") << "the unload";
}

// A tool's message without a time-out, and a pass-through to a drive whose command the adapter swallowed, wait for as
// long as the adapter does. The unload ends them and leaves nothing behind.
TEST(QxrunAdapterIoctl, TheUnloadEndsWhatTheAdapterNeverAnswered)
{
    for (const char* stuck : {"mpt command 01000009000000000000000000e093040000000000000000e0930400 out=30313233",
                              "passthru 0000000000000001 28000000000000000100 in=512"}) {
        const test::QxrunFolder folder;
        const std::vector<test::QxrunAnswer> answers =
            run_steps(folder, {{stuck[0] == 'm' ? "adapter hang 09" : "adapter hang 00", "ok"},
                               {stuck, "error: the machine hangs"}});
        ASSERT_EQ(answers.size(), 3u) << stuck;
        EXPECT_EQ(answers.back().closing, "ok") << stuck;
    }
}
