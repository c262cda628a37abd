// The configuration found again at start-up: the copies that the drives carry, written here byte by byte as the
// format lays them out, and what the controller makes of them, also after the power failed in the middle of a save.
#include "tests/support/machine_fixture.h"
#include "wire/nvram.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::Not;

constexpr u32 IMAGE_SIZE = 0x28000;
constexpr u32 IMAGE_SECTORS = IMAGE_SIZE / sim::BLOCK_SIZE;
constexpr u32 METADATA_BLOCKS = 65536;
constexpr u32 FIRST_COPY = 2048;
constexpr u32 SECOND_COPY = 2368;
constexpr u32 UNITS = 0x7008;
constexpr u32 UNIT_SIZE = 2080;
constexpr u32 LAYOUT = 128; // the current layout, within a unit record
constexpr u32 SIGNATURE = 0x5EED0001;

u32 crc32_of(const u8* bytes, size_t length)
{
    u32 crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; i++) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; bit++)
            crc = crc >> 1 ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

struct unit_spec {
    u8 ft_mode; // 0 RAID 0, 2 RAID 1, 3 RAID 5
    std::vector<u8> members;
    u8 data_drives;
    u16 strip;
    u64 blocks;
    u8 mirror_copies = 0; // of a mirror of more than two copies
    u32 spares = 0;       // a bit for each drive
    u32 made_under = 0;   // the configuration signature when the unit was made; 0: the image's
};

// A copy in its on-disk form, built from the offsets alone.
class OnDiskImage {
public:
    OnDiskImage(u32 update_count, std::vector<unit_spec> units, u32 signature = SIGNATURE) : bytes_(IMAGE_SIZE)
    {
        std::memcpy(&bytes_[8], "QXCV_RIS", 8);
        put(16, 2, 28); // the version
        put(0x1074, 2, 0xFFFF);
        put(0x1076, 2, 50);
        put(0x107A, 2, 60);
        put(0x1084, 4, 150);
        put(0x6024, 4, signature);
        put(0x6028, 4, update_count);
        bytes_[0x602C] = units.size();
        u32 drives = 0;
        for (size_t number = 0; number < units.size(); number++) {
            put_unit(number, units[number], signature);
            drives += units[number].members.size();
        }
        bytes_[0x602D] = drives;
        bytes_[0x602E] = units.size() - 1;
        length_ = UNITS + UNIT_SIZE * units.size();
        put(24, 4, length_);
    }

    // The copy that the drive of that index gets.
    std::vector<u8> for_drive(u8 drive) const
    {
        std::vector<u8> copy = bytes_;
        copy[0] = drive;
        const u32 crc = crc32_of(&copy[8], length_ - 8);
        for (u32 i = 0; i < 4; i++)
            copy[4 + i] = crc >> (24 - 8 * i);
        return copy;
    }

    // Without the background scan of the volumes, whose passes save too, the saves can be counted.
    void without_surface_scan() { put(0x1084, 4, 0); }

    // The byte of unit `number`'s current layout at `offset`.
    u8& layout_byte(u8 number, u32 offset) { return bytes_[UNITS + UNIT_SIZE * number + LAYOUT + offset]; }

    // A member's state, in its unit and among all drives: 1 failed, 2 being rebuilt.
    void member_state(u8 number, u8 drive, u8 state)
    {
        layout_byte(number, 176 + drive) = state;
        bytes_[0x6030 + drive] = state;
    }

private:
    void put(u32 offset, u32 width, u64 value)
    {
        for (u32 i = 0; i < width; i++)
            bytes_[offset + i] = value >> (8 * (width - 1 - i));
    }

    void put_unit(size_t number, const unit_spec& unit, u32 signature)
    {
        const u32 at = UNITS + UNIT_SIZE * number + LAYOUT;
        const u32 drives = unit.members.size();
        bytes_[at + 3] = 1; // any drive type
        bytes_[at + 5] = 2; // striped
        bytes_[at + 9] = drives;
        bytes_[at + 10] = unit.data_drives;
        bytes_[at + 11] = unit.ft_mode;
        for (u32 i = 0; i < drives; i++)
            bytes_[at + 16 + i] = unit.members[i];
        // On the disk the states of drives 0-127 come first, then the replacements of drives 0-127, then both
        // tables for drives 128-255.
        for (u32 drive = 0; drive < 128; drive++) {
            bytes_[at + 176 + drive] = 1;
            bytes_[at + 304 + drive] = drive;
            bytes_[at + 612 + drive] = 1;
            bytes_[at + 740 + drive] = 128 + drive;
        }
        for (u8 member : unit.members)
            bytes_[at + 176 + member] = 0;
        put(at + 468, 2, unit.strip);
        bytes_[at + 476] = 1;
        bytes_[at + 477] = drives;
        bytes_[at + 478] = drives - unit.data_drives;
        put(at + 480, 8, unit.blocks);
        put(at + 488, 4, u32{unit.strip} * unit.data_drives);
        // Each unit lies behind those before it, as on drives that several units share.
        put(at + 496, 8, next_offset_);
        const u64 rows = (unit.blocks + u64{unit.strip} * unit.data_drives - 1) / (u64{unit.strip} * unit.data_drives);
        put(at + 504, 8, rows * unit.strip);
        next_offset_ += rows * unit.strip;
        put(at + 512, 4, u32{unit.strip} * 512 * (unit.data_drives - 1));
        bytes_[at + 537] = 1;    // its redundancy made long ago, so that no initialising scan saves meanwhile
        bytes_[at + 588] = 0x60; // an identifier of its own already
        put(at + 568, 4, unit.made_under != 0 ? unit.made_under : signature);
        bytes_[at + 868] = unit.ft_mode == 2 ? 2 : unit.mirror_copies;
        put(at + 144, 2, unit.spares & 0xFFFF);
        put(at + 146, 2, unit.spares >> 16);
    }

    std::vector<u8> bytes_;
    u32 length_;
    u64 next_offset_ = 0x800;
};

// A valid copy of the configuration found at one place of a drive: its update count and its drive index.
struct found_copy {
    bool valid = false;
    u32 update_count = 0;
    u32 signature = 0;
    u8 drive_index = 0;
    u16 version = 0;
};

class RisLoad : public test::MachineTest {
protected:
    explicit RisLoad(sim::MachineOptions options = {}) : MachineTest(std::move(options)) {}

    std::span<u8> copy_area(u32 bay, u32 sector)
    {
        sim::Disk& disk = *machine_.disk_in(bay);
        return disk.raw(disk.blocks() - METADATA_BLOCKS + sector, IMAGE_SECTORS);
    }

    void place(u32 bay, u32 sector, const std::vector<u8>& copy)
    {
        std::ranges::copy(copy, copy_area(bay, sector).begin());
    }

    // Both copies, as a save leaves them.
    void write_copies(u32 bay, const OnDiskImage& image, u8 drive_index)
    {
        place(bay, FIRST_COPY, image.for_drive(drive_index));
        place(bay, SECOND_COPY, image.for_drive(drive_index));
    }

    // Three drives in bays 0-2.
    void insert_drives()
    {
        for (u8 bay = 0; bay < 3; bay++)
            machine_.insert(bay, "d" + std::to_string(bay));
    }

    // Each drive of bays 0-2 with its copies of the image.
    void write_everywhere(const OnDiskImage& image)
    {
        for (u8 bay = 0; bay < 3; bay++)
            write_copies(bay, image, bay);
    }

    found_copy read_copy(u32 bay, u32 sector)
    {
        std::span<const u8> bytes = copy_area(bay, sector);
        auto word = [&](u32 offset) {
            return u32{bytes[offset]} << 24 | u32{bytes[offset + 1]} << 16 | u32{bytes[offset + 2]} << 8 |
                   bytes[offset + 3];
        };
        const u32 length = word(24);
        if (std::memcmp(&bytes[8], "QXCV_RIS", 8) != 0 || length < 8 || length > IMAGE_SIZE ||
            crc32_of(&bytes[8], length - 8) != word(4))
            return {};
        return {true, word(0x6028), word(0x6024), bytes[0], static_cast<u16>(word(16) >> 16)};
    }

    bool is_blank(u32 bay, u32 sector)
    {
        std::span<const u8> bytes = copy_area(bay, sector);
        return std::ranges::all_of(bytes, [](u8 byte) { return byte == 0; });
    }

    // The copy that a drive offers: the first that is whole.
    found_copy offered_by(u32 bay)
    {
        found_copy first = read_copy(bay, FIRST_COPY);
        return first.valid ? first : read_copy(bay, SECOND_COPY);
    }

    // What the controller printed of its configuration at the end of the last start.
    std::string configuration_shown() const
    {
        const std::string output = machine_.serial_output();
        const size_t at = output.rfind("***** Configured logical drives");
        return at == std::string::npos ? output : output.substr(at);
    }

    void start()
    {
        ASSERT_DONE(machine_.on());
        ASSERT_DONE(machine_.wait(std::chrono::seconds(1)));
    }
};

// Three drives, a RAID 5 unit over all of them and a RAID 1 unit over the first two.
OnDiskImage two_volumes(u32 update_count)
{
    return OnDiskImage(update_count, {{3, {0, 1, 2}, 2, 32, 0x20000}, {2, {0, 1}, 1, 64, 0x8000}});
}

TEST_F(RisLoad, FindsTheVolumesThatTheDrivesCarry)
{
    const OnDiskImage image = two_volumes(41);
    insert_drives();
    write_everywhere(image);
    start();

    const std::string shown = configuration_shown();
    EXPECT_THAT(shown, HasSubstr("Array A Unit U00: RAID 5\n  U00 from 3 drives: D000 D001 D002\n"));
    EXPECT_THAT(shown, HasSubstr("Unit U01: RAID 1\n  U01 from 2 drives: D000 D001\n"));
    EXPECT_THAT(shown, HasSubstr("stripsize=32 (16 KiB) volstate=OK "));
    EXPECT_THAT(shown, HasSubstr("stripsize=64 (32 KiB) volstate=OK "));
    EXPECT_THAT(shown, Not(HasSubstr("abnormal_volume_state")));
}

// A copy that is whole but makes no sense is passed over for the drive's other copy.
TEST_F(RisLoad, PassesOverACorruptCopyForTheOtherOne)
{
    const OnDiskImage image = two_volumes(41);
    OnDiskImage corrupt = two_volumes(41);
    corrupt.layout_byte(0, 304 + 1) = 40; // member 1 replaced by a drive that cannot hold data
    insert_drives();
    write_everywhere(image);
    place(1, FIRST_COPY, corrupt.for_drive(1));
    OnDiskImage no_members = two_volumes(41);
    no_members.layout_byte(1, 9) = 0;
    place(2, FIRST_COPY, no_members.for_drive(2));
    start();

    const std::string shown = configuration_shown();
    EXPECT_THAT(shown, HasSubstr("U00 from 3 drives: D000 D001 D002\n"));
    EXPECT_THAT(shown, HasSubstr("U01 from 2 drives: D000 D001\n"));
    EXPECT_THAT(shown, Not(HasSubstr("[R]")));
    EXPECT_THAT(shown, Not(HasSubstr("volstate=REBUILDING")));
    EXPECT_THAT(shown, Not(HasSubstr("abnormal_volume_state")));
}

// The good half of a mirror moved to another bay; the half left behind missed the last save. The newer copy wins,
// though it was written for another bay, so the stale half is not rebuilt over the good one.
TEST_F(RisLoad, TheNewestCopyWinsAlsoWhenItsDriveMoved)
{
    const OnDiskImage stale(40, {{2, {0, 1}, 1, 32, 0x8000}});
    const OnDiskImage newest(41, {{2, {0, 1}, 1, 128, 0x8000}});
    machine_.insert(1, "stale half");
    machine_.insert(2, "good half");
    write_copies(1, stale, 1);
    write_copies(2, newest, 0);
    start();

    const std::string shown = configuration_shown();
    EXPECT_THAT(shown, HasSubstr("stripsize=128 "));
    EXPECT_THAT(shown, Not(HasSubstr("stripsize=32 ")));
    // No box moved: a bay without this configuration is no other bay's drive.
    EXPECT_THAT(machine_.serial_output(), Not(HasSubstr("drive position change")));
}

// A drive in a member's bay, one update behind this configuration but with another signature, is no member of it, be
// its units another array's or alike ours: only the change of a unit brings in a new signature, and no unit changed.
TEST_F(RisLoad, ADriveOneUpdateBehindWithAnotherSignatureIsNotTakenAsAMember)
{
    const OnDiskImage ours(41, {{3, {0, 1, 2}, 2, 32, 0x20000}});
    constexpr u32 FOREIGN = 0x0DDBA11;
    struct {
        const char* name;
        OnDiskImage in_bay_1;
    } const rows[] = {
        {"its units made under that signature", OnDiskImage(40, {{3, {0, 1, 2}, 2, 32, 0x20000}}, FOREIGN)},
        {"units alike ours", OnDiskImage(40, {{3, {0, 1, 2}, 2, 32, 0x20000, 0, 0, SIGNATURE}}, FOREIGN)},
    };
    insert_drives();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_copies(0, ours, 0);
        write_copies(1, row.in_bay_1, 1);
        write_copies(2, ours, 2);
        start();

        const std::string shown = configuration_shown();
        // To be rebuilt from the others.
        EXPECT_THAT(shown, HasSubstr("U00 from 3 drives: D000  D001[R] D002\n"));
        EXPECT_THAT(machine_.serial_output(), Not(HasSubstr("drive position change")));
        ASSERT_DONE(machine_.off());
    }
}

// Two copies that claim the same drive cannot both be right: the controller starts without a configuration.
TEST_F(RisLoad, TwoCopiesForOneDriveLeaveNoConfiguration)
{
    const OnDiskImage image = two_volumes(41);
    insert_drives();
    write_everywhere(image);
    write_copies(2, image, 1);
    start();

    EXPECT_THAT(machine_.serial_output(), HasSubstr("load_config debug info (NULL RIS, "));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("  RIS D=0x02 ID=0x01 V=1 Sig=0x5EED0001 UC=0x29\n"));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("global_ris=NULL\n"));
}

// A member of this array that only missed the last save keeps its place.
TEST_F(RisLoad, AMemberThatMissedTheLastSaveKeepsItsPlace)
{
    const OnDiskImage image = two_volumes(41);
    insert_drives();
    write_everywhere(image);
    write_copies(1, two_volumes(40), 1);
    start();

    const std::string shown = configuration_shown();
    EXPECT_THAT(shown, HasSubstr("U00 from 3 drives: D000 D001 D002\n"));
    EXPECT_THAT(shown, HasSubstr("stripsize=32 (16 KiB) volstate=OK "));
    EXPECT_THAT(shown, HasSubstr("stripsize=64 (32 KiB) volstate=OK "));
}

// A mirror's members were pulled and a second volume on the same drives deleted; the members came back, and the power
// went before they had the new configuration, or while the save that took them back ran. They carry the configuration
// from before the deletion, on as many drives as the newer one or more, and show themselves whole in it, while the
// newer one shows them failed or being rebuilt: they missed its saves. The newer configuration loads, without the
// deleted volume, and they are rebuilt.
TEST_F(RisLoad, MembersThatMissedADeletionDoNotBringTheDeletedVolumeBack)
{
    constexpr u32 BEFORE = 0x5EED0002;
    constexpr u32 AFTER = 0x5EED0003;
    struct {
        const char* name;
        unit_spec mirror;
        std::vector<u8> returned;
        u8 state; // of the returned members in the newer configuration
        const char* members_shown;
    } const rows[] = {
        {"a mirror, its member failed", {2, {0, 1}, 1, 64, 0x8000, 0, 0, SIGNATURE}, {0}, 1, " D000[R] D001\n"},
        {"a mirror, its member being rebuilt", {2, {0, 1}, 1, 64, 0x8000, 0, 0, SIGNATURE}, {0}, 2, " D000[R] D001\n"},
        {"a three-way mirror, two members being rebuilt",
         {6, {0, 1, 2}, 1, 64, 0x8000, 3, 0, SIGNATURE},
         {0, 1},
         2,
         " D000[R]  D001[R] D002\n"},
    };
    insert_drives();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        unit_spec second = row.mirror;
        second.made_under = 0;
        const OnDiskImage before(1, {row.mirror, second}, BEFORE);
        OnDiskImage after(4, {row.mirror}, AFTER);
        for (u8 drive : row.returned)
            after.member_state(0, drive, row.state);
        for (u8 drive : row.mirror.members)
            write_copies(drive, std::ranges::count(row.returned, drive) != 0 ? before : after, drive);
        start();

        const std::string shown = configuration_shown();
        EXPECT_THAT(shown, Not(HasSubstr("Unit U01")));
        EXPECT_THAT(shown, HasSubstr(" drives: " + std::string(row.members_shown)));
        EXPECT_THAT(shown, Not(HasSubstr("abnormal_volume_state")));
        ASSERT_DONE(machine_.off());
    }
}

// On the board with the cache adapter the controller keeps the signature that it saved last in its local NVRAM, which
// a save writes after the drives. The power went after a deletion's save reached the members, before the NVRAM had the
// new signature: the old one is found only on a member that had failed before, whose copy shows it whole. That member
// brings back neither the deleted volume nor its own place.
class RisLoadWithNvram : public RisLoad {
protected:
    RisLoadWithNvram() : RisLoad({.board = sim::Board::SataCache}) {}

    // Both copies of the local NVRAM as the controller left them, holding that signature.
    void saved_signature(u32 signature)
    {
        std::array<u8, I2C_LARGE_EEPROM_SIZE>& eeprom = machine_.cache_module().local_nvram;
        for (u32 copy : {0u, 1u}) {
            u8* const bytes = &eeprom[copy * NVRAM_SIZE_LOCAL_USABLE];
            std::fill(bytes, bytes + NVRAM_SIZE_LOCAL_USABLE, 0);
            for (u32 at = 0; at < 4; at++)
                bytes[offsetof(local_nvram_image, config_signature) + at] = static_cast<u8>(signature >> (8 * at));
            const u8 sum = std::accumulate(bytes + offsetof(local_nvram_image, config_signature),
                                           bytes + NVRAM_SIZE_LOCAL_USABLE, u8{0});
            bytes[NVRAM_SIZE_LOCAL_USABLE - 1] = static_cast<u8>(0 - sum);
        }
    }
};

TEST_F(RisLoadWithNvram, AFailedMemberWithTheSavedSignatureDoesNotBringADeletedVolumeBack)
{
    constexpr u32 BEFORE = 0x5EED0004;
    constexpr u32 AFTER = 0x5EED0005;
    const unit_spec mirror{6, {0, 1, 2}, 1, 64, 0x8000, 3, 0, SIGNATURE};
    unit_spec second = mirror;
    second.made_under = 0;
    const OnDiskImage before(1, {mirror, second}, BEFORE);
    OnDiskImage after(4, {mirror}, AFTER);
    after.member_state(0, 1, 1);
    insert_drives();
    write_copies(0, after, 0);
    write_copies(1, before, 1);
    write_copies(2, after, 2);
    saved_signature(BEFORE);
    start();

    const std::string shown = configuration_shown();
    EXPECT_THAT(shown, Not(HasSubstr("Unit U01")));
    EXPECT_THAT(shown, HasSubstr("U00 from 3 drives: D000  D001[R] D002\n"));
    EXPECT_THAT(shown, Not(HasSubstr("abnormal_volume_state")));
}

// Without the signature that this controller saved last, the one on most drives loads, and of as many the one on the
// lower drive, whichever value it has. Copies that do not show each other's drives failed all have their vote.
TEST_F(RisLoad, WithoutTheSavedSignatureMostDrivesWinAndATieGoesToTheLowerDrive)
{
    // Each row has signatures of its own, so that the one that the row before saved matches no drive.
    auto mirror = [](u32 signature) {
        return OnDiskImage(7, {{2, {0, 1}, 1, 64, 0x8000, 0, 0, signature}}, signature);
    };
    auto raid5 = [](u32 signature) {
        return OnDiskImage(7, {{3, {0, 1, 2}, 2, 32, 0x20000, 0, 0, signature}}, signature);
    };
    struct {
        const char* name;
        std::vector<OnDiskImage> in_bays;
        const char* members_shown;
    } const rows[] = {
        {"a tie, the lower signature first",
         {mirror(0x5EED0011), mirror(0x5EED0012)},
         "U00 from 2 drives: D000  D001[R]\n"},
        {"a tie, the higher signature first",
         {mirror(0x5EED0022), mirror(0x5EED0021)},
         "U00 from 2 drives: D000  D001[R]\n"},
        {"two drives against one",
         {raid5(0x5EED0031), raid5(0x5EED0032), raid5(0x5EED0032)},
         "U00 from 3 drives:  D000[R] D001 D002\n"},
    };
    insert_drives();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (u8 bay = 0; bay < 3; bay++) {
            std::ranges::fill(copy_area(bay, FIRST_COPY), 0);
            std::ranges::fill(copy_area(bay, SECOND_COPY), 0);
        }
        for (u8 bay = 0; bay < row.in_bays.size(); bay++)
            write_copies(bay, row.in_bays[bay], bay);
        start();

        EXPECT_THAT(machine_.serial_output(), HasSubstr("does not match any drives"));
        const std::string shown = configuration_shown();
        EXPECT_THAT(shown, HasSubstr(row.members_shown));
        EXPECT_THAT(shown, Not(HasSubstr("Unit U01")));
        ASSERT_DONE(machine_.off());
    }
}

// Each save takes the lowest version that can hold what the units use.
TEST_F(RisLoad, ASaveWritesTheLowestVersionThatHoldsTheUnits)
{
    struct {
        const char* name;
        unit_spec unit;
        u16 version;
    } const rows[] = {
        {"RAID 5", {3, {0, 1, 2}, 2, 512, 0x20000}, 28},
        {"RAID 5 of large strips", {3, {0, 1, 2}, 2, 1024, 0x20000}, 70},
        {"RAID 1 of large strips", {2, {0, 1}, 1, 1024, 0x8000}, 28},
        {"three-way mirror", {6, {0, 1, 2}, 1, 128, 0x8000, 3}, 130},
        {"RAID 0 beyond 2^32 blocks", {0, {0, 1, 2}, 3, 128, 0x1'0000'0180}, 48},
    };
    for (u8 bay = 0; bay < 3; bay++)
        machine_.insert(bay, "large " + std::to_string(bay), {.blocks = u64{1} << 31});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        OnDiskImage image(41, {row.unit});
        image.layout_byte(0, 588) = 0; // no identifier yet, so the start saves
        image.without_surface_scan();
        write_everywhere(image);
        start();
        EXPECT_THAT(configuration_shown(), HasSubstr("volstate=OK "));
        ASSERT_DONE(machine_.off());
        for (u8 bay : row.unit.members) {
            EXPECT_EQ(offered_by(bay).update_count, 42U);
            EXPECT_EQ(offered_by(bay).version, row.version);
        }
    }
}

// A spare holds no configuration: at the next save its copies are cleared, and only the members carry one.
TEST_F(RisLoad, ASaveClearsTheCopiesOfASpare)
{
    OnDiskImage image(41, {{2, {0, 1}, 1, 64, 0x8000, 0, 1U << 2}});
    image.layout_byte(0, 588) = 0;
    image.without_surface_scan();
    insert_drives();
    write_everywhere(image);
    start();
    EXPECT_THAT(configuration_shown(), HasSubstr("spare drives: D002\n"));
    ASSERT_DONE(machine_.off());

    EXPECT_EQ(offered_by(0).update_count, 42U);
    EXPECT_EQ(offered_by(1).update_count, 42U);
    EXPECT_TRUE(is_blank(2, FIRST_COPY));
    EXPECT_TRUE(is_blank(2, SECOND_COPY));
}

// While its unit is failed, a spare keeps the configuration: with the members gone, it is what tells which of them
// were lost.
TEST_F(RisLoad, ASpareOfAFailedUnitKeepsTheConfiguration)
{
    OnDiskImage image(41, {{2, {0, 1}, 1, 64, 0x8000, 0, 1U << 2}});
    image.layout_byte(0, 588) = 0;
    image.without_surface_scan();
    image.layout_byte(0, 4) = 1; // FAILED, with both members failed
    image.layout_byte(0, 176 + 0) = 1;
    image.layout_byte(0, 176 + 1) = 1;
    insert_drives();
    write_everywhere(image);
    machine_.pull(0);
    machine_.pull(1);
    start();
    EXPECT_THAT(configuration_shown(), HasSubstr("volstate=FAILED "));
    ASSERT_DONE(machine_.off());

    EXPECT_EQ(offered_by(2).update_count, 42U);
    EXPECT_EQ(offered_by(2).drive_index, 2);
}

// The power went during a save that added a unit, after the first drive had the new configuration but before the
// controller recorded its signature. The other drives' configuration is chosen, and the first drive's data still
// belongs to the unit it had: the unit stays whole.
TEST_F(RisLoad, ADriveThatGotAnInterruptedChangeKeepsItsPlace)
{
    const OnDiskImage before(41, {{0, {0, 1, 2}, 3, 32, 0x30000}});
    const OnDiskImage after(1, {{0, {0, 1, 2}, 3, 32, 0x30000, 0, 0, SIGNATURE}, {3, {0, 1, 2}, 2, 32, 0x2000}},
                            0x5EED0002);
    insert_drives();
    write_everywhere(before);
    write_copies(0, after, 0);
    start();

    const std::string shown = configuration_shown();
    EXPECT_THAT(shown, HasSubstr("Unit U00: RAID 0\n  U00 from 3 drives: D000 D001 D002\n"));
    EXPECT_THAT(shown, HasSubstr("volstate=OK "));
    EXPECT_THAT(shown, Not(HasSubstr("Unit U01")));
}

// A copy of another configuration whose unit is not this one, though on the same drives, is no member's.
TEST_F(RisLoad, ADriveWithAnotherUnitOnTheSameDrivesIsRebuilt)
{
    const OnDiskImage ours(41, {{3, {0, 1, 2}, 2, 32, 0x20000}});
    const OnDiskImage other(1, {{3, {0, 1, 2}, 2, 64, 0x20000, 0, 0, SIGNATURE}}, 0x0DDBA11);
    insert_drives();
    write_everywhere(ours);
    write_copies(1, other, 1);
    start();

    EXPECT_THAT(configuration_shown(), HasSubstr("U00 from 3 drives: D000  D001[R] D002\n"));
}

// The power went during the save that added unit U01, after bays 0 and 2 had the new configuration. Bay 1 holds the
// copy that it still had, or a drive of another array. Only a copy of this array from before the change keeps the drive
// in its units; a copy whose units are not these is another array's, whatever its update count.
TEST_F(RisLoad, ADriveThatMissedTheChangeKeepsItsPlaceOnlyWithTheSameUnits)
{
    const OnDiskImage after(1, {{3, {0, 1, 2}, 2, 32, 0x30000, 0, 0, SIGNATURE}, {3, {0, 1, 2}, 2, 32, 0x6000}},
                            0x5EED0002);
    constexpr u32 FOREIGN = 0x0DDBA11;
    struct {
        const char* name;
        OnDiskImage in_bay_1;
        bool kept;
    } const rows[] = {
        {"the copy from before the change", OnDiskImage(41, {{3, {0, 1, 2}, 2, 32, 0x30000}}), true},
        {"another array's, one update behind", OnDiskImage(0, {{3, {0, 1, 2}, 2, 32, 0x30000}}, FOREIGN), false},
        {"another array's, with both units",
         OnDiskImage(0, {{3, {0, 1, 2}, 2, 32, 0x30000, 0, 0, FOREIGN}, {3, {0, 1, 2}, 2, 32, 0x6000, 0, 0, FOREIGN}},
                     FOREIGN),
         false},
        {"another unit where ours was", OnDiskImage(41, {{3, {0, 1, 2}, 2, 64, 0x30000}}), false},
    };
    insert_drives();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_copies(0, after, 0);
        write_copies(1, row.in_bay_1, 1);
        write_copies(2, after, 2);
        start();

        const std::string shown = configuration_shown();
        EXPECT_THAT(shown, HasSubstr("Unit U01: RAID 5\n"));
        if (row.kept) {
            EXPECT_THAT(shown, HasSubstr("U00 from 3 drives: D000 D001 D002\n"));
            EXPECT_THAT(shown, HasSubstr("U01 from 3 drives: D000 D001 D002\n"));
            EXPECT_THAT(shown, Not(HasSubstr("[R]")));
            EXPECT_THAT(shown, Not(HasSubstr("FAILED")));
        } else {
            EXPECT_THAT(shown, HasSubstr("U00 from 3 drives: D000  D001[R] D002\n"));
            EXPECT_THAT(shown, HasSubstr("U01 from 3 drives: D000  D001[R] D002\n"));
        }
        ASSERT_DONE(machine_.off());
    }
}

// The start gives each unit an identifier and saves. Wherever the power fails during that save, the next start finds
// the configuration whole, old or new, and every drive goes on to carry it.
TEST_F(RisLoad, APowerCutAtAnyDriveWriteOfASaveLeavesTheOldOrTheNewConfiguration)
{
    OnDiskImage image = two_volumes(41);
    image.layout_byte(0, 588) = 0; // no identifier yet, so the start saves
    image.layout_byte(1, 588) = 0;
    image.without_surface_scan();
    insert_drives();

    write_everywhere(image);
    const u64 before = machine_.drive_writes();
    start();
    const u64 writes = machine_.drive_writes() - before;
    ASSERT_DONE(machine_.off());
    ASSERT_GE(writes, 3U);
    for (u8 bay = 0; bay < 3; bay++)
        EXPECT_EQ(offered_by(bay).update_count, 42U) << "bay " << unsigned{bay};

    for (u64 cut_at = 1; cut_at <= writes; cut_at++) {
        SCOPED_TRACE("power cut during write " + std::to_string(cut_at));
        write_everywhere(image);
        machine_.cut_during_write(cut_at);
        EXPECT_TRUE(test::ended_in(machine_.on(), sim::Outcome::PowerLost));
        if (machine_.is_on())
            machine_.cut();
        machine_.cut_during_write(0);

        start();
        const std::string shown = configuration_shown();
        EXPECT_THAT(shown, HasSubstr("U00 from 3 drives: D000 D001 D002\n"));
        EXPECT_THAT(shown, HasSubstr("U01 from 2 drives: D000 D001\n"));
        EXPECT_THAT(shown, HasSubstr("stripsize=32 (16 KiB) volstate=OK "));
        EXPECT_THAT(shown, HasSubstr("stripsize=64 (32 KiB) volstate=OK "));
        EXPECT_THAT(shown, Not(HasSubstr("abnormal_volume_state")));
        ASSERT_DONE(machine_.off());

        for (u8 bay = 0; bay < 3; bay++) {
            const found_copy copy = offered_by(bay);
            EXPECT_TRUE(copy.valid) << "bay " << unsigned{bay};
            EXPECT_EQ(copy.signature, SIGNATURE);
            EXPECT_EQ(copy.drive_index, bay);
            EXPECT_GE(copy.update_count, 41U);
            EXPECT_LE(copy.update_count, 43U);
        }
    }
}

} // namespace
