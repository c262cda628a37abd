// The blocks in which commands travel to the firmware, and the pools that hold them.
//
// A block of the I/O pool is tagged with its slot. Any other block is tagged with its own address, whose alignment
// keeps the two kinds apart.
#pragma once

#include "platform/scsi.h"
#include "platform/sync.h"
#include "wire/ciss.h"

struct ctlr_info;

constexpr u32 MAX_SG_ENTRIES = 32;
constexpr u32 MAX_POOL_COMMANDS = 256;
constexpr u32 PASSTHRU_COMMANDS = 10;
constexpr u32 COMMAND_ALIGNMENT = 32;

// A pass-through's call, on its caller's stack, as the controller's removal sees it.
struct passthru_call {
    bool admitted;   // counted in the controller's passthru_count
    bool taken_over; // the removal ended the wait and took the command over
};

struct alignas(COMMAND_ALIGNMENT) host_command {
    // What the firmware reads.
    CommandList_struct ciss;
    sg_element sg[MAX_SG_ENTRIES];

    ciss_error_info* errinfo;
    scsi_cmnd* scsi_cmd;           // a command of the mid-layer; otherwise
    completion* waiter;            // somebody sleeps until it is done; both under the controller lock
    passthru_call* call;           // a pass-through's, beside `waiter`
    void* buffers[MAX_SG_ENTRIES]; // where the driver sees each element of `sg`
};
static_assert(offsetof(host_command, sg) == sizeof(CommandList_struct));

struct command_pool {
    u32 size;
    host_command* commands;
    bus_address commands_address;
    ciss_error_info* errors;
    bus_address errors_address;
    u64 busy[MAX_POOL_COMMANDS / 64];
};

// A pool that could not be built holds nothing. Freeing an empty one is allowed.
bool alloc_command_pool(ctlr_info& h, command_pool& pool, u32 size);
void free_command_pool(ctlr_info& h, command_pool& pool);

// The lowest free block, ready to be filled; null when all are busy. The caller holds the controller lock, unless the
// pool is its own. Giving back needs no lock.
host_command* alloc_command(ctlr_info& h, command_pool& pool);
void release_command(command_pool& pool, host_command& command);
bool is_busy(const command_pool& pool, u32 slot);

void add_segment(host_command& command, void* buffer, bus_address address, u32 length);

// The command may have completed by the time this returns.
void qxtav_submit_command(ctlr_info& h, host_command& command);
// Sleeps without a time limit: timing out is the firmware's business. False when the controller's removal ended the
// wait, as the stopped firmware will never answer, and took the command over with its buffers: the caller then leaves
// the command, its pool and the controller alone. A pass-through's `call` is told the same, before the wait ends.
bool submit_and_wait(ctlr_info& h, host_command& command, passthru_call* call = nullptr);

// The adapter as the rest of the driver reaches it. Each disk adapter's record holds a copy.
struct qxtav_access_ops {
    void (*submit_command)(ctlr_info& h, host_command& command);
    void (*set_intr_mask)(ctlr_info& h, bool on);
    bool (*fifo_full)(ctlr_info& h);
    bool (*intr_pending)(ctlr_info& h);
    // The block that completed last, which is then forgotten; null when none has since the last call.
    host_command* (*command_completed)(ctlr_info& h);
    irq_flags (*lock)(ctlr_info& h);
    void (*unlock)(ctlr_info& h, irq_flags flags);
};
extern const qxtav_access_ops qxtav_access;
