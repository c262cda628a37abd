// Where the blocks of a parity unit lie: the group row, group and stripe row of a logical block, its data strip and
// the offset in it, and the group indexes of that strip and of the row's parity.
//
// Pure arithmetic on plain values: no firmware state is read, nothing is locked. The layout's geometry is taken once
// into a `parity_geometry`; a `parity_cursor` then stands on one block, and steps from strip to strip, and from one
// group row to the next, as the mappers walk a request.
#pragma once

#include "platform/types.h"

struct unit_config;

struct parity_geometry {
    u8 ft_mode;
    u8 parity_dist_mode;    // PDM_ bits
    u8 parity_shift_factor; // the parity moves on every 2^factor rows
    u32 strip;              // blocks of a strip
    u32 data_strips;        // of a group row
    u32 drives_per_group;   // where the next group's members start in the drive list
    u32 rotation_drives;    // over which a row's strips rotate: the group's, or for RAID 5+1 those of one copy
    u32 groups;             // at least 1
    u32 row_blocks;         // data blocks of one group row
    u64 drive_offset;       // where the unit's data area starts on every member
};

parity_geometry parity_geometry_of(const unit_config& layout);

// One block of the unit. A group row is the part of a stripe row that one group holds; the groups follow one another
// within the stripe row, and the data strips follow the row's data order within the group.
struct parity_cursor {
    u64 group_row; // from the start of the unit: row × groups + group
    u64 row;       // stripe row, the same strips on every member
    u32 group;
    u32 strip;         // the data strip's place in the row's data order
    u32 offset;        // block within that strip
    u32 first_member;  // position in the drive list of the group's first member
    u8 parity_index;   // group index of the row's first parity strip
    u8 data_index;     // group index of the data strip
    u64 drive_start;   // first block of the row on every member, the data area's start included
    u64 logical_start; // first logical block of the group row

    u32 data_member() const { return first_member + data_index; }     // position in the drive list
    u32 parity_member() const { return first_member + parity_index; } // likewise
    u32 row_offset(const parity_geometry& geometry) const { return strip * geometry.strip + offset; }
};

parity_cursor locate(const parity_geometry& geometry, u64 block);
// The first block of the data strip that follows strip `last` of the cursor's group row: the next strip of the row, or
// the first of the next group row (the next group, or group 0 of the next stripe row).
parity_cursor after_strip(const parity_geometry& geometry, const parity_cursor& at, u32 last);
inline parity_cursor next_strip(const parity_geometry& geometry, const parity_cursor& at)
{
    return after_strip(geometry, at, at.strip);
}

// ---- Parity rotation, within one parity group ----

// Group index (0 to drives_per_group - 1) of the row's first parity strip. `row` counts the group's rows; the parity
// moves on once every 2^parity_shift_factor of them. A level without parity is a lockup.
u8 get_parity_drive_index(const parity_geometry& geometry, u64 row);
// Group index of the row's k-th parity strip, given the index of its first.
u8 next_parity_drive_index(const parity_geometry& geometry, u32 parity_index, u32 k);
// Group index of the row's k-th data strip, given the index of its first parity strip.
u8 data_drive_index(const parity_geometry& geometry, u32 k, u32 parity_index);
// The inverses: the place among the row's parity strips, or among its data strips, of a group index. NOT_IN_ROW_ROLE
// when the index holds the other kind.
constexpr u8 NOT_IN_ROW_ROLE = 32;
u8 drive_index_to_parity_position(const parity_geometry& geometry, u32 parity_index, u32 index);
u8 drive_index_to_data_position(const parity_geometry& geometry, u32 parity_index, u32 index);
