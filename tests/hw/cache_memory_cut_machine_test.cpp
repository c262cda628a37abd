// The cache memory through a power cut on the board with the cache adapter: armed through the console with the
// capacitor charged, the adapter saves it and the next start finds it restored and says so; unarmed, or with the
// capacitor pulled, the memory comes back as garbage and no restore is reported.
#include "sim/machine/cache_nvram.h"
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"
#include "wire/cache_adapter.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

constexpr u32 SCRATCH = 0x200; // the console may write cache memory from here
constexpr u32 WORDS = 8;
constexpr char RESTORED[] = "  FBWC -- Restore FCD bit set\n";

class CacheMemoryThroughACut : public test::MachineTest {
protected:
    CacheMemoryThroughACut() : MachineTest({.board = sim::Board::SataCache})
    {
        sim::allow_console_access(machine_.cache_module());
    }

    // The console takes one line at a time, in its own time.
    void console(const std::string& line)
    {
        ASSERT_DONE(machine_.run([&] {
            sim::Management tools(machine_.kernel());
            EXPECT_GT(tools.write_proc(line), 0) << line;
        }));
        ASSERT_DONE(machine_.wait(2s));
    }

    static u32 word(u32 index) { return 0xC0DE0000u | (index * 0x1111u); }

    // Writes the words through the console and sees them in the adapter's memory.
    void write_words()
    {
        for (u32 i = 0; i < WORDS; i++)
            console("hal ram write " + hex(SCRATCH + 4 * i) + " " + hex(word(i)));
        ASSERT_TRUE(holds_words());
    }

    bool holds_words() const
    {
        const std::span<const u8> memory = machine_.cache_adapter().memory().bytes();
        for (u32 i = 0; i < WORDS; i++) {
            u32 value;
            std::memcpy(&value, &memory[SCRATCH + 4 * i], sizeof(value));
            if (value != word(i))
                return false;
        }
        return true;
    }

    static std::string hex(u32 value)
    {
        char text[16];
        std::snprintf(text, sizeof(text), "0x%x", value);
        return text;
    }

    // The serial output of the start that follows a cut.
    std::string start_after_cut()
    {
        machine_.cut();
        EXPECT_DONE(machine_.on());
        return machine_.serial_output();
    }
};

TEST_F(CacheMemoryThroughACut, AnArmedCutRestoresTheMemoryAndTheStartSaysSo)
{
    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged); // a new module starts empty
    ASSERT_DONE(machine_.on());
    ASSERT_THAT(machine_.serial_output(), Not(HasSubstr(RESTORED)));
    write_words();
    console("hal ram arm");
    EXPECT_TRUE(machine_.cache_adapter().backup_enabled());

    const std::string serial = start_after_cut();
    EXPECT_TRUE(machine_.cache_module().restored());
    EXPECT_TRUE(holds_words());
    EXPECT_THAT(serial, HasSubstr(RESTORED));
    char restore_time[64];
    std::snprintf(restore_time, sizeof(restore_time), "  FBWC -- Restore Time =  0x%X\n",
                  machine_.cache_module().restore_time());
    EXPECT_THAT(serial, HasSubstr(restore_time));
    // Memory that holds no cache of this controller is not taken for one.
    EXPECT_THAT(serial, HasSubstr("FAILED: XOR_Init: Restore- cache signature check failure\n"));
    EXPECT_DONE(machine_.off());
}

TEST_F(CacheMemoryThroughACut, AnUnarmedCutOrAPulledCapacitorLosesTheMemory)
{
    struct Case {
        const char* name;
        bool arm;
        bool disarm;
        sim::CacheModule::Capacitor capacitor;
        bool backup_failed; // the PIC records a backup that it could not make
    };
    for (const Case& c : {Case{"unarmed", false, false, sim::CacheModule::Capacitor::Charged, false},
                          Case{"armed and disarmed", true, true, sim::CacheModule::Capacitor::Charged, false},
                          Case{"capacitor pulled", true, false, sim::CacheModule::Capacitor::Pulled, true}}) {
        SCOPED_TRACE(c.name);
        machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
        ASSERT_DONE(machine_.on());
        write_words();
        if (c.arm)
            console("hal ram arm");
        if (c.disarm)
            console("hal ram unarm");
        EXPECT_EQ(machine_.cache_adapter().backup_enabled(), c.arm && !c.disarm);
        machine_.cache_module().set_capacitor(c.capacitor);

        const std::string serial = start_after_cut();
        EXPECT_FALSE(machine_.cache_module().restored());
        EXPECT_FALSE(holds_words());
        EXPECT_THAT(serial, Not(HasSubstr(RESTORED)));
        EXPECT_THAT(serial, Not(HasSubstr("cache signature check failure")));
        EXPECT_EQ(serial.find("  FAILED: FBWC -- Backup Fail: Found BDtF set\n") != std::string::npos, c.backup_failed);
        EXPECT_DONE(machine_.off());
    }
}

} // namespace
