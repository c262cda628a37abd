// The log, its ring, its calendar, and the lockup.
#include "cli/uart_command.h"
#include "hal_norvik/i2c.h"
#include "hw/nvram.h"
#include "log/lockup.h"
#include "log/log.h"
#include "log/output_ring.h"
#include "log/serial_output.h"
#include "os/date_time.h"
#include "os/feature_flags.h"
#include "os/kernel_log.h"
#include "os/section.h"
#include "platform/time.h"
#include "ris/ris.h"
#include "tests/support/inside/printed.h"
#include "tests/support/kernel_fixture.h"
#include "util/version.h"

#include <gmock/gmock.h>

namespace test {
namespace {

using namespace std::chrono_literals;
using sim::Outcome;
using testing::ContainsRegex;
using testing::EndsWith;
using testing::HasSubstr;

// Gives back what the command printed, so a test can compare a whole reply. An empty list is the
// command without arguments, which the delay test expects to be answered with the usage text.
std::string uart(std::vector<const char*> words)
{
    return printed_by([&] { UART_command_handler(words.size(), words.data()); });
}

using Log = KernelTest;

TEST_F(Log, StampsTheStartOfEachLineOnceTheDateIsKnown)
{
    in_kernel([] {
        std::string text = printed_by([] {
            UART_Print("no date\n");
            UART_Print("still none\n");
            set_rtc(20, 14, 6, 13, 1, 4, 7);
            // This print ends without a line end, so the next one continues the line and gets no
            // second stamp.
            UART_Print("one line, ");
            UART_Print("two prints\n");
            UART_disable_timestamps();
            UART_Print("switched off\n");
            UART_enable_timestamps();
        });
        EXPECT_EQ(text, "no date\nstill none\n[06/13 01:04:07] one line, two prints\nswitched off\n");

        // One print yields at most 255 characters, the stamp included. The stamp takes 17, so 238
        // of the 300 x remain, and the line end is cut off with the rest.
        text = printed_by([] { EXPECT_EQ(UART_Print("%s\n", std::string(300, 'x').c_str()), 255); });
        EXPECT_EQ(text, "[06/13 01:04:07] " + std::string(238, 'x'));

        char stamp[20];
        generate_timestamp(stamp, sizeof(stamp));
        EXPECT_STREQ(stamp, "[06/13 01:04:07] ");
    });
}

TEST_F(Log, NamesAndCountsSeverities)
{
    in_kernel([] {
        std::string text = printed_by([] {
            sob_alert("a%d\n", 1);
            // The format is expanded once: "%%s" becomes "%s", and the finished text must not be
            // taken as a format again, or the "%s" would ask for an argument that is not there.
            sob_error("100%%s\n");
            sob_warning("w\n");
            sob_warning("w\n");
            sob_info("i\n");
            // Zero means passed and any other result failed. Neither outcome adds to the counters
            // checked below, where the one error is the one from sob_error.
            sob_passfail(0, "p\n");
            sob_passfail(1, "f\n");
        });
        EXPECT_EQ(text, "ALERT: a1\nERROR: 100%s\nWARNING: w\nWARNING: w\nINFO: i\nPASSED: p\nFAILED: f\n");
        // The alert counter stops at 255. With the alert from above there are 301, which a byte
        // that wrapped would show as 45.
        for (int i = 0; i < 300; i++)
            sob_alert("again\n");
        EXPECT_EQ(uart({"counters"}), "Since reset: 255 alerts, 1 errors, 2 warnings\n");
    });
}

TEST_F(Log, ReachesTheKernelLogOnlyWhenSwitchedOnAndNotMuted)
{
    in_kernel([] {
        UART_Print("switched off\n");
        raidstack_sob_logging = true;
        UART_Print("on\n");
        // Muting affects the kernel log alone: the next print still reaches the serial output. The
        // answer to "status" gets into the kernel log even while muted, as the expected text
        // shows.
        uart({"mute"});
        EXPECT_EQ(printed_by([] { UART_Print("muted\n"); }), "muted\n");
        uart({"status"});
        UART_Print("still muted\n");
        uart({"toggle"});
        uart({"status"});
    });
    EXPECT_EQ(kernel_log(), "on\nThe uart is currently muted\nThe uart is not currently muted\n");
}

TEST_F(Log, UartCommandKeepsOnlyADelayInRange)
{
    in_kernel([] {
        EXPECT_EQ(uart({"delay", "1000"}), "   uart delay=1000\n");
        EXPECT_EQ(uart({"delay", "1001"}), "   uart delay=1000\n");
        // Cut to 32 bits this would be 5, a delay in range. The old value must stay, so the number
        // has to be judged at its full width.
        EXPECT_EQ(uart({"delay", "0x100000005"}), "   uart delay=1000\n");
        EXPECT_EQ(uart({"delay"}), "   uart delay=1000\n");
        EXPECT_THAT(uart({}), HasSubstr("Usage: uart"));
    });
}

TEST_F(Log, ReplaysAWrappedBufferOldestFirstWithoutRecordingIt)
{
    std::string all;
    in_kernel([&] {
        // Each line has 201 characters, and the loop runs until at least 1000 more than SOB_SIZE
        // are printed. The start of the buffer has then been overwritten, and its oldest character
        // lies somewhere in the middle.
        for (u32 line = 0; all.size() < SOB_SIZE + 1000; line++)
            all += printed_by([&] { UART_Print("%200u\n", line); });
        // Switched on only after the buffer is filled, so that the kernel log holds the replay and
        // none of the original prints.
        raidstack_sob_logging = true;
        // The replay must not go through the serial log, because recording it would overwrite the
        // very text it is still reading.
        EXPECT_EQ(printed_by(sob_replay), "");
        EXPECT_TRUE(sob_enabled_status());
    });
    // The newest SOB_SIZE characters are expected, which may begin in the middle of a line. A
    // plain comparison keeps a failure from printing both long texts, as EXPECT_EQ would.
    EXPECT_TRUE(kernel_log() == "*****Dumping previous SOB output:*****\n" + all.substr(all.size() - SOB_SIZE) +
                                    "\n*****End of previous SOB output*****\n\n");
}

using SharedLog = ScheduledKernelTest;
INSTANTIATE_ON_EVERY_SCHEDULE(SharedLog);

TEST_P(SharedLog, LosesAndMixesNothingFromSeveralCpus)
{
    in_kernel([] {
        auto printer = [](const char* word) {
            return [word] {
                for (int i = 0; i < 100; i++)
                    sob_error("%s\n", word);
            };
        };
        // Whole lines are the keys of the map. A line mixed from both printers would add a third
        // key, and a lost one would bring a count below 100.
        std::istringstream text(printed_by([&] { run_in_parallel({printer("left"), printer("right")}); }));
        std::map<std::string, int> lines;
        for (std::string line; std::getline(text, line);)
            lines[line]++;
        EXPECT_EQ(lines, (std::map<std::string, int>{{"ERROR: left", 100}, {"ERROR: right", 100}}));
        EXPECT_EQ(uart({"counters"}), "Since reset: 0 alerts, 200 errors, 0 warnings\n");
    });
}

// A ring of eight bytes with two readers that advance independently; the second one gets "\r\n"
// for each "\n". With so little memory a few short puts reach the full and wrapped states.
class Ring : public testing::Test {
protected:
    static constexpr u32 PLAIN = 0;
    static constexpr u32 WITH_CR = 1;

    void put(std::string_view text) { ob_put_data(&ring, text.size(), text.data()); }

    std::string take(u32 reader, u32 room = 20)
    {
        std::vector<char> buffer(room);
        return {buffer.data(), ob_consume_message(&ring, reader, buffer.data(), room)};
    }

    // Members are initialized in the order of their declaration, so the memory and the readers
    // must stay ahead of the ring, which takes pointers to both.
    std::vector<char> memory = std::vector<char>(8);
    ob_reader readers[2] = {{}, {.wants_cr = true}};
    ob ring = {.valid = true,
               .enabled = true,
               .overwrite = true,
               .size = 8,
               .reader_count = 2,
               .buffer = memory.data(),
               .readers = readers};
};

TEST_F(Ring, DeliversALineAtATimeAndNeverSplitsALineEnd)
{
    put("abc\nd\ne\n");
    EXPECT_EQ(take(PLAIN), "abc\n");
    // "abc\r\n" needs five characters and there is room for four. The text comes alone, and the
    // line end follows whole with the next call.
    EXPECT_EQ(take(WITH_CR, 4), "abc");
    EXPECT_EQ(take(WITH_CR, 4), "\r\n");
    EXPECT_EQ(take(WITH_CR, 3), "d\r\n");
    EXPECT_EQ(take(WITH_CR, 1), "e");
    // With room for one character "\r\n" can never fit, so the "\n" comes without its "\r" and the
    // reader still gets on.
    EXPECT_EQ(take(WITH_CR, 1), "\n");
    EXPECT_EQ(take(WITH_CR), "");
    // The plain reader has taken 4 of the 8 characters, whatever the other one took. Index 2 is
    // past the last reader and gets nothing.
    EXPECT_EQ(ob_data_available(&ring, PLAIN), 4U);
    EXPECT_EQ(ob_data_available(&ring, 2), 0U);
    EXPECT_EQ(take(2), "");
}

TEST_F(Ring, OverwritesOnlyWhatEveryReaderHasTaken)
{
    // Six more characters bring the total from UINT32_MAX - 5 to 0, so what a reader has left must
    // come from a difference that survives the wrap.
    ring.total = readers[PLAIN].consumed = readers[WITH_CR].consumed = UINT32_MAX - 5; // the counts wrap on the way
    put("123456");
    EXPECT_EQ(take(PLAIN), "123456");
    EXPECT_EQ(take(WITH_CR, 3), "123");
    // The second reader still needs "456", which leaves 5 of the 8 bytes. "abcde" goes in, "fg" is
    // dropped, and the next put finds no room at all.
    put("abcdefg");
    put("lost");
    EXPECT_EQ(take(PLAIN), "abcde");
    EXPECT_EQ(take(WITH_CR), "456abcde");
    EXPECT_EQ(ring.held, 8U);
    EXPECT_EQ(memory[ring.start], '4');

    // Both readers have taken everything, but the ring still holds 8 characters. Without
    // overwriting these count as occupied, so the "x" is dropped.
    ring.overwrite = false;
    put("x");
    EXPECT_EQ(take(PLAIN), "");
}

using Calendar = KernelTest;

TEST_F(Calendar, TurnsTheDayAtMidnight)
{
    struct Case {
        u8 century, year, month, day;
        std::string next;
    };
    const Case cases[] = {
        {20, 14, 6, 13, "6/14/2014"},  {20, 14, 4, 30, "5/01/2014"},  {20, 14, 7, 30, "7/31/2014"},
        {20, 14, 12, 31, "1/01/2015"}, {20, 15, 2, 28, "3/01/2015"},  {20, 16, 2, 28, "2/29/2016"},
        {20, 16, 2, 29, "3/01/2016"},  {21, 0, 2, 28, "2/29/2100"},   {20, 14, 0, 30, "0/31/2014"},
        {20, 14, 0, 31, "1/01/2014"},  {20, 14, 13, 31, "1/01/2015"}, {20, 14, 255, 255, "1/01/2015"},
    };
    in_kernel([&] {
        UART_disable_timestamps();
        for (const Case& day : cases) {
            // Two seconds before midnight: the first tick must leave the day alone and the second
            // must turn it. Months out of range are covered too: month 0 has 31 days and leads to
            // January of the same year, 13 and 255 lead to January of the next.
            set_rtc(day.century, day.year, day.month, day.day, 23, 59, 58);
            rtc_tick();
            EXPECT_EQ(rtc_day(), day.day);
            rtc_tick();
            EXPECT_EQ(printed_by([] { rtc_print_time(nullptr); }), day.next + " 0:00:00\n");
        }
    });
}

TEST_F(Calendar, CountsSecondsUntilItIsSet)
{
    in_kernel([] {
        rtc_tick();
        rtc_tick();
        EXPECT_EQ(rtc_timestamp(), 2U);
        set_rtc(20, 14, 6, 13, 1, 4, 7);
        // The upper half is the date: 0x07DE is 2014, then month 6 and day 0x0D, 13. The lower
        // half is the second of the day: 3600 + 4 * 60 + 7 = 3847 = 0x0F07. The two ticks counted
        // before are gone.
        EXPECT_EQ(rtc_timestamp(), 0x07DE'060D'0000'0F07U);
        EXPECT_EQ(printed_by([] { rtc_print_ts("At ", rtc_timestamp()); }), "At 6/13/2014 1:04:07\n");
    });
}

// After a lockup nobody can enter the section, so the buffer is read as a debugger would.
std::string serial_output()
{
    return sob_buffer;
}

// The path has two "src" directories and a dot in a directory name: what follows the last "src/"
// is kept, and only the extension is removed.
static_assert(std::string_view(source_name("/usr/src/qx.tav/src/core/heartbeat.cpp").text) == "core/heartbeat");

void break_an_invariant()
{
    LOCKUP(LU_DROP_DEAD, 0xBAD);
}

void lock_up_inside_the_section(uintptr_t /*timer_data*/)
{
    section_guard guard;
    LOCKUP(LU_NOT_RECORDED);
}

using Lockup = ScheduledKernelTest;
INSTANTIATE_ON_EVERY_SCHEDULE(Lockup);

TEST_P(Lockup, ComesBackAsAResultAndStopsAllOtherWork)
{
    i2c_init_complete = true;
    leds_save = 0x1234;
    EXPECT_TRUE(ended_in(kernel().run(break_an_invariant), Outcome::Lockup));
    EXPECT_THAT(serial_output(), ContainsRegex("^LOCKUP: function=break_an_invariant, file=.*, line=[0-9]+\n"));
    // Only the low byte of leds_save is shown, 0x34 of 0x1234. The function was not started as a
    // task, so the task number is the largest 32-bit value, and ie=1 says that interrupts were on.
    EXPECT_THAT(serial_output(), HasSubstr("LOCKUP: code=0xDD detail=0x00000BAD leds=0x34 address=0x0 ie=1\n"
                                           "  task=4294967295\n"
                                           "  code=0xDD=LU_DROP_DEAD\n"));
    EXPECT_THAT(serial_output(), EndsWith("Waiting for CLI input...\n"));
    EXPECT_EQ(local_nvram_contents.lockup_ring[0].code, LU_DROP_DEAD);

    std::string first_report = serial_output();
    // A further lockup changes neither the report nor the code: the first cause stays the one on
    // record.
    EXPECT_TRUE(ended_in(kernel().run([] { HAL_CO_LockUp(LU_INVALID_BOARD, 0); }, 1s), Outcome::Lockup));
    EXPECT_EQ(serial_output(), first_report);
    EXPECT_EQ(current_lockup_code, LU_DROP_DEAD);
}

TEST_P(Lockup, InATimerInsideTheSectionComesBackToo)
{
    i2c_init_complete = true;
    static timer_list timer = {lock_up_inside_the_section};
    Outcome outcome = kernel().run([] {
        mod_timer(&timer, get_jiffies() + 1);
        msleep(60'000);
    });
    EXPECT_TRUE(ended_in(outcome, Outcome::Lockup));
    EXPECT_THAT(serial_output(), HasSubstr(" ie=0\n  task=4294967295\n  code=0x1A=Other\n"));
    // The I2C is marked as ready, so it is the code itself that keeps this lockup out of the ring.
    EXPECT_EQ(local_nvram_contents.lockup_ring[0].code, 0);
}

class LockupRecord : public KernelTest {
protected:
    LockupRecord()
    {
        version_init();
        i2c_init_complete = true;
    }

    // In the section, as the lockup handler is.
    static void record(u32 code, u32 address = 0)
    {
        section_guard guard;
        log_in_local_nvram(code, 0x5A, address);
    }

    static std::vector<u8> stored(size_t offset, size_t length)
    {
        const u8* image = reinterpret_cast<const u8*>(&local_nvram_contents);
        return {image + offset, image + offset + length};
    }

    static std::vector<int> codes()
    {
        std::vector<int> all;
        for (const lockup_slot& slot : local_nvram_contents.lockup_ring)
            all.push_back(slot.code);
        return all;
    }
};

TEST_F(LockupRecord, HoldsWhatIsKnownAtEachStageOfStartUp)
{
    auto configuration = std::make_unique<ris_image>();
    configuration->array_config.update_count = 0x01020304;
    global_ris = configuration.get();
    in_kernel([] {
        i2c_init_complete = false;
        record(LU_INVALID_BOARD);
        i2c_init_complete = true;
        record(300);
        EXPECT_EQ(get_last_lockup(), 0);
        startup_complete = true;
        record(LU_DROP_DEAD, 0xAABBCCDD);
        // The code is kept in one byte, so 300 becomes 44. With an address of 0 the first byte
        // holds the 0x5A that record() passes, and the update count stays 0 until start-up is
        // complete.
        EXPECT_EQ(stored(138, 12), (std::vector<u8>{0x5A, 0, 44, 0, 0, 0, 0, 0, 0xC2, 0x01, 0, 0}));
        // An address is split: its upper half fills the first two bytes and its lower half the
        // last two, each low byte first. The update count 0x01020304 now stands in bytes 4 to 7.
        EXPECT_EQ(stored(150, 12), (std::vector<u8>{0xBB, 0xAA, 221, 0, 4, 3, 2, 1, 0xC2, 0x01, 0xDD, 0xCC}));
        EXPECT_EQ(stored(415, 1)[0], 221);

        section_guard guard;
        EXPECT_THAT(printed_by(clear_last_lockup), HasSubstr("Clearing last lockup (code=0xDD) from NVRAM\n"));
        // Clearing resets the stored byte, while get_last_lockup goes on answering with the code.
        EXPECT_EQ(stored(415, 1)[0], 0);
        EXPECT_EQ(get_last_lockup(), LU_DROP_DEAD);
    });
}

TEST_F(LockupRecord, KeepsTheLastFifteenAndACorrectableErrorOnce)
{
    in_kernel([] {
        record(DLU_MEMORY_CORR_ERR);
        for (u32 code = 1; code <= 14; code++) {
            record(DLU_MEMORY_CORR_ERR);
            record(code);
        }
        // The repeated 233 is skipped while the ring still holds one, so the codes 1 to 14 follow
        // it directly. The 0 is the free slot for the next record.
        EXPECT_EQ(codes(), (std::vector{233, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0}));
        record(15);
        // Code 15 fills the last slot, and the slot after it, the first, is emptied. That drops
        // the 233, so the next one is recorded again and empties slot 1 in turn.
        EXPECT_EQ(codes(), (std::vector{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
        record(DLU_MEMORY_CORR_ERR);
        EXPECT_EQ(codes(), (std::vector{233, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    });
}

TEST_F(LockupRecord, IsNotWrittenByALockupDuringALockup)
{
    // A code that is already set makes the next lockup a recursive one. The fixture has marked the
    // I2C as ready, so the empty ring below is due to the recursion.
    current_lockup_code = LU_DROP_DEAD;
    EXPECT_TRUE(ended_in(kernel().run([] { HAL_CO_LockUp(LU_UNHANDLED_INTERRUPT + 1, 0); }), Outcome::Lockup));
    EXPECT_THAT(serial_output(), EndsWith("code=0x81=LU_UNHANDLED_INTERRUPT: Machine Check\nRECURSIVE LOCKUP!!\n"));
    EXPECT_EQ(current_lockup_code, LU_DROP_DEAD);
    EXPECT_EQ(codes()[0], 0);
}

} // namespace
} // namespace test
