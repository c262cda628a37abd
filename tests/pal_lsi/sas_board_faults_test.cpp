// The SAS board from outside, when things go wrong: drives that spin up slowly or never, replies of errors by the
// thousand, an IOC that faults or drops a task-management request while the volumes are busy, and a drive that goes
// away. Every command the host gave must end, and end as the drives and the data say.
#include "sim/kernel/scheduler.h"
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <map>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr u64 DATA_BLOCKS = 0x4000;
constexpr u8 START_STOP_UNIT = 0x1B;
constexpr u8 FUNCTION_SCSI_TASK_MGMT = 0x01;
constexpr u8 FUNCTION_SAS_IO_UNIT_CONTROL = 0x1B;
constexpr u8 FUNCTION_SATA_PASSTHROUGH = 0x1C;

// A drive as a management program addresses it: its index plus 256, in the last two bytes.
ciss_lun_address drive_address(u32 index)
{
    ciss_lun_address address{};
    address.device_low = static_cast<u8>(index);
    address.device_high = static_cast<u8>(((index >> 8) + 1) & LUN_BUS_MASK);
    return address;
}

std::vector<u8> read10(u32 block, u16 count)
{
    return {0x28, 0, u8(block >> 24), u8(block >> 16), u8(block >> 8), u8(block), 0, u8(count >> 8), u8(count), 0};
}

// Notes, every few milliseconds of virtual time, when each drive first saw a command with that opcode.
class FirstSeen {
public:
    FirstSeen(std::vector<sim::Disk*> disks, u8 opcode)
        : disks_(std::move(disks)), opcode_(opcode), tick_(sim::Scheduler::instance().clock(), [this] { look(); })
    {
        tick_.arm_after(STEP);
    }

    const std::map<std::string, sim::Time>& times() const { return seen_; }

private:
    static constexpr sim::Duration STEP = 5ms;

    void look()
    {
        const sim::Time now = sim::Scheduler::instance().clock().now();
        for (sim::Disk* disk : disks_) {
            if (seen_.contains(disk->name()))
                continue;
            if (std::ranges::any_of(disk->trace, [&](const sim::DiskCommand& c) { return c.opcode == opcode_; }))
                seen_[disk->name()] = now;
        }
        if (seen_.size() < disks_.size())
            tick_.arm_after(STEP);
    }

    std::vector<sim::Disk*> disks_;
    u8 opcode_;
    std::map<std::string, sim::Time> seen_;
    sim::Event tick_;
};

// Faults the IOC, and again each time its rebuild is done and the drive has begun to read or write once more, so that
// the commands it lost are lost again, until it has faulted `times` times.
class FaultsInARow {
public:
    FaultsInARow(sim::SasAdapter& sas, sim::Disk& disk, u32 times)
        : sas_(sas), disk_(disk), times_(times), tick_(sim::Scheduler::instance().clock(), [this] { look(); })
    {
        disk_.tracing = true;
    }

    void fault()
    {
        sas_.fault(static_cast<u16>(0x1400 + given_));
        given_++;
        transfers_at_fault_ = transfers();
        if (given_ < times_)
            tick_.arm_after(STEP);
    }

    u32 given() const { return given_; }

private:
    static constexpr sim::Duration STEP = 100us;

    size_t transfers() const
    {
        return static_cast<size_t>(std::ranges::count_if(disk_.trace, [](const sim::DiskCommand& command) {
            return command.operation == sim::DiskOperation::Read || command.operation == sim::DiskOperation::Write;
        }));
    }

    void look()
    {
        if (sas_.state() == MPI_IOC_STATE_OPERATIONAL && transfers() > transfers_at_fault_)
            return fault();
        tick_.arm_after(STEP);
    }

    sim::SasAdapter& sas_;
    sim::Disk& disk_;
    u32 times_;
    u32 given_ = 0;
    size_t transfers_at_fault_ = 0;
    sim::Event tick_;
};

class SasBoardFaults : public test::VolumeMachineTest, public testing::WithParamInterface<test::Schedule> {
protected:
    SasBoardFaults() : VolumeMachineTest(GetParam(), sim::Board::Sas) {}

    sim::Disk& insert(u8 bay, sim::DiskInterface front = sim::DiskInterface::Sas)
    {
        return machine_.insert(bay, "d" + std::to_string(bay),
                               {.blocks = DATA_BLOCKS + test::METADATA_BLOCKS, .interface = front});
    }

    sim::PassthruAnswer passthru(const sim::PassthruCommand& command)
    {
        sim::PassthruAnswer answer;
        with_tools([&](sim::Management& tools) { answer = tools.passthru(command); });
        return answer;
    }

    // `count` writes and reads of random places at full queue depth, with `meanwhile` called once when `at` of them
    // have ended; every command must end well, and the volume must then hold what the model says.
    void busy_volume(u8 unit, u32 at, const std::function<void()>& meanwhile, u32 count = 200)
    {
        test::VolumeModel model(volume_blocks(unit));
        fill(unit, model);
        std::vector<sim::BlockCommand> commands;
        std::vector<test::Bytes> buffers;
        buffers.reserve(count);
        for (u32 i = 0; i < count; i++) {
            const u32 blocks = 1 + static_cast<u32>(random_() % 128);
            const u64 block = random_() % (model.blocks() - blocks);
            if (i % 2 == 0) {
                buffers.push_back(random_bytes(blocks * SCSI_BLOCK_SIZE));
                commands.push_back({.write = true, .block = block, .blocks = blocks, .out = buffers.back()});
            } else {
                buffers.emplace_back(blocks * SCSI_BLOCK_SIZE);
                commands.push_back({.block = block, .blocks = blocks, .in = buffers.back()});
            }
        }
        // Reads and writes of one batch may overlap, so a read is judged only by the blocks that no write touched,
        // and a block that writes overlap on must hold what one of them wrote.
        std::vector<bool> written(model.blocks(), false);
        for (const sim::BlockCommand& command : commands) {
            if (command.write)
                std::fill_n(written.begin() + static_cast<s64>(command.block), command.blocks, true);
        }
        std::optional<sim::BlockFailure> failure;
        u32 ended = 0;
        EXPECT_DONE(machine_.run([&] {
            sim::ScsiHost& host = *machine_.kernel().scsi().host();
            failure = sim::run_block_commands(host, unit, commands,
                                              {.finished =
                                                   [&](size_t, const std::optional<sim::BlockFailure>&) {
                                                       if (++ended == at) {
                                                           const sim::KernelLock lock;
                                                           meanwhile();
                                                       }
                                                   },
                                               .keep_going = true});
        }));
        ASSERT_FALSE(failure) << sim::describe(*failure);
        ASSERT_GE(ended, at);
        auto block_of = [](std::span<const u8> bytes, u64 block) {
            return bytes.subspan(block * SCSI_BLOCK_SIZE, SCSI_BLOCK_SIZE);
        };
        for (const sim::BlockCommand& command : commands) {
            for (u32 b = 0; !command.write && b < command.blocks; b++) {
                if (!written[command.block + b]) {
                    ASSERT_TRUE(std::ranges::equal(block_of(command.in, b), block_of(model.bytes, command.block + b)))
                        << "read of block " << command.block + b;
                }
            }
        }
        test::Bytes back(model.bytes.size());
        ASSERT_FALSE(read(unit, 0, back));
        for (u64 block = 0; block < model.blocks(); block++) {
            bool right = !written[block] && std::ranges::equal(block_of(back, block), block_of(model.bytes, block));
            for (const sim::BlockCommand& command : commands) {
                if (command.write && block >= command.block && block < command.block + command.blocks)
                    right = right ||
                            std::ranges::equal(block_of(back, block), block_of(command.out, block - command.block));
            }
            ASSERT_TRUE(right) << "block " << block;
        }
    }
};

// Drives are told to start two at a time, a pair every two seconds.
TEST_P(SasBoardFaults, DrivesSpinUpTwoAtATime)
{
    std::vector<sim::Disk*> disks;
    for (u8 bay = 0; bay < 6; bay++) {
        disks.push_back(&insert(bay));
        disks.back()->tracing = true;
    }
    const FirstSeen starts(disks, START_STOP_UNIT);
    ASSERT_DONE(machine_.on());
    ASSERT_EQ(starts.times().size(), 6u) << machine_.serial_output();
    std::vector<sim::Time> times;
    for (const auto& [name, time] : starts.times())
        times.push_back(time);
    std::ranges::sort(times);
    for (size_t i = 1; i < times.size(); i++) {
        if (i % 2 == 1)
            EXPECT_LT(times[i] - times[i - 1], 200ms) << "drive " << i << " is the second of a pair";
        else
            EXPECT_GE(times[i] - times[i - 1], 1900ms) << "drive " << i << " begins a pair";
    }
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Total Discovered   SAS Devices =    6"));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Start Up Complete"));
    EXPECT_DONE(machine_.off());
}

// A drive whose medium never comes up is failed after the poll's limit; the others make a volume that works.
TEST_P(SasBoardFaults, DriveThatNeverSpinsUpIsFailedAndTheOthersWork)
{
    for (u8 bay = 0; bay < 3; bay++)
        insert(bay);
    insert(3).spins_up = false;
    ASSERT_DONE(machine_.on());
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("Drive D003 failed to complete spinup"));
    EXPECT_THAT(serial, HasSubstr("Start Up Complete"));
    EXPECT_THAT(serial, testing::Not(HasSubstr("Drive D000 failed")));
    const sim::PassthruAnswer inquiry =
        passthru({.address = drive_address(3), .cdb = {0x12, 0, 0, 0, 36, 0}, .data_in = 36});
    EXPECT_NE(inquiry.command_status, CISS_SUCCESS) << "a failed drive still answers";
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .members = {0, 1, 2}, .strip = 16}));
    EXPECT_EQ(state(0), "OK");
    test::VolumeModel model(volume_blocks(0));
    fill(0, model);
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

// Replies of errors and of short transfers come as address replies, many more than both reply queues hold: each
// pass-through still ends with its own status, sense and data, in order.
TEST_P(SasBoardFaults, ErrorRepliesWrapBothReplyQueuesWithNoneLost)
{
    insert(0);
    insert(1, sim::DiskInterface::Sata);
    ASSERT_DONE(machine_.on());
    constexpr u32 SPOILED = 3000;
    machine_.disk_in(0)->spoil(SPOILED);
    machine_.disk_in(1)->spoil(SPOILED);
    u32 medium_errors = 0, inquiries = 0;
    with_tools([&](sim::Management& tools) {
        for (u32 i = 0; i < 1200; i++) {
            const u32 drive = i % 2;
            if (i % 3 == 0) {
                const sim::PassthruAnswer answer =
                    tools.passthru({.address = drive_address(drive), .cdb = {0x12, 0, 0, 0, 255, 0}, .data_in = 255});
                ASSERT_EQ(answer.error, 0) << i;
                ASSERT_EQ(answer.scsi_status, 0) << i;
                ASSERT_GE(answer.data.size(), 36u);
                ASSERT_EQ(answer.data[0], 0x00) << i; // a disk
                inquiries++;
            } else {
                const sim::PassthruAnswer answer =
                    tools.passthru({.address = drive_address(drive), .cdb = read10(SPOILED, 1), .data_in = 512});
                ASSERT_EQ(answer.error, 0) << i;
                ASSERT_EQ(answer.scsi_status, 2) << i; // CHECK CONDITION
                ASSERT_GE(answer.sense.size(), 14u) << i;
                ASSERT_EQ(answer.sense[2] & 0x0F, 3) << i; // MEDIUM ERROR
                ASSERT_EQ(answer.sense[12], 0x11) << i;    // unrecovered read error
                medium_errors++;
            }
        }
    });
    EXPECT_EQ(inquiries, 400u);
    EXPECT_EQ(medium_errors, 800u);
    // And the good path still works after them.
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID0, .members = {0}, .strip = 16}));
    test::VolumeModel model(volume_blocks(0));
    fill(0, model);
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

// A read that meets a medium error on a member is served by the other copy, and the block is reassigned and written
// back. Reads of the same blocks that the member still holds queued meanwhile get the data, never what the
// reassignment might have left in their place.
TEST_P(SasBoardFaults, ReadsBesideTheRepairOfAMediumErrorGetTheData)
{
    const std::vector<u8> members = {0, 1};
    for (u8 bay : members)
        insert(bay);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID1, .distribution = DIST_DIRECT, .members = members}));
    test::VolumeModel model(volume_blocks(0));
    fill(0, model);

    // The flaw sits on the blocks that the round's reads cover, so that it is the host's reads that meet it and not
    // the firmware's own reads of earlier repairs, which are still going on in the background.
    constexpr u32 READS = 48;
    constexpr u64 COVERED = 5 * 8 + 16 + 4 * 8;
    for (u64 round = 0; round < 8; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        {
            const sim::KernelLock lock;
            machine_.disk_in(0)->fail_next(sim::DiskFault::MediumError, 1, sim::DiskOperation::Read,
                                           sim::BlockRange{round * 512, COVERED});
        }
        std::vector<test::Bytes> buffers;
        std::vector<sim::BlockCommand> commands;
        buffers.reserve(READS);
        for (u32 i = 0; i < READS; i++) {
            const u64 block = round * 512 + (i % 6) * 8;
            const u32 blocks = 16 + (i % 5) * 8;
            buffers.emplace_back(blocks * SCSI_BLOCK_SIZE);
            commands.push_back({.block = block, .blocks = blocks, .in = buffers.back()});
        }
        const std::optional<sim::BlockFailure> failure = run(0, commands);
        ASSERT_FALSE(failure) << sim::describe(*failure);
        for (const sim::BlockCommand& command : commands) {
            const std::optional<u64> differs =
                test::first_difference(command.in, model.at(command.block, command.blocks));
            ASSERT_FALSE(differs) << "read at " << command.block << " differs at block " << command.block + *differs;
        }
        const sim::KernelLock lock;
        ASSERT_EQ(machine_.disk_in(0)->faults_pending(), 0u) << "a read met the flaw";
    }
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Logging media error"));
    EXPECT_EQ(state(0), "OK");
    EXPECT_DONE(machine_.off());
}

// An IOC that stops in FAULT while a volume is busy is rebuilt by a diagnostic reset; every command the host gave ends
// well, and no drive is failed.
TEST_P(SasBoardFaults, IocFaultUnderLoadIsRecoveredWithEveryCommandGood)
{
    const std::vector<u8> members = {0, 1, 2};
    for (u8 bay : members)
        insert(bay);
    insert(3, sim::DiskInterface::Sata);
    insert(4, sim::DiskInterface::Sata);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .members = members, .strip = 16}));
    ASSERT_TRUE(create({.unit = 1, .level = FT_RAID1, .distribution = DIST_DIRECT, .members = {3, 4}}));
    busy_volume(0, 40, [&] { machine_.sas().fault(0x2610); });
    EXPECT_EQ(state(0), "OK");
    EXPECT_EQ(state(1), "OK");
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("PAL Shim: F/W Fault - Code 2610"));
    EXPECT_THAT(serial, testing::Not(HasSubstr("failed")));
    EXPECT_DONE(machine_.off());
}

// The IOC faults again and again, each time soon after its rebuild, while the commands that it lost are still in it.
// Those commands were lost by the adapter, not by the drive: they are sent again as often as it takes, every one ends
// well, and the only drive of a RAID 0 is neither reset nor failed.
TEST_P(SasBoardFaults, IocFaultsInARowCostTheDriveNothing)
{
    sim::Disk& disk = insert(0);
    disk.latency = 20ms;
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID0, .members = {0}, .strip = 16}));
    FaultsInARow faults(machine_.sas(), disk, 5);
    const auto first_fault = [&] { faults.fault(); };
    busy_volume(0, 1, first_fault, 16);
    EXPECT_EQ(faults.given(), 5u);
    EXPECT_EQ(state(0), "OK");
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("PAL Shim: F/W Fault - Code 1404"));
    EXPECT_THAT(serial, testing::Not(HasSubstr("PALResetDevice")));
    EXPECT_THAT(serial, testing::Not(HasSubstr("Fail device")));
    EXPECT_DONE(machine_.off());
}

// An adapter that reboots into a new firmware whose configuration pages are longer keeps serving: the pages are read
// as far as the buffers taken before hold them, drives are still read by their device pages, and the next power-up
// reads them as far as the records known of them, saying so as well.
TEST_P(SasBoardFaults, AdapterRebootedIntoLongerPagesKeepsServing)
{
    insert(0);
    insert(1);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID1, .distribution = DIST_DIRECT, .members = {0, 1}}));
    test::VolumeModel model(volume_blocks(0));
    fill(0, model);
    {
        const sim::KernelLock lock;
        machine_.sas().flash_longer_pages(16);
        machine_.sas().fault(0x2610);
    }
    ASSERT_DONE(machine_.wait(30s));
    EXPECT_EQ(state(0), "OK");
    EXPECT_THAT(machine_.serial_output(),
                HasSubstr("of 140 bytes is longer than its 76-byte buffer; reading what fits"));
    machine_.pull(1);
    ASSERT_DONE(machine_.wait(10s));
    EXPECT_EQ(state(0), "DEGRADED");
    insert(1);
    ASSERT_DONE(machine_.wait(120s));
    EXPECT_EQ(state(0), "OK");
    expect_holds(0, model);
    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());
    EXPECT_EQ(state(0), "OK");
    EXPECT_THAT(machine_.serial_output(),
                HasSubstr("of 120 bytes is longer than its 56-byte buffer; reading what fits"));
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

// A SATA drive that aborts its first IDENTIFY after power-up moves no data: it is asked again rather than given the
// address that the IDENTIFY page of the drive before it yields. Each drive keeps its own place, also when a rebuilt
// IOC reads the addresses again, and the volume holds its data.
TEST_P(SasBoardFaults, SataDriveThatAbortsItsIdentifyTakesNoOtherDrivesAddress)
{
    for (u8 bay : {0, 1, 2})
        insert(bay, sim::DiskInterface::Sata);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .members = {0, 1, 2}, .strip = 16}));
    test::VolumeModel model(volume_blocks(0));
    fill(0, model);
    ASSERT_DONE(machine_.off());
    machine_.disk_in(1)->fail_next(sim::DiskFault::Aborted);
    ASSERT_DONE(machine_.on());
    EXPECT_EQ(state(0), "OK");
    {
        const sim::KernelLock lock;
        machine_.sas().fault(0x2610);
    }
    ASSERT_DONE(machine_.wait(30s));
    EXPECT_EQ(state(0), "OK");
    EXPECT_THAT(machine_.serial_output(), testing::Not(HasSubstr("Hot-added device moved")));
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

// A drive that swallows a command, on an IOC that never answers the abort: the watchdog gives up on the abort after
// its time, rebuilds the IOC, and the command is sent again and ends well.
TEST_P(SasBoardFaults, TaskManagementTimeoutIsRecovered)
{
    const std::vector<u8> members = {0, 1, 2};
    for (u8 bay : members)
        insert(bay);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .members = members, .strip = 16}));
    busy_volume(0, 10, [&] {
        machine_.sas().hang_next(FUNCTION_SCSI_TASK_MGMT, 1000);
        machine_.disk_in(1)->fail_next(sim::DiskFault::Hang);
    });
    EXPECT_EQ(state(0), "OK");
    EXPECT_THAT(machine_.serial_output(), HasSubstr("PAL Shim: WD Timer - TM timeout"));
    EXPECT_DONE(machine_.off());
}

// A drive that goes away while a volume is busy is reported not responding: it is removed and failed, the volume goes
// on degraded with every command good, and the drive put back later is found again.
TEST_P(SasBoardFaults, DriveReportedNotRespondingIsRemoved)
{
    const std::vector<u8> members = {0, 1, 2, 3};
    for (u8 bay : members)
        insert(bay);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .members = members, .strip = 16}));
    busy_volume(0, 30, [&] { machine_.pull(2); });
    EXPECT_EQ(state(0), "DEGRADED");
    EXPECT_EQ(machine_.sas().device_handle(2), 0);
    const sim::PassthruAnswer gone =
        passthru({.address = drive_address(2), .cdb = {0x12, 0, 0, 0, 36, 0}, .data_in = 36});
    EXPECT_NE(gone.command_status, CISS_SUCCESS);
    EXPECT_DONE(machine_.off());
}

// A SATA drive behind the adapter that answers nothing at start-up holds up no other drive: the others are found and
// the volume waits for the missing member as on the SATA board; once the drive answers again the volume is whole,
// with its data.
TEST_P(SasBoardFaults, SataDriveThatNeverAnswersAtStartHoldsUpNoOther)
{
    const std::vector<u8> members = {0, 1, 2};
    for (u8 bay : members)
        insert(bay, sim::DiskInterface::Sata);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .members = members, .strip = 16}));
    test::VolumeModel model(volume_blocks(0));
    fill(0, model);
    ASSERT_DONE(machine_.off());
    machine_.disk_in(1)->hung = true;
    ASSERT_DONE(machine_.on());
    EXPECT_THAT(machine_.serial_output(), HasSubstr("U00 from 3 drives: D000  D001[F] D002"));
    EXPECT_EQ(state(0), "LOOSE_CABLE");
    ASSERT_DONE(machine_.off());
    machine_.disk_in(1)->hung = false;
    ASSERT_DONE(machine_.on());
    EXPECT_EQ(state(0), "OK");
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

// An IOC that never answers the IDENTIFY of a SATA drive at start-up holds up none of the drives behind it: after a
// while the IOC is reset and the drive is taken by the address the IOC gave it, and the SAS drives' volume is there.
TEST_P(SasBoardFaults, IdentifyNeverAnsweredAtStartHoldsUpNoOther)
{
    const std::vector<u8> members = {0, 1, 2};
    for (u8 bay : members)
        insert(bay);
    insert(3, sim::DiskInterface::Sata);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .members = members, .strip = 16}));
    test::VolumeModel model(volume_blocks(0));
    fill(0, model);
    ASSERT_DONE(machine_.off());
    machine_.power_up();
    {
        const sim::KernelLock lock;
        machine_.sas().hang_next(FUNCTION_SATA_PASSTHROUGH, 1000);
    }
    ASSERT_DONE(machine_.on());
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("PAL Shim Init: mapping event process timeout"));
    EXPECT_THAT(serial, HasSubstr("PAL Shim: ATA Identify never answered"));
    EXPECT_THAT(serial, HasSubstr("Total Discovered   SAS Devices =    3"));
    EXPECT_THAT(serial, HasSubstr("Total Discovered  SATA Devices =    1"));
    EXPECT_EQ(state(0), "OK");
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

// While the controller runs, a SATA drive put in whose IDENTIFY the IOC never answers holds up the drives put in
// after it only until the watchdog gives up on it and rebuilds the IOC; a drive put in later is then found and takes a
// volume.
TEST_P(SasBoardFaults, UnansweredIdentifyOfADrivePutInHoldsUpTheOthersOnlyForAWhile)
{
    const std::vector<u8> members = {0, 1, 2};
    for (u8 bay : members)
        insert(bay);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .members = members, .strip = 16}));
    test::VolumeModel model(volume_blocks(0));
    fill(0, model);
    {
        const sim::KernelLock lock;
        machine_.sas().hang_next(FUNCTION_SATA_PASSTHROUGH);
    }
    insert(4, sim::DiskInterface::Sata);
    ASSERT_DONE(machine_.wait(2s));
    insert(5);
    ASSERT_DONE(machine_.wait(120s));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("PAL Shim: WD Timer - Topology timeout"));
    ASSERT_TRUE(create({.unit = 1, .level = FT_RAID0, .members = {5}, .strip = 16}));
    EXPECT_EQ(state(0), "OK");
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

// An IOC that never answers the release of a pulled drive's handle holds up the drives put in after it only until
// the watchdog gives up and rebuilds the IOC: the new drive is then found and takes a volume.
TEST_P(SasBoardFaults, UnansweredReleaseOfAPulledDriveHoldsUpTheOthersOnlyForAWhile)
{
    const std::vector<u8> members = {0, 1, 2};
    for (u8 bay : members)
        insert(bay);
    insert(3);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .members = members, .strip = 16}));
    test::VolumeModel model(volume_blocks(0));
    fill(0, model);
    {
        const sim::KernelLock lock;
        machine_.sas().hang_next(FUNCTION_SAS_IO_UNIT_CONTROL);
    }
    machine_.pull(3);
    ASSERT_DONE(machine_.wait(2s));
    insert(5, sim::DiskInterface::Sata);
    ASSERT_DONE(machine_.wait(120s));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("PAL Shim: WD Timer - Topology timeout"));
    ASSERT_TRUE(create({.unit = 1, .level = FT_RAID0, .members = {5}, .strip = 16}));
    EXPECT_EQ(state(0), "OK");
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

// A SATA member that hangs as the IOC faults gives no IDENTIFY to the rebuilt IOC: it is still the member it was, and
// is failed as one when its commands time out. It does not come back as a new drive in its place, to which the
// volume's commands would go on being sent: the volume goes on degraded, every command ends well, and the data hold.
TEST_P(SasBoardFaults, MemberThatHangsAsTheIocFaultsIsFailedAsThatMember)
{
    const std::vector<u8> members = {0, 1, 2, 3};
    for (u8 bay : members)
        insert(bay, sim::DiskInterface::Sata);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .members = members, .strip = 16}));
    test::VolumeModel model(volume_blocks(0));
    fill(0, model);
    {
        const sim::KernelLock lock;
        machine_.disk_in(1)->hung = true;
        machine_.sas().fault(0x1A5D);
    }
    exercise(0, model, 3);
    EXPECT_EQ(state(0), "DEGRADED");
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("PAL Shim: ATA Identify failed 5 retries"));
    EXPECT_THAT(serial, HasSubstr("Fail device: D001"));
    EXPECT_THAT(serial, testing::Not(HasSubstr("Hot-added device moved")));
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

// A rebuilt IOC that never answers the IDENTIFY of the SATA members is reset again after a while, and each member is
// then taken without one by the address it was mapped by, not as a drive new to the map: the volume is whole, with its
// data, once the IOC answers again.
TEST_P(SasBoardFaults, MembersWhoseIdentifyTheRebuiltIocNeverAnswersKeepTheirPlaces)
{
    const std::vector<u8> members = {0, 1, 2};
    for (u8 bay : members)
        insert(bay, sim::DiskInterface::Sata);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .members = members, .strip = 16}));
    test::VolumeModel model(volume_blocks(0));
    fill(0, model);
    {
        const sim::KernelLock lock;
        machine_.sas().hang_next(FUNCTION_SATA_PASSTHROUGH, 1000);
        machine_.sas().fault(0x2610);
    }
    ASSERT_DONE(machine_.wait(600s));
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("PAL Shim: Recovery - Map Complete timeout"));
    EXPECT_THAT(serial, HasSubstr("PAL Shim: ATA Identify never answered"));
    EXPECT_THAT(serial, testing::Not(HasSubstr("Hot-added device moved")));
    EXPECT_EQ(state(0), "OK");
    exercise(0, model, 2);
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

// A drive put in while the IOC faults: its bring-up waits for slots that the IOC's rebuild refuses, and the rebuild
// outlasts the drives' I/O freeze, as a hung SATA drive's IDENTIFY makes it wait. Once the IOC is back, every drive's
// queue runs again, though the task that brings the new drive up is still busy with it.
TEST_P(SasBoardFaults, DrivePutInWhileTheIocIsRebuiltAtLengthIsBroughtUp)
{
    const std::vector<u8> members = {0, 1};
    for (u8 bay : members)
        insert(bay);
    insert(2, sim::DiskInterface::Sata);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID1, .distribution = DIST_DIRECT, .members = members}));
    test::VolumeModel model(volume_blocks(0));
    fill(0, model);
    insert(4, sim::DiskInterface::Sata);
    ASSERT_DONE(machine_.wait(30ms));
    {
        const sim::KernelLock lock;
        machine_.disk_in(2)->hung = true;
        machine_.sas().fault(0x1c14);
    }
    ASSERT_DONE(machine_.wait(120s));
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("PAL Shim: F/W Fault - Code 1c14"));
    EXPECT_THAT(serial, HasSubstr("IO_FREEZE timeout"));
    ASSERT_TRUE(create({.unit = 1, .level = FT_RAID0, .members = {4}, .strip = 16}));
    EXPECT_EQ(state(0), "OK");
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

// A drive put in as the IOC faults is announced by the rebuilt IOC together with the drives after it, which are thus
// reported once more. A member among them that is pulled while the new drive is still being brought up fails its
// renewed bring-up: it is failed then, since its removal fails only a present drive. It does not stay in the volume as
// a sound member that nothing serves, to which the volume's commands would be queued for ever.
TEST_P(SasBoardFaults, MemberPulledWhileReportedAgainAfterAnIocFaultIsFailed)
{
    const std::vector<u8> members = {1, 2};
    for (u8 bay : members)
        insert(bay);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID1, .distribution = DIST_DIRECT, .members = members}));
    test::VolumeModel model(volume_blocks(0));
    fill(0, model);
    {
        const sim::KernelLock lock;
        insert(0);
        machine_.sas().fault(0x1f9e);
    }
    ASSERT_DONE(machine_.wait(5s));
    machine_.pull(2);
    ASSERT_DONE(machine_.wait(60s));
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("PAL Shim: F/W Fault - Code 1f9e"));
    EXPECT_THAT(serial, HasSubstr("Fail device: D002"));
    EXPECT_EQ(state(0), "DEGRADED");
    exercise(0, model, 2);
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

INSTANTIATE_ON_EVERY_SCHEDULE(SasBoardFaults);

} // namespace
