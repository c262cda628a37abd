// The start-up test of the backed cache memory, run by the firmware's hardware layer on the adapter's engine, and
// judged by what the adapter's memory holds afterwards and by the blocks its engine ran.
#include "cache/module.h"
#include "cache/records.h"
#include "halapi/cache_memory.h"
#include "halapi/ecc.h"
#include "os/kernel_log.h"
#include "os/platform_resources.h"
#include "tests/support/inside/adapter_engine.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/machine_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace test {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr u32 MIB_BYTES = 1 << 20;

class MemoryTest : public MachineTest, public AdapterEngine {
protected:
    MemoryTest() : MachineTest({.board = sim::Board::SataCache}) {}

    // Runs the test over the first `size` bytes of the adapter's memory; answers how many blocks the engine ran.
    u64 run_test(u32 size, bool crash_dump = false)
    {
        u64 blocks = 0;
        machine_.power_up();
        EXPECT_DONE(machine_.run([&] {
            raidstack_sob_logging = true;
            start_memory_pools();
            start_engine(Interrupts::Messages);
            wcxc_ram_start = memory_bus_;
            wcxc_ram_size = size;
            raid_resource_inf.cache_adapter.crash_dump = crash_dump;
            wcxc_cache_error_status = ECC_FAILED_AFTER_START;
            const u64 before = machine_.cache_adapter().completed_blocks();
            initialize_cache_LFSR();
            blocks = machine_.cache_adapter().completed_blocks() - before;
            stop_engine();
        }));
        return blocks;
    }

    bool zero(size_t from, size_t to) const
    {
        const std::span<const u8> bytes = machine_.cache_adapter().memory().bytes().subspan(from, to - from);
        return std::ranges::all_of(bytes, [](u8 byte) { return byte == 0; });
    }

    std::string log() const { return machine_.log(); }
};

TEST_F(MemoryTest, FillsChecksAndClearsTheWholeMemoryOnTheEngine)
{
    constexpr u32 SIZE = 24 * MIB_BYTES;
    // Three blocks filled with the sequence, three checked, and six steps of zeros.
    EXPECT_EQ(run_test(SIZE), 12u);
    EXPECT_THAT(log(), HasSubstr("Starting Cache Mem Test (start=0x"));
    EXPECT_THAT(log(), HasSubstr(", size=0x01800000)...\n"));
    EXPECT_THAT(log(), HasSubstr("PASSED: Cache Mem Test\n"));
    EXPECT_EQ(cache.cache_mem_write_error, 0);
    EXPECT_EQ(wcxc_cache_error_status, 0);
    EXPECT_TRUE(zero(0, SIZE));
    // Memory beyond the size was left as it came up, which is never all zeros.
    EXPECT_FALSE(zero(SIZE, SIZE + MIB_BYTES));
}

struct Misfit {
    u32 size;
    bool crash_dump;
};

class MemoryTestMisfit : public MemoryTest, public testing::WithParamInterface<Misfit> {};

TEST_P(MemoryTestMisfit, ASizeOfNoWholeBlocksFailsAtOnceUnlessTheTestIsSkippedForACrashDump)
{
    const Misfit c = GetParam();
    const bool aligned = c.size % (8 * MIB_BYTES) == 0;
    EXPECT_EQ(run_test(c.size, c.crash_dump), 0u);
    EXPECT_EQ(cache.cache_mem_write_error, !aligned && !c.crash_dump ? 1 : 0);
    EXPECT_THAT(log(), Not(HasSubstr("PASSED: Cache Mem Test")));
    EXPECT_EQ(log().find("skipping initialize_cache_LFSR for crash time\n") != std::string::npos, c.crash_dump);
    EXPECT_EQ(log().find("FAILED: Cache Mem Test: Cache Mem size 0x1400000 not 8 MiB aligned\n") != std::string::npos,
              !aligned);
    EXPECT_FALSE(zero(0, MIB_BYTES));
}

INSTANTIATE_TEST_SUITE_P(Sizes, MemoryTestMisfit,
                         testing::Values(Misfit{20 * MIB_BYTES, false}, Misfit{20 * MIB_BYTES, true},
                                         Misfit{24 * MIB_BYTES, true}),
                         [](const testing::TestParamInfo<Misfit>& run) {
                             return std::to_string(run.param.size / MIB_BYTES) + "MiB" +
                                    (run.param.crash_dump ? "CrashDump" : "");
                         });

} // namespace
} // namespace test
