// The cache adapter's ASIC as plain memory reached by register accesses, and its I2C devices as byte arrays that
// the test's initiator serves.
#pragma once

#include "hal_norvik/i2c_initiator.h"
#include "hal_norvik/ram.h"
#include "hal_norvik/tarrock.h"
#include "halapi/ecc.h"
#include "os/feature_flags.h"
#include "os/kernel_log.h"
#include "os/platform_resources.h"
#include "sim/kernel/address_space.h"
#include "tests/support/inside/firmware_fixture.h"

#include <array>
#include <cstring>
#include <map>
#include <vector>

namespace test {

// Puts plain memory behind the ASIC's register windows and byte vectors behind its I2C initiator,
// so that firmware code runs against values a test can set. SetUp saves the firmware globals it
// redirects and TearDown restores them or sets them to null. Firmware work goes through inside()
// or locks_up(), which turn on logging and, at the first run, start the pools and create the I2C
// mutex. The I2C callbacks are static functions, so the devices and the write list are static too
// and are reset for each test.
class CacheAdapterTest : public KernelTest {
protected:
    // By handle; a handle that is not here answers nothing.
    static inline std::map<u32, std::vector<u8>> devices_;
    struct Write {
        u32 handle;
        u32 offset;
        std::vector<u8> bytes;
    };
    static inline std::vector<Write> writes_;

    static u32 read_device(u32 handle, void* buffer, u32 offset, u32 length)
    {
        const auto found = devices_.find(handle);
        // An access that runs past the end is refused whole: 8 bytes at offset 12 of a 16-byte
        // device end at 20 and give 0, not the 4 that exist.
        if (found == devices_.end() || offset + length > found->second.size())
            return 0;
        std::memcpy(buffer, found->second.data() + offset, length);
        return length;
    }

    static u32 write_device(u32 handle, const void* buffer, u32 offset, u32 length)
    {
        const auto found = devices_.find(handle);
        if (found == devices_.end() || offset + length > found->second.size())
            return 0;
        const u8* bytes = static_cast<const u8*>(buffer);
        // Noted only once accepted, so the list holds the successful writes in order. The bytes
        // are stored as well, and later reads see them.
        writes_.push_back({handle, offset, std::vector<u8>(bytes, bytes + length)});
        std::memcpy(found->second.data() + offset, bytes, length);
        return length;
    }

    void SetUp() override
    {
        // All three copies are taken before the first change below, or TearDown would restore the
        // fakes.
        saved_resources_ = raid_resource_inf;
        std::memcpy(saved_initiators_, i2c_initiator, sizeof(saved_initiators_));
        saved_functions_ = i2c_functions[I2C_INITIATOR_ASIC];
        for (u32 handle : {I2C_SPD, I2C_FBWC_REGISTERS})
            i2c_initiator[handle] = I2C_INITIATOR_ASIC;
        i2c_functions[I2C_INITIATOR_ASIC].read = read_device;
        i2c_functions[I2C_INITIATOR_ASIC].write = write_device;
        // Just the SPD, all zeros; a test that needs the PIC adds it.
        devices_ = {{I2C_SPD, std::vector<u8>(I2C_SMALL_EEPROM_SIZE)}};
        writes_.clear();
        // Plain memory in place of the ASIC, reached by register accesses as a window would be.
        sim::AddressSpace& space = sim::AddressSpace::instance();
        const std::span<u8> bytes(reinterpret_cast<u8*>(registers_.data()), sizeof(registers_));
        mapped_ = static_cast<u8*>(space.map_physical(space.place(bytes, true), bytes.size()));
        // The mapping has to return the array's own address, so that reg() and the firmware's
        // accesses reach the same words.
        ASSERT_EQ(mapped_, bytes.data());
        for (u32 window = 0; window < TARROCK_WINDOW_COUNT; window++)
            tarrock_reg[window] = mapped_ + window * TARROCK_WINDOW_SIZE;
        startup_complete = false;
        optrom_passed_info = &optrom_;
    }

    void TearDown() override
    {
        // The window pointers go before the mapping they point into.
        for (u8*& window : tarrock_reg)
            window = nullptr;
        // Null when SetUp ended before the mapping was made.
        if (mapped_ != nullptr)
            sim::AddressSpace::instance().unmap_physical(mapped_);
        raid_resource_inf = saved_resources_;
        std::memcpy(i2c_initiator, saved_initiators_, sizeof(saved_initiators_));
        i2c_functions[I2C_INITIATOR_ASIC] = saved_functions_;
        startup_complete = false;
        optrom_passed_info = nullptr;
    }

    // Runs `work` in the module's context, with its log reaching the kernel's.
    std::function<void()> in_module(std::function<void()> work)
    {
        return [this, work] {
            raidstack_sob_logging = true;
            // Pools and mutex last for the whole test, so a second inside() must not create them
            // again.
            if (!started_) {
                start_memory_pools();
                OS_mutex_create(&i2c_initiator_mutex[I2C_INITIATOR_ASIC], "ASIC_I2C");
                started_ = true;
            }
            work();
        };
    }
    void inside(const std::function<void()>& work) { in_kernel(in_module(work)); }
    testing::AssertionResult locks_up(const std::function<void()>& work)
    {
        return ended_in(kernel().run(in_module(work)), sim::Outcome::Lockup);
    }

    // Takes a byte offset: 0x10 is word 4.
    u32& reg(u32 offset) { return registers_[offset / sizeof(u32)]; }
    bool logged(std::string_view text) { return kernel_log().find(text) != std::string::npos; }

    void set_triple(u32 triple, u32 address, u32 syndrome)
    {
        reg(triple) = address;
        reg(triple + MC_TRIPLE_SYNDROME) = syndrome;
        reg(triple + MC_TRIPLE_DATA) = 0xD00D;
    }

    // Behind the transfer buffer, the platform's first region.
    void give_cache_memory(u32 optrom_size, void* mapped)
    {
        // The region count is raised to 1 if the platform reported none, and a larger count is
        // kept.
        if (raid_resource_inf.region_count == 0)
            raid_resource_inf.region_count = 1;
        raid_resource_inf.cache_adapter.mem_size = static_cast<u32>(CACHE_MEMORY_SIZE);
        raid_resource_inf.cache_adapter.mem_paddr = 0x40'0000'0000;
        raid_resource_inf.cache_adapter.map_size = CACHE_MEMORY_MAPPED;
        raid_resource_inf.cache_adapter.mem_vaddr = mapped;
        // The adapter's own size above is fixed, so this argument lets a test make the two
        // disagree.
        optrom_.cache_mem_size = optrom_size;
    }

    // Aligned to a page and zeroed, since it is mapped as a device window.
    alignas(4096) std::array<u32, TARROCK_REGISTERS_SIZE / sizeof(u32)> registers_{};
    optrom_info optrom_{};

private:
    u8* mapped_ = nullptr;
    bool started_ = false;
    platform_resources saved_resources_;
    i2c_initiator_id saved_initiators_[I2C_HANDLE_COUNT] = {};
    i2c_operations saved_functions_;
};

} // namespace test
