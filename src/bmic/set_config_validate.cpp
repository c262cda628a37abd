// The judgement of a SET_CONFIG buffer: the drives it names, the rules of its RAID level, and the size that follows.
//
// Every rule that fails logs its line, and the rules after it still run, so that the host's tools can show all that is
// wrong at once. The drive walk and the size need sound inputs, and run only while nothing has failed. No rule divides
// by a count that the host may have sent as 0.
#include "bmic/set_config.h"
#include "core/drive_params.h"
#include "log/log.h"
#include "pal/manager.h"
#include "platform/string.h"
#include "raid/geometry.h"
#include "ris/ris.h"
#include "ris/spares.h"
#include "wire/bmic_config.h"

u32 sc_physical_drive_count;
u32 sc_drive_map;
u32 sc_spare_map;
u32 sc_spare_count;
u32 sc_num_parity_groups;
u32 sc_primary_drive_count;
u32 sc_distribution_factor;
u32 sc_blocks_per_row;
u8 sc_blk_size_shift_factor;
u64 sc_drive_offset;
u64 sc_blocks_per_spare;
u64 sc_blocks_per_drive;
u64 sc_blocks_on_volume;

namespace {

constexpr u32 BLOCK_SIZE = 512;
constexpr u64 RESERVED_BLOCKS = 0x10000; // behind each member's data area, for the metadata
constexpr u32 LARGEST_BLOCKS_PER_ROW = 0x7FFFFF;
constexpr u32 LARGEST_PARITY_SHIFT = 64;
constexpr u32 LARGEST_MIRRORED_PARITY_SHIFT = 32;
constexpr u32 SMALLEST_MIRRORED_PARITY_DRIVES = 6;
constexpr u32 N_WAY_COPIES = 3; // the only N supported
constexpr u32 LARGEST_BIOS_SECTORS = 63;
constexpr u32 LARGEST_CYLINDERS = 0xFFFF;
constexpr u32 PARTIAL_STRIP_MASK = 0xFFFF;

// What the steps share.
struct judgement {
    config_buffer& buffer;
    u32 length; // of what came from the host
    bool valid = true;
    u32 drives = 0; // drv_cnt_unit
    u32 ft = 0;
    u32 groups = 1;
    u32 parity_drives = 1;
    u32 drives_per_group = 0;
    u32 members_present = 0;
    u8 largest_block_shift = 0;

    void fail() { valid = false; }
};

// ---- Counts and maps

void count_parity_groups(judgement& j)
{
    const config_buffer& buffer = j.buffer;
    if (buffer.data_dist_mode == DIST_PARITY_GROUPS) {
        j.groups = buffer.parity_groups;
        j.parity_drives = j.ft == FT_RAID6 ? buffer.drv_cnt_parity.get() : buffer.parity_groups;
        if (j.groups == 0 || j.parity_drives % j.groups != 0 || j.drives % j.groups != 0) {
            UART_Print("set_cfg: invalid drive/parity_group counts! num_pg=%u, parity_dc=%u, phys_dc=%u\n", j.groups,
                       j.parity_drives, j.drives);
            j.fail();
        }
    } else {
        j.groups = 1;
        j.parity_drives = j.ft == FT_RAID6 || j.ft == FT_N_WAY_MIRROR ? buffer.drv_cnt_parity.get() : 1;
    }
    j.drives_per_group = j.groups != 0 ? j.drives / j.groups : 0;
    sc_num_parity_groups = buffer.data_dist_mode == DIST_PARITY_GROUPS ? j.groups : 1;
}

// Two little-endian words at `offset`, when they lie inside both the host's buffer and what was copied of it.
bool read_extended_map(const judgement& j, u32 offset, u32& map)
{
    constexpr u32 MAP_BYTES = sizeof(u32);
    if (offset == 0 || offset + MAP_BYTES > j.buffer.buffer_length || offset + MAP_BYTES > j.length)
        return false;
    map = view_as<le<u32>>(reinterpret_cast<const u8*>(&j.buffer) + offset);
    return true;
}

void take_maps(judgement& j)
{
    const config_buffer& buffer = j.buffer;
    sc_drive_map = buffer.legacy_drive_bitmap;
    sc_spare_map = buffer.legacy_spare_bitmap;
    if (sc_drive_map != 0)
        return;
    u32 members = 0;
    u32 spares = 0;
    if (read_extended_map(j, buffer.drive_bitmap_offset, members) &&
        read_extended_map(j, buffer.spare_bitmap_offset, spares)) {
        sc_drive_map = members;
        sc_spare_map = spares;
    }
}

void check_counts(judgement& j)
{
    const config_buffer& buffer = j.buffer;
    if (j.drives > MAX_DRIVES) {
        UART_Print("set_cfg: invalid phys drive cnt (%u)\n", j.drives);
        j.fail();
    }
    const u32 block_size = buffer.block_size == 0 ? BLOCK_SIZE : buffer.block_size.get();
    if (block_size != BLOCK_SIZE) {
        UART_Print("set_config buffer: invalid block size (%u)\n", block_size);
        j.fail();
    }
    sc_blk_size_shift_factor = 0;

    // A direct-mapped unit's strip is a strip too: the configuration load accepts only powers of two.
    const u32 strip = buffer.strip_size;
    const bool striped = buffer.data_dist_mode == DIST_STRIPED || buffer.data_dist_mode == DIST_PARITY_GROUPS;
    const bool direct_strip_unsound = buffer.data_dist_mode == DIST_DIRECT && strip != 0 && !std::has_single_bit(strip);
    if ((striped && !valid_distribution_factor(strip, j.ft)) || direct_strip_unsound) {
        UART_Print("set_cfg: invalid strip size (FT=%u, DF=%u blocks)\n", j.ft, strip);
        j.fail();
    }

    if (buffer.drv_cnt_ctlr < j.drives || j.drives > MAX_DRIVES) {
        UART_Print("set_cfg: invalid phys drive cnt (%u)\n", j.drives);
        j.fail();
    }
    // The configuration load refuses an image that counts more drives than there can be.
    if (buffer.drv_cnt_ctlr > MAX_DRIVES) {
        UART_Print("set_cfg: invalid controller drive cnt (%u)\n", buffer.drv_cnt_ctlr.get());
        j.fail();
    }
}

// ---- The drives

u8 mix_of(u8 drive)
{
    const bool sas = pal_device(drive).DevType == DEV_SAS;
    const bool ssd = drive_params[drive].is_solid_state();
    if (sas)
        return ssd ? MIX_SAS_SSD : MIX_SAS_HDD;
    return ssd ? MIX_SATA_SSD : MIX_SATA_HDD;
}

void check_drive_type(judgement& j, u8 drive)
{
    u8& mix = j.buffer.drive_type_mix;
    j.largest_block_shift = max(j.largest_block_shift, drive_params[drive].physical_block_size_shift_factor);
    if (mix == MIX_UNSET && pal_device(drive).is_sas_or_sata())
        mix = mix_of(drive);
    if (!drive_fits_mix(drive, mix)) {
        UART_Print("set_cfg: check drive type (mix_flags=%u, D%03u, DevType=%u, rpm=%u)\n", mix, drive,
                   pal_device(drive).DevType, drive_params[drive].medium_rotation_rate);
        j.fail();
    }
}

// Answers how many members it met. Stops at the first drive that fails.
u32 walk_drives(judgement& j)
{
    const bool absent_allowed = (j.buffer.cfg_flags & CFG_ALLOW_ABSENT_DRIVES) != 0;
    u32 members = 0;
    for (u8 drive = 0; drive < MAX_DRIVES && j.valid; drive++) {
        const bool present = drive_params[drive].drive_present;
        const bool member = has_bit(sc_drive_map, drive);
        bool spare = has_bit(sc_spare_map, drive);
        if (member) {
            members++;
            if (!present) {
                UART_Print("set_cfg: drive in map is not present! (D%03u)\n", drive);
                if (!absent_allowed)
                    j.fail();
            } else {
                j.members_present++;
                sc_blocks_per_drive = min(sc_blocks_per_drive, drive_params[drive].drive_blocks);
            }
            if (spare) {
                UART_Print("set_cfg: data drive in spare map! (D%03u)\n", drive);
                j.fail();
            }
        }
        if (spare) {
            sc_spare_count++;
            if (!present) {
                UART_Print("set_cfg: drive in spare map is not present! (D%03u)\n", drive);
                if (!absent_allowed)
                    j.fail();
            } else {
                sc_blocks_per_spare = min(sc_blocks_per_spare, drive_params[drive].drive_blocks);
            }
        }
        if ((member || spare) && present && j.valid)
            check_drive_type(j, drive);
    }
    return members;
}

void check_drives(judgement& j)
{
    const u32 members = j.valid ? walk_drives(j) : 0;
    // Without a member present nothing is known of the space; none is assumed.
    if (j.members_present == 0)
        sc_blocks_per_drive = 0;
    if (members != j.drives) {
        UART_Print("set_cfg: drive bitmap count (%u) did not match phys drive count field (%u)\n", members, j.drives);
        j.fail();
    }
    if (sc_spare_count != 0 && sc_blocks_per_spare < sc_blocks_per_drive) {
        UART_Print("set_cfg: spare not large enough! (bps=%llu, bpd=%llu)\n", sc_blocks_per_spare, sc_blocks_per_drive);
        j.fail();
    }
}

// ---- The level

u32 primary_drives(const judgement& j)
{
    const u32 drives = j.drives;
    switch (j.ft) {
    case FT_RAID0:
        return drives;
    case FT_RAID4:
    case FT_RAID5:
        return j.groups != 0 && drives >= j.parity_drives ? (drives - j.parity_drives) / j.groups : 0;
    case FT_RAID1:
        return drives / 2;
    case FT_RAID51:
        return drives >= 2 ? drives / 2 - 1 : 0;
    case FT_N_WAY_MIRROR:
        return drives >= j.parity_drives ? drives - j.parity_drives : 0;
    default:
        return 0;
    }
}

void check_parity_level(judgement& j)
{
    const u32 groups = j.groups;
    const u32 pdc = j.parity_drives;
    const u32 dppg = j.drives_per_group;
    if (pdc < groups || pdc >= groups * dppg || pdc > 2 * groups) {
        UART_Print("set_cfg: parity drive count incorrect (pg=%u, pdc=%u, dppg=%u)\n", groups, pdc, dppg);
        j.fail();
    }
    if (groups != 0 && dppg < pdc / groups + 1) {
        UART_Print("set_cfg: multi-group but not enough parity disks! (pg=%u, pdc=%u, dppg=%u)\n", groups, pdc, dppg);
        j.fail();
    }
    if (j.drives < 3 * groups) {
        UART_Print("set_cfg: insufficient drive count for parity volume! (pg=%u, pdc=%u)\n", groups, pdc);
        j.fail();
    }
    if (j.buffer.drv_cnt_bow > dppg) {
        UART_Print("set_cfg: too many backed-out write drives (%u)\n", j.buffer.drv_cnt_bow);
        j.fail();
    }
    if (j.buffer.parity_shift_factor > LARGEST_PARITY_SHIFT) {
        UART_Print("set_cfg: parity shift factor too large (%u > 64)\n", j.buffer.parity_shift_factor);
        j.fail();
    }
}

void check_mirrored_parity_level(judgement& j)
{
    if (j.drives % 2 != 0) {
        UART_Print("set_cfg: RAID 5+1 requires even drive count (%u)\n", j.drives);
        j.fail();
    }
    if (j.drives < SMALLEST_MIRRORED_PARITY_DRIVES) {
        UART_Print("set_cfg: RAID 5+1 requires at least 6 disks (%u)\n", j.drives);
        j.fail();
    }
    if (j.buffer.drv_cnt_bow > j.drives) {
        UART_Print("set_cfg: too many backed-out write drives (%u)\n", j.buffer.drv_cnt_bow);
        j.fail();
    }
    if (j.buffer.parity_shift_factor > LARGEST_MIRRORED_PARITY_SHIFT) {
        UART_Print("set_cfg: parity shift factor too large (%u > 32)\n", j.buffer.parity_shift_factor);
        j.fail();
    }
}

void check_n_way_mirror(judgement& j)
{
    const u32 primary = sc_primary_drive_count;
    const u32 pdc = j.parity_drives;
    if (primary == 0) {
        UART_Print("set_cfg: N-Way Mirroring requires at least one primary drive\n");
        j.fail();
    } else if (pdc % primary != 0) {
        UART_Print("set_cfg: N-Way Mirroring requires parity drives (%u) in multiples of primary drives (%u)\n", pdc,
                   primary);
        j.fail();
    } else if (j.drives != pdc + primary) {
        UART_Print("set_cfg: N-Way Mirroring requires physical drives (%u) equal to the sum of parity drives (%u) and "
                   "primary drives (%u)\n",
                   j.drives, pdc, primary);
        j.fail();
    } else if (j.drives / primary != N_WAY_COPIES) {
        UART_Print("set_cfg: N-Way Mirroring only supports N between %u and %u\n", N_WAY_COPIES, N_WAY_COPIES);
        j.fail();
    }
}

void check_level(judgement& j)
{
    sc_primary_drive_count = primary_drives(j);
    const bool rapid_init = (j.buffer.rapid_parity_init & CFG_RAPID_PARITY_INIT) != 0;
    if (rapid_init && j.ft != FT_RAID4 && j.ft != FT_RAID5) {
        if (j.ft == FT_RAID6) {
            UART_Print("set_cfg: unknown fault tolerance! (%u)\n", j.ft);
            j.fail();
            return;
        }
        UART_Print("set_cfg: RPI not supported on this fault mode\n");
        j.fail();
    }

    switch (j.ft) {
    case FT_RAID0:
        if (sc_spare_count != 0 &&
            (global_ris == nullptr || (global_ris->ctlr.drive_cfg_flags & DCF_SPARE_ON_PREDICTION) == 0)) {
            UART_Print("set_cfg: spare not allowed for RAID 0!\n");
            j.fail();
        }
        break;
    case FT_RAID4:
    case FT_RAID5:
        check_parity_level(j);
        break;
    case FT_RAID1:
        if (j.drives % 2 != 0) {
            UART_Print("set_cfg: RAID 1/10 requires even drive count (ODM not supported)!\n");
            j.fail();
        }
        break;
    case FT_RAID51:
        check_mirrored_parity_level(j);
        break;
    case FT_N_WAY_MIRROR:
        check_n_way_mirror(j);
        break;
    default:
        UART_Print("set_cfg: unknown fault tolerance! (%u)\n", j.ft);
        j.fail();
        break;
    }
}

// Answers whether the size can be worked out.
bool check_layout(judgement& j)
{
    const config_buffer& buffer = j.buffer;
    u32 strip = buffer.strip_size;
    switch (buffer.data_dist_mode) {
    case DIST_DIRECT:
        if (sc_primary_drive_count != 1 || (j.ft != FT_RAID0 && j.ft != FT_RAID1)) {
            UART_Print("set_cfg: unsupported DIRECT_MAP configuration (FT=%u, DM=%u, DC=%u)\n", j.ft, DIST_DIRECT,
                       j.drives);
            j.fail();
        }
        strip = max(strip, u32{1});
        sc_distribution_factor = strip;
        sc_blocks_per_row = strip;
        return true;
    case DIST_STRIPED: {
        sc_distribution_factor = strip;
        sc_blocks_per_row = strip * sc_primary_drive_count;
        if (sc_blocks_per_row > LARGEST_BLOCKS_PER_ROW) {
            UART_Print("set_cfg: blocks per row too large! (%u)\n", sc_blocks_per_row);
            j.fail();
        }
        const u32 stripe =
            parity_stripe_blocks(j.ft, sc_blocks_per_row, j.drives_per_group, sc_primary_drive_count, strip);
        if (stripe > max_safe_parity_stripe_blocks) {
            sob_alert("set_cfg: FAILED - %u blocks per row exceeds maximum safe full stripe size of %u blocks!\n",
                      stripe, max_safe_parity_stripe_blocks);
            j.fail();
            return false;
        }
        return true;
    }
    default:
        UART_Print("set_cfg: invalid distribution mode! (%u)\n", buffer.data_dist_mode);
        j.fail();
        return false;
    }
}

// ---- The size

void take_data_area(judgement& j)
{
    const config_buffer& buffer = j.buffer;
    sc_drive_offset =
        buffer.offset_to_data_u32 == CONFIG_SEE_U64 ? buffer.offset_to_data_u64.get() : u64{buffer.offset_to_data_u32};
    const u64 offset = sc_drive_offset;
    if (offset < sc_blocks_per_drive && sc_blocks_per_drive - offset > RESERVED_BLOCKS) {
        sc_blocks_per_drive -= offset + RESERVED_BLOCKS;
    } else {
        UART_Print("set_cfg: not enough space on disks! (offset=0x%llX, bpd=0x%llX, rsv=0x%llX)\n", offset,
                   sc_blocks_per_drive, offset + RESERVED_BLOCKS);
        j.fail();
    }
    const u8 shift = j.largest_block_shift;
    if (shift < 64 && offset % (u64{1} << shift) != 0) {
        sob_warning("set_cfg: misaligned drive offset! (offset=0x%llX, %uKB drives)\n", offset,
                    (BLOCK_SIZE << shift) / KIB);
    }
}

u64 available_blocks(const judgement& j)
{
    const u64 bpd = sc_blocks_per_drive;
    if (j.buffer.data_dist_mode == DIST_DIRECT)
        return sc_primary_drive_count * bpd;
    // The partial strip at the end of the first member is usable too.
    const u64 whole_strips = bpd - ((sc_distribution_factor - 1) & bpd & PARTIAL_STRIP_MASK);
    return u64{sc_primary_drive_count} * j.groups * whole_strips + (bpd - whole_strips);
}

// Answers the size, or 0 after a failure.
u64 size_by_geometry(judgement& j, u64 avail)
{
    disk_parameter_table& dpt = j.buffer.dpt;
    const u64 requested = j.buffer.blocks_u64;
    if (dpt.sectors > LARGEST_BIOS_SECTORS) {
        sob_alert("set_cfg: Invalid sectors_per_track (%u); must be <=63 for BIOS int 13 support!\n", dpt.sectors);
    }

    u64 geometry_blocks = 0;
    const bool translated = (dpt.signature & DPT_SIGNATURE_MASK) == DPT_TRANSLATED;
    if (translated && dpt.physical_cylinders != 0 && dpt.physical_heads != 0 && dpt.physical_sectors != 0) {
        const u16 per_cylinder = static_cast<u16>(dpt.physical_heads * dpt.physical_sectors);
        geometry_blocks = u64{dpt.physical_cylinders} * per_cylinder;
    } else {
        if (dpt.cylinders == 0) {
            const u64 base = requested != 0 && requested < avail ? requested : avail;
            avail = base;
            dpt.cylinders = static_cast<u16>(min<u64>(base / (u32{dpt.heads} * dpt.sectors), LARGEST_CYLINDERS));
        }
        geometry_blocks = u64{dpt.cylinders} * dpt.heads * dpt.sectors;
    }

    if (geometry_blocks > avail) {
        UART_Print("set_cfg: C*H*S exceeds avail blocks! (CHS_blks=0x%llX, avail=0x%llX)\n", geometry_blocks, avail);
        j.fail();
        return 0;
    }
    if (requested == 0)
        return geometry_blocks;
    if (requested < geometry_blocks || requested > avail) {
        UART_Print("set_cfg: too many blocks (0x%llX > avail=0x%llX)\n", requested, avail);
        j.fail();
    }
    return requested;
}

void size_volume(judgement& j)
{
    take_data_area(j);
    if (!j.valid)
        return;

    const u64 avail = available_blocks(j);
    const disk_parameter_table& dpt = j.buffer.dpt;
    const u64 requested = j.buffer.blocks_u64;
    u64 size = 0;
    if (dpt.sectors == 0 || dpt.heads == 0) {
        size = requested != 0 ? requested : avail;
        if (requested > avail) {
            UART_Print("set_cfg: too many blocks (0x%llX > avail=0x%llX)\n", requested, avail);
            j.fail();
        }
    } else {
        size = size_by_geometry(j, avail);
    }
    if (!j.valid)
        return;

    // What each member holds: whole rows, and what the last row puts on the first member.
    sc_blocks_on_volume = size;
    const u64 strip = sc_distribution_factor;
    const u64 data_drives = u64{sc_primary_drive_count} * j.groups;
    if (data_drives == 0) {
        j.fail();
        return;
    }
    const u64 rows = size / (strip * data_drives);
    const bool ends_in_first_strip = size / strip % data_drives == 0;
    sc_blocks_per_drive = rows * strip + (ends_in_first_strip ? (strip - 1) & size & PARTIAL_STRIP_MASK : strip);

    if (sc_blocks_on_volume == 0) {
        UART_Print("set_cfg: zero size volume!\n");
        j.fail();
    }
}

void reset_derived_values(u32 drives)
{
    sc_physical_drive_count = drives;
    sc_drive_map = 0;
    sc_spare_map = 0;
    sc_spare_count = 0;
    sc_num_parity_groups = 1;
    sc_primary_drive_count = 0;
    sc_distribution_factor = 0;
    sc_blocks_per_row = 0;
    sc_blk_size_shift_factor = 0;
    sc_drive_offset = 0;
    sc_blocks_per_spare = ~u64{0};
    sc_blocks_per_drive = ~u64{0};
    sc_blocks_on_volume = 0;
}

} // namespace

bool configuration_buffer_valid(config_buffer& buffer, u32 length)
{
    judgement j{.buffer = buffer, .length = length, .drives = buffer.drv_cnt_unit, .ft = buffer.ft_mode};
    reset_derived_values(j.drives);
    if (j.drives == 0)
        return true;

    if ((buffer.more_unit_flags & UNIT_RAID_OFFLOAD) != 0) {
        UART_Print("set_cfg: RAID offload unsupported on this controller!\n");
        j.fail();
    }
    count_parity_groups(j);
    take_maps(j);
    check_counts(j);
    check_drives(j);
    check_level(j);
    const bool sizeable = check_layout(j);
    // A size worked out from unsound counts would mean nothing, and could divide by zero.
    if (sizeable && j.valid)
        size_volume(j);
    return j.valid;
}
