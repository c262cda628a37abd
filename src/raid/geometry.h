// A layout's arithmetic and its names.
#pragma once

#include "wire/ris.h"

bool valid_distribution_factor(u32 strip, u32 ft_mode);
const char* raid_level_ascii(const unit_config& layout);
const char* volume_state_ascii(u32 state);
