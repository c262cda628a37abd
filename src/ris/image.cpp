// The configuration image in memory: its allocation, its first contents, and its description for the console.
#include "log/lockup.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "ris/ris.h"

ris_image* global_ris;

u8 swapped_cables;
u8 more_swapped_cables;
u16 yet_more_swapped_cables;

namespace {

constexpr u32 DEFAULT_SURFACE_DELAY = 150;
constexpr u16 DEFAULT_MONITOR_INTERVAL = 60;
constexpr u16 DEFAULT_QUEUE_DEPTH = 0xFFFF;
constexpr u16 DEFAULT_ELEVATOR_LIMIT = 50;

} // namespace

constinit const data_struct_field ris_disk_fields[] = {
    {"header", 1, sizeof(ris_section_header), offsetof(ris_disk_section, header), nullptr},
    {"device", RIS_DRIVE_SLOTS, sizeof(ris_device_entry), offsetof(ris_disk_section, device), nullptr},
    {"erase", RIS_DRIVE_SLOTS, sizeof(u16), offsetof(ris_disk_section, physical_drive_erase_state), nullptr},
    {"box", MAX_BOXES, sizeof(ris_box_entry), offsetof(ris_disk_section, box), nullptr},
    {},
};

constinit const data_struct_field ris_array_fields[] = {
    {"fields_before_expand", 1, offsetof(ris_array_section, expand_stuff), 0, nullptr},
    {"expand_stuff", 1, sizeof(ris_expansion_queue), offsetof(ris_array_section, expand_stuff), nullptr},
    {"remap_data", 1, sizeof(ris_remap_record), offsetof(ris_array_section, remap_data), nullptr},
    {"last_cfg_chg_time", 1, sizeof(ris_time), offsetof(ris_array_section, last_cfg_chg_time), nullptr},
    {"rebuild_progress", sizeof(ris_array_section::rebuilds) / sizeof(rebuild_progress), sizeof(rebuild_progress),
     offsetof(ris_array_section, rebuilds), nullptr},
    {"logical_unit", MAX_UNITS, sizeof(logical_unit), offsetof(ris_array_section, units), nullptr},
    {},
};

constinit const data_struct_field ris_fields[] = {
    {"header", 1, sizeof(ris_header), offsetof(ris_image, header), nullptr},
    {"ctlr", 1, sizeof(ris_controller), offsetof(ris_image, ctlr), nullptr},
    {"event_log", 1, sizeof(ris_event_log), offsetof(ris_image, event_log), nullptr},
    {"disk", 1, sizeof(ris_disk_section), offsetof(ris_image, disk), ris_disk_fields},
    {"array_config", 1, sizeof(ris_array_section), offsetof(ris_image, array_config), ris_array_fields},
    {},
};

set_bits units_in_use()
{
    u64 map = 0;
    for (u8 unit = 0; unit < MAX_UNITS; unit++) {
        if (unit_in_use(unit))
            map |= u64{1} << unit;
    }
    return set_bits(map);
}

ris_image* get_ris_memory()
{
    auto* image = mem_alloc_zeroed<ris_image>(MEM_LPRAM, MEM_NO_WAIT);
    if (image == nullptr)
        LOCKUP(LU_RIS_MALLOC_ERROR);
    return image;
}

void free_ris_memory(ris_image* image)
{
    __mem_free(MEM_LPRAM, image);
}

void reset_replacement_map(unit_config& layout)
{
    for (u32 drive = 0; drive < RIS_DRIVE_SLOTS; drive++)
        layout.replacement_map[drive] = drive;
}

void init_empty_ris(ris_image& image)
{
    vmk_Memset(&image, 0, sizeof(image));
    vmk_Memcpy(image.header.signature, ris_signature, sizeof(ris_signature));
    image.header.version = RIS_VERSION_BASIC;

    for (logical_unit& unit : image.array_config.units) {
        set_volume_state(unit.current, VOLUME_UNUSED);
        reset_replacement_map(unit.current);
        vmk_Memset(unit.current.unit_drive_state, DRIVE_FAILED, sizeof(unit.current.unit_drive_state));
    }

    image.ctlr.surface_delay = DEFAULT_SURFACE_DELAY;
    image.ctlr.monitor_interval = DEFAULT_MONITOR_INTERVAL;
    image.ctlr.max_drive_queue_depth = DEFAULT_QUEUE_DEPTH;
    image.ctlr.elevator_limit = DEFAULT_ELEVATOR_LIMIT;
}
