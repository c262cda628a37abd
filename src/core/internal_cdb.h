// The CDB and the transfer of an internal command, by opcode.
#pragma once

#include "core/internal_command.h"

// Where an answer says how long it is. Its whole length is `offset` + `width` + the big-endian value there + `addend`.
struct answer_header {
    u8 size = 0; // 0: the answer has no such header
    u8 offset = 0;
    u8 width = 0;
    u8 addend = 0;
};

answer_header header_of_answer(const internal_cmd& command);

// Fills in the command's physical request for a pass that asks for `length` bytes. An unknown opcode is a lockup.
void build_internal_cdb(const internal_cmd& command, u32 length);
