/*
 * Keeps a set number of SCSI commands in flight on one volume and tallies how they end.
 * run_workload builds a Run on its stack, whose go() begins one command per slot and then sleeps.
 * From there completions drive the work: finished() judges a command and begins the next on the
 * same slot, until the last one wakes go(). The block number that begin() leaves in a slot is what
 * a read's stamps are checked against.
 */
#include "bench/workload.h"

#include "bench/figures.h"
#include "sim/kernel/host_buffer.h"

#include <array>
#include <cstring>
#include <memory>

namespace bench {
namespace {

constexpr u32 BLOCK = 512;
constexpr u64 STAMP = 0x71786265'6e636821; // so that a block of zeros never passes for block 0

u64 stamp_of(u64 block)
{
    return block ^ STAMP;
}

// The byte at `offset` of the buffer, which lies in pieces.
u8* byte_at(const sim::HostBuffer& buffer, size_t offset)
{
    // Takes off each piece's size until the rest falls inside one: with 4096-byte pieces, offset
    // 5120 is byte 1024 of the second.
    for (size_t index = 0; index < buffer.segments().size(); index++) {
        const std::span<u8> bytes = buffer.segment_bytes(index);
        if (offset < bytes.size())
            return bytes.data() + offset;
        offset -= bytes.size();
    }
    return nullptr;
}

void set_transfer(sim::ScsiRequest& request, bool write, u64 block, u32 count)
{
    std::array<u8, 16> cdb{};
    // The 10-byte command has room for a 32-bit address and a 16-bit count, the 16-byte one for 64
    // and 32 bits. Eight blocks at 0xFFFFFFF8 end exactly at 2^32 and still take the short form.
    if (block + count <= u64{1} << 32) {
        cdb[0] = write ? 0x2A : 0x28;
        for (u32 at = 0; at < 4; at++)
            cdb[2 + at] = static_cast<u8>(block >> (24 - 8 * at));
        cdb[7] = static_cast<u8>(count >> 8);
        cdb[8] = static_cast<u8>(count);
        request.set_cdb({cdb.data(), 10});
    } else {
        cdb[0] = write ? 0x8A : 0x88;
        for (u32 at = 0; at < 8; at++)
            cdb[2 + at] = static_cast<u8>(block >> (56 - 8 * at));
        for (u32 at = 0; at < 4; at++)
            cdb[10 + at] = static_cast<u8>(count >> (24 - 8 * at));
        request.set_cdb({cdb.data(), 16});
    }
}

struct Slot {
    sim::ScsiRequest request;
    std::unique_ptr<sim::HostBuffer> buffer;
    u64 block = 0;
};

class Run {
public:
    Run(sim::ScsiHost& host, sim::ScsiAddress volume, const Workload& workload)
        : host_(host), volume_(volume), workload_(workload), slots_(workload.depth)
    {
        init_completion(&all_done_);
        // slots_ has its full size by now and must not grow later, because each callback keeps a
        // reference to its slot.
        for (Slot& slot : slots_) {
            slot.buffer = std::make_unique<sim::HostBuffer>(size_t{workload.blocks} * BLOCK);
            slot.request.buffer = slot.buffer.get();
            slot.request.address = volume_;
            slot.request.direction = workload.write ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
            slot.request.on_done = [this, &slot](sim::ScsiRequest&) { finished(slot); };
        }
    }

    WorkloadResult go()
    {
        const u64 first = std::min<u64>(workload_.depth, workload_.count);
        // Read after the constructor has made the buffers, so that only allocations during the run
        // count.
        allocations_before_ = heap_allocations();
        for (u64 index = 0; index < first; index++)
            begin(slots_[index]);
        // With a count of 0 nothing completes, and a wait would never end.
        if (first != 0)
            wait_for_completion(&all_done_);
        return result_;
    }

private:
    u64 next_block()
    {
        // The span must hold at least one command, or the remainder below divides by 0. A span of
        // 64 with 8 blocks gives 8 places, and place 3 starts at first + 24.
        const u64 places = workload_.span / workload_.blocks;
        u64 place = 0;
        if (workload_.order == Order::Sequential) {
            place = issued_ % places;
        } else {
            // splitmix64: the same places in every run.
            random_ += 0x9E3779B97F4A7C15;
            u64 mixed = random_;
            mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9;
            mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EB;
            place = (mixed ^ (mixed >> 31)) % places;
        }
        return workload_.first + place * workload_.blocks;
    }

    // The block is chosen first because stamping and the CDB both use it. Submitting comes last,
    // since the completion may begin the slot anew.
    void begin(Slot& slot)
    {
        issued_++;
        slot.block = next_block();
        if (workload_.write)
            stamp_all(slot);
        set_transfer(slot.request, workload_.write, slot.block, workload_.blocks);
        host_.submit(slot.request);
    }

    // Each block's number at its start, in one walk over the buffer's pieces. They are whole pages, so no number
    // straddles two of them.
    void stamp_all(Slot& slot) const
    {
        u64 block = slot.block;
        size_t offset = 0; // of the next block's start, within the piece
        for (size_t index = 0; index < slot.buffer->segments().size(); index++) {
            const std::span<u8> bytes = slot.buffer->segment_bytes(index);
            // In a piece of 4096 bytes this writes eight stamps, at 0 to 3584, and leaves offset
            // at 4096, which becomes 0 for the next piece.
            for (; offset + sizeof(u64) <= bytes.size(); offset += BLOCK) {
                const u64 stamp = stamp_of(block++);
                std::memcpy(bytes.data() + offset, &stamp, sizeof(stamp));
            }
            offset = offset >= bytes.size() ? offset - bytes.size() : offset;
        }
    }

    bool stamped(const Slot& slot, u32 index) const
    {
        u64 stamp = 0;
        std::memcpy(&stamp, byte_at(*slot.buffer, size_t{index} * BLOCK), sizeof(stamp));
        return stamp == stamp_of(slot.block + index);
    }

    void finished(Slot& slot)
    {
        completed_++;
        if (slot.request.result != 0) {
            if (result_.failed++ == 0)
                result_.first_result = slot.request.result;
        } else if (!workload_.write && workload_.checks_data &&
                   (!stamped(slot, 0) || !stamped(slot, workload_.blocks - 1))) {
            result_.wrong_data++;
        }
        if (issued_ < workload_.count)
            begin(slot);
        else if (completed_ == workload_.count) {
            // Stored before the wake-up, since go() then returns result_ and the Run ends with its
            // caller's stack frame.
            result_.allocations = heap_allocations() - allocations_before_;
            complete(&all_done_);
        }
    }

    sim::ScsiHost& host_;
    const sim::ScsiAddress volume_;
    const Workload workload_;
    std::vector<Slot> slots_;
    completion all_done_{};
    u64 issued_ = 0;
    u64 completed_ = 0;
    u64 random_ = 0;
    u64 allocations_before_ = 0;
    WorkloadResult result_;
};

} // namespace

WorkloadResult run_workload(sim::ScsiHost& host, sim::ScsiAddress volume, const Workload& workload)
{
    Run run(host, volume, workload);
    return run.go();
}

} // namespace bench
