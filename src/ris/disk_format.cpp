// Converts the image between its forms. The lists of fields here are the format: a field that is missing from them is
// little-endian on disk, and has to stay so.
#include "ris/disk_format.h"

#include "log/log.h"
#include "ris/ris.h"
#include "util/crc32.h"

#include <utility>

namespace {

constexpr u32 OLD_DRIVE_SLOTS = 128;

void reverse(u16& field)
{
    field = __builtin_bswap16(field);
}

void reverse(u32& field)
{
    field = __builtin_bswap32(field);
}

void reverse(u64& field)
{
    field = __builtin_bswap64(field);
}

void reverse(le<u16>& field)
{
    field = __builtin_bswap16(field);
}

template <typename Element, size_t Count>
void reverse(Element (&fields)[Count])
{
    for (Element& field : fields)
        reverse(field);
}

template <typename... Fields>
void swap_fields(Fields&... fields)
{
    (reverse(fields), ...);
}

void swap_section_header(ris_section_header& header)
{
    swap_fields(header.reserved_0, header.reserved_12, header.reserved_16);
}

void swap_controller(ris_controller& ctlr)
{
    swap_section_header(ctlr.header);
    swap_fields(ctlr.max_drive_queue_depth, ctlr.elevator_limit, ctlr.reserved_78, ctlr.monitor_interval,
                ctlr.surface_delay, ctlr.host_word, ctlr.pci_subsystem_id, ctlr.firmware_revision, ctlr.firmware_build);
    swap_fields(ctlr.cache_total_mbytes, ctlr.cache_non_backed_mbytes, ctlr.mbytes_for_write_cache,
                ctlr.mbytes_for_read_cache, ctlr.cache_read_errors, ctlr.cache_write_errors,
                ctlr.cache_disabled_map.words, ctlr.cache_failure_map.words);
    for (ris_cache_error& error : ctlr.cache_error_log)
        swap_fields(error.address, error.length);
}

void swap_event_log(ris_event_log& log)
{
    swap_section_header(log.header);
    swap_fields(log.count, log.next_index);
    for (ris_event_entry& entry : log.entries) {
        swap_fields(entry.event_class, entry.subclass, entry.detail, entry.data, entry.date, entry.time_of_day,
                    entry.timestamp, entry.sequence);
    }
}

void swap_disk_section(ris_disk_section& disk)
{
    swap_section_header(disk.header);
    swap_fields(disk.physical_drive_erase_state);
    for (ris_box_entry& box : disk.box)
        swap_fields(box.port_id);
}

void swap_layout(unit_config& layout)
{
    swap_fields(layout.reserved_0, layout.spare_bitmap.words, layout.media_exchange_map.words, layout.unit_host_word,
                layout.reserved_466, layout.distribution_factor, layout.lba_offset, layout.no_acc_yet_zones,
                layout.no_write_yet_zones, layout.logical_blocks, layout.blocks_per_row, layout.drive_offset,
                layout.blocks_per_drive, layout.strip_skip_bytes, layout.reserved_532, layout.surface_block,
                layout.surface_pass_time, layout.surface_pass_count, layout.controller_resets, layout.blocks_reassigned,
                layout.cfg_sig, layout.expansion_drives_ok, layout.split_cfg_sig);
}

void swap_unit(logical_unit& unit)
{
    swap_fields(unit.label_tag, unit.expand_param);
    swap_layout(unit.current);
    swap_layout(unit.pre_expansion);

    // The two layouts differ in these.
    swap_fields(unit.current.logical_drive_erase_state);
    disk_parameter_table& dpt = unit.pre_expansion.dpt;
    swap_fields(dpt.cylinders, dpt.write_precompensation, dpt.physical_cylinders, dpt.landing_zone);
}

void swap_array_section(ris_array_section& array)
{
    swap_section_header(array.header);
    swap_fields(array.reserved_20, array.configuration_signature, array.update_count,
                array.expand_stuff.expand_failure_map.words, array.last_cfg_chg_time.date,
                array.last_cfg_chg_time.time_of_day);

    ris_remap_record& remap = array.remap_data;
    swap_fields(remap.remapped_blocks, remap.bad_blocks, remap.rewrite_blocks, remap.count);

    for (rebuild_progress& rebuild : array.rebuilds) {
        swap_fields(rebuild.hot_plug_count, rebuild.iteration_block_count, rebuild.current_block,
                    rebuild.blocks_left_to_rebuild, rebuild.compare_mode, rebuild.copy_iterations,
                    rebuild.matched_iterations, rebuild.large_current_block, rebuild.big_blocks_left_to_rebuild);
    }
    for (logical_unit& unit : array.units)
        swap_unit(unit);
}

void exchange_tables(unit_config& layout)
{
    for (u32 slot = 0; slot < OLD_DRIVE_SLOTS; slot++)
        std::swap(layout.unit_drive_state[OLD_DRIVE_SLOTS + slot], layout.replacement_map[slot]);
}

void reset_upper_slots(unit_config& layout)
{
    for (u32 slot = OLD_DRIVE_SLOTS; slot < RIS_DRIVE_SLOTS; slot++) {
        layout.replacement_map[slot] = slot;
        layout.unit_drive_state[slot] = DRIVE_FAILED;
    }
}

} // namespace

void swap_ris_byte_order(ris_image& image)
{
    ris_header& header = image.header;
    swap_fields(header.crc, header.version, header.reserved_18, header.reserved_20, header.length, header.reserved_36);
    swap_controller(image.ctlr);
    swap_event_log(image.event_log);
    swap_disk_section(image.disk);
    swap_array_section(image.array_config);
}

bool queued_for_expansion(const ris_image& image, u32 unit)
{
    const ris_expansion_queue& queue = image.array_config.expand_stuff;
    for (u32 place = 0; place < min<u32>(queue.expand_queue_length, MAX_UNITS); place++) {
        if (queue.expand_queue_units[place] == unit)
            return true;
    }
    return false;
}

void rearrange_sas_2_ris(ris_image& image)
{
    if (&image == global_ris)
        sob_error("Unexpected ris received in rearrange_sas_2_ris!\n");

    for (u8 number = 0; number < MAX_UNITS; number++) {
        logical_unit& unit = image.array_config.units[number];
        if (!in_use(unit.current))
            continue;
        exchange_tables(unit.current);
        if (queued_for_expansion(image, number))
            exchange_tables(unit.pre_expansion);
    }
}

void fix_upper_spare_map_in_ris(ris_image& image)
{
    constexpr u8 LAST_SLOT = RIS_DRIVE_SLOTS - 1;

    for (u8 number = 0; number < MAX_UNITS; number++) {
        logical_unit& unit = image.array_config.units[number];
        if (!in_use(unit.current) || unit.current.replacement_map[LAST_SLOT] == LAST_SLOT)
            continue;
        reset_upper_slots(unit.current);
        if (queued_for_expansion(image, number))
            reset_upper_slots(unit.pre_expansion);
    }
}

u32 ris_crc(const ris_image& image, u32 length)
{
    constexpr u32 FIRST = offsetof(ris_header, signature);
    return crc32(reinterpret_cast<const u8*>(&image) + FIRST, length - FIRST);
}

u16 get_ris_version(const ris_image& image)
{
    return view_as<be<u16>>(&image.header.version);
}

void encode_ris(ris_image& image)
{
    u32 length = image.header.length;
    rearrange_sas_2_ris(image);
    swap_ris_byte_order(image);
    view_as<be<u32>>(&image.header.crc) = ris_crc(image, length);
}

u16 checksum(const void* buffer, u32 length)
{
    u16 sum = 0;
    for (u16 word : std::span(static_cast<const be<u16>*>(buffer), length / sizeof(u16)))
        sum += word;
    return sum;
}
