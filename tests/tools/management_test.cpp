// The whole road from a management program to the drives of the SATA board and back: the module loads and starts,
// commands through the pass-through ioctl reach each drive and land on its medium, the console answers, and the
// machine switches off and on again, also after a power cut.
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"

#include <gmock/gmock.h>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Acts as a management program on a machine with four drives and checks the outcome twice where it
// can: in the answers, and directly on the drives' medium. The fixture inserts the drives but
// leaves the power to each test, which has to switch on before it calls manage(). A manage() call
// is one session with its own client, so what one session writes is read back by a later one. The
// expected bytes are not kept in between: pattern() computes them again from the bay. The tests
// run under each schedule listed at the end.
constexpr std::array<u32, 4> BAYS = {0, 1, 4, 5};
constexpr u32 BLOCKS = 8;
// As hex this is 0x000186A0, with three different bytes other than zero, so a block address with
// its bytes in the wrong order would land elsewhere.
constexpr u32 FIRST_BLOCK = 100'000;

// A drive as a management program addresses it: its index plus 256, in the last two bytes, under peripheral mode.
ciss_lun_address drive_address(u32 index)
{
    ciss_lun_address address{};
    address.device_low = static_cast<u8>(index);
    // The 1 added to the high byte is the 256: index 5 becomes 0x105, which is 5 in the low byte
    // and 1 in the high one.
    address.device_high = static_cast<u8>(((index >> 8) + 1) & LUN_BUS_MASK);
    return address;
}

std::vector<u8> read10(u32 block, u16 count)
{
    // Block and count go in with the highest byte first: block 100000 and count 8 become 00 01 86
    // A0 and 00 08. Each u8() keeps just the low byte of the shifted value.
    return {0x28, 0, u8(block >> 24), u8(block >> 16), u8(block >> 8), u8(block), 0, u8(count >> 8), u8(count), 0};
}

std::vector<u8> write10(u32 block, u16 count)
{
    // WRITE(10) has the layout of READ(10), so only the operation code changes.
    std::vector<u8> cdb = read10(block, count);
    cdb[0] = 0x2A;
    return cdb;
}

// Different in every block of every drive.
std::vector<u8> pattern(u32 bay)
{
    std::vector<u8> bytes(BLOCKS * sim::BLOCK_SIZE);
    // i * 7 repeats after 256 bytes and would make all blocks alike; the block and bay terms set
    // them apart. In bay 0, block 0 starts with 1 and block 1 with 14; in bay 1, block 0 starts
    // with 102.
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<u8>(i * 7 + i / sim::BLOCK_SIZE * 13 + bay * 101 + 1);
    return bytes;
}

// Nothing is trimmed, so a padded field is compared with its spaces.
std::string text_of(std::span<const u8> bytes)
{
    return {bytes.begin(), bytes.end()};
}

class Road : public test::MachineTest, public testing::WithParamInterface<test::Schedule> {
protected:
    Road() : MachineTest({.backend = GetParam().backend, .seed = GetParam().seed})
    {
        // Bays 2 and 3 stay empty, yet the drives behind the gap are addressed as 4 and 5: the
        // index follows the bay, not the number of drives present.
        for (u32 bay : BAYS)
            machine_.insert(bay, "drive" + std::to_string(bay));
    }

    // Three layers can fail separately: the ioctl itself, the controller's handling of the
    // command, and the drive. An ioctl that returns 0 may still carry a failed command, so all
    // three are checked.
    void expect_success(const sim::PassthruAnswer& answer, const std::string& what)
    {
        EXPECT_EQ(answer.error, 0) << what;
        EXPECT_EQ(answer.command_status, CISS_SUCCESS) << what;
        EXPECT_EQ(answer.scsi_status, 0) << what;
    }

    // Runs a session of a management program.
    void manage(const std::function<void(sim::Management&)>& work)
    {
        // The client exists for this one run. An ASSERT inside `work` leaves only that function,
        // and the test goes on after manage().
        ASSERT_DONE(machine_.run([&] {
            sim::Management management(machine_.kernel());
            work(management);
        }));
    }
};

TEST_P(Road, CarriesCommandsToEachDriveAndBack)
{
    ASSERT_DONE(machine_.on());
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Start Up Complete"));

    manage([&](sim::Management& management) {
        for (u32 bay : BAYS) {
            const std::string drive = "bay " + std::to_string(bay);
            const sim::PassthruAnswer inquiry =
                management.passthru({.address = drive_address(bay), .cdb = {0x12, 0, 0, 0, 36, 0}, .data_in = 36});
            expect_success(inquiry, drive);
            // Must hold before the bytes below are indexed and cut out, since a span does not
            // check its range.
            ASSERT_EQ(inquiry.data.size(), 36u);
            EXPECT_EQ(inquiry.data[0] & 0x1F, 0x00) << drive; // a disk
            EXPECT_EQ(text_of(std::span(inquiry.data).subspan(8, 8)), "ATA     ") << drive;

            expect_success(
                management.passthru(
                    {.address = drive_address(bay), .cdb = write10(FIRST_BLOCK, BLOCKS), .data_out = pattern(bay)}),
                drive);
        }
    });
    // The module switched the drives' caches off, so the data is on the medium at once.
    for (u32 bay : BAYS) {
        sim::Disk& disk = *machine_.disk_in(bay);
        EXPECT_FALSE(disk.write_cache_enabled()) << bay;
        // Reads the medium without going through the controller, so a wrong address in both the
        // write and the read cannot hide itself.
        const std::span<u8> medium = disk.raw(FIRST_BLOCK, BLOCKS);
        EXPECT_TRUE(std::ranges::equal(medium, pattern(bay))) << "bay " << bay;
        // The block right after the write is still zero, so the write did not run past its 8
        // blocks.
        EXPECT_TRUE(std::ranges::all_of(disk.raw(FIRST_BLOCK + BLOCKS, 1), [](u8 byte) { return byte == 0; }));
    }

    manage([&](sim::Management& management) {
        for (u32 bay : BAYS) {
            const sim::PassthruAnswer read = management.passthru(
                {.address = drive_address(bay), .cdb = read10(FIRST_BLOCK, BLOCKS), .data_in = BLOCKS * 512});
            expect_success(read, "bay " + std::to_string(bay));
            EXPECT_EQ(read.data, pattern(bay)) << "bay " << bay;
        }
    });
    ASSERT_DONE(machine_.off());
}

TEST_P(Road, AnswersAConsoleLineWrittenToTheProcFile)
{
    ASSERT_DONE(machine_.on());
    manage([&](sim::Management& management) {
        EXPECT_THAT(management.read_proc().text, HasSubstr("qxtav0"));
        const std::string line = "help";
        // The write reports one byte more than the line has: 5 for the 4 characters of "help".
        EXPECT_EQ(management.write_proc(line), static_cast<int>(line.size() + 1));
    });
    // The console answers some time after the write has returned, so the machine runs on before
    // its output is looked at.
    ASSERT_DONE(machine_.wait(5s));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Available commands are:\n   help\n"));
    ASSERT_DONE(machine_.off());
}

TEST_P(Road, SwitchesOffCleanlyAndOnAgainAlsoAfterACut)
{
    ASSERT_DONE(machine_.on());
    ASSERT_DONE(machine_.off()); // an unload that leaves anything behind is a fault
    ASSERT_DONE(machine_.on());
    manage([&](sim::Management& management) {
        expect_success(management.passthru(
                           {.address = drive_address(4), .cdb = write10(FIRST_BLOCK, BLOCKS), .data_out = pattern(4)}),
                       "write");
    });
    // The power goes without an unload. The write was answered before this, and with the drives'
    // caches off its data must already be on the medium.
    machine_.cut();
    ASSERT_DONE(machine_.on());
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Start Up Complete"));
    manage([&](sim::Management& management) {
        const sim::PassthruAnswer read = management.passthru(
            {.address = drive_address(4), .cdb = read10(FIRST_BLOCK, BLOCKS), .data_in = BLOCKS * 512});
        expect_success(read, "read after the cut");
        EXPECT_EQ(read.data, pattern(4));
    });
    ASSERT_DONE(machine_.off());
}

TEST_P(Road, TakesTheRecordsOf32BitProgramsAndTheBigPassThrough)
{
    constexpr u32 PIECE = 4096;
    constexpr u16 BIG_BLOCKS = 40; // five pieces
    std::vector<u8> data(BIG_BLOCKS * sim::BLOCK_SIZE);
    // The value changes with every third byte and repeats after 768 bytes, which does not divide
    // 4096, so neighbouring pieces start differently: the first with 5, the second with 1365 + 5 =
    // 1370, or 90 as a byte.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<u8>(i / 3 + 5);

    ASSERT_DONE(machine_.on());
    manage([&](sim::Management& management) {
        const sim::PassthruAnswer inquiry = management.passthru(
            {.address = drive_address(1), .cdb = {0x12, 0, 0, 0, 36, 0}, .data_in = 36}, sim::Caller::Compat);
        expect_success(inquiry, "inquiry of a 32-bit program");
        ASSERT_EQ(inquiry.data.size(), 36u);
        EXPECT_EQ(text_of(std::span(inquiry.data).subspan(8, 8)), "ATA     ");

        expect_success(management.big_passthru(
                           {.address = drive_address(1), .cdb = write10(FIRST_BLOCK, BIG_BLOCKS), .data_out = data},
                           PIECE, sim::Caller::Compat),
                       "big write of a 32-bit program");
        // Written as a 32-bit program, read back with the default caller: the two kinds of record
        // must lead to the same blocks.
        const sim::PassthruAnswer read = management.big_passthru(
            {.address = drive_address(1), .cdb = read10(FIRST_BLOCK, BIG_BLOCKS), .data_in = BIG_BLOCKS * 512}, PIECE);
        expect_success(read, "big read");
        EXPECT_EQ(read.data, data);
    });
    EXPECT_TRUE(std::ranges::equal(machine_.disk_in(1)->raw(FIRST_BLOCK, BIG_BLOCKS), data));
    ASSERT_DONE(machine_.off());
}

TEST_P(Road, RefusesBadPassThroughsAndLeavesNothingBehind)
{
    ASSERT_DONE(machine_.on());
    manage([&](sim::Management& management) {
        // A direction is given but no data, so the command asks for a transfer of length zero.
        const sim::PassthruCommand no_buffer = {
            .address = drive_address(0), .cdb = read10(0, 1), .direction = CISS_DIRECTION_READ};
        EXPECT_EQ(management.passthru(no_buffer).error, -ERR_INVAL);
        EXPECT_EQ(management.big_passthru(no_buffer, 4096).error, -ERR_INVAL);

        const sim::PassthruCommand read = {.address = drive_address(0), .cdb = read10(0, 8), .data_in = 4096};
        EXPECT_EQ(management.big_passthru(read, PASSTHRU_PIECE_LIMIT + 1).error, -ERR_INVAL);
        // One byte less per piece is too little: 32 pieces of 127 bytes hold 4064 of the 4096, and
        // a 33rd would be needed. With 128 bytes, 32 pieces fit exactly, and the next call must
        // succeed.
        EXPECT_EQ(management.big_passthru(read, 4096 / PASSTHRU_MAX_PIECES - 1).error, -ERR_INVAL);
        expect_success(management.big_passthru(read, 4096 / PASSTHRU_MAX_PIECES), "32 pieces");
    });
    // Part of the test: the unload is where anything left over from the refused calls would show.
    ASSERT_DONE(machine_.off());
}

// Fibers in plain order and under several seeds, and real threads.
std::vector<test::Schedule> schedules()
{
    // One schedule with threads and eight with fibers, seeds 0 to 7, so each test runs nine times.
    std::vector<test::Schedule> all = {{sim::Backend::Threads, 0}};
    for (u64 seed = 0; seed < 8; seed++)
        all.push_back({sim::Backend::Fibers, seed});
    return all;
}

INSTANTIATE_TEST_SUITE_P(On, Road, testing::ValuesIn(schedules()), test::schedule_name);

} // namespace
