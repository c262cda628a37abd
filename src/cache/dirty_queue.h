// The dirty-line queue: for each volume, a tree of dirty lines by tag walked like an elevator and an unsorted list onto
// which host writes drop lines; and one ring of lines that somebody waits for, flushed before all others.
//
// The queue owns no line: it reads a line's tag, volume, flags and usage byte, and owns its `dq_prev` and `dq_next`.
// A queued line is in exactly one place, its volume's tree or its volume's simple list.
#pragma once

#include "cache/records.h"

// The elevator position of each volume: the tag behind which the flush side last took a line.
extern u64 dirtyQlastTag[CACHE_VOLUMES];

// Every insertion into the sorted queue and every removal from the queue goes through these two.
extern u32 (*const DirtyQAdd)(u32 line);     // 1 when inserted, 0 when already in the tree
extern void (*const DirtyQRemove)(u32 line); // wherever the line is; a line in neither place is left alone

// Bytes of the node pool for this many lines; fewer lines than the cache has is a lockup.
u32 DirtyQMemBytes(u32 lines);
u32 DirtyQInit(u32 lines, void* pool);
bool DirtyQReady();
// To the tail of its volume's simple list, from wherever it was in the queue.
u32 DirtyQAddSimple(u32 line);
void DirtyQRemoveSimple(u32 line);
void DirtyQClearVolume(u8 volume);
// Bit 0: in its volume's tree; bit 1: on a simple list.
u32 DirtyQCheckLinePresent(u32 line);
void DirtyQPrioritize(u32 line);
void DirtyQPriorityRequeue(u32 line);
bool DirtyQPriorityLinesWaiting();
u32 DirtyQNextPriorityLine(u8& priority);
// The next line to flush, or NO_LINE; `priority` says whether it came from the ring.
u32 DirtyQNext(u8& priority);

bool cache_line_busy(const cache_unit_info& unit, const cache_table_entry& entry, u32 line, u32 now);
