// REORDER_UNITS: the host renumbers the logical units. Each unit keeps its layout, its label and its state under its
// new number; the running rebuild, a pending remap and the expansion queue follow it.
//
// The command waits until no other host request is in flight and pauses the background task, so that no request runs
// against a unit while its number changes. The new numbering is built in a scratch image and copied over the
// configuration in one step inside the firmware-wide section: a numbering that is refused leaves everything as it was.
// A used unit never gets a number that the configuration load would refuse.
#include "bkgnd/background.h"
#include "bkgnd/expansion.h"
#include "bkgnd/rebuild.h"
#include "bkgnd/surface.h"
#include "bmic/config_changes.h"
#include "cache/cache.h"
#include "core/host_copy.h"
#include "hal_norvik/dma.h"
#include "log/log.h"
#include "os/atomic.h"
#include "os/section.h"
#include "parse/parse_task.h"
#include "platform/string.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "resource/request_status.h"
#include "ris/offload.h"
#include "ris/queries.h"
#include "ris/tables.h"
#include "ris/unit_state.h"
#include "wire/bmic_config.h"

namespace {

struct renumbering {
    u8 old_unit[MAX_UNITS]; // by new number
    u8 new_unit[MAX_UNITS]; // by old number; filled once the numbering has been accepted
};

// Only PARSE runs the command, one at a time.
renumbering numbers;
bool moved_media_exchange_needed[MAX_UNITS];

// Answers false when the host's data is too short to hold the header. An extended list that the data does not hold
// whole is not used.
bool read_numbering(logical_request& request)
{
    const u64 sent = sg_byte_count(request);
    if (sent < sizeof(reorder_units_header)) {
        UART_Print("reorder_units: %llu bytes hold no numbering\n", sent);
        return false;
    }
    reorder_units_header header{};
    copy_from_host(request, &header, sizeof(header));
    for (u8 unit = 0; unit < MAX_UNITS; unit++)
        numbers.old_unit[unit] = unit < sizeof(header.old_unit) ? header.old_unit[unit] : unit;

    const u32 offset = header.extended_offset;
    const u32 count = header.extended_count;
    if (sent > sizeof(header) && count <= REORDER_MAX_EXTENDED && offset != 0 && offset + 2 * count <= sent) {
        le<u16> list[REORDER_MAX_EXTENDED] = {};
        MEM_SGHostCopy(request, dma_address(list), 2 * count, offset, COPY_FROM_HOST | COPY_BY_BRIDGE, nullptr);
        for (u32 unit = 0; unit < MAX_UNITS; unit++)
            numbers.old_unit[unit] = unit < count ? static_cast<u8>(list[unit].get() & 0xFF) : static_cast<u8>(unit);
    }
    return true;
}

// ---- In the scratch image

void clear_unit_maps(ris_image& scratch)
{
    scratch.ctlr.cache_failure_map = {};
    scratch.ctlr.cache_disabled_map = {};
    scratch.array_config.expand_stuff.expand_failure_map = {};
}

void move_unit(ris_image& scratch, u8 to, u8 from)
{
    const ris_image& ris = *global_ris;
    const logical_unit& old_record = ris.array_config.units[from];
    logical_unit& record = scratch.array_config.units[to];
    record.current = old_record.current;
    record.pre_expansion = old_record.pre_expansion;
    record.label_tag = old_record.label_tag;
    vmk_Memcpy(record.volume_label, old_record.volume_label, sizeof(record.volume_label));

    scratch.ctlr.cache_failure_map.assign(to, ris.ctlr.cache_failure_map.has(from));
    scratch.ctlr.cache_disabled_map.assign(to, ris.ctlr.cache_disabled_map.has(from));
    scratch.array_config.expand_stuff.expand_failure_map.assign(
        to, ris.array_config.expand_stuff.expand_failure_map.has(from));
    moved_media_exchange_needed[to] = sldd[from].media_exchange_needed;
}

// Answers false for an old number that is out of range or taken twice, and for a used unit that would get a number the
// configuration load refuses.
bool renumber_units(ris_image& scratch)
{
    bool taken[MAX_UNITS] = {};
    for (u8 unit = 0; unit < MAX_UNITS; unit++) {
        const u8 old_unit = numbers.old_unit[unit];
        if (old_unit >= MAX_UNITS || taken[old_unit]) {
            UART_Print("reorder_units: U%02u cannot become U%02u\n", old_unit, unit);
            return false;
        }
        if (unit >= MAX_CONFIGURABLE_UNITS && unit_in_use(old_unit)) {
            UART_Print("reorder_units: U%02u cannot become U%02u, above U%02u\n", old_unit, unit,
                       MAX_CONFIGURABLE_UNITS - 1);
            return false;
        }
        taken[old_unit] = true;
        numbers.new_unit[old_unit] = unit;
        move_unit(scratch, unit, old_unit);
    }
    return true;
}

u8 renumbered(u8 unit)
{
    return unit < MAX_UNITS ? numbers.new_unit[unit] : unit;
}

void renumber_references(ris_image& scratch)
{
    ris_array_section& array = scratch.array_config;
    array.remap_data.unit = renumbered(array.remap_data.unit);
    array.rebuilds[0].unit = renumbered(array.rebuilds[0].unit);
    ris_expansion_queue& queue = array.expand_stuff;
    for (u32 place = 0; place < queue.expand_queue_length && place < sizeof(queue.expand_queue_units); place++)
        queue.expand_queue_units[place] = renumbered(queue.expand_queue_units[place]);
}

// ---- In the configuration

void follow_running_operations()
{
    if (rebuild_running) {
        write_unlocked(rp.unit, renumbered(rp.unit));
        const bool before_expansion = IoPathVars.expand_needed && expand_pending(rp.unit);
        rp_logical = before_expansion ? &pre_expansion_layout(rp.unit) : &current_layout(rp.unit);
    }
    xp.unit = renumbered(xp.unit);
    for (u8 unit = 0; unit < MAX_UNITS; unit++)
        sldd[unit].media_exchange_needed = moved_media_exchange_needed[unit];
}

// Inside the section. Answers whether the numbering was taken.
bool reorder(ris_image& scratch)
{
    vmk_Memcpy(&scratch, global_ris, sizeof(scratch));
    clear_unit_maps(scratch);
    if (!renumber_units(scratch))
        return false;
    renumber_references(scratch);
    vmk_Memcpy(global_ris, &scratch, sizeof(scratch));
    follow_running_operations();
    if ((global_ris->ctlr.cache_status_flags & RIS_CACHE_CONFIGURED) != 0)
        initialize_cache(global_ris->ctlr.mbytes_for_read_cache, global_ris->ctlr.mbytes_for_write_cache,
                         global_ris->ctlr.cache_disabled_map.words[0], global_ris->ctlr.cache_disabled_map.words[1]);
    return true;
}

} // namespace

command_result bmic_reorder_logical_volumes(logical_request& request)
{
    if (global_ris == nullptr || !read_numbering(request)) {
        request.status = REQUEST_INVALID;
        return COMMAND_COMPLETE;
    }

    ris_image* scratch = get_ris_memory();
    background_suspend();
    bool done = quiesce_other_host_requests(&request, true);
    if (!done)
        UART_Print("reorder_units: cache activity could not be stopped\n");
    set_volume_raid_offload_enabled(ALL_UNITS, false);
    section_guard guard;
    done = done && reorder(*scratch);
    guard.leave();

    update_volume_raid_offload(ALL_UNITS);
    surface_restart();
    background_resume();
    free_ris_memory(scratch);

    if (!done) {
        request.status = REQUEST_INVALID;
        return COMMAND_COMPLETE;
    }
    if (rebuild_running)
        rebuild_needed = true;
    IoPathVars.abnormal_volume_state = false;
    update_last_unit_in_use();
    update_unit_to_array();
    UART_Print("reorder_units: units renumbered\n");
    save_ris();
    return COMMAND_COMPLETE;
}
