// The control block of the I/O path: its queues, pools, counters and switches. All zeros when the module is loaded.
#pragma once

#include "os/atomic.h"
#include "os/event_group.h"
#include "os/lock.h"
#include "resource/linked_queue.h"
#include "resource/listbuff.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "wire/limits.h"

constexpr u32 IO_PATH_ADAPTERS = 2;

// io_path::diags_options
enum : u32 {
    DIAG_NO_REMAP = 1U << 0,
    DIAG_NO_SURFACE_SCAN = 1U << 4,
    DIAG_NO_DRIVE_FAILURE = 1U << 8,
    DIAG_IGNORE_BACKUP_POWER = 1U << 10,
    DIAG_CACHE_WITHOUT_BACKUP = 1U << 14,
    DIAG_GENERATE_EVENTS = 1U << 16,
    DIAG_ACCESS_CONFIGURED_DRIVES = 1U << 17,
    DIAG_TOGGLE_DRIVE_CACHE = 1U << 21,
    DIAG_SES_DEBUG_PAGE = 1U << 22,
    DIAG_READ_FIRST_COPY = 1U << 23,
    DIAG_READ_SECOND_COPY = 1U << 24,
    DIAG_TOGGLE_BATTERY_STATUS = 1U << 25,
    DIAG_FORCE_QUEUE_DEPTH = 1U << 26,
    DIAG_COMPLETE_AT_ONCE = 1U << 28,
    DIAG_IGNORE_FAILED_MEMBERS = 1U << 29,
};

// Logical requests that PARSE is to run or answer.
using ready_queue = linked_queue<logical_request, &logical_request::next_ready>;

struct io_path {
    os_event_group parse_events;
    os_event_group completion_events;

    // ---- Under `list_lock`, as is the pool of envelopes ----
    os_spinlock list_lock;
    linked_queue<listbuff, &listbuff::next> cmd_request_q;
    bool parse_awake; // PARSE has been signalled, or is working through the list

    // ---- Each free list under its own lock ----
    os_spinlock logical_pool_lock;
    logical_request* logical_pool;
    os_spinlock physical_pool_lock;
    physical_request* physical_pool;

    // ---- Under the section ----
    linked_queue<logical_request, &logical_request::next_retry> Retry_Q;
    ready_queue queued_for_dispatch;
    linked_queue<physical_request, &physical_request::next_complete> Phys_CompleteQ;
    bool completion_awake;                   // CMPLT has been signalled
    void* deferred_free_lpram_head;          // each block starts with the link to the next
    physical_request* outstanding_physicals; // in the order in which they time out
    physical_request* outstanding_physicals_tail;

    // ---- Atomic ----
    u32 cmds; // host commands outstanding
    u32 logical_io_submitted;
    u32 logical_io_completed;
    u32 active_host_read_count;
    u32 active_write_thru_count;
    u32 ActHostReqs[MAX_UNITS];
    unlocked<u32> physicals_outstanding;       // not atomic: changed inside the section only; the console shows it
    u32 physicals_sent;                        // ever, wrapping; so a task can tell whether it made a drive work
    u32 adapter_outstanding[IO_PATH_ADAPTERS]; // not atomic: changed and read inside the section only

    // ---- State and switches, each a single word ----
    u32 read_idle_stamp; // the low-power timer when the last host read ended
    u32 diags_options;
    u32 elevator_limit;                 // insertions in one sweep
    u16 max_drive_queue_depth = 0xFFFF; // 1 to 255 bounds every drive's queue depth; other values leave each its own
    bool validate_command_lists;
    bool disable_elevator;
    bool write_seen;                      // since the configuration was loaded
    unlocked<bool> host_io_seen;          // cleared and polled by the background task
    unlocked<bool> abnormal_volume_state; // the configuration waits for the host; the background task polls it
    unlocked<bool> expand_running;        // changed inside the section; the mappers read it without
    unlocked<bool> expand_needed;         // the I/O path reads it without the section
    bool report_unit_attentions;
    bool driver_disabled;
    bool encryption_enabled;
    bool hba_mode;
    bool pms_running;
    bool lreq_logging;
    bool preq_logging;
    bool dma_logging;
    u8 artificial_failure_mode;
};

inline constinit io_path IoPathVars{};
