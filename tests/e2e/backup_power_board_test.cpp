// The backup power of the board with the cache adapter, as the running firmware sees it: the capacitor's state in what
// the firmware reports of the PIC, and the memory that a brown-out or a cut leaves behind with the backup armed.
#include "sim/machine/cache_nvram.h"
#include "sim/machine/management.h"
#include "tests/support/bytes.h"
#include "tests/support/machine_fixture.h"

#include <gmock/gmock.h>

namespace {

using namespace std::chrono_literals;
using Capacitor = sim::CacheModule::Capacitor;
using testing::HasSubstr;
using testing::Not;

constexpr size_t MARK_AT = 256 << 20; // of the cache memory, far from what the firmware touches at start
constexpr size_t MARK_SIZE = 8192;

class BackupPowerBoard : public test::MachineTest {
protected:
    BackupPowerBoard() : MachineTest({.board = sim::Board::SataCache})
    {
        sim::allow_console_access(machine_.cache_module());
    }

    // What the firmware printed of the PIC's first registers when it found it on the bus.
    std::string pic_line()
    {
        const std::string serial = machine_.serial_output();
        const size_t at = serial.rfind("Flash/PIC:");
        return at == std::string::npos ? std::string() : serial.substr(at, serial.find('\n', at) - at);
    }

    void console(const std::string& line)
    {
        ASSERT_DONE(machine_.run([&] {
            sim::Management management(machine_.kernel());
            EXPECT_GT(management.write_proc(line), 0) << line;
        }));
        ASSERT_DONE(machine_.wait(3s));
    }

    std::span<u8> marked() { return machine_.cache_adapter().memory().bytes().subspan(MARK_AT, MARK_SIZE); }

    // With the controller up, a mark in the cache memory, and the backup armed from the console.
    test::Bytes mark_and_arm(u64 key)
    {
        const test::Bytes mark = test::pattern(MARK_SIZE, key);
        std::copy(mark.begin(), mark.end(), marked().begin());
        console("hal ram arm");
        EXPECT_THAT(machine_.serial_output(), HasSubstr("Arming DDR...\n"));
        return mark;
    }
};

TEST_F(BackupPowerBoard, TheFirmwareReadsTheCapacitorChargingChargedAndPulled)
{
    struct Case {
        const char* state;
        std::function<void()> set;
        const char* registers; // PIC_STATUS_1 to PIC_STATUS_3
    };
    const Case cases[] = {
        {"empty at power-up", [] {}, "Data= 0x 11 00 08 "},
        {"charged", [this] { machine_.cache_module().set_capacitor(Capacitor::Charged); }, "Data= 0x 01 00 10 "},
        {"pulled", [this] { machine_.cache_module().set_capacitor(Capacitor::Pulled); }, "Data= 0x 11 00 20 "},
    };
    for (const Case& c : cases) {
        c.set();
        ASSERT_DONE(machine_.on());
        EXPECT_THAT(pic_line(), HasSubstr(c.registers)) << c.state;
        EXPECT_THAT(machine_.serial_output(), HasSubstr("Start Up Complete")) << c.state;
        ASSERT_DONE(machine_.off());
    }
}

TEST_F(BackupPowerBoard, ABrownOutKeepsTheMemoryAndTheFirmwareTakesItAsKept)
{
    machine_.insert(0, "a");
    ASSERT_DONE(machine_.on());
    machine_.cache_module().set_capacitor(Capacitor::Charged);
    const test::Bytes mark = mark_and_arm(5);

    machine_.brown_out();
    ASSERT_DONE(machine_.on());
    EXPECT_EQ(test::copy_of(marked()), mark);
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("FBWC -- Brown Out: Found BRN set\n"));
    EXPECT_THAT(pic_line(), HasSubstr("Data= 0x 59 00 08 ")) << "brown-out and backup bits, and the capacitor empty";
    // The firmware keeps no cache here, so the kept memory carries no signature of it: the data are not taken.
    EXPECT_THAT(serial, HasSubstr("FAILED: XOR_Init: Restore- cache signature check failure\n"));
    EXPECT_THAT(serial, Not(HasSubstr("Restore FCD bit set")));
    EXPECT_THAT(serial, HasSubstr("Start Up Complete"));
    ASSERT_DONE(machine_.off());
}

TEST_F(BackupPowerBoard, ADipWithTheCapacitorStillChargingLosesTheMemoryAndTheBackupFails)
{
    machine_.insert(0, "a");
    ASSERT_DONE(machine_.on());
    const test::Bytes mark = mark_and_arm(6);

    machine_.brown_out();
    ASSERT_DONE(machine_.on());
    EXPECT_NE(test::copy_of(marked()), mark);
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(pic_line(), HasSubstr("Data= 0x 51 00 08 "));
    EXPECT_THAT(serial, HasSubstr("  FAILED: FBWC -- Backup Fail: Found BDtF set\n"));
    EXPECT_THAT(serial, Not(HasSubstr("Brown Out")));
    ASSERT_DONE(machine_.off());
}

TEST_F(BackupPowerBoard, ACutWithTheBackupArmedRestoresTheMemoryAndTheFirmwareLogsTheRestore)
{
    machine_.insert(0, "a");
    ASSERT_DONE(machine_.on());
    ASSERT_DONE(machine_.wait(sim::CacheModule::CHARGE_TIME));
    const test::Bytes mark = mark_and_arm(7);

    machine_.cut();
    ASSERT_DONE(machine_.on());
    EXPECT_EQ(test::copy_of(marked()), mark);
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("  FBWC -- Restore FCD bit set\n  FBWC -- Restore Time =  0x"));
    EXPECT_THAT(serial, Not(HasSubstr("Brown Out")));
    ASSERT_DONE(machine_.off());
}

} // namespace
