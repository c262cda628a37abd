#include "sim/devices/cache_dma.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace sim {
namespace {

constexpr u32 PIECE = 64 << 10;
constexpr u32 DMA_ERROR_BAD_ADDRESS = 0x01;
constexpr size_t RUNS_KEPT = 1024;
constexpr size_t NEAR_CACHE_PIECE = 8 << 10;

// GF(2^8) with the polynomial 0x11D: a multiplier of 1 is plain XOR.
u8 gf_multiply(u8 a, u8 b)
{
    u8 product = 0;
    while (b != 0) {
        if (b & 1)
            product ^= a;
        a = static_cast<u8>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
        b >>= 1;
    }
    return product;
}

// 16 bytes at a time, which the compiler gives its vector registers.
using Lane = u64 __attribute__((vector_size(16)));

void xor_scaled(std::span<u8> into, std::span<const u8> from, u8 multiplier)
{
    if (multiplier == 0)
        return;
    size_t at = 0;
    if (multiplier == 1) {
        for (; at + sizeof(Lane) <= into.size(); at += sizeof(Lane)) {
            Lane lane;
            Lane other;
            std::memcpy(&lane, into.data() + at, sizeof(lane));
            std::memcpy(&other, from.data() + at, sizeof(other));
            lane ^= other;
            std::memcpy(into.data() + at, &lane, sizeof(lane));
        }
        for (; at < into.size(); at++)
            into[at] ^= from[at];
        return;
    }
    std::array<u8, 256> products{};
    for (u32 value = 0; value < products.size(); value++)
        products[value] = gf_multiply(static_cast<u8>(value), multiplier);
    for (; at < into.size(); at++)
        into[at] ^= products[from[at]];
}

// `copy` takes `from`, and `sum` its XOR with `from`, each byte of `from` read once; no two of them share a byte.
void copy_and_xor(std::span<u8> copy, std::span<u8> sum, std::span<const u8> from)
{
    size_t at = 0;
    for (; at + sizeof(Lane) <= from.size(); at += sizeof(Lane)) {
        Lane source;
        Lane lane;
        std::memcpy(&source, from.data() + at, sizeof(source));
        std::memcpy(copy.data() + at, &source, sizeof(source));
        std::memcpy(&lane, sum.data() + at, sizeof(lane));
        lane ^= source;
        std::memcpy(sum.data() + at, &lane, sizeof(lane));
    }
    for (; at < from.size(); at++) {
        copy[at] = from[at];
        sum[at] ^= from[at];
    }
}

// Where a walk over pieces of the host's memory has got to.
struct PieceCursor {
    const std::vector<std::span<u8>>& pieces;
    size_t index = 0;
    size_t used = 0; // of the piece at hand

    bool full() const { return index == pieces.size(); }
    // What is left of the piece at hand; never empty until the pieces are full.
    std::span<u8> rest() const { return pieces[index].subspan(used); }
    void advance(size_t size)
    {
        used += size;
        if (used == pieces[index].size()) {
            index++;
            used = 0;
        }
    }
    // As much of `bytes` as the pieces still take.
    void put(std::span<const u8> bytes)
    {
        while (!bytes.empty() && !full()) {
            const std::span<u8> piece = rest();
            const size_t take = std::min(piece.size(), bytes.size());
            std::memcpy(piece.data(), bytes.data(), take);
            advance(take);
            bytes = bytes.subspan(take);
        }
    }
};

// Whether a piece of one list shares a byte with a piece of the other; of one list with itself, `same` leaves each
// piece's meeting with itself out.
bool overlap(const std::vector<std::span<u8>>& one, const std::vector<std::span<u8>>& other, bool same)
{
    for (size_t mine = 0; mine < one.size(); mine++) {
        for (size_t theirs = same ? mine + 1 : 0; theirs < other.size(); theirs++) {
            const std::span<u8> a = one[mine];
            const std::span<u8> b = other[theirs];
            if (a.data() < b.data() + b.size() && b.data() < a.data() + a.size())
                return true;
        }
    }
    return false;
}

// `into` takes `from` times the multiplier: what XOR of it into zeros gives.
void scaled_copy(std::span<u8> into, std::span<const u8> from, u8 multiplier)
{
    if (multiplier == 1) {
        std::memcpy(into.data(), from.data(), into.size());
        return;
    }
    std::ranges::fill(into, u8{0});
    xor_scaled(into, from, multiplier);
}

// The pattern or seed of the pattern and LFSR forms, from the start of the block's destination.
CacheMemory::Content content_of(const dma_command_block& block)
{
    u64 words[2];
    std::memcpy(words, &block.destination[1], sizeof(words));
    switch (block.opcode) {
    case DMA_OP_LFSR_FILL:
    case DMA_OP_LFSR_CHECK:
        return CacheMemory::Content::lfsr(words[0], words[1], block.sources & DMA_LFSR_INVERTED, 0);
    default:
        return CacheMemory::Content::pattern(words[0], words[1], 0);
    }
}

// A block as the engine fetches it. The firmware appends to the chain by linking the block that may be running, so the
// link's words are each fetched in one bus cycle, its size first; the rest as it lies.
constexpr size_t LINK = offsetof(dma_command_block, next_size);
constexpr size_t LINK_END = offsetof(dma_command_block, next) + sizeof(dma_command_block::next);
static_assert(LINK % sizeof(u32) == 0 && LINK_END % sizeof(u32) == 0);

// The link's words of the block at `address`, into the same place of `block`.
void fetch_link(const Bus& bus, bus_address address, dma_command_block& block)
{
    std::array<u32, (LINK_END - LINK) / sizeof(u32)> words;
    bus.read_words(address + LINK, words);
    std::memcpy(reinterpret_cast<u8*>(&block) + LINK, words.data(), sizeof(words));
}

dma_command_block fetch_block(const Bus& bus, bus_address address)
{
    dma_command_block block;
    auto* bytes = reinterpret_cast<u8*>(&block);
    bus.read(address, {bytes, LINK});
    fetch_link(bus, address, block);
    bus.read(address + LINK_END, {bytes + LINK_END, sizeof(block) - LINK_END});
    return block;
}

} // namespace

DmaEngine::DmaEngine(Surroundings surroundings)
    : surroundings_(std::move(surroundings)), work_(surroundings_.clock, [this] { run_blocks(); })
{
    // Room for the longest lists that a driver builds, so that they do not grow while data moves.
    runs_.reserve(RUNS_KEPT);
    source_runs_.reserve(RUNS_KEPT);
    for (std::vector<Run>& kept : slot_runs_)
        kept.reserve(RUNS_KEPT);
    pieces_.reserve(RUNS_KEPT);
    second_pieces_.reserve(RUNS_KEPT);
}

u32 DmaEngine::read(u32 offset) const
{
    return offset / 4 < registers_.size() ? registers_[offset / 4] : 0;
}

void DmaEngine::write(u32 offset, u32 value)
{
    if (offset / 4 >= registers_.size())
        return;
    registers_[offset / 4] = value;
    if (offset == DMA_FIRST_BLOCK_LOW && !running_) {
        start(u64{registers_[DMA_FIRST_BLOCK_HIGH / 4]} << 32 | value);
    } else if (offset == DMA_DOORBELL && value == DMA_DOORBELL_APPENDED && started_) {
        appended_at_ = surroundings_.clock.now();
        if (!running_ && follow_link(surroundings_.bus()))
            begin(appended_at_);
    }
}

void DmaEngine::start(bus_address block)
{
    current_ = block;
    started_ = true;
    appended_at_ = surroundings_.clock.now();
    begin(appended_at_);
}

void DmaEngine::begin(Time now)
{
    running_ = true;
    done_at_ = now + surroundings_.pace.per_block;
    work_.arm_at(done_at_);
}

// Only the link is looked at again: the firmware may have appended a block since this one was fetched.
bool DmaEngine::follow_link(const Bus& bus)
{
    dma_command_block block; // of which only the link is fetched, and read
    fetch_link(bus, current_, block);
    if (block.next_size.get() != DMA_BLOCK_LINK || block.next.get() == 0)
        return false;
    current_ = block.next.get();
    return true;
}

// The engine keeps its own time: the event may come late, after processors have run, and then every block that would
// have ended by now ends here, as it would have while they ran, and the completion interrupt rises once for them all.
void DmaEngine::run_blocks()
{
    // Neither can change while the blocks run: no driver code runs beside an event.
    bus_ = &surroundings_.bus();
    memory_start_ = surroundings_.memory_start();
    const Time now = surroundings_.clock.now();
    for (;;) {
        const auto block = fetch_block(bus(), current_);
        const bool matched = execute(block);
        post_completion(current_, !matched);
        if (!follow_link(bus())) {
            running_ = false;
            break;
        }
        // Whatever the block moved took its time, and the next one starts after it. One appended since the block
        // ended found the engine idle, and was started by its doorbell.
        done_at_ = appended_at_ > done_at_ ? appended_at_ + surroundings_.pace.per_block : done_at_ + time_of(block);
        if (done_at_ > now) {
            work_.arm_at(done_at_);
            break;
        }
    }
    surroundings_.interrupt(HOST_INTERRUPT_DMA_COMPLETION);
}

Duration DmaEngine::time_of(const dma_command_block& block) const
{
    const Pace& pace = surroundings_.pace;
    const u64 moving = pace.bytes_per_microsecond == 0 ? 0 : block.count.get() / pace.bytes_per_microsecond;
    return pace.per_block + std::chrono::microseconds(moving);
}

void DmaEngine::post_completion(bus_address block, bool miscompare)
{
    const bus_address queue = u64{registers_[DMA_QUEUE_HIGH / 4]} << 32 | registers_[DMA_QUEUE_LOW / 4];
    const u32 entries = std::max<u32>(registers_[DMA_QUEUE_SIZE / 4] / sizeof(u64), 1);
    const u64 entry =
        (block & ~DMA_ENTRY_FLAGS) | (pass_ ? DMA_ENTRY_PASS : u64{0}) | (miscompare ? DMA_ENTRY_MISCOMPARE : u64{0});
    // In one bus cycle: the firmware polls the queue.
    bus().write_word64(queue + u64{queue_index_} * sizeof(u64), entry);
    if (++queue_index_ >= entries) {
        queue_index_ = 0;
        pass_ = !pass_;
    }
    completed_++;
}

void DmaEngine::runs(const dma_slot& slot, std::vector<Run>& found) const
{
    found.clear();
    auto add = [&](bus_address address, u32 count, u8 memory) {
        if ((memory & DMA_MEMORY_TYPE_MASK) == DMA_MEMORY_ADAPTER &&
            (address < memory_start_ || address + count > memory_start_ + surroundings_.memory_size)) {
            surroundings_.error(DMA_ERROR_BAD_ADDRESS);
            return;
        }
        found.emplace_back(address, count);
    };
    if (!(slot.memory & DMA_SLOT_IS_LIST)) {
        add(slot.address.get(), slot.count.get(), slot.memory);
        return;
    }
    u64 total = 0;
    for (bus_address at = slot.address.get(); total < slot.count.get(); at += sizeof(dma_slot)) {
        const auto entry = bus().read<dma_slot>(at);
        add(entry.address.get(), entry.count.get(), entry.memory);
        total += sizeof(dma_slot);
        if (entry.memory & DMA_LIST_LAST)
            break;
    }
}

std::optional<size_t> DmaEngine::in_memory(bus_address address, u64 size) const
{
    const bus_address start = memory_start_;
    if (address < start || address - start > surroundings_.memory_size ||
        size > surroundings_.memory_size - (address - start))
        return std::nullopt;
    return address - start;
}

void DmaEngine::read(bus_address address, std::span<u8> into) const
{
    if (const auto offset = in_memory(address, into.size())) {
        surroundings_.memory.read(*offset, into);
        surroundings_.memory_read(address, into);
    } else
        bus().read(address, into);
}

void DmaEngine::write(bus_address address, std::span<const u8> from) const
{
    if (const auto offset = in_memory(address, from.size()))
        surroundings_.memory.write(*offset, from);
    else
        bus().write(address, from);
}

std::span<u8> DmaEngine::scratch(u32 index, u32 count)
{
    std::vector<u8>& buffer = scratch_[index];
    if (buffer.size() < count)
        buffer.resize(count);
    return {buffer.data(), count};
}

void DmaEngine::gather(const dma_slot& slot, std::span<u8> into)
{
    runs(slot, runs_);
    gather(runs_, into);
}

void DmaEngine::gather(const std::vector<Run>& from, std::span<u8> into) const
{
    size_t done = 0;
    for (auto [address, length] : from) {
        if (done == into.size())
            break;
        const size_t take = std::min<size_t>(length, into.size() - done);
        read(address, into.subspan(done, take));
        done += take;
    }
    std::fill(into.begin() + static_cast<std::ptrdiff_t>(done), into.end(), u8{0});
}

void DmaEngine::scatter(const dma_slot& slot, std::span<const u8> data)
{
    runs(slot, runs_);
    scatter(runs_, data);
}

void DmaEngine::scatter(const std::vector<Run>& to, std::span<const u8> data) const
{
    size_t done = 0;
    for (auto [address, length] : to) {
        const size_t take = std::min<size_t>(length, data.size() - done);
        write(address, data.subspan(done, take));
        done += take;
        if (done == data.size())
            break;
    }
}

bool DmaEngine::touches_memory(bus_address address, u64 size) const
{
    const bus_address start = memory_start_;
    return size != 0 && address < start + surroundings_.memory_size && address + size > start;
}

// The host's data cannot be the adapter's memory, so nothing that is written can change what is still to be read: the
// same bytes land as through a buffer between the two.
bool DmaEngine::copy_into_memory(const std::vector<Run>& from, const std::vector<Run>& to, u32 count) const
{
    for (auto [address, length] : from)
        if (touches_memory(address, length))
            return false;
    u64 room = 0;
    for (auto [address, length] : to) {
        if (!in_memory(address, length))
            return false;
        room += length;
    }
    // So that the sources are read as far as through a buffer, no further and no less.
    if (room < count)
        return false;
    // Where the reading has got to: the run, and how much of it is used. The fill takes only it, by reference, so
    // that handing it over allocates nothing.
    struct Cursor {
        const std::vector<Run>& from;
        const Bus& bus;
        size_t source = 0;
        size_t used = 0;
    } cursor{from, bus()};
    u32 done = 0;
    auto fill = [&cursor](std::span<u8> bytes) {
        for (size_t filled = 0; filled < bytes.size();) {
            if (cursor.source == cursor.from.size()) {
                // What the sources do not reach is zeros.
                std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(filled), bytes.end(), u8{0});
                return;
            }
            const auto [address, length] = cursor.from[cursor.source];
            const size_t take = std::min<size_t>(length - cursor.used, bytes.size() - filled);
            cursor.bus.read_into_device(address + cursor.used, bytes.subspan(filled, take));
            filled += take;
            cursor.used += take;
            if (cursor.used == length) {
                cursor.source++;
                cursor.used = 0;
            }
        }
    };
    for (auto [address, length] : to) {
        if (done == count)
            break;
        const u32 take = std::min(length, count - done);
        surroundings_.memory.write_in_place(*in_memory(address, take), take, fill);
        done += take;
    }
    return true;
}

bool DmaEngine::all_in_memory(const std::vector<Run>& runs) const
{
    return std::ranges::all_of(runs, [this](const Run& run) { return in_memory(run.first, run.second).has_value(); });
}

bool DmaEngine::host_pieces(const std::vector<Run>& runs, u32 count, std::vector<std::span<u8>>& pieces) const
{
    pieces.clear();
    u32 done = 0;
    for (auto [address, length] : runs) {
        if (done == count)
            break;
        const u32 take = std::min(length, count - done);
        if (touches_memory(address, take))
            return false;
        for (u32 at = 0; at < take;) {
            const std::span<u8> piece = bus().open_run(address + at, take - at);
            if (piece.empty())
                return false;
            pieces.push_back(piece);
            at += static_cast<u32>(piece.size());
        }
        done += take;
    }
    return true;
}

// The adapter's memory cannot be the host's, so nothing that is written can change what is still to be read: the
// same bytes land as through a buffer between the two.
bool DmaEngine::copy_out_of_memory(const std::vector<Run>& from, const std::vector<Run>& to, u32 count)
{
    if (!surroundings_.memory_reads_plain() || !all_in_memory(from) || !host_pieces(to, count, pieces_))
        return false;
    read_out_of_memory(from, pieces_);
    return true;
}

void DmaEngine::read_out_of_memory(const std::vector<Run>& from, const std::vector<std::span<u8>>& pieces)
{
    size_t reach = 0;
    for (const std::span<u8> piece : pieces)
        reach += piece.size();
    PieceCursor cursor{pieces};
    read_in_pieces(from, static_cast<u32>(reach), [&cursor](std::span<const u8> bytes) { cursor.put(bytes); });
}

void DmaEngine::read_in_pieces(const std::vector<Run>& from, u32 count,
                               const std::function<void(std::span<const u8>)>& use)
{
    // Where a unit of the memory is only described, its bytes are rendered here a piece at a time.
    const std::span<u8> room = scratch(0, std::min(count, PIECE));
    u32 done = 0;
    for (auto [address, length] : from) {
        if (done == count)
            break;
        const u32 take = std::min(length, count - done);
        surroundings_.memory.read_in_place(*in_memory(address, take), take, room, use);
        done += take;
    }
    // What the runs do not reach is zeros.
    if (done < count)
        std::ranges::fill(room, u8{0});
    for (; done < count; done += static_cast<u32>(std::min<size_t>(room.size(), count - done)))
        use(room.first(std::min<size_t>(room.size(), count - done)));
}

void DmaEngine::copy_twice_out_of_memory(const std::vector<Run>& from, u32 count)
{
    // The reader takes only this, by reference, so that handing it over allocates nothing.
    struct Walk {
        PieceCursor first;
        PieceCursor second;
    } walk{{pieces_}, {second_pieces_}};
    read_in_pieces(from, count, [&walk](std::span<const u8> bytes) {
        // A little at a time, so that the second copy finds the bytes still in the processor's nearest cache.
        for (size_t at = 0; at < bytes.size(); at += NEAR_CACHE_PIECE) {
            const std::span<const u8> piece = bytes.subspan(at, std::min(NEAR_CACHE_PIECE, bytes.size() - at));
            walk.first.put(piece);
            walk.second.put(piece);
        }
    });
}

void DmaEngine::copy_and_xor_out_of_memory(const std::vector<Run>& from, u32 count)
{
    struct Walk {
        PieceCursor copy;
        PieceCursor sum;
    } walk{{pieces_}, {second_pieces_}};
    read_in_pieces(from, count, [&walk](std::span<const u8> bytes) {
        while (!bytes.empty()) {
            const std::span<u8> copy = walk.copy.rest();
            const std::span<u8> sum = walk.sum.rest();
            const size_t take = std::min({bytes.size(), copy.size(), sum.size()});
            copy_and_xor(copy.first(take), sum.first(take), bytes.first(take));
            walk.copy.advance(take);
            walk.sum.advance(take);
            bytes = bytes.subspan(take);
        }
    });
}

// Destination 0 takes source 0, and destination 1, which is source 1 itself, takes the sum: source 1 is read before
// anything is written where its bytes are summed in place and destination 0 lies apart from them.
bool DmaEngine::copy_and_xor_in_place(const dma_command_block& block)
{
    const u32 count = block.count.get();
    const std::vector<Run>& copied = slot_runs_[0];
    const std::vector<Run>& summed = slot_runs_[1];
    if (block.multipliers[0] != 1 || block.second_multipliers[0] != 1 || block.second_multipliers[1] != 1 ||
        slot_runs_[3] != summed || !host_pieces(summed, count, second_pieces_) ||
        !host_pieces(slot_runs_[2], count, pieces_))
        return false;
    // Where source 1 falls short, the sum is source 0 over zeros; the road through buffers makes it.
    size_t reach = 0;
    for (const std::span<u8> piece : second_pieces_)
        reach += piece.size();
    if (reach < count || overlap(second_pieces_, second_pieces_, true) || overlap(pieces_, second_pieces_, false))
        return false;
    size_t copied_reach = 0;
    for (const std::span<u8> piece : pieces_)
        copied_reach += piece.size();
    if (copied_reach == count && surroundings_.memory_reads_plain() && all_in_memory(copied)) {
        // Source 0 lies in the adapter's memory, where no destination is, and the controller changes no read: each
        // of its bytes goes straight from there into destination 0 and into the sum.
        copy_and_xor_out_of_memory(copied, count);
        return true;
    }
    // Source 0 goes through a buffer of the engine's, where the memory controller sees each of its runs as read.
    const std::span<u8> data = scratch(0, count);
    gather(copied, data);
    size_t at = 0;
    for (const std::span<u8> piece : pieces_) {
        std::memcpy(piece.data(), data.data() + at, piece.size());
        at += piece.size();
    }
    at = 0;
    for (const std::span<u8> piece : second_pieces_) {
        xor_scaled(piece, data.subspan(at, piece.size()), 1);
        at += piece.size();
    }
    return true;
}

bool DmaEngine::execute(const dma_command_block& block)
{
    const u32 count = block.count.get();
    const dma_slot& first = block.destination[0];
    switch (block.opcode) {
    case DMA_OP_COPY: {
        // Each slot's runs are found once: a bad address is reported once.
        runs(block.source[0], source_runs_);
        runs(first, runs_);
        if (copy_into_memory(source_runs_, runs_, count) || copy_out_of_memory(source_runs_, runs_, count))
            return true;
        const std::span<u8> data = scratch(0, count);
        gather(source_runs_, data);
        scatter(runs_, data);
        return true;
    }
    case DMA_OP_COPY_TWICE: {
        std::vector<Run>& from = slot_runs_[0];
        std::vector<Run>& to = slot_runs_[1];
        std::vector<Run>& also = slot_runs_[2];
        runs(block.source[0], from);
        runs(first, to);
        runs(block.destination[1], also);
        // The same bytes land as through a buffer, the second destination written after the first. Where the two
        // share no byte, the source is read once for both; where they do, once for each, in turn.
        if (surroundings_.memory_reads_plain() && all_in_memory(from) && host_pieces(to, count, pieces_) &&
            host_pieces(also, count, second_pieces_)) {
            if (overlap(pieces_, second_pieces_, false)) {
                read_out_of_memory(from, pieces_);
                read_out_of_memory(from, second_pieces_);
            } else {
                copy_twice_out_of_memory(from, count);
            }
            return true;
        }
        const std::span<u8> data = scratch(0, count);
        gather(from, data);
        scatter(to, data);
        scatter(also, data);
        return true;
    }
    case DMA_OP_XOR: {
        const std::span<u8> result = scratch(0, count);
        const std::span<u8> source = scratch(1, count);
        const u32 sources = std::min<u32>(block.sources & DMA_SOURCE_COUNT_MASK, DMA_MOST_SOURCES);
        if (sources == 0)
            std::ranges::fill(result, u8{0});
        for (u32 index = 0; index < sources; index++) {
            const u8 multiplier = block.multipliers[index];
            // The first source lands in the result itself when it is taken as it is.
            gather(block.source[index], index == 0 && multiplier == 1 ? result : source);
            if (index == 0 && multiplier != 1)
                scaled_copy(result, source, multiplier);
            else if (index != 0)
                xor_scaled(result, source, multiplier);
        }
        scatter(first, result);
        return true;
    }
    case DMA_OP_COPY_AND_XOR: {
        for (u32 slot = 0; slot < 2; slot++) {
            runs(block.source[slot], slot_runs_[slot]);
            runs(block.destination[slot], slot_runs_[2 + slot]);
        }
        if (copy_and_xor_in_place(block))
            return true;
        const std::span<u8> zero = scratch(0, count);
        const std::span<u8> one = scratch(1, count);
        const std::span<u8> copy = scratch(2, count);
        const std::span<u8> sum = scratch(3, count);
        gather(slot_runs_[0], zero);
        gather(slot_runs_[1], one);
        // Both sources are read before anything is written. A multiplier of 1 takes a source as it is, in place.
        std::span<const u8> copied = zero;
        if (block.multipliers[0] != 1) {
            scaled_copy(copy, zero, block.multipliers[0]);
            copied = copy;
        }
        std::span<const u8> summed = one;
        if (block.second_multipliers[1] == 1) {
            xor_scaled(one, zero, block.second_multipliers[0]);
        } else {
            scaled_copy(sum, zero, block.second_multipliers[0]);
            xor_scaled(sum, one, block.second_multipliers[1]);
            summed = sum;
        }
        scatter(slot_runs_[2], copied);
        scatter(slot_runs_[3], summed);
        return true;
    }
    case DMA_OP_PATTERN_FILL:
    case DMA_OP_LFSR_FILL:
        fill(block, content_of(block));
        return true;
    case DMA_OP_PATTERN_CHECK:
    case DMA_OP_LFSR_CHECK:
        return check(block, content_of(block));
    default:
        return true;
    }
}

// Adapter memory takes the description of what the destination now holds; the rest is written a piece at a time.
void DmaEngine::fill(const dma_command_block& block, const CacheMemory::Content& content)
{
    const u32 count = block.count.get();
    u64 stream = 0;
    runs(block.destination[0], runs_);
    for (auto [address, length] : runs_) {
        const u64 length_here = std::min<u64>(length, count - stream);
        if (const auto offset = in_memory(address, length_here)) {
            CacheMemory::Content here = content;
            here.origin = static_cast<s64>(*offset) - static_cast<s64>(stream);
            surroundings_.memory.describe(*offset, length_here, here);
        } else {
            for (u64 at = 0; at < length_here; at += PIECE) {
                std::vector<u8> piece(std::min<u64>(PIECE, length_here - at));
                content.render(static_cast<s64>(stream + at), piece);
                bus().write(address + at, piece);
            }
        }
        stream += length_here;
        if (stream == count)
            break;
    }
}

bool DmaEngine::check(const dma_command_block& block, const CacheMemory::Content& content)
{
    const u32 count = block.count.get();
    u64 stream = 0;
    std::vector<u8> piece, wanted;
    runs(block.destination[0], runs_);
    for (auto [address, length] : runs_) {
        const u64 length_here = std::min<u64>(length, count - stream);
        if (const auto offset = in_memory(address, length_here)) {
            CacheMemory::Content here = content;
            here.origin = static_cast<s64>(*offset) - static_cast<s64>(stream);
            // The run's first bytes pass the memory controller as a read does, so that an armed error meets the check.
            std::array<u8, 16> first{}, expected{};
            const std::span<u8> head(first.data(), std::min<u64>(first.size(), length_here));
            read(address, head);
            content.render(static_cast<s64>(stream), {expected.data(), head.size()});
            if (!std::ranges::equal(head, std::span(expected.data(), head.size())) ||
                !surroundings_.memory.holds(*offset, length_here, here))
                return false;
        } else {
            for (u64 at = 0; at < length_here; at += PIECE) {
                const size_t size = std::min<u64>(PIECE, length_here - at);
                piece.resize(size);
                wanted.resize(size);
                bus().read(address + at, piece);
                content.render(static_cast<s64>(stream + at), wanted);
                if (piece != wanted)
                    return false;
            }
        }
        stream += length_here;
        if (stream == count)
            break;
    }
    return true;
}

} // namespace sim
