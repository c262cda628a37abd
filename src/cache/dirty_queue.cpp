// The dirty-line queue. The trees are red-black trees with one shared black sentinel and parent links, keyed by the
// line's tag; their nodes come from a pool of one node per real line, so an insertion never allocates.
//
// Every change of a tree, a simple list, the free list or the ring's write side is made inside the section; the ring's
// read side is advanced only by the flush task.
#include "cache/dirty_queue.h"

#include "cache/host_path.h"
#include "cache/host_path_internal.h"
#include "cache/lines.h"
#include "cache/transfer.h"
#include "core/stripe_lock.h"
#include "hal_norvik/timer.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/atomic.h"
#include "os/section.h"
#include "resource/io_path.h"
#include "ris/ris.h"

// Chooses the dirty line to be written out next. Lines wait in their volume's simple list, in
// order of arrival, or in its tree, in order of tag, and visit moves listed lines into the tree
// where sorting is allowed. DirtyQNext serves the priority ring first and then goes round the
// volumes, where held_back can pass over a volume and cache_line_busy a line. DirtyQInit has to
// run before the trees are used. A node stores the line's number and the tag is read from the line
// table, so a line's tag and volume must not change while it is in a tree.
u64 dirtyQlastTag[CACHE_VOLUMES];

namespace {

using node = dirty_queue_node;

// Stands for every missing child, so the fix-ups can read a child's colour without a null test. It
// must stay black. A root's parent, by contrast, is nullptr.
node sentinel = {&sentinel, &sentinel, nullptr, NODE_BLACK, NO_LINE};
node* root[CACHE_VOLUMES + 1];
node* rbtNodePool;
u32 rbtTotalNodeCount;
// Head of the free list, which is chained through the nodes' parent links.
node* rbtNextFree;
u32 freeNodeCount;
// Set inside the section once the queue exists; the flush task polls it without the section while it idles.
unlocked<bool> initComplete;

node* const NIL = &sentinel;

u64 tag_of(const node* n)
{
    return line_entry(n->line).tag;
}

u8 volume_of(u32 line)
{
    return line_entry(line).volume;
}

node* RBTNodeAlloc()
{
    // DirtyQMemBytes insists on a node for every real line and a line takes at most one, so an
    // empty free list means the bookkeeping is broken and the firmware stops.
    node* taken = rbtNextFree;
    if (taken == nullptr) {
        UART_Print("DQ: no free nodes\n");
        LOCKUP(LU_REQ_INVALID_INTERNAL);
    }
    rbtNextFree = taken->parent;
    freeNodeCount--;
    return taken;
}

// Overwrites all links of the node, so the caller must have unlinked it and read its children
// beforehand.
void node_free(node* n)
{
    n->left = nullptr;
    n->right = nullptr;
    n->line = NO_LINE;
    n->parent = rbtNextFree;
    rbtNextFree = n;
    freeNodeCount++;
}

// Lifts x's right child, which must be a real node, into x's place. Order by tag is kept: the
// child's left subtree lies between the two and moves under x.
void rotate_left(node*& top, node* x)
{
    node* y = x->right;
    x->right = y->left;
    // Besides sparing a pointless write, this keeps the sentinel's parent link intact, which
    // delete_fixup relies on while its x is the sentinel.
    if (y->left != NIL)
        y->left->parent = x;
    y->parent = x->parent;
    if (x->parent == nullptr)
        top = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

void rotate_right(node*& top, node* x)
{
    node* y = x->left;
    x->left = y->right;
    if (y->right != NIL)
        y->right->parent = x;
    y->parent = x->parent;
    if (x->parent == nullptr)
        top = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

void insert_fixup(node*& top, node* z)
{
    while (z->parent != nullptr && z->parent->colour == NODE_RED) {
        // Exists because a red parent cannot be the root, which is kept black.
        node* grand = z->parent->parent;
        const bool left_side = z->parent == grand->left;
        node* uncle = left_side ? grand->right : grand->left;
        // A red uncle lets the colours be swapped without a rotation: parent and uncle turn black,
        // the grandparent red, and the check moves up two levels.
        if (uncle->colour == NODE_RED) {
            z->parent->colour = NODE_BLACK;
            uncle->colour = NODE_BLACK;
            grand->colour = NODE_RED;
            z = grand;
            continue;
        }
        if (left_side) {
            // An inner child is first rotated to the outside, so that one rotation about the
            // grandparent finishes the repair.
            if (z == z->parent->right) {
                z = z->parent;
                rotate_left(top, z);
            }
            z->parent->colour = NODE_BLACK;
            grand->colour = NODE_RED;
            rotate_right(top, grand);
        } else {
            if (z == z->parent->left) {
                z = z->parent;
                rotate_right(top, z);
            }
            z->parent->colour = NODE_BLACK;
            grand->colour = NODE_RED;
            rotate_left(top, grand);
        }
    }
    top->colour = NODE_BLACK;
}

// Called with the child that took a removed black node's place. Paths through x are one black node
// short; each round either moves the shortage up or ends it with a rotation.
void delete_fixup(node*& top, node* x)
{
    while (x != top && x->colour == NODE_BLACK) {
        // x may be the sentinel here, and then its parent is the one remove_from_tree has just
        // stored.
        node* parent = x->parent;
        if (x == parent->left) {
            node* w = parent->right;
            // A red sibling is rotated away first, so that the cases below start with a black one.
            if (w->colour == NODE_RED) {
                w->colour = NODE_BLACK;
                parent->colour = NODE_RED;
                rotate_left(top, parent);
                w = parent->right;
            }
            // With no red child to lend, the sibling turns red and both sides are short alike, so
            // the parent takes over as x.
            if (w->left->colour == NODE_BLACK && w->right->colour == NODE_BLACK) {
                w->colour = NODE_RED;
                x = parent;
            } else {
                if (w->right->colour == NODE_BLACK) {
                    w->left->colour = NODE_BLACK;
                    w->colour = NODE_RED;
                    rotate_right(top, w);
                    w = parent->right;
                }
                w->colour = parent->colour;
                parent->colour = NODE_BLACK;
                w->right->colour = NODE_BLACK;
                rotate_left(top, parent);
                // The shortage is settled; moving x to the root ends the loop and leaves the root
                // black.
                x = top;
            }
        } else {
            node* w = parent->left;
            if (w->colour == NODE_RED) {
                w->colour = NODE_BLACK;
                parent->colour = NODE_RED;
                rotate_right(top, parent);
                w = parent->left;
            }
            if (w->right->colour == NODE_BLACK && w->left->colour == NODE_BLACK) {
                w->colour = NODE_RED;
                x = parent;
            } else {
                if (w->left->colour == NODE_BLACK) {
                    w->right->colour = NODE_BLACK;
                    w->colour = NODE_RED;
                    rotate_left(top, w);
                    w = parent->left;
                }
                w->colour = parent->colour;
                parent->colour = NODE_BLACK;
                w->left->colour = NODE_BLACK;
                rotate_right(top, parent);
                x = top;
            }
        }
    }
    x->colour = NODE_BLACK;
}

// The node of the line below `at`, or null. Rotations may move a node of an equal tag to either side, so both are
// searched where the tags are equal.
node* find_below(node* at, u32 line, u64 tag)
{
    while (at != NIL) {
        if (at->line == line)
            return at;
        const u64 here = tag_of(at);
        if (tag < here) {
            at = at->left;
        } else if (tag > here) {
            at = at->right;
        } else {
            // Recursion is used for the left side of equal tags alone, and the right side goes on
            // in the loop. Comparing line numbers is what tells apart two lines with the same tag.
            if (node* found = find_below(at->left, line, tag))
                return found;
            at = at->right;
        }
    }
    return nullptr;
}

// The node of the line in its volume's tree, or null.
node* find_node(u32 line)
{
    if (!initComplete)
        return nullptr;
    return find_below(root[volume_of(line)], line, line_entry(line).tag);
}

node* minimum(node* at)
{
    while (at->left != NIL)
        at = at->left;
    return at;
}

// Returns 1 for a new node and 0 when the line is already in the tree or the queue is not set up.
// It does not look at the simple list, so a listed line has to be taken off first, as visit does.
u32 RBTInsertKey(u32 line)
{
    const section_guard guard;
    if (!initComplete || find_node(line) != nullptr)
        return 0;
    const u8 volume = volume_of(line);
    node*& top = root[volume];
    const u64 tag = line_entry(line).tag;
    node* parent = nullptr;
    for (node* at = top; at != NIL;) {
        parent = at;
        // Equal tags go to the right, behind those already there.
        at = tag < tag_of(at) ? at->left : at->right;
    }
    node* z = RBTNodeAlloc();
    z->line = line;
    z->left = NIL;
    z->right = NIL;
    z->parent = parent;
    z->colour = NODE_RED;
    if (parent == nullptr)
        top = z;
    else if (tag < tag_of(parent))
        parent->left = z;
    else
        parent->right = z;
    insert_fixup(top, z);
    cache.unit_info[volume].sorted_dq_len++;
    return 1;
}

void remove_from_tree(u32 line)
{
    node* z = find_node(line);
    if (z == nullptr)
        return;
    const u8 volume = volume_of(line);
    node*& top = root[volume];
    node* y = z;
    // With two children the node stays and takes over the line of its successor, whose own node is
    // removed instead. Deleting tag 20 above 30 and 40 puts 30's line into 20's node. A node
    // pointer therefore cannot be kept for a line across deletions; lines are looked up afresh.
    if (z->left != NIL && z->right != NIL) {
        y = minimum(z->right);
        z->line = y->line;
    }
    // The successor has no left child, so whichever node is removed has one real child at most.
    node* x = y->left != NIL ? y->left : y->right;
    x->parent = y->parent; // the sentinel's parent link is scratch for the fix-up
    if (y->parent == nullptr)
        top = x;
    else if (y == y->parent->left)
        y->parent->left = x;
    else
        y->parent->right = x;
    if (y->colour == NODE_BLACK)
        delete_fixup(top, x);
    if (top != NIL)
        top->parent = nullptr;
    sentinel.parent = nullptr;
    node_free(y);
    cache.unit_info[volume].sorted_dq_len--;
}

void RBTDeleteKey(u32 line)
{
    const section_guard guard;
    // dq_prev equal to the line's own number means that it is in no simple list. A line in neither
    // place passes through remove_from_tree without effect.
    if (line_entry(line).dq_prev != line)
        DirtyQRemoveSimple(line);
    else
        remove_from_tree(line);
}

void free_subtree(node* at)
{
    if (at == NIL)
        return;
    // The children go first, since node_free clears the links to them.
    free_subtree(at->left);
    free_subtree(at->right);
    node_free(at);
}

// The line with the smallest tag above `after`, else the smallest of the tree.
u32 elevator_search(u8 volume, u64 after)
{
    const section_guard guard;
    // With tags 8, 24 and 40, `after` 24 gives 40, and `after` 40 finds nothing above and starts
    // over at 8.
    node* best = nullptr;
    for (node* at = root[volume]; at != NIL;) {
        if (tag_of(at) > after) {
            best = at;
            at = at->left;
        } else {
            at = at->right;
        }
    }
    if (best == nullptr && root[volume] != NIL)
        best = minimum(root[volume]);
    return best == nullptr ? NO_LINE : best->line;
}

bool ring_empty()
{
    return cache.dq_priority_in == cache.dq_priority_out;
}

u32 ring_next(u32 slot)
{
    return slot + 1 == PRIORITY_RING_SIZE ? 0 : slot + 1;
}

void ring_append(u32 line)
{
    const section_guard guard;
    const u32 next = ring_next(cache.dq_priority_in);
    // One slot stays empty so that a full ring differs from an empty one. When the ring is full
    // the line is not entered, though it keeps its place in the tree or list.
    if (next == cache.dq_priority_out)
        return;
    cache.dq_priority_ring[cache.dq_priority_in] = line;
    cache.dq_priority_in = next;
}

bool held_back(u8 volume)
{
    // Tasks waiting for buffers override every reason to hold back.
    if (cache.waiting_for_bufs_to_flush)
        return false;
    const cache_unit_info& unit = cache.unit_info[volume];
    const u32 more = more_cache_cfg_flags();
    // Fewer free write lines give a lower row, down to row 0; a large number of free lines is cut
    // to the last row of the table.
    const u32 row = min<u32>(cache.available_write_lines >> cache.flush_limit_shift, FLUSH_LIMIT_ROWS - 1);
    const u16 limit =
        read_unlocked(IoPathVars.cmds) != 0 ? unit.flush_limit[row].busy_host : unit.flush_limit[row].idle_host;
    // The volume's own limit holds it back only while the pending flush requests also exceed a
    // 32nd of the read lines in use: with 6400 read lines, 3200 of them available, more than 100
    // must be pending.
    if (unit.flush_reqs > limit &&
        cache.flush_write_reqs_pending > (cache.num_read_cache_lines - cache.available_read_lines) / 32)
        return true;
    if (!(more & MCCF_IGNORE_BUSY_DRIVES) && unit_in_use(volume) && drives_too_busy(current_layout(volume)))
        return true;
    return (more & MCCF_NO_WRITE_THROTTLE_B) && !someone_waits_for_write_space();
}

u32 serve_simple_list(u8 volume, u32 now)
{
    cache_unit_info& unit = cache.unit_info[volume];
    // The length is taken once at the start: busy lines go to the back of the list, and the count
    // ends the search after one round.
    for (u32 looked = 0, length = unit.simple_dq_len; looked < length; looked++) {
        const u32 line = unit.simple_dq_head;
        if (line == NO_LINE)
            return NO_LINE;
        if (!cache_line_busy(unit, line_entry(line), line, now))
            return line;
        // Takes the line off the list before appending it, so this moves the head to the tail and
        // the length stays the same.
        DirtyQAddSimple(line);
    }
    return NO_LINE;
}

u32 serve_tree(u8 volume, u32 now)
{
    cache_unit_info& unit = cache.unit_info[volume];
    const bool own_tag = (more_cache_cfg_flags() & MCCF_ADVANCE_BY_LINES_FLUSHED) != 0;
    u32 line = NO_LINE;
    for (u32 attempt = 0, attempts = unit.sorted_dq_len; attempt < attempts; attempt++) {
        line = elevator_search(volume, dirtyQlastTag[volume]);
        if (line == NO_LINE || !cache_line_busy(unit, line_entry(line), line, now))
            return line;
        const u64 tag = line_entry(line).tag;
        // An unknown stripe size counts as one line, which avoids a division by 0 and makes both
        // ways of advancing agree.
        const u32 stripe = unit.stripe_lines == 0 ? 1 : unit.stripe_lines;
        // Skips the rest of the busy line's stripe: tag 21 with 8 lines to a stripe gives 21 + 8 -
        // 5 - 1 = 23, so the next search starts at 24. A line that is not busy is returned without
        // moving this position.
        dirtyQlastTag[volume] = own_tag ? tag : tag + stripe - (tag % stripe) - 1;
    }
    return line;
}

u32 visit(u8 volume, u32 now)
{
    cache_unit_info& unit = cache.unit_info[volume];
    if (root[volume] == NIL && unit.simple_dq_len == 0)
        return NO_LINE;
    const bool held = held_back(volume);
    const u32 more = more_cache_cfg_flags();
    // Sorting is left out when a flag forbids it or the volume's seq_w_trend is above 1023; listed
    // lines then wait until the tree is empty.
    if (unit.simple_dq_len != 0 && !unit.dq_no_sort && unit.seq_w_trend <= 1023 && !(more & MCCF_NO_SORTING)) {
        while (unit.simple_dq_head != NO_LINE) {
            const u32 head = unit.simple_dq_head;
            // The list is served with the tree empty, and its first line is not busy: that line is the answer.
            if (!held && root[volume] == NIL && !cache_line_busy(unit, line_entry(head), head, now))
                return head;
            const section_guard guard;
            // Removal must precede the insertion, which would leave the line on the list. It also
            // shortens the list on each pass, so the loop ends.
            DirtyQRemoveSimple(head);
            DirtyQAdd(head);
        }
    }
    // Tested after the sorting, so a volume held back still has its new lines put in order.
    if (held)
        return NO_LINE;
    if (root[volume] == NIL || unit.sorted_dq_len == 0)
        return serve_simple_list(volume, now);
    return serve_tree(volume, now);
}

} // namespace

// Adds to the tree alone, while DirtyQRemove takes a line from wherever it waits.
u32 (*const DirtyQAdd)(u32 line) = RBTInsertKey;
void (*const DirtyQRemove)(u32 line) = RBTDeleteKey;

// Gives the size of the pool that DirtyQInit expects for the same number of lines.
u32 DirtyQMemBytes(u32 lines)
{
    UART_Print("Initializing DirtyQ (numLines=0x%04X, MemBytes=%u)\n", lines, lines * u32{sizeof(node)});
    if (lines < cache.num_real_cache_lines) {
        UART_Print("DQMem: numLines < cache.num_real_cache_lines\n");
        LOCKUP(LU_REQ_INVALID_INTERNAL);
    }
    return lines * sizeof(node);
}

u32 DirtyQInit(u32 lines, void* pool)
{
    const section_guard guard;
    rbtNodePool = static_cast<node*>(pool);
    rbtTotalNodeCount = lines;
    for (cache_unit_info& unit : cache.unit_info) {
        unit.simple_dq_head = NO_LINE;
        unit.simple_dq_tail = NO_LINE;
        unit.simple_dq_len = 0;
        unit.sorted_dq_len = 0;
    }
    cache.simple_dirty_list_length = 0;
    // Chains the pool into the free list: three nodes link 0 to 1 to 2, and the last has no
    // successor.
    for (u32 i = 0; i < lines; i++)
        rbtNodePool[i] = {nullptr, nullptr, i + 1 < lines ? &rbtNodePool[i + 1] : nullptr, NODE_BLACK, NO_LINE};
    rbtNextFree = lines == 0 ? nullptr : rbtNodePool;
    freeNodeCount = lines;
    for (node*& top : root)
        top = NIL;
    // Set last, because it is polled without the section and must not announce trees whose roots
    // are still unset.
    initComplete = true;
    return 1;
}

bool DirtyQReady()
{
    return initComplete;
}

u32 DirtyQLength()
{
    const section_guard guard; // the counts change on other processors
    // Nodes in use plus listed lines: 1000 nodes with 940 free and 5 listed lines make 65.
    return (initComplete ? rbtTotalNodeCount - freeNodeCount : 0) + cache.simple_dirty_list_length;
}

u32 DirtyQAddSimple(u32 line)
{
    const section_guard guard;
    // Takes the line out of the tree or list it waits in, so it is not queued twice; a line
    // already listed moves to the tail.
    DirtyQRemove(line);
    cache_table_entry& entry = line_entry(line);
    cache_unit_info& unit = cache.unit_info[entry.volume];
    entry.dq_prev = unit.simple_dq_tail;
    entry.dq_next = NO_LINE;
    if (unit.simple_dq_tail == NO_LINE)
        unit.simple_dq_head = line;
    else
        line_entry(unit.simple_dq_tail).dq_next = line;
    unit.simple_dq_tail = line;
    unit.simple_dq_len++;
    cache.simple_dirty_list_length++;
    return 1;
}

// The line must be on a simple list. For any other line the links point to itself and the counts
// would still go down, so callers test dq_prev or take the list's head.
void DirtyQRemoveSimple(u32 line)
{
    const section_guard guard;
    cache_table_entry& entry = line_entry(line);
    cache_unit_info& unit = cache.unit_info[entry.volume];
    if (entry.dq_prev == NO_LINE)
        unit.simple_dq_head = entry.dq_next;
    else
        line_entry(entry.dq_prev).dq_next = entry.dq_next;
    if (entry.dq_next == NO_LINE)
        unit.simple_dq_tail = entry.dq_prev;
    else
        line_entry(entry.dq_next).dq_prev = entry.dq_prev;
    // Links to itself mark the line as unlisted; NO_LINE would not do, because it marks the ends
    // of a list.
    entry.dq_prev = line;
    entry.dq_next = line;
    unit.simple_dq_len--;
    cache.simple_dirty_list_length--;
}

// Empties the tree without touching the lines' state or the volume's simple list.
void DirtyQClearVolume(u8 volume)
{
    const section_guard guard;
    free_subtree(root[volume]);
    root[volume] = NIL;
    cache.unit_info[volume].sorted_dq_len = 0;
}

u32 DirtyQCheckLinePresent(u32 line)
{
    const section_guard guard;
    // Bit 0 tells of the tree and bit 1 of the simple list, so 0 means that the line is not
    // queued.
    return (initComplete && find_node(line) != nullptr ? 1U : 0U) | (line_entry(line).dq_prev != line ? 2U : 0U);
}

void DirtyQPrioritize(u32 line)
{
    if (line == NO_LINE)
        return;
    const section_guard guard;
    line_entry(line).flags |= Priority;
    ring_append(line);
}

// Moves a line from the front of the ring to its back while it still has priority, and otherwise
// just drops it, so other entries get their turn. It advances the read side and so belongs to the
// flush task.
void DirtyQPriorityRequeue(u32 line)
{
    const section_guard guard;
    if (!ring_empty() && cache.dq_priority_ring[cache.dq_priority_out] == line)
        cache.dq_priority_out = ring_next(cache.dq_priority_out);
    if (line_entry(line).flags & Priority)
        ring_append(line);
}

bool DirtyQPriorityLinesWaiting()
{
    return !ring_empty() && DirtyQLength() != 0;
}

u32 DirtyQNextPriorityLine(u8& priority)
{
    priority = 0;
    while (!ring_empty()) {
        const u32 line = cache.dq_priority_ring[cache.dq_priority_out];
        // The range is checked before the line table is read; a number outside it counts as usage
        // 0 and is dropped below.
        const u8 usage = line < cache.total_cache_lines ? usage_of(line) : 0;
        // Entries go stale while they wait. A line that is no longer dirty, is locked or has lost
        // its priority is skipped by advancing the read side.
        if ((usage & (Dirty_ | F_Lock)) == Dirty_ && line_entry(line).flags & Priority) {
            // A busy line keeps its place at the front, and lines behind it do not overtake it;
            // DirtyQNext then falls back to the volumes. A line that is returned also stays in the
            // ring for now.
            if (usage & USAGE_BUSY) {
                cache.priority_flush_line_busy++;
                return NO_LINE;
            }
            priority = 1;
            return line;
        }
        cache.dq_priority_out = ring_next(cache.dq_priority_out);
    }
    return NO_LINE;
}

u32 DirtyQNext(u8& priority)
{
    // The lists, the trees and the lines' state that the choice reads change on other processors: the whole choice is
    // one stay in the section. Nothing in it sleeps.
    const section_guard guard;
    if (const u32 line = DirtyQNextPriorityLine(priority); line != NO_LINE)
        return line;
    priority = 0;
    if (!initComplete)
        return NO_LINE;
    const u32 now = HAL_API_Timer_ReadLPTimer();
    // One visit for each volume up to the last configured one. If that is 3 and the turn is at 2,
    // the order is 2, 3, 0, 1.
    const u32 volumes = cache.last_pwrite_configured_unit + 1;
    for (u32 visits = 0; visits < volumes; visits++) {
        const u32 volume = cache.dq_flush_unit;
        const u32 line = volume < CACHE_VOLUMES ? visit(static_cast<u8>(volume), now) : NO_LINE;
        // Moves on only after the visit, because cache_line_busy takes the visited volume from
        // dq_flush_unit. It happens before the return, so the next call starts with the following
        // volume.
        cache.dq_flush_unit = volume >= cache.last_pwrite_configured_unit ? 0 : volume + 1;
        if (line != NO_LINE)
            return line;
    }
    return NO_LINE;
}

bool cache_line_busy(const cache_unit_info& unit, const cache_table_entry& entry, u32 line, u32 now)
{
    if (usage_of(line) & USAGE_BUSY)
        return true;
    // With no flush under way on the volume, only the usage bits can make a line busy, so an idle
    // volume is not kept waiting by the checks below.
    if (unit.flush_reqs == 0)
        return false;
    const u32 more = more_cache_cfg_flags();
    // A rewritten line rests for a sixteenth of the accumulated flush latency, as further writes
    // may follow: a latency of 3200 gives 200 timer units.
    if (!(more & MCCF_NO_RECENT_WRITE_BUSY) && entry.rewrite_mark &&
        now - entry.last_write_time < unit.acc_flush_lat * 2 / 32)
        return true;
    if (more & MCCF_STRIPE_LOCKED_IS_BUSY) {
        const u8 volume = static_cast<u8>(cache.dq_flush_unit);
        if (!unit_in_use(volume))
            return false;
        const section_guard guard;
        // The tag counts lines, and the shift turns it into the first block of the line for the
        // stripe lookup.
        return stripe_locked_internal(entry.tag << CACHE_LINE_SHIFT, CACHE_LINE_BLOCKS, volume,
                                      current_layout(volume)) != nullptr;
    }
    return false;
}
