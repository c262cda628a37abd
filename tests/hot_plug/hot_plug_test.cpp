// Drives that come and go while the controller runs, on the SATA board: a drive put in is brought up once it has
// settled, with its write cache off, and answers; a drive put back comes up again, in its own bay or another, and a
// controller switched off while a drive settles, or while it is brought up, stops cleanly. What a pull does to queued
// commands is in tests/pal_ahci.
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"

#include <gmock/gmock.h>

namespace {

using namespace std::chrono_literals;

constexpr u32 BLOCKS = 8;
constexpr u32 FIRST_BLOCK = 4096;

// A drive as a management program addresses it: its index plus 256, in the last two bytes.
ciss_lun_address drive_address(u32 index)
{
    ciss_lun_address address{};
    address.device_low = static_cast<u8>(index);
    address.device_high = static_cast<u8>(((index >> 8) + 1) & LUN_BUS_MASK);
    return address;
}

std::vector<u8> write10(u32 block, u16 count)
{
    return {0x2A, 0, u8(block >> 24), u8(block >> 16), u8(block >> 8), u8(block), 0, u8(count >> 8), u8(count), 0};
}

std::vector<u8> pattern(u8 seed)
{
    std::vector<u8> bytes(BLOCKS * sim::BLOCK_SIZE);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<u8>(i * 13 + i / sim::BLOCK_SIZE + seed);
    return bytes;
}

bool succeeded(const sim::PassthruAnswer& answer)
{
    return answer.error == 0 && answer.command_status == CISS_SUCCESS && answer.scsi_status == 0;
}

class HotPlugMachine : public test::MachineTest, public testing::WithParamInterface<test::Schedule> {
protected:
    HotPlugMachine() : MachineTest({.backend = GetParam().backend, .seed = GetParam().seed})
    {
        machine_.insert(0, "a");
        machine_.insert(1, "b");
    }

    sim::PassthruAnswer inquiry(u32 index)
    {
        return passthru({.address = drive_address(index), .cdb = {0x12, 0, 0, 0, 36, 0}, .data_in = 36});
    }

    sim::PassthruAnswer write_to(u32 index, u8 seed)
    {
        return passthru(
            {.address = drive_address(index), .cdb = write10(FIRST_BLOCK, BLOCKS), .data_out = pattern(seed)});
    }

    sim::PassthruAnswer passthru(const sim::PassthruCommand& command)
    {
        sim::PassthruAnswer answer;
        EXPECT_DONE(machine_.run([&] { answer = sim::Management(machine_.kernel()).passthru(command); }));
        return answer;
    }

    bool holds_pattern(sim::Disk& disk, u8 seed)
    {
        return std::ranges::equal(disk.raw(FIRST_BLOCK, BLOCKS), pattern(seed));
    }
};

TEST_P(HotPlugMachine, BringsUpADrivePutInOnceItHasSettled)
{
    ASSERT_DONE(machine_.on());
    sim::Disk& fresh = machine_.insert(4, "c");

    // Fifteen seconds go to letting the drive settle in its bay; until then it is not there.
    ASSERT_DONE(machine_.wait(10s));
    EXPECT_FALSE(succeeded(inquiry(4)));
    EXPECT_TRUE(fresh.write_cache_enabled());

    ASSERT_DONE(machine_.wait(10s));
    const sim::PassthruAnswer answer = inquiry(4);
    ASSERT_TRUE(succeeded(answer));
    EXPECT_EQ(answer.data[0] & 0x1F, 0x00); // a disk
    EXPECT_FALSE(fresh.write_cache_enabled());
    EXPECT_TRUE(succeeded(write_to(4, 1)));
    EXPECT_TRUE(holds_pattern(fresh, 1));
    EXPECT_THAT(machine_.serial_output(), testing::Not(testing::HasSubstr("Fail device: D004")));
    ASSERT_DONE(machine_.off());
}

TEST_P(HotPlugMachine, TakesBackADrivePutBack)
{
    ASSERT_DONE(machine_.on());
    sim::Disk& returning = machine_.pull(1);
    ASSERT_DONE(machine_.wait(5s));
    EXPECT_FALSE(succeeded(inquiry(1)));

    machine_.insert(1, returning.name());
    ASSERT_DONE(machine_.wait(20s));
    EXPECT_TRUE(succeeded(inquiry(1)));
    EXPECT_TRUE(succeeded(write_to(1, 4)));
    EXPECT_TRUE(holds_pattern(returning, 4));
    EXPECT_FALSE(returning.write_cache_enabled());

    // A drive on a controller phy has the index of its phy, wherever it was before.
    machine_.pull(1);
    ASSERT_DONE(machine_.wait(5s));
    machine_.insert(5, returning.name());
    ASSERT_DONE(machine_.wait(20s));
    EXPECT_FALSE(succeeded(inquiry(1)));
    EXPECT_TRUE(succeeded(write_to(5, 5)));
    EXPECT_TRUE(holds_pattern(returning, 5));
    ASSERT_DONE(machine_.off());
}

TEST_P(HotPlugMachine, SwitchesOffCleanlyWhileADriveSettles)
{
    ASSERT_DONE(machine_.on());
    machine_.insert(4, "c");
    ASSERT_DONE(machine_.wait(10s));
    ASSERT_DONE(machine_.off());
    EXPECT_THAT(machine_.serial_output(), testing::Not(testing::HasSubstr("LOCKUP")));

    // The next start finds it like any other.
    ASSERT_DONE(machine_.on());
    EXPECT_TRUE(succeeded(inquiry(4)));
    ASSERT_DONE(machine_.off());
}

INSTANTIATE_ON_EVERY_SCHEDULE(HotPlugMachine);

// A controller switched off while a drive is brought up, with the drive hung in the nth command of its bring-up. The
// stop wakes the bring-up from the wait for that command, which cannot come back any more: the bring-up must send no
// more on the request that the command still holds, must not judge the drive by what it did not answer, and the unload
// must leave nothing behind.
class HotPlugStop : public test::MachineTest, public testing::WithParamInterface<u32> {
protected:
    HotPlugStop()
    {
        machine_.insert(0, "a");
        machine_.insert(1, "b");
    }

    sim::PassthruAnswer inquiry(u32 index)
    {
        sim::PassthruAnswer answer;
        EXPECT_DONE(machine_.run([&] {
            answer = sim::Management(machine_.kernel())
                         .passthru({.address = drive_address(index), .cdb = {0x12, 0, 0, 0, 36, 0}, .data_in = 36});
        }));
        return answer;
    }
};

TEST_P(HotPlugStop, SwitchesOffCleanlyWhileADriveIsBroughtUp)
{
    ASSERT_DONE(machine_.on());
    sim::Disk& fresh = machine_.insert(4, "c");
    ASSERT_DONE(machine_.wait(14s));
    fresh.fail_nth(GetParam(), sim::DiskFault::Hang);
    for (u32 step = 0; step < 40 && fresh.faults_pending() != 0; step++)
        ASSERT_DONE(machine_.wait(100ms));
    if (fresh.faults_pending() != 0)
        GTEST_SKIP() << "the bring-up sends fewer commands";
    ASSERT_DONE(machine_.off());
    EXPECT_THAT(machine_.serial_output(), testing::Not(testing::HasSubstr("LOCKUP")));
    EXPECT_THAT(machine_.serial_output(), testing::Not(testing::HasSubstr("Fail device: D004")));

    fresh.clear_faults();
    ASSERT_DONE(machine_.on());
    EXPECT_TRUE(succeeded(inquiry(4)));
    ASSERT_DONE(machine_.off());
}

INSTANTIATE_TEST_SUITE_P(AtCommand, HotPlugStop, testing::Range(1u, 15u));

} // namespace
