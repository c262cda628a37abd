// SENSE_SURFACE reports the analysis state with each unit's and each drive's scan figures; SET_SURFACE_DELAY sets the
// host idle time after which the analysis may run.
#include "bmic/surface_commands.h"

#include "bkgnd/surface.h"
#include "core/host_copy.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "resource/request_status.h"
#include "ris/ris.h"
#include "util/bits.h"
#include "wire/bmic_surface.h"
#include "wire/ris.h"

namespace {

constexpr u32 NARROW_BLOCK_LIMIT = 0xFFFFFFFF;

u32 narrow(u64 block)
{
    return static_cast<u32>(min<u64>(block, NARROW_BLOCK_LIMIT));
}

u16 unit_status(const unit_config& layout)
{
    u16 status = surface_flags_unlocked(layout);
    if (read_unlocked(layout.waiting_first_write) != 0)
        status |= SURFACE_STATUS_WAITING_FIRST_WRITE;
    const u8 ft = layout.ft_mode;
    if (ft == FT_RAID4 || ft == FT_RAID5 || ft == FT_RAID51 || ft == FT_RAID6)
        status |= SURFACE_STATUS_PARITY_LEVEL;
    return status;
}

// What a reply holds even without a configuration.
void fill_shape(surface_status_reply& reply)
{
    reply.current_volume = surface_analysis_running && surface_analysis_state.current_unit < MAX_UNITS
                               ? u16{surface_analysis_state.current_unit}
                               : SURFACE_NO_CURRENT_VOLUME;
    reply.reply_length = sizeof(surface_status_reply);
    reply.unit_entries = MAX_UNITS;
    reply.drive_entries = MAX_DRIVES;
    reply.extended_arrays_offset = offsetof(surface_status_reply, extended_surface_status);
}

void fill_offsets(surface_status_reply& reply)
{
    reply.extended_surface_status_offset = offsetof(surface_status_reply, extended_surface_status);
    reply.extended_pass_time_offset = offsetof(surface_status_reply, extended_pass_time);
    reply.extended_pass_count_offset = offsetof(surface_status_reply, extended_pass_count);
    reply.extended_controller_resets_offset = offsetof(surface_status_reply, extended_controller_resets);
    reply.extended_blocks_reassigned_offset = offsetof(surface_status_reply, extended_blocks_reassigned);
    reply.extended_inconsistent_sector_offset = offsetof(surface_status_reply, extended_inconsistent_sector);
    reply.extended_current_block_offset = offsetof(surface_status_reply, extended_current_block);
    reply.volume_inconsistencies_repaired_offset = offsetof(surface_status_reply, volume_inconsistencies_repaired);
    reply.drive_inconsistencies_repaired_offset = offsetof(surface_status_reply, drive_inconsistencies_repaired);
}

void fill_unit(surface_status_reply& reply, u8 unit)
{
    const unit_config& layout = current_layout(unit);
    if (!in_use(layout))
        return;
    const u16 status = unit_status(layout);
    const u64 inconsistent = surface_analysis_state.inconsistent_sector[unit];
    if (unit < SURFACE_FIRST_STATUS_UNITS)
        reply.first_unit_status[unit] = static_cast<u8>(status);
    if (unit < SURFACE_NARROW_UNITS) {
        reply.unit_status[unit] = static_cast<u8>(status);
        reply.pass_time[unit] = layout.surface_pass_time;
        reply.pass_count[unit] = layout.surface_pass_count;
        reply.controller_resets[unit] = static_cast<u16>(layout.controller_resets);
        reply.blocks_reassigned[unit] = layout.blocks_reassigned;
        reply.inconsistent_sector[unit] = narrow(inconsistent);
    }
    reply.extended_surface_status[unit] = status;
    reply.extended_pass_time[unit] = layout.surface_pass_time;
    reply.extended_pass_count[unit] = layout.surface_pass_count;
    reply.extended_controller_resets[unit] = static_cast<u16>(layout.controller_resets);
    reply.extended_blocks_reassigned[unit] = layout.blocks_reassigned;
    reply.extended_inconsistent_sector[unit] = inconsistent;
    reply.volume_inconsistencies_repaired[unit] = layout.inconsistencies_repaired;
}

void fill_drives(surface_status_reply& reply)
{
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        const u64 block = surface_analysis_state.current_block[drive];
        reply.current_block[drive] = narrow(block);
        reply.extended_current_block[drive] = block;
        reply.drive_inconsistencies_repaired[drive] = surface_analysis_state.drive_repairs[drive];
    }
}

constexpr u8 WHOLE = 100;

// How far the pass under way has come, in percent; an initialised unit counts as whole.
u8 percent_complete()
{
    const u8 unit = surface_analysis_state.current_unit;
    if (!surface_analysis_running || unit >= MAX_UNITS)
        return 0;
    const unit_config& layout = current_layout(unit);
    if ((surface_flags_unlocked(layout) & SURFACE_INIT_COMPLETE) != 0 || layout.blocks_per_drive == 0)
        return WHOLE;
    return static_cast<u8>((layout.surface_block - layout.drive_offset) * WHOLE / layout.blocks_per_drive);
}

void fill_report(surface_status_reply& reply)
{
    fill_shape(reply);
    if (global_ris == nullptr)
        return;
    reply.timer_remaining = static_cast<u16>(surface_analysis_countdown_timer);
    reply.surface_delay = static_cast<u16>(global_ris->ctlr.surface_delay);
    fill_offsets(reply);
    for (u8 unit = 0; unit < MAX_UNITS; unit++)
        fill_unit(reply, unit);
    fill_drives(reply);
    reply.initialization_percent_complete = percent_complete();
}

} // namespace

command_result bmic_sense_surface_status(logical_request& request)
{
    auto* reply = mem_alloc_zeroed<surface_status_reply>(MEM_LPRAM, MEM_WAIT);
    fill_report(*reply);
    copy_to_host(request, reply, sizeof(*reply));
    __mem_free(MEM_LPRAM, reply);
    return COMMAND_COMPLETE;
}

command_result bmic_set_surface_delay(logical_request& request)
{
    if (global_ris == nullptr) {
        request.status = REQUEST_FAILED;
        return COMMAND_COMPLETE;
    }
    IoPathVars.host_io_seen = true;
    surface_delay_buffer buffer{};
    copy_from_host(request, &buffer, sizeof(buffer));
    global_ris->ctlr.surface_delay = buffer.delay;
    save_ris();
    return COMMAND_COMPLETE;
}
