// The DMA/XOR engine of the cache adapter, driven by the firmware's hardware layer on the board that has the adapter,
// with completions on MSI-X and on the shared line. Every result is checked against bytes that the test computes
// itself, read back through the adapter's memory window or from host memory.
#include "core/host_copy.h"
#include "core/sequence.h"
#include "hal_norvik/dma.h"
#include "hal_norvik/dma_engine.h"
#include "hal_norvik/dma_lists.h"
#include "hal_norvik/hal.h"
#include "hal_norvik/tarrock.h"
#include "halapi/cache_memory.h"
#include "halapi/xor.h"
#include "os/address.h"
#include "os/kernel_log.h"
#include "os/platform_resources.h"
#include "os/section.h"
#include "platform/cpu.h"
#include "platform/interrupt.h"
#include "qx_tav/interrupts.h"
#include "resource/hal_status.h"
#include "resource/logical_request.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "tests/support/inside/adapter_engine.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/lfsr.h"
#include "tests/support/machine_fixture.h"
#include "util/bits.h"
#include "wire/ciss.h"

#include <cstring>
#include <functional>
#include <random>

namespace test {
namespace {

// Sends requests through the firmware's DMA layer to the simulated adapter and compares the bytes
// that arrive with ones the processor has worked out. An Engine test hands its body to drive(),
// which powers the machine, starts pools and engine in a kernel thread, runs the body and cleans
// up. A request reports through a hal_status record: sequence_count holds the blocks still
// awaited, completions count it down, and status keeps the result. A record is therefore set up
// again before each reuse and has to live until its count is zero.
constexpr u64 FOUR_GIB = u64{1} << 32;

using Buffer = std::vector<u8>;

// The same seed gives the same bytes on every run, so a failure can be repeated; different seeds
// keep sources and destinations distinct.
Buffer random_bytes(size_t size, u32 seed)
{
    std::mt19937 generator(seed);
    Buffer bytes(size);
    for (u8& byte : bytes)
        byte = static_cast<u8>(generator());
    return bytes;
}

// The completion's XOR steps after a read: the data is XORed into each of `count` destinations, and the request goes
// on at once, since its buffers lie in host memory on every board. Runs inside the section, as the completion does.
void expect_xor_steps_into(u32 count)
{
    constexpr u32 SIZE = 4 * SECTOR_SIZE;
    // Static and therefore shared by the calls for 1, 2 and 3 destinations, so it is emptied by
    // hand each time.
    static physical_request request;
    request = {};
    // Descriptor 0 is the source, 1 to `count` are the destinations, and one more is a staging
    // buffer. For two destinations that makes four.
    std::vector<xrram_desc*> descs(count + 2);
    std::vector<u8*> buffers(count + 1);
    for (u32 i = 0; i <= count; i++)
        buffers[i] = XRRAM_Alloc(SIZE / SECTOR_SIZE, &descs[i], 1);
    // This buffer is handed to the request, which must have let go of it by the end. The freeing
    // loop at the bottom leaves it out for that reason.
    XRRAM_Alloc(1, &descs[count + 1], 1);
    request.transfer.datum_staging_buffer_index = descs[count + 1];

    const Buffer source = random_bytes(SIZE, 10 + count);
    std::memcpy(buffers[0], source.data(), SIZE);
    request.transfer.sg[0] = {dma_address(buffers[0]), SIZE, 0};
    std::vector<Buffer> expected;
    for (u32 i = 1; i <= count; i++) {
        // Starts as the destination's old content, which is copied into the buffer before the
        // source is XORed into the expected result.
        Buffer sum = random_bytes(SIZE, 20 + i);
        std::memcpy(buffers[i], sum.data(), SIZE);
        for (u32 at = 0; at < SIZE; at++)
            sum[at] ^= source[at];
        expected.push_back(sum);
        request.transfer.sg[i] = {dma_address(buffers[i]), SIZE, 0};
    }
    // Tells the sequence how many entries after sg[0] are destinations.
    request.xor_multiply_count = static_cast<u8>(count);
    request.driver_status = REQUEST_GOOD;

    // Declared outside the block so that the section is left before the checks run.
    bool waits = true;
    {
        const section_guard guard;
        waits = send_dma_xor_sequence(request);
    }
    EXPECT_FALSE(waits) << count;
    EXPECT_EQ(request.wcxc_transfer_status.sequence_count, 0u) << count;
    EXPECT_EQ(request.wcxc_transfer_status.status, 0) << count;
    // A null pointer shows that the staging buffer was given up.
    EXPECT_EQ(request.transfer.datum_staging_buffer_index, nullptr) << count;
    // The source is only read; a step that wrote into it would spoil the next destination as well.
    EXPECT_EQ(Buffer(buffers[0], buffers[0] + SIZE), source) << count;
    for (u32 i = 1; i <= count; i++)
        EXPECT_EQ(Buffer(buffers[i], buffers[i] + SIZE), expected[i - 1]) << "destination " << i << " of " << count;
    for (u32 i = 0; i <= count; i++)
        XRRAM_Free(descs[i]);
}

// One fixture joins the simulated machine with the helper that starts the engine, and the
// parameter selects how completions arrive. Host buffers made during a test belong to the fixture
// and are freed in stop().
class Engine : public MachineTest, public AdapterEngine, public testing::WithParamInterface<Interrupts> {
protected:
    Engine() : MachineTest({.board = sim::Board::SataCache}) {}

    // Runs `work` in a kernel thread with the hardware layer on the adapter, and the engine's interrupt wired.
    void drive(const std::function<void()>& work)
    {
        machine_.power_up();
        // The body runs as a lambda, so an ASSERT that fails in it returns here and stop() still
        // frees the buffers and stops the engine.
        ASSERT_DONE(machine_.run([&] {
            raidstack_sob_logging = true;
            // The pools must exist before the engine is started and before a body allocates from
            // them.
            start_memory_pools();
            start();
            work();
            stop();
        }));
    }

    void start() { start_engine(GetParam()); }

    void stop()
    {
        // Freed while the kernel thread and the device are still there, and before the engine is
        // stopped.
        for (auto& [memory, size, address] : buffers_)
            dma_free_coherent(device_, size, memory, address);
        buffers_.clear();
        stop_engine();
    }

    // Host memory at a bus address of its own, above 4 GiB.
    std::pair<u8*, u64> host_buffer(size_t size)
    {
        bus_address address = 0;
        auto* memory = static_cast<u8*>(dma_alloc_coherent(device_, size, &address));
        // Above 4 GiB an address that lost its upper half on the way to the engine would miss the
        // buffer, so a passing move also proves the full width.
        EXPECT_GE(address, FOUR_GIB);
        // Remembered for stop(); callers do not free what they get.
        buffers_.push_back({memory, size, address});
        return {memory, address};
    }

    // `data` in scattered pieces of host memory, as the list of a host command describes them.
    std::vector<sg_element> scattered(std::span<const u8> data, size_t piece)
    {
        std::vector<sg_element> list;
        // The last piece may be shorter: 3000 bytes in pieces of 1024 become 1024, 1024 and 952.
        for (size_t at = 0; at < data.size(); at += piece) {
            const size_t size = std::min(piece, data.size() - at);
            auto [memory, address] = host_buffer(size);
            std::memcpy(memory, data.data() + at, size);
            list.push_back({address, static_cast<u32>(size), 0});
            // The list grows over the whole test, so the pieces of the latest call are its last
            // entries.
            places_.push_back(memory);
        }
        return list;
    }

    Buffer adapter_bytes(u32 offset, u32 size) const { return Buffer(memory_ + offset, memory_ + offset + size); }
    void put_adapter_bytes(u32 offset, std::span<const u8> data)
    {
        std::memcpy(memory_ + offset, data.data(), data.size());
    }

    // One block awaited, status 0 and no callback, which suits a request that goes out as a single
    // block.
    static hal_status waiting_record() { return {.sequence_count = 1}; }

    std::vector<std::tuple<u8*, size_t, u64>> buffers_;
    std::vector<u8*> places_;
};

TEST_P(Engine, MovesBetweenHostMemoryFirmwareMemoryAndTheAdaptersMemory)
{
    drive([&] {
        // 6000 bytes is more than one page and no whole number of pages.
        const Buffer data = random_bytes(6000, 1);
        auto [host, host_bus] = host_buffer(data.size());
        std::memcpy(host, data.data(), data.size());

        hal_status record = waiting_record();
        // The flags say which memory each address belongs to. With DMA_WAIT the call returns after
        // the completion, so record and bytes can be checked at once.
        HAL_API_DMA_SimpleMove(DMA_SOURCE_IS_HOST | DMA_DESTINATION_IN_ADAPTER | DMA_WAIT, host_bus, memory_bus_ + 4096,
                               data.size(), record);
        EXPECT_EQ(record.status, 0);
        EXPECT_EQ(adapter_bytes(4096, data.size()), data);

        // Back into firmware memory, which the layer translates itself.
        u8* firmware = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_WAIT, data.size()));
        // Zeroed so that a move that did nothing cannot pass.
        std::memset(firmware, 0, data.size());
        record = waiting_record();
        HAL_API_DMA_SimpleMove(DMA_SOURCE_IN_ADAPTER | DMA_WAIT, memory_bus_ + 4096, dma_address(firmware), data.size(),
                               record);
        EXPECT_EQ(Buffer(firmware, firmware + data.size()), data);

        // XOR of adapter memory into firmware memory.
        const Buffer other = random_bytes(data.size(), 2);
        // An XOR move combines with what the destination holds, so that content is set first: the
        // result must be the moved data XOR these bytes.
        std::memcpy(firmware, other.data(), other.size());
        record = waiting_record();
        HAL_API_DMA_SimpleMove(DMA_XOR | DMA_SOURCE_IN_ADAPTER | DMA_WAIT, memory_bus_ + 4096, dma_address(firmware),
                               data.size(), record);
        Buffer expected = data;
        for (size_t i = 0; i < expected.size(); i++)
            expected[i] ^= other[i];
        EXPECT_EQ(Buffer(firmware, firmware + data.size()), expected);

        // A destination that takes nothing, and a move whose completion leaves the record alone.
        record = waiting_record();
        // This move must leave the count at 1, so that the waiting move after it is the one that
        // brings it to 0.
        HAL_API_DMA_SimpleMove(DMA_DESTINATION_IS_HOST | DMA_SOURCE_IN_ADAPTER | DMA_NO_COMPLETION, memory_bus_,
                               host_bus, 16, record);
        HAL_API_DMA_SimpleMove(DMA_DESTINATION_IN_ADAPTER | DMA_WAIT, dma_address(firmware), 0xFFFF'FFFF, 16, record);
        EXPECT_EQ(record.sequence_count, 0u);
        // Blocks run in order, so the wait for the second move covers the first one's bytes too.
        EXPECT_EQ(Buffer(host, host + 16), adapter_bytes(0, 16));
        __mem_free(MEM_SHRAM, firmware);
    });
}

TEST_P(Engine, FillsAndChecksPatternsAndTheLfsrSequence)
{
    drive([&] {
        constexpr u64 HIGH = 0x0123'4567'89AB'CDEF, LOW = 0xFEDC'BA98'7654'3210;
        constexpr u32 SIZE = 64 << 10;
        hal_status record = waiting_record();
        // The high half is passed first but lies second in memory. Each 16 bytes hold LOW and then
        // HIGH, so on this little-endian processor they start with 0x10, and byte 8 is 0xEF.
        HAL_API_DMA_PatternFill(DMA_DESTINATION_IN_ADAPTER | DMA_WAIT, HIGH, LOW, memory_bus_ + 8192, SIZE, record);
        Buffer pattern(SIZE);
        for (u32 at = 0; at < SIZE; at += 16) {
            std::memcpy(&pattern[at], &LOW, 8);
            std::memcpy(&pattern[at + 8], &HIGH, 8);
        }
        EXPECT_EQ(adapter_bytes(8192, SIZE), pattern);

        struct Check {
            bool spoil;
            u16 status;
        };
        // The clean check comes first, because the spoiled byte is not repaired.
        for (const Check check : {Check{false, 0}, Check{true, TRANSFER_MISCOMPARE}}) {
            // One bit in the very last byte, so a check that stopped early would miss it.
            if (check.spoil)
                memory_[8192 + SIZE - 1] ^= 1;
            record = waiting_record();
            HAL_API_DMA_PatternCheck(DMA_SOURCE_IN_ADAPTER | DMA_WAIT, HIGH, LOW, memory_bus_ + 8192, SIZE, record);
            EXPECT_EQ(record.status, check.status) << "spoiled " << check.spoil;
        }

        using lfsr_call = u32 (*)(u32, u64, u64, u64, u32, hal_status&);
        struct Form {
            lfsr_call fill, check;
            bool inverted;
        };
        // Each form fills the area again before checking, so the byte spoiled in the first round
        // does not reach the second.
        for (const Form form : {Form{HAL_API_DMA_LFSRFill, HAL_API_DMA_LFSRCheck, false},
                                Form{HAL_API_DMA_LFSRFillInv, HAL_API_DMA_LFSRCheckInv, true}}) {
            record = waiting_record();
            form.fill(DMA_DESTINATION_IN_ADAPTER | DMA_WAIT, HIGH, LOW, memory_bus_, SIZE, record);
            // The reference function takes the low half first, the firmware's calls the high half.
            EXPECT_EQ(adapter_bytes(0, SIZE), lfsr_bytes(LOW, HIGH, SIZE, form.inverted)) << form.inverted;
            record = waiting_record();
            form.check(DMA_SOURCE_IN_ADAPTER | DMA_WAIT, HIGH, LOW, memory_bus_, SIZE, record);
            EXPECT_EQ(record.status, 0) << form.inverted;
            // A single flipped bit must turn the same check from 0 to a miscompare.
            memory_[100] ^= 0x80;
            record = waiting_record();
            form.check(DMA_SOURCE_IN_ADAPTER | DMA_WAIT, HIGH, LOW, memory_bus_, SIZE, record);
            EXPECT_EQ(record.status, TRANSFER_MISCOMPARE) << form.inverted;

            // Firmware memory is filled by the processor, with the same sequence.
            u8* firmware = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_WAIT, 4096));
            record = waiting_record();
            // No flags and no wait: the processor does the fill during the call, so the record is
            // finished on return.
            form.fill(0, HIGH, LOW, dma_address(firmware), 4096, record);
            EXPECT_EQ(record.sequence_count, 0u);
            EXPECT_EQ(Buffer(firmware, firmware + 4096), lfsr_bytes(LOW, HIGH, 4096, form.inverted));
            __mem_free(MEM_SHRAM, firmware);
        }
    });
}

TEST_P(Engine, ZeroFillsAndZeroChecksAdapterAndFirmwareMemory)
{
    drive([&] {
        constexpr u32 SIZE = 8192;
        u8* firmware = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_WAIT, SIZE));
        std::memset(firmware, 0xA5, SIZE);
        put_adapter_bytes(0, random_bytes(SIZE, 3));
        // Taken before the first request, so that the difference at the end counts this body's
        // blocks: one fill and two checks.
        const u64 before = machine_.cache_adapter().completed_blocks();

        struct Place {
            const char* name;
            void* buffer;
            u32 fill_flags;
            u32 check_flags;
            // Gives both places one way to read and spoil a byte, so the loop body serves either
            // memory.
            std::function<u8&(u32)> byte;
        };
        for (const Place& place : {Place{"adapter", dma_pointer(memory_bus_), DMA_DESTINATION_IN_ADAPTER,
                                         DMA_SOURCE_IN_ADAPTER, [&](u32 at) -> u8& { return memory_[at]; }},
                                   Place{"firmware", firmware, 0, 0, [&](u32 at) -> u8& { return firmware[at]; }}}) {
            hal_status record = waiting_record();
            XOR_ZeroFill(place.buffer, SIZE, record, place.fill_flags | DMA_WAIT);
            EXPECT_EQ(record.sequence_count, 0u) << place.name;
            // ASSERT ends the body at the first wrong byte instead of reporting up to 8192 of
            // them.
            for (u32 at = 0; at < SIZE; at++)
                ASSERT_EQ(place.byte(at), 0) << place.name << " byte " << at;
            EXPECT_TRUE(XOR_ZeroCheck(place.buffer, SIZE, place.check_flags)) << place.name;
            // Near the end but not in the last byte and not on a word boundary: offset 8189 of
            // 8192.
            place.byte(SIZE - 3) = 1;
            EXPECT_FALSE(XOR_ZeroCheck(place.buffer, SIZE, place.check_flags)) << place.name;
        }
        // The adapter's fill and its two checks went to the engine; the firmware's were the processor's.
        EXPECT_EQ(machine_.cache_adapter().completed_blocks() - before, 3u);
        __mem_free(MEM_SHRAM, firmware);
    });
}

TEST_P(Engine, XorsOneToEightScatteredSourcesIntoAdapterMemory)
{
    drive([&] {
        constexpr u32 SOURCE_SIZE = 3000; // pieces of 1024 make most sources span elements
        // For three sources the 9000 bytes lie in nine elements, eight of 1024 and one of 808. The
        // second source starts at byte 3000, which is 952 bytes into the third element, so the
        // layer has to split elements at source boundaries.
        for (u32 count = 1; count <= DMA_MOST_SOURCES; count++) {
            const Buffer sources = random_bytes(size_t{count} * SOURCE_SIZE, count);
            Buffer expected(SOURCE_SIZE);
            // Byte i of the joined sources belongs to position i modulo 3000 of the result.
            for (u32 i = 0; i < sources.size(); i++)
                expected[i % SOURCE_SIZE] ^= sources[i];
            const std::vector<sg_element> list = scattered(sources, 1024);
            // The top byte of the element's last field names the memory that the address lies in.
            const sg_element target = {memory_bus_ + 65536, SOURCE_SIZE, u32{DMA_MEMORY_ADAPTER} << 24};
            put_adapter_bytes(65536, random_bytes(SOURCE_SIZE, 99)); // what it held is overwritten

            hal_status record = waiting_record();
            // source_count is the number of list elements, not of XOR sources. Those follow from
            // the lengths: 9000 in total over 3000 each makes three.
            const dma_transfer_request request = {
                .operation = DMA_OPERATION_XOR,
                .total_length = count * SOURCE_SIZE,
                .source_count = static_cast<u8>(list.size()),
                .source_list = list.data(),
                .destination_count = 1,
                .destination_list = &target,
                .record = &record,
                .xor_source_size = SOURCE_SIZE,
            };
            HAL_API_DMA_SendCDB(request);
            // The request carries no wait flag, so record, list and target must stay valid until
            // this returns.
            wait_for_record(record);
            EXPECT_EQ(record.status, 0) << count;
            EXPECT_EQ(adapter_bytes(65536, SOURCE_SIZE), expected) << count << " sources";
        }

        // One source element: the sources lie one after another in adapter memory.
        const Buffer sources = random_bytes(4 * 512, 7);
        put_adapter_bytes(0, sources);
        Buffer expected(512);
        for (u32 i = 0; i < sources.size(); i++)
            expected[i % 512] ^= sources[i];
        const sg_element source = {memory_bus_, 4 * 512, 0};
        const sg_element target = {memory_bus_ + 8192, 512, u32{DMA_MEMORY_ADAPTER} << 24};
        hal_status record = waiting_record();
        // One element is enough here: 2048 bytes at 512 per source are four sources.
        HAL_API_DMA_SendCDB({.operation = DMA_OPERATION_XOR,
                             .total_length = 4 * 512,
                             .source_count = 1,
                             .source_list = &source,
                             .destination_count = 1,
                             .destination_list = &target,
                             .record = &record,
                             .xor_source_size = 512});
        wait_for_record(record);
        EXPECT_EQ(adapter_bytes(8192, 512), expected);

        // Nine sources do not fit a block: the record fails, and nothing is written.
        record = waiting_record();
        // 576 bytes at 64 per source make nine, one above the limit.
        HAL_API_DMA_SendCDB({.operation = DMA_OPERATION_XOR,
                             .total_length = 9 * 64,
                             .source_count = 1,
                             .source_list = &source,
                             .destination_count = 1,
                             .destination_list = &target,
                             .record = &record,
                             .xor_source_size = 64});
        // Checked without waiting, since a refused request finishes its record before the call
        // returns.
        EXPECT_EQ(record.sequence_count, 0u);
        EXPECT_EQ(record.status, TRANSFER_FAILED);
        // The target must still hold the result of the four sources.
        EXPECT_EQ(adapter_bytes(8192, 512), expected);
    });
}

TEST_P(Engine, MovesBetweenAHostCommandsListAndAdapterMemory)
{
    drive([&] {
        // Static because the callback captures nothing, and reset by hand because the test runs
        // once for each kind of interrupt.
        static int calls;
        calls = 0;
        auto count_call = [](hal_status&) { calls++; };
        // Six pieces go as one block with lists; three go piece by piece, with one completion at the end.
        for (size_t pieces : {6, 3}) {
            const Buffer data = random_bytes(pieces * 700, pieces);
            const std::vector<sg_element> host = scattered(data, 700);
            std::vector<sg_element> adapter;
            // The adapter's pieces are 1000 apart and 700 long, so the gaps of 300 show up a move
            // that treats them as one run.
            for (size_t i = 0; i < pieces; i++)
                adapter.push_back({memory_bus_ + 100'000 + i * 1000, 700, 0});

            // One completion is awaited for either number of pieces, so the count stays 1 even
            // when three blocks are sent.
            hal_status record = {.sequence_count = 1, .callback = count_call};
            // The location flags apply to the whole of each list, so the elements' last fields can
            // stay 0.
            HAL_API_DMA_SendCDB({.operation = DMA_OPERATION_MOVE,
                                 .flags = DMA_SOURCE_IS_HOST | DMA_DESTINATION_IN_ADAPTER,
                                 .total_length = static_cast<u32>(data.size()),
                                 .source_count = static_cast<u8>(pieces),
                                 .source_list = host.data(),
                                 .destination_count = static_cast<u8>(pieces),
                                 .destination_list = adapter.data(),
                                 .record = &record});
            wait_for_record(record);
            EXPECT_EQ(record.status, 0);
            for (size_t i = 0; i < pieces; i++) {
                EXPECT_EQ(adapter_bytes(100'000 + i * 1000, 700), Buffer(&data[i * 700], &data[i * 700] + 700))
                    << pieces << " pieces, piece " << i;
            }

            // And back, into fresh host memory.
            const std::vector<sg_element> back = scattered(Buffer(data.size()), 700);
            // A second record, with the same callback, so both directions are counted.
            hal_status again = {.sequence_count = 1, .callback = count_call};
            HAL_API_DMA_SendCDB({.operation = DMA_OPERATION_MOVE,
                                 .flags = DMA_DESTINATION_IS_HOST | DMA_SOURCE_IN_ADAPTER,
                                 .total_length = static_cast<u32>(data.size()),
                                 .source_count = static_cast<u8>(pieces),
                                 .source_list = adapter.data(),
                                 .destination_count = static_cast<u8>(pieces),
                                 .destination_list = back.data(),
                                 .record = &again});
            wait_for_record(again);
            Buffer read;
            // The pieces of `back` were added last. In the first round places_ holds 12 entries,
            // and the loop reads entries 6 to 11.
            for (size_t i = places_.size() - pieces; i < places_.size(); i++)
                read.insert(read.end(), places_[i], places_[i] + 700);
            EXPECT_EQ(read, data) << pieces << " pieces back";
        }
        // Two sizes in two directions, with one call each; a completion for every piece would give
        // more.
        EXPECT_EQ(calls, 4);
    });
}

TEST_P(Engine, CopiesOneSourceTwiceAndRefusesAMulticastXor)
{
    drive([&] {
        const Buffer data = random_bytes(1000, 3);
        const Buffer second_before = random_bytes(1000, 4);
        put_adapter_bytes(0, data);
        u8* first = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_WAIT, 1000));
        u8* second = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_WAIT, 1000));

        hal_status record = waiting_record();
        // Without flags both destinations receive a plain copy.
        HAL_API_DMA_MulticastMove(0, memory_bus_, dma_address(first), dma_address(second), 1000, record);
        wait_for_record(record);
        EXPECT_EQ(Buffer(first, first + 1000), data);
        EXPECT_EQ(Buffer(second, second + 1000), data);

        // The second destination gets known old content for the XOR, and the first is zeroed so
        // that the earlier copy cannot pass for a new one.
        std::memcpy(second, second_before.data(), 1000);
        std::memset(first, 0, 1000);
        record = waiting_record();
        // This flag applies to the second destination alone: the first still receives a plain
        // copy.
        HAL_API_DMA_MulticastMove(DMA_MULTICAST_XOR, memory_bus_, dma_address(first), dma_address(second), 1000,
                                  record);
        wait_for_record(record);
        Buffer sum = data;
        for (size_t i = 0; i < sum.size(); i++)
            sum[i] ^= second_before[i];
        EXPECT_EQ(Buffer(first, first + 1000), data);
        EXPECT_EQ(Buffer(second, second + 1000), sum);

        record = waiting_record();
        EXPECT_NE(
            HAL_API_DMA_MulticastMove(DMA_XOR, memory_bus_, dma_address(first), dma_address(second), 1000, record), 0u);
        // A refused request leaves the record waiting, so a caller has to look at the return
        // value: a wait on this record would not end. The request with nine sources above is
        // different, as it finishes its record with a failure.
        EXPECT_EQ(record.sequence_count, 1u);
        EXPECT_EQ(Buffer(second, second + 1000), sum);
        __mem_free(MEM_SHRAM, first);
        __mem_free(MEM_SHRAM, second);
    });
    EXPECT_NE(machine_.log().find("HAL_API_DMA_MulticastMove: unsupported req"), std::string::npos);
}

// More blocks than the pool and the queue hold: blocks are recycled, the queue wraps twice, and the record completes
// once, after the last.
TEST_P(Engine, RunsAChainOfFiveThousandBlocksInOrder)
{
    drive([&] {
        constexpr u32 BLOCKS = 5000;
        constexpr u32 EACH = 64;
        // 5000 blocks of 64 bytes, 320,000 in all, each with random content, so a block that is
        // lost or lands in another's place shows in the comparison.
        const Buffer data = random_bytes(BLOCKS * EACH, 5);
        u8* firmware = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_WAIT, data.size()));
        std::memcpy(firmware, data.data(), data.size());
        std::memset(memory_, 0, data.size());

        // Static so that the callback needs no captures; set to zero below because the test runs
        // more than once.
        static u32 calls;
        static u32 left_at_call;
        calls = 0;
        // The full count is set before the first block is sent. Counting up along the way could
        // let early completions reach zero, and call the callback, while blocks were still to
        // come.
        hal_status record = {.sequence_count = BLOCKS, .callback = [](hal_status& done) {
                                 calls++;
                                 left_at_call = done.sequence_count;
                             }};
        for (u32 block = 0; block < BLOCKS; block++) {
            // No wait flag, so the loop runs ahead of the engine and has to cope with a used-up
            // pool and a full queue.
            HAL_API_DMA_SimpleMove(DMA_DESTINATION_IN_ADAPTER, dma_address(firmware + block * EACH),
                                   memory_bus_ + block * EACH, EACH, record);
        }
        wait_for_record(record);
        EXPECT_EQ(calls, 1u);
        // The callback must see the count already at zero, so that it may treat the record as
        // finished.
        EXPECT_EQ(left_at_call, 0u);
        EXPECT_EQ(record.status, 0);
        EXPECT_EQ(adapter_bytes(0, data.size()), data);
        // One block for each move: small neighbouring moves are not joined.
        EXPECT_EQ(machine_.cache_adapter().completed_blocks(), BLOCKS);
        __mem_free(MEM_SHRAM, firmware);
    });
}

// An entry that names no block of the pool is refused: the record waits for its own block's completion.
TEST_P(Engine, RefusesACompletionThatNamesNoBlock)
{
    drive([&] {
        hal_status record = waiting_record();
        u8* firmware = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_WAIT, 64));
        OS_int_global_disable(); // the real completion waits for the section
        dma_pool_block& block = HAL_DMA_Get_Init_CDB();
        // The block goes out as the initialiser left it, with just a record to report to.
        block.record = &record;
        HAL_DMA_SendRequest(block);
        // The address of ordinary memory with the pass mark added, as the engine would post it for
        // a block of the pool.
        HAL_DMA_ReturnCompletion(OS_virt_to_phys(firmware) | DMA_ENTRY_PASS);
        HAL_DMA_ReturnCompletion((OS_virt_to_phys(&block) + 32) | DMA_ENTRY_PASS); // inside a block
        // Neither false entry may count the record down, or it would seem finished while its block
        // is still under way.
        EXPECT_EQ(record.sequence_count, 1u);
        // From here on the real completion can be delivered, and the wait below depends on it.
        OS_int_global_enable();
        wait_for_record(record);
        EXPECT_EQ(record.status, 0);
        __mem_free(MEM_SHRAM, firmware);
    });
    const std::string log = machine_.log();
    size_t asserts = 0;
    for (size_t at = log.find("DEBUG ASSERT: CDB file=hal_norvik/dma_engine"); at != std::string::npos;
         at = log.find("DEBUG ASSERT: CDB", at + 1))
        asserts++;
    // One assertion for each of the two false entries, and none for the real completion.
    EXPECT_EQ(asserts, 2u);
}

// A block that names adapter memory beyond the memory raises a DMA engine error. Each error interrupt is reported;
// the first also shows the mask settings, and past 20 the error sources are masked.
TEST_P(Engine, ReportsErrorInterruptsAndMasksThemPastTheThreshold)
{
    // Read inside the machine while the engine is running, and compared after it has stopped.
    u32 mask = 0;
    drive([&] {
        u8* firmware = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_WAIT, 64));
        // 25 moves go past the threshold of 20 with some to spare, so the masking itself can be
        // observed.
        for (u32 move = 0; move < 25; move++) {
            hal_status record = waiting_record();
            // One GiB past the start of the adapter's memory. The wait returns in spite of the
            // error, so the loop can go on to the next move.
            HAL_API_DMA_SimpleMove(DMA_DESTINATION_IN_ADAPTER | DMA_WAIT, dma_address(firmware),
                                   memory_bus_ + (u64{1} << 30), 64, record);
        }
        mask = readl(static_cast<u8*>(adapter_.vaddr) + 0x6408);
        __mem_free(MEM_SHRAM, firmware);
    });
    EXPECT_EQ(mask, 0x00000FFEu);
    const std::string log = machine_.log();
    auto count = [&](std::string_view text) {
        size_t found = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            found++;
        return found;
    };
    // On the shared line a masked error still shows in the status that a completion reads.
    if (GetParam() == Interrupts::Messages)
        EXPECT_EQ(count("Unexpected tarrock interrupt! IS=0x"), 21u);
    else
        EXPECT_GE(count("Unexpected tarrock interrupt! IS=0x"), 21u);
    // The counter is printed with each report. The report numbered 21 is the first above 20 and
    // brings the masking, so the moves after it add no further threshold lines.
    EXPECT_EQ(count(". Fatal!. Threshold=1/20\n"), 1u);
    EXPECT_EQ(count(". Fatal!. Threshold=21/20\n"), 1u);
    // The settings belong to the first report and are not repeated in the other twenty.
    EXPECT_EQ(count("Run Time Mask/Upgrade Settings"), 1u);
    EXPECT_EQ(count("+0x3208: DC Unc Corr Err Mask     = 0x00000002\n"), 1u);
    // A lower bound, since the shared line may bring extra reports.
    EXPECT_GE(count("DMA-Specific (0x3000):\n   +0x3200: DC Uncorrectable Error   = 0x"), 21u);
}

TEST_P(Engine, XorsAReadIntoEachOfItsDestinations)
{
    // The board has the engine here, yet the steps must finish without waiting, as all their
    // buffers lie in host memory.
    drive([&] {
        for (u32 count : {1, 2, 3})
            expect_xor_steps_into(count);
    });
}

TEST(BoardWithoutTheEngine, XorsAReadIntoEachOfItsDestinations)
{
    // The default machine takes the place of the fixture, so logging and pools are started by hand
    // and no engine is. The expectations are the same as on the board with the adapter.
    sim::Machine machine;
    machine.power_up();
    ASSERT_DONE(machine.run([] {
        raidstack_sob_logging = true;
        start_memory_pools();
        for (u32 count : {1, 2, 3})
            expect_xor_steps_into(count);
    }));
}

// A flush's data lies in the adapter's memory: the engine moves each piece of it into the copy and, as a copy or XORed,
// into the parity buffer.
TEST_P(Engine, MovesAFlushFromAdapterMemoryIntoACopyAndAParityBuffer)
{
    drive([&] {
        const Buffer first = random_bytes(1000, 40);
        const Buffer second = random_bytes(2000, 41);
        // The two pieces lie far apart, so the move has to follow the list and cannot read on from
        // the first.
        put_adapter_bytes(200'000, first);
        put_adapter_bytes(300'000, second);
        static sg_element list[2];
        list[0] = {memory_bus_ + 200'000, 1000, 0};
        list[1] = {memory_bus_ + 300'000, 2000, 0};
        static logical_request flush;
        flush = {};
        flush.request_type = REQ_CACHE_FLUSH;
        flush.sg = list;
        flush.sg_count = 2;
        constexpr u32 LENGTH = 2000;
        constexpr u32 OFFSET = 500; // into the list: the second half of the first piece on
        // 500 bytes remain of the first piece after the offset, so the second contributes 1500 of
        // its 2000.
        Buffer data(first.begin() + OFFSET, first.end());
        data.insert(data.end(), second.begin(), second.begin() + (LENGTH - data.size()));

        xrram_desc* copy_desc = nullptr;
        xrram_desc* parity_desc = nullptr;
        u8* copy = XRRAM_Alloc(4, &copy_desc, 1);
        u8* parity = XRRAM_Alloc(4, &parity_desc, 1);
        std::memset(copy, 0, LENGTH);
        // A pattern that a plain copy must overwrite completely; an XOR by mistake would leave its
        // trace.
        std::memset(parity, 0x5A, LENGTH);
        EXPECT_EQ(copy_from_host_into_two(flush, copy, parity, LENGTH, OFFSET, false), 0u);
        EXPECT_EQ(Buffer(copy, copy + LENGTH), data);
        EXPECT_EQ(Buffer(parity, parity + LENGTH), data);

        const Buffer before = random_bytes(LENGTH, 42);
        std::memcpy(parity, before.data(), LENGTH);
        std::memset(copy, 0, LENGTH);
        // The last argument asks for XOR into the second buffer. The copy was zeroed above, so it
        // has to be made again in the same pass.
        EXPECT_EQ(copy_from_host_into_two(flush, copy, parity, LENGTH, OFFSET, true), 0u);
        Buffer sum = before;
        for (u32 at = 0; at < LENGTH; at++)
            sum[at] ^= data[at];
        EXPECT_EQ(Buffer(copy, copy + LENGTH), data);
        EXPECT_EQ(Buffer(parity, parity + LENGTH), sum);
        XRRAM_Free(copy_desc);
        XRRAM_Free(parity_desc);
    });
}

// Runs each Engine test once per interrupt kind; the function gives the runs readable names in
// place of numbers.
INSTANTIATE_TEST_SUITE_P(On, Engine, testing::Values(Interrupts::Messages, Interrupts::Line),
                         [](const testing::TestParamInfo<Interrupts>& run) {
                             return run.param == Interrupts::Messages ? "Msix" : "SharedLine";
                         });

} // namespace
} // namespace test
