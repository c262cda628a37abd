// What follows from the configuration and from the devices present: the arrays, the image's device and box tables, and
// the units' path redundancy. Nothing here saves, and each does nothing without a configuration.
#pragma once

#include "ris/ris.h"

// Arrays are numbered from 0, in the order of their first units.
extern u8 unit_to_array[MAX_UNITS];
extern u8 drive_to_array[MAX_DRIVES];
extern u8 array_count;

void update_last_unit_in_use();
void update_unit_to_array();

// Of one drive or ALL_DRIVES. A configured drive that is absent keeps its entry: it tells where the drive was.
void update_dev_tbl_in_ris(u32 drive);
void clear_dev_entry_in_ris(u8 drive);
// Of one box or MAX_BOXES for all; from the enclosure table.
void update_box_tbl_in_ris(u32 box);
void clear_box_entry_in_ris(u8 box);

// Of one unit or ALL_UNITS. Unless forced, only after a path has come or gone. Returns whether a save is due.
bool update_logical_unit_redundant_path_flags(bool force, u8 unit);
void ris_clear_redundant_path_fields();
