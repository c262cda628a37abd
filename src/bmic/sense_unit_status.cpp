// SENSE_UNIT_STATUS and SENSE_ORIG_UNIT_STATUS: a unit's state as the host is to see it, which of its drives have
// failed, are rebuilding or stand in for a member, and how far a rebuild, an expansion or a parity initialisation has
// come.
//
// The older fields have room for 128 drives; the extended area, which the header words point to, for the 32 that can
// exist. Both are filled.
#include "bkgnd/erase.h"
#include "bkgnd/expansion.h"
#include "bkgnd/rebuild.h"
#include "bkgnd/rpi.h"
#include "bmic/sense_config.h"
#include "core/drive_params.h"
#include "os/atomic.h"
#include "os/section.h"
#include "pal/manager.h"
#include "resource/io_path.h"
#include "ris/queries.h"
#include "ris/tables.h"
#include "ris/unit_state.h"
#include "wire/bmic.h"
#include "wire/bmic_config.h"

namespace {

constexpr u8 PERCENT_DONE = 100;

// The drive maps of the reply, gathered before they are written to both of their places.
struct unit_drive_maps {
    u32 failed = 0;
    u32 rebuilding = 0;
    u32 spare_in_use = 0;
    u32 lost_path = 0;
    u32 offline = 0;
};

void fill_header(unit_status_reply& reply)
{
    constexpr u16 extended_arrays[UNIT_STATUS_EXTENDED_ARRAYS] = {
        offsetof(unit_status_reply, extended.failed_drive_map),
        offsetof(unit_status_reply, extended.rebuilding_drive_map),
        offsetof(unit_status_reply, extended.spare_in_use_map),
        offsetof(unit_status_reply, extended.media_exchange_map),
        offsetof(unit_status_reply, extended.replaced_member),
        offsetof(unit_status_reply, extended.remap_count),
        offsetof(unit_status_reply, extended.drive_rebuild_percentage),
    };
    for (u32 i = 0; i < UNIT_STATUS_EXTENDED_ARRAYS; i++)
        reply.extension_offsets[i] = extended_arrays[i];
    reply.extended_drive_count = REPLY_EXTENDED_DRIVES;
    reply.reply_length = sizeof(unit_status_reply);
    reply.lost_path_map_offset = offsetof(unit_status_reply, extended.lost_path_map);
    reply.extension_offset = offsetof(unit_status_reply, extended);
    reply.offline_drive_map_offset = offsetof(unit_status_reply, extended.offline_drive_map);
}

void set_blocks_left(unit_status_reply& reply, u64 left)
{
    reply.blocks_left_to_recover = left;
    reply.blocks_left_to_recover_u32 = left > UINT32_MAX ? CONFIG_SEE_U64 : static_cast<u32>(left);
}

bool rebuild_reaches(u8 unit, const unit_config& layout)
{
    if (!rebuild_running || rp_logical == nullptr)
        return false;
    return layout.volume_state == VOLUME_REBUILDING ||
           (expand_pending(unit) && pre_expansion_layout(unit).volume_state == VOLUME_REBUILDING);
}

void fill_rebuild_progress(u8 unit, const unit_config& layout, unit_status_reply& reply)
{
    if (!rebuild_reaches(unit, layout))
        return;
    const u64 per_drive = rp_logical->blocks_per_drive;
    const u8 drive = rp.drive_rebuilding;
    // The rebuild moves on meanwhile.
    const u32 left_u32 = read_unlocked(rp.blocks_left_to_rebuild);
    const u64 left = left_u32 == REBUILD_POSITION_IS_LARGE ? read_unlocked(rp.big_blocks_left_to_rebuild) : left_u32;
    if (drive < MAX_DRIVES && per_drive != 0 && left <= per_drive)
        reply.extended.drive_rebuild_percentage[drive] = static_cast<u8>((per_drive - left) * PERCENT_DONE / per_drive);
    reply.blocks_left_to_recover = left;
    reply.blocks_left_to_recover_u32 = left_u32;
    reply.drive_rebuilding = drive;
    reply.drive_rebuilding_copy = drive;
    reply.drive_rebuilding_u16 = drive;
}

// What the host is told of a unit that is not out of service: that it waits for the host, is being expanded or
// initialised, or the state that its encryption shows.
u8 reported_state(u8 unit, const unit_config& layout, bool before_expansion, unit_status_reply& reply)
{
    const u8 state = layout.volume_state;
    if (state == VOLUME_FAILED || state == VOLUME_WRONG_REPLACE || state == VOLUME_LOOSE_CABLE)
        return state;
    if (IoPathVars.abnormal_volume_state)
        return VOLUME_NOT_AVAILABLE;
    if (before_expansion)
        return state;
    if (expand_pending(unit)) {
        if (!IoPathVars.expand_running || xp.unit != unit)
            return VOLUME_NEEDS_EXPAND;
        set_blocks_left(reply, xp.blocks_left_to_expand >> layout.blk_size_shift_factor);
        return VOLUME_EXPANDING;
    }
    if (state == VOLUME_RPI_ONGOING || state == VOLUME_RPI_PENDING) {
        const u64 end = layout.drive_offset + layout.blocks_per_drive;
        const u64 least = RPI_find_least_drive_progress(unit);
        const u64 reached = least == RPI_NO_PROGRESS ? layout.drive_offset : least; // none has begun
        set_blocks_left(reply, reached < end ? end - reached : 0);
        return state;
    }
    return encryption_pseudo_unit_state(layout);
}

// A drive whose redundant path is lost counts when the unit is told that a path is lost.
bool on_one_path(u8 drive, const unit_config& layout)
{
    return layout.redundant_path_state & PATHS_LOST && drive_params[drive].drive_present &&
           pal_device(drive).path_count <= 1;
}

bool present_and_offline(u8 drive)
{
    return drive_params[drive].drive_present && drive_params[drive].offline;
}

void note_replacement(u8 member, u8 replacement, const unit_config& layout, unit_drive_maps& maps,
                      unit_status_reply& reply)
{
    switch (layout.unit_drive_state[replacement]) {
    case DRIVE_FAILED:
        maps.failed |= bit(replacement);
        break;
    case DRIVE_REBUILDING:
        maps.rebuilding |= bit(replacement);
        break;
    default:
        break;
    }
    maps.spare_in_use |= bit(replacement);
    if (on_one_path(replacement, layout))
        maps.lost_path |= bit(replacement);
    reply.replaced_member[replacement] = member;
    reply.extended.replaced_member[replacement] = member;
}

void note_members(const unit_config& layout, unit_drive_maps& maps, unit_status_reply& reply)
{
    for (const u8 member : members(layout)) {
        if (member >= MAX_DRIVES)
            continue;
        switch (layout.unit_drive_state[member]) {
        case DRIVE_REBUILDING:
            maps.rebuilding |= bit(member);
            break;
        case DRIVE_WRONG_REPLACE:
            maps.failed |= bit(member);
            maps.rebuilding |= bit(member);
            break;
        case DRIVE_FAILED:
            maps.failed |= bit(member);
            break;
        default:
            reply.extended.drive_rebuild_percentage[member] = PERCENT_DONE;
            break;
        }
        if (present_and_offline(member))
            maps.offline |= bit(member);
        if (on_one_path(member, layout))
            maps.lost_path |= bit(member);
        const u8 replacement = layout.replacement_map[member];
        if (replacement != member && replacement < MAX_DRIVES)
            note_replacement(member, replacement, layout, maps, reply);

        const u16 remapped = global_ris->array_config.remap_data.remapped_blocks[member];
        reply.remap_count[member] = remapped;
        reply.extended.remap_count[member] = remapped;
    }
}

void note_spares(const unit_config& layout, unit_drive_maps& maps)
{
    for (const u8 spare : set_bits(layout.spare_bitmap.drives())) {
        if (!drive_params[spare].drive_present) {
            maps.failed |= bit(spare);
            continue;
        }
        if (on_one_path(spare, layout))
            maps.lost_path |= bit(spare);
        if (drive_params[spare].offline)
            maps.offline |= bit(spare);
    }
}

void store_maps(const unit_config& layout, const unit_drive_maps& maps, unit_status_reply& reply)
{
    reply.failed_drive_map.drives = maps.failed;
    reply.extended.failed_drive_map = maps.failed;
    reply.rebuilding_drive_map.drives = maps.rebuilding;
    reply.extended.rebuilding_drive_map = maps.rebuilding;
    reply.spare_in_use_map.drives = maps.spare_in_use;
    reply.extended.spare_in_use_map = maps.spare_in_use;
    reply.lost_path_map = maps.lost_path;
    reply.extended.lost_path_map = maps.lost_path;
    reply.extended.offline_drive_map = maps.offline;
    reply.media_exchange_map.drives = layout.media_exchange_map.drives();
    reply.extended.media_exchange_map = layout.media_exchange_map.drives();
}

void fill_unit_flags(u8 unit, const unit_config& layout, unit_status_reply& reply)
{
    reply.media_exchange_needed = sldd[unit].media_exchange_needed ? 1 : 0;
    reply.cache_failed = global_ris->ctlr.cache_failure_map.has(unit) ? 1 : 0;
    if (global_ris->array_config.expand_stuff.expand_failure_map.has(unit))
        reply.expand_failed = unit_record(unit).expand_failure_reason | EXPAND_FAILED_REPORTED;
    reply.unit_flags = layout.unit_flags;
    if (erase_pending(unit))
        reply.unit_flags |= UNIT_ERASE_PENDING;
}

template <bool before_expansion>
void fill_status(logical_request& request, unit_status_reply& reply)
{
    // The configuration and a running rebuild change meanwhile; the reply is to show one state of them.
    const section_guard guard;
    fill_header(reply);
    const unit_config* found = sensed_layout(request, before_expansion);
    if (found == nullptr) {
        reply.unit_status = VOLUME_UNUSED;
        return;
    }

    const u8 unit = request.unit;
    const unit_config& layout = *found;
    reply.unit_encryption_flags = layout.unit_encryption_flags;
    reply.unit_status = layout.volume_state;
    reply.no_access_yet_zones = layout.no_acc_yet_zones;
    reply.no_write_yet_zones_copy = layout.no_write_yet_zones;
    fill_rebuild_progress(unit, layout, reply);
    reply.unit_status = reported_state(unit, layout, before_expansion, reply);

    reply.spare_status = layout.spare_status;
    update_logical_unit_redundant_path_flags(false, ALL_UNITS);
    reply.redundant_path_state = layout.redundant_path_state;

    unit_drive_maps maps;
    note_members(layout, maps, reply);
    note_spares(layout, maps);
    store_maps(layout, maps, reply);
    fill_unit_flags(unit, layout, reply);
}

} // namespace

command_result bmic_sense_logical_drive_status(logical_request& request)
{
    if (request.command == BMIC_SENSE_ORIG_UNIT_STATUS)
        return send_sense_reply<unit_status_reply>(request, fill_status<true>);
    return send_sense_reply<unit_status_reply>(request, fill_status<false>);
}
