// What the firmware calls in the host driver.
#pragma once

#include "platform/types.h"

struct CommandList_struct;

// Exactly once for each block given to `raidstack.new_command`, from any context. The block is gone afterwards.
void ciss_cmd_completion(CommandList_struct* command);

enum ciss_buffer_kind : u32 {
    CISS_BUFFER_DATA = 1,
    CISS_BUFFER_ERROR = 2,
};

// A command's data segment or its error block, given the command's tag or its block's address. Null when there is none.
void* OS_GetCissBufferVirtAddr(u64 tag, u32 kind, u32 segment);

// Sleeps until no interrupt is at work in the firmware, and lets none in again. Shutdown calls it after its last drive
// I/O and before it frees anything.
void qxtav_shut_out_interrupts();
