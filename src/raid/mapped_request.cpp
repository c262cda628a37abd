// Splits a logical range of a striped unit into one range on each member, and builds the physical requests for them.
// Nothing here takes a lock or keeps state between calls.
#include "raid/mapped_request.h"

#include "bkgnd/expansion.h"
#include "bkgnd/rebuild.h"
#include "core/scatter_gather.h"
#include "log/log.h"
#include "platform/string.h"
#include "raid/geometry.h"
#include "raid/mirror.h"
#include "raid/raid_api.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "util/bits.h"

namespace {

// Where a logical block lies inside its stripe row.
struct row_place {
    u64 row_start;    // on each member, from the start of the data area
    u32 position;     // of the strip that holds it
    u32 strip_offset; // inside that strip
};

// The strip size must be a power of two, as the position comes from a shift. With strips of 128
// blocks on 3 members (384 a row), block 1000 is in row 2, 232 blocks in: position 1, strip offset
// 104, row_start 256.
row_place place_in_row(u64 block, const unit_config& layout)
{
    const u32 strip = layout.distribution_factor;
    const u64 row = block / layout.blocks_per_row;
    const u32 in_row = static_cast<u32>(block % layout.blocks_per_row);
    const u32 position = in_row >> strip_shift(layout);
    return {row * strip, position, in_row - position * strip};
}

// A lone member holds its strips back to back, so a range of whatever length is one piece there.
// The sum is taken in 64 bits so that a large count cannot wrap and pass for a short one.
bool ends_in_first_strip(const row_place& place, u32 count, const unit_config& layout)
{
    return layout.primary_drive_count == 1 || place.strip_offset + u64{count} <= layout.distribution_factor;
}

} // namespace

bool stripe_lock_checking(const logical_request& request)
{
    return request.unit == background_stripe_lock_unit && !(request.request_type & REQ_HOLDS_STRIPE_LOCK);
}

bool expansion_running_on(u8 unit)
{
    return IoPathVars.expand_running && xp.unit == unit;
}

bool takes_own_stripe_lock(const logical_request& request, bool checking)
{
    return checking && (expansion_running_on(request.unit) || request.command == BMIC_WRITE);
}

u64 host_address_mode(u32 request_type)
{
    return request_type & REQ_BUS_ADDRESSES ? SG_ALL_BUS_ADDRESSES : 0;
}

// With 128-block strips on 3 members, 500 blocks from block 1000 start at position 1 with 24
// blocks at member block 360. Position 2 gets 128 at block 256, and position 0 gets 128 at block
// 384, one row on. The 220 blocks left go round again, 128 to position 1 and 92 to position 2, for
// final counts of 152, 220 and 128.
void map_logical_request(mapped_request& mapped, u64 block, u32 count, u32 sg_offset, const unit_config& layout)
{
    const u32 strip = layout.distribution_factor;
    const u32 members = layout.primary_drive_count;
    row_place place = place_in_row(block, layout);

    mapped.drive_count = 1;
    mapped.one_stripe = true;
    mapped_entry& first = mapped.entries[0];
    first = {.drive = place.position, .block = place.row_start + place.strip_offset, .sg_offset = sg_offset};
    if (ends_in_first_strip(place, count, layout)) {
        first.block_count = first.initial_strip = count;
        return;
    }
    first.block_count = first.initial_strip = strip - place.strip_offset;
    u32 remaining = count - first.block_count;

    // One strip to each member that follows, until every member has a range.
    while (mapped.drive_count < members && remaining > 0) {
        const mapped_entry& previous = mapped.entries[mapped.drive_count - 1];
        mapped_entry& next = mapped.entries[mapped.drive_count++];
        next.drive = previous.drive + 1;
        // Members before the starting position join in the next row, so their ranges begin a strip
        // further along the drive.
        if (next.drive == members) {
            next.drive = 0;
            place.row_start += strip;
            mapped.one_stripe = false;
        }
        next.block = place.row_start;
        next.block_count = min(strip, remaining);
        next.initial_strip = strip;
        next.sg_offset = previous.sg_offset + previous.block_count;
        remaining -= next.block_count;
    }

    // The rest, a strip at a time in member order; each member's range grows on its drive.
    if (remaining > 0)
        mapped.one_stripe = false;
    // Blocks are left here only when every member has an entry, so going round the entries follows
    // the order of the host data. The start addresses stay as they are, since each piece lies
    // straight after the member's previous one.
    for (u32 entry = 0; remaining > 0; entry = (entry + 1) % mapped.drive_count) {
        const u32 piece = min(strip, remaining);
        mapped.entries[entry].block_count += piece;
        remaining -= piece;
    }
}

physical_request& build_physical_request(const mapped_entry& entry, u64 block, const unit_config& layout,
                                         logical_request& logical, bool own_sequence)
{
    // `block` is the address on the drive, while `stripe` and `stripe_length` give a range in the
    // unit's logical blocks. The length starts as this entry's own; the mirror's multi-stripe path
    // widens it to the whole chunk.
    physical_request& request = new_physical_request({.originator_code = ORIG_HOST_IO,
                                                      .logical = &logical,
                                                      .drive = layout.drive_list[entry.drive],
                                                      .block = entry.block + layout.drive_offset,
                                                      .stripe = block,
                                                      .stripe_length = entry.block_count});
    request.sequence = own_sequence ? &request : nullptr;
    return request;
}

void build_physical_sgl(physical_request& request, const mapped_entry& entry, const unit_config& layout,
                        const logical_request& logical, bool single_buffer)
{
    physical_transfer& transfer = request.transfer;
    transfer.buffer_index = nullptr;
    transfer.bytes_to_transfer = entry.block_count * SECTOR_SIZE;
    transfer.host_sg_flags = host_address_mode(logical.request_type);
    // The shortcut makes one element for the whole entry, so the entry's host data must be a
    // single piece; the mirror asks for it only when the range stays within one stripe row. A bit
    // bucket is a marker rather than an address, so no offset may be added to it.
    if (single_buffer && logical.sg_count == 1 && logical.sg[0].address != SG_BIT_BUCKET) {
        transfer.sg[0] = {logical.sg[0].address + u64{entry.sg_offset} * SECTOR_SIZE, transfer.bytes_to_transfer, 0};
        transfer.sg_count = 1;
        return;
    }
    transfer.sg_offset = entry.sg_offset * SECTOR_SIZE;
    build_sg(request, entry.initial_strip, layout.distribution_factor, layout.strip_skip_bytes);
}

drive_ranges* no_req_multiblock_mapper(const unit_config& layout, u64 block, u32 count)
{
    auto* ranges = static_cast<drive_ranges*>(__mem_alloc(MEM_LPRAM, MEM_WAIT, sizeof(drive_ranges)));
    // The arrays are indexed by drive number, not by position, and a drive outside the range keeps
    // a count of 0. The loop below also relies on the zeros to tell that a drive has no start yet.
    vmk_Memset(ranges, 0, sizeof(drive_ranges));

    const u32 strip = layout.distribution_factor;
    const u32 members = layout.primary_drive_count;
    row_place place = place_in_row(block, layout);
    u8 drive = layout.drive_list[place.position];
    ranges->start[drive] = place.row_start + place.strip_offset + layout.drive_offset;
    ranges->count[drive] = ends_in_first_strip(place, count, layout) ? count : strip - place.strip_offset;
    u32 remaining = count - ranges->count[drive];

    // The first piece is already placed, so the step to the next position comes first. Back at a
    // drive that has a count, only the count grows, as the next strip lies right behind.
    for (u32 position = place.position; remaining > 0;) {
        if (++position == members) {
            position = 0;
            place.row_start += strip;
        }
        drive = layout.drive_list[position];
        const u32 piece = min(strip, remaining);
        if (ranges->count[drive] == 0)
            ranges->start[drive] = place.row_start + layout.drive_offset;
        ranges->count[drive] += piece;
        remaining -= piece;
    }

    // The walk filled in the primaries alone. Every further copy holds the same blocks at the same
    // addresses, so it takes over its primary's range, even an empty one.
    if (layout.ft_mode == FT_RAID1 || layout.ft_mode == FT_N_WAY_MIRROR) {
        for (u32 primary = 0; primary < members; primary++) {
            const u8 source = layout.drive_list[primary];
            for (u32 copy = primary; raid1_next_drive_in_mirror(copy, layout);) {
                const u8 mirror = layout.drive_list[copy];
                ranges->start[mirror] = ranges->start[source];
                ranges->count[mirror] = ranges->count[source];
            }
        }
    }
    return ranges;
}

void print_mapped_request(const mapped_request& mapped)
{
    UART_Print("Mapped Request (%p)\n", static_cast<const void*>(&mapped));
    UART_Print("  Drive count = %u\n", mapped.drive_count);
    UART_Print("  One Stripe  = %u\n", mapped.one_stripe ? 1U : 0U);
    // The second bound keeps a drive_count above MAX_DRIVES from reading past the array.
    for (u32 i = 0; i < mapped.drive_count && i < MAX_DRIVES; i++) {
        const mapped_entry& entry = mapped.entries[i];
        UART_Print("  Drive Data %u\n", i);
        UART_Print("    Drive                = D%03u\n", entry.drive);
        UART_Print("    Block Address        = 0x%llx\n", static_cast<unsigned long long>(entry.block));
        UART_Print("    Block Count          = %u\n", entry.block_count);
        UART_Print("    SG Offset            = %u\n", entry.sg_offset);
        UART_Print("    Initial strip offset = %u\n", entry.initial_strip);
    }
}
