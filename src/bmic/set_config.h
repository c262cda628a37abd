// SET_CONFIG: creates, changes and deletes a logical unit. Runs in the PARSE task, and completes at once.
//
// Whatever it accepts is a layout that the configuration load accepts again at the next start: a refusal here costs
// the host one command, a layout that does not load costs every volume.
#pragma once

#include "resource/logical_request.h"

struct config_buffer;

command_result bmic_set_configuration(logical_request& request);

// What the last validation derived from its buffer. Each keeps its value until the next validation.
extern u32 sc_physical_drive_count;
extern u32 sc_drive_map; // members
extern u32 sc_spare_map;
extern u32 sc_spare_count;
extern u32 sc_num_parity_groups;
extern u32 sc_primary_drive_count;  // data drives of a parity group, or drives of one mirror copy
extern u32 sc_distribution_factor;  // blocks of a strip
extern u32 sc_blocks_per_row;       // data blocks of one group in one stripe row
extern u8 sc_blk_size_shift_factor; // of 512-byte blocks
extern u64 sc_drive_offset;         // the first block of the data area on each member
extern u64 sc_blocks_per_spare;     // the smallest spare present
extern u64 sc_blocks_per_drive;     // in the end: what each member holds of the volume
extern u64 sc_blocks_on_volume;

// Judges a buffer of which `length` bytes came from the host, and logs each rule that it breaks. A buffer that deletes
// a unit needs nothing more. May fill in the buffer's drive_type_mix and the cylinders of its BIOS geometry.
bool configuration_buffer_valid(config_buffer& buffer, u32 length);
