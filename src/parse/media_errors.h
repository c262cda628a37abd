// The media error log: the blocks on which drives have reported medium errors.
//
// It lets a read of a block known to be unreadable be answered at once, forgets a block when it is written, and is
// re-tested entry by entry in the background. It lives in memory only, and starts empty at every start.
#pragma once

#include "platform/types.h"

struct physical_request;

// Marks an unrecovered read error that comes from this log, not from the drive.
constexpr u8 ASCQ_KNOWN_BAD_BLOCK = 0xEE;

// media_error_entry::flags
enum : u8 {
    MEF_RETESTING = 0x01,
    MEF_MEDIUM_ERROR = 0x02, // sense key MEDIUM ERROR
    MEF_INFO_VALID = 0x04,
    MEF_UNFIXABLE = 0x08, // never re-tested
    MEF_URE = 0x10,       // the info block is known to be unreadable: reads of it are answered at once
    MEF_MARKED_BAD = 0x20,
    MEF_MARKED_BAD_PERMANENTLY = MEF_INFO_VALID | MEF_UNFIXABLE | MEF_URE | MEF_MARKED_BAD,
};

struct media_error_entry {
    u32 count; // blocks covered; 0: free
    u32 drive;
    u8 flags;
    u64 block; // the first of the failed request
    u64 info;  // the failing block, with MEF_INFO_VALID
};

constexpr u32 MEDIA_ERROR_ENTRIES = 100;

// Inside the firmware-wide section only. Each drive's `media_error_count` is its number of used entries.
extern media_error_entry media_error_log[MEDIA_ERROR_ENTRIES];
extern bool media_error_log_full; // an entry could not be stored; cleared when one is freed

// Adds an entry, or updates the one for the same blocks.
void log_bad_block(u32 drive, u64 block, u64 info, u32 count, u8 flags);
// From the completion path: an entry for a read or write that failed on the medium.
void log_media_error(const physical_request& request);

bool known_bad_block(u32 drive, u64 block);
// Whether the firmware itself made the block unreadable on the drive. A block that the drive reported unreadable may
// read again later: a drive's error need not last, and the log does not outlive a restart.
bool marked_bad_block(u32 drive, u64 block);
void mark_media_error_unfixable(u32 drive, u64 block);
// The drive's entries that overlap the range are taken as repaired, and left for the re-test to confirm.
void delete_media_errors(u32 drive, u64 block, u32 count);
void delete_all_media_errors(u32 drive);
void clear_media_error_entry(media_error_entry& entry);
u32 get_media_error_count();

// True when the request reads a block that is known to be unreadable, and has been given that error without a command.
// Also forgets the blocks that a write puts down anew.
bool short_circuit_ure(physical_request& request);

void chkblk_restart();

// Tests one entry of the media error log again, under a stripe lock. From the background task.
void check_media_errors();

// The console's listing.
void print_chkblk();
