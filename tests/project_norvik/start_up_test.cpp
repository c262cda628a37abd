// The module on the SATA board with four drives: it loads, starts the firmware, finds the drives and unloads cleanly,
// also after a power cut.
#include "tests/support/machine_fixture.h"
#include "wire/ata.h"

namespace {

// The numbers skip 2 and 3, so a drive's bay is not its rank in the list: the third drive sits in
// bay 4.
const std::vector<u32> BAYS = {0, 1, 4, 5};

size_t count_of(const std::string& text, const std::string& words)
{
    size_t count = 0;
    // The search goes on one character after the start of the last match, so overlapping matches
    // count too: "aa" is found twice in "aaa".
    for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1))
        count++;
    return count;
}

class StartUp : public testing::WithParamInterface<test::Schedule>, public test::MachineTest {
protected:
    StartUp() : MachineTest({.backend = GetParam().backend, .seed = GetParam().seed})
    {
        for (u32 bay : BAYS)
            machine_.insert(bay, "d" + std::to_string(bay)).tracing = true;
    }

    bool was_identified(u32 bay) const
    {
        for (const sim::DiskCommand& command : machine_.disk_in(bay)->trace) {
            if (command.opcode == ATA_IDENTIFY)
                return true;
        }
        return false;
    }

    // A trace outlives an unload. Without this, the IDENTIFY of an earlier start would satisfy
    // was_identified() after a later one.
    void forget_traces()
    {
        for (u32 bay : BAYS)
            machine_.disk_in(bay)->trace.clear();
    }
};
INSTANTIATE_ON_EVERY_SCHEDULE(StartUp);

TEST_P(StartUp, FindsTheDrivesAndLeavesNothingBehind)
{
    ASSERT_DONE(machine_.on());
    const std::string log = machine_.serial_output();
    EXPECT_EQ(count_of(log, "Start Up Complete"), 1u);
    // A board without NVRAM and without a cache adapter.
    EXPECT_EQ(count_of(log, "I2C_Init: Bootstrap NVRAM not accessible!!!"), 1u);
    EXPECT_EQ(count_of(log, "I2C_Init: Local NVRAM not accessible!!!"), 1u);
    EXPECT_EQ(count_of(log, "FAILED: DMAXOR Controller Initialization"), 1u);
    EXPECT_EQ(count_of(log, "LOCKUP"), 0u);
    for (u32 bay : BAYS) {
        EXPECT_TRUE(was_identified(bay)) << "bay " << bay;
        // Its cache would lose what the controller believes written.
        EXPECT_FALSE(machine_.disk_in(bay)->write_cache_enabled()) << "bay " << bay;
    }

    // The loader sizes the module's heap by these.
    EXPECT_EQ(machine_.kernel().module()->parameter("heap_initial"), 2097152);
    EXPECT_EQ(machine_.kernel().module()->parameter("heap_max"), 67108864);

    ASSERT_DONE(machine_.off());
    EXPECT_FALSE(machine_.is_on());
    // The unload stops the firmware in order: the cache is flushed before anything of it is freed.
    const std::string unload_log = machine_.serial_output();
    const size_t flushed = unload_log.find("stop_background_ios: cache flush succeeded!\n");
    const size_t freeing = unload_log.find("stop_background_ios: Calling free_os_resources()\n");
    // Both finds must have succeeded before they are compared. npos is the largest size_t, so a
    // missing "freeing" line would otherwise pass for one that came late.
    ASSERT_NE(flushed, std::string::npos);
    ASSERT_NE(freeing, std::string::npos);
    EXPECT_LT(flushed, freeing);
    EXPECT_EQ(count_of(unload_log, "Unable to stop background task"), 0u);
    EXPECT_EQ(count_of(unload_log, "stop_background_ios: Back from calling free_os_resources()\n"), 1u);
}

TEST_P(StartUp, LeavesOutADriveThatNeverAnswersAndBringsUpTheOthers)
{
    // Set before the start, so the drive is silent from the first command on. The checks below
    // then leave bay 4 out of the healthy ones.
    machine_.disk_in(4)->hung = true;
    ASSERT_DONE(machine_.on());
    EXPECT_EQ(count_of(machine_.serial_output(), "Start Up Complete"), 1u);
    EXPECT_FALSE(was_identified(4));
    for (u32 bay : {0, 1, 5}) {
        EXPECT_TRUE(was_identified(bay)) << "bay " << bay;
        EXPECT_FALSE(machine_.disk_in(bay)->write_cache_enabled()) << "bay " << bay;
    }
    ASSERT_DONE(machine_.off());
}

TEST_P(StartUp, StartsAgainAfterAnUnloadAndAfterAPowerCut)
{
    ASSERT_DONE(machine_.on());
    ASSERT_DONE(machine_.off());

    forget_traces();
    ASSERT_DONE(machine_.on());
    for (u32 bay : BAYS)
        EXPECT_TRUE(was_identified(bay)) << "bay " << bay;
    // One and not two, although this is the second start: the expectation holds only if the serial
    // output no longer shows the first.
    EXPECT_EQ(count_of(machine_.serial_output(), "Start Up Complete"), 1u);
    // No off() comes before this, so the firmware gets no orderly stop, and the next on() has to
    // cope with what the cut left behind.
    machine_.cut();

    forget_traces();
    ASSERT_DONE(machine_.on());
    for (u32 bay : BAYS)
        EXPECT_TRUE(was_identified(bay)) << "bay " << bay;
    EXPECT_EQ(count_of(machine_.serial_output(), "Start Up Complete"), 1u);
    ASSERT_DONE(machine_.off());
}

} // namespace
