// The SATA back-end on the machine, through the management tools' pass-through to a drive: what the drive is told,
// what the host hears of the drive's errors, and that a port goes on after each of them.
#include "sim/kernel/scheduler.h"
#include "sim/machine/management.h"
#include "tests/support/bytes.h"
#include "tests/support/machine_fixture.h"
#include "wire/ahci.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>

namespace {

using namespace std::chrono_literals;
using test::Bytes;

// Written out here, so that a wrong number in the module's headers cannot agree with itself.
constexpr u8 CHECK_CONDITION = 0x02;
constexpr u8 ILLEGAL_REQUEST = 0x05;
constexpr u8 INVALID_FIELD_IN_CDB = 0x24;
constexpr u8 READ_FPDMA_QUEUED = 0x60;
constexpr u8 READ_LOG_EXT = 0x2F;
constexpr u8 SET_FEATURES = 0xEF;
constexpr u8 ATA_IDENTIFY_DEVICE = 0xEC;

Bytes cdb10(u8 opcode, u8 flags, u32 block, u16 count)
{
    return {opcode,    flags, u8(block >> 24), u8(block >> 16), u8(block >> 8),
            u8(block), 0,     u8(count >> 8),  u8(count),       0};
}

struct Sense {
    u8 key = 0;
    u8 asc = 0;
    u8 ascq = 0;
    u64 information = 0;
};

// Either format.
Sense sense_of(const Bytes& bytes)
{
    if (bytes.size() < 14)
        return {};
    if ((bytes[0] & 0x7F) == 0x72) {
        u64 block = 0;
        for (size_t i = 12; i < 20 && i < bytes.size(); i++)
            block = block << 8 | bytes[i];
        return {u8(bytes[1] & 0x0F), bytes[2], bytes[3], block};
    }
    return {u8(bytes[2] & 0x0F), bytes[12], bytes[13], u64{bytes[3]} << 24 | bytes[4] << 16 | bytes[5] << 8 | bytes[6]};
}

class SataDrives : public testing::WithParamInterface<test::Schedule>, public test::MachineTest {
protected:
    SataDrives() : MachineTest({.backend = GetParam().backend, .seed = GetParam().seed})
    {
        machine_.insert(0, "d0").tracing = true;
        // Big enough for blocks whose numbers look like a PACKET device's signature.
        machine_.insert(1, "d1", {.blocks = u64{1} << 24}).tracing = true;
    }

    sim::Disk& disk(u32 bay) { return *machine_.disk_in(bay); }

    static sim::PassthruCommand to_drive(u32 drive, Bytes cdb, u32 data_in = 0, Bytes data_out = {})
    {
        sim::PassthruCommand command{.cdb = std::move(cdb), .data_out = std::move(data_out), .data_in = data_in};
        command.address.device_low = u8(drive);
        command.address.device_high = 1; // a physical device is its number + 256
        return command;
    }

    sim::PassthruAnswer send(const sim::PassthruCommand& command)
    {
        sim::PassthruAnswer answer;
        EXPECT_DONE(machine_.run([&] { answer = sim::Management(machine_.kernel()).passthru(command); }));
        EXPECT_EQ(answer.error, 0);
        return answer;
    }

    // Each in a thread of its own, so that the drive has them all at once.
    std::vector<sim::PassthruAnswer> send_together(const std::vector<sim::PassthruCommand>& commands)
    {
        std::vector<sim::PassthruAnswer> answers(commands.size());
        std::vector<std::function<void()>> bodies;
        for (size_t i = 0; i < commands.size(); i++)
            bodies.push_back([&, i] { answers[i] = sim::Management(machine_.kernel()).passthru(commands[i]); });
        EXPECT_DONE(machine_.run([&] { test::run_in_parallel(bodies); }));
        return answers;
    }

    sim::PassthruAnswer read(u32 drive, u32 block, u16 count)
    {
        return send(to_drive(drive, cdb10(0x28, 0, block, count), count * 512));
    }

    void expect_good_read(u32 bay, u32 block, u16 count)
    {
        const sim::PassthruAnswer answer = read(bay, block, count);
        EXPECT_EQ(answer.scsi_status, 0);
        EXPECT_EQ(answer.data, test::copy_of(disk(bay).raw(block, count)));
    }

    bool saw(u32 bay, u8 opcode)
    {
        return std::ranges::any_of(disk(bay).trace, [&](const sim::DiskCommand& c) { return c.opcode == opcode; });
    }

    void SetUp() override { ASSERT_DONE(machine_.on()); }
    void TearDown() override
    {
        EXPECT_DONE(machine_.off());
        MachineTest::TearDown();
    }
};
INSTANTIATE_ON_EVERY_SCHEDULE(SataDrives);

std::vector<test::Schedule> more_seeds()
{
    std::vector<test::Schedule> schedules;
    for (u64 seed = 3; seed < 19; seed++)
        schedules.push_back({sim::Backend::Fibers, seed});
    return schedules;
}
INSTANTIATE_TEST_SUITE_P(More, SataDrives, testing::ValuesIn(more_seeds()), test::schedule_name);

// A MODE SELECT(6) of the caching page, with the write cache bit as asked.
sim::PassthruCommand select_write_cache(u32 drive, bool enabled)
{
    Bytes list(32);
    list[11] = 0x02; // block length 512
    list[12] = 0x08;
    list[13] = 0x12;
    list[14] = enabled ? 0x04 : 0x00;
    sim::PassthruCommand command = {.cdb = {0x15, 0x10, 0, 0, u8(list.size()), 0}, .data_out = list};
    command.address.device_low = u8(drive);
    command.address.device_high = 1;
    return command;
}

TEST_P(SataDrives, SwitchOffTheWriteCacheAtBringUpAndShowItAtEveryLengthThatHoldsIt)
{
    for (u32 bay : {0, 1}) {
        EXPECT_FALSE(disk(bay).write_cache_enabled()) << "bay " << bay;
        EXPECT_TRUE(saw(bay, SET_FEATURES)) << "bay " << bay;
    }

    EXPECT_EQ(send(select_write_cache(0, true)).scsi_status, 0);
    EXPECT_TRUE(disk(0).write_cache_enabled());
    // Bring-up asks for 32 bytes: the header's length and no more.
    for (u8 allocation : {15, 32, 36, 37}) {
        const sim::PassthruAnswer answer = send(to_drive(0, {0x1A, 0, 0x08, 0, allocation, 0}, allocation));
        EXPECT_EQ(answer.scsi_status, 0);
        ASSERT_GE(answer.data.size(), 15u);
        EXPECT_EQ(answer.data[12], 0x08);
        EXPECT_EQ(answer.data[14], 0x04) << "allocation " << int(allocation);
    }
    EXPECT_EQ(send(select_write_cache(0, false)).scsi_status, 0);
    EXPECT_FALSE(disk(0).write_cache_enabled());
    const sim::PassthruAnswer answer = send(to_drive(0, {0x1A, 0, 0x08, 0, 32, 0}, 32));
    EXPECT_EQ(answer.data.at(14), 0x00);
}

TEST_P(SataDrives, AnNcqErrorFailsOnlyItsCommandAndThePortCarriesOn)
{
    constexpr u32 FIRST = 1000;
    constexpr u32 COMMANDS = 8;
    constexpr u32 BAD = FIRST + 3 * 8 + 5;
    const Bytes contents = test::pattern(COMMANDS * 8 * 512, 7);
    std::ranges::copy(contents, disk(0).raw(FIRST, COMMANDS * 8).begin());
    disk(0).spoil(BAD);
    disk(0).trace.clear();

    std::vector<sim::PassthruCommand> reads;
    for (u32 i = 0; i < COMMANDS; i++)
        reads.push_back(to_drive(0, cdb10(0x28, 0, FIRST + i * 8, 8), 8 * 512));
    const std::vector<sim::PassthruAnswer> answers = send_together(reads);

    for (u32 i = 0; i < COMMANDS; i++) {
        SCOPED_TRACE("read " + std::to_string(i));
        if (FIRST + i * 8 + 8 <= BAD || FIRST + i * 8 > BAD) {
            EXPECT_EQ(answers[i].scsi_status, 0);
            EXPECT_EQ(answers[i].data, Bytes(contents.begin() + i * 4096, contents.begin() + (i + 1) * 4096));
            continue;
        }
        EXPECT_EQ(answers[i].scsi_status, CHECK_CONDITION);
        const Sense sense = sense_of(answers[i].sense);
        EXPECT_EQ(sense.key, 0x03);
        EXPECT_EQ(sense.asc, 0x11);
        EXPECT_EQ(sense.information, BAD);
    }
    EXPECT_TRUE(saw(0, READ_FPDMA_QUEUED));
    EXPECT_TRUE(saw(0, READ_LOG_EXT));
    expect_good_read(0, FIRST + 6 * 8, 16);
    expect_good_read(1, FIRST, 8);
}

struct DriveError {
    const char* name;
    sim::DiskFault fault;
    sim::DiskOperation operation;
    u8 key;
    u8 asc;
};

TEST_P(SataDrives, DriveErrorsComeBackAsTheSenseThatNamesThem)
{
    const DriveError errors[] = {
        {"queued medium error", sim::DiskFault::MediumError, sim::DiskOperation::Read, 0x03, 0x11},
        {"queued device fault", sim::DiskFault::DeviceFault, sim::DiskOperation::Read, 0x04, 0x44},
        {"queued link corruption", sim::DiskFault::LinkCorruption, sim::DiskOperation::Read, 0x0B, 0x00},
        {"medium error", sim::DiskFault::MediumError, sim::DiskOperation::Verify, 0x03, 0x11},
        {"block not found", sim::DiskFault::NotFound, sim::DiskOperation::Verify, 0x03, 0x14},
        {"device fault", sim::DiskFault::DeviceFault, sim::DiskOperation::Verify, 0x04, 0x44},
        {"link corruption", sim::DiskFault::LinkCorruption, sim::DiskOperation::Verify, 0x0B, 0x00},
        {"aborted", sim::DiskFault::Aborted, sim::DiskOperation::Verify, 0x0B, 0x00},
    };
    for (const DriveError& error : errors) {
        SCOPED_TRACE(error.name);
        disk(0).fail_next(error.fault, 1, error.operation);
        const u8 opcode = error.operation == sim::DiskOperation::Read ? 0x28 : 0x2F;
        const sim::PassthruAnswer answer = send(to_drive(0, cdb10(opcode, 0, 2000, 4), opcode == 0x28 ? 2048 : 0));
        EXPECT_EQ(disk(0).faults_pending(), 0u);
        EXPECT_EQ(answer.scsi_status, CHECK_CONDITION);
        const Sense sense = sense_of(answer.sense);
        EXPECT_EQ(sense.key, error.key);
        EXPECT_EQ(sense.asc, error.asc);
        EXPECT_EQ(sense.information, 2000u);
        expect_good_read(0, 3000, 8);
    }
}

// The controller's own errors have no ATA error bits; they must not read as success.
TEST_P(SataDrives, AHostBusErrorAbortsANonQueuedCommandAndAQueuedOneIsSentAgain)
{
    machine_.ahci().port(0).fail_next(PORT_IRQ_HOST_BUS_FATAL);
    const sim::PassthruAnswer verify = send(to_drive(0, cdb10(0x2F, 0, 100, 1)));
    EXPECT_EQ(verify.scsi_status, CHECK_CONDITION);
    EXPECT_EQ(sense_of(verify.sense).key, 0x0B);

    machine_.ahci().port(0).fail_next(PORT_IRQ_INTERFACE_FATAL);
    expect_good_read(0, 100, 8);
}

TEST_P(SataDrives, LogSenseReportsAPredictedFailureAndAFailedStatusLeavesThePortFree)
{
    const Bytes exceptions = {0x4D, 0, 0x6F, 0, 0, 0, 0, 0, 16, 0};
    const sim::PassthruAnswer healthy = send(to_drive(0, exceptions, 16));
    EXPECT_EQ(healthy.scsi_status, 0);
    EXPECT_EQ(healthy.data, (Bytes{0x2F, 0, 0, 0x0C, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}));

    disk(0).predicts_failure = true;
    const sim::PassthruAnswer failing = send(to_drive(0, exceptions, 16));
    EXPECT_EQ(failing.data.at(8), 0x5D);
    EXPECT_EQ(failing.data.at(9), 0x10);

    disk(0).fail_next(sim::DiskFault::Aborted, 1, sim::DiskOperation::Other);
    const sim::PassthruAnswer refused = send(to_drive(0, exceptions, 16));
    EXPECT_EQ(refused.scsi_status, CHECK_CONDITION);
    EXPECT_EQ(sense_of(refused.sense).key, 0x0B);
    const sim::PassthruAnswer inquiry = send(to_drive(0, {0x12, 0, 0, 0, 36, 0}, 36));
    EXPECT_EQ(inquiry.scsi_status, 0);
    EXPECT_EQ(test::text_of(inquiry.data, 8, 8), "ATA     ");
}

TEST_P(SataDrives, RefuseWhatTheDriveCannotCarryAndSendItNothing)
{
    struct Refusal {
        const char* name;
        Bytes cdb;
        u32 data_in;
    };
    const Refusal refusals[] = {
        {"READ(10) of no blocks", cdb10(0x28, 0, 100, 0), 0},
        {"READ(10) with force unit access", cdb10(0x28, 0x08, 100, 1), 512},
        {"READ(16) beyond 48 bits", {0x88, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 512},
        {"READ(16) of 65536 blocks", {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 512},
        {"MODE SENSE(6) of changeable values", {0x1A, 0, 0x48, 0, 32, 0}, 32},
        {"INQUIRY of the supported pages", {0x12, 1, 0x00, 0, 64, 0}, 64},
        {"INQUIRY of a page without EVPD", {0x12, 0, 0x80, 0, 64, 0}, 64},
        {"READ(6)", {0x08, 0, 0, 100, 1, 0}, 512},
        {"ATA PASS-THROUGH(16) without data", {0x85, 0x06, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0xE5, 0}, 0},
        {"WRITE BUFFER at an offset of half a block", {0x3B, 0x07, 0, 0, 0x01, 0x00, 0, 0x02, 0x00, 0}, 0},
    };
    disk(0).trace.clear();
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const sim::PassthruAnswer answer = send(to_drive(0, refusal.cdb, refusal.data_in));
        EXPECT_EQ(answer.scsi_status, CHECK_CONDITION);
        const Sense sense = sense_of(answer.sense);
        EXPECT_EQ(sense.key, ILLEGAL_REQUEST);
        EXPECT_EQ(sense.asc, INVALID_FIELD_IN_CDB);
    }
    // INQUIRY asks the drive for its IDENTIFY data before it looks at the page.
    for (const sim::DiskCommand& command : disk(0).trace)
        EXPECT_EQ(command.opcode, ATA_IDENTIFY_DEVICE);
}

// The answers that the back-end makes up itself say how much of the host's buffer they filled.
TEST_P(SataDrives, ReportTheShortAndTheOverlongBuffersOfTheirOwnAnswers)
{
    struct Case {
        const char* name;
        Bytes cdb;
        u32 allocation;
        u16 command_status;
        u32 residual;
    };
    const Case cases[] = {
        {"INQUIRY into 96 bytes", {0x12, 0, 0, 0, 96, 0}, 96, CISS_DATA_UNDERRUN, 60},
        {"INQUIRY into 255 bytes", {0x12, 0, 0, 0, 255, 0}, 255, CISS_DATA_UNDERRUN, 219},
        {"INQUIRY into 36 bytes", {0x12, 0, 0, 0, 36, 0}, 36, CISS_SUCCESS, 0},
        {"INQUIRY into 35 bytes", {0x12, 0, 0, 0, 35, 0}, 35, CISS_DATA_OVERRUN, 0},
        {"READ CAPACITY(16) into 64 bytes",
         {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0},
         64,
         CISS_DATA_UNDERRUN,
         32},
        {"READ CAPACITY(16) into 32 bytes",
         {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
         32,
         CISS_SUCCESS,
         0},
        {"READ CAPACITY(10) into 12 bytes", cdb10(0x25, 0, 0, 0), 12, CISS_DATA_UNDERRUN, 4},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const sim::PassthruAnswer answer = send(to_drive(0, each.cdb, each.allocation));
        EXPECT_EQ(answer.command_status, each.command_status);
        EXPECT_EQ(answer.residual, each.residual);
        EXPECT_EQ(answer.scsi_status, 0);
        EXPECT_EQ(answer.sense.size(), 0u);
    }
    // The data of a short answer is there all the same.
    const sim::PassthruAnswer inquiry = send(to_drive(0, {0x12, 0, 0, 0, 96, 0}, 96));
    EXPECT_EQ(test::text_of(inquiry.data, 8, 8), "ATA     ");
}

TEST_P(SataDrives, AnswerTheAtaInformationPageInWhateverRoomThereIs)
{
    for (u32 allocation : {4u, 568u, 570u, 572u, 600u}) {
        SCOPED_TRACE(allocation);
        const sim::PassthruAnswer answer =
            send(to_drive(0, {0x12, 1, 0x89, u8(allocation >> 8), u8(allocation), 0}, allocation));
        EXPECT_EQ(answer.scsi_status, 0);
        ASSERT_EQ(answer.data.size(), allocation);
        EXPECT_EQ(answer.data[1], 0x89);
        EXPECT_EQ(answer.data[2] << 8 | answer.data[3], 568);
        if (allocation > 4) {
            EXPECT_EQ(test::text_of(answer.data, 8, 3), std::string("QX\0", 3));
            EXPECT_EQ(answer.data[56], 0xEC);
        }
    }
}

// Command buffers are taken again as soon as they come back. Whatever a command set in one, the next command that
// takes it reaches the drive with its own fields only: here an IDENTIFY, which sets no address, count or features.
TEST_P(SataDrives, ACommandTellsTheDriveNothingOfTheOneBeforeIt)
{
    struct Before {
        const char* name;
        Bytes cdb;
        u32 data_in;
    };
    const Before befores[] = {
        // IDENTIFY DEVICE with every register that the pass-through can set filled in.
        {"ATA PASS-THROUGH(16)",
         {0x85, 0x08, 0x0E, 0x12, 0x34, 0x00, 0x01, 0x56, 0x78, 0x9A, 0xBC, 0x01, 0x23, 0xE0, 0xEC, 0},
         512},
        {"READ(16) high up", {0x88, 0, 0, 0, 0, 0, 0, 0xFE, 0xDC, 0xBA, 0, 0, 0, 0x21, 0}, 0x21 * 512},
    };
    constexpr u32 BAY = 1; // big enough for the READ(16)
    for (const Before& before : befores) {
        SCOPED_TRACE(before.name);
        disk(BAY).trace.clear();
        EXPECT_EQ(send(to_drive(BAY, before.cdb, before.data_in)).scsi_status, 0);
        const sim::PassthruAnswer inquiry = send(to_drive(BAY, {0x12, 0, 0, 0, 36, 0}, 36));
        EXPECT_EQ(inquiry.scsi_status, 0);
        EXPECT_EQ(test::text_of(inquiry.data, 8, 3), "ATA");

        ASSERT_EQ(disk(BAY).trace.size(), 2u);
        const sim::DiskCommand& identify = disk(BAY).trace[1];
        EXPECT_EQ(identify.opcode, ATA_IDENTIFY_DEVICE);
        EXPECT_EQ(identify.block, 0u);
        EXPECT_EQ(identify.features, 0);
        EXPECT_EQ(identify.sector_count, 0);
    }
    // And a short read after a long one moves just its own blocks.
    EXPECT_EQ(read(BAY, 5000, 64).scsi_status, 0);
    expect_good_read(BAY, 7000, 1);
}

// A pass-through is not sent again: it fails, and the drive takes the next command.
TEST_P(SataDrives, ResetTheDriveOfAHungCommandAndGoOn)
{
    disk(0).fail_next(sim::DiskFault::Hang, 1, sim::DiskOperation::Read);
    sim::PassthruCommand command = to_drive(0, cdb10(0x28, 0, 500, 8), 4096);
    command.timeout = 5;
    const sim::PassthruAnswer answer = send(command);
    EXPECT_NE(answer.command_status, CISS_SUCCESS);
    EXPECT_NE(machine_.serial_output().find("D000 p0: reset succeeded"), std::string::npos);
    EXPECT_NE(machine_.log().find("PAL_AHCI_FailAllRequests"), std::string::npos);
    expect_good_read(0, 508, 8);
}

// The controller drops the port's commands; a COMRESET brings the port back and the commands are sent again.
TEST_P(SataDrives, RestartAPortThatOverflowedThroughAComReset)
{
    machine_.ahci().port(0).fail_next(PORT_IRQ_OVERFLOW);
    expect_good_read(0, 700, 8);
    EXPECT_NE(machine_.log().find("COM Reset has immediately cleared the problem."), std::string::npos);
    expect_good_read(0, 708, 8);
}

// Reads sent while the overflowed port waits for its restart are kept pending on a stopped port, and all that the port
// raises afterwards is the link change of the COMRESET, no completion. The restart must still answer every one of them
// long before the firmware's time-out would: the COMRESET has lost what the port held, so they end as lost (and a
// pass-through is not sent again), and the port takes the next read.
TEST_P(SataDrives, AnswerTheReadsSentWhileAnOverflowedPortWaitsForItsRestart)
{
    constexpr u32 FIRST = 1200;
    constexpr u16 BLOCKS = 8;
    constexpr u32 LATE_READS = 5;
    constexpr auto LONGEST = 5s;
    const auto read_of = [&](u32 i) { return to_drive(0, cdb10(0x28, 0, FIRST + i * BLOCKS, BLOCKS), BLOCKS * 512); };
    for (u32 i = 0; i <= LATE_READS; i++)
        disk(0).raw(FIRST + i * BLOCKS, 1)[0] = u8(0xC0 + i);
    machine_.ahci().port(0).fail_next(PORT_IRQ_OVERFLOW);

    std::vector<sim::PassthruAnswer> answers(1 + LATE_READS);
    std::vector<std::function<void()>> bodies = {
        [&] { answers[0] = sim::Management(machine_.kernel()).passthru(read_of(0)); }};
    for (u32 i = 1; i <= LATE_READS; i++) {
        bodies.push_back([&, i] {
            msleep(100); // the overflow has stopped the port, and its restart is 500 ms away
            answers[i] = sim::Management(machine_.kernel()).passthru(read_of(i));
        });
    }
    const auto now = [&] {
        const sim::KernelLock lock;
        return machine_.now();
    };
    sim::Duration taken{};
    ASSERT_DONE(machine_.run([&] {
        const sim::Time sent = now();
        test::run_in_parallel(bodies);
        taken = now() - sent;
    }));

    EXPECT_NE(machine_.log().find("COM Reset has immediately cleared the problem."), std::string::npos);
    EXPECT_LT(taken, LONGEST);
    for (u32 i = 0; i < answers.size(); i++) {
        EXPECT_EQ(answers[i].error, 0) << "read " << i;
        EXPECT_THAT(answers[i].command_status, testing::AnyOf(CISS_SUCCESS, CISS_ABORTED)) << "read " << i;
        if (answers[i].command_status == CISS_SUCCESS) {
            EXPECT_EQ(answers[i].data, test::copy_of(disk(0).raw(FIRST + i * BLOCKS, BLOCKS))) << "read " << i;
        }
    }
    const sim::PassthruAnswer after = send(read_of(LATE_READS));
    EXPECT_EQ(after.command_status, CISS_SUCCESS);
    ASSERT_EQ(after.data.size(), BLOCKS * 512U);
    EXPECT_EQ(after.data[0], 0xC0 + LATE_READS);
}

// Blocks 0xEB1400 to 0xEB14FF put the signature of a PACKET device where the drive reports the failed block.
TEST_P(SataDrives, StayADiskAfterAMediumErrorWhoseBlockLooksLikeASignature)
{
    constexpr u32 BAD = 0xEB1405;
    disk(1).spoil(BAD);
    const sim::PassthruAnswer verify = send(to_drive(1, cdb10(0x2F, 0, BAD, 1)));
    EXPECT_EQ(verify.scsi_status, CHECK_CONDITION);
    EXPECT_EQ(sense_of(verify.sense).key, 0x03);
    EXPECT_EQ(sense_of(verify.sense).information, BAD);
    expect_good_read(1, BAD + 1, 8);
}

TEST_P(SataDrives, FailTheCommandsOfADrivePulledMidwayAndTakeItBack)
{
    disk(0).hung = true;
    sim::PassthruAnswer answer;
    EXPECT_DONE(machine_.run([&] {
        test::run_in_parallel(
            {[&] { answer = sim::Management(machine_.kernel()).passthru(to_drive(0, cdb10(0x28, 0, 900, 8), 4096)); },
             [&] {
                 msleep(100);
                 machine_.pull(0);
             }});
    }));
    EXPECT_NE(answer.command_status == 0 && answer.scsi_status == 0, true);
    EXPECT_NE(machine_.serial_output().find("Device hot removed in port 0"), std::string::npos);

    sim::Disk& back = machine_.insert(0, "d0");
    back.hung = false;
    ASSERT_DONE(machine_.wait(10s));
    EXPECT_NE(machine_.serial_output().find("Device hot added in port 0"), std::string::npos);
}

} // namespace
