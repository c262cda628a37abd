// The rebuild's steps over a level whose data movement is scripted here: the stretches it asks for, in order and
// size, the compare before the first write, the block-by-block retry of a stretch with an unreadable source, the skip
// over zones the host never touched, and the progress line with what it keeps for a restart.
#include "bkgnd/rebuild.h"
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "os/atomic.h"
#include "os/clock.h"
#include "os/section.h"
#include "os/task.h"
#include "os/timer.h"
#include "pal/manager.h"
#include "parse/event.h"
#include "raid/raid_api.h"
#include "ris/ris.h"
#include "tests/support/inside/firmware_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace {

constexpr u8 TARGET = 3;
constexpr u8 REPLACED = 1;
constexpr u64 PER_DRIVE = 4992; // 312 strips of 16
constexpr u32 STRETCH = 512;

struct stretch_call {
    u64 position;
    u32 count;
    u32 compare;
    bool operator==(const stretch_call&) const = default;
};

// What the scripted level does, and what it was asked.
struct script {
    std::set<u64> unreadable;    // source blocks that no member can give
    u32 single_block_status = 0; // what a retry of such a block alone meets, if not the same
    bool first_compare_differs = true;
    u32 ticks_per_stretch = 0;
    std::vector<stretch_call> calls;
    bool met_request_in_flight = false;              // a stretch ran while drive 0 had a request outstanding
    std::function<void(const stretch_call&)> during; // runs inside each stretch
} level;

u64 rebuild_position()
{
    return rp.blocks_left_to_rebuild == REBUILD_POSITION_IS_LARGE ? rp.large_current_block : rp.current_block;
}

void scripted_init(unit_config& /*layout*/)
{
    rp.source_drive = NO_REBUILD_DRIVE;
    rp.drive_rebuilding = rebuildable_replacement(TARGET) ? TARGET : NO_REBUILD_DRIVE;
    rp.replacing_working_member = 1;
    rp.replaced_member = REPLACED;
}

u32 scripted_iteration(unit_config& /*layout*/)
{
    const stretch_call call = {rebuild_position(), rp.iteration_block_count, rp.compare_mode};
    level.calls.push_back(call);
    if (level.during)
        level.during(call);
    if (read_unlocked(pdd[0].outstanding) != 0)
        level.met_request_in_flight = true;
    if (level.ticks_per_stretch != 0)
        OS_sleep(level.ticks_per_stretch);
    const auto bad = level.unreadable.lower_bound(call.position);
    if (bad != level.unreadable.end() && *bad < call.position + call.count)
        return call.count == 1 && level.single_block_status != 0 ? level.single_block_status : 1;
    if (call.compare != 0 && level.first_compare_differs) {
        level.first_compare_differs = false;
        return 4;
    }
    return 0;
}

u8 scripted_unit_state(unit_config& layout, bool& changed)
{
    changed = false;
    return layout.unit_drive_state[TARGET] == DRIVE_OK ? u8{VOLUME_OK} : u8{VOLUME_NEEDS_REBUILD};
}

drive_parameters drives[MAX_DRIVES];
PALDeviceInfo devices[MAX_DRIVES];

// Unit 0: a RAID 5 over drives 0 to 2 whose drive 1 failed and spare 3 waits to be rebuilt. No drive is present, so
// that the saves and cache settings send nothing.
class RebuildSteps : public test::FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        drive_params = drives;
        PALMGR.devices = devices;
        raid_api[FT_RAID5] = {
            .unit_state = scripted_unit_state, .rebuild_init = scripted_init, .rebuild_iteration = scripted_iteration};
        image_ = std::make_unique<ris_image>();
        for (logical_unit& record : image_->array_config.units) {
            record.current.volume_state = VOLUME_UNUSED;
            record.pre_expansion.volume_state = VOLUME_UNUSED;
        }
        unit_config& layout = image_->array_config.units[0].current;
        layout.volume_state = VOLUME_NEEDS_REBUILD;
        layout.ft_mode = FT_RAID5;
        layout.data_dist_mode = DIST_STRIPED;
        layout.physical_drive_count = 3;
        layout.primary_drive_count = 2;
        layout.drives_per_group = 3;
        layout.num_parity_groups = 1;
        layout.parity_drives_per_group = 1;
        layout.distribution_factor = 16;
        layout.blocks_per_row = 32;
        layout.blocks_per_drive = PER_DRIVE;
        layout.logical_blocks = 2 * PER_DRIVE;
        for (u32 drive = 0; drive < RIS_DRIVE_SLOTS; drive++)
            layout.replacement_map[drive] = static_cast<u8>(drive);
        for (u8 drive = 0; drive < 3; drive++)
            layout.drive_list[drive] = drive;
        layout.unit_drive_state[REPLACED] = DRIVE_FAILED;
        layout.replacement_map[REPLACED] = TARGET;
        layout.unit_drive_state[TARGET] = DRIVE_REBUILDING;
        layout.spare_bitmap.set(TARGET);
        global_ris = image_.get();
        in_kernel([] {
            test::start_memory_pools();
            init_event_notifier();
        });
    }

    void TearDown() override
    {
        global_ris = nullptr;
        FirmwareTest::TearDown();
    }

    // Runs `body` as a firmware task, as the rebuild runs in the background task. With `clock`, the firmware's clock
    // runs meanwhile.
    void in_task(std::function<void()> body, bool clock = false)
    {
        EXPECT_DONE(kernel().run(
            [&] {
                static os_timer master{};
                if (clock) {
                    OS_timer_create(
                        &master, MASTER_TIMER_NAME, [](void*) {}, nullptr, TICKS_PER_SECOND);
                }
                test::start_tasks({[&body] { body(); }});
                test::join_tasks();
                if (clock)
                    OS_master_timer_delete();
            },
            std::chrono::hours(2)));
    }

    // Asks for a scan, and calls the step as the background loop would, until nothing is left to do or `steps` calls
    // have been made.
    static void step(u32 steps)
    {
        for (u32 i = 0; i < steps && (rebuild_needed || rebuild_running || rebuild_units_remaining != 0); i++)
            rebuild();
    }

    void run_rebuild()
    {
        in_task([] {
            rebuild_needed = true;
            step(100);
        });
    }

    size_t starts() const
    {
        const std::string& log = const_cast<RebuildSteps*>(this)->kernel_log();
        size_t count = 0;
        for (size_t at = log.find("Starting rebuild U00 D003"); at != std::string::npos;
             at = log.find("Starting rebuild U00 D003", at + 1))
            count++;
        return count;
    }

    unit_config& layout() { return image_->array_config.units[0].current; }

    std::unique_ptr<ris_image> image_;
};

INSTANTIATE_ON_EVERY_SCHEDULE(RebuildSteps);

TEST_P(RebuildSteps, StretchesCoverTheAreaAfterAFirstCompareAndTheLastIsShortened)
{
    run_rebuild();
    std::vector<stretch_call> expected = {{0, STRETCH, 1}, {0, STRETCH, 0}};
    for (u64 position = STRETCH; position < PER_DRIVE; position += STRETCH)
        expected.push_back({position, static_cast<u32>(std::min<u64>(STRETCH, PER_DRIVE - position)), 0});
    EXPECT_EQ(level.calls, expected);
    EXPECT_EQ(expected.back().count, 384U);

    EXPECT_TRUE(logged("Starting rebuild U00 D003 ibc=512\n")) << kernel_log();
    EXPECT_TRUE(logged("Ending rebuild U00 D003 status=0x0\n")) << kernel_log();
    EXPECT_EQ(layout().unit_drive_state[TARGET], DRIVE_OK);
    EXPECT_EQ(layout().volume_state, VOLUME_OK);
    EXPECT_FALSE(rebuild_running);
    EXPECT_EQ(rp.drive_rebuilding, NO_REBUILD_DRIVE);
    EXPECT_EQ(rebuild_units_remaining, 0U);
    EXPECT_EQ(background_stripe_lock_unit, NO_BACKGROUND_UNIT);
    EXPECT_EQ(layout().spare_status & 0x42, 0) << "the rebuilding bits are cleared at the end";
}

// A write mapped before the rebuild named its unit took no stripe lock: the first stretch waits until it has ended.
TEST_P(RebuildSteps, TheFirstStretchWaitsForARequestMappedBeforeTheUnitWasNamed)
{
    write_unlocked(pdd[0].outstanding, 1U);
    bool named = false;
    EXPECT_DONE(kernel().run(
        [&] {
            static os_timer master{};
            OS_timer_create(
                &master, MASTER_TIMER_NAME, [](void*) {}, nullptr, TICKS_PER_SECOND);
            test::start_tasks({[] {
                                   rebuild_needed = true;
                                   step(100);
                               },
                               [&named] {
                                   for (u32 tick = 0; tick < 100 && !named; tick++) {
                                       named = background_stripe_lock_unit == 0;
                                       OS_sleep(1);
                                   }
                                   OS_sleep(10);
                                   write_unlocked(pdd[0].outstanding, 0U);
                               }});
            test::join_tasks();
            OS_master_timer_delete();
        },
        std::chrono::hours(2)));

    EXPECT_TRUE(named);
    EXPECT_FALSE(level.met_request_in_flight);
    EXPECT_FALSE(level.calls.empty());
    EXPECT_TRUE(logged("Ending rebuild U00 D003 status=0x0\n")) << kernel_log();
}

TEST_P(RebuildSteps, ACopyAwayFromAWorkingMemberFailsThatMemberWhenItIsDone)
{
    // Member 1 predicts its failure and still works; spare 3 has been given its place to copy it.
    layout().unit_drive_state[REPLACED] = DRIVE_OK;
    drives[REPLACED].predictive_failure_logged = true;
    global_ris->ctlr.drive_cfg_flags = DCF_SPARE_ON_PREDICTION;
    run_rebuild();
    EXPECT_TRUE(logged("Ending rebuild U00 D003 status=0x0\n")) << kernel_log();
    const std::string failure = "Fail device: D001 PR=0x00000000 - reason code 0x37";
    EXPECT_TRUE(logged(failure)) << kernel_log();
    EXPECT_EQ(kernel_log().find(failure), kernel_log().rfind(failure)) << "failed once";
    EXPECT_EQ(layout().unit_drive_state[REPLACED], DRIVE_FAILED);
    EXPECT_EQ(layout().unit_drive_state[TARGET], DRIVE_OK);
}

TEST_P(RebuildSteps, OnlyTheSpareOfAWorkingMemberIsTakenForACopy)
{
    // The level marks every replacement target as replacing its member; a failed member's spare is an ordinary
    // rebuild, whose target waits with its own predicted failure until the rebuild is done.
    for (const u8 replaced_state : {DRIVE_FAILED, DRIVE_OK}) {
        layout().unit_drive_state[REPLACED] = replaced_state;
        bool copies = true;
        bool running = false;
        in_task([&] {
            rebuild_needed = true;
            rebuild();
            running = rebuild_running;
            copies = rebuild_copies_working_member();
            step(100);
        });
        EXPECT_TRUE(running) << int{replaced_state};
        EXPECT_EQ(copies, replaced_state == DRIVE_OK) << int{replaced_state};
        EXPECT_FALSE(rebuild_copies_working_member()) << "nothing is copied once the rebuild has ended";
        layout().unit_drive_state[TARGET] = DRIVE_REBUILDING;
        layout().volume_state = VOLUME_NEEDS_REBUILD;
    }
}

TEST_P(RebuildSteps, AStretchWithAnUnreadableSourceIsRetriedBlockByBlock)
{
    // The retry of the block meets another error, so the retry stops there and the rebuild ends with the read error.
    level.first_compare_differs = false;
    level.unreadable = {STRETCH + 5};
    level.single_block_status = 8;
    run_rebuild();
    // The first stretch matched, so the second is compared too; its retry writes.
    std::vector<stretch_call> expected = {{0, STRETCH, 1}, {STRETCH, STRETCH, 1}};
    for (u64 block = STRETCH; block <= STRETCH + 5; block++)
        expected.push_back({block, 1, 0});
    // The scan passes the target over from then on.
    EXPECT_EQ(level.calls, expected);
    EXPECT_TRUE(logged("Ending rebuild U00 D003 status=0x1\n")) << kernel_log();
    EXPECT_NE(layout().unit_flags & UNIT_REBUILD_READ_ERROR, 0);
    EXPECT_EQ(layout().volume_state, VOLUME_NEEDS_REBUILD);
    EXPECT_EQ(layout().unit_drive_state[TARGET], DRIVE_REBUILDING);
    EXPECT_EQ(starts(), 1U) << kernel_log();
    EXPECT_EQ(rebuild_units_remaining, 0U);
    EXPECT_EQ(rp.iteration_block_count, STRETCH) << "the stretch is restored after the retry";
}

TEST_P(RebuildSteps, StretchesInZonesTheHostNeverTouchedAreSkipped)
{
    level.first_compare_differs = false;
    layout().no_write_yet_zones = 0xFFFF;
    layout().no_acc_yet_zones = 0xFFFE; // the host has been in zone 0 only
    run_rebuild();
    // Zone 0 is the first sixteenth of the volume: its stretches only, and then the rebuild is done.
    ASSERT_FALSE(level.calls.empty());
    EXPECT_LT(level.calls.size(), 5U);
    EXPECT_EQ(level.calls.front().position, 0U);
    EXPECT_TRUE(logged("Ending rebuild U00 D003 status=0x0\n")) << kernel_log();
    EXPECT_NE(layout().unit_flags & UNIT_REBUILD_SKIPPED_ZONES, 0);
}

// A host write clears its zones inside the section. One that does so while the rebuild is on its way to judge the next
// stretch's zones, with the section taken, has its rows rebuilt: none is skipped.
TEST_P(RebuildSteps, ZonesThatAWriteClearsAsTheRebuildComesToThemAreRebuilt)
{
    layout().no_write_yet_zones = 0xFFFF;
    layout().no_acc_yet_zones = 0xFFFE; // the host has been in zone 0 only, which the first stretch covers
    static u32 first_stretch_running;
    static u32 section_held;
    first_stretch_running = 0;
    section_held = 0;
    level.during = [](const stretch_call& call) {
        if (call.position != 0 || call.compare != 0)
            return;
        atomic_set(&first_stretch_running, 1);
        for (u32 poll = 0; poll < 1000 && atomic_read(&section_held) == 0; poll++)
            cpu_relax();
    };
    EXPECT_DONE(kernel().run(
        [&] {
            static os_timer master{};
            OS_timer_create(
                &master, MASTER_TIMER_NAME, [](void*) {}, nullptr, TICKS_PER_SECOND);
            test::start_tasks({
                [] {
                    // Not at tick 0, so that the start's save holds the progress save off until the end.
                    for (u32 i = 0; i < 1000 && OS_time_get() == 0; i++)
                        OS_sleep(1);
                    rebuild_needed = true;
                    step(100);
                },
                [this] {
                    for (u32 poll = 0; poll < 100000 && atomic_read(&first_stretch_running) == 0; poll++)
                        OS_sleep(1);
                    const section_guard guard;
                    atomic_set(&section_held, 1);
                    for (u32 poll = 0; poll < 50; poll++)
                        cpu_relax();
                    write_unlocked(layout().no_acc_yet_zones, u16{0});
                    write_unlocked(layout().no_write_yet_zones, u16{0});
                },
            });
            test::join_tasks();
            OS_master_timer_delete();
        },
        std::chrono::hours(2)));

    std::vector<stretch_call> expected = {{0, STRETCH, 1}, {0, STRETCH, 0}};
    for (u64 position = STRETCH; position < PER_DRIVE; position += STRETCH)
        expected.push_back({position, static_cast<u32>(std::min<u64>(STRETCH, PER_DRIVE - position)), 0});
    EXPECT_EQ(level.calls, expected);
    EXPECT_EQ(layout().unit_flags & UNIT_REBUILD_SKIPPED_ZONES, 0);
    EXPECT_TRUE(logged("Ending rebuild U00 D003 status=0x0\n")) << kernel_log();
}

TEST_P(RebuildSteps, ProgressIsKeptOnlyWhenTheTargetCannotLoseIt)
{
    // Seven minutes a stretch: the second ends more than ten minutes after the start's save.
    level.first_compare_differs = false;
    level.ticks_per_stretch = 42'000;
    const rebuild_progress zeros{};
    in_task(
        [&] {
            // A save at tick 0 would stand for no save at all.
            for (u32 i = 0; i < 1000 && OS_time_get() == 0; i++)
                OS_sleep(1);
            drives[TARGET].write_cache_is_enabled = true;
            rebuild_needed = true;
            step(3);
            EXPECT_TRUE(logged("Rebuild progress U00 D003: 0xF80 blocks remaining, 20.6% complete (will START OVER if "
                               "reset)\n"))
                << kernel_log();
            EXPECT_EQ(std::memcmp(&global_ris->array_config.rebuilds[0], &zeros, sizeof(zeros)), 0);

            drives[TARGET].write_cache_is_enabled = false;
            step(1);
            EXPECT_TRUE(logged("Rebuild progress U00 D003: 0xB80 blocks remaining, 41.1% complete (will continue if "
                               "reset)\n"))
                << kernel_log();
            EXPECT_EQ(std::memcmp(&global_ris->array_config.rebuilds[0], &rp, sizeof(rp)), 0);
        },
        true);
}

} // namespace
