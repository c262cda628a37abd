// RAID 1, RAID 1+0 and the N-way mirror: a write goes to every copy, a read to one.
//
// With d drives to a copy, positions 0 to d-1 of the drive list are the first copy, and position p + k * d is copy k of
// primary position p. A block has the same number on every copy.
#pragma once

#include "platform/types.h"

struct logical_request;
struct physical_request;
struct unit_config;

// ---- Positions ----

// Steps to the position's next copy. False when there is none.
bool raid1_next_drive_in_mirror(u32& position, const unit_config& layout);
u32 raid1_primary_drive(u32 position, const unit_config& layout);
// The member that is copy `n` of a primary position, or of a primary member (255 when the drive is none).
u8 primary_drive_idx_to_nth_mirror_without_spare(u32 position, u32 n, const unit_config& layout);
u8 primary_drive_to_nth_mirror_without_spare(u8 drive, u32 n, const unit_config& layout);

// The drive that serves a position now: the replacement, unless the member still works and the replacement does not
// yet. The position is readable when that drive is OK.
u8 raid1_effective_drive(u32 position, const unit_config& layout);

// Whether the unit keeps the drive's data without it.
bool raid1_drive_redundancy(u32 drive, const unit_config& layout);
bool raid1_pba_to_lba(const unit_config& layout, u32 position, u64 physical_block, u64& logical_block);

// ---- Read balancing: the position whose copy serves a read of a primary position ----

// By the drives' loads and where their heads were last sent.
u32 hdd_load_balance(u32 position, u64 block, u32 count, const unit_config& layout);
// The copies in turn; for solid-state mirrors.
u32 rr_load_balance(u32 position, const unit_config& layout);
// The least-loaded copy.
u32 ssd_load_balance(u32 position, const unit_config& layout);
// What the balancing remembers, back to its start.
void reset_mirror_read_history();

// ---- Mapping ----

void multiblock_mapper_raid1(logical_request& request, unit_config& layout);

// ---- Recovery: unit state, regeneration, rebuild and surface scan ----

u8 unit_state_raid1(unit_config& layout, bool& changed);
void regen_request_raid1(physical_request& request, u8 unit, unit_config& layout, bool& write_failed_on_member);
u8 regen_sector_raid1(u32 drive, u64 block, u8 parity_group, unit_config& layout, physical_request* write_sequence);
void rebuild_init_raid1(unit_config& layout);
u32 rebuild_iteration_raid1(unit_config& layout);
u32 surface_iteration_raid1(u8 unit, u64 block, u32 count);
