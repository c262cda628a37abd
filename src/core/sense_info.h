// What a device's sense data says, whichever of the two formats it has.
#pragma once

#include "resource/physical_request.h"

constexpr u8 NO_SENSE_CODE = 0xFF;

struct sense_info {
    u8 key = SENSE_NO_SENSE;
    u8 asc = NO_SENSE_CODE;
    u8 ascq = NO_SENSE_CODE;
    bool information_valid = false;
    u64 information = 0;
};

// The defaults above for a request that did not end in a check condition.
sense_info get_sense_info(const physical_request& request);

bool is_descriptor_format(const iop_sense_data& sense);
