// What becomes of drive commands that fail, seen from outside on the SATA board: the firmware's own reads are sent
// again, a drive that keeps failing leaves service with the reason that fits its error, and a pass-through command
// gets the drive's own answer.
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"
#include "wire/scsi.h"

namespace {

constexpr u32 BAY = 1; // its drive is D001

size_t count_of(const std::string& text, const std::string& words)
{
    size_t count = 0;
    for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1))
        count++;
    return count;
}

class Recovery : public testing::WithParamInterface<test::Schedule>, public test::MachineTest {
protected:
    Recovery() : MachineTest({.backend = GetParam().backend, .seed = GetParam().seed})
    {
        machine_.insert(0, "d0");
        machine_.insert(BAY, "d1").tracing = true;
    }

    // The firmware's first read of the drive is that of its configuration, at start-up.
    std::vector<sim::DiskCommand> reads_like_the_first() const
    {
        std::vector<sim::DiskCommand> reads;
        for (const sim::DiskCommand& command : machine_.disk_in(BAY)->trace) {
            if (command.operation == sim::DiskOperation::Read &&
                (reads.empty() || (command.block == reads[0].block && command.count == reads[0].count)))
                reads.push_back(command);
        }
        return reads;
    }

    // The drive's own list line, which a drive out of service does not get.
    bool is_listed() const
    {
        return machine_.serial_output().find("D001 p0|0x1 [??]P2I:00:00,Disk") != std::string::npos;
    }

    sim::PassthruAnswer read_block(u32 drive, u8 block)
    {
        sim::PassthruCommand command{.cdb = {SCSI_READ_10, 0, 0, 0, 0, block, 0, 0, 1, 0}, .data_in = 512};
        command.address.device_low = u8(drive + 256);
        command.address.device_high = u8((drive + 256) >> 8);
        sim::PassthruAnswer answer;
        EXPECT_DONE(machine_.run([&] { answer = sim::Management(machine_.kernel()).passthru(command); }));
        return answer;
    }
};
INSTANTIATE_ON_EVERY_SCHEDULE(Recovery);

// Each failure here meets the send path's own two retries first; the ERROR task takes over after the third.
TEST_P(Recovery, FailedStartUpReadsAreSentAgainOrTakeTheDriveOutOfService)
{
    const struct {
        sim::DiskFault fault;
        u32 times;
        size_t reads;       // of the failing block, the last one good unless the drive left
        const char* reason; // of the drive's failure, or null when it stays
    } cases[] = {
        // Retried by the ERROR task at once.
        {sim::DiskFault::Aborted, 3, 4, nullptr},
        // Then after the drive has been spun up and identified again.
        {sim::DiskFault::Aborted, 4, 5, nullptr},
        // After two retries of its own the ERROR task gives the drive up.
        {sim::DiskFault::Aborted, 5, 5, "reason code 0xE"},
        {sim::DiskFault::LinkCorruption, 5, 5, "reason code 0xE"},
        // A fault of the drive itself is not retried.
        {sim::DiskFault::DeviceFault, 1, 1, "reason code 0xD"},
        // An unreadable block is named by the drive; reading it again cannot help, nor does the drive leave for it.
        {sim::DiskFault::MediumError, 5, 2, nullptr},
        {sim::DiskFault::NotFound, 5, 2, nullptr},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(testing::Message() << "fault " << int(each.fault) << " times " << each.times);
        machine_.disk_in(BAY)->trace.clear();
        machine_.disk_in(BAY)->clear_faults();
        machine_.disk_in(BAY)->fail_next(each.fault, each.times, sim::DiskOperation::Read);
        ASSERT_DONE(machine_.on());
        const std::string log = machine_.serial_output();
        EXPECT_EQ(count_of(log, "Start Up Complete"), 1u);
        EXPECT_EQ(count_of(log, "LOCKUP"), 0u);

        const std::vector<sim::DiskCommand> reads = reads_like_the_first();
        EXPECT_EQ(reads.size(), each.reads);
        if (each.reason != nullptr) {
            EXPECT_NE(log.find(std::string("Fail device: D001 PR=")), std::string::npos);
            EXPECT_NE(log.find(each.reason), std::string::npos);
            EXPECT_FALSE(is_listed());
        } else {
            EXPECT_EQ(log.find("Fail device: D001"), std::string::npos);
            EXPECT_TRUE(is_listed());
        }
        ASSERT_DONE(machine_.off());
    }
}

TEST_P(Recovery, APassThroughGetsTheDrivesAnswerAndLeavesTheDriveInService)
{
    ASSERT_DONE(machine_.on());
    machine_.disk_in(BAY)->trace.clear();
    machine_.disk_in(BAY)->fail_next(sim::DiskFault::MediumError, 1, sim::DiskOperation::Read);

    const sim::PassthruAnswer failed = read_block(1, 100);
    ASSERT_EQ(failed.error, 0);
    EXPECT_EQ(failed.command_status, CISS_TARGET_STATUS);
    EXPECT_EQ(failed.scsi_status, 0x02); // CHECK CONDITION, as the host knows it
    ASSERT_GE(failed.sense.size(), 14u);
    EXPECT_EQ(failed.sense[0], 0xF0); // current, with the block named
    EXPECT_EQ(failed.sense[2] & 0x0F, SENSE_MEDIUM_ERROR);
    EXPECT_EQ(failed.sense[6], 100);
    EXPECT_EQ(failed.sense[12], 0x11); // unrecovered read error
    // The issuer decides what to do about it.
    EXPECT_EQ(machine_.disk_in(BAY)->trace.size(), 2u); // the read and the queue's error log

    const sim::PassthruAnswer good = read_block(1, 100);
    EXPECT_EQ(good.command_status, CISS_SUCCESS);
    EXPECT_EQ(machine_.serial_output().find("Fail device"), std::string::npos);
    ASSERT_DONE(machine_.off());
}

} // namespace
