// The mapper of RAID 4 and RAID 5, of their forms over several parity groups (40 and 50), and of RAID 5+1, which is
// mapped over its first copy and then mirrored.
//
// A request is walked strip by strip. A read goes to the strip's member, or, with that member lost, is rebuilt from the
// rest of its row under the row's lock. A write locks its group row and computes the new parity in a controller buffer:
// by reading the old data and the old parity (read-modify-write) or by reading what the write leaves of the row
// (reconstruct-write). The reads of a chain come first and carry the first write as their sequence; the completion
// path XORs each read into the parity buffer and starts the writes, data first and parity last, once all have ended.
#include "bkgnd/rebuild.h"
#include "cache/cache.h"
#include "core/dispatch.h"
#include "core/host_copy.h"
#include "core/scatter_gather.h"
#include "core/schedule.h"
#include "core/send.h"
#include "hal_norvik/dma.h"
#include "halapi/xor.h"
#include "log/lockup.h"
#include "os/atomic.h"
#include "os/section.h"
#include "raid/geometry.h"
#include "raid/parity.h"
#include "raid/parity_geometry.h"
#include "raid/raid51.h"
#include "raid/raid_api.h"
#include "resource/io_path.h"
#include "resource/linked_queue.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "util/bits.h"

unlocked<u32> parity_mapper_requests;
unlocked<u32> parity_degraded_read_optimization_hits;

namespace {

using request_chain = linked_queue<physical_request, &physical_request::next_request>;

// A range of blocks within a strip: [first, end).
struct strip_range {
    u32 first;
    u32 end;

    u32 length() const { return end - first; }
    bool empty() const { return end <= first; }
};

// One row of one parity group, as the walk meets it.
struct group_row {
    const unit_config* layout;
    u32 base; // the group's first position in `drive_list`
    u32 group;
    u8 parity_index;   // of the first parity strip, within the group
    u64 drive_start;   // of the row, on each member
    u64 logical_start; // of the group's part of the row

    u8 member(u32 index) const { return layout->drive_list[base + index]; }
    u8 data_member(u32 k) const { return member(data_drive_index(*layout, k, parity_index)); }
    u8 parity_member() const { return member(parity_index); }
};

struct mapping {
    logical_request& request;
    unit_config& layout;
    bool write;
    bool check_locks;
    bool writes_lock; // a write takes the lock of its row
    bool reads_lock;  // a plain read takes the lock of its range
    bool may_lock;    // none of the expansion's own requests takes a lock
    bool rmw_allowed;
    bool degraded;
    bool ignore_failed;
    bool recovered = false; // a piece goes round a lost member: merged into the request's status before the last goes
    u32 built = 0;          // physical requests, in all chains so far
};

// ---- Members ----

bool member_ok(const unit_config& layout, u8 member)
{
    return drive_ok(layout, member) || drive_ok(layout, read_unlocked(layout.replacement_map[member]));
}

// For writes on a DEGRADED unit: lost, and not yet replaced.
bool member_failed(const unit_config& layout, u8 member)
{
    return !drive_ok(layout, member) &&
           drive_state_unlocked(layout, read_unlocked(layout.replacement_map[member])) == DRIVE_FAILED;
}

u8 mirror_of(const group_row& row, u32 index)
{
    return row.layout->drive_list[row.base + index + rotation_drives(*row.layout)];
}

// Whether nothing can read the strip at this group index. RAID 5+1 still has the mirror.
bool position_unreadable(const mapping& map, const group_row& row, u32 index)
{
    if (map.ignore_failed || member_ok(map.layout, row.member(index)))
        return false;
    return map.layout.ft_mode != FT_RAID51 || !member_ok(map.layout, mirror_of(row, index));
}

bool position_failed(const mapping& map, const group_row& row, u32 index)
{
    if (map.ignore_failed || !member_failed(map.layout, row.member(index)))
        return false;
    return map.layout.ft_mode != FT_RAID51 || member_failed(map.layout, mirror_of(row, index));
}

// ---- Requests ----

physical_request& new_request(mapping& map, const group_row& row, u8 drive, strip_range range, u8 command)
{
    physical_request& request = new_physical_request({.originator_code = ORIG_HOST_IO,
                                                      .logical = &map.request,
                                                      .drive = drive,
                                                      .actual_drive = drive,
                                                      .parity_group_number = static_cast<u8>(row.group),
                                                      .block = row.drive_start + range.first,
                                                      .stripe = row.logical_start,
                                                      .stripe_length = map.layout.blocks_per_row});
    request.parity_drive = row.parity_member();
    build_cdb(command, request, request.block, range.length(), 0);
    map.built++;
    return request;
}

// Host data straight into or out of the host's buffers, `host_block` blocks into them.
void address_host_data(physical_request& request, u32 host_block, u32 blocks)
{
    const logical_request& logical = *request.logical;
    physical_transfer& transfer = request.transfer;
    transfer.buffer_index = nullptr;
    transfer.sg_offset = host_block * SECTOR_SIZE;
    transfer.bytes_to_transfer = blocks * SECTOR_SIZE;
    const bool all_bus = (logical.request_type & REQ_BUS_ADDRESSES) != 0;
    transfer.host_sg_flags = all_bus ? SG_ALL_BUS_ADDRESSES : 0;
    if (logical.sg_count == 1 && logical.sg[0].address != SG_BIT_BUCKET) {
        transfer.sg[0] = {logical.sg[0].address + transfer.sg_offset, transfer.bytes_to_transfer, 0};
        transfer.sg_count = 1;
    } else {
        build_sg(request, SG_NO_FIRST_STRIP, SG_NO_STRIP, 0);
    }
}

// The request's data is `blocks` at `part`, within a buffer that it owns a share of, alone or with others; its
// completion gives up the share.
void use_buffer(physical_request& request, xrram_desc* desc, u8* part, u32 blocks)
{
    request.transfer.buffer_index = desc;
    request.transfer.buffer_size = blocks;
    request.transfer.set_buffer(part, blocks * SECTOR_SIZE);
}

// A controller buffer of the request's own, which its completion frees.
u8* give_buffer(physical_request& request, u32 blocks)
{
    xrram_desc* desc = nullptr;
    u8* buffer = XRRAM_Alloc(blocks, &desc, 1);
    use_buffer(request, desc, buffer, blocks);
    return buffer;
}

// A read whose data is XORed into `destination` when it ends.
physical_request& xor_read(mapping& map, const group_row& row, u8 drive, strip_range range, u8* destination)
{
    physical_request& read = new_request(map, row, drive, range, SCSI_READ_10);
    read.transfer.flags |= TRANSFER_FOR_XOR;
    give_buffer(read, range.length());
    read.xor_read = true;
    read.parity_buffer_address = dma_address(destination);
    return read;
}

void zero_fill(u8* buffer, u32 blocks)
{
    hal_status record = {};
    record.sequence_count = 1;
    XOR_ZeroFill(buffer, blocks * SECTOR_SIZE, record, DMA_WAIT);
}

// The lock of the chain, taken by its first request, and released by each request whose `sequence` is itself.
void lock_chain(physical_request& head, u64 start, u32 length, u8 releases)
{
    head.stripe = start;
    head.stripe_length = length;
    head.stripe_operation = true;
    head.unlock_count = releases;
}

// The last chain of the request adds the count of all, so that no earlier completion finds the count at 0. The
// pieces already sent may be failing meanwhile, and their completions merge into the status inside the section: so
// does the mapper, once, before the request can end.
void issue(mapping& map, physical_request& head, bool last)
{
    if (last) {
        if (map.recovered) {
            const section_guard guard;
            map.request.status = merged_status(map.request.status, REQUEST_RECOVERED);
        }
        OS_AtomicDwordExchangeAdd(&map.request.physical_count, static_cast<s32>(map.built + 1));
    }
    schedule_drive_request(head, map.check_locks);
}

// ---- Reads ----

// The strip's data from the rest of its row: each member's part is XORed into a zeroed buffer, which then goes to the
// host. The row stays locked throughout, so that no write can change a member between two of the reads.
void regenerating_read(mapping& map, const group_row& row, u32 lost_index, strip_range range, u32 host_block, bool last)
{
    physical_request& deliver = new_request(map, row, row.member(lost_index), range, SCSI_READ_10);
    deliver.operation_type = HOST_BUFFER_OPERATION;
    u8* result = give_buffer(deliver, range.length());
    deliver.transfer.sg_offset = host_block * SECTOR_SIZE;
    zero_fill(result, range.length());

    request_chain reads{};
    const u32 width = rotation_drives(map.layout);
    for (u32 index = 0; index < width; index++) {
        if (index == lost_index)
            continue;
        physical_request& read = xor_read(map, row, row.member(index), range, result);
        read.sequence = &deliver;
        deliver.sequence_count++;
        reads.push_back(read);
    }

    // A parity group has at least one member besides the lost one; the metadata check sees to that.
    if (reads.empty())
        LOCKUP(LU_UNEXPECTED_PROGRAM_ERROR);
    if (map.may_lock) {
        lock_chain(*reads.head, row.logical_start, map.layout.blocks_per_row, 1);
        deliver.sequence = &deliver;
    }
    map.recovered = true;
    if (map.layout.ft_mode == FT_RAID51)
        map.built += convert_requests_r5_to_r51(*reads.head, map.layout, map.may_lock);
    issue(map, *reads.head, last);
}

// The read feeds the XOR through its list now, and the part of its strip that the host asked for goes to the host too.
void also_to_host(physical_request& read, strip_range part, u32 host_block)
{
    physical_transfer& transfer = read.transfer;
    const u8* buffer = transfer.buffer();
    read.xor_read = false;
    read.xor_multiply_count = 1;
    transfer.sg[1] = {read.parity_buffer_address, transfer.bytes_to_transfer, 0};
    transfer.sg[HOST_PART_ELEMENT] = {dma_address(buffer + part.first * SECTOR_SIZE), part.length() * SECTOR_SIZE, 0};
    transfer.sg_offset = host_block * SECTOR_SIZE;
    transfer.flags |= TRANSFER_ALSO_TO_HOST;
}

// A degraded read that takes in the lost strip whole reads its row once: the parity and every other data strip are
// XORed into the lost strip's buffer, and the strips that the host asked for go to it from the same reads. Answers the
// blocks of the request that it covered, or 0 when the request does not qualify.
u32 whole_row_read(mapping& map, const group_row& row, u32 k, u32 o, u32 remaining, u32 host_block)
{
    const unit_config& layout = map.layout;
    const u32 strip = layout.distribution_factor;
    if (!map.degraded || map.ignore_failed || remaining <= strip || layout.ft_mode == FT_RAID51 ||
        (global_ris->ctlr.misc_cfg_flags & MSCF_DEGRADED_STRIP_READ) == 0)
        return 0;
    const u32 lost = one_unreadable_data_drive(layout, layout.drive_list + row.base, row.parity_index);
    const u32 row_offset = k * strip + o;
    if (lost == NOT_IN_ROW_ROLE || row_offset > lost * strip || row_offset + remaining < (lost + 1) * strip)
        return 0;
    const u32 in_row = min(remaining, layout.blocks_per_row - row_offset);
    const strip_range whole = {0, strip};

    physical_request& deliver = new_request(map, row, row.data_member(lost), whole, SCSI_READ_10);
    deliver.operation_type = HOST_BUFFER_OPERATION;
    deliver.unrotated_drive_index = static_cast<u8>(lost);
    u8* result = give_buffer(deliver, strip);
    deliver.transfer.sg_offset = (host_block + lost * strip - row_offset) * SECTOR_SIZE;
    zero_fill(result, strip);

    request_chain reads{};
    reads.push_back(xor_read(map, row, row.parity_member(), whole, result));
    for (u32 j = 0; j < layout.primary_drive_count; j++) {
        if (j == lost)
            continue;
        physical_request& read = xor_read(map, row, row.data_member(j), whole, result);
        read.unrotated_drive_index = static_cast<u8>(j);
        const u32 first = max(row_offset, j * strip);
        const u32 end = min(row_offset + in_row, (j + 1) * strip);
        if (end > first)
            also_to_host(read, {first - j * strip, end - j * strip}, host_block + first - row_offset);
        reads.push_back(read);
    }
    for (physical_request* read = reads.head; read != nullptr; read = read->next_request) {
        read->sequence = &deliver;
        deliver.sequence_count++;
    }
    if (map.may_lock) {
        lock_chain(*reads.head, row.logical_start, layout.blocks_per_row, 1);
        deliver.sequence = &deliver;
    }
    map.recovered = true;
    parity_degraded_read_optimization_hits++;
    issue(map, *reads.head, in_row == remaining);
    return in_row;
}

void plain_read(mapping& map, const group_row& row, u32 k, strip_range range, u64 logical_block, u32 host_block,
                bool last)
{
    physical_request& read = new_request(map, row, row.data_member(k), range, SCSI_READ_10);
    read.unrotated_drive_index = static_cast<u8>(k);
    address_host_data(read, host_block, range.length());
    if (map.reads_lock) {
        lock_chain(read, logical_block, range.length(), 1);
        read.sequence = &read;
    }
    if (map.layout.ft_mode == FT_RAID51)
        map.built += convert_requests_r5_to_r51(read, map.layout, map.reads_lock);
    issue(map, read, last);
}

// ---- Writes ----

// What one step of a write does in its row: the strips it writes, and the part of the parity that it renews.
struct write_step {
    strip_range written[MAX_DRIVES]; // by data position; empty where nothing is written
    u32 first_strip;
    u32 last_strip;
    strip_range parity;
    bool read_modify_write;
    u32 blocks; // written in all
};

// Plans the step that begins at data strip k, offset o, with `remaining` blocks still to write.
write_step plan_write(const mapping& map, const group_row& row, u32 k, u32 o, u32 remaining, bool rmw)
{
    const unit_config& layout = map.layout;
    const u32 strip = layout.distribution_factor;
    const u32 data_strips = layout.primary_drive_count;
    const u32 row_offset = k * strip + o;
    write_step step = {};

    bool whole_height = remaining + o > strip && remaining >= strip / 4 && k != data_strips - 1;
    if (map.degraded && map.check_locks && !map.ignore_failed) {
        const bool near_failure =
            position_failed(map, row, data_drive_index(layout, k, row.parity_index)) ||
            (k + 1 < data_strips && position_failed(map, row, data_drive_index(layout, k + 1, row.parity_index)));
        if (near_failure)
            whole_height = remaining + o > 2 * strip || (remaining >= layout.blocks_per_row && row_offset == 0);
    }

    const u32 in_row = whole_height ? min(remaining, layout.blocks_per_row - row_offset) : min(remaining, strip - o);
    step.first_strip = k;
    step.blocks = in_row;
    for (u32 j = k; j < data_strips; j++) {
        const u32 blocks = calc_lreq_block_count_on_drive(layout, row_offset, in_row, j);
        if (blocks == 0)
            break;
        const u32 first = j == k ? o : 0;
        step.written[j] = {first, first + blocks};
        step.last_strip = j;
    }
    step.parity = whole_height ? strip_range{0, strip} : strip_range{o, o + in_row};
    step.read_modify_write = rmw;
    return step;
}

// Builds and issues one step of a write.
void write_in_row(mapping& map, const group_row& row, const write_step& step, u32 host_block, bool last)
{
    const unit_config& layout = map.layout;
    const u32 data_strips = layout.primary_drive_count;
    request_chain reads{};
    request_chain writes{};

    // One buffer for the step's writes: the parity, which collects every contribution, and behind it the host's data,
    // copied once, from which the data writes go down. It is taken once, with an owner for each write, so that its
    // count is whole before any of them can complete, and the last write to end gives it back. The new data stays in
    // it while the parity write is still to be recovered from it.
    u32 data_writes = 0;
    for (u32 k = step.first_strip; k <= step.last_strip; k++)
        data_writes += step.written[k].empty() ? 0 : 1;
    xrram_desc* writes_buffer = nullptr;
    u8* parity_buffer = XRRAM_Alloc(step.parity.length() + step.blocks, &writes_buffer, data_writes + 1);
    u8* staging = parity_buffer + step.parity.length() * SECTOR_SIZE;
    physical_request& parity = new_request(map, row, row.parity_member(), step.parity, SCSI_WRITE_10);
    use_buffer(parity, writes_buffer, parity_buffer, step.parity.length());
    const bool first_covers = step.written[step.first_strip].first == step.parity.first &&
                              step.written[step.first_strip].end == step.parity.end;
    bool first_contribution = first_covers && !step.read_modify_write;
    if (!first_contribution)
        zero_fill(parity_buffer, step.parity.length());
    const auto parity_place = [&](u32 block_in_strip) {
        return parity_buffer + (block_in_strip - step.parity.first) * SECTOR_SIZE;
    };

    if (step.read_modify_write) {
        reads.push_back(xor_read(map, row, row.parity_member(), step.parity, parity_buffer));
    }

    u32 data_host_block = host_block;
    for (u32 k = 0; k < data_strips; k++) {
        const u8 index = data_drive_index(layout, k, row.parity_index);
        const u8 drive = row.member(index);
        const strip_range written = step.written[k];
        if (step.read_modify_write) {
            if (!written.empty())
                reads.push_back(xor_read(map, row, drive, written, parity_place(written.first)));
        } else {
            // What the write leaves of this strip, within the parity's reach.
            const strip_range before = {step.parity.first, written.empty() ? step.parity.end : written.first};
            const strip_range after = {written.empty() ? step.parity.end : written.end, step.parity.end};
            if (!before.empty())
                reads.push_back(xor_read(map, row, drive, before, parity_place(before.first)));
            if (!after.empty())
                reads.push_back(xor_read(map, row, drive, after, parity_place(after.first)));
        }
        if (written.empty())
            continue;

        physical_request& write = new_request(map, row, drive, written, SCSI_WRITE_10);
        write.unrotated_drive_index = static_cast<u8>(k);
        // The data goes down from its copy, from which it also reaches the parity.
        use_buffer(write, writes_buffer, staging, written.length());
        write.transfer.sg_offset = data_host_block * SECTOR_SIZE;
        sg_xor(write, written.length(), staging, parity_place(written.first), first_contribution);
        first_contribution = false;
        data_host_block += written.length();
        staging += written.length() * SECTOR_SIZE;
        writes.push_back(write);
    }
    writes.push_back(parity);

    u8 releases = 0;
    for (physical_request* write = writes.head; write != nullptr; write = write->next_request) {
        if (map.writes_lock)
            write->sequence = write;
        releases++;
    }
    physical_request* head = writes.head;
    if (!reads.empty()) {
        u8 count = 0;
        for (physical_request* read = reads.head; read != nullptr; read = read->next_request) {
            read->sequence = writes.head;
            count++;
        }
        writes.head->sequence_count = count;
        head = reads.head;
    }
    if (map.writes_lock)
        lock_chain(*head, row.logical_start, layout.blocks_per_row, releases);
    if (layout.ft_mode == FT_RAID51)
        map.built += convert_requests_r5_to_r51(*head, map.layout, map.writes_lock);
    issue(map, *head, last);
}

// Until the scan has made them alike, the two copies of a RAID 5+1 row differ where nothing was written yet.
bool copies_differ(const unit_config& layout)
{
    return layout.ft_mode == FT_RAID51 && (surface_flags_unlocked(layout) & SURFACE_INIT_COMPLETE) == 0;
}

// A row whose parity member is lost: only the data member can take the write. The parity is made again from the rest
// of the row once the member is back, so on RAID 5+1 whose copies may differ, the other data strips are read over the
// same blocks from the first copy first: convert_requests_r5_to_r51 writes them to the second copy as well, and either
// copy then gives the parity that the other gives.
void write_data_only(mapping& map, const group_row& row, u32 k, strip_range range, u32 host_block, bool last)
{
    const unit_config& layout = map.layout;
    physical_request& write = new_request(map, row, row.data_member(k), range, SCSI_WRITE_10);
    write.unrotated_drive_index = static_cast<u8>(k);
    address_host_data(write, host_block, range.length());

    request_chain reads{};
    if (copies_differ(layout)) {
        for (u32 j = 0; j < layout.primary_drive_count; j++) {
            if (j == k)
                continue;
            physical_request& read = new_request(map, row, row.data_member(j), range, SCSI_READ_10);
            read.unrotated_drive_index = static_cast<u8>(j);
            read.transfer.flags |= TRANSFER_FOR_XOR;
            give_buffer(read, range.length());
            read.sequence = &write;
            write.sequence_count++;
            reads.push_back(read);
        }
    }
    physical_request& head = reads.empty() ? write : *reads.head;
    if (map.writes_lock) {
        lock_chain(head, row.logical_start, layout.blocks_per_row, 1);
        write.sequence = &write;
    }
    map.recovered = true;
    if (layout.ft_mode == FT_RAID51)
        map.built += convert_requests_r5_to_r51(head, map.layout, map.writes_lock);
    issue(map, head, last);
}

bool read_modify_write_allowed(const logical_request& request, const unit_config& layout, u64 row)
{
    // RAID 5+1 counts the drives of one copy, over which its rows are laid out.
    const u32 parity_strips = layout.parity_drives_per_group;
    if (rotation_drives(layout) < 2 * parity_strips + 2)
        return false;
    // The background task changes both marks together inside the section.
    u8 surface_flags = 0;
    u8 cv_ctl = 0;
    {
        const section_guard guard;
        surface_flags = layout.surface_flags;
        cv_ctl = read_unlocked(layout.cv_ctl);
    }
    // A parity that is to be made again, as after a rebuild that left rows alone, is not to be updated: the state of
    // a degraded unit marks it as initialised, whatever rows it holds out of step.
    if ((surface_flags & SURFACE_INIT_COMPLETE) == 0 || (cv_ctl & CV_REINITIALIZE) != 0)
        return false;
    if (layout.primary_drive_count == 3 && row == ldd[request.unit].last_parity_row)
        return false;
    if (powerup_flush_needed() != 0)
        return false;
    return (request.request_type & (REQ_EXPANSION_IO | REQ_RETRIED)) == 0;
}

mapping start_mapping(logical_request& request, unit_config& layout)
{
    const bool own = (request.request_type & REQ_HOLDS_STRIPE_LOCK) == 0;
    const bool expanding = IoPathVars.expand_running && background_stripe_lock_unit == request.unit;
    const bool write = request.command != BMIC_READ;
    return mapping{
        .request = request,
        .layout = layout,
        .write = write,
        .check_locks = own,
        .writes_lock = own,
        .reads_lock = own && expanding,
        .may_lock = own,
        .rmw_allowed = false,
        .degraded = volume_state_unlocked(layout) != VOLUME_OK,
        .ignore_failed = (IoPathVars.diags_options & DIAG_IGNORE_FAILED_MEMBERS) != 0,
    };
}

group_row row_of(const unit_config& layout, const parity_cursor& at)
{
    return group_row{
        .layout = &layout,
        .base = at.first_member,
        .group = at.group,
        .parity_index = at.parity_index,
        .drive_start = at.drive_start,
        .logical_start = at.logical_start,
    };
}

// Maps the part of the row that a read takes from data strip k, block o, on: the whole row at once where it can, else
// the rest of strip k. k becomes the last strip that it reaches. Answers its blocks.
u32 map_read_piece(mapping& map, const group_row& here, u32& k, u32 o, u32 remaining, u32 host_block)
{
    const u32 whole = whole_row_read(map, here, k, o, remaining, host_block);
    if (whole != 0) {
        k = map.layout.primary_drive_count - 1;
        return whole;
    }
    const u32 strip = map.layout.distribution_factor;
    const u32 piece = min(strip - o, remaining);
    const strip_range range = {o, o + piece};
    const u8 index = data_drive_index(map.layout, k, here.parity_index);
    const bool last = piece == remaining;
    if (map.degraded && position_unreadable(map, here, index))
        regenerating_read(map, here, index, range, host_block, last);
    else
        plain_read(map, here, k, range, here.logical_start + k * strip + o, host_block, last);
    return piece;
}

// Maps a write from data strip k, block o, on, at most to the end of the row; k becomes the last strip that it reaches.
// Answers its blocks. Without the row's parity only the data of strip k goes out.
u32 map_write_piece(mapping& map, const group_row& here, u32& k, u32 o, u32 remaining, u32 host_block, u32 rmw_limit)
{
    const unit_config& layout = map.layout;
    const u32 strip = layout.distribution_factor;
    if (volume_state_unlocked(layout) == VOLUME_DEGRADED && position_failed(map, here, here.parity_index)) {
        const u32 piece = min(strip - o, remaining);
        write_data_only(map, here, k, {o, o + piece}, host_block, piece == remaining);
        return piece;
    }
    const u8 index = data_drive_index(layout, k, here.parity_index);
    bool rmw = map.rmw_allowed;
    if (map.degraded && !map.ignore_failed &&
        (position_failed(map, here, index) || position_failed(map, here, here.parity_index)))
        rmw = false;
    if (rmw_limit < remaining && rmw_limit < layout.blocks_per_row - (k * strip + o))
        rmw = false;
    const write_step step = plan_write(map, here, k, o, remaining, rmw);
    write_in_row(map, here, step, host_block, step.blocks == remaining);
    k = step.last_strip;
    return step.blocks;
}

} // namespace

void parity_mapper(logical_request& request, unit_config& layout)
{
    mapping map = start_mapping(request, layout);
    const parity_geometry geometry = parity_geometry_of(layout);
    parity_cursor at = locate(geometry, request.block);

    request.physical_count = ~u32{0}; // -1: the last chain adds all it built plus one, so no earlier completion finds 0
    parity_mapper_requests++;

    u32 rmw_limit = 0;
    if (map.write) {
        map.rmw_allowed = read_modify_write_allowed(request, layout, at.row);
        rmw_limit = (layout.drv_cnt_bow != 0 ? layout.drv_cnt_bow : geometry.data_strips / 2) * geometry.strip;
    }

    u32 remaining = request.block_count;
    u32 host_block = 0;
    while (remaining != 0) {
        const group_row here = row_of(layout, at);
        ldd[request.unit].last_parity_row = at.row;
        u32 k = at.strip;
        const u32 done = map.write ? map_write_piece(map, here, k, at.offset, remaining, host_block, rmw_limit)
                                   : map_read_piece(map, here, k, at.offset, remaining, host_block);
        remaining -= done;
        host_block += done;
        at = after_strip(geometry, at, k);
    }
}
