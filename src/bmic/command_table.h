// The BMIC commands by opcode. The look-ups take any number; one above 255 is no command.
#pragma once

#include "parse/command_row.h"

command_result execute_non_scsi_request(logical_request& request);

bool bmic_command_supported(u32 opcode);
bool bmic_command_is_read_or_write(u32 opcode);
const char* bmic_command_to_ascii(u32 opcode);
data_direction_code bmic_command_to_data_direction(u32 opcode);
// The command that reads back what this one sets, or NO_OPCODE.
u32 bmic_matching_sense_command(u32 opcode);
// Whatever the case of the name. NO_OPCODE when there is none.
u32 bmic_ascii_to_command(const char* name);

inline void bmic_init() {}
