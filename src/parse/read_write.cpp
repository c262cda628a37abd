// A read or write passes its checks in this order: the unit, the range, the volume's state, its protection. Only then
// does it touch the cache, the zone masks or a drive.
#include "parse/read_write.h"

#include "bkgnd/expansion.h"
#include "bkgnd/surface.h"
#include "cache/host_path.h"
#include "core/completion.h"
#include "log/log.h"
#include "monitor/statistics.h"
#include "os/atomic.h"
#include "os/section.h"
#include "parse/direct_access.h"
#include "parse/forced_write.h"
#include "parse/parse_task.h"
#include "parse/sense.h"
#include "raid/geometry.h"
#include "raid/raid_api.h"
#include "resource/io_path.h"
#include "ris/queries.h"
#include "ris/ris.h"

namespace {

command_result refuse_unconfigured(logical_request& request)
{
    return refuse_command(request, SENSE_ILLEGAL_REQUEST, ASC_UNIT_NOT_CONFIGURED);
}

unit_config& choose_layout(logical_request& request)
{
    const bool expanding = IoPathVars.expand_needed;
    unit_config& layout = expanding ? logical_request_to_logical_data(request) : current_layout(request.unit);
    if (!expanding || !(request.request_type & REQ_EXPANSION_IO))
        IoPathVars.host_io_seen = true;
    return layout;
}

// A request that comes round again has its offset already. The block of a request on an expansion's old layout is
// read by the expansion inside the section: it is written only where the offset changes it.
bool place_in_unit(logical_request& request, const unit_config& layout)
{
    const u64 asked = request.block;
    if (!(request.request_type & (REQ_RETRIED | REQ_CACHE_RETRY)) && layout.lba_offset != 0)
        request.block += layout.lba_offset;
    const u64 end = request.block + request.block_count;
    return request.block >= asked && end > request.block && end <= layout.logical_blocks;
}

// False, with the request failed, when the volume's state does not allow it.
bool check_volume_state(logical_request& request, const unit_config& layout)
{
    const bool encrypted = layout.unit_encryption_flags != 0 || IoPathVars.encryption_enabled;
    const bool as_host_sees_it = encrypted && request.request_type & REQ_HOST_COMMAND;
    u8 state = as_host_sees_it ? encryption_pseudo_unit_state(layout) : volume_state_unlocked(layout);

    switch (state) {
    case VOLUME_OK:
    case VOLUME_DEGRADED:
    case VOLUME_NEEDS_REBUILD:
    case VOLUME_REBUILDING:
    case VOLUME_OVERHEATING:
    case VOLUME_CRYPTO_REKEYING:
        return true;
    case VOLUME_ERASING:
        if (request.request_type & REQ_ERASE)
            return true;
        break;
    default:
        if (unit_flags_unlocked(layout) & UNIT_REPORT_EJECTED)
            state = VOLUME_EJECTED;
    }
    build_volume_state_specific_sense_data(request, state);
    return false;
}

// Null for a layout that nothing can map.
request_mapper_function mapper_of(const unit_config& layout)
{
    if (layout.data_dist_mode == DIST_DIRECT)
        return direct_mapper;
    const bool striped = layout.data_dist_mode == DIST_STRIPED || layout.data_dist_mode == DIST_PARITY_GROUPS;
    return striped && layout.ft_mode < FT_MODE_COUNT ? raid_api[layout.ft_mode].request_mapper : nullptr;
}

u16 zones_among(u16 mask, const logical_request& request, const unit_config& layout)
{
    return mask == 0 ? 0 : mask & map_lba_range_to_nwy_zones(layout, request.block, request.block_count);
}

// A rebuild skips the zones that were never written, so the drives must know before the data is there.
void note_write(const logical_request& request, unit_config& layout)
{
    if (zones_among(no_write_yet_zones_unlocked(layout), request, layout) == 0 &&
        read_unlocked(IoPathVars.write_seen) && read_unlocked(layout.waiting_first_write) == 0)
        return;
    {
        const section_guard guard;
        const u16 zones = map_lba_range_to_nwy_zones(layout, request.block, request.block_count);
        set_no_access_yet_zones(layout, layout.no_acc_yet_zones & ~zones);
        set_no_write_yet_zones(layout, layout.no_write_yet_zones & ~zones);
        if (!IoPathVars.write_seen)
            layout.controller_resets++;
        write_unlocked(IoPathVars.write_seen, true);
        surface_notify_write_occurred();
    }
    save_ris();
}

void note_read(const logical_request& request, unit_config& layout)
{
    const u16 zones = zones_among(no_access_yet_zones_unlocked(layout), request, layout);
    if (zones == 0 || request.request_type & REQ_EXPANSION_IO)
        return;
    {
        const section_guard guard;
        set_no_access_yet_zones(layout, layout.no_acc_yet_zones & ~zones);
    }
    if (read_unlocked(IoPathVars.write_seen))
        save_ris();
}

void count_active(logical_request& request, u32 kind, u32& counter)
{
    if (!(request.request_type & REQ_HOST_COMMAND))
        return;
    request.request_type |= kind;
    OS_AtomicDwordIncrement(&counter);
    OS_AtomicDwordIncrement(&IoPathVars.ActHostReqs[request.unit]);
}

void send_to_drives(logical_request& request, unit_config& layout, request_mapper_function mapper)
{
    if (request.command == BMIC_READ) {
        note_read(request, layout);
        count_active(request, REQ_ACTIVE_READ, IoPathVars.active_host_read_count);
    } else {
        if (request.command == BMIC_WRITE_TO_MEDIA && drive_write_caches_allowed())
            flush_before_answer(request);
        request.command = BMIC_WRITE;
        note_write(request, layout);
        count_active(request, REQ_ACTIVE_WRITE, IoPathVars.active_write_thru_count);
    }
    // mapper_of's choice, a raid_api row's (filled by init_raid) or direct_mapper: on to schedule_drive_request.
    mapper(request, layout);
}

void complete_served_request(logical_request& request, u8 result)
{
    if (result & CACHE_FAILED) {
        request.status = REQUEST_FAILED;
        sob_alert("Cache Request Failed, cache_op_status=0x%X CacheDMAStatus=0x%X\n", result, request.dma_status.flags);
    }
    if (result & CACHE_FAILED && !(request.dma_status.flags & CACHE_DMA_NO_WAIT))
        logical_request_complete(request);
    else
        cache_logical_complete(request);
}

// Answers what has still to go to the drives: the request itself, one that the cache has linked to it, or nothing.
logical_request* offer_to_cache(logical_request& request, unit_config& layout)
{
    if (IoPathVars.pms_running && request.parent->sampled)
        pms_count_logicals(request);
    serve_cache_cease_request(false);
    if (!cache_is_enabled() || request.block + request.block_count > CACHE_BLOCK_LIMIT) {
        // Lines left dirty or stuck by a cache that is now off must be neither read past nor overwritten later by
        // their flush: the range waits for them, and drops what the drives are about to get anew.
        if (!invalidate_cache_for_big_request(request, fill_lreq_cache_info(request))) {
            complete_served_request(request, CACHE_FAILED | CACHE_SERVED);
            return nullptr;
        }
        return &request;
    }

    const u8 result = cache_process_host_request(request, layout);
    if (result == 0)
        return &request;
    logical_request* linked = result & CACHE_LINKED_REQUEST ? request.cache_linked_request : nullptr;
    if (result & CACHE_SERVED)
        complete_served_request(request, result);
    if (linked != nullptr) {
        linked->layout = &layout;
        stamp_for_request_log(*linked);
    }
    return linked;
}

} // namespace

command_result logical_read_write(logical_request& request)
{
    if (request.request_type & REQ_CONTROLLER_SCSI)
        return scsi_invalid_command(request);
    if (request.unit & BMIC_UNIT_IS_DRIVE)
        return direct_scsi_access(request);
    if (global_ris == nullptr || IoPathVars.abnormal_volume_state || request.unit >= MAX_UNITS)
        return refuse_unconfigured(request);

    unit_config& layout = choose_layout(request);
    request.layout = &layout;
    if (!place_in_unit(request, layout))
        return refuse_command(request, SENSE_ILLEGAL_REQUEST, ASC_BLOCK_OUT_OF_RANGE);
    if (!check_volume_state(request, layout))
        return COMMAND_COMPLETE;

    const bool reading = request.command == BMIC_READ;
    if (read_unlocked(layout.cv_ctl) & (reading ? CV_READ_PROTECTED : CV_WRITE_PROTECTED))
        return refuse_command(request, SENSE_DATA_PROTECT, reading ? ASC_INCOMPATIBLE_MEDIUM : ASC_WRITE_PROTECTED);
    const request_mapper_function mapper = mapper_of(layout);
    if (mapper == nullptr)
        return refuse_unconfigured(request);

    logical_request* for_drives = request.request_type & REQ_HOST_COMMAND ? offer_to_cache(request, layout) : &request;
    if (for_drives != nullptr)
        send_to_drives(*for_drives, layout, mapper);
    return COMMAND_PENDING;
}
