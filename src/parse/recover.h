// The ERROR task: every drive request that fails comes here, one at a time.
//
// It retries, resets, spins up or fails the drive, has the lost data regenerated and unreadable blocks remapped, and
// then completes the request. All it needs is reserved at start-up, so it never waits for a pool.
#pragma once

#include "resource/linked_queue.h"
#include "resource/physical_request.h"

constexpr u32 RECOVERY_BUFFER_SECTORS = 1024;
constexpr u32 REGEN_REQUESTS = 32;

// ---- Reserved for whatever runs in the ERROR task ----

extern logical_request* recover_logical;
extern physical_request* recover_physical;
extern physical_request* regen_request[REGEN_REQUESTS];
extern physical_request* ure_physical_block_request;

extern u8* recovery_buffer_address;   // RECOVERY_BUFFER_SECTORS
extern u8* ure_physical_block_buffer; // RECOVERY_BUFFER_SECTORS
extern u8* recovery_non_xor_buffer;   // two sectors
extern u8* recovery_read_address;     // the sources of a regeneration
extern u32 recovery_read_buffer_size; // in sectors
extern void* err_task_vc_registers;
extern void* err_task_tray_data;

// Cleared for each request.
constexpr u8 RECOVER_MET_MEDIUM_ERROR = 0x01; // in a source of the regeneration
extern u8 recover_status;

// ---- The queue, and what the console shows of the task ----

extern linked_queue<physical_request, &physical_request::next_recover> recover_q;
extern physical_request* active_recover_request;
extern physical_request* last_failed_request;
extern u32 active_recover_start_time;
extern u32 recover_requests_total;

void error_handling_init();
void Error_Task();

// From any context. A request of the task's own goes straight on to its completion.
void queue_recovery(physical_request& request);

// ---- Only in the ERROR task ----

// Retries until the request is good or there is no hope, and leaves the verdict in its `driver_status`.
// True when it is still failed. `layout` may be null.
bool process_errors(physical_request& request, const unit_config* layout, physical_request& work);

// One retry, carried by `work`. The error codes and the sense data come back into the request; the status is returned.
u8 retry_request(physical_request& request, physical_request& work);

// Spins the drive up and identifies it anew; fails it if that goes wrong. `buffer` is the bring-up's.
void recover_spin_up_drive(physical_request& request, physical_request& work, void* buffer);

// Whether a command of the task's own that has failed in `work` is worth another attempt.
bool worth_another_attempt(const physical_request& work);

// ---- From anywhere ----

bool remappable_media_error(u8 asc);

// A hook of the time-out stages. True would mean that it has taken the recovery over; it never does.
bool handle_link_fault(physical_request& request, u8 reason);
