// The device table from inside: where devices land, how a second path and a returning device are recognised, which
// path serves a device, and which ids their boxes get.
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "log/lockup.h"
#include "pal/api.h"
#include "pal/boxes.h"
#include "pal/discovery.h"
#include "pal/manager.h"
#include "pal/queries.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"

namespace test {
namespace {

namespace pal = scripted;

// Handles, not addresses: the back-end names a device by its handle, and drive_behind takes the
// expander's handle to say where a drive hangs.
constexpr u64 FIRST_EXPANDER = 0x200;
constexpr u64 SECOND_EXPANDER = 0x201;
// The low bits are clear so that tests can derive neighbours by adding: + 1 is port B of the same
// drive, + 8 another drive.
constexpr be<u64> DRIVE_ADDRESS = 0x5000'C500'0000'1230;

class PalDeviceTable : public FirmwareTest {};
INSTANTIATE_ON_EVERY_SCHEDULE(PalDeviceTable);

TEST_P(PalDeviceTable, DirectDrivesSitAtTheirPhyAndANewcomerThereReplacesTheOldCopy)
{
    in_kernel([] {
        pal::start(8);
        EXPECT_EQ(PALMGR.NumMgmtDevices, 11);
        EXPECT_EQ(PALMGR.MgmtDeviceStartIndex, 21);

        PALDeviceDesc first = pal::drive_on_phy(3, 0x103);
        // The position of a direct-attached drive is its phy number, and the drive is marked
        // persistent there.
        EXPECT_EQ(PAL_MGR_AddDevice(first), 3U);
        EXPECT_EQ(pal_device(3).DevFlags, DEV_FLAG_DIRECT | DEV_FLAG_TARGET | DEV_FLAG_PERSISTENT);
        EXPECT_EQ(pal_device(3).Path[0].CtlrPhyMap, bit(3));
        EXPECT_EQ(pal_device(3).Path[0].connector, 0); // "1I" holds phys 0 to 3

        PALDeviceDesc newcomer = pal::drive_on_phy(3, 0x113);
        // The same phy with another handle and position 3 taken: the newcomer goes to 8, since the
        // eight phys own 0 to 7, and it lacks the persistent flag for now.
        EXPECT_EQ(PAL_MGR_AddDevice(newcomer), 8U); // the first position behind the direct-attached ones
        EXPECT_EQ(pal_device(8).DevFlags, DEV_FLAG_DIRECT | DEV_FLAG_TARGET);
        EXPECT_TRUE(pal_device(8).is_replacement);
        // The two entries refer to each other: 8 knows that its final position is 3, and 3 knows
        // that its successor waits at 8.
        EXPECT_EQ(pal_device(8).persistent_index, 3);
        EXPECT_TRUE(pal_device(3).DevFlags & DEV_FLAG_SUPERSEDED);
        EXPECT_EQ(pal_device(3).temporary_index, 8);
        // The superseded copy still counts as a device; being replaced does not remove it.
        EXPECT_EQ(PALMGR.device_count, 2);
        EXPECT_GT(pal_device(8).update_stamp, pal_device(3).update_stamp);

        PALDeviceDesc controller = pal::drive_on_phy(0, 0x100, DEV_SELF);
        // The controller itself is not entered by its phy: it gets no position from this call, and
        // position 0 stays free for a drive.
        EXPECT_EQ(PAL_MGR_AddDevice(controller), NO_DEVICE);
        EXPECT_EQ(PALMGR.device_count, 2);
        EXPECT_FALSE(pal_device(0).present);
    });
    EXPECT_TRUE(logged("NumMgmtDevices=8 MgmtDeviceStartIndex=21\n"));
}

TEST_P(PalDeviceTable, ManagementDevicesTakeTheTopPositionsDownToTheirShare)
{
    in_kernel([] {
        pal::start(8);
        std::vector<PALDeviceDesc> expanders;
        // One expander more than there are positions for. The addresses lie 0x100 apart, so that
        // none is taken for a second path of another; the phy of the ninth wraps round to 0.
        for (u64 i = 0; i < 9; i++)
            expanders.push_back(pal::expander(FIRST_EXPANDER + i, pal::EXPANDER_ADDRESS + 0x100 * i, 12, bit(i % 8)));
        for (u32 i = 0; i < 8; i++) {
            // The search runs downwards: the first expander gets 28, the eighth 28 - 7 = 21, which
            // is the start index of the management positions.
            EXPECT_EQ(PAL_MGR_AddDevice(expanders[i]), 28 - i);
            EXPECT_EQ(pal_device(28 - i).DevFlags, DEV_FLAG_EXPANDER);
        }
        EXPECT_EQ(PALMGR.lowest_mgmt_device, 21);
        EXPECT_TRUE(PALMGR.addFlags & MGR_EXPANDER_SEEN);

        // Position 20 is below the share of management positions.
        EXPECT_EQ(PAL_MGR_AddDevice(expanders[8]), NO_DEVICE);
        EXPECT_FALSE(pal_device(20).present);
        // The refusal leaves two traces, a count of dropped devices and a flag in the manager,
        // besides the line in the log.
        EXPECT_EQ(PALMGR.dropped_devices, 1);
        EXPECT_TRUE(PALMGR.flags & MGR_TABLE_OVERFLOW);

        // The same expander reported through another controller phy is a second path, not a new device.
        PALDeviceDesc again = pal::expander(0x2FF, pal::EXPANDER_ADDRESS, 12, bit(5));
        // The address decides, not the handle 0x2FF, which is new. A path needs no position of its
        // own, so it is accepted although the management positions are full.
        EXPECT_EQ(PAL_MGR_AddDevice(again), 28U);
        EXPECT_EQ(pal_device(28).PathsPresent, 0b11);
        // Neither the dropped expander nor the second path adds to the eight.
        EXPECT_EQ(PALMGR.device_count, 8);
    });
    EXPECT_TRUE(logged("Dev Tbl OverFlow: New Device(dev_type=0x5) dropped!\n"));
}

TEST_P(PalDeviceTable, AManagementDeviceStaysAboveTheHighestDriveBehindExpanders)
{
    in_kernel([] {
        pal::start(8);
        // Set by hand, as if a drive already sat at 27. The table is empty, so the expander would
        // take 28, and directly above the highest drive it is refused.
        PALMGR.highest_end_device = 27;
        PALDeviceDesc expander = pal::expander(FIRST_EXPANDER, pal::EXPANDER_ADDRESS, 12, 0x0F);
        EXPECT_EQ(PAL_MGR_AddDevice(expander), NO_DEVICE);

        // With the highest drive at 26 one position lies between them, and the same descriptor now
        // gets 28. The refused attempt has left nothing that would stand in its way.
        PALMGR.highest_end_device = 26;
        EXPECT_EQ(PAL_MGR_AddDevice(expander), 28U);
    });
}

TEST_P(PalDeviceTable, ADriveBehindAnExpanderComesBackToThePositionOfItsPhy)
{
    in_kernel([] {
        pal::start(8);
        pal::plan.at_discovery = {
            pal::expander(FIRST_EXPANDER, pal::EXPANDER_ADDRESS, 12, 0x0F),
            pal::drive_behind(0x302, DRIVE_ADDRESS, FIRST_EXPANDER, 2),
            pal::drive_behind(0x303, DRIVE_ADDRESS + 4, FIRST_EXPANDER, 3),
        };
        EXPECT_EQ(pal::discover(), PAL_OK);
        EXPECT_TRUE(PALMGR.discovery_complete());
        // Positions 0 to 7 belong to the controller's phys, so the two drives get the next ones, 8
        // and 9.
        EXPECT_EQ(PAL_API_DevHandleToIndex(0x302, 0), 8U);
        EXPECT_EQ(PAL_API_DevHandleToIndex(0x303, 0), 9U);
        // The parent is kept as a table position, 28, although the back-end named it by the handle
        // FIRST_EXPANDER.
        EXPECT_EQ(pal_device(8).Path[0].parent, 28);
        EXPECT_EQ(pal_device(8).Path[0].CtlrPhyMap, 0x0FU); // its expander's
        // The expander's entry remembers which position belongs to each of its phys. This is what
        // leads the drive on phy 3 back to 9 further down.
        EXPECT_EQ(pal_device(28).phy_to_index[3], 9);
        EXPECT_EQ(pal_device(CONTROLLER_DEVICE).DevType, DEV_SELF);
        EXPECT_EQ(pal::root().controller_device, CONTROLLER_DEVICE);

        // Both drives go, so that 8 and 9 are free and the position of the returning drive shows
        // whether it was searched for or remembered.
        PAL_MGR_RemoveDevice(8, ALL_PATHS, on_removal::KEEP_IDENTITY);
        PAL_MGR_RemoveDevice(9, ALL_PATHS, on_removal::KEEP_IDENTITY);
        // The expander is the one device counted here; the entry of the controller itself is not
        // included.
        EXPECT_EQ(PALMGR.device_count, 1);

        // A search would give it 8, the first free position.
        PALDeviceDesc back = pal::drive_behind(0x313, DRIVE_ADDRESS + 4, FIRST_EXPANDER, 3);
        // The handle has changed from 0x303 to 0x313, but the expander and the phy are the same,
        // and those name the position.
        EXPECT_EQ(PAL_MGR_AddDevice(back), 9U);
        EXPECT_EQ(pal_device(9).DevFlags, DEV_FLAG_TARGET | DEV_FLAG_PERSISTENT);
        EXPECT_EQ(PALMGR.highest_end_device, 9);
    });
    EXPECT_TRUE(logged("Starting protocol device 0 scan device...\n"));
    EXPECT_TRUE(logged("PASSED: Protocol device 0 scan device\n"));
}

TEST_P(PalDeviceTable, DiscoveryFailsWithTheBackEndAndSkipsADisabledAdapter)
{
    in_kernel([] {
        pal::start(8);
        pal::plan.answer(pal::slot::ScanDevice) = PAL_FAILED;
        // The failure of the back-end is passed on to the caller, and the discovery does not count
        // as complete.
        EXPECT_EQ(pal::discover(), PAL_FAILED);
        EXPECT_FALSE(PALMGR.discovery_complete());

        PAL_API_DisableDiscovery(0);
        // The script still answers with a failure, so the good result shows that the disabled
        // adapter was not asked. The single ScanDevice call below is the one from the first
        // attempt.
        EXPECT_EQ(pal::discover(), PAL_OK);
        EXPECT_TRUE(PALMGR.discovery_complete());
        EXPECT_EQ(pal::calls_of(pal::slot::ScanDevice).size(), 1U);
    });
    EXPECT_TRUE(logged("FAILED: Protocol device 0 scan device\n"));
    EXPECT_TRUE(logged("Discovery disabled on protocol device 0\n"));
}

// A dual-port drive behind the two expanders of one box: port B is recognised as a second path.
class PalMultiPath : public PalDeviceTable {
protected:
    // Six descriptors that make four devices: the expanders land at 28 and 27, the drives at 8 and
    // 9. Each drive is reported twice, with port A behind the first expander and port B behind the
    // second, on the same phy number and with an address one higher. The expanders hang on
    // different halves of the controller's phys, 0x0F and 0xF0, so the phy map tells the two paths
    // apart.
    static void add_two_domains()
    {
        pal::start(8);
        pal::plan.at_discovery = {
            pal::expander(FIRST_EXPANDER, pal::EXPANDER_ADDRESS, 12, 0x0F),
            pal::expander(SECOND_EXPANDER, pal::EXPANDER_ADDRESS + 0x100, 12, 0xF0),
            pal::drive_behind(0x400, DRIVE_ADDRESS, FIRST_EXPANDER, 4),
            pal::drive_behind(0x401, DRIVE_ADDRESS + 1, SECOND_EXPANDER, 4, 2, true),
            pal::drive_behind(0x410, DRIVE_ADDRESS + 8, FIRST_EXPANDER, 5),
            pal::drive_behind(0x411, DRIVE_ADDRESS + 9, SECOND_EXPANDER, 5, 2, true),
        };
        EXPECT_EQ(pal::discover(), PAL_OK);
    }
};
INSTANTIATE_ON_EVERY_SCHEDULE(PalMultiPath);

TEST_P(PalMultiPath, PortBOfADualPortDriveIsASecondPathAndDevicesTakeTurnsOnThePaths)
{
    in_kernel([] {
        add_two_domains();
        EXPECT_EQ(PALMGR.device_count, 4);
        for (u32 drive : {8, 9}) {
            const PALDeviceInfo& device = pal_device(drive);
            // Path 0 runs through the first expander and path 1 through the second, in the order
            // in which they were reported.
            EXPECT_EQ(device.path_count, 2);
            EXPECT_EQ(device.Path[0].parent, 28);
            EXPECT_EQ(device.Path[1].parent, 27);
            EXPECT_EQ(device.Path[1].CtlrPhyMap, 0xF0U);
        }
        // The rotation is shared: the first drive got path 1, the next one path 0.
        EXPECT_EQ(pal_device(8).active_path, 1);
        EXPECT_EQ(pal_device(9).active_path, 0);

        u32 position = NO_DEVICE;
        // The path is the return value, and the position comes back through the reference. It
        // starts as NO_DEVICE so that the check below proves it was filled in.
        EXPECT_EQ(PAL_API_DevHandleToPath(0x401, 0, position), 1);
        EXPECT_EQ(position, 8U);
        u64 handle = 0;
        EXPECT_EQ(PAL_API_GetDeviceHandle(8, handle), PAL_OK);
        // Of the two handles of the drive, 0x400 and 0x401, the caller gets that of the active
        // path.
        EXPECT_EQ(handle, 0x401U);

        // Without its path 1, the drive is served on path 0, and the handle of path 1 leads nowhere.
        PAL_MGR_RemoveDevice(8, 1, on_removal::KEEP_IDENTITY);
        EXPECT_EQ(pal_device(8).active_path, 0);
        // A bit for each path, so 0b10 is path 1. The other handle, 0x400, still finds the drive.
        EXPECT_EQ(pal_device(8).PathsFailed, 0b10);
        EXPECT_EQ(PAL_API_DevHandleToIndex(0x401, 0), NO_DEVICE);
        EXPECT_EQ(PAL_API_DevHandleToIndex(0x400, 0), 8U);
        // Nothing sits at position 10. The output is overwritten with NO_HANDLE, so that a caller
        // who ignores the result does not go on with the old handle.
        EXPECT_EQ(PAL_API_GetDeviceHandle(10, handle), PAL_NO_SUCH_DEVICE);
        EXPECT_EQ(handle, NO_HANDLE);
    });
}

TEST_P(PalMultiPath, AFifthPathIsIgnored)
{
    in_kernel([] {
        add_two_domains();
        // The expander has one path from the discovery. Three more with the same address but new
        // handles bring it to four, which is the limit.
        for (u64 handle : {0x500, 0x501, 0x502}) {
            PALDeviceDesc path = pal::expander(handle, pal::EXPANDER_ADDRESS, 12, 0x0F);
            EXPECT_EQ(PAL_MGR_AddDevice(path), 28U);
        }
        EXPECT_EQ(pal_device(28).path_count, 4);
        // Called directly to see the answer for the path itself. The fifth is refused, the four
        // others stay as they are, and a flag records it.
        EXPECT_EQ(PAL_MGR_AddDevicePath(28, pal::expander(0x503, pal::EXPANDER_ADDRESS, 12, 0x0F)), NO_PATH);
        EXPECT_EQ(pal_device(28).path_count, 4);
        EXPECT_TRUE(PALMGR.flags & MGR_TOO_MANY_PATHS);
    });
}

TEST_P(PalMultiPath, ASataDriveThatChangesPathsIsResetOnTheOldOne)
{
    in_kernel([] {
        add_two_domains();
        PALMGR.flags |= MGR_ZONING; // else only a persistent position could name the drive's second path
        PALDeviceDesc port_a = pal::drive_behind(0x600, DRIVE_ADDRESS + 0x20, FIRST_EXPANDER, 6, 2, false, DEV_SATA);
        PALDeviceDesc port_b = pal::drive_behind(0x601, DRIVE_ADDRESS + 0x21, SECOND_EXPANDER, 6, 2, true, DEV_SATA);
        // The third drive of the table. With one path there is nothing to change over from, so no
        // reset is sent yet.
        u32 drive = PAL_MGR_AddDevice(port_a);
        EXPECT_EQ(pal::calls_of(pal::slot::ResetDevice).size(), 0U);
        // The shared rotation gave path 1 to drive 8 and path 0 to drive 9, so it is at path 1
        // again. The drive was served on path 0 until now, and that change calls for the reset.
        EXPECT_EQ(PAL_MGR_AddDevice(port_b), drive);
        EXPECT_EQ(pal_device(drive).active_path, 1);
        // The reset goes to 0x600, the handle of the path that is given up, and not to 0x601,
        // which now serves the drive.
        EXPECT_EQ(pal::calls_of(pal::slot::ResetDevice), (std::vector<pal::call>{{pal::slot::ResetDevice, 0x600, 0}}));
        EXPECT_TRUE(pal_device(drive).DevState & DEV_STATE_RESET_PENDING);
        // Remembered while the reset is pending, because the active path no longer says where it
        // was sent.
        EXPECT_EQ(pal_device(drive).reset_path, 0);
    });
}

TEST_P(PalMultiPath, ASataDriveWhoseResetOnAnAffiliationChangeCannotBeSentLocksUp)
{
    // Run without in_kernel because the run is meant to end in a lockup, and the test has to
    // examine the outcome.
    sim::Outcome outcome = kernel().run([] {
        add_two_domains();
        PALMGR.flags |= MGR_ZONING;
        PALDeviceDesc port_a = pal::drive_behind(0x600, DRIVE_ADDRESS + 0x20, FIRST_EXPANDER, 6, 2, false, DEV_SATA);
        PALDeviceDesc port_b = pal::drive_behind(0x601, DRIVE_ADDRESS + 0x21, SECOND_EXPANDER, 6, 2, true, DEV_SATA);
        u32 drive = PAL_MGR_AddDevice(port_a);
        // Appears as cmds=1 in the log line checked below.
        pdd[drive].outstanding = 1;
        // The failure is arranged between the two adds: the first needs no reset, so it is the
        // second that meets it.
        pal::plan.answer(pal::slot::ResetDevice) = PAL_FAILED;
        PAL_MGR_AddDevice(port_b);
    });
    EXPECT_TRUE(ended_in(outcome, sim::Outcome::Lockup));
    EXPECT_EQ(current_lockup_code, LU_SMGR_RESET_TARGET_ERROR);
    // D010 is the position behind the two drives at 8 and 9.
    EXPECT_TRUE(logged("SATA D010 reset failed on affiliation change, cmds=1, locking up\n"));
}

TEST(PalBoxId, ClearsTheLowBitsOfTheAddressByThePhyCount)
{
    // The low byte is 0xFF, so each cleared bit shows in the result.
    constexpr u64 address = 0x5000'C500'1234'56FF;
    // Pairs of phy count and block size, mostly taken at both ends of a range. The size is a power
    // of two above the phy count, and the box id is the address rounded down to it: for 24 phys
    // the size is 64, and 0x56FF becomes 0x56C0.
    const std::vector<std::pair<u32, u64>> masks = {
        {0, 2},   {1, 2},   {2, 4},   {3, 4},   {4, 8},    {7, 8},    {8, 16},   {12, 16},
        {15, 16}, {16, 64}, {24, 64}, {31, 64}, {32, 128}, {63, 128}, {64, 256}, {127, 256},
    };
    for (auto [phys, mask] : masks)
        EXPECT_EQ(PAL_API_GenerateBoxID(address, phys), address & ~(mask - 1)) << phys << " phys";
    // 127 phys is the last count with a mask. From 128 on there is no box id, and the result is 0.
    EXPECT_EQ(PAL_API_GenerateBoxID(address, 128), 0U);
    EXPECT_EQ(PAL_API_GenerateBoxID(address, 255), 0U);
}

TEST_P(PalDeviceTable, AnExpanderTakesItsEnclosureIdAsBoxIdOnlyWhenItIsNearItsAddress)
{
    in_kernel([] {
        pal::start(8);
        PALDeviceDesc near = pal::expander(FIRST_EXPANDER, 0x5000'1111'2222'3300, 24, 0x0F);
        // Differs from the address in the low byte alone, so it counts as near. Rounding the
        // address would give 0x...3300 instead, so the check below can tell the two sources apart.
        near.enclosure_id = 0x5000'1111'2222'33FE;
        PALDeviceDesc far = pal::expander(SECOND_EXPANDER, 0x5000'1111'2222'44FF, 24, 0xF0);
        // Differs in the upper digits as well, so it is not used. The box id is then made from the
        // address: 24 phys clear six bits, and 0x44FF becomes 0x44C0.
        far.enclosure_id = 0x5000'9999'2222'4400;
        // Two disabled phys with different roles: 5 keeps the role from pal::expander, 6 is one
        // that leads to another expander. Phy 7 stays untouched for comparison.
        far.link_rate[5] = PHY_RATE_DISABLED;
        far.phy_role[6] = PHY_ROLE_IN;
        far.link_rate[6] = PHY_RATE_DISABLED;
        EXPECT_EQ(PAL_MGR_AddDevice(near), 28U);
        EXPECT_EQ(PAL_MGR_AddDevice(far), 27U);
        EXPECT_EQ(pal_extension(28).box_id, 0x5000'1111'2222'33FEU);
        EXPECT_EQ(pal_extension(27).box_id, 0x5000'1111'2222'44C0U);
        // A disabled phy without an expander behind it is marked as such.
        EXPECT_EQ(pal_extension(27).phy_role[5], PHY_ROLE_DISABLED);
        EXPECT_EQ(pal_extension(27).phy_role[6], PHY_ROLE_IN);
        EXPECT_EQ(pal_extension(27).phy_role[7], PHY_ROLE_BAY);
    });
}

TEST_P(PalDeviceTable, AdapterOperationsThatTheBackEndLacksAreRefused)
{
    in_kernel([] {
        pal::start(8);
        // A missing operation comes back as an error code and not as a lockup or a jump through an
        // empty entry. The codes differ: the dump reports a plain failure, the others say
        // unsupported.
        EXPECT_EQ(PAL_API_ResetPort(0, 0), PAL_UNSUPPORTED);
        EXPECT_EQ(PAL_API_DumpAdapterInfo(0), PAL_FAILED);
        EXPECT_EQ(PAL_API_ShutdownAdapter(0), PAL_UNSUPPORTED);
        EXPECT_EQ(PAL_API_EnableAdapter(1), PAL_UNSUPPORTED);
        EXPECT_EQ(PAL_LISR(0, PAL_LEGACY_QUEUE), 0U);
    });
}

TEST_P(PalDeviceTable, APredictedFailureReportedOnAPathMarksItsDrive)
{
    in_kernel([] {
        pal::start(8);
        pal::plan.at_discovery = {pal::drive_on_phy(3, 0x103)};
        EXPECT_EQ(pal::discover(), PAL_OK);
        // The right code, 0x5D, but with sense key 6. The key counts too, so the drive is not
        // marked.
        PAL_API_AccelPath_Notify(0x103, {.response_code = 0x70, .key = 0x06, .asc = 0x5D, .ascq = 0x10}, 0);
        EXPECT_FALSE(drive_params[3].predictive_failure_detected);
        // No device has this handle. The notice is passed over, and the next one, for a known
        // handle, is still handled.
        PAL_API_AccelPath_Notify(0x999, {.response_code = 0x70, .key = 0x01, .asc = 0x5D, .ascq = 0x10}, 0);
        PAL_API_AccelPath_Notify(0x103, {.response_code = 0x70, .key = 0x01, .asc = 0x5D, .ascq = 0x10}, 0);
        EXPECT_TRUE(drive_params[3].predictive_failure_detected);
        // The qualifier is kept with the mark, so that it can be reported later which kind of
        // failure was predicted.
        EXPECT_EQ(drive_params[3].predictive_failure_ascq, 0x10);
    });
}

} // namespace
} // namespace test
