// The replies and buffers of the surface analysis commands: SENSE_SURFACE and SET_SURFACE_DELAY.
#pragma once

#include "wire/endian.h"
#include "wire/limits.h"

#include <cstddef>

// The status of a unit in SENSE_SURFACE: its surface flags (wire/ris.h), and these.
enum : u16 {
    SURFACE_STATUS_WAITING_FIRST_WRITE = 0x04,
    SURFACE_STATUS_PARITY_LEVEL = 0x08, // RAID 4, 5, 5+1 or 6
};

constexpr u32 SURFACE_NARROW_UNITS = 32; // of the arrays at fixed places
constexpr u32 SURFACE_FIRST_STATUS_UNITS = 8;
constexpr u16 SURFACE_NO_CURRENT_VOLUME = 0xFFFF;

// SENSE_SURFACE. The narrow arrays at fixed places cover the first units; the table of offsets leads to the wide
// arrays, which cover them all. A 64-bit block that does not fit a narrow entry reads 0xFFFFFFFF there.
struct surface_status_reply {
    u8 reserved_0[98];
    le<u16> timer_remaining; // tenths of a second the host must still stay idle
    le<u16> surface_delay;   // tenths of a second
    u8 reserved_102[128];
    u8 first_unit_status[SURFACE_FIRST_STATUS_UNITS];
    u8 reserved_238[32];
    le<u32> pass_time[SURFACE_NARROW_UNITS]; // seconds
    le<u32> pass_count[SURFACE_NARROW_UNITS];
    le<u16> controller_resets[SURFACE_NARROW_UNITS];
    le<u32> blocks_reassigned[SURFACE_NARROW_UNITS];
    le<u32> current_block[MAX_DRIVES];
    u8 reserved_846[384];
    u8 unit_status[SURFACE_NARROW_UNITS];
    le<u32> inconsistent_sector[SURFACE_NARROW_UNITS];
    le<u16> current_volume; // SURFACE_NO_CURRENT_VOLUME while no pass runs
    u8 initialization_percent_complete;
    u8 reserved_1393;
    le<u32> extended_surface_status_offset;
    le<u32> extended_pass_time_offset;
    le<u32> extended_pass_count_offset;
    le<u32> extended_controller_resets_offset;
    le<u32> extended_blocks_reassigned_offset;
    le<u32> extended_inconsistent_sector_offset;
    le<u32> extended_current_block_offset;
    le<u32> reply_length;
    le<u16> unit_entries;
    le<u16> drive_entries;
    le<u32> extended_arrays_offset;
    le<u32> volume_inconsistencies_repaired_offset;
    le<u32> drive_inconsistencies_repaired_offset;
    le<u16> extended_surface_status[MAX_UNITS];
    le<u32> extended_pass_time[MAX_UNITS];
    le<u32> extended_pass_count[MAX_UNITS];
    le<u16> extended_controller_resets[MAX_UNITS];
    le<u32> extended_blocks_reassigned[MAX_UNITS];
    le<u64> extended_inconsistent_sector[MAX_UNITS];
    le<u64> extended_current_block[MAX_DRIVES];
    le<u32> volume_inconsistencies_repaired[MAX_UNITS];
    le<u32> drive_inconsistencies_repaired[MAX_DRIVES];
};
static_assert(sizeof(surface_status_reply) == 3618 && offsetof(surface_status_reply, first_unit_status) == 230 &&
              offsetof(surface_status_reply, pass_time) == 270 &&
              offsetof(surface_status_reply, current_block) == 718 &&
              offsetof(surface_status_reply, unit_status) == 1230 &&
              offsetof(surface_status_reply, current_volume) == 1390 &&
              offsetof(surface_status_reply, extended_surface_status_offset) == 1394 &&
              offsetof(surface_status_reply, reply_length) == 1422 &&
              offsetof(surface_status_reply, extended_arrays_offset) == 1430 &&
              offsetof(surface_status_reply, extended_surface_status) == 1442 &&
              offsetof(surface_status_reply, extended_inconsistent_sector) == 2466 &&
              offsetof(surface_status_reply, volume_inconsistencies_repaired) == 3234 &&
              offsetof(surface_status_reply, drive_inconsistencies_repaired) == 3490);

// SET_SURFACE_DELAY: the host idle time after which surface analysis may run; 0 turns it off.
struct surface_delay_buffer {
    le<u16> delay; // tenths of a second
};
static_assert(sizeof(surface_delay_buffer) == 2);
