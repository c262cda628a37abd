// What the BMIC and the SCSI command table have in common: a row for each of the 256 opcodes.
#pragma once

#include "resource/logical_request.h"

constexpr u32 OPCODE_COUNT = 256;
constexpr u32 NO_OPCODE = 256;

using command_handler = command_result (*)(logical_request&);

enum data_direction_code : u8 {
    DIRECTION_NOT_GIVEN = 0,
    DIRECTION_NO_DATA = 1,
    DIRECTION_TO_HOST = 2,
    DIRECTION_FROM_HOST = 4,
    DIRECTION_BOTH = 6,
};

struct command_row {
    u8 opcode;
    const char* name; // empty for an opcode without one
    data_direction_code direction;
    command_handler handler;
};
