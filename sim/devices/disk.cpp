/*
 * Keeps a drive's blocks in an image, with a volatile write cache laid over it. begin counts a
 * command and picks the fault it meets but moves no data; read and write do that through a
 * DataPort. Cached data sits in `cached_` at the same offsets as on the medium, and `cache_` lists
 * the runs that are held, until flush writes them out or lose_power drops them. Reads prefer the
 * cache, so a spoiled block counts as readable for as long as the cache holds it.
 */
#include "sim/devices/disk.h"

#include <algorithm>

namespace sim {
namespace {

// A flush moves the whole pages of a run at least this long onto the medium instead of copying them. Each move can
// leave the image in one more piece in the host's memory map, which a long run is worth.
constexpr u64 MOVE_AT_LEAST = (u64{1} << 20) / BLOCK_SIZE;

Pages open_image(const DiskOptions& options)
{
    std::error_code absent;
    // An image that cannot be sized, or holds less than one block, takes its size from the
    // options. A trailing part of a block is not counted: 1300 bytes make 2 blocks.
    u64 blocks = options.image.empty() ? 0 : std::filesystem::file_size(options.image, absent) / BLOCK_SIZE;
    if (absent || blocks == 0)
        blocks = options.blocks;
    if (blocks == 0 || blocks > u64{1} << 48)
        throw std::invalid_argument("a drive has between 1 and 2^48 blocks");
    if (options.image.empty())
        return {blocks * BLOCK_SIZE, Pages::Private};
    return {blocks * BLOCK_SIZE, options.image};
}

bool is_power_of_two(u32 value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

void check_identity(const DiskIdentity& identity)
{
    if (identity.model.size() > 40 || identity.firmware.size() > 8 || identity.serial.size() > 20)
        throw std::invalid_argument("a drive's model has at most 40 characters, its firmware 8, its serial number 20");
    if (identity.rpm && !is_reportable_rotation_rate(*identity.rpm))
        throw std::invalid_argument("a rotation rate is 0 (not reported), 1 (not rotating) or 1025 to 65534");
    if (identity.queue_depth > 32)
        throw std::invalid_argument("a drive queues at most 32 commands");
    const u32 logical = identity.logical_block;
    const u32 physical = identity.physical_block;
    if (!is_power_of_two(logical) || logical < BLOCK_SIZE || logical > 4096)
        throw std::invalid_argument("a logical block has 512, 1024, 2048 or 4096 bytes");
    if (!is_power_of_two(physical) || physical < logical || physical > 16 * logical)
        throw std::invalid_argument("a physical block is a power of two from 1 to 16 logical blocks");
}

} // namespace

template <typename Runs>
auto Disk::first_run_after(Runs& cache, u64 block)
{
    // The run that holds `block` starts at or before it, so it is the one before the upper bound.
    // With runs 10-20 and 30-40, block 15 gives 10-20, while block 20 gives 30-40, because an end
    // is exclusive.
    auto run = cache.upper_bound(block);
    if (run != cache.begin() && end_of(*std::prev(run)) > block)
        --run;
    return run;
}

Disk::Disk(std::string name, const DiskOptions& options)
    : name_(std::move(name)), solid_state_(options.solid_state), moves_no_data_(options.moves_no_data),
      interface_(options.interface), identity_(options.identity), image_(open_image(options)),
      write_cache_enabled_(identity_.write_cache_on)
{
    check_identity(identity_);
    image_.ask_for_huge_pages();
    if (blocks() < identity_.logical_block / BLOCK_SIZE)
        throw std::invalid_argument("drive " + name_ + " is smaller than one logical block of " +
                                    std::to_string(identity_.logical_block) + " bytes");
}

// The FNV-1a hash of the name, so that names of any length give different numbers.
std::string Disk::serial_number() const
{
    if (!identity_.serial.empty())
        return identity_.serial;
    u64 hash = 0xCBF29CE484222325;
    // The cast keeps a negative char from being sign-extended into the upper bits of the hash.
    for (char character : name_)
        hash = (hash ^ static_cast<u8>(character)) * 0x100000001B3;
    char text[21];
    std::snprintf(text, sizeof(text), "SN%016llX", hash);
    return text;
}

std::span<u8> Disk::raw(u64 block, u64 count)
{
    // Subtracting instead of adding keeps a huge count from wrapping around. No blocks at the very
    // end of the drive are a valid, empty range, which read may ask for last.
    if (block > blocks() || count > blocks() - block)
        throw std::out_of_range("drive " + name_ + " has only " + std::to_string(blocks()) + " blocks");
    return image_.bytes().subspan(block * BLOCK_SIZE, count * BLOCK_SIZE);
}

void Disk::spoil(u64 block, u64 count)
{
    // Called only for its range check, which throws before anything has changed. The cached copy
    // must go too, or first_unreadable would still take the blocks for readable.
    raw(block, count);
    uncache(block, count);
    for (u64 i = 0; i < count; i++)
        unreadable_.insert(block + i);
}

// What the cache holds is read from there.
std::optional<u64> Disk::first_unreadable(u64 block, u64 count) const
{
    for (auto bad = unreadable_.lower_bound(block); bad != unreadable_.end() && *bad < block + count; ++bad) {
        const auto run = first_run_after(cache_, *bad);
        if (run == cache_.end() || run->first > *bad)
            return *bad;
    }
    return std::nullopt;
}

void Disk::fail_next(DiskFault fault, u32 times, std::optional<DiskOperation> operation,
                     std::optional<BlockRange> blocks)
{
    if (blocks && blocks->count == 0)
        throw std::invalid_argument("a fault on blocks needs at least one of them");
    faults_.insert(faults_.end(), times, {fault, operation, blocks});
}

void Disk::fail_nth(u64 nth, DiskFault fault, ReportedError registers)
{
    if (nth == 0)
        throw std::invalid_argument("commands are counted from 1");
    // begin raises `begun_` before it looks here, so an `nth` of 1 is the very next command.
    counted_faults_[begun_ + nth] = {fault, registers};
}

std::optional<MetFault> Disk::begin(const DiskCommand& command)
{
    begun_++;
    if (tracing)
        trace.push_back(command);
    std::optional<MetFault> counted;
    // A counted fault is used up by its command even when the drive hangs. It also goes before the
    // pending faults, which then stay queued for a later command.
    if (auto found = counted_faults_.find(begun_); found != counted_faults_.end()) {
        counted = found->second;
        counted_faults_.erase(found);
    }
    if (hung)
        return MetFault{DiskFault::Hang, {}};
    if (counted)
        return counted;
    auto addressed = [&](const BlockRange& blocks) {
        return command.block < blocks.block + blocks.count && blocks.block < command.block + command.count;
    };
    auto found = std::ranges::find_if(faults_, [&](const PendingFault& pending) {
        return pending.operation.value_or(command.operation) == command.operation &&
               (!pending.blocks || addressed(*pending.blocks));
    });
    if (found == faults_.end())
        return std::nullopt;
    MetFault met = {.fault = found->fault, .registers = {}};
    // The first block in both ranges: a command on 8-16 that meets a fault on 15-19 names 15, one
    // on 16-24 names 16.
    if (found->blocks)
        met.block = std::max(command.block, found->blocks->block);
    faults_.erase(found);
    return met;
}

void Disk::read(u64 block, u32 count, DataPort& port)
{
    if (moves_no_data_)
        return port.pass_to_host(size_t{count} * BLOCK_SIZE);
    const u64 end = block + count;
    // Medium and cache take turns, in block order, since the port only goes forward. Reading 0-10
    // with a run 4-6 sends 0-4 from the medium, 4-6 from the cache and, after the loop, 6-10 from
    // the medium.
    for (auto run = first_run_after(cache_, block); run != cache_.end() && run->first < end; ++run) {
        if (run->first > block)
            port.to_host(raw(block, run->first - block));
        const u64 from = std::max(block, run->first);
        const u64 to = std::min(end, end_of(*run));
        port.to_host(cached(from, to - from));
        block = to;
    }
    port.to_host(raw(block, end - block));
}

void Disk::write(u64 block, u32 count, DataPort& port, PowerSupply& power, Random& random)
{
    // The count runs over all drives that share the supply. It is raised before the comparison, so
    // the first write is number 1.
    const bool cut_short = ++power.writes == power.cut_at_write;
    if (cut_short)
        count = static_cast<u32>(random.below(count + 1));

    if (moves_no_data_) {
        port.pass_from_host(size_t{count} * BLOCK_SIZE);
        cure(block, count);
    } else if (write_cache_enabled_) {
        // Blocks already cached take the new data in their run; each stretch between runs becomes a run, whose
        // blocks read as zeros until the data arrives.
        const u64 first = block;
        const u64 end = block + count;
        // Unreadable blocks are not cured here but when they are flushed: if the power fails
        // first, the medium still has its flaw. Writing 2-8 over a run 4-6 adds 2-4, fills 4-6 in
        // place and adds 6-8; join_neighbours then makes them one run 2-8.
        auto run = first_run_after(cache_, block);
        while (block < end) {
            u64 to = 0;
            if (run != cache_.end() && run->first <= block) {
                to = std::min(end, end_of(*run));
                ++run;
            } else {
                to = run == cache_.end() ? end : std::min(end, run->first);
                cache_.emplace_hint(run, block, to);
            }
            port.from_host(cached(block, to - block));
            block = to;
        }
        join_neighbours(first, end);
    } else {
        port.from_host(raw(block, count));
        cure(block, count);
    }
    // The cut comes last because it does not return: whatever part of the data got through must be
    // in its place by then.
    if (cut_short)
        power.cut();
}

void Disk::flush()
{
    for (const auto& [block, end] : cache_)
        write_out(block, end);
    // forget zeroes the cached data, so it may only follow write_out. The runs themselves are
    // cleared after both loops, which walk them.
    for (const auto& [block, end] : cache_) {
        cure(block, end - block);
        forget(block, end);
    }
    cache_.clear();
}

void Disk::enable_write_cache(bool enabled)
{
    // A write with the cache off goes straight to the medium without looking at the runs. One left
    // behind would hide the new data from reads, and a later flush would put old data over it.
    if (!enabled)
        flush();
    write_cache_enabled_ = enabled;
}

void Disk::lose_power()
{
    // `unreadable_` stays as it is, so a spoiled block whose new data was only in the cache is
    // unreadable again.
    for (const auto& [block, end] : cache_)
        forget(block, end);
    cache_.clear();
    write_cache_enabled_ = identity_.write_cache_on;
}

void Disk::erase(std::span<const u8> pattern)
{
    for (const auto& [block, end] : cache_)
        forget(block, end);
    cache_.clear();
    unreadable_.clear();
    const std::span<u8> medium = image_.bytes();
    image_.clear(0, medium.size());
    // An empty pattern passes this test as well, which keeps the remainder below from dividing by
    // zero.
    if (moves_no_data_ || std::ranges::all_of(pattern, [](u8 byte) { return byte == 0; }))
        return;
    for (size_t offset = 0; offset < medium.size(); offset++)
        medium[offset] = pattern[offset % pattern.size()];
}

// A block that can still be read takes its data along, as SBC asks; one that cannot be read gets the drive's own
// data, here zeros.
void Disk::reassign(u64 block, u64 count)
{
    raw(block, count);
    for (u64 b = block; b < block + count; b++) {
        // A spoiled block that the cache holds is passed over: its data is good, and the next
        // flush cures it.
        if (!first_unreadable(b, 1))
            continue;
        uncache(b, 1);
        std::ranges::fill(raw(b, 1), 0);
        cure(b, 1);
    }
}

std::span<u8> Disk::cached(u64 block, u64 count)
{
    // The same size as the image, so that a block has one offset in both, and private, since take
    // moves pages only between private mappings.
    if (!cached_) {
        cached_ = std::make_unique<Pages>(image_.bytes().size(), Pages::Private);
        cached_->ask_for_huge_pages();
    }
    return cached_->bytes().subspan(block * BLOCK_SIZE, count * BLOCK_SIZE);
}

// Runs that touch become one, from a run that ends at `block` on to one that starts at `end`.
void Disk::join_neighbours(u64 block, u64 end)
{
    // first_run_after skips a run that ends exactly at `block`, hence the step back. After 4-8 is
    // written next to 0-4, the walk starts at 0-4 and makes it 0-8. No data moves, as each block
    // already lies at its own place.
    auto run = first_run_after(cache_, block);
    if (run != cache_.begin() && end_of(*std::prev(run)) == block)
        --run;
    while (run != cache_.end() && run->first <= end) {
        const auto next = std::next(run);
        if (next == cache_.end() || next->first != end_of(*run)) {
            run = next;
            continue;
        }
        run->second = end_of(*next);
        cache_.erase(next);
    }
}

// Puts a run on the medium.
void Disk::write_out(u64 block, u64 end)
{
    const u64 count = end - block;
    const std::span<const u8> from = cached(block, count);
    const std::span<u8> to = raw(block, count);
    const std::span<u8> moved =
        count >= MOVE_AT_LEAST ? image_.take(*cached_, block * BLOCK_SIZE, to.size()) : std::span<u8>{};
    // What lies before and after the moved pages is copied. With 4096-byte pages, 2048 blocks from
    // block 1 on have a head of 3584 bytes and 512 bytes after the tail offset. When nothing
    // moved, both offsets are the full size and the first copy does it all.
    const size_t head = moved.empty() ? to.size() : static_cast<size_t>(moved.data() - to.data());
    const size_t tail = moved.empty() ? to.size() : head + moved.size();
    std::copy(from.begin(), from.begin() + static_cast<ptrdiff_t>(head), to.begin());
    std::copy(from.begin() + static_cast<ptrdiff_t>(tail), from.end(), to.begin() + static_cast<ptrdiff_t>(tail));
}

// Forgets what the cache holds of those blocks; a run that reaches past either end keeps the rest.
void Disk::uncache(u64 block, u64 count)
{
    const u64 end = block + count;
    auto run = first_run_after(cache_, block);
    while (run != cache_.end() && run->first < end) {
        // Both ends are read before the erase, which invalidates the run. Dropping 3-5 from a run
        // 0-10 leaves 0-3 and 5-10.
        const u64 first = run->first;
        const u64 last = end_of(*run);
        forget(std::max(first, block), std::min(last, end));
        run = cache_.erase(run);
        if (first < block)
            cache_.emplace(first, block);
        if (last > end)
            run = cache_.emplace_hint(run, end, last);
    }
}

// The cache's memory of blocks that have left it reads as zeros again, ready for blocks that come new.
void Disk::forget(u64 block, u64 end)
{
    // `cached_` exists whenever a run does, because the write that adds the first run creates it.
    cached_->clear(block * BLOCK_SIZE, (end - block) * BLOCK_SIZE);
}

void Disk::cure(u64 block, u64 count)
{
    unreadable_.erase(unreadable_.lower_bound(block), unreadable_.lower_bound(block + count));
}

} // namespace sim
