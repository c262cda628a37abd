// The AHCI controller and the SATA drive, driven through the registers alone by a driver of a few lines.
#include "build_settings.h"
#include "tests/support/bytes.h"
#include "tests/support/machine_fixture.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::copy_of;
using test::pattern;

// Offsets and bits are written out here, so that a wrong number in the shared headers cannot agree with itself.
enum Register : u32 {
    GHC = 0x04,
    IS = 0x08,
    CLB = 0x100,
    FB = 0x108,
    PIS = 0x110,
    PIE = 0x114,
    CMD = 0x118,
    TFD = 0x120,
    SSTS = 0x128,
    SCTL = 0x12C,
    SERR = 0x130,
    SACT = 0x134,
    CI = 0x138
};
// The command list comes first, 32 headers of 32 bytes, which is 0x400 bytes, and the received FIS
// area follows it.
constexpr u32 RECEIVED_FIS = 0x400;
// Area 0 holds the command list and the received FIS, so slot n has area n + 1. A command's data
// may take 0x3000 bytes before it runs into the next slot.
constexpr u32 SLOT_AREA = 0x4000; // a command table, then at 0x1000 its data

// A drive sits in port 0 from the start. A test writes commands with issue() or its queued forms,
// waits with settle(), then looks at registers and memory. After an error the port needs restart()
// before it takes more.
class Ahci : public test::MachineTest {
protected:
    explicit Ahci(sim::MachineOptions options = {}) : MachineTest(std::move(options)), disk_(machine_.insert(0, "a")) {}

    // The port is started just where the machine is powered up, so a second call on a running
    // machine keeps registers, memory and drive settings, and a call after a power cut sets them
    // up afresh.
    sim::Outcome drive(const std::function<void()>& work)
    {
        if (!machine_.is_on()) {
            machine_.power_up();
            EXPECT_DONE(machine_.run([&] { start_port(); }));
        }
        return machine_.run(work);
    }

    void start_port()
    {
        const pci_device_id id = {0x8086, 0x1D04, BUILD_PCI_VENDOR_ID, 0x0048};
        device_ = pci_get_device(&id);
        pci_enable_device(device_);
        pci_set_master(device_);
        pci_set_dma_mask(device_, DMA_MASK_64);
        registers_ = static_cast<u8*>(ioremap(device_->resource[5].start, 0x800));
        // One area for the command list and received FIS, and one for each of the 32 slots.
        memory_ = static_cast<u8*>(dma_alloc_coherent(device_, 33 * SLOT_AREA, &address_));
        // Both bases are 64 bits wide, split over two registers, and must be in place before the
        // command register turns on the port.
        for (auto [offset, address] : {std::pair{CLB, address_}, std::pair{FB, address_ + RECEIVED_FIS}}) {
            put(offset, static_cast<u32>(address));
            put(offset + 4, address >> 32);
        }
        put(SERR, ~0u);
        // Bit 4 lets the port store received FISes, and bit 0 starts its command list.
        put(CMD, 0x11);
    }

    u32 get(u32 offset) { return readl(registers_ + offset); }
    void put(u32 offset, u32 value) { writel(value, registers_ + offset); }
    std::span<u8> data(u32 slot, size_t size) { return {memory_ + (slot + 1) * SLOT_AREA + 0x1000, size}; }

    // The data lies in two elements, the first of two bytes.
    void issue(u32 slot, u8 command, u64 block, u16 count, u16 features, u32 bytes, const Bytes& out = {},
               u8 device = 0x40)
    {
        const u32 table = (slot + 1) * SLOT_AREA;
        const u64 buffer = address_ + table + 0x1000;
        // A host-to-device register FIS: 0x27 is its type and 0x80 marks it as a command. The
        // 48-bit block number is split, three low bytes before the device register and three high
        // ones behind it.
        const u8 fis[20] = {0x27,
                            0x80,
                            command,
                            u8(features),
                            u8(block),
                            u8(block >> 8),
                            u8(block >> 16),
                            device,
                            u8(block >> 24),
                            u8(block >> 32),
                            u8(block >> 40),
                            u8(features >> 8),
                            u8(count),
                            u8(count >> 8)};
        // An element is a 64-bit address and, in the top half of its second word, the byte count
        // less one. For 512 bytes the counts are 1 and 509, which mean 2 and 510 bytes. With no
        // bytes the second count wraps, but the header then lists no elements.
        const u64 elements[4] = {buffer, u64{1} << 32, buffer + 2, u64{bytes - 3} << 32};
        // The FIS length of 5 double words, the write bit 0x40 when there are bytes to send, and
        // the number of elements from bit 16 up. The upper half of this word counts the bytes
        // moved and starts at zero.
        const u64 header[2] = {5u | (out.empty() ? 0 : 0x40) | (bytes ? 2 << 16 : 0), address_ + table};
        std::memcpy(memory_ + table, fis, sizeof(fis));
        std::memcpy(memory_ + table + 0x80, elements, sizeof(elements));
        std::memcpy(memory_ + slot * 32, header, sizeof(header));
        std::ranges::copy(out, data(slot, out.size()).begin());
        // A queued command's bit must stand in PxSACT before PxCI issues it, and table, header and
        // data must be in memory before either.
        if (command == 0x60 || command == 0x61)
            put(SACT, 1u << slot);
        put(CI, 1u << slot);
    }

    // A queued command has its block count in the features and its tag in bits 3 to 7 of the
    // count: slot 5 gives 0x28.
    void queue_read(u32 slot, u64 block, u16 count) { issue(slot, 0x60, block, slot << 3, count, count * 512); }
    void queue_write(u32 slot, u64 block, const Bytes& bytes)
    {
        issue(slot, 0x61, block, slot << 3, bytes.size() / 512, bytes.size(), bytes);
    }

    // Until all has ended or the port reports an error.
    void settle()
    {
        // The mask holds the port's error causes, among them bit 30 for a task file error and bit
        // 24 for an overflow. They are not cleared here, so one left standing ends the next wait
        // at once.
        while ((get(CI) | get(SACT)) != 0 && (get(PIS) & 0x7D000000) == 0) {
        }
    }

    void restart()
    {
        // Clearing the start bit drops what is still issued, so PxCI and PxSACT fall to zero. The
        // causes are cleared while the list is stopped; FIS receive stays on throughout.
        put(CMD, 0x10);
        put(PIS, ~0u);
        put(CMD, 0x11);
    }

    sim::Disk& disk_;
    pci_dev* device_ = nullptr;
    u8* registers_ = nullptr;
    u8* memory_ = nullptr;
    bus_address address_ = 0;
};

class SeededAhci : public Ahci {
protected:
    SeededAhci() : Ahci({.seed = 7}) {}
};

TEST_F(SeededAhci, QueuedCommandsEndInAnyOrderWithTheRightData)
{
    disk_.tracing = true;
    ASSERT_DONE(drive([&] {
        for (u32 slot = 0; slot < 32; slot++)
            queue_write(slot, 1000 + slot * 8, pattern(4096, slot));
        EXPECT_NE(get(SACT), 0);
        settle();
        // The reads take the blocks in reverse, so slot 0 expects what slot 31 wrote, and data
        // delivered to the wrong slot shows.
        for (u32 slot = 0; slot < 32; slot++)
            queue_read(slot, 1000 + (31 - slot) * 8, 8);
        settle();
        for (u32 slot = 0; slot < 32; slot++)
            EXPECT_EQ(copy_of(data(slot, 4096)), pattern(4096, 31 - slot));
    }));
    ASSERT_EQ(disk_.trace.size(), 64);
    // The writes were issued in rising block order, so a sorted trace would mean that the drive
    // took them as they came.
    EXPECT_FALSE(std::ranges::is_sorted(std::span(disk_.trace).first(32), {}, &sim::DiskCommand::block));
}

TEST_F(SeededAhci, ANonQueuedCommandKeepsItsPlaceAmongQueuedOnes)
{
    disk_.tracing = true;
    ASSERT_DONE(drive([&] {
        queue_read(5, 0, 1);
        queue_read(6, 1, 1);
        // FLUSH CACHE EXT, not queued. The two reads before it may run in either order, so the
        // checks look at the third and fourth entries alone.
        issue(2, 0xEA, 0, 0, 0, 0);
        queue_read(0, 2, 1);
        settle();
    }));
    ASSERT_EQ(disk_.trace.size(), 4);
    EXPECT_EQ(disk_.trace[2].opcode, 0xEA);
    EXPECT_EQ(disk_.trace[3].block, 2);
}

// Bit 7 of the device register forces a queued write to the medium; in any other command it is a relic that old hosts
// still set.
TEST_F(Ahci, OnlyAQueuedCommandIsForcedByItsDeviceRegister)
{
    constexpr u8 DEVICE_WITH_BIT_7 = 0xC0;
    disk_.tracing = true;
    ASSERT_DONE(drive([&] {
        issue(0, 0x35, 8, 1, 0, 512, pattern(512, 1), DEVICE_WITH_BIT_7);
        settle();
        // For the queued write the count field is the tag, 0, and the features hold the one block;
        // the command above has them the other way round.
        issue(0, 0x61, 16, 0, 1, 512, pattern(512, 2), DEVICE_WITH_BIT_7);
        settle();
    }));
    ASSERT_EQ(disk_.trace.size(), 2u);
    EXPECT_FALSE(disk_.trace[0].force_unit_access) << "WRITE DMA EXT";
    EXPECT_TRUE(disk_.trace[1].force_unit_access) << "WRITE FPDMA QUEUED";
}

TEST_F(Ahci, AMediumErrorHaltsTheQueueUntilTheLogIsReadAndAWriteCuresIt)
{
    disk_.spoil(0x12345);
    ASSERT_DONE(drive([&] {
        queue_read(1, 0, 1);
        queue_read(2, 0x12340, 8);
        queue_read(3, 8, 1);
        settle();
        EXPECT_EQ(get(PIS) >> 30, 1);
        // Slot 1 has ended. Slot 2 took in the bad block and failed, and slot 3 was not served, so
        // both their bits stay.
        EXPECT_EQ(get(SACT), 0b1100);
        // Error 0x40, uncorrectable data, lies above status 0x51, whose bit 0 says that there is
        // an error.
        EXPECT_EQ(get(TFD), 0x4051);

        restart();
        EXPECT_EQ(get(SACT), 0);
        queue_read(3, 8, 1);
        settle();
        EXPECT_EQ(get(TFD), 0x0451) << "the drive must refuse commands until its log is read";
        EXPECT_EQ(get(CMD) >> 8 & 31, 3);

        restart();
        // READ LOG EXT of log 0x10, the error log of queued commands.
        issue(0, 0x2F, 0x10, 1, 0, 512);
        settle();
        // Tag 2, a reserved byte, status, error, then block 0x012345 with its low byte first.
        EXPECT_EQ(copy_of(data(0, 7)), (Bytes{2, 0, 0x51, 0x40, 0x45, 0x23, 0x01}));

        // The read starts at 0x12344, but the FIS must name 0x12345, the block that failed.
        issue(4, 0x25, 0x12344, 2, 0, 1024);
        settle();
        EXPECT_EQ(get(CI), 1 << 4);
        EXPECT_EQ(copy_of({memory_ + RECEIVED_FIS + 0x42, 5}), (Bytes{0x51, 0x40, 0x45, 0x23, 0x01}));

        restart();
        queue_write(0, 0x12345, pattern(512, 1));
        queue_read(1, 0x12345, 1);
        settle();
        EXPECT_EQ(copy_of(data(1, 512)), pattern(512, 1));
    }));
}

TEST_F(Ahci, APowerCutLosesExactlyTheUnflushedWrites)
{
    ASSERT_DONE(drive([&] {
        queue_write(0, 10, pattern(1024, 1));
        issue(1, 0xEA, 0, 0, 0, 0);
        // Overlaps the flushed write at block 11. After the cut block 11 must hold the older data
        // and block 12 zeros.
        queue_write(2, 11, pattern(1024, 2));
        settle();
    }));
    machine_.cut();
    Bytes expected = pattern(1024, 1);
    expected.resize(1536);
    EXPECT_EQ(copy_of(disk_.raw(10, 3)), expected);

    ASSERT_DONE(drive([&] {
        queue_write(0, 20, pattern(512, 3));
        // SET FEATURES with 0x82 turns the write cache off. It goes between two writes: the first
        // must be written out by it, the second must reach the medium by itself.
        issue(1, 0xEF, 0, 0, 0x82, 0);
        queue_write(2, 21, pattern(512, 4));
        settle();
    }));
    machine_.cut();
    EXPECT_EQ(copy_of(disk_.raw(20, 1)), pattern(512, 3)) << "switching the cache off writes it out";
    EXPECT_EQ(copy_of(disk_.raw(21, 1)), pattern(512, 4));
    // The setting does not outlive the power.
    EXPECT_TRUE(disk_.write_cache_enabled());
}

TEST_F(Ahci, SwitchingOffWritesTheCacheOut)
{
    ASSERT_DONE(drive([&] {
        queue_write(0, 70, pattern(512, 1));
        settle();
    }));
    EXPECT_EQ(copy_of(disk_.raw(70, 1)), Bytes(512));
    ASSERT_DONE(machine_.off());
    EXPECT_EQ(copy_of(disk_.raw(70, 1)), pattern(512, 1));
}

// Only the host's memory and the medium are left alone: the byte counts, the interrupts and the faults are those of any
// drive.
TEST_F(Ahci, ADriveThatMovesNoDataEndsEveryCommandAsAnyDriveDoes)
{
    machine_.pull(0);
    sim::Disk& null = machine_.insert(0, "null", {.moves_no_data = true});
    std::ranges::copy(pattern(512, 9), null.raw(40, 1).begin());
    null.spoil(0x300);
    ASSERT_DONE(drive([&] {
        std::ranges::fill(data(0, 1024), 0xAB);
        issue(0, 0x25, 40, 2, 0, 1024);
        settle();
        u32 moved = 0;
        // The second double word of slot 0's header is its count of bytes moved.
        std::memcpy(&moved, memory_ + 4, sizeof(moved));
        EXPECT_EQ(moved, 1024);
        EXPECT_EQ(get(CI), 0);
        EXPECT_EQ(get(PIS), 1) << "the register FIS of the read";
        EXPECT_EQ(copy_of(data(0, 1024)), Bytes(1024, 0xAB));

        queue_write(1, 40, pattern(512, 2));
        settle();
        std::ranges::fill(data(2, 512), 0xCD);
        queue_read(2, 40, 1);
        settle();
        EXPECT_EQ(get(SACT), 0);
        EXPECT_EQ(copy_of(data(2, 512)), Bytes(512, 0xCD));

        // Drops the causes that the queued commands left, so that the comparison below sees the
        // overflow alone.
        put(PIS, ~0u);
        issue(0, 0x25, 0, 2, 0, 512);
        settle();
        EXPECT_EQ(get(PIS), 1 << 24) << "too little room is still an overflow";

        restart();
        queue_read(3, 0x300, 1);
        settle();
        EXPECT_EQ(get(PIS) >> 30, 1) << "an unreadable block still fails its read";
    }));
    ASSERT_DONE(machine_.off());
    EXPECT_EQ(copy_of(null.raw(40, 1)), pattern(512, 9));
}

TEST_F(Ahci, AWriteCutShortLeavesAPrefixOfWholeSectors)
{
    std::set<size_t> prefixes;
    for (u64 block = 0; block < 80; block += 8) {
        const Bytes bytes(4096, 0xEE);
        // Needed in each round, as the cut turned the cache on again, and a cached write would not
        // be on its way to the medium when the power goes.
        ASSERT_DONE(drive([&] { issue(0, 0xEF, 0, 0, 0x82, 0); }));
        machine_.cut_during_write(1);
        ASSERT_TRUE(test::ended_in(drive([&] { queue_write(1, block, bytes), settle(); }), sim::Outcome::PowerLost));
        ASSERT_FALSE(machine_.is_on());

        const std::span<u8> written = disk_.raw(block, 8);
        // The blocks of a round were zero before it, so the first zero byte is where the write
        // stopped. With none found the prefix is the whole 4096 bytes.
        const size_t prefix = std::ranges::find(written, 0) - written.begin();
        EXPECT_EQ(prefix % 512, 0);
        EXPECT_EQ(std::ranges::count(written, 0xEE), prefix);
        prefixes.insert(prefix);
    }
    EXPECT_GT(prefixes.size(), 2);
}

TEST_F(Ahci, LinkChangesShowInTheStatusAndHoldTheLineUntilCleared)
{
    // The handler captures nothing, so its count has to be static, and is reset for a repeated
    // run.
    static u32 interrupts;
    interrupts = 0;
    ASSERT_DONE(drive([&] {
        request_irq(
            device_->irq, [](int, void*) { return interrupts++, IRQ_NONE; }, IRQF_SHARED, "test", this);
        put(PIE, ~0u);
        put(GHC, 0x80000002);
        machine_.pull(0);
        msleep(1);
        EXPECT_EQ(get(PIS), 1 << 22);
        EXPECT_EQ(get(SSTS), 0);
        // The handler clears nothing, so the line stays up and calls it again and again.
        EXPECT_GT(interrupts, 1);

        put(PIS, ~0u);
        put(IS, 1);
        EXPECT_EQ(get(IS), 1) << "only PxSERR clears that cause";
        // Bit 22 of PxIS mirrors this bit of PxSERR. Once it is gone, the port's bit in IS can be
        // cleared for good.
        put(SERR, 1 << 16);
        put(IS, 1);
        const u32 served = interrupts;
        msleep(50);
        EXPECT_EQ(interrupts, served);

        machine_.insert(0, "a");
        msleep(1);
        EXPECT_EQ(get(PIS), 1 << 22 | 1 << 6);
        EXPECT_EQ(get(SSTS), 0x133);

        put(SCTL, 1);
        EXPECT_EQ(get(SSTS), 0);
        put(SCTL, 0);
        msleep(1);
        EXPECT_EQ(get(SSTS), 0x133);
    }));
}

TEST_F(Ahci, AHungCommandIsDroppedByClearingStartAndTooLittleRoomIsAnOverflow)
{
    disk_.fail_next(sim::DiskFault::Hang);
    ASSERT_DONE(drive([&] {
        issue(0, 0xE5, 0, 0, 0, 0);
        msleep(60'000);
        EXPECT_EQ(get(CI), 1);
        put(CMD, 0x10);
        // No issued command, no running list, and neither busy nor data request from the drive.
        EXPECT_EQ(get(CI) | (get(CMD) & 0x8000) | (get(TFD) & 0x88), 0);
        restart();
        issue(0, 0x25, 0, 2, 0, 512);
        settle();
        EXPECT_EQ(get(PIS), 1 << 24);
    }));
}

TEST_F(Ahci, TheDriveDescribesItself)
{
    machine_.pull(0);
    machine_.insert(0, "large", {.blocks = 0x1'2345'6789, .solid_state = true}).predicts_failure = true;
    ASSERT_DONE(drive([&] {
        issue(0, 0xEC, 0, 0, 0, 512);
        // SMART RETURN STATUS, keyed by 0x4F and 0xC2 in the middle and high block bytes. A drive
        // that predicts its failure answers with 0xF4 and 0x2C, checked at the end.
        issue(1, 0xB0, 0xC24F00, 0, 0xDA, 0);
        settle();
        auto word = [&](u32 number) { return data(0, 512)[2 * number] | data(0, 512)[2 * number + 1] << 8; };
        // The 28-bit capacity in words 60 and 61 stops at 0x0FFFFFFF, while words 100 to 102 hold
        // the full 0x123456789. Word 75 is the queue depth less one.
        const std::pair<u32, u32> expected[] = {{60, 0xFFFF},  {61, 0x0FFF}, {75, 31}, {85, 0x21}, {100, 0x6789},
                                                {101, 0x2345}, {102, 1},     {117, 0}, {209, 0},   {217, 1}};
        for (auto [number, value] : expected)
            EXPECT_EQ(word(number), value) << "word " << number;
        EXPECT_EQ(test::text_of(data(0, 512), 54, 12), "TSNA-DNIS DS");
        EXPECT_EQ(copy_of({memory_ + RECEIVED_FIS + 0x45, 2}), (Bytes{0xF4, 0x2C}));
    }));
}

TEST_F(Ahci, ADriveReportsTheIdentityItWasGivenAndMovesWholeLogicalBlocks)
{
    machine_.pull(0);
    sim::Disk& given = machine_.insert(0, "given",
                                       {.blocks = 80000,
                                        .identity = {.model = "ACME-9000",
                                                     .firmware = "FW1234AB",
                                                     .serial = "XYZ123",
                                                     .rpm = 5400,
                                                     .queue_depth = 8,
                                                     .logical_block = 4096,
                                                     .physical_block = 16384,
                                                     .write_cache_on = false}});
    const Bytes old = pattern(4096, 3);
    // raw() counts 512-byte sectors and the commands count logical blocks of 4096: block 1 is
    // sectors 8 to 15, and block 2 starts at sector 16.
    std::ranges::copy(old, given.raw(8, 8).begin());
    const Bytes written = pattern(4096, 5);
    ASSERT_DONE(drive([&] {
        issue(0, 0xEC, 0, 0, 0, 512);
        settle();
        auto word = [&](u32 number) { return data(0, 512)[2 * number] | data(0, 512)[2 * number + 1] << 8; };
        // 80000 sectors make 10000 logical blocks. Word 106 ends in 2, for 2^2 logical blocks to a
        // physical one, and word 117 gives 2048 two-byte words to a block.
        const std::pair<u32, u32> expected[] = {{75, 7},  {76, 0x010E},  {82, 0x21},  {85, 0x01}, {100, 10000},
                                                {101, 0}, {106, 0x7002}, {117, 2048}, {118, 0},   {217, 5400}};
        for (auto [number, value] : expected)
            EXPECT_EQ(word(number), value) << "word " << number;
        // The two bytes of each word are swapped, so XYZ123 reads as YX1Z32.
        EXPECT_EQ(test::text_of(data(0, 512), 20, 20), "YX1Z32              ");
        EXPECT_EQ(test::text_of(data(0, 512), 46, 8), "WF2143BA");
        EXPECT_EQ(test::text_of(data(0, 512), 54, 10), "CAEM9-00 0");

        issue(0, 0x25, 1, 1, 0, 4096);
        settle();
        EXPECT_EQ(copy_of(data(0, 4096)), old);
        // Its write cache is off from power-up on, so the write is on the medium when it ends.
        issue(0, 0x35, 2, 1, 0, 4096, written);
        settle();
        EXPECT_EQ(get(PIS) & 0x40000000, 0u);
    }));
    EXPECT_EQ(copy_of(given.raw(16, 8)), written);
}

TEST_F(Ahci, ADriveFailsOrSwallowsTheNthCommandFromNowAsAsked)
{
    // Both are counted from here, so the command that fails as the second still counts towards the
    // fourth.
    disk_.fail_nth(2, sim::DiskFault::Reported, {.status = 0x71, .error = 0x84});
    disk_.fail_nth(4, sim::DiskFault::Hang);
    ASSERT_DONE(drive([&] {
        issue(0, 0x25, 7, 1, 0, 512);
        settle();
        EXPECT_EQ(get(PIS) & 0x40000000, 0u) << "the first command ends well";
        issue(0, 0x25, 7, 1, 0, 512);
        settle();
        EXPECT_EQ(get(PIS) & 0x40000000, 0x40000000u) << "the second fails";
        EXPECT_EQ(get(TFD) & 0xFFFF, 0x8471u);
        restart();
        issue(0, 0x25, 7, 1, 0, 512);
        settle();
        EXPECT_EQ(get(PIS) & 0x40000000, 0u) << "the third ends well";
        issue(0, 0x25, 7, 1, 0, 512);
        msleep(60'000);
        EXPECT_EQ(get(CI), 1u) << "the fourth never ends";
        put(CMD, 0x10);
    }));
    EXPECT_EQ(disk_.faults_pending(), 0u);
}

TEST_F(Ahci, DmaToMemoryThatWasFreedStopsTheRun)
{
    const sim::Outcome outcome = drive([&] {
        queue_read(0, 0, 1);
        udelay(10);
        // The command has been issued but its data has not arrived yet, so the DMA meets an
        // address that no longer maps.
        dma_free_coherent(device_, 33 * SLOT_AREA, memory_, address_);
        settle();
    });
    EXPECT_TRUE(test::ended_in(outcome, sim::Outcome::Fault, "DMA to unmapped memory"));
}

TEST(DiskImage, InAFileKeepsWhatIsDurableAndItsSize)
{
    const std::filesystem::path file = testing::TempDir() + "disk-" + std::to_string(getpid()) + ".img";
    // The temporary drive is gone at the end of this statement, so the next one opens a file that
    // nobody else holds.
    std::ranges::copy(pattern(512, 1), sim::Disk("a", {.blocks = 1000, .image = file}).raw(999, 1).begin());
    sim::Disk again("a", {.blocks = 5, .image = file});
    EXPECT_EQ(again.blocks(), 1000);
    EXPECT_EQ(copy_of(again.raw(999, 1)), pattern(512, 1));
    std::filesystem::remove(file);
}

} // namespace
