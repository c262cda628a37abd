// Positions that outlive their devices: the bays of an expander, what is remembered of an expander that has gone, and
// the moves that give a device that comes back its old position.
#include "core/drive_params.h"
#include "pal/manager.h"
#include "pal/positions.h"
#include "pal/queries.h"
#include "platform/string.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"

namespace test {
namespace {

namespace pal = scripted;

constexpr u64 EXPANDER = 0x200;
// Positions are handed out per bay, so an expander of this size uses up five at a time: 8 to 12
// for the first one, after which the next free position is 13.
constexpr u8 BAYS = 5; // phys 0 to 4; phy 5 leads on to another expander

// Makes an expander of six phys whose last one leads outwards and so gets no bay position. Handle
// and address are separate arguments because a returning expander keeps its address under a new
// handle.
PALDeviceDesc small_expander(u64 handle, be<u64> address = pal::EXPANDER_ADDRESS)
{
    PALDeviceDesc description = pal::expander(handle, address, BAYS + 1, 0x0F);
    description.phy_role[BAYS] = PHY_ROLE_OUT;
    return description;
}

// Two direct drives at 3 and 4 are there from the start.
void start_after_discovery()
{
    pal::start(8);
    pal::plan.at_discovery = {pal::drive_on_phy(3, 0x103), pal::drive_on_phy(4, 0x104)};
    EXPECT_EQ(pal::discover(), PAL_OK);
}

// Copies one entry more than there are bays, so that comparisons also cover the outward phy, which
// must hold LINK_TO_NOTHING.
std::vector<u16> bay_positions(u32 expander)
{
    const u16* map = pal_extension(expander).persistent_index;
    return std::vector<u16>(map, map + BAYS + 1);
}

class PalPositions : public FirmwareTest {};
INSTANTIATE_ON_EVERY_SCHEDULE(PalPositions);

TEST_P(PalPositions, AnExpanderThatComesBackGetsTheBayPositionsItHad)
{
    in_kernel([] {
        start_after_discovery();
        PALDeviceDesc first = small_expander(EXPANDER);
        EXPECT_EQ(PAL_MGR_AddDevice(first), 28U);
        EXPECT_EQ(bay_positions(28), (std::vector<u16>{8, 9, 10, 11, 12, LINK_TO_NOTHING}));
        EXPECT_EQ(pal_extension(28).bay_count, BAYS);
        EXPECT_EQ(PALMGR.next_expander_position, 13);

        // Changed by hand before saving, so that the value 5 found after the return can only have
        // come from the record.
        pal_extension(28).box_index = 5;
        // The record has to be saved while the expander is still present, since it is made from
        // the data at position 28. It lands in the first slot, as the table is empty.
        PAL_API_SavePersistentExpInfo(28);
        EXPECT_TRUE(PAL_FEI[0].flags & FEI_VALID);
        PAL_MGR_RemoveDevice(28, ALL_PATHS, on_removal::KEEP_IDENTITY);

        // Same address, new handle: 0x210 in place of 0x200. The record must therefore be found by
        // something other than the handle.
        PALDeviceDesc again = small_expander(0x210);
        EXPECT_EQ(PAL_MGR_AddDevice(again), 28U);
        EXPECT_TRUE(pal_device(28).DevFlags & DEV_FLAG_PERSISTENT);
        EXPECT_EQ(bay_positions(28), (std::vector<u16>{8, 9, 10, 11, 12, LINK_TO_NOTHING}));
        EXPECT_EQ(pal_extension(28).box_index, 5);
        EXPECT_FALSE(PAL_FEI[0].flags & FEI_VALID) << "a record serves once";
        // Restoring the bays takes no fresh positions. Had the expander been given new ones, the
        // counter would have moved on by five to 18.
        EXPECT_EQ(PALMGR.next_expander_position, 13);
    });
}

TEST_P(PalPositions, ARememberedBayThatAPresentDriveHoldsNowMakesTheRecordWorthless)
{
    in_kernel([] {
        start_after_discovery();
        PALDeviceDesc first = small_expander(EXPANDER);
        PAL_MGR_AddDevice(first);
        PAL_API_SavePersistentExpInfo(28);
        PAL_MGR_RemoveDevice(28, ALL_PATHS, on_removal::KEEP_IDENTITY);
        // Bay 1 was remembered as position 9. Position 4 belongs to a direct drive that is
        // present, so the record now contradicts the table.
        PAL_FEI[0].persistent_index[1] = 4;

        PALDeviceDesc again = small_expander(0x210);
        PAL_MGR_AddDevice(again);
        // One clash spoils the whole record: all five bays move to new positions from 13 on, not
        // just bay 1. The record is used up all the same.
        EXPECT_EQ(bay_positions(28), (std::vector<u16>{13, 14, 15, 16, 17, LINK_TO_NOTHING}));
        EXPECT_FALSE(PAL_FEI[0].flags & FEI_VALID);
    });
}

TEST_P(PalPositions, TheSecondExpanderOfADualDomainBoxSharesItsMirrorsBays)
{
    in_kernel([] {
        start_after_discovery();
        PALDeviceDesc first = small_expander(EXPANDER);
        PALDeviceDesc mirror = small_expander(0x201, pal::EXPANDER_ADDRESS + 1); // the same box id
        // The mirror hangs on controller phys 4 to 7, while the first expander uses phys 0 to 3,
        // so the two do not share a port.
        mirror.parent_phys.words[0] = 0xF0;
        EXPECT_EQ(PAL_MGR_AddDevice(first), 28U);
        EXPECT_EQ(PAL_MGR_AddDevice(mirror), 27U);
        EXPECT_EQ(PAL_API_GetMirrorExpIndex(27), 28U);
        EXPECT_EQ(bay_positions(27), bay_positions(28));
        // Sharing uses up nothing: the counter stays where the five bays of the first expander
        // left it.
        EXPECT_EQ(PALMGR.next_expander_position, 13);

        // Behind either, a drive in bay 2 takes the bay's position.
        PALDeviceDesc drive = pal::drive_behind(0x402, 0x5000'C500'0000'4000, 0x201, 2);
        // Bay 2 is the third entry of 8, 9, 10, 11, 12, hence position 10, even though the drive
        // was found behind the mirror.
        EXPECT_EQ(PAL_MGR_AddDevice(drive), 10U);
        EXPECT_EQ(pal_device(10).DevFlags, DEV_FLAG_TARGET | DEV_FLAG_PERSISTENT);
    });
}

TEST_P(PalPositions, TheOldestRecordGivesWayWhenAllAreInUse)
{
    in_kernel([] {
        pal::start(8);
        // Fills the table directly, with update stamps from 100 to 163, so that the choice depends
        // on these values alone.
        for (u32 i = 0; i < 64; i++)
            PAL_FEI[i] = {.sas_address = i, .update_stamp = 100 + i, .flags = FEI_VALID};
        // Two records are equally old. The one at the lower index, 17, has to win over 40.
        PAL_FEI[17].update_stamp = 5;
        PAL_FEI[40].update_stamp = 5;
        EXPECT_EQ(&next_persistent_expander(), &PAL_FEI[17]);
        // An unused slot goes before any record in use, however old: 30 is chosen although its
        // stamp of 130 is far newer than the 5 at 17.
        PAL_FEI[30].flags = 0;
        EXPECT_EQ(&next_persistent_expander(), &PAL_FEI[30]);
    });
}

TEST_P(PalPositions, AHotAddedDriveMovesToTheFreePositionOfItsBayOrElseOfItsSerialNumber)
{
    in_kernel([] {
        start_after_discovery();
        // Phy 9 is beyond the direct-attached positions, so the drive lands at the first free one.
        PALDeviceDesc drive = pal::drive_on_phy(9, 0x109);
        EXPECT_EQ(PAL_MGR_AddDevice(drive), 8U);
        drive_params[8].box_index = 2;
        drive_params[8].phys_bay_in_box = 3;
        drive_params[15].box_index = 2;
        drive_params[15].phys_bay_in_box = 3;
        // A decoy with box and bay swapped. Matching only one of the numbers, or mixing them up,
        // would pick 14 instead of 15.
        drive_params[14].box_index = 3;
        drive_params[14].phys_bay_in_box = 2;

        EXPECT_EQ(PAL_MGR_MoveHotAddedDevToPersistentPos(8), 15U);
        // The handle must lead to the new position after the move, and the old one must be
        // emptied, including its bay number, or the same bay would be claimed twice.
        EXPECT_EQ(PAL_API_DevHandleToIndex(0x109, 0), 15U);
        EXPECT_EQ(drive_params[15].phys_bay_in_box, 3);
        EXPECT_FALSE(pal_device(8).present);
        EXPECT_EQ(pal_device(8).DevType, DEV_FORGOTTEN);
        EXPECT_EQ(drive_params[8].phys_bay_in_box, 0);
        // A move does not change the count: the two direct drives and the one that was added.
        EXPECT_EQ(PALMGR.device_count, 3);

        // Without a bay, the serial number decides.
        drive_params[15].phys_bay_in_box = 0;
        vmk_Memcpy(drive_params[15].serial_number, "SERIAL-15", 9);
        vmk_Memcpy(drive_params[20].serial_number, "SERIAL-15", 9);
        EXPECT_EQ(PAL_MGR_MoveHotAddedDevToPersistentPos(15), 20U);
        EXPECT_EQ(PALMGR.device_count, 3);

        // One that sits at its own position stays.
        EXPECT_EQ(PAL_MGR_MoveHotAddedDevToPersistentPos(3), 3U);
    });
}

TEST_P(PalPositions, AfterDiscoveryManagementDevicesCloseUpAndDrivesTakeTheirBays)
{
    in_kernel([] {
        // Discovery is not run here. The devices are added by hand, so that the move further down
        // is the step that completes it.
        pal::start(8);
        PALDeviceDesc top = pal::expander(EXPANDER, pal::EXPANDER_ADDRESS, 12, 0x0F);
        PALDeviceDesc gone = pal::expander(0x201, pal::EXPANDER_ADDRESS + 0x100, 12, 0xF0);
        PALDeviceDesc other = pal::expander(0x202, pal::EXPANDER_ADDRESS + 0x200, 12, 0xF0);
        PALDeviceDesc first = pal::drive_behind(0x300, 0x5000'C500'0000'3000, EXPANDER, 0);
        PALDeviceDesc second = pal::drive_behind(0x301, 0x5000'C500'0000'3010, EXPANDER, 1);
        for (PALDeviceDesc* description : {&top, &gone, &other, &first, &second})
            PAL_MGR_AddDevice(*description);
        // The expanders were added in the order 28, 27, 26. The gap made next is at 27, so the
        // test makes sense only if this one starts at 26; the assertion leaves the lambda
        // otherwise.
        ASSERT_EQ(PAL_API_DevHandleToIndex(0x202, 0), 26U);
        // Forgetting the identity frees position 27 entirely, which lets the expander at 26 move
        // up into it.
        PAL_MGR_RemoveDevice(27, ALL_PATHS, on_removal::FORGET_IDENTITY);

        PAL_MGR_MoveDiscoveredDevToPersistentPos();
        EXPECT_TRUE(PALMGR.discovery_complete());
        EXPECT_EQ(PAL_API_DevHandleToIndex(EXPANDER, 0), 28U);
        EXPECT_EQ(PAL_API_DevHandleToIndex(0x202, 0), 27U);
        EXPECT_FALSE(pal_device(26).present);
        EXPECT_EQ(PAL_API_DevHandleToIndex(0x300, 0), 8U);
        EXPECT_EQ(PAL_API_DevHandleToIndex(0x301, 0), 9U);
        EXPECT_TRUE(pal_device(8).DevFlags & DEV_FLAG_PERSISTENT);
        // The links in both directions must fit the final positions: the drive names its parent,
        // and the expander's phy 1 names the drive at 9.
        EXPECT_EQ(pal_device(8).active().parent, 28);
        EXPECT_EQ(pal_device(28).phy_to_index[1], 9);
        // Two expanders and two drives remain of the five devices added.
        EXPECT_EQ(PALMGR.device_count, 4);
    });
}

} // namespace
} // namespace test
