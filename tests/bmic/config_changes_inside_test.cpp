// BYPASS_UNIT_STATE from inside, for what the SATA board cannot show from outside: a lost redundant path becomes an
// acknowledged one, and a unit whose parity initialisation was under way takes it up again, while a failed unit is not
// touched by either.
#include "bkgnd/background.h"
#include "bmic/config_changes.h"
#include "bmic/set_config.h"
#include "core/completion.h"
#include "core/drive_params.h"
#include "os/clock.h"
#include "os/section.h"
#include "raid/raid_api.h"
#include "resource/logical_request.h"
#include "resource/request_status.h"
#include "ris/ris.h"
#include "ris/unit_state.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"
#include "wire/bmic.h"
#include "wire/bmic_config.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cstring>

namespace test {
namespace {

constexpr u8 DRIVES = 4;
constexpr u64 DRIVE_BLOCKS = 1'000'000;

// Set by the test's task once the configuring is over, read by the task that plays the adapter.
std::atomic<bool> configuring_done;

// Task 1 plays the adapter, and answers every command with good status and zeros.
void answer_sent_commands()
{
    while (!configuring_done) {
        if (scripted::sent.empty()) {
            OS_sleep(1);
            continue;
        }
        scripted::complete_oldest();
        process_completions();
    }
}

config_buffer raid1_of(u32 members, u32 signature)
{
    config_buffer buffer{};
    buffer.cfg_sig = signature;
    buffer.config_format = CONFIG_FORMAT;
    buffer.data_dist_mode = DIST_STRIPED;
    buffer.drv_cnt_ctlr = DRIVES;
    buffer.drv_cnt_unit = 2;
    buffer.ft_mode = FT_RAID1;
    buffer.strip_size = 16;
    buffer.legacy_drive_bitmap = members;
    buffer.drive_type_mix = MIX_ANY;
    return buffer;
}

u8 run(command_result (*handler)(logical_request&), u8 unit, void* data = nullptr, u32 length = 0)
{
    logical_request& request = alloc_logical_request();
    request.unit = unit;
    request.request_type = REQ_HOST_COMMAND;
    request.sg_count = data == nullptr ? 0 : 1;
    request.sg[0].address = reinterpret_cast<uintptr_t>(data);
    request.sg[0].length = length;
    EXPECT_EQ(handler(request), COMMAND_COMPLETE);
    const u8 status = request.status;
    free_logical_request(request);
    return status;
}

class ConfigChangesInside : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        configuring_done = false;
    }

    // Runs `body` as firmware task 0 with two mirrors, units 0 and 1.
    void with_two_mirrors(const std::function<void()>& body)
    {
        in_kernel([&] {
            scripted::start(DRIVES);
            for (u8 drive = 0; drive < DRIVES; drive++)
                scripted::plan.at_discovery.push_back(scripted::drive_on_phy(drive, 0x10 + drive, DEV_SATA));
            scripted::discover();
            init_raid();
            for (u8 drive = 0; drive < DRIVES; drive++) {
                drive_params[drive].drive_present = true;
                drive_params[drive].drive_blocks = DRIVE_BLOCKS;
            }
            global_ris = nullptr;
            background_paused = true; // no background task runs here to acknowledge a pause
            start_tasks({[&] {
                             for (u8 unit = 0; unit < 2; unit++) {
                                 config_buffer buffer = raid1_of(0b11U << (2 * unit), 0xC0DE0001 + unit);
                                 ASSERT_EQ(run(bmic_set_configuration, unit, &buffer, sizeof(buffer)), REQUEST_GOOD);
                             }
                             body();
                             configuring_done = true;
                         },
                         answer_sent_commands});
            join_tasks();
        });
    }
};
INSTANTIATE_ON_EVERY_SCHEDULE(ConfigChangesInside);

TEST_P(ConfigChangesInside, BypassAcknowledgesALostPathAndTakesUpAnInterruptedParityInitialisation)
{
    with_two_mirrors([] {
        unit_config& first = current_layout(0);
        unit_config& second = current_layout(1);
        ASSERT_EQ(first.volume_state, VOLUME_OK);
        first.redundant_path_state = PATHS_REDUNDANT | PATHS_LOST;
        second.surface_flags |= SURFACE_RPI_IN_PROGRESS;

        EXPECT_EQ(run(bmic_bypass_volume_state, 0), REQUEST_GOOD);
        EXPECT_EQ(first.redundant_path_state, PATHS_REDUNDANT | PATHS_LOSS_ACKNOWLEDGED);
        EXPECT_EQ(second.volume_state, VOLUME_RPI_ONGOING);
        EXPECT_EQ(first.volume_state, VOLUME_OK);
        // A unit that is not in use is left alone, whatever its record holds.
        EXPECT_EQ(current_layout(2).volume_state, VOLUME_UNUSED);
    });
}

TEST_P(ConfigChangesInside, AFailedUnitKeepsItsPathsAndIsNotInitialised)
{
    with_two_mirrors([] {
        unit_config& failed = current_layout(1);
        drive_params[2].drive_present = false;
        drive_params[3].drive_present = false;
        {
            section_guard guard;
            update_logical_unit_state(1);
        }
        ASSERT_EQ(failed.volume_state, VOLUME_FAILED);
        failed.redundant_path_state = PATHS_LOST;
        failed.surface_flags |= SURFACE_RPI_IN_PROGRESS;
        current_layout(2).surface_flags |= SURFACE_RPI_IN_PROGRESS;

        // A working unit asks for all of them to be judged again: the failed one stays failed.
        EXPECT_EQ(run(bmic_bypass_volume_state, 0), REQUEST_GOOD);
        EXPECT_EQ(failed.volume_state, VOLUME_FAILED);
        EXPECT_EQ(failed.redundant_path_state, PATHS_LOST);
        EXPECT_EQ(current_layout(2).volume_state, VOLUME_UNUSED);
    });
}

} // namespace
} // namespace test
