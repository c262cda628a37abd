// Surface analysis from inside: which unit it takes when, how it walks a pass stretch by stretch, what the end of a
// pass records, and how a first write, a restart, a re-initialisation and a forced completion change its course. The
// RAID level is a recorder that answers as a test tells it, so that each stretch handed to it can be seen.
#include "bkgnd/surface.h"
#include "bmic/surface_commands.h"
#include "core/completion.h"
#include "core/drive_params.h"
#include "os/clock.h"
#include "os/section.h"
#include "os/timer.h"
#include "parse/event.h"
#include "platform/cpu.h"
#include "raid/raid_api.h"
#include "resource/io_path.h"
#include "resource/logical_request.h"
#include "resource/memory_pools.h"
#include "ris/ris.h"
#include "tests/support/inside/firmware_fixture.h"
#include "wire/bmic_surface.h"

#include <gmock/gmock.h>

#include <vector>

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

// Units begin at this block of their drives, not at 0, so a position counted from the unit's start
// cannot pass for one counted from the drive's.
constexpr u64 OFFSET = 1000;
// Twelve hours in clock ticks: 43,200 seconds at 100 ticks each.
constexpr u32 HALF_A_DAY = 4'320'000;

// One call of the level's surface iteration. The blocks are drive blocks, so they include OFFSET.
// The defaulted comparison lets the matchers compare whole records.
struct stretch {
    u8 unit;
    u64 block;
    u32 count;
    bool operator==(const stretch&) const = default;
};

// Used by the matchers when they report a mismatch, for instance "U3 1128+128". The unit is
// widened to int because a u8 would be printed as a character.
std::ostream& operator<<(std::ostream& out, const stretch& s)
{
    return out << "U" << int(s.unit) << " " << s.block << "+" << s.count;
}

// A global, because the level's entry is a plain function that cannot carry a test's state. It
// outlives each test, so SetUp empties it, as do the tests that loop over cases.
std::vector<stretch> seen;
// The highest u64 stands for no unreadable block: no end of a stretch lies above it, so the check
// in record_stretch fails for every stretch.
u64 unreadable_block = ~u64{0};

// Stands in for the level's check of one stretch. It records the call, then fails if the
// unreadable block lies in the half-open range from block to block + count. With 1003 unreadable,
// 1000+8 and 1003+1 fail, while 1004+1 succeeds.
u32 record_stretch(u8 unit, u64 block, u32 count)
{
    seen.push_back({unit, block, count});
    return block <= unreadable_block && unreadable_block < block + count ? SURFACE_STRETCH_FAILED : 0;
}

// The storage that SetUp puts behind drive_params and global_ris; the layouts, the delay and the
// event log are set and read through the firmware's own pointers.
drive_parameters drives[MAX_DRIVES];
ris_image image;

// Overwrites the unit's layout with a healthy, initialised one at its first block and returns it,
// so that a test changes just what it is about. With the default sizes a whole pass is a single
// stretch of 128 blocks, so one step is one pass.
unit_config& make_unit(u8 unit, u64 blocks_per_drive = 128, u16 strip = 128, u8 ft_mode = FT_RAID5)
{
    unit_config& layout = current_layout(unit);
    layout = {};
    layout.volume_state = VOLUME_OK;
    layout.ft_mode = ft_mode;
    layout.physical_drive_count = 3;
    // Units whose numbers end in the same digit share drives: 3 and 13 both get 9, 10 and 11. This
    // keeps the drive numbers below 30 for any unit.
    for (u8 i = 0; i < 3; i++)
        layout.drive_list[i] = static_cast<u8>(3 * (unit % 10) + i);
    layout.distribution_factor = strip;
    layout.drive_offset = OFFSET;
    layout.blocks_per_drive = blocks_per_drive;
    layout.surface_block = OFFSET;
    // Initialised unless a test clears it. Such a unit is passed over in sweep 0, so a test that
    // wants it at once calls skip_first_sweep or sets the sweep itself.
    layout.surface_flags = SURFACE_INIT_COMPLETE;
    return layout;
}

// The units in the order of their stretches, with repeats; a pass of several stretches lists its
// unit several times.
std::vector<u8> units_seen()
{
    std::vector<u8> units;
    units.reserve(seen.size());
    for (const stretch& s : seen)
        units.push_back(s.unit);
    return units;
}

// The kinds of the events stored since the test began, as class/subclass/detail and the first data word.
std::vector<std::array<u32, 4>> stored_events()
{
    std::vector<std::array<u32, 4>> kinds;
    for (u32 i = 0; i < image.event_log.count; i++) {
        const ris_event_entry& entry = image.event_log.entries[i];
        kinds.push_back({entry.event_class, entry.subclass, entry.detail, entry.data[0]});
    }
    return kinds;
}

// Drives the analysis by hand: each call of surface_analysis is one step, and the recorder shows
// what the step handed to the level. The state is global, so SetUp brings it back to a fresh start
// before each test.
class SurfaceAnalysis : public test::FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        seen.clear();
        unreadable_block = ~u64{0};
        // The pools, the configuration and the event notifier are set up before the restart, which
        // thus finds a complete, empty configuration.
        in_kernel([] {
            test::start_memory_pools();
            drive_params = drives;
            global_ris = &image;
            init_empty_ris(image);
            init_event_notifier();
            // Both levels used for scanned units go to the same recorder. A test may put another
            // function here, since the next SetUp sets the entries again.
            raid_api[FT_RAID5].surface_iteration = record_stretch;
            raid_api[FT_RAID1].surface_iteration = record_stretch;
            surface_restart();
        });
    }

    // Without it the firmware's clock stands still, which most of these tests rely on.
    static void start_clock()
    {
        // The callback is empty: the timer is there to make the clock advance, not to do work of
        // its own.
        OS_timer_create(
            &master, MASTER_TIMER_NAME, [](void*) {}, nullptr, TICKS_PER_SECOND);
    }

    static void stop_clock()
    {
        tmr_running = false;
        OS_master_timer_delete();
    }

    // Static, because the timer must still exist after start_clock has returned, until stop_clock
    // deletes the master timer.
    static inline os_timer master{};

    // A selection of the unit as long ago as that.
    static void selected_ticks_ago(u8 unit, u32 ticks)
    {
        // The clock may stand lower than the ticks taken off. The unsigned subtraction then wraps
        // round, and the same arithmetic gives the right age when the stored time is taken from
        // the clock again.
        surface_analysis_state.selected_time[unit] = OS_time_get() - ticks;
    }

    // Initialised units are first taken in the second sweep after a restart.
    static void skip_first_sweep() { surface_analysis_state.sweep = 1; }

    // Steps until `count` stretches have been handed to the level, or a bound is reached.
    static void steps_until_seen(size_t count)
    {
        // The bound keeps a test from hanging when no unit is eligible; the expectations that
        // follow then fail instead.
        for (u32 step = 0; step < 1000 && seen.size() < count; step++)
            surface_analysis();
    }
};

INSTANTIATE_ON_EVERY_SCHEDULE(SurfaceAnalysis);

// Units 5, 7, 9, 11 are each kept out by one property: waiting for a write, analysis switched off,
// RAID 0, degraded. None of them may turn up in any of the lists below.
TEST_P(SurfaceAnalysis, SweepsInitialiseAndRepairFirstThenScanEachUnitThenRescanOnlyUnitsThatAreNotQuiet)
{
    in_kernel([] {
        make_unit(0);
        make_unit(3).surface_flags = 0; // never initialised
        make_unit(5).waiting_first_write = 1;
        make_unit(7).cv_ctl = CV_NO_SURFACE_ANALYSIS;
        make_unit(9, 128, 128, FT_RAID0);
        make_unit(11).volume_state = VOLUME_DEGRADED;
        make_unit(13).surface_flags = SURFACE_INIT_COMPLETE | SURFACE_INCONSISTENCY_FOUND | SURFACE_REPAIR_REQUESTED;
        make_unit(15).surface_flags = SURFACE_INIT_COMPLETE | SURFACE_INCONSISTENCY_FOUND | SURFACE_REPAIR_REQUESTED;
        // Overrules the repair request on a unit that is already initialised, so sweep 0 passes
        // over unit 15, unlike unit 13, and sweep 1 takes it as an ordinary unit.
        current_layout(15).cv_ctl = CV_NO_REPAIR_ONCE_INITIALIZED;
        make_unit(17).cv_ctl = CV_NEVER_REPAIR;
        current_layout(17).surface_flags = 0; // scanned like any other, and never initialised

        // Sweep 0 takes only the unit due for initialisation and the one due for repair; each pass is one stretch.
        // Sweep 1 takes every eligible unit not yet scanned, once, and a call goes on into the next sweep.
        for (u32 step = 0; step < 5; step++)
            surface_analysis();
        // 3 and 13 come from sweep 0; 0, 15 and 17 follow in sweep 1, where 3 and 13 are not
        // repeated because they have been scanned since the restart.
        EXPECT_THAT(units_seen(), ElementsAre(3, 13, 0, 15, 17));
        EXPECT_EQ(surface_analysis_state.sweep, 1);
        // Sweeps 2 and 3: quiet units wait 12 hours from their last selection.
        surface_analysis();
        // 64 is one past the last unit number: the step looked through the units and found none to
        // take.
        EXPECT_EQ(surface_analysis_state.current_unit, 64);
        EXPECT_EQ(surface_analysis_state.first_pass, 0);
        EXPECT_EQ(surface_analysis_state.sweep, 2);
        // One tick short of twelve hours, so the next step still takes nothing, though it does
        // move on to sweep 3. The loop further down adds the missing tick, and then all five are
        // due.
        for (u8 unit : {0, 3, 13, 15, 17})
            selected_ticks_ago(unit, HALF_A_DAY - 1);
        surface_analysis();
        EXPECT_EQ(surface_analysis_state.sweep, 3);
        EXPECT_EQ(seen.size(), 5u);
        for (u8 unit : {0, 3, 13, 15, 17})
            selected_ticks_ago(unit, HALF_A_DAY);
        for (u32 step = 0; step < 5; step++)
            surface_analysis();
        EXPECT_THAT(units_seen(), ElementsAre(3, 13, 0, 15, 17, 0, 3, 13, 15, 17));
        EXPECT_EQ(surface_analysis_state.sweep, 2); // a wrap at 3 gives 2

        // A delay of ten seconds or less makes no unit quiet: they are taken again at once.
        global_ris->ctlr.surface_delay = 100;
        // The delay is in tenths of a second, so 100 is ten seconds, the highest value at which
        // the units no longer count as quiet. Their last selection was just now, yet they are
        // taken.
        seen.clear();
        for (u32 step = 0; step < 5; step++)
            surface_analysis();
        EXPECT_THAT(units_seen(), ElementsAre(0, 3, 13, 15, 17));
        EXPECT_EQ(surface_analysis_state.sweep, 3);
    });
}

// At this delay no unit is quiet, so the mix alone decides. Unit 1, with mix 3, is taken again at
// every step; unit 0, with mix 5, is taken once and then waits until its last selection is twelve
// hours old.
TEST_P(SurfaceAnalysis, UnitsOfDriveMixesFourToSixWaitHalfADayEvenWhenNotQuiet)
{
    in_kernel([] {
        global_ris->ctlr.surface_delay = 100;
        make_unit(0).drive_type_mix = 5;
        make_unit(1).drive_type_mix = 3;
        // Both units are initialised, so the first step runs through sweep 0 without a stretch and
        // takes unit 0 in sweep 1; the second takes unit 1.
        steps_until_seen(2);
        for (u32 step = 0; step < 6; step++)
            surface_analysis();
        EXPECT_THAT(units_seen(), ElementsAre(0, 1, 1, 1, 1, 1, 1, 1));
        selected_ticks_ago(0, HALF_A_DAY);
        surface_analysis();
        EXPECT_EQ(seen.back().unit, 0);
    });
}

// One pass and the stretches expected of it, with starts counted from the unit's first block. The
// sweep picks the direction for an initialised unit: 1 walks upwards, 3 downwards.
struct walk_case {
    const char* name;
    u64 blocks_per_drive;
    u8 sweep; // at the start of the pass
    std::vector<u64> starts;
    std::vector<u32> counts;
};

// Stretches keep to multiples of the step in both directions. 1000 blocks are 7 times 128 plus
// 104, so the short stretch starts at 896: it is the last one upwards and the first one downwards.
// 1024 blocks divide evenly and have none.
TEST_P(SurfaceAnalysis, APassWalksUpOrDownInStretchesOfTheStepAndEndsAtTheLastOne)
{
    const walk_case cases[] = {
        {"upwards, a short stretch at the end",
         1000,
         1,
         {0, 128, 256, 384, 512, 640, 768, 896},
         {128, 128, 128, 128, 128, 128, 128, 104}},
        {"upwards, ending exactly at the end", 512, 1, {0, 128, 256, 384}, {128, 128, 128, 128}},
        {"downwards, the short stretch first",
         1000,
         3,
         {896, 768, 640, 512, 384, 256, 128, 0},
         {104, 128, 128, 128, 128, 128, 128, 128}},
        {"downwards, whole stretches",
         1024,
         3,
         {896, 768, 640, 512, 384, 256, 128, 0},
         {128, 128, 128, 128, 128, 128, 128, 128}},
    };
    for (const walk_case& c : cases) {
        in_kernel([&] {
            seen.clear();
            surface_restart();
            make_unit(0, c.blocks_per_drive);
            surface_analysis_state.sweep = c.sweep;
            // The first step selects the unit and hands over its first stretch, so the running
            // flag means something only after it. The limit of 20 lies above the longest case, 8
            // stretches, and ends a pass that would not stop.
            do
                surface_analysis();
            while (surface_analysis_running && seen.size() < 20);
            std::vector<u64> starts;
            std::vector<u32> counts;
            for (const stretch& s : seen) {
                starts.push_back(s.block - OFFSET);
                counts.push_back(s.count);
            }
            EXPECT_EQ(starts, c.starts) << c.name;
            EXPECT_EQ(counts, c.counts) << c.name;
            // In either direction the finished pass leaves the position at the first block, not
            // where the last stretch ended.
            EXPECT_EQ(current_layout(0).surface_block, OFFSET) << c.name;
            EXPECT_EQ(current_layout(0).surface_pass_count, 1u) << c.name;
        });
    }
}

// A strip that does not fit is halved: with 1 MiB a strip of 256 stays whole and 384 becomes 192;
// with 512 KiB 256 becomes 128; with 256 KiB 100 becomes 50.
TEST_P(SurfaceAnalysis, AStretchIsAStripOrTheLargestPartOfOneThatTheBufferMemoryHolds)
{
    struct {
        u16 strip;
        u32 xrram;
        u32 step;
    } const cases[] = {
        {256, 1 << 20, 256}, {256, 512 << 10, 128}, {384, 1 << 20, 192}, {100, 256 << 10, 50}, {7, 1 << 20, 7},
    };
    for (const auto& c : cases) {
        in_kernel([&] {
            seen.clear();
            surface_restart();
            skip_first_sweep();
            XRRAM_SZ = c.xrram;
            // 4096 blocks are more than any step here, so the end of the unit does not shorten the
            // stretch being measured.
            make_unit(0, 4096, c.strip);
            surface_analysis();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].count, c.step) << "strip " << c.strip << ", XRRAM " << c.xrram;
        });
    }
}

// One step makes nine calls: the whole stretch, then each of its eight blocks, including those
// behind the unreadable one. The second failure, on the single block 1003, neither ends the step
// nor stops the pass.
TEST_P(SurfaceAnalysis, AStretchThatFailsIsHandedOverAgainBlockByBlock)
{
    in_kernel([] {
        skip_first_sweep();
        make_unit(0, 256, 8);
        unreadable_block = OFFSET + 3;
        surface_analysis();
        std::vector<stretch> expected = {{0, OFFSET, 8}};
        for (u64 k = 0; k < 8; k++)
            expected.push_back({0, OFFSET + k, 1});
        EXPECT_THAT(seen, ElementsAreArray(expected));
        // The pass goes on with the next stretch.
        surface_analysis();
        EXPECT_EQ(seen.back(), (stretch{0, OFFSET + 8, 8}));
    });
}

TEST_P(SurfaceAnalysis, APositionOutsideTheUnitStartsTheStretchAtTheFirstBlock)
{
    // The unit covers 1000 to 1511. The positions are the block just before it, 999, the first one
    // behind it, 1512, and one far beyond.
    for (const u64 position : {OFFSET - 1, OFFSET + 512, OFFSET + 9999}) {
        in_kernel([&] {
            seen.clear();
            surface_restart();
            skip_first_sweep();
            make_unit(0, 512).surface_block = position;
            surface_analysis();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].block, OFFSET) << position;
        });
    }
}

TEST_P(SurfaceAnalysis, TheEndOfAnInitialisingPassRecordsItLogsItAndSavesAtOnce)
{
    in_kernel([] {
        start_clock();
        // 384 blocks are three stretches: two steps leave the pass running, and the third ends it.
        unit_config& layout = make_unit(2, 384);
        // Without SURFACE_INIT_COMPLETE the unit is due in sweep 0. The two marks set here must be
        // gone after the pass, leaving the completion flag alone.
        layout.surface_flags = SURFACE_INIT_FORCED | SURFACE_BAD_BLOCKS_REPORTED;
        layout.controller_resets = 4;
        layout.surface_pass_count = 6;
        surface_analysis();
        EXPECT_TRUE(surface_analysis_running);
        EXPECT_EQ(surface_analysis_state.first_pass, 1);
        EXPECT_EQ(layout.surface_block, OFFSET + 128);
        surface_analysis();
        // The pass began at its selection; it ends 90 seconds later.
        while (OS_time_get() - surface_analysis_state.pass_start_time < 90 * TICKS_PER_SECOND)
            OS_sleep(1);
        const u32 before_end = OS_time_get();
        // Cleared right before the last step, so that the request found afterwards can come from
        // nothing but the end of the pass.
        save_ris_needed = false;
        surface_analysis();

        EXPECT_FALSE(surface_analysis_running);
        EXPECT_EQ(layout.surface_block, OFFSET);
        EXPECT_EQ(layout.surface_pass_count, 7u);
        EXPECT_EQ(layout.controller_resets, 0u);
        EXPECT_EQ(layout.surface_pass_time, 90u);
        EXPECT_EQ(layout.surface_flags, SURFACE_INIT_COMPLETE);
        EXPECT_GE(surface_analysis_state.last_pass_time, before_end);
        // The save was asked for at the end; from this context it is left to the background task.
        EXPECT_TRUE(save_ris_needed);
        EXPECT_GE(last_save_ris_time, before_end);
        // Detail 2 reports that the mark of unreadable blocks was cleared, detail 0 that the
        // initialisation is complete. The last number is the unit, which happens to be 2 as well.
        EXPECT_THAT(stored_events(), ElementsAre(std::array<u32, 4>{5, 2, 2, 2}, std::array<u32, 4>{5, 2, 0, 2}));
        stop_clock();
    });
}

TEST_P(SurfaceAnalysis, APassThatMetUnreadableBlocksKeepsTheirMarkAndTheNextCleanPassClearsIt)
{
    in_kernel([] {
        skip_first_sweep();
        unit_config& layout = make_unit(0);
        // The level marks a stretch that it could not read.
        raid_api[FT_RAID5].surface_iteration = [](u8 unit, u64, u32) -> u32 {
            current_layout(unit).surface_flags |= SURFACE_BAD_BLOCKS_REPORTED | SURFACE_BAD_BLOCKS_THIS_PASS;
            return 0;
        };
        surface_analysis();
        EXPECT_EQ(layout.surface_flags & SURFACE_BAD_BLOCKS_REPORTED, SURFACE_BAD_BLOCKS_REPORTED);
        raid_api[FT_RAID5].surface_iteration = record_stretch;
        global_ris->ctlr.surface_delay = 1; // rescanned at once in the next sweep
        surface_analysis();
        // The first pass went to the marking function, which records nothing, so the one stretch
        // seen belongs to the clean second pass.
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_EQ(layout.surface_flags & (SURFACE_BAD_BLOCKS_REPORTED | SURFACE_BAD_BLOCKS_THIS_PASS), 0);
        EXPECT_THAT(stored_events(), ElementsAre(std::array<u32, 4>{5, 2, 2, 0}));
    });
}

// A write is announced without a unit number: the notification looks for waiting units itself. It
// clears the wait of unit 4 but leaves the failed unit 6 and the write-protected unit 8 as they
// are.
TEST_P(SurfaceAnalysis, AUnitWaitsForItsFirstWriteWhichRestartsTheAnalysis)
{
    in_kernel([] {
        unit_config& waiting = make_unit(4);
        waiting.surface_flags = 0;
        waiting.waiting_first_write = 1;
        unit_config& failed = make_unit(6);
        failed.volume_state = VOLUME_FAILED;
        failed.waiting_first_write = 1;
        unit_config& untracked = make_unit(8);
        untracked.cv_ctl = CV_WRITE_PROTECTED;
        untracked.waiting_first_write = 1;

        surface_analysis();
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(surface_analysis_state.current_unit, 64);

        surface_notify_write_occurred();
        EXPECT_EQ(waiting.waiting_first_write, 0);
        EXPECT_EQ(failed.waiting_first_write, 1);
        EXPECT_EQ(untracked.waiting_first_write, 1);
        // The notification just leaves a request; the analysis state changes when the next step
        // picks it up.
        EXPECT_EQ(surface_trigger_restart, 1u);

        // The restart happens at the next step, which begins at unit 0 in a new first sweep and initialises unit 4.
        surface_analysis();
        EXPECT_EQ(surface_trigger_restart, 0u);
        EXPECT_THAT(units_seen(), ElementsAre(4));
        EXPECT_EQ(surface_analysis_state.sweep, 0);
        EXPECT_EQ(surface_analysis_state.first_pass, 1);

        // Once no unit waits any more, a write asks for nothing.
        waiting.waiting_first_write = 0;
        // Units 6 and 8 still have their wait set, yet they do not count as waiting here, so no
        // restart is asked for.
        surface_notify_write_occurred();
        EXPECT_EQ(surface_trigger_restart, 0u);
    });
}

// The selection, the direction and the record of scanned units belong to the analysis and are
// lost. The position belongs to the unit's layout and survives, which lets the initialisation go
// on at 1384 after three stretches of 128.
TEST_P(SurfaceAnalysis, ARestartForgetsThePassButAnInitialisationResumesFromItsSavedPosition)
{
    in_kernel([] {
        start_clock();
        unit_config& layout = make_unit(1, 1024);
        layout.surface_flags = 0;
        steps_until_seen(3);
        EXPECT_EQ(layout.surface_block, OFFSET + 384);

        // Moves the clock away from 0; otherwise the comparison of last_pass_time with the time
        // before the restart would hold even if the restart had not set it.
        OS_sleep(10);
        const u32 before = OS_time_get();
        surface_restart();
        EXPECT_FALSE(surface_analysis_running);
        // 255 means that no unit has been chosen since the restart, as opposed to 64, which a
        // search without a result leaves behind.
        EXPECT_EQ(surface_analysis_state.current_unit, 255);
        EXPECT_EQ(surface_analysis_state.first_pass, 1);
        EXPECT_GE(surface_analysis_state.last_pass_time, before);
        EXPECT_GT(before, 0u);
        stop_clock();
        EXPECT_EQ(surface_analysis_state.scanned[1], 0);

        surface_analysis();
        EXPECT_EQ(seen.back(), (stretch{1, OFFSET + 384, 128}));
    });
}

TEST_P(SurfaceAnalysis, AReinitialisationStopsThePassAndTheNextPassInitialisesUpwardsFromTheFirstBlock)
{
    in_kernel([] {
        unit_config& layout = make_unit(0, 1024);
        surface_analysis_state.sweep = 3; // the sweep that walks initialised units downwards
        surface_analysis();
        EXPECT_EQ(surface_analysis_state.ascending, 0);
        // Downwards the first stretch was 896+128, and the position already names the start of the
        // next one, 128 lower.
        EXPECT_EQ(layout.surface_block, OFFSET + 768);

        surface_reinitialize(layout);
        surface_analysis();
        EXPECT_FALSE(surface_analysis_running);
        EXPECT_EQ(layout.surface_block, OFFSET);
        EXPECT_EQ(layout.cv_ctl & CV_REINITIALIZE, 0);
        EXPECT_EQ(layout.surface_flags & SURFACE_INIT_COMPLETE, 0);
        // The step that meets the request ends the pass and hands nothing to the level; the
        // initialisation begins with a later selection.
        EXPECT_EQ(seen.size(), 1u);

        // Also when the request meets a unit that is marked initialised again meanwhile, in the downward sweep.
        layout.cv_ctl |= CV_REINITIALIZE;
        layout.surface_flags |= SURFACE_INIT_COMPLETE;
        // Sweep 3 would take an initialised unit downwards. The request must win over both the
        // sweep and the completion flag, so the pass goes upwards from the first block as an
        // initialising one.
        surface_restart();
        surface_analysis_state.sweep = 3;
        surface_analysis();
        EXPECT_EQ(surface_analysis_state.ascending, 1);
        EXPECT_EQ(surface_analysis_state.first_pass, 1);
        EXPECT_EQ(seen.back(), (stretch{0, OFFSET, 128}));
    });
}

TEST_P(SurfaceAnalysis, AUnitThatLeavesOkLosesItsPass)
{
    in_kernel([] {
        skip_first_sweep();
        unit_config& layout = make_unit(0, 1024);
        surface_analysis();
        layout.volume_state = VOLUME_DEGRADED;
        // The state is looked at again before each stretch. The pass is dropped without another
        // call to the level, the position goes back to the first block, and the pass is not
        // counted.
        surface_analysis();
        EXPECT_FALSE(surface_analysis_running);
        EXPECT_EQ(layout.surface_block, OFFSET);
        EXPECT_EQ(layout.surface_pass_count, 0u);
        EXPECT_EQ(seen.size(), 1u);
    });
}

TEST_P(SurfaceAnalysis, ForcingCompletionMarksAUnitInitialisedOnceAndLeavesUnusedUnitsAlone)
{
    in_kernel([] {
        make_unit(0).surface_flags = 0;
        make_unit(2).surface_flags = 0;
        // The second call finds the flag set and stores no event, and so does the call for all
        // units below: the log holds one event with detail 6 for each of units 0 and 2.
        surface_scan_force_complete_for_logical(0);
        surface_scan_force_complete_for_logical(0);
        EXPECT_EQ(current_layout(0).surface_flags, SURFACE_INIT_COMPLETE);
        EXPECT_EQ(current_layout(2).surface_flags, 0);
        surface_force_scan_complete();
        EXPECT_EQ(current_layout(2).surface_flags, SURFACE_INIT_COMPLETE);
        EXPECT_EQ(current_layout(1).surface_flags, 0); // unused
        EXPECT_THAT(stored_events(), ElementsAre(std::array<u32, 4>{5, 2, 6, 0}, std::array<u32, 4>{5, 2, 6, 2}));
    });
    EXPECT_TRUE(logged("Surface analysis INIT_COMPLETE bit has been FORCED, U02"));
}

TEST_P(SurfaceAnalysis, AFlushIsNotedOnlyWhenItMeetsTheRowUnderCheck)
{
    in_kernel([] {
        skip_first_sweep();
        make_unit(0, 1024);
        surface_analysis();
        // Set by hand after a step has started the pass: the row under check now covers 640 to
        // 895. A flush of 608+32 ends just before it, 609+32 reaches its first block, 895 is its
        // last block and 896 lies behind it. Unit 1 does not count, whatever its blocks.
        surface_analysis_state.stretch_block = 640;
        surface_analysis_state.stretch_length = 256;
        const struct {
            u8 unit;
            u64 block;
            u32 count;
            u8 noted;
        } cases[] = {{0, 608, 32, 0}, {0, 609, 32, 1}, {0, 895, 32, 1}, {0, 896, 32, 0}, {1, 700, 32, 0}};
        for (const auto& c : cases) {
            surface_analysis_state.dirt_cleared = 0;
            notify_new_dirt_cleared(c.unit, c.block, c.count);
            EXPECT_EQ(surface_analysis_state.dirt_cleared, c.noted) << c.block;
        }
        // The same kind of flush would meet the row, but without a running pass there is nothing
        // to note.
        surface_analysis_running = false;
        notify_new_dirt_cleared(0, 700, 32);
        EXPECT_EQ(surface_analysis_state.dirt_cleared, 0);
    });
}

// ---- The report of SENSE_SURFACE

callback_result ignore_completion(void* /*argument*/, u8 /*status*/)
{
    return CALLBACK_DONE;
}

// Runs the command as a host request with one buffer. It is answered within the call, so the
// helper completes the request itself afterwards, and the caller gets a copy of the reply.
surface_status_reply sense_surface()
{
    static surface_status_reply reply;
    // The buffer is static and still holds the last report; clearing it keeps old values from
    // passing for new ones.
    reply = {};
    logical_request& request = alloc_logical_request();
    request.sg_count = 1;
    request.sg[0].address = reinterpret_cast<uintptr_t>(&reply);
    request.sg[0].length = sizeof(reply);
    request.callback = ignore_completion;
    EXPECT_EQ(bmic_sense_surface_status(request), COMMAND_COMPLETE);
    EXPECT_EQ(request.status, REQUEST_GOOD);
    logical_request_complete(request);
    return reply;
}

TEST_P(SurfaceAnalysis, TheReportGivesWideValuesInTheWideArraysAndNarrowOnesAtTheFixedPlaces)
{
    in_kernel([] {
        make_unit(5).surface_pass_count = 3;
        make_unit(40).surface_pass_count = 4;
        current_layout(40).inconsistencies_repaired = 2;
        // Needs more than 32 bits, so it can be given in full in the wide array alone. Unit 5 has
        // a small value, which is looked up in the narrow array.
        surface_analysis_state.inconsistent_sector[40] = 0x1'0000'0002;
        surface_analysis_state.inconsistent_sector[5] = 77;
        surface_analysis_state.current_block[7] = 0x1'0000'0000;
        surface_analysis_state.current_block[8] = 0xFFFF'FFFE;
        const surface_status_reply reply = sense_surface();

        // 0x09 is the completion flag, 0x01, together with 0x08, which marks a parity level such
        // as the RAID 5 used here.
        EXPECT_EQ(reply.first_unit_status[5], 0x09);
        EXPECT_EQ(reply.unit_status[5], 0x09);
        EXPECT_EQ(reply.extended_surface_status[5], 0x09);
        EXPECT_EQ(reply.pass_count[5], 3u);
        EXPECT_EQ(reply.inconsistent_sector[5], 77u);
        EXPECT_EQ(reply.extended_surface_status[40], 0x09);
        EXPECT_EQ(reply.extended_pass_count[40], 4u);
        EXPECT_EQ(reply.extended_inconsistent_sector[40], 0x1'0000'0002u);
        EXPECT_EQ(reply.volume_inconsistencies_repaired[40], 2u);
        // A position too large for 32 bits is given as the highest narrow value instead of being
        // cut to 0. One that fits, 0xFFFFFFFE, is passed on unchanged.
        EXPECT_EQ(reply.current_block[7], 0xFFFF'FFFFu);
        EXPECT_EQ(reply.extended_current_block[7], 0x1'0000'0000u);
        EXPECT_EQ(reply.current_block[8], 0xFFFF'FFFEu);
        // Nothing of an unused unit, not even what the analysis remembers of it.
        surface_analysis_state.inconsistent_sector[6] = 9;
        EXPECT_EQ(sense_surface().extended_inconsistent_sector[6], 0u);
    });
}

TEST_P(SurfaceAnalysis, TheReportShowsTheUnitUnderScanAndHowFarItsInitialisationHasCome)
{
    in_kernel([] {
        EXPECT_EQ(sense_surface().current_volume, 0xFFFF);
        // A strip of 125 makes the steps come out evenly: two stretches are 250 of 1000 blocks,
        // hence 25 percent.
        unit_config& layout = make_unit(3, 1000, 125);
        layout.surface_flags = 0;
        surface_analysis();
        surface_analysis();
        EXPECT_EQ(layout.surface_block, OFFSET + 250);
        surface_status_reply reply = sense_surface();
        EXPECT_EQ(reply.current_volume, 3);
        EXPECT_EQ(reply.initialization_percent_complete, 25);

        // A checking pass of an initialised unit reads 100.
        layout.surface_flags = SURFACE_INIT_COMPLETE;
        EXPECT_EQ(sense_surface().initialization_percent_complete, 100);
        // With no pass running, the report names no unit and gives 0 percent, though the unit's
        // layout still holds its position.
        surface_analysis_running = false;
        reply = sense_surface();
        EXPECT_EQ(reply.current_volume, 0xFFFF);
        EXPECT_EQ(reply.initialization_percent_complete, 0);
    });
}

// A save copies the configuration inside the section. A pass that starts meanwhile, with a re-initialisation
// requested of a unit marked initialised, changes nothing of the unit until the section is free.
TEST_P(SurfaceAnalysis, PassStartsOnlyOnceTheSectionIsFree)
{
    in_kernel([] {
        skip_first_sweep();
        IoPathVars.abnormal_volume_state = true; // the saves at the pass's end do nothing here
        unit_config& layout = make_unit(0);
        layout.cv_ctl = CV_REINITIALIZE;
        // Differs from the first block, to which the re-initialisation moves the position; a
        // change made too early would thus show in block_held.
        layout.surface_block = OFFSET + 64;
        static u32 held;
        // Static so that the second task can use it without a capture, and set to 0 again because
        // it keeps its value between the runs of this test.
        held = 0;
        u8 cv_ctl_held = 0;
        u8 flags_held = 0;
        u64 block_held = 0;
        test::start_tasks({
            [&] {
                // Held until the end of this task's function, so the three values are read while
                // the section is still taken. The polls before them give the other task time to
                // get into surface_analysis and up to the section.
                section_guard guard;
                atomic_set(&held, 1);
                for (u32 poll = 0; poll < 50; poll++)
                    cpu_relax();
                cv_ctl_held = layout.cv_ctl;
                flags_held = layout.surface_flags;
                block_held = layout.surface_block;
            },
            [] {
                // Waits until the section is taken, so that the pass starts while it is held. The
                // bound keeps the task from waiting for ever.
                for (u32 poll = 0; poll < 1000 && atomic_read(&held) == 0; poll++)
                    cpu_relax();
                surface_analysis();
            },
        });
        // The values were written by a task, so they are compared once both tasks have ended; by
        // then the pass has run and the request is gone.
        test::join_tasks();

        EXPECT_EQ(cv_ctl_held, CV_REINITIALIZE);
        EXPECT_EQ(flags_held, SURFACE_INIT_COMPLETE);
        EXPECT_EQ(block_held, OFFSET + 64);
        EXPECT_THAT(seen, ElementsAre(stretch{0, OFFSET, 128}));
        EXPECT_EQ(layout.cv_ctl & CV_REINITIALIZE, 0);
    });
}

} // namespace
