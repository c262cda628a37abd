// The cache adapter driven through its registers alone, by a driver of a few lines, on the board that has it.
#include "build_settings.h"
#include "platform/cpu.h"
#include "platform/interrupt.h"
#include "platform/time.h"
#include "tests/support/lfsr.h"
#include "tests/support/machine_fixture.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace {

using namespace std::chrono_literals;
using test::lfsr_bytes;

// Offsets and bits are written out here, so that a wrong number in the shared headers cannot agree with itself.
enum Register : u32 {
    HOST_STATUS = 0x6400,
    HOST_MASK = 0x6408,
    OUTPUTS = 0x0100,
    BUS_CONTROL = 0x0088,
    DMA_START_LOW = 0x3000,
    DMA_START_HIGH = 0x3004,
    DMA_QUEUE_LOW = 0x3018,
    DMA_QUEUE_HIGH = 0x301C,
    DMA_QUEUE_SIZE = 0x3020,
    DMA_DOORBELL = 0x302C,
    MC_UNCORRECTABLE = 0x2200,
    MC_CORRECTABLE = 0x2220,
    MC_READ_CORRECTABLE_ADDRESS = 0x2260,
    MC_READ_CORRECTABLE_SYNDROME = 0x2268,
    MC_READ_CORRECTABLE_DATA = 0x2270,
    MC_READ_UNCORRECTABLE_ADDRESS = 0x2278,
    MC_READ_UNCORRECTABLE_SYNDROME = 0x2280,
    MC_WRITE_UNCORRECTABLE_ADDRESS = 0x22B0,
    MC_INJECT = 0x2320,
    MC_INJECT_MASK = 0x2330,
    MC_STATE = 0x2650,
    PCIE_UNCORRECTABLE = 0x7104,
    PCIE_UNCORRECTABLE_MASK = 0x7108,
    I2C_STATUS = 0x1010,  // engine 1: status, then the received byte in bits 16-23
    I2C_COMMAND = 0x1014, // command, and the address or data byte above it
    I2C_LINES = 0x1018,
    BTE_REGISTER = 0x1110,
    BTE_CONTROL = 0x1204, // status, address (which starts it), direction, reading
};
constexpr u32 DMA_DONE = 0x1;
constexpr u32 I2C_EVENT = 0x80000;
constexpr u32 BACKUP_POWER = 0x20;
// Eight bytes to an entry, 16 KiB in all. A test that looks straight into the queue finds the
// entry of block n at n modulo this number.
constexpr u32 QUEUE_ENTRIES = 2048;
// 0x40 bytes of header, multipliers and destinations, then eight source slots of 16 bytes each:
// 0x40 + 0x80 = 192.
constexpr u32 BLOCK = 192;
// The part of the adapter's memory that the tests see through the window. The engine reaches
// further, up to 512 MiB in the test that fills it.
constexpr u32 MEMORY_MAPPED = 4 << 20;
constexpr pci_device_id CACHE_ID = {BUILD_PCI_VENDOR_ID, 0x005F, BUILD_PCI_VENDOR_ID, 0x005F};

// The same seed gives the same bytes on each run, so a failure can be repeated. Buffers whose
// mix-up must show are given different seeds.
std::vector<u8> random_bytes(size_t size, u32 seed)
{
    std::mt19937 generator(seed);
    std::vector<u8> bytes(size);
    for (u8& byte : bytes)
        byte = static_cast<u8>(generator());
    return bytes;
}

// A 16-byte descriptor, laid out by put_slot(). When it names a list, the address is that of an
// array of such descriptors and the count is the length of the array in bytes, not that of the
// data.
struct Slot {
    u64 address = 0;
    u32 count = 0;
    u8 memory = 0; // 0 system, 2 adapter; 0x80 a list
};

// A command block in plain fields; write_block() gives it the layout that the engine reads. Fields
// that a test leaves out stay zero, which for a multiplier drops its source from the sum.
struct Block {
    u8 opcode = 0;
    // Bytes to write or to check at a destination. The block has 24 bits for it, so the largest is
    // 0xFFFFFF.
    u32 count = 0;
    u8 sources = 0;
    u8 control = 0;
    // With opcode 0x60 there is one factor for each source. With 0x68 the first one scales source
    // 0 on its way to destination 0.
    std::array<u8, 8> multipliers{};
    // With opcode 0x68, the factors of the two sources in the sum that goes to destination 1.
    std::array<u8, 8> second{};
    std::array<Slot, 2> destination{};
    std::array<Slot, 8> source{};
    u64 pattern_low = 0, pattern_high = 0; // instead of destination 1
    bool has_pattern = false;
};

void put_slot(u8* at, const Slot& slot)
{
    std::memcpy(at, &slot.address, 8);
    std::memcpy(at + 8, &slot.count, 4);
    at[15] = slot.memory;
}

// One drive() is one life of the driver: start() maps the adapter and sets up the completion
// queue, the work runs blocks or talks to the registers, and stop() gives it all back. Memory from
// host_buffer() lasts until stop(), so pointers to it must not be used after the drive() that made
// them.
class CacheAdapter : public test::MachineTest {
protected:
    explicit CacheAdapter(sim::MachineOptions options = {.board = sim::Board::SataCache})
        : MachineTest(std::move(options))
    {
    }

    // Polled: every source stays masked, and the status is read.
    enum Interrupts {
        Polled,
        // One handler on the shared line, which reads and clears the host status.
        Line,
        // Two MSI-X vectors, the first for completions and the second for the other sources.
        Messages
    };

    sim::Outcome drive(const std::function<void()>& work, Interrupts interrupts = Polled)
    {
        // The power comes up on the first call and after a cut, so a test can cut the power and
        // simply drive again. Unlike the power, the driver is started and stopped on each call.
        if (!machine_.is_on())
            machine_.power_up();
        return machine_.run([&] {
            start(interrupts);
            work();
            stop();
        });
    }

    void start(Interrupts interrupts)
    {
        device_ = pci_get_device(&CACHE_ID);
        ASSERT_NE(device_, nullptr);
        pci_enable_device(device_);
        pci_request_regions(device_, "cache test");
        pci_set_master(device_);
        pci_set_dma_mask(device_, DMA_MASK_64);
        // Region 2 holds the registers and region 0 the window onto the adapter's memory. The
        // window's bus address is kept because descriptors name the adapter's memory by it.
        registers_ = static_cast<u8*>(ioremap(device_->resource[2].start, 0x8000));
        memory_bus_ = device_->resource[0].start;
        memory_ = static_cast<u8*>(ioremap(memory_bus_, MEMORY_MAPPED));
        queue_ = static_cast<u64*>(dma_alloc_coherent(device_, QUEUE_ENTRIES * 8, &queue_bus_));
        // next_completion() tells new entries by bit 4, which is 1 in the first lap, so an entry
        // not yet written has to read as 0 there.
        std::memset(queue_, 0, QUEUE_ENTRIES * 8);
        put(DMA_QUEUE_HIGH, queue_bus_ >> 32);
        put(DMA_QUEUE_LOW, static_cast<u32>(queue_bus_));
        put(DMA_QUEUE_SIZE, QUEUE_ENTRIES * 8);
        if (interrupts == Messages) {
            // Entry 0 of the table is for completions and entry 1 for the rest; the vector numbers
            // to request come back in the same array.
            msix_entry entries[2] = {{0, 0}, {0, 1}};
            ASSERT_EQ(pci_enable_msix(device_, entries, 2), 0);
            for (u32 vector = 0; vector < 2; vector++) {
                vectors_[vector] = entries[vector].vector;
                request_irq(vectors_[vector], vector == 0 ? on_completion_message : on_other_message, IRQF_DISABLED,
                            "cache test", this);
            }
        } else if (interrupts == Line) {
            request_irq(device_->irq, on_line, IRQF_SHARED, "cache test", this);
        }
        // A set bit masks a source. This value opens the low twelve sources and bit 19, the I2C
        // event, and it is written after the handlers are in place, so that no interrupt comes
        // without one.
        if (interrupts != Polled)
            put(HOST_MASK, 0x00F7F000);
        interrupts_ = interrupts;
    }

    void stop()
    {
        // Everything is masked first, so that no interrupt is raised while its handler is being
        // freed. Then go the buffers and the queue that the engine wrote to, and the mappings and
        // the device last.
        put(HOST_MASK, 0x00FFFFFF);
        if (interrupts_ == Messages) {
            free_irq(vectors_[0], this);
            free_irq(vectors_[1], this);
            pci_disable_msix(device_);
        } else if (interrupts_ == Line) {
            free_irq(device_->irq, this);
        }
        for (auto& [memory, size, address] : buffers_)
            dma_free_coherent(device_, size, memory, address);
        // Emptied, or the next stop() would free the same memory again.
        buffers_.clear();
        dma_free_coherent(device_, QUEUE_ENTRIES * 8, queue_, queue_bus_);
        iounmap(memory_);
        iounmap(registers_);
        pci_release_regions(device_);
        pci_disable_device(device_);
        pci_dev_put(device_);
    }

    static irq_result on_completion_message(int, void* self)
    {
        // Counts and leaves the host status alone; the completions themselves are found in the
        // queue.
        static_cast<CacheAdapter*>(self)->completion_messages_++;
        return IRQ_HANDLED;
    }

    static irq_result on_other_message(int, void* self)
    {
        auto& test = *static_cast<CacheAdapter*>(self);
        test.other_messages_++;
        // A 1 written clears a source. The completion bit is left out, so it stays pending here
        // while the others are cleared.
        test.put(HOST_STATUS, test.get(HOST_STATUS) & ~DMA_DONE);
        return IRQ_HANDLED;
    }

    static irq_result on_line(int, void* self)
    {
        auto& test = *static_cast<CacheAdapter*>(self);
        const u32 status = test.get(HOST_STATUS);
        // The line is shared, so an empty status means that the interrupt belongs to another
        // device.
        if (status == 0)
            return IRQ_NONE;
        test.line_interrupts_++;
        // Writing the status back clears it, so the sources are gathered here first. A test waits
        // for a bit of this field, since the register may already be clear when it looks.
        test.seen_ |= status;
        test.put(HOST_STATUS, status);
        return IRQ_HANDLED;
    }

    u32 get(u32 offset) { return readl(registers_ + offset); }
    void put(u32 offset, u32 value) { writel(value, registers_ + offset); }

    // Host memory that the engine may reach, at its own bus address above 4 GiB.
    std::pair<u8*, u64> host_buffer(size_t size)
    {
        bus_address address = 0;
        auto* memory = static_cast<u8*>(dma_alloc_coherent(device_, size, &address));
        // Freeing needs the size and the bus address as well as the pointer, so all three are kept
        // for stop().
        buffers_.push_back({memory, size, address});
        return {memory, address};
    }

    // A list of pieces of scattered host memory holding `data`, and where its pieces lie.
    std::pair<Slot, std::vector<u8*>> scattered(std::span<const u8> data, size_t piece)
    {
        // Rounded up: 40000 bytes in pieces of 3584 make 12, of which the last has 576 bytes.
        const size_t pieces = (data.size() + piece - 1) / piece;
        auto [list, list_bus] = host_buffer(pieces * 16);
        std::vector<u8*> places;
        for (size_t index = 0; index < pieces; index++) {
            const size_t size = std::min(piece, data.size() - index * piece);
            auto [memory, address] = host_buffer(size);
            std::memcpy(memory, data.data() + index * piece, size);
            places.push_back(memory);
            // 0x40 marks the last entry of a list. Each piece has its own allocation, so the
            // engine has to follow the entries and cannot run on from one piece into the next.
            put_slot(list + 16 * index, {address, static_cast<u32>(size), u8(index + 1 == pieces ? 0x40 : 0)});
        }
        return {{list_bus, static_cast<u32>(pieces * 16), 0x80}, places};
    }

    // ---- The engine ----

    void prepare_blocks(u32 count)
    {
        auto [memory, address] = host_buffer(size_t{count} * BLOCK);
        std::memset(memory, 0, size_t{count} * BLOCK);
        blocks_ = memory;
        blocks_bus_ = address;
        // At 0 the next append() hands the engine a start address instead of linking to an earlier
        // block, so a new chain begins.
        appended_ = 0;
    }

    u64 block_address(u32 index) const { return blocks_bus_ + u64{index} * BLOCK; }

    void write_block(u32 index, const Block& block)
    {
        u8* at = blocks_ + size_t{index} * BLOCK;
        // run_one() uses the same places again. Without the clearing a block would keep the link
        // to its former successor in bytes 4 to 15, and the engine would run on into it.
        std::memset(at, 0, BLOCK);
        // Three bytes only, because the opcode takes the fourth.
        std::memcpy(at, &block.count, 3);
        at[3] = block.opcode;
        at[6] = block.sources;
        at[7] = block.control;
        std::memcpy(at + 0x10, block.multipliers.data(), 8);
        std::memcpy(at + 0x18, block.second.data(), 8);
        put_slot(at + 0x20, block.destination[0]);
        // The pattern lies where the second destination would be, so a block can have one or the
        // other.
        if (block.has_pattern) {
            std::memcpy(at + 0x30, &block.pattern_low, 8);
            std::memcpy(at + 0x38, &block.pattern_high, 8);
        } else {
            put_slot(at + 0x30, block.destination[1]);
        }
        for (u32 source = 0; source < 8; source++)
            put_slot(at + 0x40 + 16 * source, block.source[source]);
    }

    // As a driver appends to a running chain: link the last block to it, then ring.
    void append(u32 index)
    {
        if (appended_ == 0) {
            // The first block of a chain goes into the start registers, the high half of its
            // address before the low one.
            put(DMA_START_HIGH, block_address(index) >> 32);
            put(DMA_START_LOW, static_cast<u32>(block_address(index)));
        } else {
            // A later block is linked to the one before it: first its address, then its size of
            // 0xC0 bytes, which write_block() had left at zero. The doorbell makes an engine that
            // has already come to the end look again. The new block must be complete before this,
            // since the engine may read it at once.
            u8* last = blocks_ + size_t{last_index_} * BLOCK;
            const u64 next = block_address(index);
            std::memcpy(last + 8, &next, 8);
            const u16 size = 0xC0;
            std::memcpy(last + 4, &size, 2);
            put(DMA_DOORBELL, 2);
        }
        last_index_ = index;
        appended_++;
    }

    // The next completion entry, once the engine has written it.
    u64 next_completion()
    {
        for (;;) {
            // The acquire load keeps later reads from being taken ahead of it, so once an entry is
            // seen, the data that the engine wrote before it is seen too.
            const u64 entry = __atomic_load_n(&queue_[queue_read_], __ATOMIC_ACQUIRE);
            // The engine flips the pass bit on each lap, so no entry has to be cleared after use.
            // When entry 2047 has been read, reading goes on at entry 0 and waits for a 0 there,
            // as the entries of the first lap still carry a 1.
            if (((entry >> 4) & 1) == pass_) {
                if (++queue_read_ == QUEUE_ENTRIES) {
                    queue_read_ = 0;
                    pass_ ^= 1;
                }
                return entry;
            }
            get(HOST_STATUS); // a register read lets time pass
            cpu_relax();
        }
    }

    void run_one(const Block& block)
    {
        if (blocks_ == nullptr)
            prepare_blocks(64);
        // 64 places serve in turn. Each block has completed before the next is written, so a place
        // is free when its turn comes, and the last block, which append() links from, lies in
        // another place.
        const u32 index = appended_ % 64;
        write_block(index, block);
        append(index);
        const u64 entry = next_completion();
        // The low five bits of an entry are flags and the rest is the address of the block. That
        // leaves room because a block's size, 192, is a multiple of 32.
        EXPECT_EQ(entry & ~u64{0x1F}, block_address(index));
        // Bit 2 says that a check found something other than its pattern. The next block
        // overwrites this, so a test looks at it right after the check.
        last_miscompare_ = (entry & 4) != 0;
    }

    // The offset may lie beyond the mapped part of the window, since the engine and not the
    // processor goes there.
    Slot in_memory(u32 offset, u32 count) const { return {memory_bus_ + offset, count, 2}; }

    // ---- The I2C engine ----

    // Runs one command and waits for its interrupt; says whether the device acknowledged.
    bool i2c(u8 command, u8 byte)
    {
        // An event left from before would end the wait below while the command is still running.
        put(HOST_STATUS, I2C_EVENT);
        put(I2C_COMMAND, command | u32{byte} << 8);
        EXPECT_EQ(get(HOST_STATUS) & I2C_EVENT, 0u) << "command 0x" << std::hex << int(command) << " byte 0x"
                                                    << int(byte) << " ended inside its register write";
        while ((get(HOST_STATUS) & I2C_EVENT) == 0)
            cpu_relax();
        // Cleared again, so that i2c_stop() can tell whether the stop raised one of its own.
        put(HOST_STATUS, I2C_EVENT);
        i2c_events_++;
        // Set means acknowledged here. In the status of the single-byte engine the same bit means
        // the opposite.
        return (get(I2C_STATUS) & 0x08) != 0;
    }

    void i2c_stop()
    {
        // The stop is the one command without an event, so its end is told by bit 0 of the status.
        // Both lines must then be back up, or the next start would find the bus held.
        put(I2C_COMMAND, 0x82);
        while (get(I2C_STATUS) & 0x01)
            cpu_relax();
        EXPECT_EQ(get(HOST_STATUS) & I2C_EVENT, 0u) << "a stop raised an interrupt";
        EXPECT_EQ(get(I2C_STATUS) & 0x20, 0u);
        EXPECT_EQ(get(I2C_LINES) & 3, 3u);
    }

    // Returns the bytes written: a refused address writes none.
    size_t eeprom_write(u8 address, u32 offset, std::span<const u8> data, bool two_byte_offset)
    {
        // 0x81 puts a start and the address on the bus. After a refusal the bus still has to be
        // given back with a stop.
        if (!i2c(0x81, address)) {
            i2c_stop();
            return 0;
        }
        // While a transfer is open, one of the two lines is held low.
        EXPECT_EQ(get(I2C_LINES) & 3, 2u);
        // The 8 KiB parts take two bytes of offset, the high one first; the smaller ones take a
        // single byte.
        if (two_byte_offset)
            i2c(0x80, static_cast<u8>(offset >> 8));
        i2c(0x80, static_cast<u8>(offset));
        for (u8 byte : data)
            EXPECT_TRUE(i2c(0x80, byte));
        i2c_stop();
        // The part refuses its address until it has written the page.
        while (!i2c(0x01, address))
            i2c_stop();
        // The address was accepted at last, which opened a transfer that carries no data and has
        // to be closed like any other.
        i2c_stop();
        return data.size();
    }

    std::vector<u8> eeprom_read(u8 address, u32 offset, size_t count, bool two_byte_offset)
    {
        std::vector<u8> bytes;
        // The offset is sent as a write without data. The read then begins with a second start and
        // no stop between, so the part goes on from that offset. A refused address gives an empty
        // result.
        if (!i2c(0x81, address)) {
            i2c_stop();
            return bytes;
        }
        if (two_byte_offset)
            i2c(0x80, static_cast<u8>(offset >> 8));
        i2c(0x80, static_cast<u8>(offset));
        EXPECT_TRUE(i2c(0x85, address | 1));
        for (size_t index = 0; index < count; index++) {
            // The last byte is taken with 0x84 and the ones before it with 0x8C, whose extra bit 3
            // tells the part to go on sending. Three bytes take 0x8C, 0x8C, 0x84.
            i2c(index + 1 == count ? 0x84 : 0x8C, 0);
            bytes.push_back(static_cast<u8>(get(I2C_STATUS) >> 16));
        }
        i2c_stop();
        return bytes;
    }

    // The PIC answers at 0xA6 like a small EEPROM whose offsets are its registers. If it refused
    // its address, at() would throw on the empty result.
    u8 pic(u8 reg) { return eeprom_read(0xA6, reg, 1, false).at(0); }

    // One register of a device through the single-byte engine; -1 when it does not answer.
    int bte_read(u8 address, u8 reg)
    {
        put(HOST_STATUS, I2C_EVENT);
        put(BTE_REGISTER, reg);
        // Direction and read count go in first, with the address byte at 0, because writing the
        // address starts the transfer.
        put(BTE_CONTROL, (get(BTE_CONTROL) & 0xFF) | 1u << 16 | 1u << 24);
        // The read address has bit 0 set: device 0x9A is read as 0x9B.
        put(BTE_CONTROL, (get(BTE_CONTROL) & 0xFFFF00FF) | u32{u8(address | 1)} << 8);
        while ((get(HOST_STATUS) & I2C_EVENT) == 0)
            cpu_relax();
        put(HOST_STATUS, I2C_EVENT);
        const u32 status = get(BTE_CONTROL) & 0xFF;
        // Writes back the status that was read and takes the address out, so that the next call
        // begins with an engine at rest.
        put(BTE_CONTROL, (get(BTE_CONTROL) & 0xFFFF0000) | status);
        return status & 0x08 ? -1 : static_cast<int>(get(BTE_REGISTER) & 0xFF);
    }

    pci_dev* device_ = nullptr;
    u8* registers_ = nullptr;
    u8* memory_ = nullptr;
    u64 memory_bus_ = 0;
    u64* queue_ = nullptr;
    bus_address queue_bus_ = 0;
    // The place of the next entry to read. It goes back to 0 after the last one, together with a
    // flip of pass_. The two carry over from one drive() to the next, and the tests here that run
    // the engine do so within a single drive().
    u32 queue_read_ = 0;
    u64 pass_ = 1;
    u8* blocks_ = nullptr;
    u64 blocks_bus_ = 0;
    // Blocks handed over since prepare_blocks(), whether or not they have completed.
    u32 appended_ = 0;
    u32 last_index_ = 0;
    bool last_miscompare_ = false;
    std::vector<std::tuple<u8*, size_t, bus_address>> buffers_;
    Interrupts interrupts_ = Polled;
    u32 vectors_[2] = {};
    // Both message counters are changed by interrupt handlers; the engine's work and the other
    // sources are counted apart, so a test can see which vector was used.
    u32 completion_messages_ = 0;
    u32 other_messages_ = 0;
    u32 line_interrupts_ = 0;
    u32 seen_ = 0;
    // Commands whose event was waited for. A stop adds none.
    u32 i2c_events_ = 0;
};

// ---- The engine ----

TEST_F(CacheAdapter, MovesScatteredHostBuffersIntoItsMemoryAndBack)
{
    ASSERT_DONE(drive([&] {
        const std::vector<u8> data = random_bytes(40000, 1);
        auto [list, pieces] = scattered(data, 4096 - 512);
        run_one({.opcode = 0x01, .count = 40000, .destination = {in_memory(0x10000, 40000)}, .source = {list}});
        EXPECT_EQ(std::memcmp(memory_ + 0x10000, data.data(), data.size()), 0);

        std::vector<u8> zeros(40000);
        // Pieces of 3584 bytes went in and pieces of 3000 come out, so the edges of the two lists
        // fall at different places of the same data. The zeros make sure that what is found later
        // was brought by the engine.
        auto [back, places] = scattered(zeros, 3000);
        run_one({.opcode = 0x01, .count = 40000, .destination = {back}, .source = {in_memory(0x10000, 40000)}});
        for (size_t index = 0; index < places.size(); index++) {
            const size_t size = std::min<size_t>(3000, data.size() - index * 3000);
            EXPECT_EQ(std::memcmp(places[index], data.data() + index * 3000, size), 0) << "piece " << index;
        }
        // Each buffer must lie above 4 GiB, or an engine that dropped the upper half of an address
        // would pass unnoticed.
        for (auto& [memory, size, address] : buffers_)
            EXPECT_GE(address, u64{1} << 32);
    }));
}

TEST_F(CacheAdapter, XorsEveryNumberOfSources)
{
    ASSERT_DONE(drive([&] {
        constexpr u32 SIZE = 8192;
        for (u32 count = 1; count <= 8; count++) {
            Block block{.opcode = 0x60, .count = SIZE, .sources = u8(count), .control = 0x20};
            std::vector<u8> expected(SIZE);
            for (u32 source = 0; source < count; source++) {
                const std::vector<u8> data = random_bytes(SIZE, 10 * count + source);
                // Each source is cut to another length, 1500, 2000, 2500 bytes and so on, so the
                // edges of the pieces seldom meet and the engine has to follow eight lists at
                // their own pace.
                auto [list, pieces] = scattered(data, 1500 + 500 * source);
                block.source[source] = list;
                // A factor of 1 takes the source as it is; left at 0 it would drop out of the sum.
                block.multipliers[source] = 1;
                for (u32 at = 0; at < SIZE; at++)
                    expected[at] ^= data[at];
            }
            block.destination[0] = in_memory(0x40000, SIZE);
            run_one(block);
            EXPECT_EQ(std::memcmp(memory_ + 0x40000, expected.data(), SIZE), 0) << count << " sources";
        }
    }));
}

// Multiplication in GF(2^8) with the polynomial 0x11D, worked out bit by bit.
u8 field_product(u8 a, u8 b)
{
    // First the product without carries, then its reduction to eight bits. 0x80 times 2 gives
    // 0x100; bit 8 is set, and XOR with 0x11D leaves 0x1D.
    u32 product = 0;
    for (u32 bit = 0; bit < 8; bit++)
        if (b & (1U << bit))
            product ^= u32{a} << bit;
    // From the top down, since removing a high bit can set lower ones that then have to go as
    // well.
    for (u32 bit = 15; bit >= 8; bit--)
        if (product & (1U << bit))
            product ^= 0x11DU << (bit - 8);
    return static_cast<u8>(product);
}

TEST_F(CacheAdapter, ScalesEachSourceByItsMultiplierAndWritesBothDestinations)
{
    ASSERT_DONE(drive([&] {
        constexpr u32 SIZE = 5003; // not a whole number of words
        const std::vector<u8> zero = random_bytes(SIZE, 71);
        const std::vector<u8> one = random_bytes(SIZE, 72);
        const std::vector<u8> two = random_bytes(SIZE, 73);
        auto [zero_list, zero_pieces] = scattered(zero, 1111);
        auto [one_list, one_pieces] = scattered(one, 2000);
        auto [two_list, two_pieces] = scattered(two, 4096);

        // XOR: the first source scaled, then one left out by a multiplier of 0, then one taken as it is.
        for (const std::array<u8, 3> multipliers :
             {std::array<u8, 3>{0x8E, 0, 1}, std::array<u8, 3>{1, 2, 0x1D}, std::array<u8, 3>{0, 0, 0}}) {
            Block block{.opcode = 0x60, .count = SIZE, .sources = 3, .control = 0x20};
            block.source = {zero_list, one_list, two_list};
            // 0x8E is the inverse of 2 in this field: their product is 0x11C, which the reduction
            // turns into 1. With three factors of 0 the destination must come out as zeros and not
            // keep what the round before left there.
            std::copy(multipliers.begin(), multipliers.end(), block.multipliers.begin());
            block.destination[0] = in_memory(0x80000, SIZE);
            run_one(block);
            std::vector<u8> expected(SIZE);
            for (u32 at = 0; at < SIZE; at++)
                expected[at] = field_product(zero[at], multipliers[0]) ^ field_product(one[at], multipliers[1]) ^
                               field_product(two[at], multipliers[2]);
            EXPECT_EQ(std::memcmp(memory_ + 0x80000, expected.data(), SIZE), 0)
                << int(multipliers[0]) << " " << int(multipliers[1]) << " " << int(multipliers[2]);
        }

        // Copy and XOR: source 0 scaled to destination 0, and the scaled sum of both sources to destination 1.
        for (const std::array<u8, 3> multipliers :
             {std::array<u8, 3>{1, 1, 1}, std::array<u8, 3>{3, 1, 0x40}, std::array<u8, 3>{1, 0xA7, 1}}) {
            Block block{.opcode = 0x68, .count = SIZE, .sources = 2};
            block.source = {zero_list, one_list};
            // The copy has one factor and the sum two. In the second and third sets source 0 is
            // scaled differently for the copy and for the sum, so the engine cannot use one result
            // for both.
            block.multipliers[0] = multipliers[0];
            block.second[0] = multipliers[1];
            block.second[1] = multipliers[2];
            block.destination = {in_memory(0x90000, SIZE), in_memory(0xA0000, SIZE)};
            run_one(block);
            std::vector<u8> copied(SIZE), summed(SIZE);
            for (u32 at = 0; at < SIZE; at++) {
                copied[at] = field_product(zero[at], multipliers[0]);
                summed[at] = field_product(zero[at], multipliers[1]) ^ field_product(one[at], multipliers[2]);
            }
            EXPECT_EQ(std::memcmp(memory_ + 0x90000, copied.data(), SIZE), 0) << int(multipliers[0]);
            EXPECT_EQ(std::memcmp(memory_ + 0xA0000, summed.data(), SIZE), 0)
                << int(multipliers[1]) << " " << int(multipliers[2]);
        }

        // A copy whose sources hold less than the count brings zeros for the rest, into memory and out of it.
        std::memset(memory_ + 0xD0000, 0xEE, SIZE);
        // The list is cut to two entries, 2 x 1111 = 2222 bytes for a count of 5003. Neither of
        // the two has the end mark, so the length of the list has to end it.
        run_one({.opcode = 0x01,
                 .count = SIZE,
                 .destination = {in_memory(0xD0000, SIZE)},
                 .source = {Slot{.address = zero_list.address, .count = 16 * 2, .memory = 0x80}}});
        std::vector<u8> short_copy(SIZE);
        std::memcpy(short_copy.data(), zero.data(), 2 * 1111);
        EXPECT_EQ(std::memcmp(memory_ + 0xD0000, short_copy.data(), SIZE), 0);
        auto [out, out_address] = host_buffer(SIZE);
        std::memset(out, 0xEE, SIZE);
        run_one({.opcode = 0x01,
                 .count = SIZE,
                 .destination = {Slot{.address = out_address, .count = SIZE}},
                 .source = {in_memory(0xD0000, 100)}});
        std::vector<u8> short_out(SIZE);
        std::memcpy(short_out.data(), zero.data(), 100);
        EXPECT_EQ(std::memcmp(out, short_out.data(), SIZE), 0);

        // A copy to two places.
        run_one({.opcode = 0x05,
                 .count = SIZE,
                 .destination = {in_memory(0xB0000, SIZE), in_memory(0xC0000, SIZE)},
                 .source = {two_list}});
        EXPECT_EQ(std::memcmp(memory_ + 0xB0000, two.data(), SIZE), 0);
        EXPECT_EQ(std::memcmp(memory_ + 0xC0000, two.data(), SIZE), 0);
    }));
}

// A flush moves the adapter's memory into host buffers: a copy, a copy to two places, and a copy whose sum with a
// parity buffer goes back over that buffer. Whatever the buffers share, the bytes are those that a copy through a
// buffer of the engine's leaves: both sources read first, destination 0 written, then destination 1.
TEST_F(CacheAdapter, MovesItsMemoryIntoHostBuffersAsThroughABufferWhateverTheyShare)
{
    ASSERT_DONE(drive([&] {
        constexpr u32 SIZE = 6000;
        const std::vector<u8> data = random_bytes(SIZE, 91);
        const std::vector<u8> parity = random_bytes(SIZE, 92);
        // The source is written through the window and not by the engine, so the later moves read
        // bytes that the processor stored.
        std::memcpy(memory_ + 0x20000, data.data(), SIZE);
        const Slot from = in_memory(0x20000, SIZE);
        std::vector<u8> sum(SIZE);
        for (u32 at = 0; at < SIZE; at++)
            sum[at] = data[at] ^ parity[at];
        // The flush's move: the adapter's data copied to one place, and its sum with a second source to another.
        const auto copy_and_sum = [&](const auto& copy_to, const auto& sum_to, const auto& second) {
            // With factors of 1 the copy is exact and the sum is a plain XOR of the two sources.
            run_one({.opcode = 0x68,
                     .count = SIZE,
                     .sources = 2,
                     .multipliers = {1},
                     .second = {1, 1},
                     .destination = {copy_to, sum_to},
                     .source = {from, second}});
        };

        // Apart: the copy lands in one buffer, the sum in the parity buffer's scattered pieces.
        auto [copy, copy_bus] = host_buffer(SIZE);
        auto [parity_list, parity_pieces] = scattered(parity, 1000);
        // The parity list is the second source and also the place where the sum goes.
        copy_and_sum(Slot{copy_bus, SIZE}, parity_list, parity_list);
        EXPECT_EQ(std::memcmp(copy, data.data(), SIZE), 0);
        for (size_t index = 0; index < parity_pieces.size(); index++)
            EXPECT_EQ(std::memcmp(parity_pieces[index], sum.data() + index * 1000, 1000), 0) << "piece " << index;

        // The copy scattered too, in pieces whose edges are not the parity's.
        auto [copy_list, copy_pieces] = scattered(std::vector<u8>(SIZE), 700);
        // The parity is laid out afresh, since the pieces of the first list now hold a sum.
        auto [parity_again, parity_again_pieces] = scattered(parity, 1000);
        copy_and_sum(copy_list, parity_again, parity_again);
        for (size_t index = 0; index < copy_pieces.size(); index++) {
            const size_t size = std::min<size_t>(700, SIZE - index * 700);
            EXPECT_EQ(std::memcmp(copy_pieces[index], data.data() + index * 700, size), 0) << "copy piece " << index;
        }
        for (size_t index = 0; index < parity_again_pieces.size(); index++)
            EXPECT_EQ(std::memcmp(parity_again_pieces[index], sum.data() + index * 1000, 1000), 0) << "piece " << index;

        // The copy over the parity buffer itself: the sum, written last, is what it holds.
        auto [shared, shared_bus] = host_buffer(SIZE);
        std::memcpy(shared, parity.data(), SIZE);
        // All three are one buffer. If the second source were read after the copy had been
        // written, the sum would be of the data with itself, which is all zeros.
        copy_and_sum(Slot{shared_bus, SIZE}, Slot{shared_bus, SIZE}, Slot{shared_bus, SIZE});
        EXPECT_EQ(std::memcmp(shared, sum.data(), SIZE), 0);

        // A sum that goes elsewhere leaves its second source as it was.
        auto [kept, kept_bus] = host_buffer(SIZE);
        auto [elsewhere, elsewhere_bus] = host_buffer(SIZE);
        std::memcpy(kept, parity.data(), SIZE);
        copy_and_sum(Slot{copy_bus, SIZE}, Slot{elsewhere_bus, SIZE}, Slot{kept_bus, SIZE});
        EXPECT_EQ(std::memcmp(elsewhere, sum.data(), SIZE), 0);
        EXPECT_EQ(std::memcmp(kept, parity.data(), SIZE), 0);

        // A copy whose pieces overlap each other: the later piece's bytes stay, and the sum is still of the source.
        auto [twice, twice_bus] = host_buffer(SIZE);
        auto [overlapping, overlapping_bus] = host_buffer(2 * 16);
        // The first 4000 bytes go to offset 0 and the last 2000 to offset 2000, so bytes 2000 to
        // 3999 of the buffer are written twice and must end with the later data. The sum has to
        // come from the source, as the buffer no longer holds all of it.
        put_slot(overlapping, {twice_bus, 4000, 0});
        put_slot(overlapping + 16, {twice_bus + 2000, SIZE - 4000, 0x40});
        auto [parity_third, parity_third_pieces] = scattered(parity, 1000);
        copy_and_sum(Slot{overlapping_bus, 2 * 16, 0x80}, parity_third, parity_third);
        EXPECT_EQ(std::memcmp(twice, data.data(), 2000), 0);
        EXPECT_EQ(std::memcmp(twice + 2000, data.data() + 4000, SIZE - 4000), 0);
        for (size_t index = 0; index < parity_third_pieces.size(); index++)
            EXPECT_EQ(std::memcmp(parity_third_pieces[index], sum.data() + index * 1000, 1000), 0) << "piece " << index;

        // A source short of the count: zeros for the rest, which leave the sum as the second source was.
        auto [short_parity, short_parity_bus] = host_buffer(SIZE);
        std::memcpy(short_parity, parity.data(), SIZE);
        run_one({.opcode = 0x68,
                 .count = SIZE,
                 .sources = 2,
                 .multipliers = {1},
                 .second = {1, 1},
                 .destination = {Slot{copy_bus, SIZE}, Slot{short_parity_bus, SIZE}},
                 .source = {in_memory(0x20000, 100), Slot{short_parity_bus, SIZE}}});
        EXPECT_EQ(std::memcmp(copy, data.data(), 100), 0);
        // The buffer still held the data of earlier moves, so these zeros must have been written.
        EXPECT_TRUE(std::all_of(copy + 100, copy + SIZE, [](u8 byte) { return byte == 0; }));
        EXPECT_EQ(std::memcmp(short_parity, sum.data(), 100), 0);
        EXPECT_EQ(std::memcmp(short_parity + 100, parity.data() + 100, SIZE - 100), 0);

        // A source that runs from written memory into memory that a fill only described, over many pieces' worth.
        constexpr u32 UNIT_EDGE = 2 << 20;
        constexpr u32 WRITTEN = 10000, FILLED = 90000, LONG = WRITTEN + FILLED;
        // The LFSR fill covers the 2 MiB above the edge, and the 10000 bytes just below it are
        // written through the window. The move starts in the one and runs on into the other, and
        // must bring the same bytes as if both had been stored.
        run_one({.opcode = 0x84,
                 .count = UNIT_EDGE,
                 .destination = {in_memory(UNIT_EDGE, UNIT_EDGE)},
                 .pattern_low = 0x4321,
                 .pattern_high = 0x6789,
                 .has_pattern = true});
        std::vector<u8> long_data = random_bytes(WRITTEN, 93);
        std::memcpy(memory_ + UNIT_EDGE - WRITTEN, long_data.data(), WRITTEN);
        const std::vector<u8> filled = lfsr_bytes(0x4321, 0x6789, FILLED, false);
        long_data.insert(long_data.end(), filled.begin(), filled.end());
        const std::vector<u8> long_parity = random_bytes(LONG, 94);
        auto [long_copy, long_copy_bus] = host_buffer(LONG);
        auto [long_sum_list, long_sum_pieces] = scattered(long_parity, 30000);
        run_one({.opcode = 0x68,
                 .count = LONG,
                 .sources = 2,
                 .multipliers = {1},
                 .second = {1, 1},
                 .destination = {Slot{long_copy_bus, LONG}, long_sum_list},
                 .source = {in_memory(UNIT_EDGE - WRITTEN, LONG), long_sum_list}});
        EXPECT_EQ(std::memcmp(long_copy, long_data.data(), LONG), 0);
        for (size_t index = 0; index < long_sum_pieces.size(); index++) {
            const size_t at = index * 30000;
            const size_t size = std::min<size_t>(30000, LONG - at);
            // Compared byte by byte, so that a failure names its place.
            for (size_t byte = 0; byte < size; byte++)
                ASSERT_EQ(long_sum_pieces[index][byte], long_data[at + byte] ^ long_parity[at + byte])
                    << "piece " << index << " byte " << byte;
        }

        // The same source to two places apart, past its end: zeros for the rest, in both.
        constexpr u32 BEYOND = LONG + 3000;
        std::vector<u8> expected_twice = long_data;
        // Past the source's 100000 bytes both destinations get 3000 zeros. Both are filled with
        // 0xEE beforehand, so a range that the engine skipped would show.
        expected_twice.resize(BEYOND, 0);
        auto [twice_list, twice_pieces] = scattered(std::vector<u8>(BEYOND, 0xEE), 7000);
        auto [twice_whole, twice_whole_bus] = host_buffer(BEYOND);
        std::memset(twice_whole, 0xEE, BEYOND);
        run_one({.opcode = 0x05,
                 .count = BEYOND,
                 .destination = {twice_list, Slot{twice_whole_bus, BEYOND}},
                 .source = {in_memory(UNIT_EDGE - WRITTEN, LONG)}});
        EXPECT_EQ(std::memcmp(twice_whole, expected_twice.data(), BEYOND), 0);
        for (size_t index = 0; index < twice_pieces.size(); index++) {
            const size_t size = std::min<size_t>(7000, BEYOND - index * 7000);
            EXPECT_EQ(std::memcmp(twice_pieces[index], expected_twice.data() + index * 7000, size), 0)
                << "piece " << index;
        }

        // Two places that overlap by half: the second is written after the first.
        auto [both, both_bus] = host_buffer(SIZE + SIZE / 2);
        // The second copy starts at byte 3000, over the latter half of the first. The buffer ends
        // up with half of the data and then the whole of it, 9000 bytes.
        run_one({.opcode = 0x05,
                 .count = SIZE,
                 .destination = {Slot{both_bus, SIZE}, Slot{both_bus + SIZE / 2, SIZE}},
                 .source = {from}});
        EXPECT_EQ(std::memcmp(both, data.data(), SIZE / 2), 0);
        EXPECT_EQ(std::memcmp(both + SIZE / 2, data.data(), SIZE), 0);
    }));
}

TEST_F(CacheAdapter, FillsAndChecksPatternsAndTheLfsrSequence)
{
    ASSERT_DONE(drive([&] {
        constexpr u32 SIZE = 0x3000;
        const u64 low = 0x0123456789ABCDEF, high = 0xFEDCBA9876543210;
        run_one({.opcode = 0x50,
                 .count = SIZE,
                 .destination = {in_memory(0x1000, SIZE)},
                 .pattern_low = low,
                 .pattern_high = high,
                 .has_pattern = true});
        // The pattern is 16 bytes long and repeats from the start of the destination, low word
        // first.
        for (u32 at = 0; at < SIZE; at += 16) {
            u64 words[2];
            std::memcpy(words, memory_ + 0x1000 + at, 16);
            ASSERT_EQ(words[0], low);
            ASSERT_EQ(words[1], high);
        }
        const Block check{.opcode = 0x40,
                          .count = SIZE,
                          .destination = {in_memory(0x1000, SIZE)},
                          .pattern_low = low,
                          .pattern_high = high,
                          .has_pattern = true};
        run_one(check);
        EXPECT_FALSE(last_miscompare_);
        // One bit in the last byte, so the check has to go to the very end to find it.
        memory_[0x1000 + SIZE - 1] ^= 1;
        run_one(check);
        EXPECT_TRUE(last_miscompare_);

        // The zero check of the parity code, over memory that came up as garbage and then in a clean page.
        const Block zero_check{
            .opcode = 0x40, .count = 4096, .destination = {in_memory(0x200000, 4096)}, .has_pattern = true};
        // Nothing has written to this range since the power came on, so the check has to fail
        // before the fill and pass after it.
        run_one(zero_check);
        EXPECT_TRUE(last_miscompare_) << "memory came up zeroed";
        run_one({.opcode = 0x50, .count = 4096, .destination = {in_memory(0x200000, 4096)}, .has_pattern = true});
        run_one(zero_check);
        EXPECT_FALSE(last_miscompare_);

        for (bool inverted : {false, true}) {
            // With the two LFSR opcodes, the byte that counts sources elsewhere carries a flag:
            // 0x20 asks for the inverted sequence.
            const u8 sources = inverted ? 0x20 : 0;
            run_one({.opcode = 0x84,
                     .count = SIZE,
                     .sources = sources,
                     .destination = {in_memory(0x8000, SIZE)},
                     .pattern_low = 0x1234,
                     .pattern_high = 0x9876,
                     .has_pattern = true});
            const std::vector<u8> expected = lfsr_bytes(0x1234, 0x9876, SIZE, inverted);
            EXPECT_EQ(std::memcmp(memory_ + 0x8000, expected.data(), SIZE), 0) << "inverted " << inverted;
            Block lfsr_check{.opcode = 0x83,
                             .count = SIZE,
                             .sources = sources,
                             .destination = {in_memory(0x8000, SIZE)},
                             .pattern_low = 0x1234,
                             .pattern_high = 0x9876,
                             .has_pattern = true};
            run_one(lfsr_check);
            EXPECT_FALSE(last_miscompare_);
            // The same block then runs again, and the one changed bit has to turn its verdict.
            memory_[0x8000 + 100] ^= 0x40;
            run_one(lfsr_check);
            EXPECT_TRUE(last_miscompare_);
        }
    }));
}

// A fill of all of it, a check and a clear, as a clean start makes them, cost little host memory.
TEST_F(CacheAdapter, FillsAllItsMemoryInPlace)
{
    ASSERT_DONE(drive([&] {
        constexpr u32 PIECE = 8u << 20; // the count field has 24 bits
        for (u64 pattern : {u64{0x5A5A5A5A5A5A5A5A}, u64{0}}) {
            // 64 pieces of 8 MiB make 512 MiB. The second pattern, 0, is the clear.
            for (u32 piece = 0; piece < 64; piece++) {
                Block fill{.opcode = 0x50,
                           .count = PIECE,
                           .destination = {in_memory(piece * PIECE, PIECE)},
                           .pattern_low = pattern,
                           .pattern_high = pattern,
                           .has_pattern = true};
                run_one(fill);
                // The same block with another opcode checks the piece that it has just filled.
                fill.opcode = 0x40;
                run_one(fill);
                EXPECT_FALSE(last_miscompare_) << "piece " << piece;
            }
            u64 word = 0;
            // The last word that can be seen through the window, read by the processor, must agree
            // with what the engine says of the memory.
            std::memcpy(&word, memory_ + MEMORY_MAPPED - 8, 8);
            EXPECT_EQ(word, pattern);
        }
    }));
}

TEST_F(CacheAdapter, CompletesAChainOfManyBlocksInOrderLaterThanTheDoorbell)
{
    ASSERT_DONE(drive(
        [&] {
            constexpr u32 BLOCKS = 5000;
            // Kept below the 2048 entries of the queue, so the engine does not write over
            // completions that are still to be read.
            constexpr u32 IN_FLIGHT = 1000;
            // A place for each block, so none is used twice while the engine may still be reading
            // it.
            prepare_blocks(BLOCKS);
            const std::vector<u8> data = random_bytes(BLOCKS * 8, 5);
            auto [source, source_bus] = host_buffer(data.size());
            std::memcpy(source, data.data(), data.size());
            u32 completed = 0;
            for (u32 index = 0; index < BLOCKS; index++) {
                write_block(index, {.opcode = 0x01,
                                    .count = 8,
                                    .destination = {in_memory(0x100000 + index * 8, 8)},
                                    .source = {Slot{source_bus + index * 8, 8, 0}}});
                // Now and then the engine has gone idle, and only the doorbell can start it, some time later.
                const bool idle = index % 700 == 0;
                // Reads the outstanding completions first, so that block 700, for example, is
                // appended to a chain that has already ended.
                while (idle && completed < index) {
                    ASSERT_EQ(next_completion() & ~u64{0x1F}, block_address(completed));
                    completed++;
                }
                append(index);
                if (idle) {
                    // Looks at the place where the entry of this block will land, before any
                    // register read lets time pass. Block 2100 gets entry 52 of the second lap,
                    // whose pass bit is 0. What an earlier lap left there differs in its pass bit
                    // or its address.
                    const u64 entry = queue_[index % QUEUE_ENTRIES];
                    const u64 lap_pass = (index / QUEUE_ENTRIES) % 2 == 0 ? 1 : 0;
                    EXPECT_FALSE(((entry >> 4) & 1) == lap_pass && (entry & ~u64{0x1F}) == block_address(index))
                        << "block " << index << " completed inside its doorbell";
                }
                // Holds the number of outstanding blocks below 1000, and after the last block
                // reads on until each one has been seen.
                while (index + 1 - completed >= IN_FLIGHT || (index + 1 == BLOCKS && completed < BLOCKS)) {
                    const u64 completion = next_completion();
                    ASSERT_EQ(completion & ~u64{0x1F}, block_address(completed)) << "completion " << completed;
                    completed++;
                }
            }
            EXPECT_EQ(std::memcmp(memory_ + 0x100000, data.data(), data.size()), 0);
            // Two whole laps of the queue, each of which flipped the pass bit, and part of a third.
            EXPECT_EQ(queue_read_, BLOCKS - 2 * QUEUE_ENTRIES);
            EXPECT_EQ(pass_, 1u);
            EXPECT_GT(completion_messages_, 0u);
            // Completions have a vector of their own, and nothing in this test may raise the
            // other.
            EXPECT_EQ(other_messages_, 0u);
        },
        Messages));
}

// The engine does not wait for the host to look: blocks appended while the host keeps its processor have all ended
// by the time it stops, and their entries came with one completion interrupt. Each block takes half a microsecond.
TEST_F(CacheAdapter, WorksThroughItsChainWhileTheHostIsBusyAndInterruptsOnceForWhatEnded)
{
    ASSERT_DONE(drive(
        [&] {
            constexpr u32 BLOCKS = 20;
            prepare_blocks(BLOCKS);
            auto [source, source_bus] = host_buffer(BLOCKS * 8);
            std::memset(source, 0x5A, BLOCKS * 8);
            for (u32 index = 0; index < BLOCKS; index++) {
                write_block(index, {.opcode = 0x01,
                                    .count = 8,
                                    .destination = {in_memory(0x2000 + index * 8, 8)},
                                    .source = {Slot{source_bus + index * 8, 8, 0}}});
                append(index);
            }
            // Register reads keep the processor for 20 µs, twice what the chain takes, without giving it up.
            for (u32 read = 0; read < 200; read++)
                get(HOST_STATUS);
            // The interrupt cannot come in while this thread keeps the processor; msleep() then
            // gives it up.
            EXPECT_EQ(completion_messages_, 0u);
            msleep(1);
            for (u32 index = 0; index < BLOCKS; index++)
                EXPECT_EQ(queue_[index], block_address(index) | 0x10) << "entry " << index;
            EXPECT_EQ(completion_messages_, 1u);
            for (u32 at = 0; at < BLOCKS * 8; at++)
                ASSERT_EQ(memory_[0x2000 + at], 0x5A) << "byte " << at;
        },
        Messages));
}

// A bench has the engine answer at once, as its drives do.
class CacheAdapterAtOnce : public CacheAdapter {
protected:
    // The board is the same as in the base class, and only the pace of its engine differs.
    CacheAdapterAtOnce() : CacheAdapter({.board = sim::Board::SataCache, .cache_engine_pace = sim::DmaEngine::AT_ONCE})
    {
    }
};

TEST_F(CacheAdapterAtOnce, EndsAChainOfLongMovesAsSoonAsTheHostLetsIt)
{
    ASSERT_DONE(drive(
        [&] {
            constexpr u32 BLOCKS = 8;
            constexpr u32 COUNT = 40000; // 10.5 µs a block at the engine's own pace
            prepare_blocks(BLOCKS);
            const std::vector<u8> data = random_bytes(BLOCKS * COUNT, 3);
            auto [source, source_bus] = host_buffer(data.size());
            std::memcpy(source, data.data(), data.size());
            // Taken before the first block is handed over, so that the appending counts towards
            // the limit as well.
            const sim::Time begun = sim::Scheduler::instance().clock().now();
            for (u32 index = 0; index < BLOCKS; index++) {
                write_block(index, {.opcode = 0x01,
                                    .count = COUNT,
                                    .destination = {in_memory(index * COUNT, COUNT)},
                                    .source = {Slot{source_bus + index * COUNT, COUNT, 0}}});
                append(index);
            }
            for (u32 index = 0; index < BLOCKS; index++)
                EXPECT_EQ(next_completion() & ~u64{0x1F}, block_address(index));
            // Eight blocks of 10.5 µs would take 84 µs at the engine's own pace, so this limit
            // tells the two paces apart.
            EXPECT_LT(sim::Scheduler::instance().clock().now() - begun, std::chrono::microseconds(10));
            EXPECT_EQ(std::memcmp(memory_, data.data(), data.size()), 0);
        },
        Messages));
}

// The engine's error registers lie in its window, behind the registers that drive it.
TEST_F(CacheAdapter, ReportsABlockBeyondItsMemoryInTheEnginesErrorStatus)
{
    ASSERT_DONE(drive(
        [&] {
            // This register keeps what is written to it, and the error status at 0x3200 starts out
            // clear.
            put(0x3208, 0x00000002);
            EXPECT_EQ(get(0x3208), 0x00000002u);
            EXPECT_EQ(get(0x3200), 0u);
            // The source lies 1 GiB past the start of the memory, beyond its end. The block still
            // gets its completion entry, without which run_one() would not return; the failure
            // shows in the error status.
            run_one({.opcode = 0x01,
                     .count = 64,
                     .destination = {in_memory(0, 64)},
                     .source = {{{memory_bus_ + (u64{1} << 30), 64, 2}}}});
            // Bit 8 of the host status announces the error. The handler clears that one, but the
            // engine's own status stands until its value is written back.
            while ((seen_ & 0x100) == 0)
                get(HOST_STATUS);
            const u32 error = get(0x3200);
            EXPECT_NE(error, 0u);
            put(0x3200, error);
            EXPECT_EQ(get(0x3200), 0u);
        },
        Line));
}

TEST_F(CacheAdapter, RaisesTheSharedLineUntilTheStatusIsCleared)
{
    ASSERT_DONE(drive(
        [&] {
            // A block that moves nothing still completes and raises the interrupt.
            run_one({.opcode = 0x00});
            while (line_interrupts_ == 0)
                get(HOST_STATUS);
            EXPECT_TRUE(seen_ & DMA_DONE);
            // The handler wrote the bit back, so the source is gone and the line is free for the
            // devices that share it.
            EXPECT_EQ(get(HOST_STATUS) & DMA_DONE, 0u);
        },
        Line));
}

// ---- The memory controller ----

TEST_F(CacheAdapter, LatchesInjectedEccErrorsWithTheirInterrupt)
{
    auto inject = [&](sim::CacheAdapter::EccError kind, u32 address, u32 syndrome) {
        // The error is put in from outside and not through a register, so the lock is held while
        // the adapter's state changes.
        sim::KernelLock lock;
        machine_.cache_adapter().inject_ecc_error(kind, address, syndrome);
    };
    ASSERT_DONE(drive(
        [&] {
            EXPECT_EQ((get(MC_STATE) >> 12) & 0xF, 8u) << "the option ROM left the controller set up";
            inject(sim::CacheAdapter::EccError::ReadCorrectable, 0x1230, 0x64);
            while (line_interrupts_ == 0)
                get(HOST_STATUS);
            EXPECT_TRUE(seen_ & 0x80);
            EXPECT_EQ(get(MC_CORRECTABLE), 0x4u);
            EXPECT_EQ(get(MC_READ_CORRECTABLE_ADDRESS), 0x1230u);
            EXPECT_EQ(get(MC_READ_CORRECTABLE_SYNDROME), 0x64u);
            // The cause is cleared where a 1 is written, like the host status.
            put(MC_CORRECTABLE, 0x4);
            EXPECT_EQ(get(MC_CORRECTABLE), 0u);

            inject(sim::CacheAdapter::EccError::WriteUncorrectable, 0x4560, 0);
            // Waits for the second interrupt, and so counts on the first error having raised
            // exactly one.
            while (line_interrupts_ == 1)
                get(HOST_STATUS);
            EXPECT_TRUE(seen_ & 0x40);
            // In this register 0x4 stands for a write, while in the correctable one above it stood
            // for a read. An uncorrectable read has 0x10, as the next test shows.
            EXPECT_EQ(get(MC_UNCORRECTABLE), 0x4u);
            EXPECT_EQ(get(MC_WRITE_UNCORRECTABLE_ADDRESS), 0x4560u);
        },
        Line));
}

// What the console writes to make the next read of the memory fail: met by the engine's next read, and only once.
TEST_F(CacheAdapter, MeetsAnArmedReadErrorAtTheEnginesNextReadOfItsMemory)
{
    ASSERT_DONE(drive(
        [&] {
            const std::vector<u8> data = random_bytes(64, 7);
            std::memcpy(memory_ + 0x3000, data.data(), data.size());
            u32 first_word = 0;
            std::memcpy(&first_word, data.data(), 4);
            auto [host, host_bus] = host_buffer(64);
            const Block read_back{
                .opcode = 0x01, .count = 64, .destination = {Slot{host_bus, 64, 0}}, .source = {in_memory(0x3000, 64)}};
            const auto arm = [&](u32 kind) {
                // Resets the injection, opens the whole mask, and names the kind last: 0x00020003
                // for an error that can be corrected, 0x000C0003 for one that cannot.
                put(MC_INJECT, 0x80000000);
                put(MC_INJECT_MASK, 0xFFFFFFFF);
                put(MC_INJECT, kind);
            };
            const auto wait_for = [&](u32 source) {
                while ((seen_ & source) == 0)
                    get(HOST_STATUS);
                // Forgets the source, so that the next wait needs a new interrupt.
                seen_ &= ~source;
            };

            // Corrected: the bytes arrive as they are stored. A fill reads nothing; a check reads.
            arm(0x00020003);
            run_one({.opcode = 0x50, .count = 64, .destination = {in_memory(0x5000, 64)}, .has_pattern = true});
            EXPECT_EQ(get(MC_CORRECTABLE), 0u) << "met by a fill";
            run_one(read_back);
            wait_for(0x80);
            EXPECT_EQ(get(MC_CORRECTABLE), 0x4u);
            EXPECT_EQ(get(MC_READ_CORRECTABLE_ADDRESS), 0x3000u);
            EXPECT_EQ(get(MC_READ_CORRECTABLE_SYNDROME), 0x7Fu) << "one flipped bit, data bit 0";
            // The latched data is the corrected word; which bit was wrong can be told from the
            // syndrome alone.
            EXPECT_EQ(get(MC_READ_CORRECTABLE_DATA), first_word);
            EXPECT_EQ(std::memcmp(host, data.data(), data.size()), 0);
            put(MC_CORRECTABLE, 0x4);
            // The same read once more, without arming: an error that stayed armed would be latched
            // again.
            run_one(read_back);
            EXPECT_EQ(get(MC_CORRECTABLE), 0u) << "met twice";
            arm(0x00020003);
            // The fill at this address left the error alone, but the check has to read the memory
            // and so meets it, at the address that it checks.
            run_one({.opcode = 0x40, .count = 64, .destination = {in_memory(0x5000, 64)}, .has_pattern = true});
            wait_for(0x80);
            EXPECT_EQ(get(MC_READ_CORRECTABLE_ADDRESS), 0x5000u);
            put(MC_CORRECTABLE, 0x4);

            // Disarmed by the reset.
            arm(0x000C0003);
            // The reset takes the armed error back before a read can meet it.
            put(MC_INJECT, 0x80000000);
            run_one(read_back);
            EXPECT_EQ(get(MC_UNCORRECTABLE), 0u);

            // Uncorrectable: two bits of the first byte arrive wrong, and the memory keeps its own.
            arm(0x000C0003);
            run_one(read_back);
            wait_for(0x40);
            EXPECT_EQ(get(MC_UNCORRECTABLE), 0x10u);
            EXPECT_EQ(get(MC_READ_UNCORRECTABLE_ADDRESS), 0x3000u);
            // 0x7F belongs to data bit 0 and 0x64 to data bit 1. With both wrong the syndrome is
            // the XOR of the two, 0x1B.
            EXPECT_EQ(get(MC_READ_UNCORRECTABLE_SYNDROME), 0x7Fu ^ 0x64u) << "data bits 0 and 1";
            EXPECT_EQ(host[0], data[0] ^ 0x03);
            EXPECT_EQ(std::memcmp(host + 1, data.data() + 1, data.size() - 1), 0);
            EXPECT_EQ(memory_[0x3000], data[0]);
        },
        Line));
}

// ---- The PCIe core ----

TEST_F(CacheAdapter, ClearsItsPcieUncorrectableStatusWhereAOneIsWrittenAndKeepsItsMask)
{
    ASSERT_DONE(drive([&] {
        // The same bit is written to two neighbouring registers that treat it differently: the
        // mask keeps it, while the status has no error there to clear and must stay 0.
        put(PCIE_UNCORRECTABLE_MASK, get(PCIE_UNCORRECTABLE_MASK) | 0x20000);
        EXPECT_EQ(get(PCIE_UNCORRECTABLE_MASK), 0x20000u);
        put(PCIE_UNCORRECTABLE, get(PCIE_UNCORRECTABLE) | 0x20000);
        EXPECT_EQ(get(PCIE_UNCORRECTABLE), 0u) << "a 1 written set a bit of a status register";
    }));
}

// ---- The I2C engine and its devices ----

TEST_F(CacheAdapter, ReadsAndWritesEachEepromWithinItsPages)
{
    struct Case {
        u8 address;
        u32 size;
        u32 page;
        bool two_byte_offset;
    };
    const Case cases[] = {{0xAC, 8192, 32, true}, {0xA4, 8192, 32, true}, {0xA8, 256, 8, false}};
    ASSERT_DONE(drive([&] {
        for (const Case& eeprom : cases) {
            SCOPED_TRACE(eeprom.address);
            // The third page from the end, at 8096 in the large parts and at 232 in the small one.
            // A page that no test has written follows it, which the last check of the loop needs.
            const u32 offset = eeprom.size - 3 * eeprom.page;
            const std::vector<u8> data = random_bytes(eeprom.page, eeprom.address);
            EXPECT_EQ(eeprom_write(eeprom.address, offset, data, eeprom.two_byte_offset), data.size());
            EXPECT_EQ(eeprom_read(eeprom.address, offset, eeprom.page, eeprom.two_byte_offset), data);

            // A write across a page's end wraps to its start, as the parts do.
            const std::vector<u8> across = {1, 2, 3, 4};
            // Starts two bytes before the end of the page. In a page of 32 bytes, 1 and 2 land at
            // 30 and 31, and 3 and 4 at 0 and 1.
            eeprom_write(eeprom.address, offset + eeprom.page - 2, across, eeprom.two_byte_offset);
            const std::vector<u8> page = eeprom_read(eeprom.address, offset, eeprom.page, eeprom.two_byte_offset);
            EXPECT_EQ(page[eeprom.page - 2], 1);
            EXPECT_EQ(page[eeprom.page - 1], 2);
            EXPECT_EQ(page[0], 3);
            EXPECT_EQ(page[1], 4);
            EXPECT_EQ(eeprom_read(eeprom.address, offset + eeprom.page, 1, eeprom.two_byte_offset).at(0), 0)
                << "the next page was touched";
        }
        // Zeroed parts, and the SPD's lower half is write-protected.
        EXPECT_EQ(eeprom_read(0xA8, 0, 8, false), std::vector<u8>(8));
        const std::vector<u8> spd = eeprom_read(0xAA, 0, 256, false);
        EXPECT_EQ(spd[4], 2);
        EXPECT_EQ(spd[7], 1);
        EXPECT_EQ(spd[8], 2);
        EXPECT_EQ(spd[96], 0x6A);
        const std::vector<u8> ones(8, 0xFF);
        // The protected half acknowledges each byte, which eeprom_write() insists on, but does not
        // keep it. The same write to the upper half is kept.
        eeprom_write(0xAA, 0, ones, false);
        eeprom_write(0xAA, 128, ones, false);
        EXPECT_EQ(eeprom_read(0xAA, 0, 1, false).at(0), spd[0]);
        EXPECT_EQ(eeprom_read(0xAA, 128, 8, false), ones);
    }));
}

TEST_F(CacheAdapter, EndsEachCommandButTheStopWithOneInterruptAndRefusesAbsentAddresses)
{
    ASSERT_DONE(drive([&] {
        for (u8 absent : {u8{0x5C}, u8{0x7C}, u8{0x30}}) {
            const u32 before = i2c_events_;
            EXPECT_FALSE(i2c(0x81, absent));
            // After a refusal the lines must not be in the state of an open transfer.
            EXPECT_NE(get(I2C_LINES) & 3, 2u);
            i2c_stop();
            // One event for the refused start and none for the stop.
            EXPECT_EQ(i2c_events_, before + 1);
        }
        EXPECT_TRUE(i2c(0x81, 0xA4));
        i2c_stop();
        // The backplane's buses hold nothing on this board, and buses in reset answer nowhere.
        put(BUS_CONTROL, 0x14);
        EXPECT_FALSE(i2c(0x81, 0xA0));
        i2c_stop();
        put(BUS_CONTROL, 0);
        EXPECT_FALSE(i2c(0x81, 0xA4));
        i2c_stop();
        put(BUS_CONTROL, 0x10);
        EXPECT_EQ(bte_read(0x9A, 0xFE), 0x5D);
        EXPECT_EQ(bte_read(0x9A, 0xED), 0x3C);
        EXPECT_EQ(bte_read(0x9A, 0x00), 41);
        EXPECT_EQ(bte_read(0x5C, 0x00), -1);
    }));
}

TEST_F(CacheAdapter, PicReportsEachCapacitorState)
{
    using enum sim::CacheModule::Capacitor;
    struct Case {
        sim::CacheModule::Capacitor state;
        u8 status_1;
        u8 status_3;
    };
    // Bit 4 of the first status says that the capacitor is not charged, whether it is charging or
    // missing. The third status tells the two apart.
    const Case cases[] = {{Charged, 0x01, 0x10}, {Charging, 0x11, 0x08}, {Pulled, 0x11, 0x20}};
    ASSERT_DONE(drive([&] {
        for (const Case& state : cases) {
            machine_.cache_module().set_capacitor(state.state);
            EXPECT_EQ(pic(0), state.status_1);
            EXPECT_EQ(pic(2), state.status_3);
            EXPECT_EQ(pic(2) & 1, 0) << "no erase ever runs";
            EXPECT_GE(pic(6), 1);
            EXPECT_LE(pic(6), 253);
            EXPECT_GE(pic(0x0E), 20);
            EXPECT_EQ(pic(0x0F), 'A');
        }
    }));
}

// ---- The flash controller ----

class CacheAdapterFlash : public CacheAdapter {
protected:
    // The flash controller's registers start here in the adapter's window, and the offsets added
    // to it below count from this point.
    static constexpr u32 FLASH = 0x4000;

    void wait_event(u32 event)
    {
        // An event stays set until it is written back. Bit 0 says that the controller takes the
        // next chunk, bit 1 that a chunk is ready to be read, and bit 2 that the command has
        // ended.
        while ((get(FLASH + 0x1C) & event) == 0)
            cpu_relax();
        put(FLASH + 0x1C, event);
    }

    void command(u32 command, u32 low, u32 high, u32 count, u32 transfer, u32 expected)
    {
        // The last parameter is the event that the caller waits for first. Transfer mode and
        // address are in place before the command register is written.
        put(FLASH + 0x00, transfer);
        put(FLASH + 0x14, expected);
        // Clears the three events, so that none left from the command before is taken for an
        // answer to this one.
        put(FLASH + 0x1C, 7);
        put(FLASH + 0x04, low);
        put(FLASH + 0x08, high);
        put(FLASH + 0x2C, 2);
        put(FLASH + 0x0C, command | 0x01000000);
        EXPECT_EQ(get(FLASH + 0x1C), 0u) << "the controller answered inside the command's write";
        put(FLASH + 0x10, count);
    }

    u8 status(u32 device)
    {
        command(0x70, 0, 0x06000000 | device, 8, 0x1001, 4);
        wait_event(4);
        // The device's own status byte. The controller signals the end of a command whether or not
        // it succeeded, so the outcome has to be fetched with this.
        return static_cast<u8>(get(FLASH + 0x28));
    }

    // The low 16 bits are the column, the page takes the next 7 bits, and the block starts at bit
    // 23. Just 9 bits of the block fit: of block 600 this word keeps 88, and the next word holds
    // 600 >> 9 = 1.
    static u32 page_low(u32 block, u32 page) { return block << 23 | page << 16; }
    static u32 page_high(u32 block, u32 device) { return ((block >> 9) & 7) | 0x06000000 | device; }

    void program(u32 block, u32 page, u32 device, std::span<const u8> data)
    {
        command(0xD1001080, page_low(block, page), page_high(block, device), 16, 0x8200, 1);
        // A page of 4096 bytes goes in as 8 chunks of 128 words, and each waits until the
        // controller has room for it.
        for (u32 chunk = 0; chunk < 8; chunk++) {
            wait_event(1);
            for (u32 word = 0; word < 128; word++) {
                u32 value = 0;
                std::memcpy(&value, &data[chunk * 512 + word * 4], 4);
                put(FLASH + 0x30, value);
            }
        }
        wait_event(4);
    }

    std::vector<u8> read_page(u32 block, u32 page, u32 device)
    {
        std::vector<u8> bytes(4096);
        command(0xD1003000, page_low(block, page), page_high(block, device), 1, 0x8200, 2);
        // The counterpart of program(): each chunk is announced by an event of its own, and the
        // data register gives the next word on each read.
        for (u32 chunk = 0; chunk < 8; chunk++) {
            wait_event(2);
            for (u32 word = 0; word < 128; word++) {
                const u32 value = get(FLASH + 0x30);
                std::memcpy(&bytes[chunk * 512 + word * 4], &value, 4);
            }
        }
        wait_event(4);
        return bytes;
    }

    void erase(u32 block, u32 device)
    {
        // An erase has a row address and no column, so the block number moves up past the 7 page
        // bits only.
        command(0x3100D060, block << 7, device, 4, 0x8200, 4);
        wait_event(4);
    }
};

TEST_F(CacheAdapterFlash, IdentifiesItsDevicesAndProgramsReadsAndErasesPages)
{
    ASSERT_DONE(drive([&] {
        for (u32 device : {0u, 0x40000000u}) {
            command(0xFF, 0, 0x06000000 | device, 256, 0x1004, 4);
            wait_event(4);
            // 0xE0 is a device that is ready and has no failure to report. The failed erase below
            // adds bit 0.
            EXPECT_EQ(status(device), 0xE0);
            // Reads the ONFI signature, which the devices keep at address 32. Its four letters
            // fall across two registers, so the last one is checked by itself.
            command(0x90 | 0x10000000, 32, 0x06000000 | device, 64, 0x1004, 4);
            wait_event(4);
            EXPECT_EQ(get(FLASH + 0x20) >> 8, 0x464E4Fu);
            EXPECT_EQ(get(FLASH + 0x24) & 0xFF, u32{'I'});
        }
        const std::vector<u8> data = random_bytes(4096, 21);
        EXPECT_EQ(read_page(600, 3, 0x40000000), std::vector<u8>(4096, 0xFF)) << "erased flash";
        program(600, 3, 0x40000000, data);
        EXPECT_EQ(status(0x40000000), 0xE0);
        EXPECT_EQ(read_page(600, 3, 0x40000000), data);
        // Devices are told apart by bit 30 of the high address word. The same page on the first
        // one must still be erased.
        EXPECT_EQ(read_page(600, 3, 0), std::vector<u8>(4096, 0xFF)) << "the other device";
        erase(600, 0x40000000);
        EXPECT_EQ(status(0x40000000), 0xE0);
        EXPECT_EQ(read_page(600, 3, 0x40000000), std::vector<u8>(4096, 0xFF));

        // A factory bad block has a zero mark after its first page, and fails an erase.
        command(0x51003000, page_low(10, 0) | 4096, page_high(10, 0), 1, 0x1004, 2);
        wait_event(2);
        EXPECT_EQ(get(FLASH + 0x30) & 0xFF, 0u);
        wait_event(4);
        erase(10, 0);
        EXPECT_EQ(status(0), 0xE1);
    }));
}

TEST_F(CacheAdapterFlash, SynchronousTransfersMoveIntactOnlyWithTheirDelaysInsideTheDevicesWindows)
{
    // Added to a read or program command, these bits have its data moved synchronously, which
    // makes the delays matter.
    constexpr u32 SYNC = 0x00280000;
    auto& flash = machine_.cache_module().flash;
    // The second device takes DQS delays from 30 to 50, and writes need a delay from 10 to 70.
    // Both ends belong to the window, as the reads at 30 and 50 show.
    flash.dqs[1] = {30, 50};
    flash.write_delay = {10, 70};
    const std::vector<u8> data = random_bytes(4096, 5);
    auto sync_read = [&](u32 block) {
        std::vector<u8> bytes(4096);
        command(SYNC | 0xD1003000, page_low(block, 0), page_high(block, 0x40000000), 1, 0x8200, 2);
        for (u32 chunk = 0; chunk < 8; chunk++) {
            wait_event(2);
            for (u32 word = 0; word < 128; word++) {
                const u32 value = get(FLASH + 0x30);
                std::memcpy(&bytes[chunk * 512 + word * 4], &value, 4);
            }
        }
        wait_event(4);
        return bytes;
    };
    ASSERT_DONE(drive([&] {
        // The write delay starts at bit 16 and the DQS delay of the second device at bit 8. Here
        // 40 is inside the write window and 29 is one step below the read window.
        put(FLASH + 0x120, 40 << 16 | 29 << 8);
        program(700, 0, 0x40000000, data);
        EXPECT_EQ(read_page(700, 0, 0x40000000), data) << "the asynchronous read needs no tuning";
        EXPECT_NE(sync_read(700), data) << "DQS 29, below the window";
        for (u32 dqs : {30u, 50u}) {
            put(FLASH + 0x120, 40 << 16 | dqs << 8);
            EXPECT_EQ(sync_read(700), data) << dqs;
        }
        put(FLASH + 0x120, 40 << 16 | 51 << 8);
        EXPECT_NE(sync_read(700), data);

        // A synchronous program with the write delay outside its window stores damage.
        put(FLASH + 0x120, 71 << 16);
        command(SYNC | 0xD1001080, page_low(701, 0), page_high(701, 0x40000000), 16, 0x8200, 1);
        for (u32 chunk = 0; chunk < 8; chunk++) {
            wait_event(1);
            for (u32 word = 0; word < 128; word++) {
                u32 value = 0;
                std::memcpy(&value, &data[chunk * 512 + word * 4], 4);
                put(FLASH + 0x30, value);
            }
        }
        wait_event(4);
        // Read back asynchronously, where the delays play no part, so the damage has to be in the
        // flash itself.
        EXPECT_NE(read_page(701, 0, 0x40000000), data);
    }));
}

TEST_F(CacheAdapterFlash, ABackupLeavesItsReportInTheFirstStatusLocationThatTakesIt)
{
    auto& flash = machine_.cache_module().flash;
    // Sector 2010 is made of blocks 4020 and 4021 on both devices. With block 4020 bad on the
    // first, the report must go to 4020 on the second, and block 4021 must stay erased.
    flash.bad_blocks[0].insert(4020); // the first location of sector 2010
    flash.backup_records[0] = 3;
    flash.backup_records[2] = 0x80000000 | 77 << 16 | 1030;
    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
    ASSERT_DONE(drive([&] {
        // Besides a charged capacitor, a backup needs the sector for its report, bit 31 of the
        // controller's control register and the backup power output.
        put(FLASH + 0x118, 2010);
        put(FLASH + 0x100, 0x80000000);
        put(OUTPUTS, get(OUTPUTS) | BACKUP_POWER);
    }));
    machine_.cut();
    ASSERT_DONE(drive([&] {
        const std::vector<u8> report = read_page(4020, 0, 0x40000000);
        u32 words[3] = {};
        std::memcpy(&words[0], &report[0], 4);
        std::memcpy(&words[1], &report[256], 4);
        // The records start at byte 256 and take 16 bytes each, so record 2 is at 288.
        std::memcpy(&words[2], &report[256 + 32], 4);
        EXPECT_EQ(words[0], 0x80000000u) << "its control register opens the report";
        EXPECT_EQ(words[1], 3u);
        EXPECT_EQ(words[2], 0x80000000u | 77 << 16 | 1030);
        EXPECT_EQ(read_page(4021, 0, 0), std::vector<u8>(4096, 0xFF));
    }));

    // Without backup enabled in the controller it writes nothing.
    ASSERT_DONE(drive([&] {
        // The old report has to go first, or it would be taken for one that this cut wrote.
        erase(4020, 0x40000000);
        put(FLASH + 0x118, 2010);
        put(OUTPUTS, get(OUTPUTS) | BACKUP_POWER);
    }));
    machine_.cut();
    ASSERT_DONE(drive([&] { EXPECT_EQ(read_page(4020, 0, 0x40000000), std::vector<u8>(4096, 0xFF)); }));
}

TEST_F(CacheAdapterFlash, ABrownOutCutsTheBackupShortBeforeItsReport)
{
    machine_.cache_module().flash.backup_records[0] = 3;
    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
    ASSERT_DONE(drive([&] {
        put(FLASH + 0x118, 2010);
        put(FLASH + 0x100, 0x80000000);
        put(OUTPUTS, get(OUTPUTS) | BACKUP_POWER);
    }));
    // The settings are those of a backup that leaves a report, but the power dips instead of
    // staying away. Four locations could hold a report, and none of them may.
    machine_.brown_out();
    ASSERT_DONE(drive([&] {
        for (u32 block : {4020u, 4021u}) {
            EXPECT_EQ(read_page(block, 0, 0), std::vector<u8>(4096, 0xFF)) << block;
            EXPECT_EQ(read_page(block, 0, 0x40000000), std::vector<u8>(4096, 0xFF)) << block;
        }
    }));
}

TEST_F(CacheAdapterFlash, ARestoreRunsLaterThanItsStartAndLeavesItsErrors)
{
    auto& flash = machine_.cache_module().flash;
    flash.restore_time = 300ms;
    flash.restore_uncorrectable = 0x14;
    flash.sector_reports = {0x10B, 0, 0, 0};
    ASSERT_DONE(drive([&] {
        // 0x84 asks for a restore, and bit 7 of the register at 0x0104 shows one running. The
        // first request has to be ignored, because bit 31 of the control register is not set yet.
        put(OUTPUTS, 0x84);
        EXPECT_EQ(get(0x0104), 0u) << "no restore without backup enabled in the controller";
        put(FLASH + 0x100, 0x80000000);
        put(OUTPUTS, 0x84);
        EXPECT_EQ(get(0x0104) & 0x80, 0x80u);
        // The errors are known at the end of the restore and must not show while it runs.
        EXPECT_EQ(get(FLASH + 0x200), 0u);
        // After 200 ms a restore of 300 ms is still running; after 400 ms it is over.
        msleep(200);
        EXPECT_EQ(get(0x0104) & 0x80, 0x80u);
        msleep(200);
        EXPECT_EQ(get(0x0104), 0u);
        EXPECT_EQ(get(FLASH + 0x200), 0x14u);
        EXPECT_EQ(get(FLASH + 0x190), 0x10Bu);
        put(FLASH + 0x200, 0xFF);
        EXPECT_EQ(get(FLASH + 0x200), 0u) << "a 1 written clears";
    }));
}

// ---- The power ----

class CacheAdapterPower : public CacheAdapter {
protected:
    // Writes a mark into the memory, with the backup armed or not, and cuts the power.
    void mark_and_cut(bool backup, std::span<const u8> mark)
    {
        ASSERT_DONE(drive([&] {
            std::memcpy(memory_ + 0x3000, mark.data(), mark.size());
            if (backup)
                put(OUTPUTS, get(OUTPUTS) | BACKUP_POWER);
        }));
        // The cut comes after drive() has stopped the driver, so whatever saves the memory does so
        // without the driver's help.
        machine_.cut();
    }

    std::vector<u8> memory_after_power_up(size_t size)
    {
        std::vector<u8> bytes(size);
        EXPECT_DONE(drive([&] {
            // The driver does not restore anything, so the bytes are read as the power-up left
            // them. The PIC's status is taken in the same drive(), before a test changes it, since
            // it says what became of the backup.
            std::memcpy(bytes.data(), memory_ + 0x3000, size);
            restore_pic_status_ = pic(0);
        }));
        return bytes;
    }

    u32 option_rom_restore_time()
    {
        u32 time = 0;
        // Taken straight from the host's memory, where the option ROM leaves a block that opens
        // with a magic number. Byte 0x1C holds the time that the restore took, 0 when nothing was
        // restored.
        const u8* block = machine_.kernel().address_space().bus().pointer_to(0x1'4000'0000);
        u32 magic = 0;
        std::memcpy(&magic, block, 4);
        EXPECT_EQ(magic, 0xBAD0CAFEu);
        std::memcpy(&time, block + 0x1C, 4);
        return time;
    }

    // The PIC's register 0 as memory_after_power_up() last found it. Bit 7 stands for a restored
    // image, bit 6 for a failed backup, bit 4 for a capacitor that is not charged and bit 3 for a
    // brown-out.
    u8 restore_pic_status_ = 0;
};

TEST_F(CacheAdapterPower, KeepsItsMemoryThroughACutOnlyWithTheBackupArmedAndTheCapacitorCharged)
{
    const std::vector<u8> mark = random_bytes(6000, 9);
    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
    mark_and_cut(true, mark);
    EXPECT_EQ(memory_after_power_up(mark.size()), mark);
    EXPECT_EQ(restore_pic_status_, 0x91) << "restored, and the capacitor empty after the backup";
    const u32 time = option_rom_restore_time();
    EXPECT_NE(time, 0u);
    EXPECT_NE(time, 0xFFFFFFFFu);

    // Until the firmware lets go of the image, a cut without the backup restores it once more.
    machine_.cut();
    EXPECT_EQ(memory_after_power_up(mark.size()), mark);
    ASSERT_DONE(drive([&] {
        // 0x80 written to register 0 lets go of the image. Bit 7 goes out, and the next cut, which
        // comes without the backup, has nothing left to restore.
        eeprom_write(0xA6, 0, std::vector<u8>{0x80}, false);
        EXPECT_EQ(pic(0), 0x11);
    }));
    machine_.cut();
    const std::vector<u8> lost = memory_after_power_up(mark.size());
    EXPECT_NE(lost, mark);
    EXPECT_EQ(restore_pic_status_, 0x11);
    EXPECT_EQ(option_rom_restore_time(), 0u);
}

TEST_F(CacheAdapterPower, LosesItsMemoryToGarbageWithoutTheBackupOrWithTheCapacitorPulled)
{
    const std::vector<u8> mark = random_bytes(6000, 11);
    mark_and_cut(false, mark);
    std::vector<u8> bytes = memory_after_power_up(mark.size());
    // Both comparisons are needed: the memory must neither keep the mark nor come back cleared.
    EXPECT_NE(bytes, mark);
    EXPECT_NE(bytes, std::vector<u8>(mark.size())) << "lost memory came back as zeros";
    EXPECT_EQ(restore_pic_status_, 0x11);

    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Pulled);
    mark_and_cut(true, mark);
    bytes = memory_after_power_up(mark.size());
    EXPECT_NE(bytes, mark);
    // Bit 4 is left out of the comparison, as it speaks of the capacitor and not of the backup.
    EXPECT_EQ(restore_pic_status_ & 0xEF, 0x41) << "a failed backup";

    // One that is still charging cannot save the memory either.
    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charging);
    mark_and_cut(true, mark);
    EXPECT_NE(memory_after_power_up(mark.size()), mark);
    EXPECT_EQ(restore_pic_status_, 0x51) << "a failed backup, and empty again after it";
}

TEST_F(CacheAdapterPower, TheCapacitorChargesByItselfFromEmptyAtEachPowerUp)
{
    constexpr auto CHARGE_TIME = 120s;
    const auto capacitor_bits = [this] {
        u8 status_1 = 0;
        u8 status_3 = 0;
        // drive() also powers the machine up when it is off, so the first call after a cut is the
        // moment from which the capacitor charges.
        EXPECT_DONE(drive([&] {
            status_1 = pic(0);
            status_3 = pic(2);
        }));
        return std::pair{status_1, status_3};
    };
    using Bits = std::pair<u8, u8>;
    const Bits charging{0x11, 0x08};
    const Bits charged{0x01, 0x10};
    const Bits pulled{0x11, 0x20};

    EXPECT_EQ(capacitor_bits(), charging) << "a new module's capacitor is empty";
    // Stops two seconds short of the full time. The registers are read through a driver that
    // itself takes a little time, so the two seconds that follow are enough to pass the mark.
    ASSERT_DONE(machine_.wait(CHARGE_TIME - 2s));
    EXPECT_EQ(capacitor_bits(), charging);
    ASSERT_DONE(machine_.wait(2s));
    EXPECT_EQ(capacitor_bits(), charged);
    EXPECT_EQ(machine_.cache_module().capacitor(), sim::CacheModule::Capacitor::Charged);

    // Pulled it keeps nothing; put back it starts from empty.
    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Pulled);
    ASSERT_DONE(machine_.wait(CHARGE_TIME));
    EXPECT_EQ(capacitor_bits(), pulled);
    // Half of the time is not enough from empty. Had the capacitor kept a charge while it was
    // pulled, it would be full at the first look.
    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charging);
    ASSERT_DONE(machine_.wait(CHARGE_TIME / 2));
    EXPECT_EQ(capacitor_bits(), charging);
    ASSERT_DONE(machine_.wait(CHARGE_TIME / 2));
    EXPECT_EQ(capacitor_bits(), charged);

    // A loss of power empties it, and it charges only with the power on.
    machine_.cut();
    // Asked of the module itself while the machine is off, since the PIC can be read only with the
    // power on.
    EXPECT_EQ(machine_.cache_module().capacitor(), sim::CacheModule::Capacitor::Charging);
    EXPECT_EQ(capacitor_bits(), charging);
    ASSERT_DONE(machine_.wait(CHARGE_TIME));
    EXPECT_EQ(capacitor_bits(), charged);

    // Set charged while the power is off, it is full at the power-up.
    machine_.cut();
    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
    EXPECT_EQ(capacitor_bits(), charged);
}

TEST_F(CacheAdapterPower, ABrownOutKeepsTheMemoryInPlaceOnlyWithTheBackupArmedAndTheCapacitorCharged)
{
    const std::vector<u8> mark = random_bytes(6000, 13);
    // Like mark_and_cut(), but the supply dips. The machine is off afterwards all the same and has
    // to be powered up again.
    const auto mark_and_dip = [&](bool backup) {
        ASSERT_DONE(drive([&] {
            std::memcpy(memory_ + 0x3000, mark.data(), mark.size());
            if (backup)
                put(OUTPUTS, get(OUTPUTS) | BACKUP_POWER);
        }));
        machine_.brown_out();
        EXPECT_FALSE(machine_.is_on());
    };

    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
    mark_and_dip(true);
    EXPECT_EQ(memory_after_power_up(mark.size()), mark);
    // Bit 3 is the brown-out and bit 4 the empty capacitor. Bit 6 is set as well, although the
    // count of failed backups, read below, stays at 0.
    EXPECT_EQ(restore_pic_status_, 0x59) << "a brown-out, and the capacitor empty after it";
    EXPECT_EQ(option_rom_restore_time(), 0u) << "nothing was restored from flash";
    ASSERT_DONE(drive([&] {
        // Backups, failed backups, brown-outs: two bytes each, the high byte first.
        EXPECT_EQ(eeprom_read(0xA6, 0x10, 6, false), (std::vector<u8>{0, 0, 0, 0, 0, 1}));
        // This clears the status but not the counters: the read after the next dip still finds the
        // one brown-out counted here.
        eeprom_write(0xA6, 0, std::vector<u8>{0x80}, false);
        EXPECT_EQ(pic(0) & 0xEF, 0x01) << "0x80 clears the whole record";
        eeprom_write(0xA6, 0, std::vector<u8>{0x08}, false);
        EXPECT_EQ(pic(0) & 0xEF, 0x09) << "0x08 sets the brown-out bit";
        eeprom_write(0xA6, 0, std::vector<u8>{0x80}, false);
    }));

    // Not charged: the dip is a cut, and the backup it began fails.
    mark_and_dip(true);
    EXPECT_NE(memory_after_power_up(mark.size()), mark);
    EXPECT_EQ(restore_pic_status_ & 0xEF, 0x41);
    ASSERT_DONE(drive([&] { EXPECT_EQ(eeprom_read(0xA6, 0x10, 6, false), (std::vector<u8>{0, 0, 0, 1, 0, 1})); }));

    // Not armed: nothing holds the memory, and nothing is recorded.
    ASSERT_DONE(drive([&] { eeprom_write(0xA6, 0, std::vector<u8>{0x80}, false); }));
    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
    mark_and_dip(false);
    const std::vector<u8> lost = memory_after_power_up(mark.size());
    EXPECT_NE(lost, mark);
    EXPECT_NE(lost, std::vector<u8>(mark.size())) << "lost memory came back as zeros";
    EXPECT_EQ(restore_pic_status_ & 0xEF, 0x01);
}

// A PIC above version 0x27 erases the image it lets go of and says in its erase control register when the erase is
// over; an erase that a cut ends early runs again at the next power-up, and says that too.
TEST_F(CacheAdapterPower, ANewerPicTellsTheEraseOfTheImageItLetGoOf)
{
    constexpr u8 ERASE_CONTROL = 0x21;
    constexpr u8 COMPLETED = 0x02;
    constexpr u8 RESTARTED = 0x04;
    // One above 0x27, and set before the first power-up.
    machine_.cache_module().pic.version = 0x28;
    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
    mark_and_cut(true, random_bytes(512, 21));
    memory_after_power_up(512);
    ASSERT_EQ(restore_pic_status_ & 0x80, 0x80) << "nothing was restored";
    ASSERT_DONE(drive([&] {
        EXPECT_EQ(pic(ERASE_CONTROL), 0) << "an image held is no erase";
        // Letting go of the image is what starts the erase, so the register must not report its
        // end yet.
        eeprom_write(0xA6, 0, std::vector<u8>{0x80}, false);
        EXPECT_EQ(pic(ERASE_CONTROL), 0) << "the erase ended with the write that began it";
        eeprom_write(0xA6, ERASE_CONTROL, std::vector<u8>{0xFF}, false);
        EXPECT_EQ(pic(ERASE_CONTROL), 0) << "the register took a write";
        // Half a second is not enough for the erase, so the cut that follows ends it early.
        msleep(500);
    }));
    machine_.cut();
    memory_after_power_up(512);
    ASSERT_DONE(drive([&] {
        EXPECT_EQ(pic(ERASE_CONTROL), RESTARTED);
        // Once the erase is over, the bit for its end replaces the one for its restart: the
        // comparison is with the whole register.
        msleep(2500);
        EXPECT_EQ(pic(ERASE_CONTROL), COMPLETED);
    }));
    machine_.cut();
    ASSERT_DONE(drive([&] { EXPECT_EQ(pic(ERASE_CONTROL), 0) << "an erase over is no news at the next power-up"; }));
}

TEST_F(CacheAdapterPower, EepromsKeepTheirBytesThroughACut)
{
    const std::vector<u8> bytes = random_bytes(32, 4);
    // The backup is not armed here: unlike the adapter's memory, the EEPROM has to keep its bytes
    // without it.
    ASSERT_DONE(drive([&] { eeprom_write(0xA4, 4096, bytes, true); }));
    machine_.cut();
    ASSERT_DONE(drive([&] { EXPECT_EQ(eeprom_read(0xA4, 4096, 32, true), bytes); }));
}

// ---- The module on this board ----

class CacheBoard : public test::MachineTest {
protected:
    CacheBoard() : MachineTest({.board = sim::Board::SataCache}) {}
};

TEST_F(CacheBoard, TheModuleStartsAndStops)
{
    machine_.insert(0, "a");
    // Here the module's own start and stop run, and not the few lines of driver that the tests
    // above use.
    ASSERT_DONE(machine_.on());
    EXPECT_NE(machine_.serial_output().find("Start Up Complete"), std::string::npos);
    ASSERT_DONE(machine_.off());
    // The second start has to work with whatever the first start and stop left in the adapter.
    ASSERT_DONE(machine_.on());
    EXPECT_NE(machine_.serial_output().find("Start Up Complete"), std::string::npos);
}

} // namespace
