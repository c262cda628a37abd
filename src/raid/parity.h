// Parity levels: RAID 4, RAID 5 and their forms over several groups, and what RAID 5+1 shares with them. Parity
// generation, check and regeneration.
#pragma once

#include "os/atomic.h"
#include "platform/types.h"

struct logical_request;
struct physical_request;
struct unit_config;
struct drive_ranges;

// Requests that the parity mapper has mapped, and of them the degraded reads served by reading a whole row. The mapper
// runs in several tasks at once and counts without the section.
extern unlocked<u32> parity_mapper_requests;
extern unlocked<u32> parity_degraded_read_optimization_hits;

// ---- Mapping ----

void parity_mapper(logical_request& request, unit_config& layout);
// The ranges that each member holds of a logical range, parity included. The caller frees the answer (LPRAM).
drive_ranges* no_req_parity_mapper(const unit_config& layout, u64 block, u32 count);
// Whether the unit keeps its data without the drive.
bool drive_redundancy_parity(u32 drive, const unit_config& layout);

// The data position of the row's only unreadable data member; NOT_IN_ROW_ROLE when there is none, or more than one.
// `group_members` is the group's part of the drive list.
u8 one_unreadable_data_drive(const unit_config& layout, const u8* group_members, u32 parity_index);
// Of a range that starts `row_offset` blocks into a group row and is `count` long, the blocks on data position k.
u32 calc_lreq_block_count_on_drive(const unit_config& layout, u32 row_offset, u32 count, u32 k);

// ---- Parity buffers ----

// Copies `blocks` of the write's host data, from its `sg_offset`, into `staging`, and from that copy into `parity`: as
// a copy when this is the first contribution, else by XOR. Returns when both are done.
void sg_xor(physical_request& write, u32 blocks, u8* staging, u8* parity, bool first);

// ---- Drive ranges, for rebuild and surface scan ----

// Status bits of the two range operations.
enum : u32 {
    RANGE_SOURCE_READ_FAILED = 0x01,
    RANGE_TARGET_READ_FAILED = 0x02, // check mode
    RANGE_INCONSISTENT = 0x04,       // check mode
    RANGE_TARGET_WRITE_FAILED = 0x08,
    RANGE_NOT_POSSIBLE = 0x10, // returned alone
};

enum range_mode : u8 {
    RANGE_GENERATE = 0, // or copy: write the target
    RANGE_CHECK = 1,    // or compare
    RANGE_CHECK_FIND_MISMATCH = 3,
};

// Rebuilds the target's blocks from the other members of its group, or checks that the group's blocks XOR to zero.
// With `second_copy`, RAID 5+1 takes its sources from the second copy. Takes the lock of the rows it touches.
u32 generate_or_check_parity(u8 unit, u8 target, bool second_copy, u64 block, u32 count, unit_config& layout,
                             range_mode mode, u32 request_flags);
// Copies the source's blocks onto the target, or compares the two. `request_flags` are added to the logical requests
// that do the work.
u32 copy_or_compare_drives(u8 unit, u8 target, u8 source, u64 block, u32 count, unit_config& layout, range_mode mode,
                           u32 request_flags);

// ---- Regeneration, in the ERROR task ----

void regen_request_parity(physical_request& request, u8 unit, unit_config& layout, bool& write_failed_on_member);
// 0 to 3: the sector is in the recovery buffer. Above 3: it cannot be had.
u8 regen_sector_parity(u32 drive, u64 block, u8 parity_group, unit_config& layout, physical_request* write_sequence);
u8 regenerate_parity_sector_using_bow(u32 drive, u64 block, u8 parity_group, unit_config& layout,
                                      physical_request& write_sequence);

// The continuation of a zero check: fails the request unless its buffer was all zeros, and completes it.
void complete_zero_check(physical_request& request);

// In the ERROR task: computes anew the parity that a write has to put down, and leaves the outcome in its status.
void regen_parity_strip(physical_request& request);

// ---- State, rebuild and surface scan of the parity levels ----

u8 unit_state_parity(unit_config& layout, bool& changed);
void rebuild_init_parity(unit_config& layout);
u32 rebuild_iteration_parity(unit_config& layout);
u32 surface_iteration_parity(u8 unit, u64 block, u32 count);
