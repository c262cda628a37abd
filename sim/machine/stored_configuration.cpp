/*
 * Edits the array configuration that drives keep in their metadata area while the machine is off,
 * so that a unit is queued to grow onto more drives. Each drive holds up to two written copies of
 * the image, and the code works on views of the disk's own bytes, so an assignment to a field
 * changes the disk. A request first finds the unit's members, then checks every written copy on
 * each of them, then rewrites and reseals those copies, and last clones the first member's area
 * onto the added drives. That order matters: a refusal is thrown as std::invalid_argument before
 * the first byte changes.
 */
#include "sim/machine/stored_configuration.h"

#include "wire/ris.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sim {
namespace {

// Where the two copies lie in the metadata area, and what seals them: the CRC of the bytes from the signature up to
// the image's length. The drive index before it lies outside the seal.
constexpr u64 CONFIGURATION_COPIES[] = {RIS_FIRST_COPY_SECTOR, RIS_SECOND_COPY_SECTOR};
constexpr size_t SEALED_FROM = offsetof(ris_image, header.signature);
constexpr size_t HEADER_SIZE = offsetof(ris_image, header.length) + 4; // a copy never written is zeros here

// The STORED_ offsets must agree with the wire records. A field that moves in either stops the
// build here, where otherwise reads and writes would land on the wrong bytes.
static_assert(STORED_UNITS == offsetof(ris_image, array_config.units) && STORED_UNIT_SIZE == sizeof(logical_unit) &&
              STORED_CURRENT_LAYOUT == offsetof(logical_unit, current) &&
              STORED_OLD_LAYOUT == offsetof(logical_unit, pre_expansion) && STORED_LAYOUT_SIZE == sizeof(unit_config));

// The common reflected CRC-32, a bit at a time: the nine ASCII digits "123456789" give 0xCBF43926.
// In the inner step, 0 - (crc & 1) is all ones when the low bit is set and zero when it is clear,
// so the polynomial is applied without a branch.
u32 crc32_of(std::span<const u8> bytes)
{
    u32 crc = 0xFFFFFFFF;
    for (u8 byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; bit++)
            crc = crc >> 1 ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// Gives a reference into the bytes themselves, not a copy, so assigning to the result edits the
// image. `at` is counted from the start of the span passed in, which may be a whole image or one
// layout.
template <typename T>
be<T>& field(std::span<u8> bytes, size_t at)
{
    return view_as<be<T>>(&bytes[at]);
}

std::string bay_name(u8 bay)
{
    return "bay " + std::to_string(bay);
}

// ---- One unit's layout, in an image as the drives hold it ----

// The image holds the records of the units below its length; those above are unused, whatever lies there.
bool holds_record(std::span<u8> image, u8 unit)
{
    // The whole record must lie below the length, hence unit + 1: unit 0 is held once the length
    // reaches STORED_UNITS + STORED_UNIT_SIZE. A record that is cut short counts as unused.
    return STORED_UNITS + STORED_UNIT_SIZE * (unit + 1U) <= field<u32>(image, offsetof(ris_image, header.length));
}

// A window on one layout of one unit, the current or the old one as `which` says by its byte
// offset in the unit's record. It owns nothing, so the image must outlive it. Ask for state()
// first: the other accessors read whatever bytes lie there, even for a unit that the image does
// not hold.
class StoredLayout {
public:
    StoredLayout(std::span<u8> image, u8 unit, size_t which)
        : bytes_(image.subspan(STORED_UNITS + STORED_UNIT_SIZE * unit + which, STORED_LAYOUT_SIZE)),
          held_(holds_record(image, unit))
    {
    }

    u8& byte(size_t at) { return bytes_[at]; }
    template <typename T>
    be<T>& number(size_t at)
    {
        return field<T>(bytes_, at);
    }

    u8 state() { return held_ ? byte(offsetof(unit_config, volume_state)) : u8{VOLUME_UNUSED}; }
    u8 member_count() { return byte(offsetof(unit_config, physical_drive_count)); }
    // The drive list is cut to the member count, so a caller that adds members must read the old
    // count before it raises it.
    std::span<u8> members() { return bytes_.subspan(offsetof(unit_config, drive_list), member_count()); }
    // Drive states are where the memory form has them for the drive numbers below 128; above, they trade places with
    // the replacement map.
    u8& drive_state(u8 drive) { return byte(offsetof(unit_config, unit_drive_state) + drive); }
    bool has_spare(u8 drive)
    {
        // The spare map is an array of 16-bit words, the lowest drive in the lowest bit. Drive 19
        // is in word 1, at byte offset 2, bit 3.
        return (number<u16>(offsetof(unit_config, spare_bitmap) + 2 * (drive / 16)) >> drive % 16 & 1) != 0;
    }
    bool uses(u8 drive) { return std::ranges::find(members(), drive) != members().end() || has_spare(drive); }

private:
    std::span<u8> bytes_;
    bool held_;
};

// ---- The expansion ----

struct Expansion {
    u8 unit;
    std::vector<u8> bays; // the drives it grows onto
};

// What stands in the way of the expansion in this copy, if anything.
void check_expansion(std::span<u8> image, const Expansion& expansion, const Machine& machine)
{
    const std::string unit = "unit " + std::to_string(expansion.unit);
    StoredLayout layout(image, expansion.unit, STORED_CURRENT_LAYOUT);
    if (layout.state() == VOLUME_UNUSED)
        throw std::invalid_argument("the drives store no " + unit + "; name a unit that they hold");
    // The queue must be empty, because queue_expansion writes the first entry and sets the length
    // to 1; a unit already waiting would be lost.
    if (image[offsetof(ris_image, array_config.expand_stuff.expand_queue_length)] != 0)
        throw std::invalid_argument("a unit waits to be expanded already; let it finish first");
    if (layout.state() != VOLUME_OK)
        throw std::invalid_argument(unit + " is " +
                                    VOLUME_STATE_NAMES[std::min<u32>(layout.state(), VOLUME_STATE_COUNT - 1)] +
                                    "; expand a unit that is OK");
    // The arithmetic in queue_expansion holds for these layouts: every added drive becomes a data
    // drive, and a single parity group grows by the same number.
    const u8 level = layout.byte(offsetof(unit_config, ft_mode));
    if ((level != FT_RAID0 && level != FT_RAID4 && level != FT_RAID5) ||
        layout.byte(offsetof(unit_config, data_dist_mode)) != DIST_STRIPED ||
        layout.byte(offsetof(unit_config, num_parity_groups)) != 1)
        throw std::invalid_argument(unit + " is not striped RAID 0, 4 or 5 of one parity group; expand one that is");
    // The sum is made in size_t, so a long list cannot wrap here before queue_expansion narrows
    // the counts to a byte.
    if (layout.member_count() + expansion.bays.size() > MAX_DRIVES)
        throw std::invalid_argument("a unit has at most " + std::to_string(MAX_DRIVES) + " drives; add fewer");

    // The unit's data takes the same extent on each member, so an added drive must reach its end
    // and still have room for the metadata behind it. With an offset of 1000 and 50000 blocks per
    // drive, it needs 51000 + METADATA_BLOCKS.
    const u64 needed = layout.number<u64>(offsetof(unit_config, drive_offset)) +
                       layout.number<u64>(offsetof(unit_config, blocks_per_drive));
    for (u8 bay : expansion.bays) {
        // The unit being expanded is among those searched, so a bay that is already its member or
        // spare is refused too.
        for (u8 other = 0; other < MAX_UNITS; other++) {
            StoredLayout their(image, other, STORED_CURRENT_LAYOUT);
            if (their.state() != VOLUME_UNUSED && their.uses(bay))
                throw std::invalid_argument("the drive in " + bay_name(bay) + " belongs to unit " +
                                            std::to_string(other) + "; name drives that no unit uses");
        }
        const size_t entry = offsetof(ris_image, disk.device) + sizeof(ris_device_entry) * bay;
        const std::span<const u8> identity =
            image.subspan(entry + offsetof(ris_device_entry, identity), sizeof(ris_device_entry::identity));
        std::string serial = machine.disk_in(bay)->serial_number();
        // The stored identity has a fixed width: a shorter serial number is padded with spaces and
        // a longer one cut before the two are compared.
        serial.resize(identity.size(), ' ');
        if (!(image[entry + offsetof(ris_device_entry, flags)] & RIS_DEVICE_DISK_PRESENT) ||
            !std::ranges::equal(identity, serial))
            throw std::invalid_argument("the configuration does not know the drive in " + bay_name(bay) +
                                        "; have it in its bay for an `on` and an `off` first");
        if (machine.disk_in(bay)->blocks() < needed + METADATA_BLOCKS)
            throw std::invalid_argument("the drive in " + bay_name(bay) + " is too small: " + unit + " needs " +
                                        std::to_string(needed + METADATA_BLOCKS) + " blocks on each drive");
    }
}

// The unit's layout becomes its old one, and the new layout takes in the drives as data drives: a row has as many
// more strips, and the unit as many more blocks. What the zone masks said of the old layout says nothing of the new,
// so every zone of it counts as written.
u64 queue_expansion(std::span<u8> image, const Expansion& expansion)
{
    std::span<u8> record = image.subspan(STORED_UNITS + STORED_UNIT_SIZE * expansion.unit, STORED_UNIT_SIZE);
    // The current layout must be saved before anything below changes it, as this copy is what
    // remains of the old arrangement.
    std::ranges::copy(record.subspan(STORED_CURRENT_LAYOUT, STORED_LAYOUT_SIZE), record.begin() + STORED_OLD_LAYOUT);
    StoredLayout layout(image, expansion.unit, STORED_CURRENT_LAYOUT);

    const u8 added = static_cast<u8>(expansion.bays.size());
    const u8 members = layout.member_count();
    const u8 data_drives = layout.byte(offsetof(unit_config, primary_drive_count));
    const u32 strip = layout.number<u16>(offsetof(unit_config, distribution_factor));
    // Blocks of unit data per data drive, which growth leaves unchanged. A RAID 5 of four drives
    // with 3000 blocks has three data drives and 1000 on each; two more drives make five data
    // drives and 5000 blocks. With a strip of 128, a row grows from 384 to 640 blocks.
    const u64 per_drive = layout.number<u64>(offsetof(unit_config, logical_blocks)) / data_drives;
    const u8 new_data_drives = static_cast<u8>(data_drives + added);

    layout.byte(offsetof(unit_config, physical_drive_count)) = static_cast<u8>(members + added);
    layout.byte(offsetof(unit_config, primary_drive_count)) = new_data_drives;
    layout.byte(offsetof(unit_config, drives_per_group)) += added;
    for (u8 at = 0; at < added; at++) {
        layout.byte(offsetof(unit_config, drive_list) + members + at) = expansion.bays[at];
        layout.drive_state(expansion.bays[at]) = DRIVE_OK;
    }
    const u64 blocks = per_drive * new_data_drives;
    layout.number<u64>(offsetof(unit_config, logical_blocks)) = blocks;
    layout.number<u32>(offsetof(unit_config, blocks_per_row)) = strip * new_data_drives;
    layout.number<u32>(offsetof(unit_config, strip_skip_bytes)) = strip * BLOCK_SIZE * (new_data_drives - 1U);
    layout.number<u16>(offsetof(unit_config, no_acc_yet_zones)) = 0;
    layout.number<u16>(offsetof(unit_config, no_write_yet_zones)) = 0;

    record[offsetof(logical_unit, expand_failure_reason)] = EXPAND_COMPLETED;
    record[offsetof(logical_unit, expand_mode)] = 1; // up
    image[offsetof(ris_image, array_config.expand_stuff.expand_queue_length)] = 1;
    image[offsetof(ris_image, array_config.expand_stuff.expand_in_progress)] = 0;
    image[offsetof(ris_image, array_config.expand_stuff.expand_queue_units)] = expansion.unit;
    // check_expansion found these drives in no unit, so each one adds to the count of configured
    // drives.
    image[offsetof(ris_image, array_config.configured_drives)] += added;
    for (u8 bay : expansion.bays)
        image[offsetof(ris_image, disk.device) + sizeof(ris_device_entry) * bay + offsetof(ris_device_entry, flags)] |=
            RIS_DEVICE_CONFIGURED;
    return blocks;
}

} // namespace

// Returns views into the disk, first copy before second, leaving out a copy whose header is all
// zeros. The result is empty for a drive that was never configured, so callers test for that
// before front().
std::vector<std::span<u8>> stored_configurations(Disk& disk)
{
    std::vector<std::span<u8>> copies;
    for (u64 copy : CONFIGURATION_COPIES) {
        const std::span<u8> image = disk.raw(disk.blocks() - METADATA_BLOCKS + copy, RIS_SECTORS);
        if (!std::all_of(image.begin(), image.begin() + HEADER_SIZE, [](u8 byte) { return byte == 0; }))
            copies.push_back(image);
    }
    return copies;
}

void change_stored_configuration(Disk& disk, const std::function<void(std::span<u8>)>& change)
{
    for (const std::span<u8> image : stored_configurations(disk)) {
        // The change comes before the seal, since the CRC covers the changed bytes and the length
        // is read from the image as the change leaves it.
        change(image);
        const u32 length = std::min<u32>(field<u32>(image, offsetof(ris_image, header.length)), RIS_SIZE);
        field<u32>(image, offsetof(ris_image, header.crc)) = crc32_of(image.subspan(SEALED_FROM, length - SEALED_FROM));
    }
}

void copy_stored_configuration(Disk& from, Disk& to, u8 drive)
{
    // Both places are copied, written or not, and each is found from the end of its own disk, so
    // the two drives may differ in size.
    for (u64 copy : CONFIGURATION_COPIES) {
        const std::span<u8> image = from.raw(from.blocks() - METADATA_BLOCKS + copy, RIS_SECTORS);
        const std::span<u8> place = to.raw(to.blocks() - METADATA_BLOCKS + copy, RIS_SECTORS);
        std::ranges::copy(image, place.begin());
        // The drive index lies outside the sealed bytes, so the copied CRC still holds after it is
        // set to the new drive's number.
        place[offsetof(ris_image, header.drive_index)] = drive;
    }
}

// Returns the unit's new size in blocks.
u64 queue_stored_expansion(Machine& machine, u8 unit, const std::vector<u8>& bays)
{
    if (machine.is_on())
        throw std::invalid_argument("the configuration on the drives is changed with the power off; `off` first");
    if (unit >= MAX_UNITS)
        throw std::invalid_argument("a unit is numbered from 0 to " + std::to_string(MAX_UNITS - 1));
    if (bays.empty())
        throw std::invalid_argument("name the drives that the unit grows onto");
    for (u8 bay : bays) {
        if (bay >= machine.bay_count() || !machine.disk_in(bay))
            throw std::invalid_argument(bay_name(bay) + " holds no drive; insert the drives that the unit grows onto");
    }
    const Expansion expansion{.unit = unit, .bays = bays};

    // The members are found in the first copy that a drive in bays 0 on holds; each of them must hold the unit too.
    std::vector<Disk*> members;
    for (u32 bay = 0; bay < machine.bay_count() && members.empty(); bay++) {
        Disk* disk = machine.disk_in(bay);
        // The drives to be added are passed over: what they store may come from another
        // configuration and must not decide who the members are.
        if (!disk || std::ranges::find(bays, bay) != bays.end() || stored_configurations(*disk).empty())
            continue;
        // The vector of copies is gone after this statement, but the layout keeps a span of the
        // disk's bytes, which stay.
        StoredLayout layout(stored_configurations(*disk).front(), unit, STORED_CURRENT_LAYOUT);
        if (layout.state() == VOLUME_UNUSED)
            continue;
        for (u8 member : layout.members()) {
            Disk* held = member < machine.bay_count() ? machine.disk_in(member) : nullptr;
            if (!held || stored_configurations(*held).empty())
                throw std::invalid_argument("the member of unit " + std::to_string(unit) + " in " + bay_name(member) +
                                            " is missing; insert it");
            members.push_back(held);
        }
    }
    if (members.empty())
        throw std::invalid_argument("no drive stores unit " + std::to_string(unit) + "; name a unit that they hold");
    // Every copy on every member is checked before the first is changed, so a refusal cannot leave
    // some members expanded and others not.
    for (Disk* member : members) {
        for (const std::span<u8> image : stored_configurations(*member))
            check_expansion(image, expansion, machine);
    }

    u64 blocks = 0;
    for (Disk* member : members)
        change_stored_configuration(*member, [&](std::span<u8> image) { blocks = queue_expansion(image, expansion); });
    // This must follow the change to the members, so that the added drives receive the expanded
    // layout with its new seal.
    for (u8 bay : bays)
        copy_stored_configuration(*members.front(), *machine.disk_in(bay), bay);
    return blocks;
}

} // namespace sim
