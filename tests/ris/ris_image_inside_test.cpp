// The configuration image as a drive carries it: where each field lies and in which byte order, the way back to memory
// form, and the copies that the check turns away.
#include "ris/disk_format.h"
#include "ris/ris.h"
#include "ris/validate.h"
#include "tests/support/kernel_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

using image_ptr = std::unique_ptr<ris_image>;

// 0x7008 is 28680, the offset of the first unit in the image, and a unit takes 2080 bytes, so unit
// 2 starts at 32840. Inside a unit the current layout starts at byte 128 and the layout before an
// expansion at byte 1104. They lie 976 bytes apart, and 1104 + 976 gives the 2080 again.
constexpr u32 UNIT_0 = 0x7008;
constexpr u32 UNIT_2 = UNIT_0 + 2 * 2080;
constexpr u32 CURRENT = 128;
constexpr u32 PRE_EXPANSION = 1104;

// The caller owns the image. init_empty_ris runs on zeroed memory, and the tests build their
// configurations on top of what it leaves.
image_ptr empty_image()
{
    auto image = std::make_unique<ris_image>();
    init_empty_ris(*image);
    return image;
}

// Copies byte for byte, padding included, so that two images can later be compared with memcmp.
// The tests need copies because encode_ris and ris_valid both convert the image they are given in
// place.
image_ptr copy_of(const ris_image& image)
{
    auto copy = std::make_unique<ris_image>();
    std::memcpy(copy.get(), &image, sizeof(image));
    return copy;
}

// A sound layout of the level over the drives.
unit_config& put_unit(ris_image& image, u8 unit, u8 ft_mode, std::vector<u8> drives, u8 data_drives, u16 strip,
                      u64 blocks)
{
    // Fills only the current layout; the layout before an expansion stays as it was. The slot
    // should be a free one, since the counters further down grow with every call, also when a unit
    // is laid out a second time.
    unit_config& layout = image.array_config.units[unit].current;
    layout.volume_state = VOLUME_OK;
    layout.drive_type_mix = MIX_ANY;
    layout.data_dist_mode = DIST_STRIPED;
    layout.ft_mode = ft_mode;
    layout.physical_drive_count = drives.size();
    // Counts the drives' worth of data in a row, not the members: 2 for RAID 5 on three drives, 1
    // for a mirrored pair. Row size, strip skip and space per drive below all derive from it, so a
    // wrong count makes the whole layout inconsistent.
    layout.primary_drive_count = data_drives;
    layout.distribution_factor = strip;
    layout.blocks_per_row = strip * data_drives;
    // The bytes of the other data strips in a row. With a strip of 32 blocks and two data drives
    // that is 32 * 512 * 1 = 16384; with a single data drive it is 0.
    layout.strip_skip_bytes = strip * 512 * (data_drives - 1);
    layout.logical_blocks = blocks;
    // Rounds the volume up to whole rows, then takes one strip per row. For 0x20000 blocks with a
    // strip of 32 and two data drives, a row is 64 blocks, so 2048 rows need 65536 blocks on each
    // drive. A volume that ends inside a row still gets the full strip.
    layout.blocks_per_drive = (blocks + strip * data_drives - 1) / (strip * data_drives) * strip;
    // Every layout starts at the same block, which works because the tests put their units on
    // separate drives. Two units sharing a drive would overlap here unless the caller moves one of
    // them.
    layout.drive_offset = 0x800;
    layout.unique_ID[0] = 0x60;
    for (u32 i = 0; i < drives.size(); i++) {
        // The list is indexed by position, the state table by drive number. For the pair on drives
        // 3 and 4, entries 0 and 1 of the list are filled, but entries 3 and 4 of the state table.
        layout.drive_list[i] = drives[i];
        layout.unit_drive_state[drives[i]] = DRIVE_OK;
    }
    ris_array_section& array = image.array_config;
    array.units_in_use++;
    array.configured_drives += drives.size();
    // The length follows the highest unit, not the number of units. With units 0, 1 and 5 in use
    // it covers six slots, the free ones 2 to 4 included. Taking the maximum lets units be added
    // in any order.
    array.last_unit_in_use = std::max(array.last_unit_in_use, unit);
    image.header.length = ris_length(array.last_unit_in_use + 1);
    return layout;
}

// A RAID 5 unit on drives 0-2 and a RAID 1 unit on drives 3 and 4.
image_ptr two_units()
{
    // The baseline that the tests vary. It adds two units and five drives to the counts and leaves
    // unit 2 free, so the image ends at 28680 + 2 * 2080 = 32840, exactly where unit 2 begins.
    // Tests that touch unit 2 or queue unit 5 rely on those slots being unused.
    image_ptr image = empty_image();
    image->array_config.configuration_signature = 0x5EED0001;
    image->array_config.update_count = 41;
    put_unit(*image, 0, FT_RAID5, {0, 1, 2}, 2, 32, 0x20000);
    put_unit(*image, 1, FT_RAID1, {3, 4}, 1, 64, 0x10000);
    return image;
}

// The bytes that a drive gets: the image in its on-disk form, with the drive's index in front.
image_ptr encoded(const ris_image& image, u8 drive = 0)
{
    // Encodes a copy, so the caller's image stays in memory form and can be compared or encoded
    // again. The drive index is set after the encoding without spoiling the CRC, which does not
    // cover it, and being one byte it has no byte order.
    image_ptr copy = copy_of(image);
    encode_ris(*copy);
    copy->header.drive_index = drive;
    return copy;
}

// A view into the image, not a copy: it is good only as long as the image lives, and it shows
// whatever form the image is in at that moment.
const u8* bytes_of(const ris_image& image)
{
    return reinterpret_cast<const u8*>(&image);
}

// Puts the value together byte by byte, most significant first, so the result does not depend on
// the byte order of the machine that runs the test. Bytes 12 34 read as 0x1234 in big-endian
// order; in little-endian order the walk starts at the last byte and gives 0x3412. The width may
// be at most 8.
u64 read_at(const ris_image& image, u32 offset, u32 width, bool big_endian)
{
    u64 value = 0;
    for (u32 i = 0; i < width; i++) {
        u32 place = big_endian ? offset + i : offset + width - 1 - i;
        value = value << 8 | bytes_of(image)[place];
    }
    return value;
}

// One field in both its forms: the setter writes it through the structure in memory, while offset,
// width and byte order say where the same value has to turn up on the drive. For a field of one
// byte the order makes no difference.
struct placed_field {
    const char* name;
    u32 offset; // in the image
    u32 width;
    bool big_endian;
    std::function<void(ris_image&, u64)> set;
};

// Every row changes one field in memory form; on the drive exactly its bytes change, in its byte order.
const std::vector<placed_field>& placed_fields()
{
    // Built once, on the first call. Offsets inside arrays are written as start + index * entry
    // size: 0x2024 + 44 + 4 is byte 4 of log entry 1, and 0x4020 + 3 * 28 + 23 is byte 23 of
    // device 3. The byte order is not uniform, even for one field: the erase word is big-endian in
    // the current layout and little-endian in the layout before an expansion, and the dpt
    // cylinders are the reverse. A change to one layout's conversion must not be carried over to
    // the other.
    static const std::vector<placed_field> rows = {
        {"version", 16, 2, true, [](ris_image& i, u64 v) { i.header.version = v; }},
        {"queue depth", 0x1074, 2, true, [](ris_image& i, u64 v) { i.ctlr.max_drive_queue_depth = v; }},
        {"elevator limit", 0x1076, 2, true, [](ris_image& i, u64 v) { i.ctlr.elevator_limit = v; }},
        {"monitor interval", 0x107A, 2, true, [](ris_image& i, u64 v) { i.ctlr.monitor_interval = v; }},
        {"drive_cfg_flags", 0x107C, 1, true, [](ris_image& i, u64 v) { i.ctlr.drive_cfg_flags = v; }},
        {"conversion bits", 0x1083, 1, true, [](ris_image& i, u64 v) { i.ctlr.conversion_bits = v; }},
        {"surface delay", 0x1084, 4, true, [](ris_image& i, u64 v) { i.ctlr.surface_delay = v; }},
        {"host word", 0x1088, 4, true, [](ris_image& i, u64 v) { i.ctlr.host_word = v; }},
        {"pci subsystem", 0x108C, 4, true, [](ris_image& i, u64 v) { i.ctlr.pci_subsystem_id = v; }},
        {"firmware revision", 0x1090, 2, true, [](ris_image& i, u64 v) { i.ctlr.firmware_revision = v; }},
        {"firmware build", 0x1092, 2, true, [](ris_image& i, u64 v) { i.ctlr.firmware_build = v; }},
        {"more_cfg_flags", 0x1094, 4, false, [](ris_image& i, u64 v) { i.ctlr.more_cfg_flags = v; }},
        {"cache size", 0x1200, 2, true, [](ris_image& i, u64 v) { i.ctlr.cache_total_mbytes = v; }},
        {"cache write errors", 0x120A, 2, true, [](ris_image& i, u64 v) { i.ctlr.cache_write_errors = v; }},
        {"cache_cfg_flags", 0x120F, 1, true, [](ris_image& i, u64 v) { i.ctlr.cache_cfg_flags = v; }},
        {"cache error length", 0x126C, 4, true, [](ris_image& i, u64 v) { i.ctlr.cache_error_log[11].length = v; }},
        {"more_cache_cfg_flags", 0x1270, 4, false, [](ris_image& i, u64 v) { i.ctlr.more_cache_cfg_flags = v; }},
        {"cache-disabled map", 0x1278, 4, true, [](ris_image& i, u64 v) { i.ctlr.cache_disabled_map.words[1] = v; }},
        {"cache_failure_map", 0x1294, 4, true, [](ris_image& i, u64 v) { i.ctlr.cache_failure_map.words[0] = v; }},
        {"event count", 0x2020, 2, true, [](ris_image& i, u64 v) { i.event_log.count = v; }},
        {"event next", 0x2022, 2, true, [](ris_image& i, u64 v) { i.event_log.next_index = v; }},
        {"event detail", 0x2024 + 44 + 4, 2, true, [](ris_image& i, u64 v) { i.event_log.entries[1].detail = v; }},
        {"event data", 0x2024 + 44 + 8, 4, true, [](ris_image& i, u64 v) { i.event_log.entries[1].data[0] = v; }},
        {"event sequence", 0x2024 + 44 + 40, 4, true, [](ris_image& i, u64 v) { i.event_log.entries[1].sequence = v; }},
        {"device flags", 0x4020 + 3 * 28 + 23, 1, true, [](ris_image& i, u64 v) { i.disk.device[3].flags = v; }},
        {"device bay", 0x4020 + 3 * 28 + 22, 1, true,
         [](ris_image& i, u64 v) { i.disk.device[3].phys_bay_in_box = v; }},
        {"erase state", 0x5C20 + 2 * 5, 2, true, [](ris_image& i, u64 v) { i.disk.physical_drive_erase_state[5] = v; }},
        {"box port", 0x5E60 + 2 * 24 + 10, 2, true, [](ris_image& i, u64 v) { i.disk.box[2].port_id = v; }},
        {"box first bay", 0x5E60 + 2 * 24 + 18, 1, true,
         [](ris_image& i, u64 v) { i.disk.box[2].first_bay_index = v; }},
        {"signature", 0x6024, 4, true, [](ris_image& i, u64 v) { i.array_config.configuration_signature = v; }},
        {"update count", 0x6028, 4, true, [](ris_image& i, u64 v) { i.array_config.update_count = v; }},
        {"configured drives", 0x602D, 1, true, [](ris_image& i, u64 v) { i.array_config.configured_drives = v; }},
        {"drive state", 0x6030 + 7, 1, true, [](ris_image& i, u64 v) { i.array_config.drive_state[7] = v; }},
        {"failure reason", 0x6130 + 8, 1, true, [](ris_image& i, u64 v) { i.array_config.failure_reason[8] = v; }},
        {"replaced member", 0x6230 + 9, 1, true, [](ris_image& i, u64 v) { i.array_config.replaced_member[9] = v; }},
        {"expansion running", 0x6331, 1, true,
         [](ris_image& i, u64 v) { i.array_config.expand_stuff.expand_in_progress = v; }},
        {"expansion queue", 0x6338 + 1, 1, true,
         [](ris_image& i, u64 v) { i.array_config.expand_stuff.expand_queue_units[1] = v; }},
        {"expand_failure_map", 0x63BC, 4, true,
         [](ris_image& i, u64 v) { i.array_config.expand_stuff.expand_failure_map.words[1] = v; }},
        {"remapped blocks", 0x6438 + 2 * 4, 2, true,
         [](ris_image& i, u64 v) { i.array_config.remap_data.remapped_blocks[4] = v; }},
        {"remap drive", 0x663A, 1, true, [](ris_image& i, u64 v) { i.array_config.remap_data.drive = v; }},
        {"remap block", 0x6640 + 8, 8, true, [](ris_image& i, u64 v) { i.array_config.remap_data.bad_blocks[1] = v; }},
        {"remap rewrite", 0x6680 + 8 * 7, 8, true,
         [](ris_image& i, u64 v) { i.array_config.remap_data.rewrite_blocks[7] = v; }},
        {"remap count", 0x66C0, 2, true, [](ris_image& i, u64 v) { i.array_config.remap_data.count = v; }},
        {"change time", 0x6844, 4, true, [](ris_image& i, u64 v) { i.array_config.last_cfg_chg_time.time_of_day = v; }},
        {"rebuild hot plugs", 0x6848 + 64 + 10, 2, true,
         [](ris_image& i, u64 v) { i.array_config.rebuilds[1].hot_plug_count = v; }},
        {"rebuild matched", 0x6848 + 64 + 36, 4, true,
         [](ris_image& i, u64 v) { i.array_config.rebuilds[1].matched_iterations = v; }},
        {"rebuild start time", 0x6848 + 64 + 40, 4, false,
         [](ris_image& i, u64 v) { i.array_config.rebuilds[1].start_time = v; }},
        {"rebuild blocks left", 0x6848 + 64 + 56, 8, true,
         [](ris_image& i, u64 v) { i.array_config.rebuilds[1].big_blocks_left_to_rebuild = v; }},
        {"label tag", UNIT_2 + 64, 4, true, [](ris_image& i, u64 v) { i.array_config.units[2].label_tag = v; }},
        {"expand param", UNIT_2 + 72, 4, true, [](ris_image& i, u64 v) { i.array_config.units[2].expand_param = v; }},
        {"ft_mode", UNIT_2 + CURRENT + 11, 1, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.ft_mode = v; }},
        {"spare bitmap", UNIT_2 + CURRENT + 146, 2, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.spare_bitmap.words[1] = v; }},
        {"media exchange map", UNIT_2 + CURRENT + 432, 2, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.media_exchange_map.words[0] = v; }},
        {"strip", UNIT_2 + CURRENT + 468, 2, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.distribution_factor = v; }},
        {"no-write zones", UNIT_2 + CURRENT + 474, 2, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.no_write_yet_zones = v; }},
        {"logical_blocks", UNIT_2 + CURRENT + 480, 8, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.logical_blocks = v; }},
        {"blocks_per_row", UNIT_2 + CURRENT + 488, 4, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.blocks_per_row = v; }},
        {"erase word", UNIT_2 + CURRENT + 492, 2, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.logical_drive_erase_state = v; }},
        {"erase word before expansion", UNIT_2 + PRE_EXPANSION + 492, 2, false,
         [](ris_image& i, u64 v) { i.array_config.units[2].pre_expansion.logical_drive_erase_state = v; }},
        {"drive_offset", UNIT_2 + CURRENT + 496, 8, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.drive_offset = v; }},
        {"blocks_per_drive", UNIT_2 + CURRENT + 504, 8, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.blocks_per_drive = v; }},
        {"strip_skip_bytes", UNIT_2 + CURRENT + 512, 4, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.strip_skip_bytes = v; }},
        {"dpt cylinders", UNIT_2 + CURRENT + 516, 2, false,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.dpt.cylinders = v; }},
        {"dpt cylinders before expansion", UNIT_2 + PRE_EXPANSION + 516, 2, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].pre_expansion.dpt.cylinders = v; }},
        {"dpt precompensation before expansion", UNIT_2 + PRE_EXPANSION + 521, 2, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].pre_expansion.dpt.write_precompensation = v; }},
        {"dpt physical cylinders before expansion", UNIT_2 + PRE_EXPANSION + 525, 2, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].pre_expansion.dpt.physical_cylinders = v; }},
        {"dpt landing zone before expansion", UNIT_2 + PRE_EXPANSION + 528, 2, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].pre_expansion.dpt.landing_zone = v; }},
        {"dpt sectors", UNIT_2 + CURRENT + 530, 1, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.dpt.sectors = v; }},
        {"surface word", UNIT_2 + CURRENT + 540, 4, false,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.inconsistencies_repaired = v; }},
        {"surface position", UNIT_2 + CURRENT + 544, 8, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.surface_block = v; }},
        {"surface counter", UNIT_2 + CURRENT + 564, 4, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.blocks_reassigned = v; }},
        {"cfg_sig", UNIT_2 + CURRENT + 568, 4, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.cfg_sig = v; }},
        {"unique_ID", UNIT_2 + CURRENT + 588, 1, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.unique_ID[0] = v; }},
        {"expansion_drives_ok", UNIT_2 + CURRENT + 604, 2, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.expansion_drives_ok = v; }},
        {"split_cfg_sig", UNIT_2 + CURRENT + 608, 4, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.split_cfg_sig = v; }},
        {"mirror_copies", UNIT_2 + CURRENT + 868, 1, true,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.mirror_copies = v; }},
        {"rapid parity position", UNIT_2 + CURRENT + 872, 8, false,
         [](ris_image& i, u64 v) { i.array_config.units[2].current.rpi_restart_block = v; }},
        // Unit 0 is in use, so its two tables of 256 drives are laid out as two of 128 each.
        {"state of drive 5", UNIT_0 + CURRENT + 176 + 5, 1, true,
         [](ris_image& i, u64 v) { i.array_config.units[0].current.unit_drive_state[5] = v; }},
        {"replacement of drive 5", UNIT_0 + CURRENT + 304 + 5, 1, true,
         [](ris_image& i, u64 v) { i.array_config.units[0].current.replacement_map[5] = v; }},
        {"state of drive 130", UNIT_0 + CURRENT + 612 + 2, 1, true,
         [](ris_image& i, u64 v) { i.array_config.units[0].current.unit_drive_state[130] = v; }},
        {"replacement of drive 130", UNIT_0 + CURRENT + 740 + 2, 1, true,
         [](ris_image& i, u64 v) { i.array_config.units[0].current.replacement_map[130] = v; }},
    };
    return rows;
}

// Encodes the baseline once, then once more for each row with a single field changed, and compares
// the two encoded images. A field that lands elsewhere, in the wrong order, or spills into a
// neighbour shows up as a byte changed outside its place or as a wrong value inside it.
TEST(RisImageFormat, EveryFieldLiesAtItsOffsetInItsByteOrder)
{
    const image_ptr base = two_units();
    const image_ptr base_on_disk = encoded(*base);

    for (const placed_field& row : placed_fields()) {
        SCOPED_TRACE(row.name);
        // Keeps the top bytes of the pattern: 0xA1 for a width of 1, 0xA1B2 for 2, 0xA1B2C3D4 for
        // 4 and all of it for 8. All eight bytes differ, so a swapped order cannot pass by chance.
        // A width of 0 would shift by 64 bits, which is undefined.
        const u64 value = 0xA1B2C3D4E5F60718ULL >> (64 - 8 * row.width);
        image_ptr image = copy_of(*base);
        row.set(*image, value);
        const image_ptr on_disk = encoded(*image);

        EXPECT_EQ(read_at(*on_disk, row.offset, row.width, row.big_endian), value);
        // Starts behind the drive index and the CRC in the first eight bytes, because the CRC
        // changes with any field it covers. The walk goes on to the end of the image, past the
        // length in the header, since the rows for unit 2 lie there.
        for (u32 at = 8; at < RIS_SIZE; at++) {
            const bool moved = bytes_of(*on_disk)[at] != bytes_of(*base_on_disk)[at];
            // A byte within the field may stay the same, as the new value can match the old one
            // there; that the value arrived is what the read above checks.
            EXPECT_TRUE(!moved || (at >= row.offset && at < row.offset + row.width)) << "byte " << at << " changed";
        }
    }
}

TEST(RisImageFormat, TheHeaderCarriesSignatureLengthAndCrcOverTheUnitsInUse)
{
    image_ptr image = two_units();
    // Leaves units 2 to 4 free below a used one, so the length must follow the last unit and not
    // the count of three.
    put_unit(*image, 5, FT_RAID0, {6, 7}, 2, 128, 0x4000);
    const image_ptr on_disk = encoded(*image, 9);

    EXPECT_EQ(bytes_of(*on_disk)[0], 9);
    EXPECT_EQ(std::memcmp(bytes_of(*on_disk) + 8, "QXCV_RIS", 8), 0);
    // Written out as numbers, so that it checks the length from ris_length instead of repeating
    // it: 28680 + 12480 = 41160 bytes for six slots.
    const u32 length = 28680 + 2080 * 6;
    EXPECT_EQ(read_at(*on_disk, 24, 4, true), length);
    // The sum is taken again over the finished image, whose CRC field is filled by now, so the
    // match also needs that field not to affect the result. refit_crc further down depends on the
    // same thing.
    EXPECT_EQ(read_at(*on_disk, 4, 4, true), ris_crc(*on_disk, length));

    // The drive index lies outside the CRC, so each drive's copy differs from the next only there.
    const image_ptr other = encoded(*image, 2);
    // The range from byte 1 includes the stored CRC, so two equal copies also show that a
    // different index leads to the same CRC.
    EXPECT_EQ(std::memcmp(bytes_of(*on_disk) + 1, bytes_of(*other) + 1, RIS_SIZE - 1), 0);
}

// Writes a configuration with several levels and the less common fields filled, lets ris_valid
// turn the copy back into memory form, and compares it with the source byte for byte. This catches
// a conversion that only one direction makes.
TEST(RisImageFormat, ACopyReadsBackAsTheConfigurationThatWasWritten)
{
    image_ptr image = two_units();
    // A volume whose numbers do not fit in 32 bits: 2^33 blocks over rows of 512 make 2^24 rows,
    // and with a strip of 256 that is 2^32 blocks on each drive. Together with the offset set
    // next, it shows a conversion that loses the upper half.
    unit_config& raid0 = put_unit(*image, 2, FT_RAID0, {5, 6}, 2, 256, u64{1} << 33);
    raid0.drive_offset = 0x1'0000'0000;
    put_unit(*image, 3, FT_RAID51, {7, 8, 9, 10}, 1, 16, 0x8000);
    unit_config& three_way = put_unit(*image, 4, FT_N_WAY_MIRROR, {11, 12, 13}, 1, 128, 0x8000);
    // put_unit does not set the number of copies, so a mirror of three drives has to state it
    // here.
    three_way.mirror_copies = 3;
    // A spare holds drive 3's data, and the tables go on beyond drive 127.
    unit_config& mirror = image->array_config.units[1].current;
    // Drive 14 is a spare and so is missing from the member list. The records must agree in both
    // directions: the unit maps member 3 to drive 14, and replaced_member maps drive 14 back to 3.
    mirror.spare_bitmap.set(14);
    mirror.replacement_map[3] = 14;
    mirror.unit_drive_state[14] = DRIVE_REBUILDING;
    // Drives 200 and 201 belong to no unit; they only put a value into the upper half of each
    // table, which the drive keeps apart from the lower half. State 200 goes to byte 612 + 72 of
    // the layout and replacement 201 to byte 740 + 73.
    mirror.unit_drive_state[200] = DRIVE_OK;
    mirror.replacement_map[201] = 7;
    image->array_config.replaced_member[14] = 3;
    image->header.version = RIS_VERSION_N_WAY_MIRROR;
    image->ctlr.more_cfg_flags = 0x11223344;
    image->event_log.count = 3;
    image->event_log.next_index = 3;
    image->event_log.entries[2].data[4] = 0xCAFE;

    image_ptr copy = encoded(*image, 4);
    // Besides judging the copy, ris_valid converts it back to memory form in place. The
    // comparisons below make sense only after it has accepted the copy, hence the assertion that
    // ends the test.
    ASSERT_EQ(ris_valid(*copy, 4), RIS_VALID);

    const u32 length = image->header.length;
    EXPECT_EQ(copy->header.length, length);
    EXPECT_EQ(copy->header.version, RIS_VERSION_N_WAY_MIRROR);
    // Leaves out the first eight bytes, where the copy has its own drive index and CRC. The length
    // here covers units 0 to 4; the loop below looks at the slots behind them.
    EXPECT_EQ(std::memcmp(bytes_of(*copy) + 8, bytes_of(*image) + 8, length - 8), 0);
    for (u8 unit = 5; unit < MAX_UNITS; unit++)
        EXPECT_FALSE(in_use(copy->array_config.units[unit].current)) << unsigned{unit};
}

TEST(RisImageFormat, AnImageOfFixedLengthHoldsThirtyTwoUnits)
{
    // The length field still says two units, while the CRC is computed over 32. The copy can only
    // be accepted if the check picks the range by the version and not by the length field.
    image_ptr image = two_units();
    image->header.version = 24;
    image_ptr copy = copy_of(*image);
    encode_ris(*copy);
    // The CRC covers 32 units, whatever the length field says.
    view_as<be<u32>>(&copy->header.crc) = ris_crc(*copy, ris_length(32));

    EXPECT_EQ(ris_valid(*copy, 0), RIS_VALID);
    EXPECT_TRUE(in_use(copy->array_config.units[1].current));
}

// ---- Copies that are turned away

struct corruption {
    // One way to spoil the image of two_units, and what ris_valid has to answer. Either function
    // may be null. Changes in memory form go through the encoding like a real configuration;
    // changes on disk reach what the encoding itself writes, such as length and drive index, and
    // must use the on-disk byte order.
    const char* name;
    std::function<void(ris_image&)> in_memory; // before the copy is encoded
    std::function<void(ris_image&)> on_disk;   // after; the CRC is made to fit again
    ris_verdict verdict;
    // The bits that the check must leave in the global of the same name; rows that do not give it
    // expect none.
    u8 swapped_cables = 0;
    // For rows where the CRC itself must fail, or where the length is too short to compute one
    // over.
    bool keep_crc = false; // as it was written
};

// The RAID 5 unit of two_units, on drives 0 to 2, which most of the layout rows change.
unit_config& raid5(ris_image& image)
{
    return image.array_config.units[0].current;
}

// Takes an image in on-disk form, so both fields are accessed as big-endian. The CRC runs over the
// length the image now claims: a row that shortens the length gets a CRC that fits the shorter
// range, and the copy has to be refused for the length and not for the CRC.
void refit_crc(ris_image& image)
{
    u32 length = view_as<be<u32>>(&image.header.length);
    view_as<be<u32>>(&image.header.crc) = ris_crc(image, length);
}

// The check reports on the firmware's console, so it runs in a context.
class RisImageCheck : public test::KernelTest {};

TEST_F(RisImageCheck, RefusesACopyWhoseContentsAreOutOfRangeOrInconsistent)
{
    in_kernel([&] {
        // Where a change breaks several rules, the expected verdict also fixes which one counts. A
        // strip of 48 no longer matches the row of 64 blocks either, yet the answer must be
        // unsupported, not invalid. The row for unit 8 goes through put_unit, so counts and length
        // stay right and only the slot number offends. Taking one block from blocks_per_drive
        // leaves 65535 on each of two data drives, 131070 in all for a volume of 131072. An offset
        // of 2^64 - 11 plus the data area passes the end of 64 bits.
        const std::vector<corruption> rows = {
            {"drive index above 31", nullptr, [](ris_image& i) { i.header.drive_index = 32; }, RIS_NOT_VALID},
            {"length short of the last unit", nullptr,
             [](ris_image& i) { view_as<be<u32>>(&i.header.length) = 28680 + 2080; }, RIS_NOT_VALID},
            {"length too short for the header", nullptr, [](ris_image& i) { view_as<be<u32>>(&i.header.length) = 4; },
             RIS_NOT_VALID, 0, true},
            {"bad CRC", nullptr, [](ris_image& i) { i.array_config.units[1].current.drive_list[0] ^= 1; },
             RIS_NOT_VALID, 0, true},
            {"other signature", [](ris_image& i) { i.header.signature[0] = 'X'; }, nullptr, RIS_NOT_VALID},
            {"version too old", [](ris_image& i) { i.header.version = 8; }, nullptr, RIS_UNSUPPORTED},
            {"version too new", [](ris_image& i) { i.header.version = 131; }, nullptr, RIS_UNSUPPORTED,
             SWAPPED_UNSUPPORTED},
            {"nine units in use", [](ris_image& i) { i.array_config.units_in_use = 9; }, nullptr, RIS_NOT_VALID},
            {"33 configured drives", [](ris_image& i) { i.array_config.configured_drives = 33; }, nullptr,
             RIS_NOT_VALID},
            {"units in use miscounted", [](ris_image& i) { i.array_config.units_in_use = 1; }, nullptr, RIS_NOT_VALID},
            {"unit 8 in use", [](ris_image& i) { put_unit(i, 8, FT_RAID0, {20}, 1, 32, 0x100); }, nullptr,
             RIS_NOT_VALID},
            {"no members", [](ris_image& i) { raid5(i).physical_drive_count = 0; }, nullptr, RIS_NOT_VALID},
            {"more members than the list holds", [](ris_image& i) { raid5(i).physical_drive_count = 200; }, nullptr,
             RIS_NOT_VALID},
            {"member above 31", [](ris_image& i) { raid5(i).drive_list[1] = 40; }, nullptr, RIS_UNSUPPORTED,
             SWAPPED_TOO_MANY_DRIVES | SWAPPED_INCONSISTENT},
            {"spare above 31", [](ris_image& i) { raid5(i).spare_bitmap.set(33); }, nullptr, RIS_UNSUPPORTED,
             SWAPPED_TOO_MANY_DRIVES | SWAPPED_INCONSISTENT},
            {"member twice", [](ris_image& i) { raid5(i).drive_list[2] = 0; }, nullptr, RIS_NOT_VALID},
            {"replacement above 31", [](ris_image& i) { raid5(i).replacement_map[1] = 40; }, nullptr, RIS_NOT_VALID},
            {"replacement that is a member", [](ris_image& i) { raid5(i).replacement_map[1] = 2; }, nullptr,
             RIS_NOT_VALID},
            {"member state unknown", [](ris_image& i) { raid5(i).unit_drive_state[2] = 7; }, nullptr, RIS_NOT_VALID},
            {"volume state unknown", [](ris_image& i) { raid5(i).volume_state = 30; }, nullptr, RIS_NOT_VALID},
            {"level unknown", [](ris_image& i) { raid5(i).ft_mode = 9; }, nullptr, RIS_NOT_VALID},
            {"RAID 6", [](ris_image& i) { raid5(i).ft_mode = FT_RAID6; }, nullptr, RIS_UNSUPPORTED,
             SWAPPED_UNSUPPORTED},
            {"parity groups", [](ris_image& i) { raid5(i).data_dist_mode = DIST_PARITY_GROUPS; }, nullptr,
             RIS_UNSUPPORTED, SWAPPED_UNSUPPORTED},
            {"strip no power of two", [](ris_image& i) { raid5(i).distribution_factor = 48; }, nullptr, RIS_UNSUPPORTED,
             SWAPPED_UNSUPPORTED},
            {"data drives that the level does not have", [](ris_image& i) { raid5(i).primary_drive_count = 3; },
             nullptr, RIS_NOT_VALID},
            {"row that is not the strips", [](ris_image& i) { raid5(i).blocks_per_row = 96; }, nullptr, RIS_NOT_VALID},
            {"strip skip that is not the strips", [](ris_image& i) { raid5(i).strip_skip_bytes = 512; }, nullptr,
             RIS_NOT_VALID},
            {"members too small for the volume", [](ris_image& i) { raid5(i).blocks_per_drive -= 1; }, nullptr,
             RIS_NOT_VALID},
            {"volume of no blocks", [](ris_image& i) { raid5(i).logical_blocks = 0; }, nullptr, RIS_NOT_VALID},
            {"block size beyond 4096", [](ris_image& i) { raid5(i).blk_size_shift_factor = 4; }, nullptr,
             RIS_NOT_VALID},
            {"parity rotation beyond 64 bits", [](ris_image& i) { raid5(i).parity_shift_factor = 65; }, nullptr,
             RIS_NOT_VALID},
            {"data area that could wrap", [](ris_image& i) { raid5(i).drive_offset = ~u64{0} - 10; }, nullptr,
             RIS_NOT_VALID},
            {"expansion queue naming unit 70",
             [](ris_image& i) {
                 i.array_config.expand_stuff.expand_queue_length = 1;
                 i.array_config.expand_stuff.expand_queue_units[0] = 70;
             },
             nullptr, RIS_NOT_VALID},
            {"expansion queue naming a free unit",
             [](ris_image& i) {
                 // Unit 5 is a slot the table has, but two_units leaves it free, so this row fails
                 // for a different reason than the one naming unit 70.
                 i.array_config.expand_stuff.expand_queue_length = 1;
                 i.array_config.expand_stuff.expand_queue_units[0] = 5;
             },
             nullptr, RIS_NOT_VALID},
            {"expansion queue longer than the units",
             [](ris_image& i) { i.array_config.expand_stuff.expand_queue_length = 65; }, nullptr, RIS_NOT_VALID},
            {"unsound layout before an expansion",
             [](ris_image& i) {
                 i.array_config.expand_stuff.expand_queue_length = 1;
                 i.array_config.expand_stuff.expand_queue_units[0] = 1;
                 // Starts from the sound current layout so that only the next line is wrong: the
                 // members 3 and 4 become 3 and 3. Unit 1 has to be in the queue, as the row is
                 // about the earlier layout of a unit that waits for its expansion.
                 i.array_config.units[1].pre_expansion = i.array_config.units[1].current;
                 i.array_config.units[1].pre_expansion.drive_list[1] = 3;
             },
             nullptr, RIS_NOT_VALID},
        };

        for (const corruption& row : rows) {
            SCOPED_TRACE(row.name);
            // A global that outlives a call of ris_valid. Without the reset, bits from a row such
            // as the too new version could still be there for the next row, which expects none.
            swapped_cables = 0;
            image_ptr image = two_units();
            // An empty std::function throws when it is called, so both steps are guarded.
            if (row.in_memory)
                row.in_memory(*image);
            image_ptr copy = encoded(*image, 1);
            if (row.on_disk)
                row.on_disk(*copy);
            // Without a fitting CRC, a copy changed after the encoding would be refused for its
            // CRC, with the same verdict that most rows expect, and the rule the row is meant for
            // would never be reached. For rows changed in memory only, this computes the same CRC
            // again.
            if (!row.keep_crc)
                refit_crc(*copy);
            EXPECT_EQ(ris_valid(*copy, 1), row.verdict);
            EXPECT_EQ(swapped_cables, row.swapped_cables);
        }
    });
}

// The counterpart to the row with the unsound earlier layout: the same queue entry with a good
// layout must pass, which shows that the refusal there comes from the doubled member and not from
// the queue.
TEST_F(RisImageCheck, TakesAQueuedUnitWhoseLayoutBeforeTheExpansionIsSound)
{
    in_kernel([&] {
        image_ptr image = two_units();
        image->array_config.expand_stuff.expand_queue_length = 1;
        image->array_config.expand_stuff.expand_queue_units[0] = 1;
        unit_config& before = image->array_config.units[1].pre_expansion;
        before = image->array_config.units[1].current;
        // Entries beyond drive 127 in the earlier layout, whose tables are split on the drive as
        // well. The comparison of the whole unit below fails if only the current layout's tables
        // are put back together.
        before.unit_drive_state[130] = DRIVE_REBUILDING;
        before.replacement_map[131] = 9;

        image_ptr copy = encoded(*image, 1);
        ASSERT_EQ(ris_valid(*copy, 1), RIS_VALID);
        EXPECT_EQ(std::memcmp(&copy->array_config.units[1], &image->array_config.units[1], sizeof(logical_unit)), 0);
    });
}

// The log, a remap under way and a rebuild's progress are not the layouts: an index out of range there costs the
// record, not the volumes.
TEST_F(RisImageCheck, DropsARecordWithAnIndexOutOfRangeAndKeepsTheUnits)
{
    in_kernel([&] {
        const std::vector<std::pair<const char*, std::function<void(ris_image&)>>> rows = {
            {"event next index 128", [](ris_image& i) { i.event_log.next_index = 128; }},
            {"event count 129", [](ris_image& i) { i.event_log.count = 129; }},
            {"remap of drive 40",
             [](ris_image& i) {
                 // Marks the remap as under way. Otherwise the flag would be 0 from the start, and
                 // the check below that the record was dropped would prove nothing.
                 i.array_config.remap_data.in_progress = 1;
                 i.array_config.remap_data.drive = 40;
             }},
            {"remap of unit 64",
             [](ris_image& i) {
                 i.array_config.remap_data.in_progress = 1;
                 i.array_config.remap_data.unit = 64;
             }},
            {"remap of nine blocks",
             [](ris_image& i) {
                 // The record has room for eight blocks: each of its two lists takes 64 bytes on
                 // the drive, at 8 bytes an entry. Nine is the first count that would run past
                 // them.
                 i.array_config.remap_data.in_progress = 1;
                 i.array_config.remap_data.count = 9;
             }},
            {"rebuild of unit 70",
             [](ris_image& i) {
                 // Blocks left to rebuild make this a rebuild in progress, and the check below
                 // expects them to be 0 once the record is dropped.
                 i.array_config.rebuilds[0].blocks_left_to_rebuild = 5;
                 i.array_config.rebuilds[0].unit = 70;
             }},
            {"rebuild of drive 40",
             [](ris_image& i) {
                 i.array_config.rebuilds[0].blocks_left_to_rebuild = 5;
                 i.array_config.rebuilds[0].drive_rebuilding = 40;
             }},
        };
        for (const auto& [name, corrupt] : rows) {
            SCOPED_TRACE(name);
            image_ptr image = two_units();
            // A sound log of two entries goes in first, and the row then spoils one record, so the
            // rows about the log change just one of its numbers.
            image->event_log.count = 2;
            image->event_log.next_index = 2;
            image->event_log.entries[1].data[0] = 77;
            corrupt(*image);
            image_ptr copy = encoded(*image, 0);

            // In contrast to the layout rows above, the copy is accepted here although it holds a
            // bad index; only the record is given up.
            ASSERT_EQ(ris_valid(*copy, 0), RIS_VALID);
            const ris_array_section& array = copy->array_config;
            EXPECT_EQ(std::memcmp(&array.units[0], &image->array_config.units[0], 2 * sizeof(logical_unit)), 0);
            // These hold for every row, whichever record it spoils. For the log they ask only that
            // count and index are within bounds, not that the log is empty.
            EXPECT_LE(copy->event_log.count, RIS_EVENT_LOG_ENTRIES);
            EXPECT_LT(copy->event_log.next_index, RIS_EVENT_LOG_ENTRIES);
            EXPECT_EQ(array.remap_data.in_progress, 0);
            EXPECT_EQ(array.rebuilds[0].blocks_left_to_rebuild, 0U);
        }

        // A sound log comes through whole.
        image_ptr image = two_units();
        // The same log as in the loop, but unspoiled. It shows that the check does not simply
        // clear the log of every image it accepts.
        image->event_log.count = 2;
        image->event_log.next_index = 2;
        image->event_log.entries[1].data[0] = 77;
        image_ptr copy = encoded(*image, 0);
        ASSERT_EQ(ris_valid(*copy, 0), RIS_VALID);
        EXPECT_EQ(copy->event_log.count, 2);
        EXPECT_EQ(copy->event_log.entries[1].data[0], 77U);
    });
}

} // namespace
