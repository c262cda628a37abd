// Capacity expansion and the migration between RAID levels: a unit's data moves from its old layout (the pre-expansion
// copy in its record) to its new one (the current copy), one window of whole stripe rows per background pass, through
// cache memory lent by the write-back cache, while the host goes on using the unit.
//
// Expansions wait in the queue of the configuration metadata; only its head moves data. The progress record `xp` is
// kept twice in the cache module's backed metadata area, so that after a power loss the move goes on with the window it
// was moving, reading it again or writing it again from the buffer that the backup power kept.
#pragma once

#include "os/atomic.h"
#include "platform/types.h"
#include "resource/logical_request.h"

struct unit_config;

// Where the running expansion has got to. Kept in the cache module, so that a restart can finish it.
struct expand_progress {
    u8 unit;
    u8 direction;    // EXPAND_UP or EXPAND_DOWN
    u8 running_copy; // expand_running when the record was saved
    u8 phase;        // 0 the window is still to be read, 1 it is to be written, above 1 it needs no I/O
    u32 reserved_4;
    u64 window_start;
    u64 window_end; // the last block of the window
    u32 window_blocks;
    u32 reserved_28;
    u64 blocks_left_to_expand;
    u32 iteration_block_count; // the full window
    u32 reserved_44;
    u64 total_blocks;
    u64 first_window_start;
    u64 buffer; // from the start of the cache memory
    u32 buffer_size_in_blocks;
    u8 reserved_76[12];
    u32 config_signature;
    u32 config_update_count;
    u32 checksum; // makes the sum of all 26 words EXPAND_PROGRESS_SUM
    u32 reserved_100;
};
static_assert(sizeof(expand_progress) == 104 && offsetof(expand_progress, window_start) == 8 &&
              offsetof(expand_progress, blocks_left_to_expand) == 32 && offsetof(expand_progress, total_blocks) == 48 &&
              offsetof(expand_progress, buffer) == 64 && offsetof(expand_progress, config_signature) == 88 &&
              offsetof(expand_progress, checksum) == 96);
extern expand_progress xp;

constexpr u32 EXPAND_PROGRESS_SUM = 0x1234'5678;
constexpr u32 EXPAND_NO_BUFFER = 0xFFFF'FFFF;

// expand_progress::direction, and logical_unit::expand_mode
enum : u8 {
    EXPAND_DOWN = 0, // windows from the end of the unit downward
    EXPAND_UP = 1,   // windows from block 0 upward
};

// expand_disable_code: why no expansion may start now. EXPAND_DISABLE_BACKUP_STATE stands alone.
enum : u8 {
    EXPAND_DISABLE_NOTHING_QUEUED = 0x01, // or no configuration
    EXPAND_DISABLE_NO_CACHE_MEMORY = 0x02,
    EXPAND_DISABLE_MEMORY_ERROR = 0x04,
    EXPAND_DISABLE_CACHE_UNUSABLE = 0x08,
    EXPAND_DISABLE_NO_BUFFER = 0x10,
    EXPAND_DISABLE_NOT_CHARGED = 0x20,
    EXPAND_DISABLE_BACKUP_STATE = 0x40,
};

// Not 0 while a recorded expansion may not start.
extern u8 expand_disable_code;
// Cache memory is lent to the running expansion.
extern bool cache_ram_allocated_for_expand;
// A host request waits for a stripe that the expansion is moving: the background loop then steps the expansion at
// once. Set inside the section; the loop reads it without.
extern unlocked<bool> host_waiting_on_expanding_stripe;
// Drives that can take part in an expansion without a backed cache module, a bit each. Nothing sets a bit.
extern u32 expand_drive_info;

// Queues the unit, whose old and new layouts are stored, for an expansion in that direction. Inside or outside the
// section.
void expand_queue(u8 unit, u8 direction, u32 parameter);
// Takes the unit out of the queue. The reason is an expand_abort_code.
void expand_abort(u8 unit, u8 reason);
// Whether every member of the unit can take part in a capacity expansion.
bool valid_disk_expansion(u8 unit);
// Whether the cache memory cannot be lent: memory errors, preserved dirty data, too many retired lines, or a fault of
// the backup power.
bool expand_cache_perm_disabled();
// Whether the drive belongs to the running expansion's unit, in its old or its new layout, and the unit still serves.
bool drive_being_expanded(u32 drive);

// The layout, old or new, that holds the blocks now. May wait while they are being moved.
unit_config& logical_request_to_logical_data(logical_request& request);
void expand_dequeue_req_for_old_cfg(logical_request& request);

// Decides again whether a queued expansion may start, after the cache's state has changed, and borrows or returns the
// buffer. Inside or outside the section; may sleep while the cache drains.
void expand_update_cache_status();
// Gives the lent cache memory back.
void expand_deallocate_ram();
// Reads the progress record back from the cache module: 0 when a record of a running expansion was loaded.
u32 expand_read_progress();

// One step: starts the expansion at the head of the queue, or moves one window of the running one.
void expand();
// Settles an expansion that a restart interrupted: it goes on, or its unit fails.
void finish_expand();

// Carries the zone marks of `old_layout` over to `new_layout`, whose zones may be of another size.
void expand_update_nwy_zones(unit_config& new_layout, const unit_config& old_layout);
// A data set that the flash-backed cache held after a brown-out is let go, with the backup power kept for the buffer.
void expand_handle_fbwc_restore_brownout();

// SENSE_EXP_ABILITY. Completes at once.
command_result bmic_expand_sense_capability(logical_request& request);

// Leading zero bits of x; 64 for 0.
u32 CLZQ(u64 x);
// The smallest multiple of `a` that `b` divides, found among a, 2a ... b·a; NO_COMMON_MULTIPLE when b is 0.
u32 least_common_multiple(u32 a, u32 b);
constexpr u32 NO_COMMON_MULTIPLE = 0xFFFF'FFFF;
