// The NVRAM images that a lockup leaves on the cache adapter's EEPROMs, which nothing will write after it: the cache
// image whose write waits for a task, and the one whose write the lockup cut short when it took the I2C engine.
#include "hal_norvik/i2c.h"
#include "hw/nvram.h"
#include "log/lockup.h"
#include "os/section.h"
#include "platform/time.h"
#include "tests/hal_norvik/cache_adapter_fixture.h"

#include <numeric>

namespace test {
namespace {

constexpr u8 STATUS_CODE = 22; // the backup unit was removed
constexpr u8 NVRAM_FLAGS = CACHE_NVRAM_FLAG_BATTERIES_DISCONNECTED;

class LockupNvram : public CacheAdapterTest {
protected:
    void SetUp() override
    {
        CacheAdapterTest::SetUp();
        for (u32 handle : {I2C_CACHE_NVRAM, I2C_LOCAL_NVRAM})
            i2c_initiator[handle] = I2C_INITIATOR_ASIC;
        devices_[I2C_CACHE_NVRAM] = std::vector<u8>(NVRAM_SIZE_CACHE);
        devices_[I2C_LOCAL_NVRAM] = std::vector<u8>(NVRAM_SIZE_LOCAL);
        i2c_init_complete = true;
    }

    // What the cache's status policy keeps there when the backup unit goes.
    static void change_cache_image()
    {
        cache_nvram_contents.cache_status_code = STATUS_CODE;
        cache_nvram_contents.cache_nvram_flags = NVRAM_FLAGS;
    }

    static void expect_cache_image_on_device()
    {
        const std::vector<u8>& nvram = devices_[I2C_CACHE_NVRAM];
        EXPECT_EQ(nvram[offsetof(cache_nvram_image, cache_status_code)], STATUS_CODE);
        EXPECT_EQ(nvram[offsetof(cache_nvram_image, cache_nvram_flags)], NVRAM_FLAGS);
        EXPECT_EQ(std::accumulate(nvram.begin(), nvram.begin() + NVRAM_SIZE_CACHE_USABLE, u8{0}), 0);
        // The lockup's own record went to the local NVRAM before.
        EXPECT_EQ(devices_[I2C_LOCAL_NVRAM][NVRAM_SIZE_LOCAL_USABLE + offsetof(local_nvram_image, lockup_ring) + 2],
                  LU_DROP_DEAD);
    }
};

TEST_F(LockupNvram, WritesTheCacheImageWhoseWriteWaitsForATask)
{
    EXPECT_TRUE(locks_up([] {
        section_guard guard;
        change_cache_image();
        I2C_WriteDevice(I2C_CACHE_NVRAM, &cache_nvram_contents);
        EXPECT_TRUE(i2c_image_write_is_pending(I2C_CACHE_NVRAM));
        LOCKUP(LU_DROP_DEAD);
    }));
    expect_cache_image_on_device();
}

// A task is halfway through the cache image when a timer locks up.
TEST_F(LockupNvram, WritesAgainTheCacheImageWhoseWriteItCutShort)
{
    static timer_list lockup_timer = {[](uintptr_t) { LOCKUP(LU_DROP_DEAD); }};
    static bool cut;
    cut = false;
    i2c_functions[I2C_INITIATOR_ASIC].write = [](u32 handle, const void* buffer, u32 offset, u32 length) {
        if (handle != I2C_CACHE_NVRAM || cut)
            return write_device(handle, buffer, offset, length);
        cut = true;
        write_device(handle, buffer, offset, length / 2);
        mod_timer(&lockup_timer, get_jiffies() + 1);
        msleep(60'000);
        ADD_FAILURE() << "the lockup let the task go on";
        return 0u;
    };
    EXPECT_TRUE(locks_up([] {
        change_cache_image();
        I2C_WriteDevice(I2C_CACHE_NVRAM, &cache_nvram_contents);
    }));
    EXPECT_TRUE(cut);
    expect_cache_image_on_device();
}

} // namespace
} // namespace test
