// RAID 5+1: a RAID 5 set whose every member is mirrored. The first half of the drive list is the first copy, the second
// half mirrors it position by position.
#pragma once

#include "platform/types.h"

struct physical_request;
struct unit_config;

constexpr u8 NO_MIRROR = 255;

// The member at the mirror position of the drive's; NO_MIRROR when the drive is no member.
u8 drive_to_mirror_without_spare(u8 drive, const unit_config& layout);
u8 drive_idx_to_mirror_without_spare(u32 position, const unit_config& layout);
// The drive, of the member and its mirror, that is to serve a read of the member.
u8 drive_to_mirror_read(u8 drive, u64 block, u32 count, const unit_config& layout);
// The member, of the two that hold a position of either copy, that a regeneration reads for that position.
u8 drive_to_regen_source(u8 member, const unit_config& layout);

// Mirrors a chain that was mapped over the first copy: every write gets a twin for the mirror, and every read goes to
// the copy that serves it. Answers the number of requests added. With `own_lock` each twin releases the chain's lock
// once, and the head is told so.
u32 convert_requests_r5_to_r51(physical_request& head, const unit_config& layout, bool own_lock);

// The level's own row operations.
u8 unit_state_raid51(unit_config& layout, bool& changed);
void rebuild_init_raid51(unit_config& layout);
u32 surface_iteration_raid51(u8 unit, u64 block, u32 count);
bool drive_redundancy_raid51(u32 drive, const unit_config& layout);
