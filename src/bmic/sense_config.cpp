// ID_UNIT, SENSE_CONFIG and SENSE_MIRROR_PAIRS: a unit's identity, its layout as SET_CONFIG takes it, and who mirrors
// whom. An absent unit gets a reply of defaults, except from SENSE_MIRROR_PAIRS, which refuses it.
#include "bmic/sense_config.h"

#include "bmic/wellness.h"
#include "hw/nvram.h"
#include "parse/boot_volumes.h"
#include "parse/sense.h"
#include "platform/string.h"
#include "raid/geometry.h"
#include "resource/request_status.h"
#include "ris/queries.h"
#include "util/checksum.h"
#include "wire/bmic.h"
#include "wire/bmic_config.h"
#include "wire/ciss.h"
#include "wire/scsi.h"

namespace {

u32 clipped_to_u32(u64 value)
{
    return value >= CONFIG_SEE_U64 ? CONFIG_SEE_U64 : static_cast<u32>(value);
}

u64 unit_blocks(const unit_config& layout)
{
    return layout.logical_blocks >> layout.blk_size_shift_factor;
}

u16 unit_block_size(const unit_config& layout)
{
    return static_cast<u16>(SCSI_BLOCK_SIZE << layout.blk_size_shift_factor);
}

// ---- ID_UNIT

// The states in which the BIOS must not boot from the unit.
bool state_forbids_boot(u8 state)
{
    return is_out_of_service(state) || state == VOLUME_ERASING;
}

// A unit that is not one of the boot volumes named in the NVRAM must not be booted from while any is named.
bool another_unit_boots(u8 unit)
{
    const bool named = byte_checksum(local_nvram_contents.primary_boot_unit_id, UNIT_ID_SIZE) != 0 ||
                       byte_checksum(local_nvram_contents.secondary_boot_unit_id, UNIT_ID_SIZE) != 0;
    if (!named)
        return false;
    const boot_volumes boot = find_internal_boot_vols();
    return boot.primary != unit && boot.secondary != unit;
}

// The BIOS drive number under which the host's map lists the unit, or what the reply holds already.
u8 bios_unit_of(u8 unit, u8 otherwise)
{
    ciss_lun_address address{};
    address.unit = unit;
    address.mode = LUN_MODE_VOLUME;
    for (const bios_drive_entry& entry : bios_drive_map) {
        if (entry.flags & BIOS_DRIVE_VALID && vmk_Memcmp(&entry.lun, &address, sizeof(address)) == 0)
            return entry.bios_drive_number;
    }
    return otherwise;
}

void fill_identity(logical_request& request, identify_unit_reply& reply)
{
    reply.label_tag = NO_LABEL_TAG;
    if (bios_drive_map_valid)
        reply.bios_unit = BIOS_UNIT_NOT_LISTED;
    const unit_config* found = sensed_layout(request, false);
    if (found == nullptr)
        return;

    const unit_config& layout = *found;
    const logical_unit& record = unit_record(request.unit);
    reply.label_tag = record.label_tag;
    reply.block_size = unit_block_size(layout);
    reply.block_count = unit_blocks(layout);
    reply.block_count_u32 = clipped_to_u32(unit_blocks(layout));
    reply.dpt = layout.dpt;
    reply.unit_fault_tolerance = layout.ft_mode;
    vmk_Memcpy(reply.volume_label, record.volume_label, sizeof(reply.volume_label));
    vmk_Memcpy(reply.inquiry_vpd_page_83_id, layout.unique_ID, sizeof(reply.inquiry_vpd_page_83_id));

    reply.unit_bios_flags = layout.bios_flags;
    if (state_forbids_boot(volume_state_unlocked(layout)) || another_unit_boots(request.unit))
        reply.unit_bios_flags |= BIOS_NOT_BOOTABLE;
    reply.bios_unit = bios_unit_of(request.unit, reply.bios_unit);
}

// ---- SENSE_CONFIG

u16 parity_drive_count(const unit_config& layout)
{
    const u32 data_drives = layout.data_dist_mode == DIST_PARITY_GROUPS
                                ? u32{layout.num_parity_groups} * layout.primary_drive_count
                                : layout.primary_drive_count;
    return static_cast<u16>(layout.physical_drive_count - data_drives);
}

u8 configuration_flags(u8 unit, const unit_config& layout)
{
    u8 flags = 0;
    if (expand_pending(unit))
        flags |= CFG_EXPANSION_PENDING;
    if (parity_stripe_blocks(layout.ft_mode, layout.blocks_per_row, layout.drives_per_group, layout.primary_drive_count,
                             layout.distribution_factor) > max_safe_parity_stripe_blocks)
        flags |= CFG_STRIPE_TOO_LARGE;
    return flags;
}

void fill_configuration_header(config_buffer& reply)
{
    reply.config_format = CONFIG_FORMAT;
    reply.drive_bitmap_offset = offsetof(config_buffer, drive_bitmap);
    reply.spare_bitmap_offset = offsetof(config_buffer, spare_bitmap);
    reply.drive_list_offset = offsetof(config_buffer, drive_list);
    reply.buffer_length = sizeof(config_buffer);
    reply.bitmap_drive_count = REPLY_EXTENDED_DRIVES;
    reply.drive_list_count = REPLY_EXTENDED_DRIVES;
    reply.extension_offset = offsetof(config_buffer, drive_bitmap);
}

void fill_geometry(const unit_config& layout, config_buffer& reply)
{
    reply.data_dist_mode = layout.data_dist_mode;
    reply.drv_cnt_unit = layout.physical_drive_count;
    reply.ft_mode = layout.ft_mode;
    reply.drv_cnt_parity = parity_drive_count(layout);
    reply.blocks_u64 = unit_blocks(layout);
    reply.blocks_u32 = clipped_to_u32(unit_blocks(layout));
    reply.block_size = unit_block_size(layout);
    reply.parity_groups = layout.num_parity_groups;
    reply.dpt = layout.dpt;
    reply.strip_size = layout.distribution_factor;
    reply.offset_to_data_u64 = layout.drive_offset;
    reply.offset_to_data_u32 = clipped_to_u32(layout.drive_offset);
    reply.blocks_per_drive = layout.blocks_per_drive;
    reply.blocks_per_drive_u32 = clipped_to_u32(layout.blocks_per_drive);
    reply.drv_cnt_bow = layout.drv_cnt_bow;
    reply.parity_dist_mode = layout.parity_dist_mode;
    reply.parity_shift_factor = layout.parity_shift_factor;
}

void fill_drives(const unit_config& layout, config_buffer& reply)
{
    const u32 member_drives = member_map(layout);
    reply.legacy_drive_bitmap = member_drives;
    reply.drive_bitmap = member_drives;
    reply.legacy_spare_bitmap = layout.spare_bitmap.drives();
    reply.spare_bitmap = layout.spare_bitmap.drives();
    u32 position = 0;
    for (const u8 drive : members(layout)) {
        if (position < MAX_DRIVES)
            reply.drive_list[position++] = drive;
    }
}

void fill_kept_values(const unit_config& layout, config_buffer& reply)
{
    reply.unit_host_word = layout.unit_host_word;
    reply.unit_host_byte_a = layout.unit_host_byte_a;
    reply.unit_host_byte_b = layout.unit_host_byte_b;
    vmk_Memcpy(reply.unit_host_data, layout.unit_host_data, sizeof(reply.unit_host_data));
}

template <bool before_expansion>
void fill_configuration(logical_request& request, config_buffer& reply)
{
    fill_configuration_header(reply);
    const unit_config* found = sensed_layout(request, before_expansion);
    if (found == nullptr)
        return;

    const unit_config& layout = *found;
    reply.cfg_sig = layout.cfg_sig;
    reply.cv_ctl = layout.cv_ctl;
    reply.drv_cnt_ctlr = global_ris->array_config.configured_drives;
    reply.more_unit_flags = layout.more_unit_flags;
    reply.cfg_flags = configuration_flags(request.unit, layout);
    reply.split_cfg_sig = layout.split_cfg_sig;
    reply.bios_flags = layout.bios_flags;
    reply.drive_type_mix = layout.drive_type_mix;
    fill_geometry(layout, reply);
    fill_drives(layout, reply);
    fill_kept_values(layout, reply);
}

// ---- SENSE_MIRROR_PAIRS

void fill_pairs_header(mirror_pairs_reply& reply)
{
    reply.extension_offset = offsetof(mirror_pairs_reply, extended_partner_drive);
    reply.extension_offset_copy = offsetof(mirror_pairs_reply, extended_partner_drive);
    reply.extended_drive_count = REPLY_EXTENDED_DRIVES;
    reply.reply_length = sizeof(mirror_pairs_reply);
    for (u16 drive = 0; drive < MAX_DRIVES; drive++) {
        reply.partner_drive[drive] = drive;
        reply.extended_partner_drive[drive] = drive;
    }
}

void set_partner(mirror_pairs_reply& reply, u8 drive, u16 partner)
{
    reply.partner_drive[drive] = partner;
    if (drive < MAX_DRIVES)
        reply.extended_partner_drive[drive] = partner;
}

// The copies are the first and the second half of the drive list.
void pair_halves(const unit_config& layout, mirror_pairs_reply& reply)
{
    const u32 half = layout.physical_drive_count / 2u;
    for (u32 i = 0; i < half; i++) {
        const u8 first = layout.drive_list[i];
        const u8 second = layout.drive_list[half + i];
        set_partner(reply, first, second);
        set_partner(reply, second, first);
    }
}

// Each copy of a group's drive is named by the group.
void group_copies(const unit_config& layout, mirror_pairs_reply& reply)
{
    for (u32 group = 0; group < layout.primary_drive_count; group++) {
        for (u32 copy = 0; copy < layout.mirror_copies; copy++) {
            const u32 position = group + copy * layout.primary_drive_count;
            if (position < layout.physical_drive_count)
                set_partner(reply, layout.drive_list[position], static_cast<u16>(group));
        }
    }
}

void fill_pairs(logical_request& request, mirror_pairs_reply& reply)
{
    fill_pairs_header(reply);
    const unit_config& layout = current_layout(request.unit);
    if (layout.ft_mode == FT_N_WAY_MIRROR)
        group_copies(layout, reply);
    else
        pair_halves(layout, reply);
}

} // namespace

const unit_config* sensed_layout(const logical_request& request, bool before_expansion)
{
    const u8 unit = request.unit;
    if (unit >= MAX_UNITS || global_ris == nullptr)
        return nullptr;
    const unit_config& layout =
        before_expansion && expand_pending(unit) ? pre_expansion_layout(unit) : current_layout(unit);
    return in_use(layout) ? &layout : nullptr;
}

command_result bmic_identify_logical_drive(logical_request& request)
{
    return send_sense_reply<identify_unit_reply>(request, fill_identity);
}

command_result bmic_sense_configuration(logical_request& request)
{
    if (request.command == BMIC_SENSE_ORIG_CONFIG)
        return send_sense_reply<config_buffer>(request, fill_configuration<true>);
    return send_sense_reply<config_buffer>(request, fill_configuration<false>);
}

command_result bmic_sense_mirror_drive_pair_info(logical_request& request)
{
    const unit_config* layout = sensed_layout(request, false);
    if (layout == nullptr)
        return finish_command(request, REQUEST_INVALID);
    switch (layout->ft_mode) {
    case FT_RAID1:
    case FT_RAID51:
    case FT_N_WAY_MIRROR:
        return send_sense_reply<mirror_pairs_reply>(request, fill_pairs);
    default:
        return finish_command(request, REQUEST_INVALID);
    }
}
