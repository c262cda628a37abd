// Judges a copy of the configuration. The CRC comes before any look at the contents, so that a torn or damaged copy is
// never taken for an unsupported one, which would end the search for a good one.
#include "ris/validate.h"

#include "log/log.h"
#include "platform/string.h"
#include "raid/geometry.h"
#include "ris/disk_format.h"
#include "ris/ris.h"

namespace {

constexpr u32 FIXED_LENGTH_UNITS = 32;
constexpr u8 MAX_BLOCK_SIZE_SHIFT = 3;
constexpr u8 MAX_PARITY_SHIFT = 64;

// ---- A layout

// No drive may hold the data of two positions.
bool members_are_sound(const unit_config& layout)
{
    if (layout.physical_drive_count == 0 || layout.physical_drive_count > MAX_DRIVES)
        return false;

    u32 seen = 0;
    for (u8 member : members(layout)) {
        u8 replacement = layout.replacement_map[member];
        if (member >= MAX_DRIVES || replacement >= MAX_DRIVES || (seen & (bit(member) | bit(replacement))) != 0)
            return false;
        if (max(layout.unit_drive_state[member], layout.unit_drive_state[replacement]) > DRIVE_WRONG_REPLACE)
            return false;
        seen |= bit(member) | bit(replacement);
    }
    return true;
}

bool level_fits_members(const unit_config& layout)
{
    u32 drives = layout.physical_drive_count;
    u32 data_drives = layout.primary_drive_count;
    bool rotation_fits = layout.parity_shift_factor <= MAX_PARITY_SHIFT;
    if (data_drives == 0)
        return false;

    switch (layout.ft_mode) {
    case FT_RAID0:
        return drives == data_drives;
    case FT_RAID1:
        return drives == 2 * data_drives;
    case FT_RAID4:
    case FT_RAID5:
        return drives == data_drives + 1 && rotation_fits;
    case FT_RAID51:
        return drives == 2 * (data_drives + 1) && rotation_fits;
    case FT_N_WAY_MIRROR:
        return layout.mirror_copies >= 2 && drives == layout.mirror_copies * data_drives;
    default:
        return false;
    }
}

bool distribution_is_sound(const unit_config& layout)
{
    u64 strip = layout.distribution_factor;
    u32 data_drives = layout.primary_drive_count;
    bool can_be_direct = data_drives == 1 && (layout.ft_mode == FT_RAID0 || layout.ft_mode == FT_RAID1);

    return (layout.data_dist_mode == DIST_STRIPED || (layout.data_dist_mode == DIST_DIRECT && can_be_direct)) &&
           valid_distribution_factor(layout.distribution_factor, layout.ft_mode) &&
           layout.blocks_per_row == strip * data_drives &&
           layout.strip_skip_bytes == strip * SECTOR_SIZE * (data_drives - 1);
}

bool data_area_is_sound(const unit_config& layout)
{
    constexpr u64 LARGEST_AREA = ~u64{0} / (2 * MAX_DRIVES); // no sum over the members can wrap

    return layout.logical_blocks != 0 && layout.blk_size_shift_factor <= MAX_BLOCK_SIZE_SHIFT &&
           layout.drive_offset <= LARGEST_AREA && layout.blocks_per_drive <= LARGEST_AREA &&
           layout.blocks_per_drive >=
               member_blocks_for(layout.logical_blocks, layout.distribution_factor, layout.primary_drive_count);
}

ris_verdict judge_layout(const unit_config& layout, u8 drive)
{
    if (layout.ft_mode == FT_RAID6 || layout.data_dist_mode == DIST_PARITY_GROUPS ||
        !valid_distribution_factor(layout.distribution_factor, layout.ft_mode)) {
        swapped_cables |= SWAPPED_UNSUPPORTED;
        return RIS_UNSUPPORTED;
    }
    if (layout.physical_drive_count > sizeof(layout.drive_list))
        return RIS_NOT_VALID;
    if (!valid_drive_index_for_configured_drives(layout)) {
        UART_Print("Unsupported RIS on Drive %d\n", drive);
        swapped_cables |= SWAPPED_TOO_MANY_DRIVES | SWAPPED_INCONSISTENT;
        return RIS_UNSUPPORTED;
    }
    return layout.volume_state < VOLUME_STATE_COUNT && layout_is_sound(layout) ? RIS_VALID : RIS_NOT_VALID;
}

// ---- The image

ris_verdict judge_units(const ris_image& image, u8 drive)
{
    const ris_array_section& array = image.array_config;
    if (array.units_in_use > MAX_CONFIGURABLE_UNITS || array.configured_drives > MAX_DRIVES)
        return RIS_NOT_VALID;

    u32 count = 0;
    for (u8 number = 0; number < MAX_UNITS; number++) {
        const logical_unit& unit = array.units[number];
        if (!in_use(unit.current))
            continue;
        if (number >= MAX_CONFIGURABLE_UNITS)
            return RIS_NOT_VALID;

        ris_verdict verdict = judge_layout(unit.current, drive);
        if (verdict == RIS_VALID && queued_for_expansion(image, number))
            verdict = judge_layout(unit.pre_expansion, drive);
        if (verdict != RIS_VALID)
            return verdict;
        count++;
    }
    return count == array.units_in_use ? RIS_VALID : RIS_NOT_VALID;
}

bool expansion_queue_is_sound(const ris_array_section& array)
{
    const ris_expansion_queue& queue = array.expand_stuff;
    if (queue.expand_queue_length > MAX_UNITS)
        return false;
    for (u8 unit : std::span(queue.expand_queue_units, queue.expand_queue_length)) {
        if (unit >= MAX_UNITS || !in_use(array.units[unit].current))
            return false;
    }
    return true;
}

bool remap_is_sound(const ris_remap_record& remap)
{
    return remap.in_progress == 0 ||
           (remap.unit < MAX_UNITS && remap.drive < MAX_DRIVES && remap.count <= MAX_REMAP_BLOCKS);
}

// Only the indexes. Whether the position fits the unit is asked by the rebuild, which can simply start over.
bool rebuild_is_sound(const rebuild_progress& rebuild)
{
    auto drive_or_none = [](u8 drive) { return drive < MAX_DRIVES || drive == NO_REBUILD_DRIVE; };
    return rebuild.blocks_left_to_rebuild == 0 ||
           (rebuild.unit < MAX_UNITS && drive_or_none(rebuild.drive_rebuilding) && drive_or_none(rebuild.source_drive));
}

// The log, a remap under way and a rebuild's progress are no part of the layouts. One with an index out of range is
// dropped, as a restart drops a remap that it cannot finish, and the volumes are kept: rejecting the copy would lose
// them all, since every drive carries the same record.
void drop_unsound_records(ris_image& image)
{
    ris_event_log& log = image.event_log;
    if (log.count > RIS_EVENT_LOG_ENTRIES || log.next_index >= RIS_EVENT_LOG_ENTRIES)
        vmk_Memset(reinterpret_cast<u8*>(&log) + sizeof(log.header), 0, sizeof(log) - sizeof(log.header));

    ris_array_section& array = image.array_config;
    if (!remap_is_sound(array.remap_data)) {
        ris_remap_record& remap = array.remap_data;
        remap.in_progress = 0;
        remap.count = 0;
    }
    for (rebuild_progress& rebuild : array.rebuilds) {
        if (!rebuild_is_sound(rebuild))
            rebuild = {};
    }
}

// How much of an image in its on-disk form was written.
struct stored_extent {
    u32 length;
    u32 unit_records;
};

stored_extent extent_of(const ris_image& image)
{
    if (get_ris_version(image) <= RIS_VERSION_LAST_FIXED_LENGTH)
        return {ris_length(FIXED_LENGTH_UNITS), FIXED_LENGTH_UNITS};

    u32 length = view_as<be<u32>>(&image.header.length);
    if (length == 0 || length > ris_length(MAX_UNITS))
        length = ris_length(MAX_UNITS);
    return {length, min<u32>(image.array_config.last_unit_in_use + 1, MAX_UNITS)};
}

void decode(ris_image& image, stored_extent extent, u8 drive)
{
    swap_ris_byte_order(image);
    vmk_Memset(reinterpret_cast<u8*>(&image) + extent.length, 0, RIS_SIZE - extent.length);
    for (u32 unit = extent.unit_records; unit < MAX_UNITS; unit++)
        set_volume_state(image.array_config.units[unit].current, VOLUME_UNUSED);
    if (!legacy_copy_drive_map.has(drive))
        rearrange_sas_2_ris(image);
}

void convert_raid6_units(ris_image& image)
{
    if ((image.ctlr.conversion_bits & CONVERT_RAID6_SURFACE) == 0)
        return;
    for (logical_unit& unit : image.array_config.units) {
        unit_config& layout = unit.current;
        if (layout.ft_mode != FT_RAID6)
            continue;
        set_surface_flags(layout, (layout.surface_flags | SURFACE_INIT_FORCED) & ~SURFACE_INIT_COMPLETE);
        layout.surface_block = layout.drive_offset;
    }
    image.ctlr.conversion_bits &= ~CONVERT_RAID6_SURFACE;
}

} // namespace

u64 member_blocks_for(u64 volume_blocks, u32 strip, u32 data_drives)
{
    u64 row = u64{strip} * data_drives;
    return volume_blocks / row * strip + min<u64>(volume_blocks % row, strip);
}

bool valid_drive_index_for_configured_drives(const unit_config& layout)
{
    for (u8 member : members(layout)) {
        if (member >= MAX_DRIVES)
            return false;
    }
    return layout.spare_bitmap == drive_bitmap::of(layout.spare_bitmap.drives());
}

bool layout_is_sound(const unit_config& layout)
{
    return members_are_sound(layout) && level_fits_members(layout) && distribution_is_sound(layout) &&
           data_area_is_sound(layout);
}

ris_verdict ris_valid(ris_image& image, u8 drive)
{
    if (vmk_Memcmp(image.header.signature, ris_signature, sizeof(ris_signature)) != 0)
        return RIS_NOT_VALID;

    u16 version = get_ris_version(image);
    if (version > RIS_VERSION_NEWEST)
        swapped_cables |= SWAPPED_UNSUPPORTED;
    if (version < RIS_VERSION_OLDEST || version > RIS_VERSION_NEWEST)
        return RIS_UNSUPPORTED;

    stored_extent extent = extent_of(image);
    if (extent.length < ris_length(extent.unit_records) ||
        ris_crc(image, extent.length) != view_as<be<u32>>(&image.header.crc))
        return RIS_NOT_VALID;

    decode(image, extent, drive);
    // The queue tells which layouts are live, so it is judged first.
    if (!expansion_queue_is_sound(image.array_config))
        return RIS_NOT_VALID;
    if (ris_verdict verdict = judge_units(image, drive); verdict != RIS_VALID)
        return verdict;
    if (image.header.drive_index >= MAX_DRIVES)
        return RIS_NOT_VALID;

    drop_unsound_records(image);
    convert_raid6_units(image);
    return RIS_VALID;
}
