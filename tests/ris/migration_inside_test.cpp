// Following moves from inside: the image rewritten for drives, spares, foreign arrays and boxes that moved while the
// controller was off, on images built here; and stored bay ranges and slot offsets that point beyond the device table.
#include "core/drive_params.h"
#include "encl/enclosure.h"
#include "pal/boxes.h"
#include "pal/manager.h"
#include "pal/positions.h"
#include "ris/migration.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "tests/support/inside/printed.h"
#include "tests/support/inside/scripted_pal.h"
#include "tests/support/kernel_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;

// Sixty-four times the 0x4000 blocks that put_unit() uses on each drive, so a drive of this size
// has room for several units and can be a spare for them.
constexpr u64 DRIVE_BLOCKS = 0x100000;
constexpr u64 ADDRESS_A = 0x5000'C500'0000'00A0;
constexpr u64 ADDRESS_B = 0x5000'C500'0000'00B0;

// Each test writes a configuration into global_ris, puts drives and boxes into the device tables
// with the helpers below, calls one or more of the migration functions and checks the rewritten
// image. The images, flags and candidates are shared globals or members, so everything has to
// happen inside with_configuration().
class MigrationTest : public test::KernelTest {
protected:
    // Runs the body with a device table, drive records and an empty configuration of its own.
    void with_configuration(const std::function<void()>& body)
    {
        in_kernel([&] {
            test::scripted::start();
            global_ris = get_ris_memory();
            init_empty_ris(*global_ris);
            // The signature and the save count 10 are what foreign images are compared with: the
            // same signature with a higher count is a newer copy, another signature a different
            // history.
            global_ris->array_config.configuration_signature = 0xC0F1'0001;
            global_ris->array_config.update_count = 10;
            // The migration functions add bits to these globals, and some tests run several
            // configurations in a row, so each run starts from 0.
            swapped_cables = 0;
            more_swapped_cables = 0;
            candidates_.assign(MAX_DRIVES, ris_candidate{});
            // A drive whose old position is its own index has not moved. Functions that follow a
            // move change this entry.
            for (u8 drive = 0; drive < MAX_DRIVES; drive++)
                candidates_[drive].old_position = drive;
            body();
            // Releases the working copy that moves leave in global_ris_copy. It may also drop an
            // inconsistent configuration and set global_ris to null, hence the test before the
            // image is freed.
            MoveCleanup();
            if (global_ris != nullptr)
                free_ris_memory(global_ris);
            global_ris = nullptr;
        });
    }

    ris_candidate* candidates() { return candidates_.data(); }

    // Has one entry for each drive index and is filled anew for every configuration, so marks and
    // image pointers of an earlier run do not carry over.
    std::vector<ris_candidate> candidates_;
};

// Text of at most the field's length, without its end.
template <typename Field>
void copy_text(Field& field, const std::string& text)
{
    // The field is cleared first, so that a shorter text leaves no tail of a longer one. Text that
    // fills the field has no terminating zero.
    std::memset(field, 0, sizeof(field));
    std::memcpy(field, text.data(), std::min(text.size(), sizeof(field)));
}

// A drive has to appear in two tables, the drive parameters and the device table below them, for
// the migration code to see it as present. The serial number is what identifies it after a move.
void insert_drive(u8 drive, const char* serial, u64 blocks = DRIVE_BLOCKS)
{
    drive_parameters& params = drive_params[drive];
    params.drive_present = true;
    params.drive_blocks = blocks;
    copy_text(params.serial_number, serial);
    pal_device(drive).present = true;
    pal_device(drive).DevType = DEV_SATA;
}

// A sound striped layout of the level over the drives, with room for other units behind it.
unit_config& put_unit(ris_image& image, u8 unit, u8 ft_mode, const std::vector<u8>& drives, u64 offset = 0)
{
    unit_config& layout = image.array_config.units[unit].current;
    layout.volume_state = VOLUME_OK;
    layout.drive_type_mix = MIX_ANY;
    layout.data_dist_mode = DIST_STRIPED;
    layout.ft_mode = ft_mode;
    layout.physical_drive_count = static_cast<u8>(drives.size());
    // The number of drives' worth of data: four drives give 3 in RAID 5, 2 in RAID 1 and 4
    // otherwise. The row and volume sizes follow from it, so the RAID 5 has 96 blocks in a row and
    // 0xC000 in all.
    u8 data_drives = ft_mode == FT_RAID5 ? drives.size() - 1 : ft_mode == FT_RAID1 ? drives.size() / 2 : drives.size();
    layout.primary_drive_count = data_drives;
    layout.drives_per_group = static_cast<u8>(drives.size());
    layout.num_parity_groups = 1;
    layout.distribution_factor = 32;
    layout.blocks_per_row = 32 * data_drives;
    layout.blocks_per_drive = 0x4000;
    layout.logical_blocks = layout.blocks_per_drive * data_drives;
    // Where the unit starts on each of its drives. A second unit on the same drives needs an
    // offset of at least 0x4000 to lie behind the first.
    layout.drive_offset = offset;
    layout.cfg_sig = 0xABC0 + unit;
    for (size_t i = 0; i < drives.size(); i++) {
        layout.drive_list[i] = drives[i];
        // The state is indexed by drive number, the list by position in the unit. A move has to
        // change both: the entry in the list and the place of the state.
        layout.unit_drive_state[drives[i]] = DRIVE_OK;
    }
    // Counts the unit on every call, so a unit should be put into an image once.
    image.array_config.units_in_use++;
    return layout;
}

// A spare is recorded in three places that must agree: the status flag, the bitmap and the state
// under its drive number. DRIVE_REBUILDING is the state of a spare that does not stand in for a
// member; tests of one that does set DRIVE_OK afterwards.
void add_spare(unit_config& layout, u8 spare)
{
    layout.spare_status |= SPARE_CONFIGURED;
    layout.spare_bitmap.set(spare);
    layout.unit_drive_state[spare] = DRIVE_REBUILDING;
}

// ---- Drives

TEST_F(MigrationTest, SwappedMirrorMembersTakeTheirStatesAlong)
{
    with_configuration([&] {
        unit_config& mirror = put_unit(*global_ris, 0, FT_RAID1, {3, 5});
        // From here on indexes 3 and 5 hold different values in each table, so that a value left
        // behind or copied the wrong way shows.
        mirror.unit_drive_state[5] = DRIVE_REBUILDING;
        ris_array_section& array = global_ris->array_config;
        array.failure_reason[5] = 9;
        array.remap_data.remapped_blocks[3] = 4;
        array.remap_data.drive = 3;
        array.rebuilds[0] = {.unit = 0, .drive_rebuilding = 5, .blocks_left_to_rebuild = 100};
        insert_drive(3, "SN-OLD-5");
        insert_drive(5, "SN-OLD-3");

        // The drive in bay 3 carries the image of index 5, and the other way round.
        EXPECT_TRUE(MoveDrive(5, 3, candidates()));
        // The first move has already written to index 3, yet this one must carry what index 3 held
        // before, or both members would end up with the state of drive 5.
        EXPECT_TRUE(MoveDrive(3, 5, candidates()));

        const unit_config& moved = current_layout(0);
        // The member positions stay and their drive numbers change, so the list {3, 5} becomes {5,
        // 3}.
        EXPECT_EQ(moved.drive_list[0], 5);
        EXPECT_EQ(moved.drive_list[1], 3);
        EXPECT_EQ(moved.unit_drive_state[5], DRIVE_OK);
        EXPECT_EQ(moved.unit_drive_state[3], DRIVE_REBUILDING);
        EXPECT_EQ(array.failure_reason[3], 9);
        EXPECT_EQ(array.failure_reason[5], 0);
        EXPECT_EQ(array.remap_data.remapped_blocks[5], 4);
        EXPECT_EQ(array.remap_data.drive, 5);
        // The rebuild's progress is not carried along: its 100 remaining blocks are cleared
        // instead of being kept for the new index.
        EXPECT_EQ(array.rebuilds[0].blocks_left_to_rebuild, 0U);
        EXPECT_EQ(swapped_cables, SWAPPED_DRIVES_MOVED);
        // The copy made for the moves lives until MoveCleanup, which answers false because the
        // swapped configuration is consistent.
        ASSERT_NE(global_ris_copy, nullptr);
        EXPECT_FALSE(MoveCleanup());
        EXPECT_EQ(global_ris_copy, nullptr);
    });
}

TEST_F(MigrationTest, ASpareThatStandsInForAMemberMovesWithItsDuty)
{
    with_configuration([&] {
        unit_config& layout = put_unit(*global_ris, 0, FT_RAID5, {0, 1, 2});
        add_spare(layout, 9);
        // The spare has taken over for member 1: the map names it, the member counts as failed and
        // the spare as good. All of this has to follow the spare to its new number.
        layout.replacement_map[1] = 9;
        layout.unit_drive_state[1] = DRIVE_FAILED;
        layout.unit_drive_state[9] = DRIVE_OK;
        copy_text(global_ris->disk.device[9].identity, "SN-SPARE");
        // Bays 1, 9 and 12 stay empty, so the spare's move is followed in the image with no drive
        // present at either end.
        for (u8 drive : {0, 2})
            insert_drive(drive, drive == 0 ? "SN-0" : "SN-2");

        EXPECT_TRUE(MoveDrive(9, 12, candidates()));

        EXPECT_EQ(layout.replacement_map[1], 12);
        EXPECT_TRUE(layout.spare_bitmap.has(12));
        EXPECT_FALSE(layout.spare_bitmap.has(9));
        EXPECT_EQ(layout.unit_drive_state[12], DRIVE_OK);
        // The flag is kept per unit, and unit 0 is the one whose spare moved.
        EXPECT_EQ(candidates()[12].unit_flags[0], CANDIDATE_SPARE_MOVED_HERE);
        // Nothing is in either bay: the old one counts as failed, the new one remembers the drive it should hold.
        EXPECT_EQ(global_ris->array_config.drive_state[9], DRIVE_FAILED);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(global_ris->disk.device[12].identity)), "SN-SPARE");
    });
}

// ---- Foreign arrays

// A RAID 5 with foreign indexes 0-3 whose drives are now in bays 4-7.
struct foreign_raid5 {
    // Owned by this struct, from the constructor to the destructor. Copying is deleted because two
    // owners would free it twice. The candidates hold plain pointers to it, so it must outlive the
    // calls that use them.
    ris_image* image;

    foreign_raid5(u32 configuration_signature, u32 update_count, const std::vector<u8>& members = {0, 1, 2, 3})
    {
        image = get_ris_memory();
        init_empty_ris(*image);
        image->array_config.configuration_signature = configuration_signature;
        image->array_config.update_count = update_count;
        put_unit(*image, 0, FT_RAID5, members);
    }
    ~foreign_raid5() { free_ris_memory(image); }
    foreign_raid5(const foreign_raid5&) = delete;
    foreign_raid5& operator=(const foreign_raid5&) = delete;

    // Answers what each call answered.
    std::vector<bool> bring_in(ris_candidate* candidates, u8 first_bay = 4)
    {
        // One call is made per member in the order of the bays, since the array can be imported
        // only when its last drive has been seen. The answers show at which call that happened.
        std::vector<bool> results;
        for (u8 index = 0; index < 4; index++) {
            u8 bay = first_bay + index;
            // A drive that the test has already put into the bay keeps its own serial number and
            // size.
            if (!drive_params[bay].drive_present)
                insert_drive(bay, ("SN-F" + std::to_string(index)).c_str());
            // Ties the bay to the foreign image and to the index that the drive had there. With
            // the default bays, index 0 is found in bay 4 and index 3 in bay 7.
            candidates[bay].image = image;
            candidates[bay].drive_index = index;
            results.push_back(MoveArray(bay, candidates[bay]));
        }
        return results;
    }
};

TEST_F(MigrationTest, AForeignArrayWhoseDrivesAreAllHereIsImportedIntoTheFirstFreeUnit)
{
    with_configuration([&] {
        // Takes unit 0, so that the first free unit is 1, and drives 0 and 1, whose numbers also
        // appear in the foreign list.
        put_unit(*global_ris, 0, FT_RAID1, {0, 1});
        foreign_raid5 foreign(0xF0F0'0001, 3);
        foreign.image->ctlr.cache_status_flags = 0; // no cache there: none here either

        // The first three calls find members still missing and import nothing; the fourth
        // completes the array.
        EXPECT_THAT(foreign.bring_in(candidates()), testing::ElementsAre(false, false, false, true));

        const unit_config& imported = current_layout(1);
        EXPECT_EQ(imported.volume_state, VOLUME_OK);
        // The foreign numbers 0-3 are replaced by the bays 4-7, in the same order. Keeping them
        // would make the imported unit claim the resident drives 0 and 1.
        EXPECT_EQ(std::vector<u8>(imported.drive_list, imported.drive_list + 4), (std::vector<u8>{4, 5, 6, 7}));
        for (u8 drive : {4, 5, 6, 7}) {
            EXPECT_EQ(imported.unit_drive_state[drive], DRIVE_OK);
            EXPECT_TRUE(drive_params[drive].array_drive_added);
        }
        EXPECT_EQ(imported.unit_drive_state[0], DRIVE_FAILED); // no longer a member under its foreign number
        EXPECT_EQ(global_ris->array_config.units_in_use, 2);
        EXPECT_TRUE(global_ris->ctlr.cache_disabled_map.has(1));
        EXPECT_TRUE(volume_added());
        EXPECT_EQ(std::vector<u8>(current_layout(0).drive_list, current_layout(0).drive_list + 2),
                  (std::vector<u8>{0, 1}));

        EXPECT_FALSE(MoveCleanup());
        // Counted after the cleanup: the two drives of the resident mirror and the four imported
        // ones.
        EXPECT_EQ(global_ris->array_config.configured_drives, 6);
    });
}

TEST_F(MigrationTest, AForeignArrayFindsNoUnitWhenEightAreInUse)
{
    with_configuration([&] {
        // All eight units share drive 0 but start 0x4000 blocks apart, so their ranges touch
        // without overlapping.
        for (u8 unit = 0; unit < 8; unit++)
            put_unit(*global_ris, unit, FT_RAID0, {0}, unit * 0x4000);
        foreign_raid5 foreign(0xF0F0'0001, 3);

        EXPECT_THAT(foreign.bring_in(candidates()), testing::ElementsAre(false, false, false, false));
        // The array is complete at the fourth call, but there is no unit to put it in. The flag
        // records this, and the resident units stay as they are.
        EXPECT_EQ(swapped_cables & SWAPPED_NO_FREE_UNIT, SWAPPED_NO_FREE_UNIT);
        EXPECT_FALSE(unit_in_use(8));
        EXPECT_EQ(global_ris->array_config.units_in_use, 8);
    });
}

// A copy of a resident unit, on drives that moved: taken when it is newer by two saves or comes from a branch.
TEST_F(MigrationTest, AForeignCopyOfAResidentUnitReplacesItOnlyWhenItIsClearlyNewer)
{
    struct copy_case {
        u32 signature;
        u32 update_count;
        bool taken;
        bool remerged;
        u16 host_word = 0; // of the foreign copy: another one makes it another unit
    };
    // The resident image has signature 0xC0F1'0001 and count 10. Count 11 is one save ahead and
    // not enough, while 12 is taken. Another signature is a branch and is taken even with count 1.
    // A different host word makes the copy a unit of its own, so unit 0 stays.
    for (copy_case c : {copy_case{0xC0F1'0001, 11, false, false}, copy_case{0xC0F1'0001, 12, true, false},
                        copy_case{0xF0F0'0002, 1, true, true}, copy_case{0xC0F1'0001, 12, false, false, 0x5A5A}}) {
        SCOPED_TRACE(testing::Message() << c.update_count << " host word " << c.host_word);
        with_configuration([&] {
            // A global outside what with_configuration() resets, so each case clears it before
            // looking at the bit of unit 0.
            remerged_units_needing_cache_invalidation = 0;
            put_unit(*global_ris, 0, FT_RAID5, {0, 1, 2, 3});
            foreign_raid5 foreign(c.signature, c.update_count);
            // Both copies are built alike as unit 0, so the count 77 marks the foreign one and
            // shows which of them is in the image afterwards.
            foreign.image->array_config.units[0].current.surface_pass_count = 77;
            foreign.image->array_config.units[0].current.unit_host_word = c.host_word;

            std::string log = test::printed_by([&] { foreign.bring_in(candidates()); });
            const unit_config& unit = current_layout(0);
            EXPECT_EQ(unit.surface_pass_count == 77, c.taken);
            // The replaced unit must also name the bays where the drives are now: 4 for the
            // foreign copy's first member, 0 if the resident copy stayed.
            EXPECT_EQ(unit.drive_list[0], c.taken ? 4 : 0);
            // The copy with the other host word is imported beside the resident unit, into unit 1.
            EXPECT_EQ(unit_in_use(1), c.host_word != 0);
            EXPECT_EQ(remerged_units_needing_cache_invalidation, c.remerged ? 1U : 0U);
            EXPECT_EQ(log.find("Re-merging previously branched unit 0") != std::string::npos, c.remerged);
        });
    }
}

TEST_F(MigrationTest, AForeignArrayInTheMiddleOfAnExpansionIsLeftAlone)
{
    with_configuration([&] {
        foreign_raid5 foreign(0xF0F0'0001, 3);
        // A queue length other than 0 stands for an expansion under way. The array is then refused
        // at its first drive, before the question of missing members comes up.
        foreign.image->array_config.expand_stuff.expand_queue_length = 1;
        drive_was_configured = bit(4);
        insert_drive(4, "SN-F0");
        candidates()[4] = {.drive_index = 0, .old_position = 4, .image = foreign.image};

        EXPECT_FALSE(MoveArray(4, candidates()[4]));
        // The refused drive loses its bit, so it does not go on counting as a configured one.
        EXPECT_EQ(drive_was_configured, 0U);
        EXPECT_FALSE(unit_in_use(0));
    });
}

// The foreign spare follows the members by their offset; one whose new number would lie beyond the drives is dropped.
TEST_F(MigrationTest, AForeignSpareIsMovedByTheMembersOffsetOnlyInsideTheDeviceTable)
{
    constexpr u8 SPARE = 5;
    // The members move by first_bay, so the spare's new number would be 8 + 5 = 13 or 28 + 5 = 33.
    // The second lies beyond the device table and must not be used as an index.
    for (u8 first_bay : {8, 28}) {
        SCOPED_TRACE(first_bay);
        with_configuration([&] {
            // The spare is also one of a resident array, so it leaves the imported unit and is placed anew.
            unit_config& resident = put_unit(*global_ris, 0, FT_RAID1, {0, 1});
            insert_drive(0, "SN-R0");
            insert_drive(1, "SN-R1");
            add_spare(resident, SPARE);
            insert_drive(SPARE, "SN-RS");
            u32 moved = first_bay + SPARE;
            // Puts a drive at the spare's new number only where the table has an entry for it.
            if (moved < MAX_DRIVES)
                insert_drive(moved, "SN-FREE");

            foreign_raid5 foreign(0xF0F0'0001, 3, {0, 1, 2});
            add_spare(foreign.image->array_config.units[0].current, SPARE);
            for (u8 index = 0; index < 3; index++) {
                u8 bay = first_bay + index;
                insert_drive(bay, ("SN-F" + std::to_string(index)).c_str());
                candidates()[bay] = {.drive_index = index, .old_position = bay, .image = foreign.image};
                // The answers are not needed here; the check for unit 1 below shows whether the
                // import took place.
                MoveArray(bay, candidates()[bay]);
            }

            ASSERT_TRUE(unit_in_use(1));
            const unit_config& imported = current_layout(1);
            // Number 5 belongs to the resident array's spare, so the imported unit may keep
            // neither its bit nor its state under that number.
            EXPECT_FALSE(imported.spare_bitmap.has(SPARE));
            EXPECT_EQ(imported.unit_drive_state[SPARE], DRIVE_FAILED);
            // The whole bitmap is compared: it holds bit 13 in the first case and is empty in the
            // second, with no stray bit elsewhere.
            drive_bitmap expected{};
            if (moved < MAX_DRIVES)
                expected.set(static_cast<u8>(moved));
            EXPECT_EQ(imported.spare_bitmap, expected);
        });
    }
}

// ---- Spares

TEST_F(MigrationTest, ASpareInAnotherBayIsFoundByItsSerialNumber)
{
    with_configuration([&] {
        unit_config& first = put_unit(*global_ris, 0, FT_RAID5, {0, 1, 2});
        // Shares drives 0 and 1 and the spare with the first unit, and starts behind the first
        // unit's 0x4000 blocks. One moved spare thus has to be changed in two layouts.
        unit_config& second = put_unit(*global_ris, 1, FT_RAID1, {0, 1}, 0x8000);
        add_spare(first, 9);
        add_spare(second, 9);
        ris_device_entry& recorded = global_ris->disk.device[9];
        recorded.flags = RIS_DEVICE_SPARE;
        // The serial number recorded for index 9 is all that links the empty bay to the drive now
        // in bay 12.
        copy_text(recorded.identity, "SN-SPARE");
        for (u8 drive : {0, 1, 2})
            insert_drive(drive, ("SN-" + std::to_string(drive)).c_str());
        // This drive has the lower index and room enough, so a search that took the first suitable
        // drive would choose it over the real spare.
        insert_drive(11, "SN-BLANK", DRIVE_BLOCKS / 2); // blank and large enough, but not the spare
        insert_drive(12, "SN-SPARE");

        std::string log = test::printed_by([&] { EXPECT_TRUE(MoveSpares(candidates(), false)); });
        EXPECT_THAT(log, HasSubstr("MoveSpares: spare drive reassignment triggered"));
        for (const unit_config* layout : {&first, &second}) {
            EXPECT_TRUE(layout->spare_bitmap.has(12));
            EXPECT_FALSE(layout->spare_bitmap.has(9));
            EXPECT_FALSE(layout->spare_bitmap.has(11));
            EXPECT_EQ(layout->unit_drive_state[12], DRIVE_REBUILDING);
            EXPECT_EQ(layout->unit_drive_state[9], DRIVE_FAILED);
        }
        EXPECT_EQ(swapped_cables, SWAPPED_DRIVES_MOVED);
    });
}

TEST_F(MigrationTest, ASpareThatHasBecomeAMemberIsDroppedAndReplaced)
{
    with_configuration([&] {
        unit_config& layout = put_unit(*global_ris, 0, FT_RAID5, {0, 1, 2});
        add_spare(layout, 1);
        // add_spare() set the state to DRIVE_REBUILDING, but drive 1 is a good member. Dropping it
        // as a spare must leave this state alone.
        layout.unit_drive_state[1] = DRIVE_OK;
        for (u8 drive : {0, 1, 2})
            insert_drive(drive, ("SN-" + std::to_string(drive)).c_str());
        // Has exactly the 0x4000 blocks that the unit uses on each drive and is still refused, so
        // a spare needs more than the unit's own share.
        insert_drive(6, "SN-SMALL", 0x4000); // too small for the unit
        insert_drive(5, "SN-BLANK");

        EXPECT_TRUE(MoveSpares(candidates(), false));
        EXPECT_TRUE(layout.spare_bitmap.has(5));
        EXPECT_FALSE(layout.spare_bitmap.has(1));
        EXPECT_FALSE(layout.spare_bitmap.has(6));
        EXPECT_EQ(layout.unit_drive_state[1], DRIVE_OK);
        // Tells this case from a spare that was merely found elsewhere; the general flag for moved
        // drives is set as well.
        EXPECT_EQ(more_swapped_cables, MORE_SWAPPED_SPARE_WAS_MEMBER);
        EXPECT_EQ(swapped_cables, SWAPPED_DRIVES_MOVED);
    });
}

// A unit whose spare is gone finds only a drive too small for it, while a small unit holds a large spare: the large
// spare goes to the unit that needs it, and the small unit takes the small drive.
TEST_F(MigrationTest, AnOversizedSpareIsExchangedForADriveThatOnlyTheSmallUnitCanUse)
{
    with_configuration([&] {
        unit_config& small = put_unit(*global_ris, 0, FT_RAID1, {0, 1});
        unit_config& large = put_unit(*global_ris, 1, FT_RAID1, {2, 3});
        // put_unit() gave this unit 0x4000 blocks per drive like the other one. A mirror of two
        // drives has one drive's worth of data, so both sizes get the same value.
        large.blocks_per_drive = 0x40000;
        large.logical_blocks = 0x40000;
        add_spare(small, 9);
        add_spare(large, 10); // gone
        for (u8 drive : {0, 1, 2, 3})
            insert_drive(drive, ("SN-" + std::to_string(drive)).c_str());
        // With 0x100000 blocks this spare suits both units. Drive 12 has 0x20000, enough for the
        // small unit's 0x4000 but not for the large one's 0x40000, so only an exchange gives both
        // units a spare.
        insert_drive(9, "SN-LARGE", 0x100000);
        insert_drive(12, "SN-SMALL", 0x20000);

        std::string log = test::printed_by([&] { EXPECT_TRUE(MoveSpares(candidates(), false)); });
        // The volume maps in the log have one bit per unit: 0x1 is the small unit 0 and 0x2 the
        // large unit 1.
        EXPECT_THAT(log, HasSubstr("Spare Exchange Attempt: Oversized spare 0x9 of volume map 0x1 released"));
        EXPECT_THAT(log, HasSubstr("   Spare at 0x9 re-assigned to volume map 0x2"));
        EXPECT_THAT(log, HasSubstr("   Spare at 0xC re-assigned to volume map 0x1"));
        EXPECT_TRUE(large.spare_bitmap.has(9));
        EXPECT_FALSE(large.spare_bitmap.has(10));
        EXPECT_TRUE(small.spare_bitmap.has(12));
        EXPECT_FALSE(small.spare_bitmap.has(9));
        EXPECT_EQ(large.unit_drive_state[9], DRIVE_REBUILDING);
        EXPECT_EQ(small.unit_drive_state[12], DRIVE_REBUILDING);
        // After the exchange drive 9 serves the large unit alone, so the small unit no longer
        // counts it as one of its own.
        EXPECT_EQ(small.unit_drive_state[9], DRIVE_FAILED);
    });
}

TEST_F(MigrationTest, AnAbsentSpareIsReplacedUnlessItsUnitsDriveTypeIsUnknown)
{
    // 9 is a drive type that the code does not know. It cannot tell which drives would suit the
    // unit, so it logs this and assigns none.
    for (u8 mix : {u8{MIX_ANY}, u8{9}}) {
        with_configuration([&] {
            unit_config& layout = put_unit(*global_ris, 0, FT_RAID5, {0, 1, 2});
            layout.drive_type_mix = mix;
            add_spare(layout, 7); // absent
            for (u8 drive : {0, 1, 2})
                insert_drive(drive, ("SN-" + std::to_string(drive)).c_str());
            insert_drive(5, "SN-BLANK");
            // Taken after the whole setup, so the comparison below shows any byte that MoveSpares
            // changed.
            const unit_config before = layout;

            std::string log = test::printed_by([&] { EXPECT_EQ(MoveSpares(candidates(), false), mix == MIX_ANY); });
            EXPECT_EQ(log.find("Invalid drive type in logical.") != std::string::npos, mix != MIX_ANY);
            if (mix == MIX_ANY) {
                EXPECT_TRUE(layout.spare_bitmap.has(5));
                EXPECT_FALSE(layout.spare_bitmap.has(7));
            } else {
                EXPECT_EQ(std::memcmp(&layout, &before, sizeof(layout)), 0);
            }
        });
    }
}

// ---- Validation

TEST_F(MigrationTest, AnInconsistentOutcomeDropsTheConfiguration)
{
    // Each entry builds one configuration in global_ris and says whether MoveCleanup has to drop
    // it. The last one is sound and shows that sharing drives is not a clash in itself.
    struct clash {
        const char* name;
        std::function<void()> make;
        bool dropped;
    };
    const std::vector<clash> clashes = {
        {"a drive listed twice",
         [] {
             put_unit(*global_ris, 0, FT_RAID5, {0, 1, 1});
         },
         true},
        {"a member that is its own unit's spare",
         [] {
             add_spare(put_unit(*global_ris, 0, FT_RAID5, {0, 1, 2}), 2);
         },
         true},
        {"a member that is another unit's spare",
         [] {
             put_unit(*global_ris, 0, FT_RAID5, {0, 1, 2});
             // Drive 0 is a member of unit 0 and a spare of unit 1. A rebuild of unit 1 onto it
             // would overwrite unit 0's data.
             add_spare(put_unit(*global_ris, 1, FT_RAID1, {3, 4}), 0);
         },
         true},
        {"two units over the same blocks of a drive",
         [] {
             put_unit(*global_ris, 0, FT_RAID5, {0, 1, 2});
             // Unit 0 covers blocks 0 to 0x3FFF of drive 2, and this one starts at 0x2000, so they
             // share 0x2000 blocks.
             put_unit(*global_ris, 1, FT_RAID1, {2, 3}, 0x2000);
         },
         true},
        {"two units of one array, one behind the other",
         [] {
             put_unit(*global_ris, 0, FT_RAID5, {0, 1, 2});
             // Starts at 0x4000, the first block behind unit 0. Ranges that merely touch are
             // allowed.
             put_unit(*global_ris, 1, FT_RAID5, {0, 1, 2}, 0x4000);
         },
         false},
    };
    for (const clash& c : clashes) {
        SCOPED_TRACE(c.name);
        with_configuration([&] {
            c.make();
            // MoveCleanup answers true when it drops the configuration, and global_ris is then
            // null. No reference into the image may be used after that.
            EXPECT_EQ(MoveCleanup(), c.dropped);
            EXPECT_EQ(global_ris == nullptr, c.dropped);
            EXPECT_EQ((swapped_cables & SWAPPED_INCONSISTENT) != 0, c.dropped);
        });
    }
}

// ---- Boxes

void put_ses_box(u8 index, u64 address, u8 first_bay, u8 bays, u16 expander)
{
    // Fills the entry of a box that is present now, along with the expander device that gives it
    // its address. with_configuration() does not clear sas_enclosure, so a test empties the
    // entries it used.
    enclosure& box = sas_enclosure[index];
    box = {};
    box.in_use = true;
    box.protocol = BOX_SES;
    // Two characters in one number, the first in the high byte. With the box number 1 they are
    // printed as P1E[01].
    box.port_id = '1' << 8 | 'E';
    box.box_on_port = 1;
    box.first_bay_index = first_bay;
    box.distinct_bay_count = bays;
    box.bay_count = bays;
    box.num_expanders = 1;
    box.expander_index[0] = expander;
    PALDeviceInfo& device = pal_device(expander);
    device.present = true;
    device.DevType = DEV_EXPANDER;
    device.active().sas_address = address;
}

// The stored counterpart of put_ses_box(): the box as the configuration remembers it, with the
// same port and box number, so that address, index and bays are what can differ. It writes into
// global_ris and needs a configuration to be set up.
void record_ses_box(u8 index, u64 address, u8 first_bay, u8 bays)
{
    ris_box_entry& entry = global_ris->disk.box[index];
    entry = {};
    // The address is stored as big-endian bytes, whatever the byte order of the processor.
    view_as<be<u64>>(entry.sas_address) = address;
    entry.protocol = BOX_SES;
    entry.flags = RIS_BOX_IN_USE;
    entry.port_id = '1' << 8 | 'E';
    entry.box_on_port = 1;
    entry.first_bay_index = first_bay;
    entry.distinct_bay_count = bays;
}

TEST_F(MigrationTest, ARecordedBoxIsKnownByItsExpandersAddressOrItsEnclosureIdentifier)
{
    struct identity_case {
        const char* name;
        bool persistent_record;   // the entry holds an enclosure identifier
        bool expander_reports_id; // the expander has reported one
        u64 expander_address;
        bool box_id_of_recorded; // the expander's box identifier is the one made from the recorded address
        u8 expanders;
        bool matches;
    };
    const std::vector<identity_case> cases = {
        {"the same first expander", false, false, ADDRESS_A, false, 1, true},
        {"another expander of the same enclosure", false, false, ADDRESS_B, true, 1, true},
        {"another enclosure", false, false, ADDRESS_B, false, 1, false},
        {"a box without expanders", false, false, ADDRESS_A, false, 0, false},
        {"the enclosure identifier", true, true, ADDRESS_B, false, 1, true},
        {"an identifier that the expander never reported", true, false, ADDRESS_A, false, 1, false},
    };
    for (const identity_case& c : cases) {
        SCOPED_TRACE(c.name);
        with_configuration([&] {
            record_ses_box(2, ADDRESS_A, 8, 8);
            ris_box_entry& entry = global_ris->disk.box[2];
            // Added after record_ses_box(), which overwrites the flags. With it the stored address
            // is taken as an enclosure identifier and no longer compared with the expander's own
            // address.
            if (c.persistent_record)
                entry.flags |= RIS_BOX_PERSISTENT_ADDRESS;
            put_ses_box(2, c.expander_address, 8, 8, 28);
            // put_ses_box() recorded one expander. With 0 the box has none to compare, so it
            // cannot match even though device 28 carries the right address.
            sas_enclosure[2].num_expanders = c.expanders;
            PALDeviceInfo& expander = pal_device(28);
            expander.phy_count = 12;
            if (c.expander_reports_id) {
                expander.DevFlags |= DEV_FLAG_ENCLOSURE_ID;
                pal_extension(28).box_id = ADDRESS_A;
            } else if (c.box_id_of_recorded) {
                // The identifier is made from an address and a number of phys, and 12 is also this
                // expander's count. Another expander of the enclosure can so be matched with the
                // recorded address.
                pal_extension(28).box_id = PAL_API_GenerateBoxID(ADDRESS_A, 12);
            }
            EXPECT_EQ(ris_box_id_matches_exp_in_box(&entry, 2), c.matches);
            sas_enclosure[2] = {};
        });
    }
}

TEST_F(MigrationTest, AMovedBoxGivesItsBaysTheirOldPositions)
{
    struct box_case {
        u8 recorded_first_bay;
        bool followed;
    };
    // A stored range beyond the device table is not followed.
    for (box_case c : {box_case{8, true}, box_case{30, false}}) {
        SCOPED_TRACE(c.recorded_first_bay);
        with_configuration([&] {
            record_ses_box(2, ADDRESS_A, c.recorded_first_bay, 8);
            put_ses_box(3, ADDRESS_A, 16, 8, 28);

            GetDriveMoveMapFromBoxMvmnt(candidates());
            for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
                bool moved = c.followed && drive >= 16 && drive < 24;
                // The box is now at bays 16-23, so its drives came from 8 places lower: 16 from 8,
                // 23 from 15. All others keep their own index.
                EXPECT_EQ(candidates()[drive].old_position, moved ? drive - 8 : drive) << int{drive};
            }
            sas_enclosure[3] = {};
        });
    }
}

TEST_F(MigrationTest, AMissingBoxKeepsItsNumbersAndTheBoxInItsPlaceMovesAside)
{
    with_configuration([&] {
        // Box 2 held drives 8-11, of which 8 and 9 carry a unit; another box now has index 2 and bays from 10 on.
        record_ses_box(2, ADDRESS_A, 8, 4);
        // Drives of this unit make the missing box worth keeping: its index and all four of its
        // bays, 8-11, stay reserved for its return.
        put_unit(*global_ris, 0, FT_RAID1, {8, 9});
        // Collides with the missing box twice, by its index 2 and by bays 10 and 11, so it has to
        // give way in both.
        put_ses_box(2, ADDRESS_B, 10, 4, 27);
        for (u8 drive = 10; drive < 14; drive++) {
            insert_drive(drive, ("SN-B" + std::to_string(drive)).c_str());
            drive_params[drive].box_index = 2;
        }
        // The next index to be handed out, so the box that moves aside gets index 3.
        PALMGR.next_box_index = 3;

        std::string log = test::printed_by([&] { HandleMissingBox(candidates()); });

        EXPECT_THAT(log, HasSubstr("Following boxes with configured drives missing:"));
        EXPECT_THAT(log, HasSubstr("  Box 02: P1E[01] D008 - D011"));
        EXPECT_THAT(log, HasSubstr("present boxes and drives moved to accommodate the above!"));
        EXPECT_TRUE(sas_enclosure[3].in_use);
        // Bay 12 is the first behind the reserved range 8-11.
        EXPECT_EQ(sas_enclosure[3].first_bay_index, 12);
        EXPECT_FALSE(sas_enclosure[2].in_use);
        EXPECT_EQ(sas_enclosure[2].active_iom, NO_IO_MODULE);
        EXPECT_GE(PALMGR.next_box_index, 4);
        // Bays 10-13 moved up by 2, so 12 and 13 are both old and new places. The serial numbers
        // show that no record was overwritten before it was copied: bay 12 holds SN-B10 and bay 14
        // holds SN-B12.
        for (u8 drive = 12; drive < 16; drive++) {
            EXPECT_TRUE(drive_params[drive].drive_present);
            EXPECT_EQ(std::string(drive_params[drive].serial_number), "SN-B" + std::to_string(drive - 2));
            EXPECT_EQ(drive_params[drive].box_index, 3);
        }
        EXPECT_FALSE(drive_params[10].drive_present);
        EXPECT_FALSE(drive_params[11].drive_present);

        const persistent_expander* saved = nullptr;
        // Looks for the record that keeps the missing box's numbers under its old index, so that
        // the box can be given the same bays again.
        for (const persistent_expander& record : PAL_FEI) {
            if ((record.flags & FEI_VALID) != 0 && record.box_index == 2)
                saved = &record;
        }
        ASSERT_NE(saved, nullptr);
        EXPECT_EQ(saved->sas_address.get(), ADDRESS_A);
        EXPECT_EQ(saved->flags, FEI_VALID | FEI_PACKED);
        EXPECT_EQ(saved->persistent_index[0], 8);
        EXPECT_EQ(saved->persistent_index[3], 11);
        // The four bays take entries 0 to 3, and 0xFFFF marks an entry without a bay.
        EXPECT_EQ(saved->persistent_index[4], 0xFFFF);
        sas_enclosure[3] = {};
    });
}

TEST_F(MigrationTest, AMissingBoxWithAStoredRangeBeyondTheTableIsNotReserved)
{
    with_configuration([&] {
        // Eight bays from 28 would run to 35, beyond the device table. The range is not used even
        // though drives 28 and 29 carry a unit, and the present box keeps its index and its bays.
        record_ses_box(2, ADDRESS_A, 28, 8);
        put_unit(*global_ris, 0, FT_RAID1, {28, 29});
        put_ses_box(2, ADDRESS_B, 10, 4, 27);

        std::string log = test::printed_by([&] { HandleMissingBox(candidates()); });
        EXPECT_EQ(log.find("Following boxes"), std::string::npos);
        EXPECT_TRUE(sas_enclosure[2].in_use);
        EXPECT_EQ(sas_enclosure[2].first_bay_index, 10);
        sas_enclosure[2] = {};
    });
}

TEST_F(MigrationTest, TheBoxTableNotesAMissingBoxThatHoldsConfiguredDrives)
{
    with_configuration([&] {
        record_ses_box(2, ADDRESS_A, 8, 4);
        record_ses_box(4, ADDRESS_B, 12, 4);
        put_unit(*global_ris, 0, FT_RAID1, {8, 12});
        // Both the live drive record and the stored device entry name the drive's box, and a box
        // that changes its index has to be changed in both.
        for (u8 drive : {8, 12}) {
            drive_params[drive].box_index = drive == 8 ? 2 : 4;
            global_ris->disk.device[drive].box_index = drive_params[drive].box_index;
            global_ris->disk.device[drive].phys_bay_in_box = 1;
        }
        // Box 4's enclosure is now at index 5; box 2's is gone.
        put_ses_box(5, ADDRESS_B, 12, 4, 27);

        EXPECT_TRUE(UpdateBoxMove());
        // Nothing present has address A, and drive 8 is configured, so the entry stays and is
        // marked as missing.
        EXPECT_EQ(global_ris->disk.box[2].flags & RIS_BOX_MISSING, RIS_BOX_MISSING);
        // Box 4 was recognised by its address at index 5, so its old entry is emptied and drive 12
        // is pointed to 5. Drive 8 still names box 2.
        EXPECT_EQ(global_ris->disk.box[4].flags, 0);
        EXPECT_EQ(global_ris->disk.device[12].box_index, 5);
        EXPECT_EQ(drive_params[12].box_index, 5);
        EXPECT_EQ(global_ris->disk.device[8].box_index, 2);
        sas_enclosure[5] = {};
    });
}

} // namespace
