// Background processes: callbacks that the background task runs at the top of every pass until they are done.
//
// The list is a stack: the newest process runs first, and one that is not done keeps the others waiting behind it.
// The section guards the list; a callback runs outside it.
#pragma once

#include "platform/types.h"

// Answers the percentage still to do, or 0 or less when the process is done.
using bkgnd_process_callback = s32 (*)(void* priv);

struct bkgnd_process {
    bkgnd_process_callback callback;
    void* priv;
    u32 start_time; // the low-power timer when it was scheduled
    u32 run_count;
    s32 remaining; // the last positive answer
    bkgnd_process* next;
};

// 0, or -1 when there is no memory for it.
int bkgnd_process_schedule(bkgnd_process_callback callback, void* priv);
// Runs the first process; those that are done are freed, and the next one runs in the same call.
void bknd_process_run();
// Removes the first process with both callback and private pointer. 0, or -1 when there is none.
int bknd_process_cancel(bkgnd_process_callback callback, void* priv);

// Registers the console command that lists them.
void bkgnd_process_init();
