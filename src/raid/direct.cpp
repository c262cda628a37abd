// The mapper of a direct-mapped unit ("0-D", "1-D"), whose members follow one another: the unit's first
// `blocks_per_drive` blocks are the first member's, the next the second's, and so on. A mirrored one keeps a copy of
// each member at the positions one copy further on, and a write goes to every copy.
#include "core/scatter_gather.h"
#include "core/schedule.h"
#include "core/send.h"
#include "os/atomic.h"
#include "raid/mapped_request.h"
#include "raid/mirror.h"
#include "raid/raid_api.h"
#include "util/bits.h"

namespace {

void describe_host_data(physical_request& request, const logical_request& logical, u32 byte_offset, u32 bytes)
{
    physical_transfer& transfer = request.transfer;
    transfer.buffer_index = nullptr;
    transfer.host_sg_flags = host_address_mode(logical.request_type);
    if (logical.sg_count == 1 && logical.sg[0].address != SG_BIT_BUCKET) {
        transfer.set_single_element(logical.sg[0].address + byte_offset, bytes);
        return;
    }
    transfer.sg_offset = byte_offset;
    transfer.bytes_to_transfer = bytes;
    build_sg(request, SG_NO_FIRST_STRIP, SG_NO_STRIP, 0);
}

// The same write to each further copy of the member, chained behind the first; the chain releases its lock once
// every copy has completed.
void add_mirror_copies(physical_request& first, u32 position, const unit_config& layout)
{
    u8 copies = 1;
    for (u32 copy = position; raid1_next_drive_in_mirror(copy, layout); copies++) {
        physical_request& other = clone_physical_request(first);
        other.drive = layout.drive_list[copy];
        other.sequence = first.stripe_operation ? &other : nullptr;
        other.next_request = first.next_request;
        first.next_request = &other;
    }
    first.unlock_count = first.stripe_operation ? copies : 0;
}

u32 copies_written(const logical_request& request, const unit_config& layout)
{
    if (request.command != BMIC_WRITE || layout.ft_mode != FT_RAID1)
        return 1;
    u32 copies = 1;
    for (u32 copy = 0; raid1_next_drive_in_mirror(copy, layout);)
        copies++;
    return copies;
}

} // namespace

void direct_mapper(logical_request& request, unit_config& layout)
{
    const u64 per_drive = layout.blocks_per_drive;
    const u32 copies = copies_written(request, layout);
    // The copies of a mirror must take overlapping writes in the same order, or they would come to hold different
    // data: such a write waits for the one before it and locks its range, unless its issuer holds the lock already.
    const bool mirror_write = copies > 1;
    const bool holds_lock = request.request_type & REQ_HOLDS_STRIPE_LOCK;
    const bool checking = mirror_write ? !holds_lock : stripe_lock_checking(request);
    const bool own_lock = mirror_write ? !holds_lock : takes_own_stripe_lock(request, checking);

    u32 position = static_cast<u32>(request.block / per_drive);
    u64 block = request.block % per_drive;
    u32 remaining = request.block_count;
    u32 done = 0;
    request.physical_count = copies;

    while (remaining > 0) {
        const bool reaches_next_member = block + remaining > per_drive;
        const u32 count = reaches_next_member ? static_cast<u32>(per_drive - block) : remaining;
        physical_request& piece = new_physical_request({.originator_code = ORIG_HOST_IO,
                                                        .logical = &request,
                                                        .drive = layout.drive_list[position],
                                                        .block = block + layout.drive_offset,
                                                        .stripe = block,
                                                        .stripe_length = count});
        if (reaches_next_member)
            OS_AtomicDwordExchangeAdd(&request.physical_count, static_cast<s32>(copies));

        describe_host_data(piece, request, done * SECTOR_SIZE, count * SECTOR_SIZE);
        build_cdb(request.command, piece, piece.block, count, 0);
        piece.stripe_operation = own_lock;
        piece.unlock_count = own_lock ? 1 : 0;
        piece.sequence = own_lock ? &piece : nullptr;
        if (copies > 1)
            add_mirror_copies(piece, position, layout);

        schedule_drive_request(piece, checking);
        remaining -= count;
        done += count;
        position++;
        block = 0;
    }
}
