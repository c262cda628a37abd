// The cache adapter's DMA/XOR engine: a chain of 192-byte command blocks in host memory, and a queue of completions.
//
// Writing the first block's address starts an idle engine. After each block the engine reads that block's link again;
// while it says that no block follows, the engine waits, and each doorbell makes it read the link once more. Blocks
// complete in order, each some time after it was started and never inside a register write: an entry with the pass
// bit of its lap goes into the queue, and the completion source of the host interrupt rises. The engine keeps its own
// time and never waits for a processor: the blocks that end while none looks are all in the queue when one does, and
// the interrupt rose once for them. Faults it can play: an address of adapter memory outside the memory, which is
// reported as a DMA engine error; a check that finds other data, which marks its entry as a miscompare.
#pragma once

#include "sim/devices/bus.h"
#include "sim/devices/cache_memory.h"
#include "sim/devices/clock.h"
#include "wire/cache_adapter.h"

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace sim {

class DmaEngine {
public:
    // How long the engine takes over a block: `per_block`, and a microsecond for every `bytes_per_microsecond` bytes
    // that it moves. At once, a block ends as soon as the event that runs it can, as a drive without latency answers.
    struct Pace {
        Duration per_block = 500ns;
        u64 bytes_per_microsecond = 4000; // 0: moving data takes no time
    };
    static constexpr Pace AT_ONCE{.per_block = {}, .bytes_per_microsecond = 0};

    struct Surroundings {
        Clock& clock;
        std::function<const Bus&()> bus;           // as a bus master
        std::function<bus_address()> memory_start; // of the adapter's memory
        u64 memory_size;
        std::function<void(u32)> interrupt; // host interrupt sources
        std::function<void(u32)> error;     // bits of the DMA engine's uncorrectable error status
        // Reached directly where a run lies inside it, so that whole fills and checks cost only their descriptions.
        CacheMemory& memory;
        // Sees the bytes just read from adapter memory, as the memory controller delivered them, and may change them.
        std::function<void(bus_address, std::span<u8>)> memory_read;
        // True while `memory_read` would leave every read as it is.
        std::function<bool()> memory_reads_plain;
        Pace pace;
    };

    explicit DmaEngine(Surroundings surroundings);

    u32 read(u32 offset) const;
    void write(u32 offset, u32 value);

    u64 completed() const { return completed_; }

private:
    // How long a block keeps the engine busy.
    Duration time_of(const dma_command_block& block) const;
    void start(bus_address block);
    // The block at `current_` begins at `now`.
    void begin(Time now);
    void run_blocks();
    bool follow_link(const Bus& bus);
    void post_completion(bus_address block, bool miscompare);

    using Run = std::pair<bus_address, u32>;

    // The data a slot names, as runs of bus addresses, in `found`.
    void runs(const dma_slot& slot, std::vector<Run>& found) const;
    // The slot's data, as much as `into` holds; what its runs do not reach reads as zeros.
    void gather(const dma_slot& slot, std::span<u8> into);
    void gather(const std::vector<Run>& from, std::span<u8> into) const;
    void scatter(const dma_slot& slot, std::span<const u8> data);
    void scatter(const std::vector<Run>& to, std::span<const u8> data) const;
    // A copy of `count` bytes from runs that all lie outside the adapter's memory to runs that all lie inside it and
    // hold them all, straight from one to the other. False, with nothing moved, where the runs are not so.
    bool copy_into_memory(const std::vector<Run>& from, const std::vector<Run>& to, u32 count) const;
    // A copy of `count` bytes from runs that all lie in the adapter's memory to runs that all lie outside it, straight
    // from one to the other, while the memory controller changes no read. False, with nothing moved, where the runs or
    // the reads are not so.
    bool copy_out_of_memory(const std::vector<Run>& from, const std::vector<Run>& to, u32 count);
    // The bytes of runs that all lie in the adapter's memory, into pieces of the host's memory; zeros beyond them.
    void read_out_of_memory(const std::vector<Run>& from, const std::vector<std::span<u8>>& pieces);
    // The first `count` bytes that runs outside the adapter's memory take, as pieces of the host's memory in `pieces`;
    // false where some of it lies in the adapter's memory or is not open to devices.
    bool host_pieces(const std::vector<Run>& runs, u32 count, std::vector<std::span<u8>>& pieces) const;
    bool all_in_memory(const std::vector<Run>& runs) const;
    // Copy-and-XOR whose sum goes back over its second source, as a parity update does: the sum is made in place.
    // Takes the slots' runs from `slot_runs_`.
    bool copy_and_xor_in_place(const dma_command_block& block);
    // Its road where source 0 lies in the adapter's memory and reads are plain, into `pieces_` and the sum over
    // `second_pieces_`, which reach `count` bytes each and share none.
    void copy_and_xor_out_of_memory(const std::vector<Run>& from, u32 count);
    // A copy to two places from runs that all lie in the adapter's memory, while reads are plain, into `pieces_` and
    // `second_pieces_`, which share no byte; each source byte is read once.
    void copy_twice_out_of_memory(const std::vector<Run>& from, u32 count);
    // The first `count` bytes of runs that all lie in the adapter's memory, handed to `use` a piece at a time, in
    // order, and zeros for what they do not reach. `use` may run with the memory's lock held, and so must not reach it.
    void read_in_pieces(const std::vector<Run>& from, u32 count, const std::function<void(std::span<const u8>)>& use);
    bool touches_memory(bus_address address, u64 size) const;
    // A buffer of the engine's own, of `count` bytes, whose contents are left as they were.
    std::span<u8> scratch(u32 index, u32 count);
    // Where a run lies wholly in the adapter's memory: its offset there.
    std::optional<size_t> in_memory(bus_address address, u64 size) const;
    void read(bus_address address, std::span<u8> into) const;
    void write(bus_address address, std::span<const u8> from) const;
    // The pattern and LFSR forms, over the block's destination.
    void fill(const dma_command_block& block, const CacheMemory::Content& content);
    bool check(const dma_command_block& block, const CacheMemory::Content& content);
    bool execute(const dma_command_block& block); // false on a miscompare

    // The bus and where the adapter's memory lies on it, as they were when the block at hand began.
    const Bus& bus() const { return *bus_; }

    Surroundings surroundings_;
    const Bus* bus_ = nullptr;
    bus_address memory_start_ = 0;
    Event work_;
    std::array<u32, 16> registers_{};
    bus_address current_ = 0; // the block being worked on, or the last one done
    Time done_at_{};          // when the block being worked on ends
    Time appended_at_{};      // the last doorbell, or the start
    bool running_ = false;
    bool started_ = false;
    u32 queue_index_ = 0;
    bool pass_ = true;
    u64 completed_ = 0;
    // Kept from block to block, so that moving data costs the host no allocation: the runs of the slot at hand, and
    // the sources and results of a block.
    std::vector<Run> runs_;
    std::vector<Run> source_runs_;
    std::array<std::vector<Run>, 4> slot_runs_; // the sources, then the destinations, of the forms with two of each
    std::vector<std::span<u8>> pieces_;
    std::vector<std::span<u8>> second_pieces_;
    std::array<std::vector<u8>, 4> scratch_;
};

} // namespace sim
