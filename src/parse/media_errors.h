// The media error log: the blocks on which drives have reported medium errors.
#pragma once

#include "platform/types.h"

struct physical_request;

// Marks an unrecovered read error that comes from this log, not from the drive.
constexpr u8 ASCQ_KNOWN_BAD_BLOCK = 0xEE;

// True when the request reads a block that is known to be unreadable, and has been given that error without a command.
bool short_circuit_ure(physical_request& request);

void delete_all_media_errors(u32 drive);

void log_media_error(const physical_request& request);

// The blocks that the log holds, over all drives.
u32 get_media_error_count();

void chkblk_restart();

// Tests one entry of the media error log again, under a stripe lock. From the background task.
void check_media_errors();
