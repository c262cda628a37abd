// RAID 5+1: a RAID 5 set over the first half of the drive list, mirrored position by position by the second half.
//
// The parity mapper maps a request over the first copy; convert_requests_r5_to_r51 then gives every write a twin on
// the mirror and sends every read to the copy that serves it. The level judges its state by pairs: a pair is lost only
// when both of its drives are.
#include "raid/raid51.h"

#include "bkgnd/rebuild.h"
#include "bkgnd/surface.h"
#include "cache/cache.h"
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/send.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/atomic.h"
#include "os/section.h"
#include "parse/event.h"
#include "raid/geometry.h"
#include "raid/parity.h"
#include "raid/raid_api.h"
#include "resource/io_path.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "util/bits.h"

namespace {

constexpr u32 HISTORY_ENTRIES = 32;
constexpr u32 HISTORY_GRAIN = 32; // blocks a history entry counts in

// Where the recent reads of each drive began, to keep a sequential stream on one copy.
// Only a guide for choosing a drive: read without the section.
struct read_history {
    unlocked<u64> last_read_end;
    u32 recent_starts[HISTORY_ENTRIES];
    u32 ring_index;
    u32 sum;
    unlocked<u32> average;
};

read_history history[MAX_DRIVES];

raid_operations raid_51_api;

u8 member_position(u8 drive, const unit_config& layout)
{
    for (u32 i = 0; i < layout.physical_drive_count; i++) {
        if (layout.drive_list[i] == drive)
            return static_cast<u8>(i);
    }
    return NO_MIRROR;
}

u32 mirror_position(u32 position, const unit_config& layout)
{
    const u32 half = layout.physical_drive_count / (layout.mirror_copies != 0 ? layout.mirror_copies : 2U);
    return position < half ? position + half : position - half;
}

// The drive that now answers for the member.
u8 serving_drive(u8 member, const unit_config& layout)
{
    const u8 replacement = read_unlocked(layout.replacement_map[member]);
    return drive_ok(layout, member) && !drive_ok(layout, replacement) ? member : replacement;
}

u32 load_of(u8 drive)
{
    return pdd[drive].queued + read_unlocked(pdd[drive].outstanding);
}

bool usable(u8 member, const unit_config& layout)
{
    return drive_ok(layout, member) || drive_ok(layout, read_unlocked(layout.replacement_map[member]));
}

void note_read(u8 member, u8 chosen, u64 block, u32 count)
{
    history[chosen].last_read_end = block + count;
    section_guard guard;
    read_history& own = history[member];
    const u32 start = static_cast<u32>(block / HISTORY_GRAIN);
    own.sum = own.sum - own.recent_starts[own.ring_index] + start;
    own.recent_starts[own.ring_index] = start;
    own.average = own.sum / HISTORY_ENTRIES;
    own.ring_index = (own.ring_index + 1) % HISTORY_ENTRIES;
}

bool has_own_spare(u8 member, const unit_config& layout)
{
    return read_unlocked(layout.replacement_map[member]) != member;
}

bool predicts_failure(u8 drive)
{
    return drive_params[drive].predictive_failure_logged;
}

u8 effective_drive(u8 member, const unit_config& layout)
{
    return drive_state_unlocked(layout, member) == DRIVE_FAILED ? read_unlocked(layout.replacement_map[member])
                                                                : member;
}

// A drive that stands in for a failed member.
bool replaces_failed_member(u8 member, const unit_config& layout)
{
    return has_own_spare(member, layout) && drive_state_unlocked(layout, member) == DRIVE_FAILED;
}

} // namespace

u8 drive_idx_to_mirror_without_spare(u32 position, const unit_config& layout)
{
    return layout.drive_list[mirror_position(position, layout)];
}

u8 drive_to_mirror_without_spare(u8 drive, const unit_config& layout)
{
    const u8 position = member_position(drive, layout);
    return position == NO_MIRROR ? NO_MIRROR : drive_idx_to_mirror_without_spare(position, layout);
}

u8 drive_to_mirror_read(u8 drive, u64 block, u32 count, const unit_config& layout)
{
    const u8 mirror = drive_to_mirror_without_spare(drive, layout);
    const u32 options = IoPathVars.diags_options;
    u8 chosen = drive;
    if (mirror != NO_MIRROR && (options & DIAG_READ_SECOND_COPY) != 0) {
        chosen = mirror;
    } else if (mirror != NO_MIRROR && (options & DIAG_READ_FIRST_COPY) == 0) {
        const u8 e = serving_drive(drive, layout);
        const u8 mirror_replacement = read_unlocked(layout.replacement_map[mirror]);
        const u8 f = !drive_ok(layout, mirror) || drive_ok(layout, mirror_replacement) ? mirror_replacement : mirror;
        u32 load_e = load_of(e);
        u32 load_f = load_of(f);
        if (drive_params[e].is_solid_state())
            load_f = 8 * load_f + 8;
        if (drive_params[f].is_solid_state())
            load_e = 8 * load_e + 8;
        const auto o = static_cast<s16>(static_cast<u16>(load_e - load_f));
        // A stream on the drive moves only when the drive is clearly busier; one on the mirror stays there.
        const bool continues_own = block == history[drive].last_read_end && o > 2;
        const bool continues_mirror = block == history[mirror].last_read_end && o >= -2;
        const bool mirror_less_busy = o > 0 || (o == 0 && history[drive].average < block);
        if (continues_own || continues_mirror || mirror_less_busy)
            chosen = mirror;
    }

    if (!usable(chosen, layout) && (options & DIAG_IGNORE_FAILED_MEMBERS) == 0)
        chosen = chosen == drive ? mirror : drive;
    if (chosen != NO_MIRROR)
        note_read(drive, chosen, block, count);
    return chosen;
}

u8 drive_to_regen_source(u8 member, const unit_config& layout)
{
    // Until the scan has made the copies alike, they differ wherever the volume was not written, and a strip made from
    // some members of each copy is made from neither. The rebuild makes a lost pair's strip from the first copy, taking
    // a member's mirror only where the member cannot serve: a regeneration does the same, so that the strip that a
    // write's parity is made from is the strip that the rebuild puts on the drive that replaces the pair.
    if ((surface_flags_unlocked(layout) & SURFACE_INIT_COMPLETE) != 0)
        return drive_to_mirror_read(member, 0, 1, layout);
    const u8 position = member_position(member, layout);
    if (position == NO_MIRROR)
        return NO_MIRROR;
    const u32 half = layout.physical_drive_count / 2U;
    const u32 first_position = position < half ? position : mirror_position(position, layout);
    const u8 first = layout.drive_list[first_position];
    return drive_holds_data(layout, serving_drive(first, layout))
               ? first
               : drive_idx_to_mirror_without_spare(first_position, layout);
}

namespace {

// The head's chain, then the chain that its sequence starts, when that is another.
template <typename Visit>
void for_each_in_chains(physical_request& head, Visit visit)
{
    physical_request* chain = &head;
    for (u32 pass = 0; pass < 2 && chain != nullptr; pass++) {
        for (physical_request* request = chain; request != nullptr; request = request->next_request)
            visit(*request);
        chain = head.sequence != nullptr && head.sequence != &head && chain == &head ? head.sequence : nullptr;
    }
}

// A request like `source` on its mirror. It unlocks the row as the head's own do when the writes hold their lock, and
// shares the source's buffer.
physical_request& clone_on_mirror(physical_request& head, const physical_request& source, const unit_config& layout,
                                  bool own_lock)
{
    physical_request& clone = clone_physical_request(source);
    clone.drive = drive_to_mirror_without_spare(source.drive, layout);
    clone.actual_drive = clone.drive;
    if (own_lock) {
        head.unlock_count++;
        clone.sequence = &clone;
    } else {
        clone.sequence = nullptr;
    }
    if (xrram_desc* buffer = source.transfer.buffer_index) {
        const section_guard guard;
        buffer->owner_count++;
    }
    return clone;
}

// A write on the mirror of what `read` takes from the first copy, out of the read's buffer once the read has ended.
physical_request& copy_to_mirror(physical_request& head, const physical_request& read, const unit_config& layout,
                                 bool own_lock)
{
    physical_request& copy = clone_on_mirror(head, read, layout, own_lock);
    copy.xor_read = false;
    copy.parity_buffer_address = 0;
    build_cdb(SCSI_WRITE_10, copy, copy.block, get_block_count(read), 0);
    return copy;
}

// The write's twin on the mirror, right behind it in its chain.
physical_request& add_twin(physical_request& head, physical_request& write, const unit_config& layout, bool own_lock)
{
    physical_request& twin = clone_on_mirror(head, write, layout, own_lock);
    twin.sequence_count = 0;
    if (own_lock)
        twin.xor_multiply_count = 0;
    twin.next_request = write.next_request;
    write.next_request = &twin;
    return twin;
}

// The copies go behind the writes, which the reads carry as their sequence: they start once every read has ended.
void queue_behind_writes(physical_request& head, physical_request& copies)
{
    physical_request* tail = head.sequence;
    if (tail == nullptr || tail == &head)
        LOCKUP(LU_UNEXPECTED_PROGRAM_ERROR);
    while (tail->next_request != nullptr)
        tail = tail->next_request;
    tail->next_request = &copies;
}

} // namespace

u32 convert_requests_r5_to_r51(physical_request& head, const unit_config& layout, bool own_lock)
{
    // Until the scan has made the copies alike, the two copies of a row differ wherever the volume was not written:
    // the drives hold what they held before. The parity of a write is made from the first copy, so the rest of the
    // row that the write reads for it is read there and written to the second copy too, once the reads have ended.
    // Both copies then hold the same row over the parity's reach, and both parities fit their own copy: a block
    // regenerated from either copy, or from some members of each, is the block written.
    bool writes = false;
    for_each_in_chains(head, [&](physical_request& request) {
        writes |= request.operation_type == DISK_OPERATION && !is_drive_read(request);
    });
    const bool copies_alike = (surface_flags_unlocked(layout) & SURFACE_INIT_COMPLETE) != 0;
    const bool from_first_copy = writes && !copies_alike;

    u32 added = 0;
    physical_request* copies = nullptr; // the copies of the reads, in the order of the reads
    physical_request** copies_end = &copies;
    physical_request* chain = &head;
    // The head's chain, then the chain that its sequence starts, when that is another.
    for (u32 pass = 0; pass < 2 && chain != nullptr; pass++) {
        for (physical_request* request = chain; request != nullptr; request = request->next_request) {
            if (request->operation_type != DISK_OPERATION)
                continue;
            if (is_drive_read(*request)) {
                if (from_first_copy && usable(request->drive, layout)) {
                    if (request->transfer.buffer_index != nullptr) {
                        physical_request& copy = copy_to_mirror(head, *request, layout, own_lock);
                        *copies_end = &copy;
                        copies_end = &copy.next_request;
                        added++;
                    }
                    continue;
                }
                request->drive = drive_to_mirror_read(request->drive, 0, 1, layout);
                request->actual_drive = request->drive;
                continue;
            }
            request = &add_twin(head, *request, layout, own_lock);
            added++;
        }
        chain = head.sequence != nullptr && head.sequence != &head && chain == &head ? head.sequence : nullptr;
    }
    if (copies != nullptr)
        queue_behind_writes(head, *copies);
    return added;
}

u8 unit_state_raid51(unit_config& layout, bool& changed)
{
    changed = false;
    if (count_drives_in_state(layout, DRIVE_FAILED) == 0 && count_drives_in_state(layout, DRIVE_REBUILDING) == 0)
        return VOLUME_OK;
    if (layout.physical_drive_count < 2)
        return VOLUME_OK;

    u8 result = VOLUME_OK;
    u32 pairs_counted = 0;
    const u32 half = layout.physical_drive_count / 2U;
    for (u32 i = 0; i < half; i++) {
        const u8 first = layout.drive_list[i];
        const u8 second = drive_idx_to_mirror_without_spare(i, layout);
        const u8 a_drive = effective_drive(first, layout);
        const u8 b_drive = effective_drive(second, layout);
        const u8 a = drive_state_unlocked(layout, a_drive);
        const u8 b = drive_state_unlocked(layout, b_drive);
        const bool first_predicts = drive_ok(layout, first) && has_own_spare(first, layout) && predicts_failure(first);
        const bool second_predicts =
            drive_ok(layout, second) && has_own_spare(second, layout) && predicts_failure(second);

        if (a == DRIVE_FAILED && b == DRIVE_FAILED) {
            if (pairs_counted > 0)
                return VOLUME_FAILED;
            pairs_counted = 1;
            if (result != VOLUME_NEEDS_REBUILD)
                result = VOLUME_DEGRADED;
        } else if ((a == DRIVE_FAILED && b == DRIVE_REBUILDING) || (a == DRIVE_REBUILDING && b == DRIVE_FAILED)) {
            if (pairs_counted > 0)
                return VOLUME_FAILED;
            pairs_counted = 1;
            result = VOLUME_NEEDS_REBUILD;
        } else if (a == DRIVE_FAILED && b == DRIVE_OK) {
            if (second_predicts && result != VOLUME_NEEDS_REBUILD)
                result = VOLUME_NEEDS_PS_REBUILD;
            else if (result != VOLUME_NEEDS_REBUILD && result != VOLUME_NEEDS_PS_REBUILD)
                result = VOLUME_DEGRADED;
        } else if (a == DRIVE_REBUILDING && b == DRIVE_REBUILDING) {
            if (pairs_counted > 0) {
                if (replaces_failed_member(first, layout) || replaces_failed_member(second, layout))
                    return VOLUME_FAILED;
                for (const u8 drive : {a_drive, b_drive}) {
                    set_drive_state(layout, drive, DRIVE_OK);
                    assign_unlocked(layout.media_exchange_map, drive, true);
                }
                changed = true;
            } else {
                pairs_counted = 1;
                result = VOLUME_NEEDS_REBUILD;
            }
        } else if (a == DRIVE_REBUILDING || (a == DRIVE_OK && b == DRIVE_REBUILDING)) {
            result = VOLUME_NEEDS_REBUILD;
        } else if (a == DRIVE_OK && b == DRIVE_FAILED) {
            if (first_predicts && result != VOLUME_NEEDS_REBUILD)
                result = VOLUME_NEEDS_PS_REBUILD;
            else if (result != VOLUME_NEEDS_REBUILD && result != VOLUME_NEEDS_PS_REBUILD)
                result = VOLUME_DEGRADED;
        } else if (a == DRIVE_OK && b == DRIVE_OK) {
            if ((first_predicts || second_predicts) && result != VOLUME_NEEDS_REBUILD)
                result = VOLUME_NEEDS_PS_REBUILD;
        }
        // A side rebuilding onto a replacement that already works needs the rebuild to finish.
        for (const u8 member : {first, second}) {
            if (drive_state_unlocked(layout, member) == DRIVE_REBUILDING && has_own_spare(member, layout) &&
                drive_ok(layout, read_unlocked(layout.replacement_map[member])))
                result = VOLUME_NEEDS_REBUILD;
        }
    }
    return result;
}

namespace {

bool sound_source(u8 drive, const unit_config& layout)
{
    return drive_ok(layout, drive) && !predicts_failure(drive);
}

// The first of the candidates that is OK and predicts no failure; failing that the first that is OK.
u8 choose_source(const u8 (&candidates)[4], const unit_config& layout)
{
    for (const u8 drive : candidates) {
        if (sound_source(drive, layout))
            return drive;
    }
    for (const u8 drive : candidates) {
        if (drive_ok(layout, drive))
            return drive;
    }
    return NO_REBUILD_DRIVE;
}

} // namespace

void rebuild_init_raid51(unit_config& layout)
{
    write_unlocked(rp.drive_rebuilding, NO_REBUILD_DRIVE);
    rp.source_drive = NO_REBUILD_DRIVE;
    for (u32 pass = 0; pass < 2; pass++) {
        for (u32 i = 0; i < layout.physical_drive_count; i++) {
            const u8 member = layout.drive_list[i];
            const u8 mirror = drive_idx_to_mirror_without_spare(i, layout);
            const u8 replacement = read_unlocked(layout.replacement_map[member]);
            const u8 mirror_replacement = read_unlocked(layout.replacement_map[mirror]);
            rp.member_slot = member;
            rp.mirror_slot = mirror;
            rp.replacement_drive = replacement;
            rp.mirror_replacement = mirror_replacement;
            write_unlocked(rp.replacing_working_member, 0);

            u8 target = NO_REBUILD_DRIVE;
            if (pass == 0 && rebuildable_replacement(member)) {
                target = member;
            } else if (pass == 0 && rebuildable_replacement(mirror)) {
                target = mirror;
            } else if ((pass == 1 || drive_state_unlocked(layout, member) == DRIVE_FAILED) &&
                       rebuildable_replacement(replacement)) {
                target = replacement;
                write_unlocked(rp.replacing_working_member, 1);
                write_unlocked(rp.replaced_member, member);
            } else if ((pass == 1 || drive_state_unlocked(layout, member) == DRIVE_FAILED) &&
                       rebuildable_replacement(mirror_replacement)) {
                target = mirror_replacement;
                write_unlocked(rp.replacing_working_member, 1);
                write_unlocked(rp.replaced_member, mirror);
            }
            if (target == NO_REBUILD_DRIVE)
                continue;
            const u8 candidates[4] = {member, mirror, replacement, mirror_replacement};
            const u8 source = choose_source(candidates, layout);
            if (pass == 1 && source == NO_REBUILD_DRIVE)
                continue;
            write_unlocked(rp.drive_rebuilding, target);
            rp.source_drive = source;
            return;
        }
    }
}

namespace {

constexpr u8 SURFACE_EVENTS_SUPPRESSED = 0x10; // in the scan's flags

// One pair's comparison, or its copy while the mirror is not yet relied on. Answers the range operation's status.
u32 check_pair(u8 unit, unit_config& layout, u8 first, u8 second, u64 block, u32 count, u64 logical_start, u32& result)
{
    surface_analysis_record& scan = surface_analysis_state;
    const bool initialized = (surface_flags_unlocked(layout) & SURFACE_INIT_COMPLETE) != 0;
    const bool never_repair = (read_unlocked(layout.cv_ctl) & CV_NEVER_REPAIR) != 0;
    if (scan.clean_run < CONSISTENT_CHECKS_TO_TRUST && !initialized && !never_repair)
        return copy_or_compare_drives(unit, second, first, block, count, layout, RANGE_GENERATE, REQ_SURFACE_SCAN);

    u32 length = count;
    if (initialized) {
        if (logical_start >= layout.logical_blocks)
            return 0;
        length = static_cast<u32>(min<u64>(count, layout.logical_blocks - logical_start));
    }
    const u32 status = copy_or_compare_drives(unit, second, first, block, length, layout,
                                              initialized ? RANGE_CHECK_FIND_MISMATCH : RANGE_CHECK, REQ_SURFACE_SCAN);
    if (status != RANGE_INCONSISTENT) {
        scan.clean_run++;
        return status;
    }

    scan.clean_run = 0;
    scan.inconsistent_sector[unit] = block;
    if (!initialized) {
        if (!never_repair)
            return copy_or_compare_drives(unit, second, first, block, count, layout, RANGE_GENERATE, REQ_SURFACE_SCAN);
        return 0;
    }
    if (check_inconsistency_expected_due_to_new_dirt(unit, logical_start, length)) {
        result = 4;
        return 0;
    }
    scan.found_inconsistency = 1;
    surface_mark(layout, SURFACE_INCONSISTENCY_FOUND);
    if (scan.inconsistency_reports[unit] < ALERTS_PER_UNIT &&
        (global_ris->ctlr.misc_cfg_flags & MSCF_REPORT_MIRROR_MISMATCH) != 0) {
        log_event(EVENT_INCONSISTENT_STRIPE, unit, static_cast<u32>(logical_start >> 32),
                  static_cast<u32>(logical_start), length, second);
        sob_alert("Inconsistent mirrored drives, U%02u LBA=0x%llX count=0x%X\n", unit,
                  static_cast<unsigned long long>(logical_start), length);
        if (scan.inconsistency_reports[unit] == 0)
            sob_alert("Inconsistent mirrors may be normal due to OS page files, delayed writes, etc\n");
        scan.inconsistency_reports[unit]++;
    }
    return 0;
}

} // namespace

u32 surface_iteration_raid51(u8 unit, u64 block, u32 count)
{
    const u32 parity_result = surface_iteration_parity(unit, block, count);
    if (parity_result >= SURFACE_STRETCH_FAILED)
        return parity_result;

    unit_config& layout = current_layout(unit);
    const u64 row_start = map_physical_block_to_stripe_logical_block(block, layout);
    surface_analysis_state.stretch_block = row_start;
    surface_analysis_state.stretch_length = layout.blocks_per_row;

    u32 result = 0;
    const u32 half = layout.physical_drive_count / 2U;
    for (u32 i = 0; i < half; i++) {
        const u8 first = read_unlocked(layout.replacement_map[layout.drive_list[i]]);
        const u8 second = read_unlocked(layout.replacement_map[drive_idx_to_mirror_without_spare(i, layout)]);
        const u64 logical_start = row_start + u64{i} * layout.distribution_factor;
        const u32 status = check_pair(unit, layout, first, second, block, count, logical_start, result);
        if ((status & (RANGE_SOURCE_READ_FAILED | RANGE_TARGET_READ_FAILED)) != 0 &&
            volume_state_unlocked(layout) == VOLUME_OK) {
            surface_mark(layout, SURFACE_BAD_BLOCKS_REPORTED | SURFACE_BAD_BLOCKS_THIS_PASS);
            if ((surface_analysis_state.flags_at_start & SURFACE_EVENTS_SUPPRESSED) == 0)
                log_event(EVENT_SURFACE_UNREADABLE, unit, static_cast<u32>(row_start >> 32),
                          static_cast<u32>(row_start), layout.blocks_per_row);
        }
        if (status != 0)
            result = 4;
    }
    return result;
}

bool drive_redundancy_raid51(u32 /*drive*/, const unit_config& /*layout*/)
{
    return false;
}

void init_raid_51(raid_operations& row)
{
    raid_51_api = {
        .no_req_mapper = no_req_parity_mapper,
        .request_mapper = parity_mapper,
        .unit_state = unit_state_raid51,
        .regen_logical_request = regen_request_parity,
        .regen_sector = regen_sector_parity,
        .rebuild_init = rebuild_init_raid51,
        .rebuild_iteration = rebuild_iteration_parity,
        .surface_iteration = surface_iteration_raid51,
        .drive_redundancy = drive_redundancy_raid51,
        .pba_to_lba = nullptr,
    };
    row = raid_51_api;
}
