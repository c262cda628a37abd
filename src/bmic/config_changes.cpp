// The host's small configuration changes: accepting a unit's new media, failing a drive, labelling a unit and bypassing
// latched unit failures. (Splitting and joining mirrors, and renumbering units, have files of their own.)
//
// Each runs in the PARSE task and completes at once. A unit whose data may be gone stays FAILED until the host says it
// accepts what the drives now hold; these commands are how it says so. Every change is made inside the firmware-wide
// section and saved after it is left. A refused command leaves the configuration as it was.
#include "bmic/config_changes.h"

#include "bkgnd/rpi.h"
#include "core/drive_cache.h"
#include "core/drive_params.h"
#include "core/host_copy.h"
#include "encl/leds.h"
#include "log/log.h"
#include "os/section.h"
#include "parse/addressing.h"
#include "platform/string.h"
#include "raid/geometry.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "resource/request_status.h"
#include "ris/drive_state.h"
#include "ris/queries.h"
#include "ris/spares.h"
#include "ris/tables.h"
#include "ris/unit_state.h"
#include "wire/bmic_config.h"

namespace {

command_result finish(logical_request& request, u8 status)
{
    request.status = status;
    return COMMAND_COMPLETE;
}

// The unit numbers of BMIC commands reach 255, and the upper half names drives.
bool names_configured_unit(const logical_request& request)
{
    return global_ris != nullptr && request.unit < MAX_UNITS;
}

// Works the unit's state out from its drives alone, as if its failures had not been latched.
void rederive_unlatched(u8 unit)
{
    latch_failed_drives = false;
    update_logical_unit_state(unit);
    latch_failed_drives = true;
}

// ---- BYPASS_UNIT_STATE

void bypass_failed_unit(u8 unit)
{
    global_ris->ctlr.cache_failure_map.clear(unit);
    global_ris->array_config.expand_stuff.expand_failure_map.clear(unit);
    section_guard guard;
    IoPathVars.abnormal_volume_state = false;
    clear_unlocked(current_layout(unit).media_exchange_map);
    rederive_unlatched(unit);
    guard.leave();
    update_logical_unit_redundant_path_flags(true, unit);
}

// A lost path that the host has been told of stops counting as news.
void acknowledge_lost_path(u8 unit)
{
    unit_config& layout = current_layout(unit);
    if ((layout.redundant_path_state & PATHS_LOST) != 0)
        layout.redundant_path_state = (layout.redundant_path_state & ~PATHS_LOST) | PATHS_LOSS_ACKNOWLEDGED;
    else
        update_logical_unit_redundant_path_flags(true, unit);
}

void bypass_every_unit()
{
    section_guard guard;
    IoPathVars.abnormal_volume_state = false;
    for (u8 unit : units_in_use()) {
        if (sldd[unit].media_exchange_needed) {
            latch_failed_drives = false;
            clear_unlocked(current_layout(unit).media_exchange_map);
        }
        update_logical_unit_state(unit);
        latch_failed_drives = true;
        if (!is_out_of_service(current_layout(unit).volume_state))
            acknowledge_lost_path(unit);
    }
    for (u8 unit = 0; unit < MAX_UNITS; unit++)
        activate_spare_needed(unit);
    // A parity initialisation that was under way takes up where it stood.
    for (u8 unit : units_in_use()) {
        const unit_config& layout = current_layout(unit);
        if ((layout.surface_flags & SURFACE_RPI_IN_PROGRESS) != 0 && layout.volume_state != VOLUME_FAILED)
            change_volume_state(unit, VOLUME_RPI_ONGOING);
    }
    RPI_init();
}

// ---- ACCEPT_MEDIA

void accept_media(u8 unit)
{
    section_guard guard;
    unit_config& layout = current_layout(unit);
    IoPathVars.abnormal_volume_state = false;
    // Only a drive that the level declared OK without a rebuild is taken as it stands. One still to be rebuilt has
    // a copy of its data elsewhere and may hold an older version; where it has none, the re-derivation below
    // declares it OK.
    for (u8 member : members(layout)) {
        const u8 drive = layout.replacement_map[member];
        if (layout.unit_drive_state[drive] == DRIVE_REBUILDING && layout.media_exchange_map.has(drive))
            set_drive_state(layout, drive, DRIVE_OK);
    }
    clear_unlocked(layout.media_exchange_map);
    rederive_unlatched(unit);
    activate_spare_needed(unit);
    const u32 drives = serving_map(layout);
    guard.leave();

    // A drive taken as it stands may have been a rebuild's target, whose cache was on while it held nothing to lose.
    withdraw_unsafe_drive_caches(drives);
    update_logical_unit_redundant_path_flags(true, unit);
    update_drive_leds(ALL_DRIVE_LEDS);
    save_ris();
}

// ---- FAIL_DRIVE

// From the host's data when it sent any, else from the command block.
u32 drive_to_fail(logical_request& request)
{
    if (sg_byte_count(request) == 0)
        return extract_drive_from_block(request);
    u8 drive = NO_DRIVE;
    if (copy_from_host(request, &drive, sizeof(drive)) != 0)
        return NO_DRIVE;
    return drive;
}

} // namespace

command_result bmic_accept_media_exchange(logical_request& request)
{
    if (!names_configured_unit(request))
        return finish(request, REQUEST_INVALID);
    const u8 unit = request.unit;
    if (!sldd[unit].media_exchange_needed) {
        UART_Print("accept_media: U%02u does not wait for a media exchange\n", unit);
        return finish(request, REQUEST_FAILED);
    }
    accept_media(unit);
    const u8 state = volume_state_unlocked(current_layout(unit));
    UART_Print("accept_media: U%02u media accepted, state %s\n", unit, volume_state_ascii(state));
    return finish(request, state == VOLUME_FAILED || state == VOLUME_UNUSED ? REQUEST_FAILED : REQUEST_GOOD);
}

command_result bmic_fail_physical_drive(logical_request& request)
{
    const u32 drive = drive_to_fail(request);
    if (drive >= MAX_DRIVES || !drive_params[drive].drive_present) {
        UART_Print("fail_drive: no drive D%03u to fail\n", drive);
        return finish(request, REQUEST_INVALID);
    }
    UART_Print("fail_drive: D%03u failed on the host's request\n", drive);
    IoPathVars.abnormal_volume_state = false;
    physical_request& last_commands = alloc_physical_request();
    fail_drive(drive, &last_commands, DRIVE_FAIL_BY_HOST);
    free_physical_request(last_commands);
    return finish(request, REQUEST_GOOD);
}

command_result bmic_label_logical_volume(logical_request& request)
{
    if (!names_configured_unit(request))
        return finish(request, REQUEST_INVALID);
    auto* label = mem_alloc_zeroed<label_unit_buffer>(MEM_LPRAM, MEM_WAIT);
    copy_from_host(request, label, sizeof(*label));
    {
        section_guard guard;
        logical_unit& record = unit_record(request.unit);
        record.label_tag = label->label_tag;
        vmk_Memcpy(record.volume_label, label->volume_label, sizeof(record.volume_label));
    }
    __mem_free(MEM_LPRAM, label);
    save_ris();
    return finish(request, REQUEST_GOOD);
}

command_result bmic_bypass_volume_state(logical_request& request)
{
    if (!names_configured_unit(request))
        return finish(request, REQUEST_INVALID);
    const u8 unit = request.unit;
    UART_Print("bypass_unit_state: U%02u\n", unit);
    if (volume_state_unlocked(current_layout(unit)) == VOLUME_FAILED)
        bypass_failed_unit(unit);
    else
        bypass_every_unit();
    // The units serve again with the drives as they stand, which may include a rebuild's target.
    withdraw_unsafe_drive_caches(UINT32_MAX);
    update_drive_leds(ALL_DRIVE_LEDS);
    save_ris();
    return finish(request, REQUEST_GOOD);
}
