// The SAS drive on its own, as SPC and SBC have it, through an initiator of a few lines.
#include "sim/devices/sas_drive.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

using namespace std::chrono_literals;
using sim::Duration;
using test::Bytes;
using test::pattern;

// SCSI status bytes the tests compare with. Ended starts at 0xFF, which is neither, so a task that
// never ended cannot pass for one that did.
constexpr u8 GOOD = 0x00;
constexpr u8 CHECK_CONDITION = 0x02;

// Sense key, additional sense code and its qualifier. The defaulted comparison lets a test match
// all three at once, and gtest report one mismatch.
struct Sense {
    u8 key;
    u8 asc;
    u8 ascq;
    bool operator==(const Sense&) const = default;
};

// What is left of a task after its end. The 0xFF status survives only if no end was reported, and
// tests use it to prove that a task still hangs.
struct Ended {
    u8 status = 0xFF;
    Bytes sense;
    Bytes data;
    // Reads fixed-format sense: the key is the low four bits of byte 2, the code is byte 12 and
    // its qualifier byte 13. Fewer than 14 bytes give all zeros, which matches none of the errors
    // the tests expect, so missing sense fails a comparison instead of reading past the end.
    Sense code() const { return sense.size() >= 14 ? Sense{u8(sense[2] & 0xF), sense[12], sense[13]} : Sense{}; }
};

// Holds each task's data: what it sends, and what comes back.
class Initiator final : public sim::ScsiInitiator, sim::DataPort {
public:
    // What each task sends, by tag. It has to be filled before the drive accepts the task, because
    // from_host() reads it whenever the drive asks.
    std::map<u32, Bytes> out;
    // An entry's presence is what marks a task as ended, so look a tag up with contains();
    // operator[] would create the entry and make a running task look finished.
    std::map<u32, Ended> ended;

    // The transfer calls carry no tag, so this remembers whose data follows. Transfers go to the
    // tag opened last, and the drive has to open a task's data again after it has opened
    // another's.
    sim::DataPort& open_data(u32 tag) override
    {
        current_ = tag;
        return *this;
    }
    // Copies the sense, since the outcome is only borrowed for the call, and takes just the
    // sense_length bytes that count. A task that moved nothing to the host gets empty data, as
    // in_[tag] then creates an empty entry.
    void task_ended(u32 tag, const sim::ScsiOutcome& outcome) override
    {
        Ended& end = ended[tag];
        end.status = outcome.status;
        end.sense.assign(outcome.sense.begin(), outcome.sense.begin() + outcome.sense_length);
        end.data = std::move(in_[tag]);
    }

private:
    // Appends, so a reply that comes in several pieces is joined in order and its size is exactly
    // what the drive sent. The tests on allocation lengths and partial reads rely on that.
    void to_host(std::span<const u8> bytes) override
    {
        in_[current_].insert(in_[current_].end(), bytes.begin(), bytes.end());
    }
    // Goes on where the task's previous piece stopped, and gives zeros once the source is used up.
    // With 512 bytes in out, two requests for 512 get the data first and then 512 zeros.
    void from_host(std::span<u8> bytes) override
    {
        Bytes& source = out[current_];
        for (u8& byte : bytes)
            byte = taken_[current_] < source.size() ? source[taken_[current_]++] : 0;
    }
    // Bytes passed this way leave in_ and taken_ untouched, so they never show in a task's data.
    void pass_to_host(size_t) override {}
    void pass_from_host(size_t) override {}

    u32 current_ = 0;
    std::map<u32, Bytes> in_;
    // How many bytes of out[tag] have been handed over; a new tag starts at 0.
    std::map<u32, size_t> taken_;
};

// A disk with a drive in front of it, on a simulated clock that moves only when run() or pass()
// moves it. Each test starts with the drive just powered on, so its first ordinary command meets
// the power-on unit attention unless start() has taken it.
class SasDriveTest : public testing::Test {
protected:
    // 1 << 12 is 4096 blocks, so the last address is 0x0FFF and 0x1000 is the first one out of
    // range; several tests depend on both. Derived fixtures pass other options.
    explicit SasDriveTest(sim::DiskOptions options = {.blocks = 1 << 12, .interface = sim::DiskInterface::Sas})
        : disk_("d", options)
    {
        power_on();
    }

    // Builds a new drive on the same disk, clock and initiator. What the disk holds, including a
    // running sanitize, therefore outlives a power cut, while the drive's own state does not.
    void power_on() { drive_.emplace(disk_, initiator_, sim::Surroundings{clock_, random_, power_}); }
    // Destroys the drive object. This is the optional's reset(); drive_->reset() is the SCSI reset
    // and keeps the object. No command may be run until power_on() is called again.
    void power_off() { drive_.reset(); }

    // Runs the task to its end, or until the clock has nothing left to do.
    Ended run(std::initializer_list<u8> cdb, u32 length = 0, Bytes out = {}, Duration until = 1h)
    {
        // Each call uses a new tag, so results never mix, and next_tag_ - 1 names the latest task
        // afterwards.
        const u32 tag = next_tag_++;
        // The direction follows from whether there is data to send, while the length is given
        // apart from it. The CDB must fit the task's array, as the copy below does not check.
        sim::ScsiTask task{
            .tag = tag, .cdb_length = static_cast<u8>(cdb.size()), .data_length = length, .to_device = !out.empty()};
        std::copy(cdb.begin(), cdb.end(), task.cdb.begin());
        // Has to come before accept(), which may ask for the data at once.
        initiator_.out[tag] = std::move(out);
        drive_->accept(task);
        // The loop stops when the task ends, when no event is left, or when the next event lies
        // beyond the limit. Unlike pass(), it does not move the clock on to the limit, so after a
        // timeout the time is that of the last event run.
        const sim::Time limit = clock_.now() + until;
        while (!initiator_.ended.contains(tag) && clock_.next_event() && *clock_.next_event() <= limit)
            clock_.run_next_event();
        // A task that has not ended yields a default Ended with status 0xFF. It may still end
        // during a later run() or pass().
        return initiator_.ended.contains(tag) ? initiator_.ended[tag] : Ended{};
    }

    // Runs the events due within the span, then moves the clock over the rest. If the last event
    // of a 4 s span falls at 3 s, the final advance covers the remaining second, so the full span
    // always passes.
    void pass(Duration span)
    {
        const sim::Time end = clock_.now() + span;
        while (clock_.next_event() && *clock_.next_event() <= end)
            clock_.run_next_event();
        clock_.advance(end - clock_.now());
    }

    Ended test_unit_ready() { return run({0x00, 0, 0, 0, 0, 0}); }

    // Leaves the drive spun up with no unit attention pending. The first command is needed because
    // START STOP UNIT would otherwise be the one to report the power-on. It is not immediate, so
    // it ends only after the spin-up.
    void start()
    {
        run({0x00, 0, 0, 0, 0, 0}); // hears of the power-on
        ASSERT_EQ(run({0x1B, 0, 0, 0, 0x01, 0}).status, GOOD);
    }

    sim::Clock clock_;
    // A fixed seed keeps each run the same.
    sim::Random random_{0};
    sim::PowerSupply power_;
    sim::Disk disk_;
    Initiator initiator_;
    // Declared after the clock, random source, power supply, disk and initiator it refers to, so
    // it is destroyed before them. Moving it up would leave the drive with dangling references
    // during teardown.
    std::optional<sim::SasDrive> drive_;
    u32 next_tag_ = 1;
};

TEST_F(SasDriveTest, ItIsNotReadyUntilStartStopUnitHasSpunItUp)
{
    // The unit attention is reported once and then cleared, so the same command gives the real
    // state, "start needed", the second time.
    const Ended first = test_unit_ready();
    EXPECT_EQ(first.status, CHECK_CONDITION);
    EXPECT_EQ(first.code(), (Sense{0x6, 0x29, 0x00})) << "the power-on, once";
    EXPECT_EQ(test_unit_ready().code(), (Sense{0x2, 0x04, 0x02}));
    EXPECT_EQ(run({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512).code(), (Sense{0x2, 0x04, 0x02}));

    // Byte 1 holds the immediate bit and byte 4 the start bit. The status comes at once while the
    // disk is still spinning up, which makes the "becoming ready" state visible.
    EXPECT_EQ(run({0x1B, 0x01, 0, 0, 0x01, 0}).status, GOOD) << "immediate";
    EXPECT_EQ(test_unit_ready().code(), (Sense{0x2, 0x04, 0x01})) << "becoming ready";
    pass(disk_.spin_up_time);
    EXPECT_EQ(test_unit_ready().status, GOOD);
}

TEST_F(SasDriveTest, AStartWithoutImmediateEndsOnceSpunUpAndADriveThatNeverSpinsStaysNotReady)
{
    // Takes the unit attention, so that the start below is what gets timed.
    run({0x00, 0, 0, 0, 0, 0});
    const sim::Time asked = clock_.now();
    EXPECT_EQ(run({0x1B, 0, 0, 0, 0x01, 0}).status, GOOD);
    EXPECT_GE(clock_.now() - asked, disk_.spin_up_time);

    // A clear start bit stops the disk. It has to stop here, as the spins_up flag is tried by a
    // fresh start.
    run({0x1B, 0, 0, 0, 0x00, 0});
    EXPECT_EQ(test_unit_ready().code(), (Sense{0x2, 0x04, 0x02})) << "stopped";
    disk_.spins_up = false;
    EXPECT_EQ(run({0x1B, 0, 0, 0, 0x01, 0}).code(), (Sense{0x2, 0x04, 0x03}));
    EXPECT_EQ(test_unit_ready().code(), (Sense{0x2, 0x04, 0x03}));
}

TEST_F(SasDriveTest, RepliesAreCutToTheAllocationLength)
{
    start();
    struct Case {
        std::initializer_list<u8> cdb;
        u32 allocation;
        size_t expected;
    };
    // The allocation length is written both in the CDB and as the task's length. Expected is the
    // smaller of that and the full reply: INQUIRY has 96 bytes, so 255 gives 96 and 5 gives 5.
    for (const Case& each : {Case{{0x12, 0, 0, 0, 5, 0}, 5, 5}, Case{{0x12, 0, 0, 0, 255, 0}, 255, 96},
                             Case{{0x12, 1, 0x80, 0, 6, 0}, 6, 6}, Case{{0x03, 0, 0, 0, 8, 0}, 8, 8},
                             Case{{0x1A, 0, 0x08, 0, 12, 0}, 12, 12},
                             Case{{0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0}, 20, 20}}) {
        const Ended ended = run(each.cdb, each.allocation);
        EXPECT_EQ(ended.status, GOOD) << "opcode " << int(*each.cdb.begin());
        EXPECT_EQ(ended.data.size(), each.expected) << "opcode " << int(*each.cdb.begin());
    }
}

TEST_F(SasDriveTest, InquiryAndCapacityDescribeTheDrive)
{
    const Ended inquiry = run({0x12, 0, 0, 0, 96, 0}, 96);
    ASSERT_EQ(inquiry.data.size(), 96u);
    EXPECT_EQ(inquiry.data[0], 0x00) << "direct access";
    const Ended serial = run({0x12, 1, 0x80, 0, 64, 0}, 64);
    // A vital product data page has a 4-byte header whose byte 3 is the length of what follows, so
    // the serial number is data[3] characters from offset 4.
    EXPECT_EQ(test::text_of(serial.data, 4, serial.data[3]), disk_.serial_number());
    // A page code is valid only with the EVPD bit in byte 1; without it the command is refused as
    // an invalid field in the CDB.
    EXPECT_EQ(run({0x12, 0, 0x80, 0, 64, 0}, 64).code(), (Sense{0x5, 0x24, 0x00})) << "a page without EVPD";
    EXPECT_EQ(run({0x12, 1, 0xB0, 0, 64, 0}, 64).code(), (Sense{0x5, 0x24, 0x00})) << "a page it does not offer";

    start();
    const Ended ten = run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    // READ CAPACITY gives the last address, not the count: 4096 blocks give 0x00000FFF, followed
    // by the block length 0x00000200, which is 512.
    EXPECT_EQ(ten.data, (Bytes{0, 0, 0x0F, 0xFF, 0, 0, 0x02, 0}));
    const Ended sixteen = run({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
    ASSERT_EQ(sixteen.data.size(), 32u);
    // The 16-byte form has an 8-byte address, so its lowest byte is at 7. The block length takes
    // bytes 8 to 11, and the 0x02 of 512 is at 10.
    EXPECT_EQ(sixteen.data[7], 0xFF);
    EXPECT_EQ(sixteen.data[10], 0x02);
}

TEST_F(SasDriveTest, WhatIsWrittenIsReadBackAndAnUnreadableBlockIsReportedWithItsAddress)
{
    start();
    const Bytes written = pattern(8 * 512, 5);
    // WRITE(16) has its address in bytes 2 to 9 and its count in 10 to 13: blocks 100 to 107, 4096
    // bytes.
    EXPECT_EQ(run({0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 8, 0, 0}, 4096, written).status, GOOD);
    EXPECT_EQ(run({0x28, 0, 0, 0, 0, 100, 0, 0, 8, 0}, 4096).data, written);

    // Block 103 is the fourth of the eight, so the read below delivers 100, 101 and 102, 1536
    // bytes, before it fails.
    disk_.spoil(103);
    const Ended read = run({0x28, 0, 0, 0, 0, 100, 0, 0, 8, 0}, 4096);
    EXPECT_EQ(read.code(), (Sense{0x3, 0x11, 0x00}));
    // 0x70 is current fixed-format sense and 0x80 says that bytes 3 to 6 hold a valid address. It
    // is big-endian, so 103 is all in byte 6.
    EXPECT_EQ(read.sense[0], 0xF0) << "the information field is valid";
    EXPECT_EQ(read.sense[6], 103);
    EXPECT_EQ(read.data.size(), 3u * 512) << "the blocks in front arrive";
    EXPECT_EQ(run({0x2F, 0, 0, 0, 0, 100, 0, 0, 8, 0}).code(), (Sense{0x3, 0x11, 0x00})) << "VERIFY";

    // A block that can be read takes its data to its new place; one that cannot gets the drive's own.
    const Bytes list{0, 0, 0, 8, 0, 0, 0, 102, 0, 0, 0, 103};
    // The list is a 4-byte header with the length 8, then two 4-byte addresses: 102, which is
    // readable, and 103, which is not.
    EXPECT_EQ(run({0x07, 0, 0, 0, 0, 0}, 12, list).status, GOOD) << "REASSIGN BLOCKS";
    const Ended after = run({0x28, 0, 0, 0, 0, 100, 0, 0, 8, 0}, 4096);
    ASSERT_EQ(after.status, GOOD);
    Bytes expected = written;
    // Block 103 starts 3 * 512 bytes into the read. Its old data was lost and it now reads as
    // zeros, while 102 has kept its contents.
    std::fill_n(expected.begin() + 3 * 512, 512, u8{0});
    EXPECT_EQ(after.data, expected);
    EXPECT_EQ(run({0x28, 0, 0, 0, 0x10, 0, 0, 0, 1, 0}, 512).code(), (Sense{0x5, 0x21, 0x00})) << "out of range";
}

// A modern drive lists the Extended INQUIRY Data page, which offers WRITE LONG's uncorrectable mark, and the Block
// Device Characteristics page with its rotation rate, and lists its commands; an older one offers none of these.
TEST_F(SasDriveTest, AModernDriveDescribesItsFeaturesAndAnOldOneRefusesToSay)
{
    start();
    struct Case {
        bool old;
        Bytes pages;
    };
    // The flag is switched on a drive that is already powered on, so the drive has to look at it
    // for each command.
    for (const Case& c : {Case{false, {0x00, 0x80, 0x83, 0x86, 0xB1}}, Case{true, {0x00, 0x80, 0x83}}}) {
        SCOPED_TRACE(c.old ? "old" : "modern");
        disk_.old_sas_front = c.old;
        const Ended pages = run({0x12, 1, 0x00, 0, 64, 0}, 64);
        ASSERT_EQ(pages.status, GOOD);
        // Skips the 4-byte page header, which leaves just the list of page codes.
        EXPECT_EQ(Bytes(pages.data.begin() + 4, pages.data.end()), c.pages);

        const Ended extended = run({0x12, 1, 0x86, 0, 64, 0}, 64);
        const Ended characteristics = run({0x12, 1, 0xB1, 0, 64, 0}, 64);
        // Reporting options of 0 ask for all commands. The allocation length in bytes 6 to 9 is
        // 0x0400, or 1024.
        const Ended commands = run({0xA3, 0x0C, 0x00, 0, 0, 0, 0, 0, 0x04, 0, 0, 0}, 1024);
        if (c.old) {
            EXPECT_EQ(extended.code(), (Sense{0x5, 0x24, 0x00}));
            EXPECT_EQ(characteristics.code(), (Sense{0x5, 0x24, 0x00}));
            EXPECT_EQ(commands.code(), (Sense{0x5, 0x20, 0x00}));
            continue;
        }
        ASSERT_EQ(extended.data.size(), 64u);
        EXPECT_EQ(extended.data[1], 0x86);
        // 0x3C is 60, the length of the page after its 4-byte header, which makes the 64 bytes
        // checked above.
        EXPECT_EQ(extended.data[3], 0x3C);
        EXPECT_EQ(extended.data[6], 0x08 | 0x04 | 0x01) << "WU_SUP, CRD_SUP and V_SUP";
        ASSERT_EQ(characteristics.data.size(), 64u);
        EXPECT_EQ(characteristics.data[3], 0x3C);
        // The rate is big-endian in bytes 4 and 5: 10000 is 0x2710, so 0x27 and 0x10.
        EXPECT_EQ(characteristics.data[4] << 8 | characteristics.data[5], 10000) << "a spinning disk's rate";

        ASSERT_EQ(commands.status, GOOD);
        ASSERT_GE(commands.data.size(), 4u);
        // Only the low two bytes of the four-byte length are read, which is enough for a reply of
        // up to 1024 bytes. The next check proves that the list was not cut short, so the absences
        // tested below mean something.
        const size_t length = size_t{commands.data[2]} << 8 | commands.data[3];
        ASSERT_EQ(commands.data.size(), length + 4);
        ASSERT_EQ(length % 8, 0u);
        std::map<std::pair<int, int>, int> listed; // by opcode and service action (-1: none), the CDB's size
        for (size_t at = 4; at < commands.data.size(); at += 8) {
            // Each descriptor is 8 bytes: the opcode at 0, the service action in 2 and 3, a flag
            // in byte 5 that says whether the action counts, and the CDB's size in 6 and 7. The
            // low bytes are enough here.
            const bool has_action = commands.data[at + 5] & 0x01;
            listed[std::pair(int{commands.data[at]}, has_action ? int{commands.data[at + 3]} : -1)] =
                commands.data[at + 7];
        }
        // operator[] adds a zero for a missing key, so an unlisted command fails the comparison.
        // The absence checks use contains() on other keys, which these lookups do not create.
        EXPECT_EQ(listed[std::pair(0x28, -1)], 10);
        EXPECT_EQ(listed[std::pair(0x3F, -1)], 10) << "WRITE LONG(10)";
        EXPECT_EQ(listed[std::pair(0x9F, 0x11)], 16) << "WRITE LONG(16)";
        EXPECT_EQ(listed[std::pair(0xA3, 0x0C)], 12);
        EXPECT_EQ(listed[std::pair(0x48, 0x01)], 10) << "the sanitize by overwrite";
        EXPECT_FALSE(listed.contains(std::pair(0x48, 0x02))) << "no block erase on a spinning disk";
        EXPECT_FALSE(listed.contains(std::pair(0x41, -1))) << "nor WRITE SAME, which it does not carry out";
        EXPECT_EQ(run({0xA3, 0x0C, 0x00, 0, 0, 0, 0, 0, 0, 6, 0, 0}, 6).data.size(), 6u) << "cut to the allocation";
    }
}

class FastSasDriveTest : public SasDriveTest {
protected:
    FastSasDriveTest()
        : SasDriveTest({.blocks = 1 << 12, .interface = sim::DiskInterface::Sas, .identity = {.rpm = 15000}})
    {
    }
};

// Runs without start(): INQUIRY is answered even with the power-on unit attention pending and the
// disk at rest. 15000 is 0x3A98, and at() throws if the reply is too short.
TEST_F(FastSasDriveTest, TheBlockDeviceCharacteristicsGiveTheRotationRateItWasGiven)
{
    const Ended characteristics = run({0x12, 1, 0xB1, 0, 64, 0}, 64);
    EXPECT_EQ(characteristics.data.at(4) << 8 | characteristics.data.at(5), 15000);
}

// WRITE LONG marks a block uncorrectable, also with correction disabled, until the block is written again; without
// the mark it wants a long sector, which this drive does not take.
TEST_F(SasDriveTest, WriteLongMarksABlockUnreadableUntilItIsWritten)
{
    start();
    EXPECT_EQ(run({0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 4, 0, 0}, 2048, pattern(4 * 512, 3)).status, GOOD);
    // 0x40 in byte 1 is the mark. The transfer length in bytes 7 and 8 is zero, because marking
    // sends no data.
    EXPECT_EQ(run({0x3F, 0x40, 0, 0, 0, 101, 0, 0, 0, 0}).status, GOOD) << "WR_UNCOR";
    // 0xC0 adds the correction-disabled bit to the mark, and the low five bits hold the service
    // action 0x11.
    EXPECT_EQ(run({0x9F, 0xC0 | 0x11, 0, 0, 0, 0, 0, 0, 0, 102, 0, 0, 0, 0, 0, 0}).status, GOOD) << "WRITE LONG(16)";
    const Ended read = run({0x28, 0, 0, 0, 0, 100, 0, 0, 4, 0}, 2048);
    EXPECT_EQ(read.code(), (Sense{0x3, 0x11, 0x00}));
    // Blocks 101 and 102 are both marked, but a read stops at the first one. That is why 102 is
    // then read alone.
    EXPECT_EQ(read.sense.at(6), 101);
    EXPECT_EQ(run({0x28, 0, 0, 0, 0, 102, 0, 0, 1, 0}, 512).code(), (Sense{0x3, 0x11, 0x00}));

    // 0x0208 is 520, a sector of 512 bytes with 8 more. The refused commands aim at block 100, and
    // the last read of the test shows that they did not harm it.
    EXPECT_EQ(run({0x3F, 0x00, 0, 0, 0, 100, 0, 0x02, 0x08, 0}, 520, pattern(520, 4)).code(), (Sense{0x5, 0x24, 0x00}))
        << "a long sector";
    EXPECT_EQ(run({0x3F, 0x40, 0, 0, 0, 100, 0, 0x02, 0x08, 0}, 520, pattern(520, 4)).code(), (Sense{0x5, 0x24, 0x00}))
        << "the mark with data";
    EXPECT_EQ(run({0x9F, 0x40 | 0x12, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0}).code(), (Sense{0x5, 0x20, 0x00}))
        << "another service action";
    EXPECT_EQ(run({0x3F, 0x40, 0, 0, 0x10, 0, 0, 0, 0, 0}).code(), (Sense{0x5, 0x21, 0x00})) << "out of range";

    // Covers exactly 101 and 102, the two marked blocks.
    EXPECT_EQ(run({0x2A, 0, 0, 0, 0, 101, 0, 0, 2, 0}, 1024, pattern(2 * 512, 6)).status, GOOD);
    EXPECT_EQ(run({0x28, 0, 0, 0, 0, 100, 0, 0, 4, 0}, 2048).status, GOOD) << "the write cures them";
}

// WRITE BUFFER takes its download modes by the whole five-bit mode field, and VERIFY compares with the data sent
// only when its byte check asks for it.
TEST_F(SasDriveTest, WriteBufferAndVerifyTakeOnlyTheModesTheStandardsGiveThem)
{
    start();
    const Bytes written = pattern(2 * 512, 9);
    ASSERT_EQ(run({0x2A, 0, 0, 0, 0, 40, 0, 0, 2, 0}, 1024, written).status, GOOD);
    Bytes other = written;
    // Byte 700 lies in the second of the two blocks, at 188, so a comparison that stopped after
    // the first block would miss it.
    other[700] ^= 0xFF;

    struct Case {
        const char* what;
        std::initializer_list<u8> cdb;
        u32 length;
        Bytes out;
        u8 status;
        Sense sense;
    };
    // Mode 0x0D has the same low three bits as 0x05, so a drive that masked with 7 would accept
    // it. WRITE BUFFER's length is in bytes 6 to 8: 0x000400 asks for 1024 bytes when 512 are
    // sent. VERIFY's byte check is bits 1 and 2 of byte 1, so 0x02 is 01b and 0x04 is 10b.
    const Case cases[] = {
        {"a download", {0x3B, 0x05, 0, 0, 0, 0, 0, 0x02, 0, 0}, 512, Bytes(512, 0xA5), GOOD, {}},
        {"a deferred download at an offset", {0x3B, 0x0E, 0, 0, 0, 0, 0, 0x02, 0, 0}, 512, Bytes(512, 0xA5), GOOD, {}},
        {"a mode whose low bits are a download's",
         {0x3B, 0x0D, 0, 0, 0, 0, 0, 0x02, 0, 0},
         512,
         Bytes(512, 0xA5),
         CHECK_CONDITION,
         {0x5, 0x24, 0x00}},
        {"more than the data sent",
         {0x3B, 0x05, 0, 0, 0, 0, 0, 0x04, 0, 0},
         512,
         Bytes(512, 0xA5),
         CHECK_CONDITION,
         {0x5, 0x1A, 0x00}},
        {"a verify of the medium", {0x2F, 0, 0, 0, 0, 40, 0, 0, 2, 0}, 0, {}, GOOD, {}},
        {"a verify that compares equal data", {0x2F, 0x02, 0, 0, 0, 40, 0, 0, 2, 0}, 1024, written, GOOD, {}},
        {"a verify that compares other data",
         {0x2F, 0x02, 0, 0, 0, 40, 0, 0, 2, 0},
         1024,
         other,
         CHECK_CONDITION,
         {0xE, 0x1D, 0x00}},
        {"a verify with a byte check of 10b",
         {0x2F, 0x04, 0, 0, 0, 40, 0, 0, 2, 0},
         1024,
         written,
         CHECK_CONDITION,
         {0x5, 0x24, 0x00}},
    };
    for (const Case& c : cases) {
        const Ended ended = run(c.cdb, c.length, c.out);
        EXPECT_EQ(ended.status, c.status) << c.what;
        // Sense is compared only for failures; the empty Sense in the GOOD rows is a filler.
        if (c.status == CHECK_CONDITION) {
            EXPECT_EQ(ended.code(), c.sense) << c.what;
        }
    }
}

TEST_F(SasDriveTest, TheCachingPageSitsBehindOneBlockDescriptorAndModeSelectSwitchesTheCache)
{
    start();
    const Ended sensed = run({0x1A, 0, 0x08, 0, 255, 0}, 255);
    // 4 bytes of header, 8 of block descriptor and 20 of caching page. The page thus starts at
    // byte 12, and its own length byte is 0x12, the 18 bytes after its first two.
    ASSERT_EQ(sensed.data.size(), 32u);
    EXPECT_EQ(sensed.data[3], 8) << "one 8-byte block descriptor";
    EXPECT_EQ(sensed.data[12] & 0x3F, 0x08);
    EXPECT_EQ(sensed.data[13], 0x12);
    EXPECT_TRUE(sensed.data[14] & 0x04) << "write cache on";

    // Sends the sensed data back with one change. Byte 0, the mode data length, is reserved in
    // MODE SELECT, and the top bits of the page code are not part of the code, so both are cleared
    // before the write cache bit is dropped.
    Bytes select(sensed.data);
    select[0] = 0;
    select[12] &= 0x3F;
    select[14] &= ~0x04;
    EXPECT_EQ(
        run({0x15, 0x10, 0, 0, static_cast<u8>(select.size()), 0}, static_cast<u32>(select.size()), select).status,
        GOOD);
    EXPECT_FALSE(disk_.write_cache_enabled());
    EXPECT_EQ(run({0x1A, 0, 0x1C, 0, 255, 0}, 255).code(), (Sense{0x5, 0x24, 0x00})) << "another page";
}

TEST_F(SasDriveTest, ASanitizeShowsItsProgressGoesOnAfterACutAndEndsWithThePattern)
{
    disk_.sanitize_time = 10s;
    start();
    // Puts other data in block 0, so that finding the pattern there later proves the overwrite.
    run({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, pattern(512, 9));
    // A 4-byte header, with the pattern's length in bytes 2 and 3, then the pattern itself.
    const Bytes list{0x01, 0, 0, 4, 'Q', 'X', 'S', 'Z'};
    EXPECT_EQ(run({0x48, 0x81, 0, 0, 0, 0, 0, 0, 8, 0}, 8, list).status, GOOD) << "overwrite, immediate";
    pass(4s);
    const Ended during = test_unit_ready();
    EXPECT_EQ(during.code(), (Sense{0x2, 0x04, 0x1B}));
    ASSERT_TRUE(during.sense[15] & 0x80) << "progress given";
    // Progress is a fraction of 0x10000 in bytes 16 and 17, valid only with the top bit of byte
    // 15. After 4 of 10 seconds it should be near 26214; the margin is 2048.
    const u32 progress = during.sense[16] << 8 | during.sense[17];
    EXPECT_NEAR(progress, 0x10000 * 4 / 10, 0x800);
    EXPECT_EQ(run({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512).code(), (Sense{0x2, 0x04, 0x1B}));

    power_off();
    // Far longer than the whole sanitize takes, so finding it unfinished afterwards shows that it
    // does not progress without power.
    pass(1h);
    power_on();
    // REQUEST SENSE returns the pending unit attention as data and clears it, so only the second
    // one can tell of the sanitize.
    EXPECT_EQ(run({0x03, 0, 0, 0, 18, 0}, 18).data.at(12), 0x29) << "the power-on comes first";
    const Ended resumed = run({0x03, 0, 0, 0, 18, 0}, 18);
    EXPECT_EQ(resumed.status, GOOD);
    ASSERT_EQ(resumed.data.size(), 18u);
    EXPECT_EQ(resumed.data[12], 0x04);
    EXPECT_EQ(resumed.data[13], 0x1B) << "REQUEST SENSE tells of the sanitize after the cut";
    EXPECT_GE(resumed.data[16] << 8 | resumed.data[17], progress);
    // About 6 of the 10 seconds were left at the cut, so 7 are enough if it goes on and too few if
    // it begins again.
    pass(7s);
    EXPECT_FALSE(disk_.sanitizing);
    EXPECT_EQ(test::text_of(disk_.raw(0, 1), 0, 8), "QXSZQXSZ");
    // The last four bytes of the last block: 512 is a multiple of the pattern's 4 bytes, so the
    // block ends on a whole pattern, and the overwrite has reached the end of the disk.
    EXPECT_EQ(test::text_of(disk_.raw(disk_.blocks() - 1, 1), 508, 4), "QXSZ");
}

// Neither an abort of the SANITIZE command, nor a reset, nor another SANITIZE stops a sanitize: it runs to its end.
TEST_F(SasDriveTest, ASanitizeCannotBeAborted)
{
    disk_.sanitize_time = 10s;
    start();
    run({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, pattern(512, 9));
    const Bytes list{0x01, 0, 0, 4, 'Q', 'X', 'S', 'Z'};
    // Without the immediate bit the command would end with the sanitize, after 10 s, so the 1 s
    // limit leaves it outstanding.
    const Ended waiting = run({0x48, 0x01, 0, 0, 0, 0, 0, 0, 8, 0}, 8, list, 1s); // overwrite, not immediate
    EXPECT_EQ(waiting.status, 0xFF) << "it waits for the end";
    const u32 sanitize_tag = next_tag_ - 1;
    ASSERT_TRUE(drive_->holds(sanitize_tag));
    EXPECT_TRUE(drive_->drop(sanitize_tag)) << "the task is aborted";
    EXPECT_TRUE(disk_.sanitizing) << "the sanitize is not";
    pass(2s);
    drive_->reset();
    EXPECT_EQ(test_unit_ready().code(), (Sense{0x6, 0x29, 0x03}));
    EXPECT_EQ(test_unit_ready().code(), (Sense{0x2, 0x04, 0x1B})) << "still sanitizing after the reset";
    EXPECT_EQ(run({0x48, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0}).code(), (Sense{0x2, 0x04, 0x1B}))
        << "another SANITIZE is refused while it runs";
    EXPECT_EQ(run({0x1B, 0, 0, 0, 0x00, 0}).code(), (Sense{0x2, 0x04, 0x1B})) << "and so is a stop";
    // With the 1 s and 2 s before, this makes about 12 s, past the end of a 10 s sanitize that was
    // never interrupted.
    pass(9s);
    EXPECT_FALSE(disk_.sanitizing);
    EXPECT_EQ(test::text_of(disk_.raw(0, 1), 0, 8), "QXSZQXSZ");
    EXPECT_FALSE(initiator_.ended.contains(sanitize_tag)) << "the aborted command never ends";
}

TEST_F(SasDriveTest, AResetDropsTheTasksAndTheNextCommandHearsOfIt)
{
    start();
    disk_.hung = true;
    const Ended hung = run({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, {}, 1s);
    EXPECT_EQ(hung.status, 0xFF) << "never ends";
    EXPECT_TRUE(drive_->holds(next_tag_ - 1));
    // Cleared before the reset, so the commands after it can be answered.
    disk_.hung = false;
    drive_->reset();
    EXPECT_FALSE(drive_->holds(next_tag_ - 1));
    EXPECT_EQ(test_unit_ready().code(), (Sense{0x6, 0x29, 0x03}));
    EXPECT_EQ(test_unit_ready().status, GOOD);
}

TEST_F(SasDriveTest, ChosenFaultsComeAsSenseData)
{
    start();
    disk_.fail_next(sim::DiskFault::MediumError);
    EXPECT_EQ(run({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512).code(), (Sense{0x3, 0x11, 0x00}));
    // The chosen status comes back as the sense key, the error as the additional code and the
    // qualifier as its qualifier, which is 0 when left out.
    disk_.fail_nth(1, sim::DiskFault::Reported, {.status = 0x4, .error = 0x44});
    EXPECT_EQ(run({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512).code(), (Sense{0x4, 0x44, 0x00}));
    disk_.fail_nth(1, sim::DiskFault::Reported, {.status = 0xB, .error = 0x47, .qualifier = 0x03});
    EXPECT_EQ(run({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512).code(), (Sense{0xB, 0x47, 0x03})) << "with its qualifier";
    EXPECT_EQ(run({0xC7, 0, 0, 0, 0, 0}).code(), (Sense{0x5, 0x20, 0x00})) << "an opcode it lacks";
}

// A flaw on blocks shows only to a read that reaches them, names the first of them that it reaches, and is gone once
// it has shown.
TEST_F(SasDriveTest, AFaultOnBlocksMeetsOnlyAReadOfThem)
{
    start();
    // One fault, for reads only, on blocks 100 to 103. The reads below end at 99 and start at 104,
    // right at its edges, and must not use it up.
    disk_.fail_next(sim::DiskFault::MediumError, 1, sim::DiskOperation::Read, sim::BlockRange{100, 4});
    EXPECT_EQ(run({0x28, 0, 0, 0, 0, 90, 0, 0, 10, 0}, 10 * 512).status, GOOD) << "the blocks in front";
    EXPECT_EQ(run({0x28, 0, 0, 0, 0, 104, 0, 0, 8, 0}, 8 * 512).status, GOOD) << "the blocks behind";
    EXPECT_EQ(run({0x2A, 0, 0, 0, 0, 100, 0, 0, 1, 0}, 512, Bytes(512, 7)).status, GOOD) << "a write of them";
    // Reads 98 to 105, so the address reported has to be 100, the first flawed block reached, and
    // not the start of the read.
    const Ended met = run({0x28, 0, 0, 0, 0, 98, 0, 0, 8, 0}, 8 * 512);
    EXPECT_EQ(met.code(), (Sense{0x3, 0x11, 0x00}));
    ASSERT_GE(met.sense.size(), 7u);
    EXPECT_EQ(met.sense[0] & 0x80, 0x80) << "the information is valid";
    EXPECT_EQ(Bytes(met.sense.begin() + 3, met.sense.begin() + 7), (Bytes{0, 0, 0, 100}));
    EXPECT_EQ(disk_.faults_pending(), 0u);
    EXPECT_EQ(run({0x28, 0, 0, 0, 0, 98, 0, 0, 8, 0}, 8 * 512).status, GOOD) << "read again";
}

class EnclosureTest : public SasDriveTest {
protected:
    EnclosureTest() : SasDriveTest({.blocks = 8, .interface = sim::DiskInterface::EnclosureProcessor}) {}
};

TEST_F(EnclosureTest, AnEnclosureProcessorAnswersInquiryAsOneAndHasNoMedium)
{
    const Ended inquiry = run({0x12, 0, 0, 0, 36, 0}, 36);
    EXPECT_EQ(inquiry.data.at(0), 0x0D);
    // Takes the power-on unit attention. The next one is GOOD without any start, as this device
    // has nothing to spin up.
    test_unit_ready();
    EXPECT_EQ(test_unit_ready().status, GOOD);
    EXPECT_EQ(run({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512).code(), (Sense{0x5, 0x20, 0x00}));
}

// REPORT SUPPORTED OPERATION CODES describes SANITIZE one service action at a time, as SPC has it: the SUPPORT field,
// the CDB's size and its usage map with the service action in place; block erase only on a solid-state disk.
class SolidStateSasDriveTest : public SasDriveTest {
protected:
    SolidStateSasDriveTest()
        : SasDriveTest({.blocks = 1 << 12, .solid_state = true, .interface = sim::DiskInterface::Sas})
    {
    }
};

TEST_F(SolidStateSasDriveTest, ReportSupportedOperationCodesListsTheSanitizeActionsItCarriesOut)
{
    start();
    struct Case {
        u8 action;
        u8 support;
    };
    for (const Case c : {Case{0x01, 3}, Case{0x02, 3}, Case{0x03, 1}, Case{0x1F, 3}, Case{0x04, 1}}) {
        // Reporting option 2 asks about one opcode with one service action. 14 bytes hold the
        // whole answer: a 4-byte header and the 10-byte usage map.
        const Ended answer = run({0xA3, 0x0C, 0x02, 0x48, 0, c.action, 0, 0, 0, 14, 0, 0}, 14);
        ASSERT_EQ(answer.status, GOOD) << int(c.action);
        ASSERT_GE(answer.data.size(), 4u);
        // 3 means supported as the standard has it and 1 means not supported; in the latter case
        // no usage map is checked.
        EXPECT_EQ(answer.data[1] & 0x07, c.support) << int(c.action);
        if (c.support == 3) {
            ASSERT_EQ(answer.data.size(), 14u);
            EXPECT_EQ(answer.data[3], 10) << "the CDB's size";
            EXPECT_EQ(answer.data[4], 0x48);
            EXPECT_EQ(answer.data[5], 0x80 | c.action) << "IMMED and the service action";
        }
    }
    EXPECT_EQ(run({0xA3, 0x0C, 0x02, 0x48, 0, 0x02, 0, 0, 0, 6, 0, 0}, 6).data.size(), 6u) << "cut to the allocation";
    EXPECT_EQ(run({0xA3, 0x0C, 0x01, 0x48, 0, 0, 0, 0, 0, 14, 0, 0}, 14).code(), (Sense{0x5, 0x24, 0}))
        << "SANITIZE has service actions";
    EXPECT_EQ(run({0xA3, 0x0C, 0x01, 0x28, 0, 0, 0, 0, 0, 14, 0, 0}, 14).code(), (Sense{0x5, 0x24, 0}))
        << "it describes no other command alone";

    disk_.sanitize_time = 10s;
    // 0x82 is the immediate bit with block erase, so the command returns while the erase still has
    // its 10 s to run.
    EXPECT_EQ(run({0x48, 0x82, 0, 0, 0, 0, 0, 0, 0, 0}).status, GOOD);
    EXPECT_EQ(run({0xA3, 0x0C, 0x02, 0x48, 0, 0x02, 0, 0, 0, 14, 0, 0}, 14).code(), (Sense{0x2, 0x04, 0x1B}))
        << "not while it sanitizes";
}

TEST_F(SasDriveTest, ASpinningDiskDoesNotListBlockErase)
{
    start();
    EXPECT_EQ(run({0xA3, 0x0C, 0x02, 0x48, 0, 0x02, 0, 0, 0, 14, 0, 0}, 14).data.at(1) & 0x07, 1);
    EXPECT_EQ(run({0x48, 0x82, 0, 0, 0, 0, 0, 0, 0, 0}).code(), (Sense{0x5, 0x24, 0})) << "nor carries it out";
}

} // namespace
