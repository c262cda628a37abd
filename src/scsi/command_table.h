// The SCSI commands by opcode: those that volumes and the controller serve, and what is known of those sent to drives.
// The look-ups take any number; one above 255 is no command.
#pragma once

#include "parse/command_row.h"

void scsi_init();

command_result execute_scsi_request(logical_request& request);

bool scsi_target_opcode_supported(u32 opcode);
bool scsi_opcode_is_read_or_write(u32 opcode);
const char* scsi_opcode_to_ascii(u32 opcode);
// Whatever the case of the name. NO_OPCODE when there is none.
u32 scsi_ascii_to_opcode(const char* name);
data_direction_code scsi_opcode_to_data_direction(u32 opcode);
// The same as a physical request's TRANSFER_ flags.
u32 scsi_opcode_to_smgr_flags(u32 opcode);
// 0 when the opcode does not tell.
u8 scsi_opcode_to_CDB_length(u8 opcode);
// True for a command that may change the medium.
bool scsi_short_circuit_disable_opcode(u32 opcode);
bool scsi_opcode_is_atapi_data_out(u8 opcode);
