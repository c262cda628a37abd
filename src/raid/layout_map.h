// GET_RAID_LAYOUT_MAP: a unit's layout for the host's management tools.
#pragma once

#include "resource/logical_request.h"

// Always completes at once. A unit without a layout to give gets a reply of 64 zero bytes.
command_result bmic_get_raid_layout_map(logical_request& request);

// Prints a reply of GET_RAID_LAYOUT_MAP.
void print_layout_info(const u8* reply);
