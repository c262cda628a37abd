// Shows the configuration in the log.
#include "ris/print.h"

#include "core/drive_params.h"
#include "log/log.h"
#include "raid/geometry.h"
#include "resource/io_path.h"
#include "ris/offload.h"
#include "ris/queries.h"
#include "ris/tables.h"
#include "ris/unit_state.h"

namespace {

constexpr u32 BLOCKS_PER_KIB = KIB / SECTOR_SIZE;
constexpr u32 BLOCKS_PER_GIB = KIB * (MIB / SECTOR_SIZE);

const char* enabled_text(bool enabled)
{
    return enabled ? "enabled" : "disabled";
}

const char* prediction_mark(u8 drive)
{
    return drive_params[drive].predictive_failure_logged ? "[PF]" : "";
}

void print_controller()
{
    const ris_controller& ctlr = global_ris->ctlr;
    UART_Print("\n***** Configured logical drives (count=%u) *****\n", global_ris->array_config.units_in_use);
    UART_Print("ccf=0x%02X mccf=0x%08X mscf=0x%02X mocf=0x%08X dcf=0x%02X xp=%u rp=%u std=%u\n", ctlr.cache_cfg_flags,
               ctlr.more_cache_cfg_flags, ctlr.misc_cfg_flags, ctlr.more_cfg_flags, ctlr.drive_cfg_flags,
               ctlr.expand_priority, ctlr.rebuild_priority, ctlr.surface_delay);
}

void print_member(const unit_config& layout, u8 member)
{
    switch (drive_state_unlocked(layout, member)) {
    case DRIVE_OK:
        UART_Print("D%03u%s", member, prediction_mark(member));
        break;
    case DRIVE_FAILED:
        UART_Print(" D%03u[F]", member);
        break;
    case DRIVE_REBUILDING:
        UART_Print(" D%03u[R]", member);
        break;
    default:
        UART_Print(" D%03u[WR]", member);
        break;
    }
    if (layout.replacement_map[member] != member)
        UART_Print("[S=D%03u]", layout.replacement_map[member]);
}

void print_members(u8 unit, const unit_config& layout)
{
    bool grouped = layout.num_parity_groups >= 2 && layout.drives_per_group != 0;

    UART_Print("  U%02u from %u drives:", unit, layout.physical_drive_count);
    for (u32 position = 0; position < layout.physical_drive_count; position++) {
        bool opens_group = grouped && position % layout.drives_per_group == 0;
        const char* opening = position == 0 ? " {" : "},{";
        UART_Print("%s", opens_group ? opening : " ");
        print_member(layout, layout.drive_list[position]);
    }
    UART_Print("%s", grouped ? "}\n" : "\n");
}

void print_spares(u8 unit, const unit_config& layout)
{
    UART_Print("  U%02u spare status = 0x%X; spare drives:", unit, layout.spare_status);
    for (u32 drive = 0; drive < RIS_DRIVE_SLOTS; drive++) {
        if (layout.spare_bitmap.has(drive))
            UART_Print(" D%03u%s", drive, has_bit(present_drives(), drive) ? prediction_mark(drive) : "[F]");
    }
    UART_Print("\n");
}

void print_settings(u8 unit, const unit_config& layout)
{
    const ris_controller& ctlr = global_ris->ctlr;
    bool cached = (ctlr.cache_status_flags & RIS_CACHE_CONFIGURED) != 0 && !ctlr.cache_disabled_map.has(unit);
    u8 shown_state = encryption_pseudo_unit_state(layout);
    bool is_masked = shown_state != volume_state_unlocked(layout);

    UART_Print("  stripsize=%u (%u KiB) volstate=%s%s%s%s datadrives=%u paritygroups=%u cache=%s accel=%s/%s\n",
               layout.distribution_factor, layout.distribution_factor / BLOCKS_PER_KIB,
               volume_state_ascii(volume_state_unlocked(layout)), expand_pending(unit) ? "(EXP)" : "",
               sldd[unit].media_exchange_needed ? "(MEx)" : "", is_masked ? "**" : "",
               layout.num_parity_groups * layout.primary_drive_count, layout.num_parity_groups, enabled_text(cached),
               enabled_text((layout.more_unit_flags & UNIT_RAID_OFFLOAD) != 0),
               enabled_text(vol_accel_io_path_enabled[unit]));
    UART_Print("  offset=0x%llX logical_blocks=0x%llX (%u GiB)\n", layout.drive_offset, layout.logical_blocks,
               static_cast<u32>(layout.logical_blocks / BLOCKS_PER_GIB));
    UART_Print("  uf=0x%X srf=0x%X dt=%u pdm=%u psf=%u bd=0x%X naz=0x%X nwz=0x%X bsf=%u muf=0x%X\n",
               unit_flags_unlocked(layout), surface_flags_unlocked(layout), layout.drive_type_mix,
               layout.parity_dist_mode, layout.parity_shift_factor, layout.bios_flags,
               no_access_yet_zones_unlocked(layout), no_write_yet_zones_unlocked(layout),
               SECTOR_SIZE << layout.blk_size_shift_factor, layout.more_unit_flags);

    if (is_masked || (layout.unit_encryption_flags & UEF_ENCRYPTED) != 0) {
        UART_Print("  %s iee=%u, uef=0x%X **%s\n", IoPathVars.encryption_enabled ? "encryption_enabled," : "",
                   IoPathVars.encryption_enabled, layout.unit_encryption_flags,
                   is_masked ? volume_state_ascii(shown_state) : "");
    }
}

void print_layout(u8 unit, const unit_config& layout, const char* age)
{
    if (!in_use(layout))
        return;
    UART_Print("Array %c Unit U%02u%s: RAID %s\n", 'A' + unit_to_array[unit], unit, age, raid_level_ascii(layout));
    print_members(unit, layout);
    if (layout.spare_status != 0)
        print_spares(unit, layout);
    print_settings(unit, layout);
}

} // namespace

void print_ris(u8 unit)
{
    if (global_ris == nullptr) {
        UART_Print("global_ris=NULL\n");
        return;
    }
    if (unit == ALL_UNITS)
        print_controller();

    for (u8 each : units_in_use()) {
        if (unit != ALL_UNITS && unit != each)
            continue;
        print_layout(each, current_layout(each), "");
        if (expand_pending(each))
            print_layout(each, pre_expansion_layout(each), "(OLD)");
    }

    if (IoPathVars.abnormal_volume_state)
        UART_Print("abnormal_volume_state=TRUE\n");
    UART_Print("\n");
}

void print_ris_all()
{
    print_ris(ALL_UNITS);
}
