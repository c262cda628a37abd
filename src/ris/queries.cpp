// Questions about members, spares and units. See overlap.cpp for those about data areas.
#include "ris/queries.h"

#include "core/drive_params.h"
#include "pal/api.h"
#include "pal/manager.h"
#include "resource/io_path.h"
#include "ris/disk_format.h"

namespace {

// Whether the test holds for the unit, or for ALL_UNITS for any unit, that is in use.
template <typename Test>
bool any_unit(u32 unit, Test test)
{
    if (unit != ALL_UNITS)
        return unit_in_use(unit) && test(unit);
    for (u8 each : units_in_use()) {
        if (test(each))
            return true;
    }
    return false;
}

std::span<const u8> group_members(const unit_config& layout, u8 group)
{
    u32 first = min<u32>(group * layout.drives_per_group, layout.physical_drive_count);
    return members(layout).subspan(first, min<u32>(layout.drives_per_group, layout.physical_drive_count - first));
}

u8 count_in_state(const unit_config& layout, std::span<const u8> drives, u8 state)
{
    u8 count = 0;
    for (u8 member : drives) {
        u8 own = drive_state_unlocked(layout, member);
        u8 replacement = drive_state_unlocked(layout, layout.replacement_map[member]);
        if (state == DRIVE_REBUILDING)
            count += own == state || replacement == state;
        else
            count += (own == DRIVE_FAILED ? replacement : own) == state;
    }
    return count;
}

u8 count_replaced(const unit_config& layout, u8 group, u8 member_state, u8 spare_state)
{
    u8 count = 0;
    for (u8 member : group_members(layout, group)) {
        u8 spare = layout.replacement_map[member];
        count += spare != member && drive_state_unlocked(layout, member) == member_state &&
                 drive_state_unlocked(layout, spare) == spare_state;
    }
    return count;
}

// Of the positions first, first + step and so on.
u32 count_absent(const unit_config& layout, u32 first, u32 step)
{
    u32 count = 0;
    for (u32 position = first; position < layout.physical_drive_count; position += step)
        count += !drive_params[layout.replacement_map[layout.drive_list[position]]].drive_present;
    return count;
}

bool lost_a_mirror_set(const unit_config& layout, u32 sets, u32 copies)
{
    for (u32 set = 0; set < sets; set++) {
        if (count_absent(layout, set, sets) >= copies)
            return true;
    }
    return false;
}

bool is_spare_by_array(u8 unit, u8 drive, bool same_array)
{
    return unit_in_use(unit) && any_unit(ALL_UNITS, [&](u8 other) {
               return spare_for_unit(drive, other) && matching_drive_map(unit, other) == same_array;
           });
}

bool holds_only_good_copy(u8 unit, u8 drive)
{
    const unit_config& layout = *get_logical_data(unit);
    if (!serves(layout, drive))
        return false;

    u8 replacement = layout.replacement_map[drive];
    bool is_good = drive_state_unlocked(layout, drive) == DRIVE_OK;
    if (replacement == drive)
        return is_good;
    return drive_state_unlocked(layout, replacement) != DRIVE_OK && (is_good || expand_pending(unit));
}

} // namespace

u32 member_map(const unit_config& layout)
{
    u32 map = 0;
    for (u8 member : members(layout))
        map |= bit(member);
    return map;
}

u32 serving_map(const unit_config& layout)
{
    u32 map = 0;
    for (u8 member : members(layout))
        map |= bit(member) | bit(read_unlocked(layout.replacement_map[member]));
    return map;
}

bool serves(const unit_config& layout, u32 drive)
{
    return has_bit(serving_map(layout), drive);
}

u8 spare_to_replaced_drive(const unit_config& layout, u8 drive)
{
    for (u8 member : members(layout)) {
        if (layout.replacement_map[member] == drive)
            return member == drive ? NO_DRIVE : member;
    }
    return NO_DRIVE;
}

u8 count_drives_in_state(const unit_config& layout, u8 state)
{
    return count_in_state(layout, members(layout), state);
}

u8 count_drives_in_group_in_state(const unit_config& layout, u8 group, u8 state)
{
    return count_in_state(layout, group_members(layout, group), state);
}

u8 count_spare_replacement_drives_in_group(const unit_config& layout, u8 group)
{
    return count_replaced(layout, group, DRIVE_FAILED, DRIVE_REBUILDING);
}

u8 count_predictive_spare_replacement_drives_in_group(const unit_config& layout, u8 group)
{
    return count_replaced(layout, group, DRIVE_OK, DRIVE_REBUILDING);
}

u8 count_spare_ok_drives_in_group(const unit_config& layout, u8 group)
{
    return count_replaced(layout, group, DRIVE_REBUILDING, DRIVE_OK);
}

bool failing_unit(const unit_config& layout)
{
    switch (layout.ft_mode) {
    case FT_RAID0:
        return count_absent(layout, 0, 1) != 0;
    case FT_RAID1:
        return lost_a_mirror_set(layout, layout.physical_drive_count / 2, 2);
    case FT_N_WAY_MIRROR:
        return lost_a_mirror_set(layout, layout.primary_drive_count, layout.mirror_copies);
    case FT_RAID4:
    case FT_RAID5:
    case FT_RAID6:
        return count_absent(layout, 0, 1) > layout.parity_drives_per_group;
    default:
        return false;
    }
}

bool all_have_redundant_path(const unit_config& layout)
{
    u32 drives = layout.spare_bitmap.drives();
    for (u8 member : members(layout))
        drives |= bit(layout.replacement_map[member]);

    for (u8 drive : set_bits(drives & present_drives())) {
        if (pal_device(drive).path_count < 2)
            return false;
    }
    return true;
}

u8 encryption_pseudo_unit_state(const unit_config& layout)
{
    u8 state = volume_state_unlocked(layout);
    u8 flags = layout.unit_encryption_flags;
    bool enabled = IoPathVars.encryption_enabled;

    if (state == VOLUME_FAILED || state == VOLUME_WRONG_REPLACE || state == VOLUME_LOOSE_CABLE)
        return state;
    if (flags == 0 && enabled)
        return VOLUME_PLAINTEXT_LOCKOUT;
    if ((flags & UEF_ENCRYPTED) != 0 && !enabled)
        return VOLUME_CIPHERTEXT_LOCKOUT;
    if ((flags & UEF_NEEDS_KEY) != 0)
        return VOLUME_NEED_CRYPTO_KEY;
    if ((flags & UEF_REKEYING) != 0)
        return VOLUME_CRYPTO_REKEYING;
    return state;
}

bool drive_in_unit(u32 drive, u32 unit)
{
    return any_unit(unit, [&](u8 each) { return serves(current_layout(each), drive); });
}

bool drive_in_old_unit(u32 drive, u32 unit)
{
    return any_unit(unit, [&](u8 each) { return expand_pending(each) && serves(pre_expansion_layout(each), drive); });
}

bool spare_for_unit(u32 drive, u32 unit)
{
    return any_unit(unit, [&](u8 each) { return has_bit(current_layout(each).spare_bitmap.drives(), drive); });
}

bool spared(u32 drive)
{
    return spare_for_unit(drive, ALL_UNITS);
}

bool configured(u32 drive)
{
    return drive_in_unit(drive, ALL_UNITS) || drive_in_old_unit(drive, ALL_UNITS) || spared(drive);
}

bool identical_spare_in_another_array(u8 unit, u8 drive)
{
    return is_spare_by_array(unit, drive, false);
}

bool spare_in_array(u8 unit, u8 drive)
{
    return is_spare_by_array(unit, drive, true);
}

u8 ris_get_volume_id(u8 drive, u64 block)
{
    for (u8 unit : units_in_use()) {
        if (overlapping_volumes(unit, bit(drive), block, 1))
            return unit;
    }
    return NO_UNIT;
}

bool expand_pending(u32 unit)
{
    if (global_ris == nullptr || global_ris->array_config.expand_stuff.expand_queue_length == 0)
        return false;
    return unit == ALL_UNITS || queued_for_expansion(*global_ris, unit);
}

bool matching_drive_map(u8 unit_a, u8 unit_b)
{
    if (global_ris == nullptr)
        return false;
    const unit_config& a = current_layout(unit_a);
    const unit_config& b = current_layout(unit_b);
    // A member beyond the map leaves it a bit short.
    return a.physical_drive_count == b.physical_drive_count && member_map(a) == member_map(b) &&
           std::popcount(member_map(a)) == a.physical_drive_count;
}

unit_config* get_logical_data(u32 unit)
{
    if (global_ris == nullptr || unit >= MAX_UNITS)
        return nullptr;
    return expand_pending(unit) ? &pre_expansion_layout(unit) : &current_layout(unit);
}

u8 get_logical_volume_state(u32 unit)
{
    return unit_in_use(unit) ? volume_state_unlocked(current_layout(unit)) : u8{VOLUME_UNUSED};
}

u64 ris_blocks_on_volume(u32 unit)
{
    return global_ris != nullptr && unit < MAX_UNITS ? current_layout(unit).logical_blocks : 0;
}

bool can_expand(u8 unit)
{
    if (unit >= MAX_UNITS || !expand_pending(unit))
        return false;

    const unit_config& old = pre_expansion_layout(unit);
    for (u8 member : members(old)) {
        bool copying_to_spare = old.replacement_map[member] != member && drive_state_unlocked(old, member) == DRIVE_OK;
        if (copying_to_spare || PAL_API_GetAccelPathIoCount(member) != 0)
            return false;
    }
    return true;
}

bool can_mark_drive_failed(u8 drive)
{
    return !any_unit(ALL_UNITS, [&](u8 unit) { return holds_only_good_copy(unit, drive); });
}

bool drive_write_caches_allowed()
{
    return global_ris != nullptr && (global_ris->ctlr.drive_cfg_flags & DCF_DRIVE_CACHE_ON) != 0;
}
