// The operations of each RAID level, through which the rest of the firmware reaches it.
#pragma once

#include "resource/physical_request.h"
#include "wire/ris.h"

// The blocks that each drive holds of a logical range, by drive number. A count of 0: none.
struct drive_ranges {
    u64 start[MAX_DRIVES];
    u32 count[MAX_DRIVES];
};

// Schedules the physical requests of a read or write that has passed its checks.
using request_mapper_function = void (*)(logical_request& request, unit_config& layout);

// What `regen_sector` answers when the level cannot compute the sector; 0 to 3 mean that it is in the recovery buffer.
constexpr u8 REGEN_NOT_POSSIBLE = 4;
// What `surface_iteration` answers when the stretch failed, or the level keeps nothing that a scan could check; else 0.
constexpr u32 SURFACE_STRETCH_FAILED = 4;
// The XRRAM that the levels need for each block of a rebuild's or a scan's stretch.
constexpr u32 XRRAM_BYTES_PER_STRETCH_BLOCK = 4096;

// Null where a level lacks the operation.
struct raid_operations {
    // The caller frees the answer, which is in LPRAM.
    drive_ranges* (*no_req_mapper)(const unit_config& layout, u64 block, u32 count);
    request_mapper_function request_mapper;
    // The volume state that the member states amount to. Sets `changed` when it has declared members OK.
    u8 (*unit_state)(unit_config& layout, bool& changed);
    // The outcome is the request's `driver_status`.
    void (*regen_logical_request)(physical_request& request, u8 unit, unit_config& layout,
                                  bool& write_failed_on_member);
    u8 (*regen_sector)(u32 drive, u64 block, u8 parity_group, unit_config& layout, physical_request* write_sequence);
    void (*rebuild_init)(unit_config& layout);
    u32 (*rebuild_iteration)(unit_config& layout);
    u32 (*surface_iteration)(u8 unit, u64 block, u32 count);
    // Whether the unit keeps its data without the drive.
    bool (*drive_redundancy)(u32 drive, const unit_config& layout);
    bool (*pba_to_lba)(const unit_config& layout, u32 position, u64 physical_block, u64& logical_block);
};

// Filled by init_raid from each level's init_raid_N. A request_mapper schedules drive requests and returns.
extern raid_operations raid_api[FT_MODE_COUNT]; // by `ft_mode`

// Builds `raid_api`, once at start-up, before any unit is mapped.
void init_raid();

// Each fills its level's own row and copies it into `row`.
void init_raid_0(raid_operations& row);
void init_raid_1(raid_operations& row); // RAID 1, 1+0 and the N-way mirror
void init_raid_4(raid_operations& row);
void init_raid_5(raid_operations& row);
void init_raid_51(raid_operations& row);
void init_raid_6(raid_operations& row);

// The mapper of a unit whose members follow one another.
void direct_mapper(logical_request& request, unit_config& layout);
