// The console's "hal reg" and "hal ram" on register windows and cache memory that the test lays out in plain memory,
// and the memory pattern's writer and reader.
#include "cli/console.h"
#include "cli/hal_adapter.h"
#include "hal_norvik/tarrock.h"
#include "os/clock.h"
#include "os/feature_flags.h"
#include "os/platform_resources.h"
#include "platform/memory.h"
#include "project_norvik/start.h"
#include "sim/kernel/address_space.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/printed.h"

#include <gmock/gmock.h>

#include <cstring>

namespace test {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr u32 MEMORY_SIZE = 4096;
constexpr u32 CELL = 12;

// The adapter's register space and memory, as the processor reaches them through their mappings.
struct Adapter {
    std::vector<u8> register_bytes = std::vector<u8>(TARROCK_REGISTERS_SIZE);
    std::vector<u8> memory_bytes = std::vector<u8>(MEMORY_SIZE);
    u8* registers = nullptr;
    u8* memory = nullptr;
};

Adapter adapter;

u32& reg(u32 offset)
{
    return *reinterpret_cast<u32*>(adapter.registers + offset);
}

u32& ram(u32 offset)
{
    return *reinterpret_cast<u32*>(adapter.memory + offset);
}

class HalAdapterCommands : public KernelTest {
protected:
    void with_adapter(const std::function<void()>& work, u32 misc_ctrl = 0x04)
    {
        sim::AddressSpace& space = sim::AddressSpace::instance();
        const bus_address registers = space.add_memory_window(adapter.register_bytes);
        const bus_address memory = space.add_memory_window(adapter.memory_bytes);
        in_kernel([&] {
            adapter.registers = static_cast<u8*>(ioremap(registers, TARROCK_REGISTERS_SIZE));
            adapter.memory = static_cast<u8*>(ioremap(memory, MEMORY_SIZE));
            start_memory_pools();
            g_MPI_misc_ctrl = misc_ctrl;
            set_feature(FEATURE_CACHE_ADAPTER);
            set_feature(FEATURE_WRITE_CACHE_DETECTED);
            for (u32 window = 0; window < TARROCK_WINDOW_COUNT; window++)
                tarrock_reg[window] = adapter.registers + window * TARROCK_WINDOW_SIZE;
            raid_resource_inf.cache_adapter.mem_vaddr = adapter.memory;
            raid_resource_inf.cache_adapter.map_size = MEMORY_SIZE;
            work();
            iounmap(adapter.registers);
            iounmap(adapter.memory);
        });
    }

    static std::string run(std::string line)
    {
        return printed_by([&] { cli_parse_command(line.data(), static_cast<u32>(line.size())); });
    }
};

const std::string BAD_LENGTH = "   Invalid offset/length! Requires DWORD alignment\n";

TEST_F(HalAdapterCommands, RegisterReadsAndWritesKeepToTheWindowsAndToWholeWords)
{
    with_adapter([] {
        reg(0x7FF8) = 0xCAFEF00D;
        EXPECT_THAT(
            run("hal reg read 0x7ff8 4"),
            testing::AllOf(StartsWith("Reading 4 bytes from tarrock_reg+0x7ff8\n"), HasSubstr(" 0x0000: CAFEF00D")));
        for (const char* refused : {"hal reg read 0x7ffc 4", "hal reg read 0 0", "hal reg read 2 4", "hal reg read 0 6",
                                    "hal reg read 0xfffffffffffffffc 8"})
            EXPECT_EQ(run(refused), BAD_LENGTH) << refused;

        EXPECT_EQ(run("hal reg write 0x7ffc 0x12345678"), "Writing 0x12345678 to tarrock_reg+0x7ffc\n");
        EXPECT_EQ(reg(0x7FFC), 0x12345678u);
        // The word is compared over the key's length: a longer one matches, a shorter one does not.
        EXPECT_EQ(run("hal reg writeword 0x100 5"), "Writing 0x00000005 to tarrock_reg+0x100\n");
        EXPECT_EQ(reg(0x100), 5u);
        EXPECT_EQ(run("hal reg write 0x8000 1"), "   Invalid offset!\n");
        EXPECT_EQ(run("hal reg write 0x102 1"), "   Invalid offset!\n");

        const std::string syntax =
            "   Syntax:  hal reg read <offset> <#bytes>\n   Syntax:  hal reg write <offset> <data>\n";
        EXPECT_EQ(run("hal reg read 0"), syntax);
        EXPECT_EQ(run("hal reg poke 0 4"), syntax);
        EXPECT_EQ(run("hal reg wr 0x100 6"), syntax);
    });
}

TEST_F(HalAdapterCommands, MemoryWritesKeepToTheScratchArea)
{
    with_adapter([] {
        ram(0x10) = 0xA5A5A5A5;
        EXPECT_THAT(run("hal ram read 0x10 4"), testing::AllOf(StartsWith("Reading 4 bytes from cache_start+0x10\n"),
                                                               HasSubstr(" 0x0000: A5A5A5A5")));
        EXPECT_EQ(run("hal ram read 0xffc 8"), BAD_LENGTH);
        EXPECT_THAT(run("hal ram read 0xffc 4"), StartsWith("Reading 4 bytes"));

        const std::string outside = "   Invalid offset!. Must be between 0x200 and 0x400\n";
        EXPECT_EQ(run("hal ram write 0x1fc 1"), outside);
        EXPECT_EQ(run("hal ram write 0x404 1"), outside);
        EXPECT_EQ(run("hal ram write 0x202 1"), outside);
        EXPECT_EQ(ram(0x1FC), 0u);
        EXPECT_EQ(run("hal ram write 0x400 0xbeef"), "Writing 0x0000beef to cache_start+0x400\n");
        EXPECT_EQ(ram(0x400), 0xBEEFu);

        ram(0x200) = 0x600D;
        reg(HOST_INTERRUPT_STATUS) = 0x80;
        EXPECT_EQ(run("hal ram access_cache"),
                  "Accessing cache... DummyRead: 0x0000600d. Interrupt Status=0x00000080\n");
        EXPECT_THAT(run("hal ram frob"), HasSubstr("   Syntax:  hal ram arm/unarm\n"));
        EXPECT_THAT(run("hal ram"), HasSubstr("   Syntax:  hal ram read <offset> <#bytes>\n"));
    });
}

TEST_F(HalAdapterCommands, TheMemoryControllerAndTheBackupArmingAreWrittenInTheirOrder)
{
    with_adapter([] {
        EXPECT_EQ(run("hal ram force_cor"), "forcing cor read error\n");
        EXPECT_EQ(reg(MC_ECC_INJECT_CONTROL), 0x00020003u);
        EXPECT_EQ(reg(MC_ECC_INJECT_MASK), 0xFFFFFFFFu);
        EXPECT_EQ(run("hal ram force_unc"), "forcing unc read error!!!\n");
        EXPECT_EQ(reg(MC_ECC_INJECT_CONTROL), 0x000C0003u);

        reg(GPIO_OUTPUTS) = 0x16;
        EXPECT_EQ(run("hal ram arm"), "Arming DDR...\nBefore: 0x16. After: 0x36.\n");
        EXPECT_EQ(run("hal ram unarm"), "Unarming DR...\nBefore: 0x36. After: 0x16.\n");
    });
}

TEST_F(HalAdapterCommands, AccessNeedsTheSettingAndTheAdapter)
{
    const std::string not_enabled = "CLI access to tarrock register space is not enabled.\n";
    with_adapter(
        [&] {
            EXPECT_EQ(run("hal reg read 0 4"), not_enabled);
            EXPECT_EQ(run("hal ram write 0x200 1"), not_enabled);
            g_MPI_misc_ctrl = 0x04;
            set_feature(FEATURE_WRITE_CACHE_DETECTED, false);
            EXPECT_EQ(run("hal ram write 0x200 1"), "   Write cache not detected!\n");
            EXPECT_THAT(run("hal reg read 0 4"), StartsWith("Reading 4 bytes"));
            tarrock_reg[0] = nullptr;
            EXPECT_EQ(run("hal reg read 0 4"), "   Morcas not installed!\n");
            EXPECT_EQ(run("hal ram read 0 4"), "   Morcas not installed!\n");
            EXPECT_EQ(run("hal dma"), "   Unknown CLI command, hal\n");
        },
        0x03);
}

// Lays cells {first, 0, 0xFFFFFFFF}, counting up, from `offset` while a cell starts more than 12 bytes before the end.
void lay_pattern(u32 offset, u32 first)
{
    for (; MEMORY_SIZE - offset > CELL; offset += CELL, first++) {
        ram(offset) = first;
        ram(offset + 4) = 0;
        ram(offset + 8) = 0xFFFFFFFF;
    }
}

TEST_F(HalAdapterCommands, TheReaderAllowsOneBreakInThePattern)
{
    with_adapter([] {
        std::memset(adapter.memory, 0, MEMORY_SIZE);
        const std::string empty = printed_by(ddr_read);
        EXPECT_THAT(empty, StartsWith("Start of DDR..."));
        EXPECT_THAT(empty, testing::EndsWith("\n done\n"));
        EXPECT_THAT(empty, Not(HasSubstr("val=")));

        lay_pattern(8, 1);
        const std::string whole = printed_by(ddr_read);
        EXPECT_THAT(whole, HasSubstr("val=00000001 at "));
        EXPECT_THAT(whole, Not(HasSubstr("Discontinuity")));
        EXPECT_THAT(whole, testing::EndsWith("\n done\n"));

        // Where the writer stopped, a later pass, one word further on, meets the earlier one.
        lay_pattern(8 + 100 * CELL, 5000);
        const std::string once = printed_by(ddr_read);
        EXPECT_THAT(once, HasSubstr("\nDiscontinuity at "));
        EXPECT_THAT(once, HasSubstr("val=00001388 at "));
        EXPECT_THAT(once, Not(HasSubstr("Error at")));
        EXPECT_THAT(once, testing::EndsWith("\n done\n"));

        ram(8 + 200 * CELL + 4) = 1;
        const std::string twice = printed_by(ddr_read);
        EXPECT_THAT(twice, HasSubstr("\nError at "));
        EXPECT_THAT(twice, Not(HasSubstr("\n done\n")));

        lay_pattern(8, 1);
        std::memset(adapter.memory + 8 + 50 * CELL, 0xFF, 40);
        std::memset(adapter.memory + 8 + 50 * CELL, 0, 4);
        EXPECT_THAT(printed_by(ddr_read), testing::EndsWith("Unable to find continuing val\n"));
    });
}

TEST_F(HalAdapterCommands, WhatTheWriterLeavesWhenStoppedReadsBackWhole)
{
    with_adapter([] {
        std::memset(adapter.memory, 0x5A, MEMORY_SIZE);
        std::string written;
        run_in_parallel({[&] { written = printed_by(ddr_write); },
                         [] {
                             OS_sleep(5);
                             cli_output_stopped = true;
                         }});
        cli_output_stopped = false;
        EXPECT_THAT(written, StartsWith("\ncount=0\n\ncount=1\n"));
        const std::string read = printed_by(ddr_read);
        EXPECT_THAT(read, Not(HasSubstr("Error at")));
        EXPECT_THAT(read, testing::EndsWith("\n done\n"));
        // The last 12 bytes are cleared on every pass.
        EXPECT_EQ(ram(MEMORY_SIZE - 4), 0u);
    });
}

} // namespace
} // namespace test
