// Reads and writes of the metadata area at the end of a drive. Sectors count from the start of that area.
//
// `param` goes to the internal command. Each answers with that command's result.
#pragma once

#include "platform/types.h"

struct logical_request;
struct physical_request;

// These two sleep, and try up to three times. A write does nothing in dumb-HBA mode.
u8 metadata_read(u8 drive, u32 sector, u32 length, void* buffer, physical_request* physical, logical_request* logical,
                 u32 param);
u8 metadata_write(u8 drive, u32 sector, u32 length, void* buffer, physical_request* physical, logical_request* logical,
                  u32 param);

// Queues one write, of the prefix (if it has a length) and then the buffer. The caller sets physical_count and waits.
u8 metadata_write_no_wait(u8 drive, u32 sector, u32 prefix_length, void* prefix, u32 length, void* buffer,
                          physical_request* physical, logical_request* logical, u32 param);
