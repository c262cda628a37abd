// Freeing LPRAM may sleep, so an interrupt or a timer leaves it to the CMPLT task.
#pragma once

// From any context. The block is at least as large as a pointer.
void queue_free_lpram(void* block);
// Frees the block at once in a task, and through CMPLT anywhere else.
void free_lpram_anywhere(void* block);
// For CMPLT.
void free_deferred_lpram();

// Signals CMPLT unless it has been signalled already. Inside the section.
void wake_completion_task();
