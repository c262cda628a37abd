// Freezes that spread from an expander: a broadcast over a tree of expanders, lost and regained links, and a device
// with two paths that moves its I/O off a frozen one.
#include "cli/values.h"
#include "os/section.h"
#include "pal/event.h"
#include "pal/freeze.h"
#include "pal/manager.h"
#include "pal/phys.h"
#include "pal/queries.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"

namespace test {
namespace {

namespace pal = scripted;

// Constants without a type suffix of their own here are fixed by the order of build_tree():
// expanders take positions downwards from 28, drives take them upwards from 8. Reordering the plan
// there shifts these numbers.
constexpr u64 TOP = 0x200;   // at 28, on connector 1I
constexpr u64 BELOW = 0x201; // at 27, on phy 8 of TOP
constexpr u64 OTHER = 0x202; // at 26, on connector 2I
constexpr u32 DRIVE = 8;     // on phy 2 of TOP
constexpr u32 DEEPER = 9;    // on phy 1 of BELOW
constexpr u32 WIDE = 10;     // on phys 3 and 4 of TOP
constexpr u32 DUAL = 11;     // on phy 6 of TOP and of OTHER
constexpr u8 EXPANDER_LINK = 8;
// Base address from which build_tree() derives the other drives. DUAL uses the offsets 0x30 and
// 0x31, one for each of its two ports.
constexpr be<u64> DRIVE_ADDRESS = 0x5000'C500'0000'1230;

// Builds the tree that the tests here start from and checks its layout before they use it. It
// calls pal::start() itself, so a test calls it once, first, inside in_kernel().
void build_tree()
{
    pal::start(8);
    PALDeviceDesc top = pal::expander(TOP, pal::EXPANDER_ADDRESS, 12, 0x0F);
    // Phy 8 leads on to BELOW, so its role is set to outward rather than bay. The starting rate of
    // 3G matters too: the speed shift test raises it to 6G and looks for both values in the log.
    top.phy_role[EXPANDER_LINK] = PHY_ROLE_OUT;
    top.link_rate[EXPANDER_LINK] = PHY_RATE_3G;
    PALDeviceDesc wide = pal::drive_behind(0x303, DRIVE_ADDRESS + 0x10, TOP, 3);
    // A second phy on the same path, not a second path. That is why WIDE is expected to have a
    // path_count of 1 although two phys of TOP lead to it.
    wide.parent_phys.set(4);
    pal::plan.at_discovery = {
        top,
        pal::expander_behind(BELOW, pal::EXPANDER_ADDRESS + 0x100, 12, TOP, EXPANDER_LINK, 2),
        pal::expander(OTHER, pal::EXPANDER_ADDRESS + 0x200, 12, 0xF0),
        pal::drive_behind(0x302, DRIVE_ADDRESS, TOP, 2),
        pal::drive_behind(0x310, DRIVE_ADDRESS + 0x20, BELOW, 1, 3),
        wide,
        pal::drive_behind(0x306, DRIVE_ADDRESS + 0x30, TOP, 6),
        pal::drive_behind(0x406, DRIVE_ADDRESS + 0x31, OTHER, 6, 2, true),
    };
    // The tests address devices by position, so a layout other than the one the constants assume
    // shows up here and not as a puzzling failure later.
    EXPECT_EQ(pal::discover(), PAL_OK);
    EXPECT_EQ(PAL_API_DevHandleToIndex(BELOW, 0), 27U);
    EXPECT_EQ(PAL_API_DevHandleToIndex(OTHER, 0), 26U);
    EXPECT_EQ(pal_device(DEEPER).active().parent, 27);
    EXPECT_EQ(pal_device(WIDE).path_count, 1);
    EXPECT_EQ(pal_device(DUAL).path_count, 2);
}

// Looks at the frozen bit alone. The reasons for a freeze are kept apart in extDevState, and the
// tests check them separately.
bool frozen(u32 position)
{
    return (pal_device(position).DevState & DEV_STATE_FROZEN) != 0;
}

void broadcast(u64 expander, bool starts)
{
    PAL_MGR_SetEvent({.type = PAL_EVENT_BROADCAST, .adapter = 0, .handle = expander, .broadcast_starts = starts});
}

// The default role suits a phy with a drive on it. A report about the link between two expanders
// has to pass PHY_ROLE_OUT, as the speed shift test does.
void report_phy(u64 expander, u8 phy, u8 rate, u8 role = PHY_ROLE_BAY)
{
    PAL_API_UpdateExpanderPhyStatus(0, expander,
                                    {.phy = phy, .link_rate = rate, .report = PHY_REPORT_UPDATE, .role = role});
}

class PalFreezes : public FirmwareTest {};
INSTANTIATE_ON_EVERY_SCHEDULE(PalFreezes);

TEST_P(PalFreezes, ABroadcastHaltsTheWholeTreeBehindAnExpanderAndItsEndResumesIt)
{
    in_kernel([] {
        build_tree();
        broadcast(TOP, true);
        // DEEPER sits two levels down, behind 27, so finding it here shows that the freeze passes
        // through an inner expander. DUAL is left out because it has another way.
        for (u32 position : {28U, 27U, DRIVE, DEEPER, WIDE}) {
            EXPECT_TRUE(frozen(position)) << position;
            // Compared for equality, not as a bit test: being frozen by the parent must be the
            // sole reason recorded, even for TOP, which started the broadcast.
            EXPECT_EQ(pal_device(position).extDevState, DEV_FROZEN_BY_PARENT) << position;
        }
        // The path carries its own mark of a halted parent, besides the state of the device. For a
        // device with two paths the marks can differ.
        EXPECT_TRUE(pal_device(DRIVE).active().parent_frozen);
        EXPECT_FALSE(frozen(26));
        // Its other path does not run through the expander that halts.
        EXPECT_FALSE(frozen(DUAL));
        EXPECT_EQ(pal_device(DUAL).active().parent, 26);

        broadcast(TOP, false);
        // DUAL is in this list although it never froze: the end of the broadcast must leave no
        // trace on it either.
        for (u32 position : {28U, 27U, DRIVE, DEEPER, WIDE, DUAL}) {
            EXPECT_EQ(pal_device(position).DevState, 0) << position;
            EXPECT_EQ(pal_device(position).extDevState, 0U) << position;
        }
        EXPECT_FALSE(pal_device(DRIVE).active().parent_frozen);
        // The manager counts frozen devices. Each device that froze must be taken off again, so an
        // unbalanced freeze and resume would leave a remainder here.
        EXPECT_EQ(PALMGR.frozen_devices, 0U);
    });
    // The wording depends on the device: 28 enters RF mode itself, 27 reports that of its parent,
    // and the drives 8 and 9 speak of a freeze.
    for (const char* line :
         {"D028 entering RF mode - halting IO\n", "D008 parent entering freeze - halting IO\n",
          "D027 parent entering RF mode - halting IO\n", "D009 parent entering freeze - halting IO\n",
          "D028 exiting RF mode - resuming IO\n", "D008 parent exiting freeze - resuming IO\n",
          "D027 parent exiting RF mode - resuming IO\n", "D009 parent exiting freeze - resuming IO\n"})
        EXPECT_TRUE(logged(line)) << line;
}

TEST_P(PalFreezes, TheConsoleStartsABroadcastOnlyForAnExpanderAndOnlyInsideTheSection)
{
    in_kernel([] {
        build_tree();
        // Puts the two command words in front, so that the count and the array have the shape of a
        // console line, and holds the section during the call. The last call of this test leaves
        // out the guard on purpose.
        auto command = [](std::vector<const char*> words) {
            words.insert(words.begin(), {"test", "broadcast"});
            section_guard guard;
            cli_test_broadcast_expander(static_cast<u32>(words.size()), words.data());
        };
        // Three commands that must not start anything: position 31 with no start value, position
        // 8, which holds a drive, and no arguments at all.
        command({"exp=31"});
        command({"exp=8", "start=1"});
        command({});
        EXPECT_FALSE(frozen(28));
        command({"exp=28", "start=1"});
        EXPECT_TRUE(frozen(28));

        // Called without a section_guard, the command is turned down with the message about thread
        // context, and 28 stays as the command before left it.
        const char* words[] = {"test", "broadcast", "exp=28"};
        cli_test_broadcast_expander(3, words);
        EXPECT_TRUE(frozen(28));
    });
    EXPECT_TRUE(logged("Usage: test broadcast exp=<expander idx> start=<0/1>\n"));
    EXPECT_TRUE(logged("invalid expander index - check 'show devices' output for valid indices.\n"));
    EXPECT_TRUE(logged("This command not allowed in thread context\n"));
}

TEST_P(PalFreezes, ADriveIsFrozenWhileItsLastLinkIsDown)
{
    in_kernel([] {
        build_tree();
        // DRIVE hangs on phy 2 of TOP alone, so losing this phy takes its last link.
        report_phy(TOP, 2, PHY_RATE_UNKNOWN);
        EXPECT_TRUE(frozen(DRIVE));
        EXPECT_EQ(pal_device(DRIVE).extDevState, DEV_FROZEN_BY_LINK);

        report_phy(TOP, 2, PHY_RATE_6G);
        EXPECT_EQ(pal_device(DRIVE).DevState, 0);
        EXPECT_EQ(pal_device(DRIVE).extDevState, 0U);
        // The returning link lifts the freeze, but the expander still remembers that phy 2 has
        // changed.
        EXPECT_TRUE(pal_extension(28).changed_phys.has(2));

        // A wide port keeps going on its other phy.
        report_phy(TOP, 3, PHY_RATE_DISABLED);
        EXPECT_FALSE(frozen(WIDE));
        // Phy 3 is already down, so this takes the second of the two links, and only now does the
        // drive freeze.
        report_phy(TOP, 4, PHY_RATE_DISABLED);
        EXPECT_TRUE(frozen(WIDE));

        // Reports of unknown expanders or phys change nothing.
        report_phy(0x999, 2, PHY_RATE_UNKNOWN);
        report_phy(TOP, 12, PHY_RATE_UNKNOWN);
        report_phy(0x302, 0, PHY_RATE_UNKNOWN);
        EXPECT_EQ(pal_device(DRIVE).DevState, 0);
    });
}

TEST_P(PalFreezes, AnExpanderLinkThatChangesSpeedIsOnlyLogged)
{
    in_kernel([] {
        build_tree();
        report_phy(TOP, EXPANDER_LINK, PHY_RATE_6G, PHY_ROLE_OUT);
        EXPECT_EQ(pal_device(28).link_rate[EXPANDER_LINK], PHY_RATE_6G);
        EXPECT_FALSE(frozen(27));
        // Unlike the link of a drive that went down and came back, a mere change of speed between
        // expanders is not noted as a changed phy.
        EXPECT_FALSE(pal_extension(28).changed_phys.has(EXPANDER_LINK));
    });
    // The rates appear as raw values: 0x9 is the 3G set in build_tree() and 0xA the 6G reported
    // here.
    EXPECT_TRUE(logged("D028 phy 08 speed shift. prev=0x9, new=0xA\n"));
}

TEST_P(PalFreezes, AControllerPhyKeepsItsRateAndWhetherItIsUp)
{
    in_kernel([] {
        build_tree();
        PAL_API_UpdateAdapterPhyStatus(0, 5, PHY_RATE_3G);
        EXPECT_EQ(PALMGR.link_rate[5], PHY_RATE_3G);
        EXPECT_TRUE(PALMGR.active_phys & bit(5));
        // The adapter also notes that the phy has come up, separately from the manager's mask of
        // active phys, which drops the bit again when the phy is disabled.
        EXPECT_TRUE(pal::root().phys_come_up & bit(5));
        PAL_API_UpdateAdapterPhyStatus(0, 5, PHY_RATE_DISABLED);
        EXPECT_FALSE(PALMGR.active_phys & bit(5));
        // The report names adapter 1, so it must not mark phy 6 in the manager's mask.
        PAL_API_UpdateAdapterPhyStatus(1, 6, PHY_RATE_3G);
        PAL_API_UpdateAdapterPhyStatus(0, 24, PHY_RATE_3G);
        EXPECT_FALSE(PALMGR.active_phys & bit(6));
    });
}

TEST_P(PalFreezes, ADeviceWithTwoPathsMovesOffAFrozenParentAndResumesWhenOneIsFree)
{
    in_kernel([] {
        build_tree();
        PALDeviceInfo& dual = pal_device(DUAL);
        // Chosen by hand so that the freeze of TOP strikes the path in use and forces a move,
        // whichever path discovery left active.
        dual.active_path = 0; // through TOP
        PAL_API_ExpanderForceIoFreeze(0, TOP, DEV_FROZEN_BY_PARENT);
        EXPECT_EQ(dual.active_path, 1);
        EXPECT_FALSE(frozen(DUAL));

        // With both parents frozen it has nowhere to go.
        PAL_API_ExpanderForceIoFreeze(0, OTHER, DEV_FROZEN_BY_PARENT);
        EXPECT_TRUE(frozen(DUAL));

        // Path 1 is still blocked by OTHER, so the device can resume only by moving back to path
        // 0. Lifting the freeze of OTHER first would not show this move.
        PAL_API_ExpanderForceIoUnFreeze(0, TOP);
        EXPECT_EQ(dual.active_path, 0);
        EXPECT_FALSE(frozen(DUAL)) << "its path through TOP is free again";

        // The device already runs through TOP, so this changes only the mark on path 1. Both marks
        // and the count must then be clear.
        PAL_API_ExpanderForceIoUnFreeze(0, OTHER);
        EXPECT_FALSE(frozen(DUAL));
        EXPECT_FALSE(dual.Path[0].parent_frozen);
        EXPECT_FALSE(dual.Path[1].parent_frozen);
        EXPECT_EQ(PALMGR.frozen_devices, 0U);
    });
}

} // namespace
} // namespace test
