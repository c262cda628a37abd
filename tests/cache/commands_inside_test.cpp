// The cache's configuration commands and its memory error log, judged by the configuration's cache settings, the
// cache module's NVRAM image and the lines printed.
#include "cache/commands.h"
#include "cache/configuration.h"
#include "cache/flash_backup.h"
#include "cache/records.h"
#include "cache/status_policy.h"
#include "hal_norvik/battery.h"
#include "halapi/cache_memory.h"
#include "hw/board.h"
#include "hw/nvram.h"
#include "os/kernel_log.h"
#include "parse/event.h"
#include "resource/io_path.h"
#include "ris/ris.h"
#include "tests/support/inside/firmware_fixture.h"

#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <memory>

namespace test {
namespace {

using testing::HasSubstr;
using testing::Not;

// Runs the parity error log, the start-up sizing and the set-configuration command in kernel
// context against a made-up 512 MiB module. run() fills the globals these functions read, points
// global_ris at a fresh image, calls the test's work and then takes the pointer away again. The
// tests change single globals, call one function and read the outcome from the controller's
// settings, the NVRAM image and the kernel log. That state is global and lasts for the whole of
// run(), so a change made for one step still holds in the next unless the test resets it.
class CacheCommands : public KernelTest {
protected:
    // A cache module of 512 MiB, all of it backed, with one charged capacitor, and a configuration.
    void run(const std::function<void()>& work)
    {
        in_kernel([&] {
            raidstack_sob_logging = true;
            start_memory_pools();
            init_event_notifier();
            image_ = std::make_unique<ris_image>();
            global_ris = image_.get();
            global_ris->array_config.configuration_signature = SIGNATURE;
            board_info.has_compatible_cache_module = true;
            cache_size_MiB = 512;
            // The same 512 MiB as in cache_size_MiB, but in bytes: 512 << 20 = 0x20000000. Another
            // module size has to be entered in both.
            wcxc_ram_size = 512 << 20;
            daughter_board_attached = true;
            fbwc_flash_data.backup_power_kind = FBWC_SUPER_CAPACITOR_MODULE;
            fbwc_flash_data.supercap_present = 1;
            battery_count = 1;
            // With one battery present and one required, the set-up just meets the minimum; taking
            // battery_count to 0 is enough to fall below it.
            min_good_battery_count = 1;
            work();
            // The image still belongs to image_, so only the pointer goes. This is reached even
            // when an ASSERT ends the work early, as that returns from the work's own lambda only.
            global_ris = nullptr;
        });
    }

    // Goes through global_ris, so it can be called only from within the work given to run().
    static ris_controller& ctlr() { return global_ris->ctlr; }

    // Not zero, so that a signature written to the NVRAM can be told from a cleared one.
    static constexpr u32 SIGNATURE = 0x1234'5678;
    std::unique_ptr<ris_image> image_;
};

TEST_F(CacheCommands, TheErrorLogKeepsTheLastElevenErrorsWithOneFreeEntryAsItsWritePosition)
{
    run([] {
        log_parity_error(0x4000, 1, ECC_LOG_READ_ERROR);
        EXPECT_EQ(cache_nvram_contents.ecc_error_counts[0].get(), 0) << "logged before the start-up check had run";

        // Errors count from here on. The call above left no trace, which is why the totals below
        // are 13 reads and not 14.
        wcxc_error_logging = true;
        // One below the 16-bit limit: the first read error brings it to 0xFFFF and the other
        // twelve must not wrap it to 0.
        ctlr().cache_read_errors = 0xFFFE;
        for (u32 i = 0; i < 13; i++)
            log_parity_error(0x1000 * (i + 1), 1, ECC_LOG_READ_ERROR);
        // The fourteenth entry of a ring of twelve lands at index 13 - 12 = 1. A write error is
        // stored with the top bit set over its length, so 16 becomes 0x80000010; addresses are
        // stored divided by 8.
        log_parity_error(0x80, 16, 0x41);

        // Thirteen reads: entry 0 holds the thirteenth, entry 1 the write error after it, entry 2 is free.
        const cache_nvram_image& nvram = cache_nvram_contents;
        EXPECT_EQ(nvram.ecc_error_counts[0].get(), 13);
        EXPECT_EQ(nvram.ecc_error_counts[1].get(), 1);
        EXPECT_EQ(cache_read_error_count, 13u);
        EXPECT_EQ(nvram.ecc_error_log[0][0].get(), 0xD000u / 8);
        EXPECT_EQ(nvram.ecc_error_log[0][1].get(), 1u);
        EXPECT_EQ(nvram.ecc_error_log[1][0].get(), 0x80u / 8);
        EXPECT_EQ(nvram.ecc_error_log[1][1].get(), 0x8000'0010u);
        EXPECT_EQ(nvram.ecc_error_log[2][1].get(), 0u);
        // The oldest error still kept: the fourth read, at 0x4000. The third was in entry 2 and
        // was cleared to make the free entry.
        EXPECT_EQ(nvram.ecc_error_log[3][0].get(), 0x4000u / 8);
        EXPECT_EQ(nvram.ecc_error_log[11][0].get(), 0xC000u / 8);

        // The metadata's copy is the same ring, and its counters stop at their largest value.
        EXPECT_EQ(ctlr().cache_read_errors, 0xFFFF);
        EXPECT_EQ(ctlr().cache_write_errors, 1);
        EXPECT_EQ(ctlr().cache_error_log[0].address, 0xD000u / 8);
        EXPECT_EQ(ctlr().cache_error_log[1].length, 0x8000'0010u);
        EXPECT_EQ(ctlr().cache_error_log[2].length, 0u);
        EXPECT_TRUE(cache_nvram_contents_updated);
        EXPECT_TRUE(ecc_error_needs_logging);
    });
}

TEST_F(CacheCommands, AtStartTheConfiguredSizesFollowTheMemoryFound)
{
    struct Case {
        const char* what;
        std::function<void()> set;
        u8 flags;
        u16 total, write, read;
        bool size_changed;
    };
    // The lambdas are only stored here and run later from c.set(), when global_ris is valid. A
    // stored total of 0 is what marks a first start: the third case also has no configured flag,
    // but its total of 256 makes it a cache that was turned off.
    const std::vector<Case> cases = {
        {"a first start configures the cache", [] {}, RIS_CACHE_CONFIGURED, 512, 512, 0, true},
        {"the same memory changes nothing",
         [] {
             ctlr().cache_status_flags = RIS_CACHE_CONFIGURED;
             ctlr().cache_total_mbytes = 512;
             // 300 + 200 = 500 is less than the 512 found, and the split is still kept: only the
             // stored total is compared with the memory.
             ctlr().mbytes_for_write_cache = 300;
             ctlr().mbytes_for_read_cache = 200;
         },
         RIS_CACHE_CONFIGURED, 512, 300, 200, false},
        {"a cache disabled by the host stays so", [] { ctlr().cache_total_mbytes = 256; }, 0, 256, 0, 0, false},
        {"another size moves the split",
         [] {
             ctlr().cache_status_flags = RIS_CACHE_CONFIGURED;
             ctlr().cache_total_mbytes = 1024;
             ctlr().mbytes_for_write_cache = 1024;
         },
         RIS_CACHE_CONFIGURED, 512, 512, 0, true},
        {"held data keep the layout",
         [] {
             // The only difference from the case before. Dirty data found in the cache outweighs
             // the changed size, so even the stored total stays at 1024.
             cache.dirty_cache_found = 1;
             ctlr().cache_status_flags = RIS_CACHE_CONFIGURED;
             ctlr().cache_total_mbytes = 1024;
             ctlr().mbytes_for_write_cache = 1024;
         },
         RIS_CACHE_CONFIGURED, 1024, 1024, 0, false},
    };
    run([&] {
        for (const Case& c : cases) {
            // Every case starts from cleared globals, or the dirty_cache_found and
            // cache_size_changed of one case would reach the next. The signature lies outside
            // ctlr() and survives the reset.
            const cache_record fresh{};
            cache = fresh;
            ctlr() = {};
            cache_nvram_contents = {};
            // A count that is already there shows whether the log was wiped (0) or left alone (7).
            // It has to follow the clearing of the whole image.
            cache_nvram_contents.ecc_error_counts[0] = 7;
            c.set();
            cache_auto_reconfigure();
            EXPECT_EQ(ctlr().cache_status_flags, c.flags) << c.what;
            EXPECT_EQ(ctlr().cache_total_mbytes, c.total) << c.what;
            EXPECT_EQ(ctlr().mbytes_for_write_cache, c.write) << c.what;
            EXPECT_EQ(ctlr().mbytes_for_read_cache, c.read) << c.what;
            EXPECT_EQ(cache.cache_size_changed, c.size_changed ? 1 : 0) << c.what;
            // A new layout starts the error log afresh, for this configuration.
            EXPECT_EQ(cache_nvram_contents.ecc_error_counts[0].get(), c.size_changed ? 0 : 7) << c.what;
            EXPECT_EQ(cache_nvram_contents.config_signature.get(), c.size_changed ? SIGNATURE : 0u) << c.what;
        }
    });
}

TEST_F(CacheCommands, SetCacheRefusesBadParametersAndLeavesTheConfigurationAsItWas)
{
    run([&] {
        ctlr().cache_status_flags = RIS_CACHE_CONFIGURED;
        ctlr().mbytes_for_write_cache = 512;
        // A copy of all the controller's settings, compared byte for byte after the refusals, so
        // that a partly applied request would show.
        const ris_controller before = ctlr();

        // Breaks two rules at once: 1 + 600 = 601 exceeds 512, and a read size of 1 is below 2.
        // Both lines are expected from this one call, so the checks do not stop at the first
        // error.
        cache_configuration request{.mbytes_for_read_cache = 1, .mbytes_for_write_cache = 600};
        EXPECT_EQ(cache_set_configuration(request), 16u);
        EXPECT_THAT(kernel_log(), HasSubstr("Cache Cfg Buf Invalid: Requested size=601 MiB, Maximum size=512 MiB\n"));
        EXPECT_THAT(kernel_log(), HasSubstr("Cache Cfg Buf Invalid: Requested read size=1 MiB.  Minimum size=2 MiB\n"));
        EXPECT_THAT(kernel_log(), HasSubstr("Bad parameters\n"));

        request = {.mbytes_for_write_cache = 1, .disable_flag = 0};
        EXPECT_EQ(cache_set_configuration(request), 16u);
        EXPECT_THAT(kernel_log(),
                    HasSubstr("Cache Cfg Buf Invalid: Requested write size=1 MiB.  Minimum size=2 MiB\n"));

        // Below min_good_battery_count, so a write size that would fit is refused. The count stays
        // 0 for the requests that follow.
        battery_count = 0;
        request = {.mbytes_for_write_cache = 100};
        EXPECT_EQ(cache_set_configuration(request), 16u);
        EXPECT_THAT(kernel_log(),
                    HasSubstr("Cache Cfg Buf Invalid: batt count=0, diag opt=0x00000000, cfg flags=0x00\n"));

        request = {.disable_flag = 2};
        EXPECT_EQ(cache_set_configuration(request), 16u);
        EXPECT_THAT(kernel_log(), HasSubstr("Cache Cfg Buf Invalid: Disable flag = 0x02\n"));

        EXPECT_EQ(std::memcmp(&before, &ctlr(), sizeof(before)), 0);
        EXPECT_EQ(cache.trying_to_config, 0);

        // Without memory only a disable request is heard.
        cache_size_MiB = 0;
        // All zeros, so not a disable request. The result is 4 and not 16: missing memory is
        // reported apart from bad parameters.
        request = {};
        EXPECT_EQ(cache_set_configuration(request), 4u);
        EXPECT_THAT(kernel_log(), HasSubstr("No module or fatal error, cache_error_status=0x0000\n"));
        EXPECT_EQ(std::memcmp(&before, &ctlr(), sizeof(before)), 0);
    });
}

} // namespace
} // namespace test
