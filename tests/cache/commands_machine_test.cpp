// The host's cache commands on the board with the cache adapter, sent as the management tools send them: what SENSE
// CACHE reports of a running cache, and what SET CACHE refuses, applies and disables.
#include "tests/support/volume_machine.h"
#include "wire/cache_status.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

using testing::HasSubstr;

constexpr u64 DATA_BLOCKS = 0x20000;

class CacheCommandsMachine : public test::VolumeMachineTest {
protected:
    CacheCommandsMachine() : VolumeMachineTest({}, sim::Board::SataCache) {}

    // A RAID 5 volume made before this start, so that the cache is configured at it, and the capacitor charged.
    void start_with_volume()
    {
        insert_drives({0, 1, 2}, DATA_BLOCKS);
        ASSERT_DONE(machine_.on());
        ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .distribution = DIST_STRIPED, .members = {0, 1, 2}}));
        ASSERT_DONE(machine_.off());
        ASSERT_DONE(machine_.on());
        ASSERT_DONE(machine_.wait(sim::CacheModule::CHARGE_TIME + std::chrono::seconds(30)));
    }

    cache_status_reply sense()
    {
        cache_status_reply reply{};
        with_tools([&](sim::Management& tools) {
            const sim::BmicAnswer answer = tools.bmic_read(0, BMIC_SENSE_CACHE, sizeof(reply));
            ASSERT_TRUE(answer.ok()) << answer.passthru.command_status;
            ASSERT_EQ(answer.passthru.data.size(), sizeof(reply));
            std::memcpy(&reply, answer.passthru.data.data(), sizeof(reply));
        });
        return reply;
    }

    bool set(const cache_config_header& header)
    {
        bool ok = false;
        with_tools([&](sim::Management& tools) {
            ok = tools.bmic_write(0, BMIC_SET_CACHE, {reinterpret_cast<const u8*>(&header), sizeof(header)}).ok();
        });
        return ok;
    }
};

TEST_F(CacheCommandsMachine, SenseCacheReportsARunningCacheOfTheWholeBackedMemory)
{
    start_with_volume();
    const cache_status_reply reply = sense();
    EXPECT_EQ(reply.status.get() & 0x7, 1u) << "enabled";
    EXPECT_NE(reply.status.get() & 0x10000, 0u) << "the flash-backed module";
    EXPECT_EQ(reply.disable_code.get(), 0);
    EXPECT_EQ(reply.header.disable_flag, 0);
    EXPECT_EQ(reply.header.mbytes_for_write_cache.get(), 512);
    EXPECT_EQ(reply.header.mbytes_for_read_cache.get(), 0);
    EXPECT_EQ(reply.header.extended_map_offset.get(), 256);
    EXPECT_EQ(reply.header.word_11.get(), 264);
    EXPECT_EQ(reply.header.dword_16.get(), 280u);
    EXPECT_EQ(reply.header.extended_map_bits.get(), 64);
    EXPECT_EQ(reply.header.header_length.get(), 256u);
    EXPECT_EQ(reply.total_memory_mbytes.get(), 512);
    EXPECT_EQ(reply.battery_count.get(), 1);
    EXPECT_EQ(reply.battery_status.get(), 1);
    EXPECT_EQ(reply.installed_batteries.get(), 1);
    EXPECT_EQ(reply.board_present, 1);
    EXPECT_EQ(reply.ecc_log_entries, 12);
    EXPECT_EQ(reply.byte_217, 10);
    EXPECT_EQ(reply.cache_support_flags, 0x1C);
    EXPECT_EQ(reply.cache_module_mbytes.get(), 512);
}

TEST_F(CacheCommandsMachine, SetCacheRefusesBadSizesAppliesTheModulesSplitAndDisables)
{
    start_with_volume();
    cache_config_header request{};
    request.mbytes_for_read_cache = 1;
    request.header_length = sizeof(request);
    EXPECT_FALSE(set(request));
    EXPECT_THAT(machine_.serial_output(),
                HasSubstr("Cache Cfg Buf Invalid: Requested read size=1 MiB.  Minimum size=2 MiB\n"));
    // Each command stops the cache while it runs and has it drained; it runs again once the background task's check
    // has seen it empty.
    ASSERT_DONE(machine_.wait(std::chrono::seconds(30)));
    cache_status_reply reply = sense();
    EXPECT_EQ(reply.status.get() & 0x7, 1u) << "the refusal left the cache off, code " << reply.disable_code.get();

    // Whatever sizes are asked, the backed memory is the write cache.
    request.mbytes_for_read_cache = 0;
    request.mbytes_for_write_cache = 100;
    EXPECT_TRUE(set(request));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Set Cache Configuration: Write=512 MiB, Read=0 MiB\n"));
    ASSERT_DONE(machine_.wait(std::chrono::seconds(30)));
    reply = sense();
    EXPECT_EQ(reply.header.mbytes_for_write_cache.get(), 512);
    EXPECT_EQ(reply.status.get() & 0x7, 1u) << "code " << reply.disable_code.get();

    request.disable_flag = 1;
    EXPECT_TRUE(set(request));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Cache disabled at user request\n"));
    reply = sense();
    EXPECT_EQ(reply.header.disable_flag, 1);
    EXPECT_EQ(reply.header.mbytes_for_write_cache.get(), 0);
}

} // namespace
