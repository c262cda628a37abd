// When the configuration lets the drives keep their write caches on, a write that the host forces to the media is
// answered only once it is out of the members' caches, so that a power cut right after the answer leaves it on the
// drives; without that setting the caches are off and such a write costs no flush. A configuration save is out of the
// caches too before it counts.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

namespace {

using test::Bytes;

constexpr u64 DATA_BLOCKS = 4096;

struct CacheCase {
    const char* name;
    bool caches_allowed;

    friend void PrintTo(const CacheCase& c, std::ostream* out) { *out << c.name; }
};

class MirrorWithCaches : public test::VolumeMachineTest {
protected:
    explicit MirrorWithCaches(test::Schedule schedule = {}) : VolumeMachineTest(schedule) {}

    // A mirror over bays 0 and 1 that holds `old_data` from block 0 on, durable, started again with the drive caches
    // allowed or not.
    bool make_mirror(const Bytes& old_data, bool caches_allowed)
    {
        insert_drives({0, 1}, DATA_BLOCKS);
        if (!test::is_done(machine_.on()) || !create({.unit = 0, .level = FT_RAID1, .members = {0, 1}}) ||
            write(0, 0, old_data) || !test::is_done(machine_.off()))
            return false;
        if (caches_allowed)
            allow_drive_write_caches({0, 1});
        if (!test::is_done(machine_.on()) || state(0) != "OK")
            return false;
        // The first write after the start saves the configuration; a forced write then saves nothing.
        return !write(0, 1000, random_bytes(SCSI_BLOCK_SIZE));
    }

    std::optional<sim::BlockFailure> write_forced(const Bytes& data)
    {
        const sim::BlockCommand forced = {.write = true,
                                          .block = 0,
                                          .blocks = static_cast<u32>(data.size() / SCSI_BLOCK_SIZE),
                                          .out = data,
                                          .force_unit_access = true};
        return run(0, std::span(&forced, 1));
    }

    size_t flushes_seen(u8 bay)
    {
        const std::vector<sim::DiskCommand>& trace = machine_.disk_in(bay)->trace;
        return std::ranges::count(trace, sim::DiskOperation::Flush, &sim::DiskCommand::operation);
    }
};

class ForcedWrite : public MirrorWithCaches, public testing::WithParamInterface<CacheCase> {};

INSTANTIATE_TEST_SUITE_P(Caches, ForcedWrite,
                         testing::Values(CacheCase{"Allowed", true}, CacheCase{"NotAllowed", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(ForcedWrite, IsOnTheDrivesWhenItIsAnswered)
{
    const Bytes old_data = random_bytes(8 * SCSI_BLOCK_SIZE);
    ASSERT_TRUE(make_mirror(old_data, GetParam().caches_allowed));
    for (u8 bay : {0, 1}) {
        ASSERT_EQ(machine_.disk_in(bay)->write_cache_enabled(), GetParam().caches_allowed) << "bay " << int{bay};
        machine_.disk_in(bay)->tracing = true;
    }

    const Bytes new_data = random_bytes(old_data.size());
    ASSERT_FALSE(write_forced(new_data));
    for (u8 bay : {0, 1}) {
        if (GetParam().caches_allowed)
            EXPECT_GE(flushes_seen(bay), 1U) << "bay " << int{bay};
        else
            EXPECT_EQ(flushes_seen(bay), 0U) << "bay " << int{bay};
    }

    machine_.cut();
    ASSERT_DONE(machine_.on());
    Bytes back(new_data.size());
    ASSERT_FALSE(read(0, 0, back));
    EXPECT_FALSE(test::first_difference(back, new_data));
    for (u8 bay : {0, 1})
        EXPECT_FALSE(test::first_difference(machine_.disk_in(bay)->raw(0, 8), new_data)) << "bay " << int{bay};
    EXPECT_DONE(machine_.off());
}

// A member whose cache cannot be written out may hold the write only in its cache: the host must not be told that it
// is safe.
TEST_F(MirrorWithCaches, AForcedWriteWhoseFlushFailsIsNotAnsweredGood)
{
    ASSERT_TRUE(make_mirror(random_bytes(8 * SCSI_BLOCK_SIZE), true));
    machine_.disk_in(1)->fail_next(sim::DiskFault::DeviceFault, 2, sim::DiskOperation::Flush);
    const std::optional<sim::BlockFailure> failure = write_forced(random_bytes(8 * SCSI_BLOCK_SIZE));
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->result, 0U);
    EXPECT_DONE(machine_.off());
}

// Forced writes that finish together, however the contexts interleave: each is answered only once it is durable.
class ForcedWritesAtDepth : public MirrorWithCaches, public testing::WithParamInterface<test::Schedule> {
protected:
    ForcedWritesAtDepth() : MirrorWithCaches(GetParam()) {}
};

INSTANTIATE_ON_EVERY_SCHEDULE(ForcedWritesAtDepth);

TEST_P(ForcedWritesAtDepth, AreAllOnTheDrivesWhenTheyAreAnswered)
{
    ASSERT_TRUE(make_mirror(random_bytes(SCSI_BLOCK_SIZE), true));
    constexpr u32 WRITES = 48;
    constexpr u32 BLOCKS_APART = 64;
    std::vector<Bytes> data;
    std::vector<sim::BlockCommand> writes;
    for (u32 i = 0; i < WRITES; i++)
        data.push_back(random_bytes((1 + random_() % BLOCKS_APART) * SCSI_BLOCK_SIZE));
    for (u32 i = 0; i < WRITES; i++)
        writes.push_back({.write = true,
                          .block = u64{i} * BLOCKS_APART,
                          .blocks = static_cast<u32>(data[i].size() / SCSI_BLOCK_SIZE),
                          .out = data[i],
                          .force_unit_access = true});
    ASSERT_FALSE(run(0, writes));

    machine_.cut();
    ASSERT_DONE(machine_.on());
    for (u32 i = 0; i < WRITES; i++) {
        Bytes back(data[i].size());
        ASSERT_FALSE(read(0, writes[i].block, back));
        EXPECT_FALSE(test::first_difference(back, data[i])) << "write " << i;
    }
    EXPECT_DONE(machine_.off());
}

class SavedWithCachesAllowed : public test::VolumeMachineTest {};

// The drives that a deleted volume leaves have their copies cleared. Were the clearing still in their caches at a cut,
// they would come back with the volume at the next start.
TEST_F(SavedWithCachesAllowed, ADeletedVolumeStaysDeletedAfterACut)
{
    insert_drives({0, 1, 2, 3}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID1, .members = {0, 1}}));
    ASSERT_TRUE(create({.unit = 1, .level = FT_RAID1, .members = {2, 3}}));
    ASSERT_DONE(machine_.off());
    allow_drive_write_caches({0, 1, 2, 3});
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(machine_.disk_in(2)->write_cache_enabled());

    with_tools([](sim::Management& tools) { EXPECT_TRUE(tools.remove(1).ok()); });
    machine_.cut();
    ASSERT_DONE(machine_.on());
    EXPECT_EQ(state(0), "OK");
    EXPECT_EQ(state(1), "UNUSED");
    EXPECT_DONE(machine_.off());
}

// A member that cannot write its cache out may lose the copy that a save just wrote to it, and come back at the next
// start with an older configuration than it was said to hold: the save fails it, as it fails a member that cannot
// take the write.
TEST_F(SavedWithCachesAllowed, AMemberWhoseCacheCannotBeWrittenOutIsFailed)
{
    insert_drives({0, 1, 2, 3}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID1, .members = {0, 1}}));
    ASSERT_DONE(machine_.off());
    allow_drive_write_caches({0, 1});
    ASSERT_DONE(machine_.on());
    ASSERT_EQ(state(0), "OK");

    machine_.disk_in(1)->fail_next(sim::DiskFault::DeviceFault, 100, sim::DiskOperation::Flush);
    ASSERT_TRUE(create({.unit = 1, .level = FT_RAID1, .members = {2, 3}}));
    EXPECT_EQ(state(0), "DEGRADED");
    EXPECT_THAT(machine_.serial_output(), testing::HasSubstr("Fail device: D001 ")) << machine_.serial_output();
    EXPECT_DONE(machine_.off());
}

} // namespace
