// RAID 1, RAID 1+0 and the N-way mirror: the positions of the copies, the choice of the copy that serves a read, and
// the mapper, which sends a read to one copy and a write to every copy.
//
// The read history is shared by every task that maps, and those run on processors of their own: the last-read ends and
// last-used flags are stored and looked at without a lock, and the ring of recent start blocks changes inside the
// firmware-wide section, while the choice looks at its average without it.
#include "raid/mirror.h"

#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/host_copy.h"
#include "core/schedule.h"
#include "core/send.h"
#include "hal_norvik/dma.h"
#include "os/atomic.h"
#include "os/section.h"
#include "raid/geometry.h"
#include "raid/mapped_request.h"
#include "raid/raid_api.h"
#include "resource/io_path.h"
#include "ris/ris.h"
#include "util/bits.h"

namespace {

raid_operations raid_1_api;

// ---- Read history, by drive ----

constexpr u32 RECENT_READS = 32;
// Equal to RECENT_READS, so that the sum of the ring is already the average start block, with no
// division: 32 reads at block 3200 give 32 entries of 100 and a sum of 3200. Changing one constant
// alone would break this.
constexpr u32 RECENT_READ_GRAIN = 32; // a ring entry is a start block divided by this
constexpr u32 SEQUENTIAL_LOAD_ALLOWANCE = 4;
constexpr u32 NEAR_LOAD_ALLOWANCE = 1;
constexpr u32 SOLID_STATE_LOAD_WEIGHT = 8;

// Indexed by the number of the drive that serves a copy, so a replacement has a history of its
// own. Blocks count from the start of the unit's data area.
struct read_history {
    unlocked<u64> last_read_end[MAX_DRIVES];
    u32 recent_starts[MAX_DRIVES][RECENT_READS];
    u32 ring_index[MAX_DRIVES];
    unlocked<u32> recent_average[MAX_DRIVES]; // changed inside the section, looked at without it
    unlocked<u32> last_used[MAX_DRIVES];
};

read_history history;

// An estimate, as the counters may change while they are looked at. A disk weighs its number of
// commands; a solid-state drive with 2 commands weighs 8 * 2 + 8 = 24, and an idle one 8.
u32 drive_load(u8 drive)
{
    const drive_dispatch& dispatch = pdd[drive];
    const u32 load = dispatch.queued + read_unlocked(dispatch.outstanding);
    return drive_params[drive].is_solid_state() ? SOLID_STATE_LOAD_WEIGHT * load + SOLID_STATE_LOAD_WEIGHT : load;
}

bool readable(u32 position, const unit_config& layout)
{
    return drive_state_unlocked(layout, raid1_effective_drive(position, layout)) == DRIVE_OK;
}

bool may_read(u32 position, const unit_config& layout)
{
    return (IoPathVars.diags_options & DIAG_IGNORE_FAILED_MEMBERS) || readable(position, layout);
}

// The position that the diagnostic options force, or NO_POSITION.
u32 forced_position(u32 position, const unit_config& layout)
{
    // With both options set the second copy wins. NO_POSITION hands the choice back to the
    // balancer, also when the forced copy does not exist or may not be read.
    const u32 options = IoPathVars.diags_options;
    if (!(options & (DIAG_READ_FIRST_COPY | DIAG_READ_SECOND_COPY)))
        return NO_POSITION;
    u32 forced = position;
    if ((options & DIAG_READ_SECOND_COPY) && !raid1_next_drive_in_mirror(forced, layout))
        return NO_POSITION;
    return may_read(forced, layout) ? forced : NO_POSITION;
}

void remember_read(u8 drive, u64 block, u32 count)
{
    history.last_read_end[drive] = block + count;
    const section_guard guard;
    u32& index = history.ring_index[drive];
    const u32 entry = static_cast<u32>(block) / RECENT_READ_GRAIN;
    // Must come before the store below, as it needs the entry that drops out of the ring. When the
    // new entry is the smaller one, the difference wraps in 32 bits and the addition still lowers
    // the sum by the right amount.
    history.recent_average[drive] += entry - history.recent_starts[drive][index];
    history.recent_starts[drive][index] = entry;
    index = (index + 1) % RECENT_READS;
}

u64 distance(u64 a, u64 b)
{
    return a > b ? a - b : b - a;
}

// The copy chosen for a read of the unit's drives.
u32 choose_copy(u32 position, const mapped_entry& segment, const unit_config& layout)
{
    const bool solid_state = layout.drive_type_mix == MIX_SAS_SSD || layout.drive_type_mix == MIX_SATA_SSD;
    return solid_state ? rr_load_balance(position, layout)
                       : hdd_load_balance(position, segment.block, segment.block_count, layout);
}

// ---- Mapping ----

struct raid1_issue {
    logical_request& request;
    const unit_config& layout;
    bool take_lock;
    // Set whenever the request does not hold the lock itself, so it also applies to a read that
    // takes no lock.
    bool check_lock;
    bool stage;
    bool write;
};

// The copies of a write, each for one more copy of the position, each inserted right behind the first request.
u32 add_write_copies(physical_request& first, u32 position, const raid1_issue& issue)
{
    u32 requests = 1;
    // Each clone goes in front of the earlier ones: with three copies the chain becomes first,
    // third, second. Whatever already followed the first request stays behind them.
    for (u32 copy = position; raid1_next_drive_in_mirror(copy, issue.layout); requests++) {
        physical_request& other = clone_physical_request(first);
        other.drive = issue.layout.drive_list[copy];
        other.sequence = issue.take_lock ? &other : nullptr;
        other.next_request = first.next_request;
        first.next_request = &other;
    }
    return requests;
}

// With `staged`, the caller points the request into its staging buffer instead of the host list.
physical_request& build_segment(const raid1_issue& issue, const mapped_entry& segment, u64 stripe, bool single,
                                bool staged = false)
{
    physical_request& physical = build_physical_request(segment, stripe, issue.layout, issue.request, issue.take_lock);
    if (!staged)
        build_physical_sgl(physical, segment, issue.layout, issue.request, single);
    // A read gets its drive after the command is built. That works because all copies hold the
    // segment at the same block, so the choice changes nothing but the drive.
    build_cdb(issue.request.command, physical, physical.block, segment.block_count, 0);
    if (!issue.write)
        physical.drive = issue.layout.drive_list[choose_copy(segment.drive, segment, issue.layout)];
    return physical;
}

void sched_one_stripe_raid1(const mapped_request& mapped, u64 block, const raid1_issue& issue)
{
    // Each segment is scheduled as a chain of its own and locks just its own logical range. With
    // 128-block strips on 3 members, 200 blocks from block 800 give segments of 96 and 104 blocks,
    // with ranges from 800 and 896.
    u64 stripe = block;
    for (u32 i = 0; i < mapped.drive_count; i++) {
        const mapped_entry& segment = mapped.entries[i];
        physical_request& physical = build_segment(issue, segment, stripe, true);
        // The count matches the requests in the chain: one for a read, one per copy for a write.
        physical.unlock_count = 1;
        if (issue.write) {
            add_write_copies(physical, segment.drive, issue);
            physical.unlock_count = issue.layout.mirror_copies;
        }
        physical.stripe_operation = issue.take_lock;
        stripe += segment.block_count;
        schedule_drive_request(physical, issue.check_lock);
    }
}

// Host data staged once in controller memory, which every request of the chunk then reads.
struct staged_chunk {
    u8* buffer;
    xrram_desc* descriptor;
    u32 sg_offset; // blocks
};

staged_chunk stage_chunk(const raid1_issue& issue, physical_request& first, u32 chunk_blocks, u32 sg_offset, u32 users)
{
    staged_chunk staged = {nullptr, nullptr, sg_offset};
    staged.buffer = XRRAM_Alloc(chunk_blocks, &staged.descriptor, users);
    // The copy need not be finished on return. Its status goes to the request passed in, which
    // must therefore be the first of the chunk's chain.
    MEM_SGHostCopy(issue.request, dma_address(staged.buffer), chunk_blocks * SECTOR_SIZE, sg_offset * SECTOR_SIZE,
                   COPY_FROM_HOST | COPY_ASYNC, &first.wcxc_transfer_status);
    return staged;
}

void point_into_stage(physical_request& physical, const mapped_entry& segment, const staged_chunk& staged)
{
    physical.transfer.buffer_index = staged.descriptor;
    // Segment offsets count from the start of the host data, but the buffer starts at the chunk,
    // so the chunk's offset is taken off: 4224 in a chunk that starts at 4096 is 128 blocks in.
    physical.transfer.set_buffer(staged.buffer + (segment.sg_offset - staged.sg_offset) * SECTOR_SIZE,
                                 segment.block_count * SECTOR_SIZE);
}

// All requests of the chunk form one chain with one lock range, from the chunk's first block over
// its whole length. A member's range can cross rows here, so its logical blocks lie between those
// of the others and make no single range to lock.
void sched_multi_stripe_raid1(const mapped_request& mapped, u64 block, u32 chunk_blocks, u32 sg_offset,
                              const raid1_issue& issue)
{
    if (mapped.drive_count == 0)
        return;
    const u32 copies = issue.write ? issue.layout.mirror_copies : 1;
    const u32 unlock = mapped.drive_count * copies;
    physical_request* head = nullptr;
    physical_request* tail = nullptr;
    staged_chunk staged = {};

    for (u32 i = 0; i < mapped.drive_count; i++) {
        const mapped_entry& segment = mapped.entries[i];
        physical_request& physical = build_segment(issue, segment, block, false, issue.stage);
        physical.stripe_length = chunk_blocks;
        if (issue.stage) {
            // The request staged with becomes the head of the chain. Staging comes before the
            // copies are made, so that the clones already point into the buffer.
            if (i == 0)
                staged = stage_chunk(issue, physical, chunk_blocks, sg_offset, unlock);
            point_into_stage(physical, segment, staged);
        }
        // Copies made after the transfer has started do not wait for it: only the first request's record counts.
        if (issue.write)
            add_write_copies(physical, segment.drive, issue);
        (tail == nullptr ? head : tail->next_request) = &physical;
        // With copies behind it the request does not end the chain, so the tail moves on to the
        // last of them before another segment is linked.
        tail = &physical;
        while (tail->next_request != nullptr)
            tail = tail->next_request;
    }
    head->stripe_operation = issue.take_lock;
    head->unlock_count = static_cast<u8>(unlock);
    schedule_drive_request(*head, issue.check_lock);
}

void issue_chunk(const mapped_request& mapped, u64 block, u32 length, u32 sg_offset, const raid1_issue& issue)
{
    // Staging takes the chained path even within one row, because that is the path that fills the
    // buffer.
    if (mapped.one_stripe && !issue.stage)
        sched_one_stripe_raid1(mapped, block, issue);
    else
        sched_multi_stripe_raid1(mapped, block, length, sg_offset, issue);
}

bool staged_write(const logical_request& request, bool write)
{
    const bool staging_on = global_ris != nullptr && (global_ris->ctlr.misc_cfg_flags & MSCF_STAGE_MIRROR_WRITES);
    return write && (request.request_type & REQ_HOST_BUFFERS) && staging_on;
}

bool raid1_drive_redundancy_impl(u32 drive, const unit_config& layout)
{
    const u32 own = drive_from_physical_drive(drive, layout);
    if (own == NO_POSITION || layout.primary_drive_count == 0)
        return false;
    for (u32 copy = own % layout.primary_drive_count;;) {
        // The drive's own position does not count. One other copy with a good member or a good
        // replacement is enough.
        if (copy != own) {
            const u8 member = layout.drive_list[copy];
            if (drive_state_unlocked(layout, member) == DRIVE_OK ||
                drive_state_unlocked(layout, read_unlocked(layout.replacement_map[member])) == DRIVE_OK)
                return true;
        }
        if (!raid1_next_drive_in_mirror(copy, layout))
            return false;
    }
}

} // namespace

// ---- Positions ----

bool raid1_next_drive_in_mirror(u32& position, const unit_config& layout)
{
    // The copies of a position lie primary_drive_count apart: with 3 primaries among 6 drives, 1
    // leads to 4 and then to 7, past the end. The position moves even when the answer is false, so
    // a caller that goes on must set it again. With 0 primaries it would never advance, hence the
    // test.
    position += layout.primary_drive_count;
    return layout.primary_drive_count != 0 && position < layout.physical_drive_count;
}

u32 raid1_primary_drive(u32 position, const unit_config& layout)
{
    return position % layout.primary_drive_count;
}

u8 primary_drive_idx_to_nth_mirror_without_spare(u32 position, u32 n, const unit_config& layout)
{
    // The caller must keep the sum within the drive list; n = 0 gives the primary itself.
    return layout.drive_list[position + n * layout.primary_drive_count];
}

u8 primary_drive_to_nth_mirror_without_spare(u8 drive, u32 n, const unit_config& layout)
{
    for (u32 position = 0; position < layout.primary_drive_count; position++) {
        if (layout.drive_list[position] == drive)
            return primary_drive_idx_to_nth_mirror_without_spare(position, n, layout);
    }
    return NO_REBUILD_DRIVE;
}

u8 raid1_effective_drive(u32 position, const unit_config& layout)
{
    const u8 member = layout.drive_list[position];
    const u8 replacement = read_unlocked(layout.replacement_map[member]);
    // A good replacement wins even beside a good member, and the replacement is also the answer
    // when neither is good.
    const bool member_serves =
        drive_state_unlocked(layout, member) == DRIVE_OK && drive_state_unlocked(layout, replacement) != DRIVE_OK;
    return member_serves ? member : replacement;
}

bool raid1_drive_redundancy(u32 drive, const unit_config& layout)
{
    return raid1_drive_redundancy_impl(drive, layout);
}

bool raid1_pba_to_lba(const unit_config& layout, u32 position, u64 physical_block, u64& logical_block)
{
    const u64 strip = layout.distribution_factor;
    // The mask needs a strip size that is a power of two. With 128-block strips and 3 primaries,
    // 360 blocks into the data area is 104 blocks into a strip. Position 4 mirrors position 1, so
    // 128 + 104 is added to the logical block of the stripe.
    const u64 in_strip = (physical_block - layout.drive_offset) & (strip - 1);
    logical_block = map_physical_block_to_stripe_logical_block(physical_block, layout) +
                    (position % layout.primary_drive_count) * strip + in_strip;
    return true;
}

// ---- Read balancing ----

u32 hdd_load_balance(u32 position, u64 block, u32 count, const unit_config& layout)
{
    const u32 forced = forced_position(position, layout);
    if (forced != NO_POSITION)
        return forced;

    u32 least = NO_POSITION;
    u32 least_load = 0;
    u32 sequential = NO_POSITION;
    u32 sequential_load = 0;
    for (u32 copy = position;;) {
        if (may_read(copy, layout)) {
            const u8 drive = raid1_effective_drive(copy, layout);
            const u32 load = drive_load(drive);
            if (least == NO_POSITION || load <= least_load) {
                least = copy;
                least_load = load;
            }
            if (history.last_read_end[drive] == block) {
                sequential = copy;
                sequential_load = load;
            }
        }
        if (!raid1_next_drive_in_mirror(copy, layout))
            break;
    }
    if (least == NO_POSITION)
        return position;

    u32 chosen = least;
    // A copy on which this read continues the last one may carry up to 4 more load than the least:
    // with a least load of 2 it is taken at 6, but at 7 the least loaded copy serves. Distance
    // plays no part in either case.
    if (sequential != NO_POSITION) {
        if (sequential_load <= least_load + SEQUENTIAL_LOAD_ALLOWANCE)
            chosen = sequential;
    } else {
        // No copy continues a read, so the one whose recent average is nearest to the block is
        // taken, among those at most 1 above the least load. Loads are looked at afresh and may
        // have grown; if no copy passes, the least loaded one stays chosen.
        u64 nearest = ~u64{0};
        for (u32 copy = position;;) {
            if (may_read(copy, layout)) {
                const u8 drive = raid1_effective_drive(copy, layout);
                const u64 apart = distance(history.recent_average[drive], block);
                if (drive_load(drive) <= least_load + NEAR_LOAD_ALLOWANCE && apart < nearest) {
                    nearest = apart;
                    chosen = copy;
                }
            }
            if (!raid1_next_drive_in_mirror(copy, layout))
                break;
        }
    }
    // Recorded at the choice, before the read is issued, so that a read following on from this one
    // can already find its copy.
    remember_read(raid1_effective_drive(chosen, layout), block, count);
    return chosen;
}

u32 rr_load_balance(u32 position, const unit_config& layout)
{
    const u32 forced = forced_position(position, layout);
    if (forced != NO_POSITION)
        return forced;

    u32 copies = 0;
    u32 flagged = NO_POSITION;
    for (u32 copy = position;; copies++) {
        if (flagged == NO_POSITION && history.last_used[raid1_effective_drive(copy, layout)] != 0)
            flagged = copy;
        if (!raid1_next_drive_in_mirror(copy, layout)) {
            copies++;
            break;
        }
    }
    if (flagged == NO_POSITION) {
        history.last_used[raid1_effective_drive(position, layout)] = 1;
        return position;
    }

    history.last_used[raid1_effective_drive(flagged, layout)] = 0;
    u32 next = flagged;
    // The other copies are tried once each, starting after the flagged one and wrapping at the
    // end. With copies at 1, 4 and 7 and the flag on 4, the order is 7, then 1.
    for (u32 tried = 1; tried < copies; tried++) {
        if (!raid1_next_drive_in_mirror(next, layout))
            next = position;
        if (may_read(next, layout)) {
            history.last_used[raid1_effective_drive(next, layout)] = 1;
            return next;
        }
    }
    // No other copy may be read, so the flag goes back and the turn stays where it was.
    history.last_used[raid1_effective_drive(flagged, layout)] = 1;
    return flagged;
}

u32 ssd_load_balance(u32 position, const unit_config& layout)
{
    const u32 forced = forced_position(position, layout);
    if (forced != NO_POSITION)
        return forced;

    // Goes by load alone and leaves the history untouched. On equal loads the earlier copy stays,
    // and without a readable copy the position passed in is returned.
    u32 least = position;
    u32 least_load = ~u32{0};
    for (u32 copy = position;;) {
        if (readable(copy, layout)) {
            const u32 load = drive_load(raid1_effective_drive(copy, layout));
            if (load < least_load) {
                least = copy;
                least_load = load;
            }
        }
        if (!raid1_next_drive_in_mirror(copy, layout))
            return least;
    }
}

void reset_mirror_read_history()
{
    // Ring and average must be cleared together: the average is kept up by taking out the entry
    // that is replaced, so a leftover ring would falsify it.
    history = {};
}

// ---- Mapping ----

void multiblock_mapper_raid1(logical_request& request, unit_config& layout)
{
    const bool write = request.command == BMIC_WRITE;
    const bool holds_lock = request.request_type & REQ_HOLDS_STRIPE_LOCK;
    const bool expanding_here = expansion_running_on(request.unit);
    const u32 members = layout.primary_drive_count;
    const raid1_issue issue = {
        .request = request,
        .layout = layout,
        .take_lock = !holds_lock && (write || expanding_here),
        .check_lock = !holds_lock,
        .stage = staged_write(request, write),
        .write = write,
    };

    // A long read is spread over the copies. A chunk is never empty, however few blocks a row holds.
    const bool long_read = !write && request.block_count > layout.blocks_per_row;
    // With 2 copies and 384 blocks a row, a read of 1000 blocks goes out as two chunks of 500, and
    // a copy is chosen for each segment of each chunk.
    const u32 base = long_read ? request.block_count / max<u32>(layout.mirror_copies, 1) : request.block_count;
    u32 chunk =
        base <= members * CHUNK_BLOCKS_PER_MEMBER + CHUNK_SLACK_PER_MEMBER ? base : members * CHUNK_BLOCKS_PER_MEMBER;
    if (issue.stage)
        chunk = min(chunk, max_safe_parity_stripe_blocks);
    chunk = max<u32>(chunk, 1);
    const u32 per_segment = write ? layout.mirror_copies : 1;
    mapped_request mapped;

    if (request.block_count <= chunk) {
        map_logical_request(mapped, request.block, request.block_count, 0, layout);
        // Must be set before anything is issued, since completions count against it.
        request.physical_count = mapped.drive_count * per_segment;
        issue_chunk(mapped, request.block, request.block_count, 0, issue);
        return;
    }

    // The count cannot reach 0 before the last chunk has been counted in. Once it has, the request may end and be
    // reused at any time, so the loop reads nothing of it after issuing the last chunk.
    request.physical_count = ~u32{0};
    u32 total = 0;
    const u32 slack = members * CHUNK_SLACK_PER_MEMBER;
    const u32 count = request.block_count;
    const u64 first = request.block;
    for (u32 done = 0; done < count;) {
        // An unstaged write of 6180 blocks on 3 members has a chunk of 3072 and a slack of 48.
        // After the first chunk 3108 blocks remain, 36 more than a chunk, so the second chunk
        // takes them all.
        const u32 remaining = count - done;
        // The first chunk has the chunk size; a later one takes all that is left when little would remain after it.
        const u32 length = done != 0 && (remaining <= chunk || remaining - chunk <= slack) ? remaining : chunk;
        const u64 start = first + done;
        map_logical_request(mapped, start, length, done, layout);
        total += mapped.drive_count * per_segment;
        // Until now the count ran down from ~0, that is -1. With 18 requests in all and 5 already
        // finished it stands at -6, and adding 18 + 1 leaves the 13 still to come. The addition is
        // atomic because requests of earlier chunks may finish meanwhile.
        if (length == remaining)
            OS_AtomicDwordExchangeAdd(&request.physical_count, static_cast<s32>(total + 1));
        issue_chunk(mapped, start, length, done, issue);
        done += length;
    }
}

void init_raid_1(raid_operations& row)
{
    // init_raid runs this for both the RAID 1 and the N-way row, so these operations must work for
    // more than two copies.
    raid_1_api = {
        .no_req_mapper = no_req_multiblock_mapper,
        .request_mapper = multiblock_mapper_raid1,
        .unit_state = unit_state_raid1,
        .regen_logical_request = regen_request_raid1,
        .regen_sector = regen_sector_raid1,
        .rebuild_init = rebuild_init_raid1,
        .rebuild_iteration = rebuild_iteration_raid1,
        .surface_iteration = surface_iteration_raid1,
        .drive_redundancy = raid1_drive_redundancy,
        .pba_to_lba = raid1_pba_to_lba,
    };
    row = raid_1_api;
}
