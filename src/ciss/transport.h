// The firmware's side of the host interface: commands come in, wait for the PARSE task, and go back exactly once.
#pragma once

#include "resource/listbuff.h"

constexpr u32 LISTBUFF_COUNT = 1025;

// Builds the envelope pool and the configuration table. Answers 0.
u32 HAL_API_CISS_Init();

// From the front-end, in any context. The command comes back through ciss_cmd_completion.
void CISS_NewCommand(CommandList_struct* command);
// Queues a prepared envelope for PARSE. The caller holds the list lock.
void HAL_CO_CISS_NewCommand(listbuff& envelope);

// The one exit of a host command. The envelope is free afterwards.
void notify_completion(listbuff& envelope);
void notify_completed_with_error(listbuff& envelope);
u32 HAL_API_CISS_ReturnCompletion(listbuff& envelope);
void HAL_CO_CISS_ReturnCompletion(CommandList_struct* command);

// What the host is to see of an envelope's error information, `length` bytes at most.
void copy_error_info_out(void* to, const listbuff& envelope, u32 length);

// Hooks for a transport that shows the host a sign of life. This one needs none.
inline void HAL_API_CISS_Heartbeat() {}
inline void HAL_API_CISS_LockUp() {}
