// The mapping that the striping levels share: a logical range split into one contiguous range on each member, and the
// physical requests that carry those ranges, with their part of the host data.
//
// A member's range stays contiguous on its drive however many rows it crosses; in the host buffer its pieces lie a
// strip apart, with `strip_skip_bytes` of the other members' data between them.
#pragma once

#include "resource/physical_request.h"
#include "wire/limits.h"

struct unit_config;

struct mapped_entry {
    u32 drive;         // position in the drive list
    u64 block;         // on the member, from the start of the unit's data area
    u32 block_count;   // of this member
    u32 sg_offset;     // blocks of host data before the member's first piece
    u32 initial_strip; // blocks of the member's first piece, before the first skip
};

// A request too long for one chain is cut into chunks of this many blocks a member; the last chunk may take up to the
// slack a member beyond that.
constexpr u32 CHUNK_BLOCKS_PER_MEMBER = 1024;
constexpr u32 CHUNK_SLACK_PER_MEMBER = 16;

struct mapped_request {
    u32 drive_count; // entries in use
    bool one_stripe; // the range stays within one stripe row
    mapped_entry entries[MAX_DRIVES];
};

// Lock checking is on for requests of the unit on which a background operation holds stripe locks, unless they are
// that operation's own.
bool stripe_lock_checking(const logical_request& request);
bool expansion_running_on(u8 unit);
// With lock checking on, the RAID 0 and direct mappers' requests lock their own range while an expansion runs on the
// unit, and a write always does: a write that went past a background copy to a predictive spare would be overwritten
// by the member's old data.
bool takes_own_stripe_lock(const logical_request& request, bool checking);

// Fills `mapped` for a range of a striped unit. `sg_offset` is in blocks, from the start of the host data.
void map_logical_request(mapped_request& mapped, u64 block, u32 count, u32 sg_offset, const unit_config& layout);

// A new request for one entry. With `own_sequence` it is its own sequence, and so releases its stripe lock itself.
physical_request& build_physical_request(const mapped_entry& entry, u64 block, const unit_config& layout,
                                         logical_request& logical, bool own_sequence);

// The request's part of the host data. With `single_buffer`, a host buffer of one element is addressed directly.
void build_physical_sgl(physical_request& request, const mapped_entry& entry, const unit_config& layout,
                        const logical_request& logical, bool single_buffer);

// The firmware's own view of the host list's addresses, for a request of this kind.
u64 host_address_mode(u32 request_type);

// The blocks that each drive holds of a range; slot 0 of the RAID 0, RAID 1 and N-way rows. The caller frees it.
struct drive_ranges;
drive_ranges* no_req_multiblock_mapper(const unit_config& layout, u64 block, u32 count);

void print_mapped_request(const mapped_request& mapped);
