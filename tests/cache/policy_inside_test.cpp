// The decision whether the write-back cache runs, from the conditions that the policy reads: the configuration's cache
// settings, the cache record's flags, the backup power and the flash-backed module's state.
#include "cache/flash_backup.h"
#include "cache/records.h"
#include "cache/status_policy.h"
#include "hal_norvik/battery.h"
#include "halapi/cache_memory.h"
#include "hw/board.h"
#include "hw/nvram.h"
#include "os/clock.h"
#include "os/feature_flags.h"
#include "os/kernel_log.h"
#include "os/timer.h"
#include "parse/event.h"
#include "resource/io_path.h"
#include "ris/ris.h"
#include "tests/support/inside/firmware_fixture.h"

#include <gmock/gmock.h>

#include <functional>
#include <memory>

namespace test {
namespace {

using testing::HasSubstr;

// Fixture that starts from a state in which the cache may run, so that a test spoils one condition
// and asks `code_now()` what the policy makes of it. Everything that touches the firmware's state
// belongs inside the work given to `run()`.
class Policy : public KernelTest {
protected:
    // A configured cache of 512 MiB on a compatible board, with a charged capacitor module: the cache may run.
    void run(const std::function<void()>& work)
    {
        in_kernel([&] {
            raidstack_sob_logging = true;
            start_memory_pools();
            init_event_notifier();
            image_ = std::make_unique<ris_image>();
            // The firmware's pointer only borrows the image that `image_` owns. It must be set
            // before the next line, as `ctlr()` goes through it.
            global_ris = image_.get();
            ctlr().cache_status_flags = RIS_CACHE_CONFIGURED;
            board_info.has_compatible_cache_module = true;
            cache_size_MiB = 512;
            wcxc_ram_size = 512 << 20;
            daughter_board_attached = true;
            memory_module = MEMORY_MODULE_BACKED;
            fbwc_flash_data.backup_power_kind = FBWC_SUPER_CAPACITOR_MODULE;
            fbwc_flash_data.supercap_present = 1;
            battery_count = 1;
            min_good_battery_count = 1;
            charged(true);
            startup_complete = true;
            // The firmware's clock runs, for the test mode of the backup status follows it.
            OS_timer_create(
                &clock_, MASTER_TIMER_NAME, [](void*) {}, nullptr, TICKS_PER_SECOND);
            work();
            // The clock is taken down before the kernel run ends because `clock_` is a member of
            // the fixture. A failed ASSERT inside `work` returns from that lambda alone, so these
            // steps still follow.
            tmr_running = false;
            OS_master_timer_delete();
            global_ris = nullptr;
        });
    }

    // Usable only inside the work of `run()`, since `global_ris` is null again afterwards.
    static ris_controller& ctlr() { return global_ris->ctlr; }

    // The backup layer is not up here; the test mode of the backup status stands in for a charged or flat capacitor.
    static void charged(bool yes)
    {
        IoPathVars.diags_options |= DIAG_TOGGLE_BATTERY_STATUS;
        while (((OS_time_get() / 800) % 2 == 0) != yes)
            OS_sleep(800 - OS_time_get() % 800);
    }

    // Runs one pass of the policy and folds its outcome into a single number, 0xFFFF standing for
    // an enabled cache. This is no mere query: a pass may also store the code, log an event and
    // ask for a drain, so calling it twice means two passes.
    static u16 code_now()
    {
        update_cache_status();
        return cache.enabled ? u16{0xFFFF} : cache.disable_code;
    }

    std::unique_ptr<ris_image> image_;
    os_timer clock_{};
};

constexpr u16 ENABLED = 0xFFFF;

// Where a case sets two conditions at once, the expected code shows which rule is asked first; the
// other cases check one rule or one override.
TEST_F(Policy, TheFirstRuleThatHoldsNamesTheCode)
{
    struct Case {
        const char* what;
        std::function<void()> set;
        u16 code;
    };
    const std::vector<Case> cases = {
        {"nothing", [] {}, ENABLED},
        {"no memory", [] { cache_size_MiB = 0; }, CACHE_OFF_NO_MEMORY},
        {"no compatible module before a wrong signature",
         [] {
             board_info.has_compatible_cache_module = false;
             cache.wrong_configuration_signature = 1;
         },
         CACHE_OFF_NO_COMPATIBLE_MODULE},
        {"a wrong signature before memory errors",
         [] {
             cache.wrong_configuration_signature = 1;
             cache.cache_mem_read_error = 1;
         },
         CACHE_OFF_WRONG_SIGNATURE},
        {"a read error before a write error",
         [] {
             cache.cache_mem_read_error = 1;
             cache.cache_mem_write_error = 1;
         },
         CACHE_OFF_MEMORY_READ_ERROR},
        {"the stored code",
         [] {
             // The code comes back as stored, 21, once the flag, the code and the stored bit are
             // all set. The `|=` matters: a plain assignment would drop RIS_CACHE_CONFIGURED.
             cache.restore_stored_disable_code = 1;
             Policy::ctlr().cache_disable_code = 21;
             Policy::ctlr().cache_status_flags |= RIS_CACHE_DISABLE_CODE_STORED;
         },
         21},
        {"a failed backup", [] { fbwc_flash_data.backup_failed = 1; }, CACHE_OFF_FLASH_BACKUP_FAILED},
        {"a failed backup, backup power ignored",
         [] {
             fbwc_flash_data.backup_failed = 1;
             Policy::ctlr().cache_cfg_flags = CCF_IGNORE_BACKUP_POWER;
         },
         ENABLED},
        {"a charge error", [] { fbwc_flash_data.charge_error = 1; }, CACHE_OFF_SUPERCAP_CHARGE_ERROR},
        {"a charge error while a brown-out restore is held",
         [] {
             fbwc_flash_data.charge_error = 1;
             fbwcflsh_brnout_restore = 1;
         },
         ENABLED},
        {"the host's flush", [] { cache.host_flush_disable = 1; }, CACHE_OFF_HOST_FLUSH},
        {"too few units on a restricted board",
         [] {
             // One unit is counted and two are asked for. With the restriction this has a code of
             // its own; the next case has the same shortage without it and reports charging
             // instead.
             min_good_battery_count = 2;
             board_info.marketing_restrictions = RESTRICT_CACHE;
         },
         CACHE_OFF_FBWC_TOO_FEW_CAPACITORS},
        {"too few units elsewhere: too few charged", [] { min_good_battery_count = 2; }, CACHE_OFF_SUPERCAP_CHARGING},
        {"a charging capacitor", [] { Policy::charged(false); }, CACHE_OFF_SUPERCAP_CHARGING},
        {"a charging capacitor, backup power ignored by the diagnostics",
         [] {
             Policy::charged(false);
             // Added with `|=` so that the toggle bit set by `charged(false)` stays and the
             // capacitor still reads as flat.
             IoPathVars.diags_options |= DIAG_IGNORE_BACKUP_POWER;
         },
         ENABLED},
        {"an erase running, backup power ignored",
         [] {
             // Ignoring backup power lifts a failed backup above, but not a running erase.
             fbwc_flash_data.erase_flash_memory = FBWC_ERASE_RUNNING;
             Policy::ctlr().cache_cfg_flags = CCF_IGNORE_BACKUP_POWER;
         },
         CACHE_OFF_FLASH_ERASE_RUNNING},
        {"reconfiguring", [] { cache.trying_to_config = 1; }, CACHE_OFF_TEMPORARILY},
        {"memory lent", [] { cache.bkgnd_using_cache_ram = 1; }, CACHE_OFF_MEMORY_LENT},
        {"a component flash", [] { cache.component_flash_active = 1; }, CACHE_OFF_TEMPORARILY},
    };
    run([&] {
        for (const Case& c : cases) {
            const cache_record fresh{};
            // All cases share one kernel run, so whatever a case may change has to be put back
            // here. `battery_count` keeps its 1 from `run()`, as no case takes the capacitor away.
            cache = fresh;
            fbwc_flash_data = {.backup_power_kind = FBWC_SUPER_CAPACITOR_MODULE, .supercap_present = 1};
            fbwcflsh_brnout_restore = 0;
            ctlr() = {};
            ctlr().cache_status_flags = RIS_CACHE_CONFIGURED;
            board_info.has_compatible_cache_module = true;
            board_info.marketing_restrictions = 0;
            cache_size_MiB = 512;
            min_good_battery_count = 1;
            // Cleared before `charged(true)`, which sets the toggle bit in this same word; the
            // other way round would switch the test mode off again.
            IoPathVars.diags_options = 0;
            charged(true);
            // Comes last, so that the case's own conditions are the only departure from the
            // enabling state.
            c.set();
            EXPECT_EQ(code_now(), c.code) << c.what;
        }
    });
}

TEST_F(Policy, APersistentCodeIsStoredLoggedAndWrittenToTheNvramOnce)
{
    run([&] {
        EXPECT_EQ(code_now(), ENABLED);
        // A baseline rather than zero, so events logged before the error do not count.
        const u32 events = total_events_logged;
        cache.cache_mem_write_error = 1;
        EXPECT_EQ(code_now(), CACHE_OFF_MEMORY_WRITE_ERROR);
        EXPECT_EQ(ctlr().cache_status_flags, RIS_CACHE_CONFIGURED | RIS_CACHE_DISABLE_CODE_STORED);
        EXPECT_EQ(ctlr().cache_disable_code, CACHE_OFF_MEMORY_WRITE_ERROR);
        EXPECT_EQ(cache_nvram_contents.cache_status_code, CACHE_OFF_MEMORY_WRITE_ERROR);
        EXPECT_TRUE(ecc_error_needs_logging);
        // Going off asks for the cache to be drained.
        EXPECT_EQ(cache.invalidate_pending, 1);
        EXPECT_EQ(total_events_logged, events + 1);

        // Lowered by hand so that the next pass would show if it raised the flag again for the
        // same error.
        ecc_error_needs_logging = false;
        EXPECT_EQ(code_now(), CACHE_OFF_MEMORY_WRITE_ERROR);
        EXPECT_EQ(total_events_logged, events + 1);
        EXPECT_FALSE(ecc_error_needs_logging);

        // The status word says so, with the memory error bit.
        u16 code = 0;
        u32 status = 0;
        get_cache_status(code, status, true);
        EXPECT_EQ(code, CACHE_OFF_MEMORY_WRITE_ERROR);
        // The low byte holds one value and is compared whole; the flags tested next lie outside
        // this comparison.
        EXPECT_EQ(status & 0xFF, CACHE_STATUS_PERSISTENT_CODE);
        EXPECT_NE(status & CACHE_STATUS_MEMORY_ERROR, 0u);
        EXPECT_NE(status & CACHE_STATUS_FLASH_BACKED, 0u);

        // A temporary code is neither stored nor logged.
        cache.cache_mem_write_error = 0;
        cache.invalidate_pending = 0;
        // Drops the stored bit left by the write error; otherwise the check below could not show
        // that the temporary code stores nothing.
        ctlr().cache_status_flags = RIS_CACHE_CONFIGURED;
        cache.host_flush_disable = 1;
        EXPECT_EQ(code_now(), CACHE_OFF_HOST_FLUSH);
        EXPECT_EQ(ctlr().cache_status_flags, RIS_CACHE_CONFIGURED);
        // The earlier write error code is gone from the NVRAM image, so this pass has cleared it.
        EXPECT_EQ(cache_nvram_contents.cache_status_code, 0);
        EXPECT_EQ(total_events_logged, events + 1);
    });
}

TEST_F(Policy, TheCacheComesOnOnceTheCapacitorIsChargedAndSaysSoOnce)
{
    run([&] {
        charged(false);
        EXPECT_EQ(code_now(), CACHE_OFF_SUPERCAP_CHARGING);
        EXPECT_FALSE(batteries_charged());
        cache.invalidate_pending = 0;
        charged(true);
        EXPECT_EQ(code_now(), ENABLED);
        EXPECT_TRUE(batteries_charged());
        EXPECT_EQ(code_now(), ENABLED);
        const std::string& log = kernel_log();
        const std::string line = "The Super-cap is charged and the cache has been enabled.\n";
        // Must be an ASSERT: with the line missing, `find` and `rfind` would both give `npos` and
        // the comparison below would pass. When present, equal positions mean a single occurrence.
        ASSERT_THAT(log, HasSubstr(line));
        EXPECT_EQ(log.find(line), log.rfind(line));
    });
}

TEST_F(Policy, AfterAllUnitsAreGoneTheCacheStaysOffUntilRestartEvenWithTheCapacitorBack)
{
    run([&] {
        EXPECT_EQ(code_now(), ENABLED);
        // Units are never counted into existence again, and the removal is remembered.
        fbwc_flash_data.supercap_present = 0;
        // Set to show that the removal outranks the setting that ignores backup power.
        ctlr().cache_cfg_flags = CCF_IGNORE_BACKUP_POWER;
        EXPECT_EQ(code_now(), CACHE_OFF_BATTERY_REMOVED);
        // The pass itself brought the count down from the 1 that `run()` set.
        EXPECT_EQ(battery_count, 0);
        EXPECT_EQ(ctlr().cache_disable_code, CACHE_OFF_BATTERY_REMOVED);
        cache.invalidate_pending = 0;
        fbwc_flash_data.supercap_present = 1;
        EXPECT_EQ(code_now(), CACHE_OFF_BATTERY_REMOVED);
    });
}

TEST_F(Policy, WithoutAConfiguredCacheOnlyAFatalFlashErrorIsReported)
{
    run([&] {
        ctlr().cache_status_flags = 0;
        // With the cache off, `code_now()` returns this very field, so the line checks that the
        // result is not the enabled marker, whichever code is there.
        EXPECT_EQ(code_now(), cache.disable_code);
        EXPECT_EQ(cache.enabled, 0);
        EXPECT_EQ(cache_nvram_contents.cache_status_code, 0);
        fbwc_flash_data.fbwc_error = 1;
        EXPECT_EQ(code_now(), CACHE_OFF_FBWC_FATAL_ERROR);
        EXPECT_EQ(cache_nvram_contents.cache_status_code, CACHE_OFF_FBWC_FATAL_ERROR);
        u16 code = 0;
        u32 status = 0;
        get_cache_status(code, status, true);
        EXPECT_EQ(code, CACHE_OFF_FBWC_FATAL_ERROR);
        // Compares the whole word, so any further flag, such as the memory error bit, would fail
        // the test.
        EXPECT_EQ(status, CACHE_STATUS_FLASH_BACKED | CACHE_STATUS_PERSISTENT_CODE);
    });
}

} // namespace
} // namespace test
