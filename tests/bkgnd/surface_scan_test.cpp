// The surface scan on a whole machine, judged on the raw drives: a unit whose host forbids repairs is scanned, but
// neither initialised nor rewritten, whatever its level.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

namespace {

using namespace std::chrono_literals;

constexpr u64 DATA_BLOCKS = 1024;
constexpr u64 RAID5_OFFSET = 0;
constexpr u64 RAID5_PER_MEMBER = 256; // 512 blocks over two data strips of 16 a row
constexpr u64 MIRROR_OFFSET = RAID5_PER_MEMBER;
constexpr u64 MIRROR_BLOCKS = 128;
constexpr u64 THREE_WAY_OFFSET = MIRROR_OFFSET + MIRROR_BLOCKS;
constexpr u64 THREE_WAY_BLOCKS = 128; // on each member: one position, three copies
constexpr u64 WRITTEN = 32;           // at the start of each volume: one RAID 5 row

class SurfaceScan : public test::VolumeMachineTest {
protected:
    // Makes the volume as the tools would, with the host's control byte set.
    void create_with_control(sim::VolumeSpec spec, u8 cv_ctl)
    {
        with_tools([&](sim::Management& tools) {
            config_buffer buffer = sim::config_for(spec, 3);
            buffer.cv_ctl = cv_ctl;
            EXPECT_TRUE(tools.set_config(spec.unit, buffer).ok()) << machine_.serial_output();
        });
    }

    std::vector<u8> raw(u8 bay, u64 block, u64 count)
    {
        const std::span<u8> bytes = machine_.disk_in(bay)->raw(block, count);
        return {bytes.begin(), bytes.end()};
    }
};

TEST_F(SurfaceScan, AUnitThatMayNeverBeRepairedIsScannedButNeitherInitialisedNorRewritten)
{
    insert_drives({0, 1, 2}, DATA_BLOCKS);
    // Drives that held other data: nothing in them agrees.
    std::vector<std::vector<u8>> before;
    for (u8 bay = 0; bay < 3; bay++) {
        const std::span<u8> area = machine_.disk_in(bay)->raw(0, DATA_BLOCKS);
        const test::Bytes fill = random_bytes(area.size());
        std::copy(fill.begin(), fill.end(), area.begin());
        before.emplace_back(fill.begin(), fill.end());
    }
    // Two copies of the three-way mirror agree and the third does not: a majority that must not outvote it.
    const auto three_way = static_cast<std::ptrdiff_t>(THREE_WAY_OFFSET * SCSI_BLOCK_SIZE);
    const auto three_way_end = static_cast<std::ptrdiff_t>((THREE_WAY_OFFSET + THREE_WAY_BLOCKS) * SCSI_BLOCK_SIZE);
    std::copy(before[0].begin() + three_way, before[0].begin() + three_way_end, before[1].begin() + three_way);
    std::copy(before[1].begin() + three_way, before[1].begin() + three_way_end,
              machine_.disk_in(1)->raw(THREE_WAY_OFFSET, THREE_WAY_BLOCKS).begin());
    ASSERT_DONE(machine_.on());
    create_with_control({.unit = 0,
                         .level = FT_RAID5,
                         .members = {0, 1, 2},
                         .strip = 16,
                         .blocks = 2 * RAID5_PER_MEMBER,
                         .offset = RAID5_OFFSET,
                         .signature = 0x5CA10001},
                        CV_NEVER_REPAIR);
    create_with_control({.unit = 1,
                         .level = FT_RAID1,
                         .members = {0, 1},
                         .strip = 16,
                         .blocks = MIRROR_BLOCKS,
                         .offset = MIRROR_OFFSET,
                         .signature = 0x5CA10002},
                        CV_NEVER_REPAIR);
    create_with_control({.unit = 2,
                         .level = FT_N_WAY_MIRROR,
                         .members = {0, 1, 2},
                         .strip = 16,
                         .blocks = THREE_WAY_BLOCKS,
                         .offset = THREE_WAY_OFFSET,
                         .signature = 0x5CA10003},
                        CV_NEVER_REPAIR);
    rescan();
    for (u8 unit : {0, 1, 2})
        ASSERT_FALSE(write(unit, 0, random_bytes(WRITTEN * SCSI_BLOCK_SIZE))) << int(unit);
    ASSERT_DONE(machine_.wait(120s));

    std::optional<surface_status_reply> reply;
    with_tools([&](sim::Management& tools) { reply = tools.sense_surface(); });
    ASSERT_TRUE(reply.has_value());
    for (u8 unit : {0, 1, 2}) {
        EXPECT_GE(reply->extended_pass_count[unit], 1u) << int(unit);
        EXPECT_EQ(reply->extended_surface_status[unit] & SURFACE_INIT_COMPLETE, 0) << int(unit);
    }
    // What the host did not write is as the drives held it: no parity written, no copy made.
    for (u8 bay = 0; bay < 3; bay++) {
        const u64 from = RAID5_OFFSET + WRITTEN / 2;
        const u64 count = RAID5_PER_MEMBER - WRITTEN / 2;
        const std::vector<u8> expected(before[bay].begin() + static_cast<std::ptrdiff_t>(from * SCSI_BLOCK_SIZE),
                                       before[bay].begin() +
                                           static_cast<std::ptrdiff_t>((from + count) * SCSI_BLOCK_SIZE));
        EXPECT_TRUE(raw(bay, from, count) == expected) << "RAID 5 member in bay " << int(bay);
    }
    for (u8 bay = 0; bay < 2; bay++) {
        const u64 from = MIRROR_OFFSET + WRITTEN;
        const u64 count = MIRROR_BLOCKS - WRITTEN;
        const std::vector<u8> expected(before[bay].begin() + static_cast<std::ptrdiff_t>(from * SCSI_BLOCK_SIZE),
                                       before[bay].begin() +
                                           static_cast<std::ptrdiff_t>((from + count) * SCSI_BLOCK_SIZE));
        EXPECT_TRUE(raw(bay, from, count) == expected) << "mirror member in bay " << int(bay);
    }
    for (u8 bay = 0; bay < 3; bay++) {
        const u64 from = THREE_WAY_OFFSET + WRITTEN;
        const u64 count = THREE_WAY_BLOCKS - WRITTEN;
        const std::vector<u8> expected(before[bay].begin() + static_cast<std::ptrdiff_t>(from * SCSI_BLOCK_SIZE),
                                       before[bay].begin() +
                                           static_cast<std::ptrdiff_t>((from + count) * SCSI_BLOCK_SIZE));
        EXPECT_TRUE(raw(bay, from, count) == expected) << "three-way mirror member in bay " << int(bay);
    }
    EXPECT_DONE(machine_.off());
}

} // namespace

namespace {

// A new volume's parity waits for the host's first write, and then for the host to stay idle for the delay.
TEST_F(SurfaceScan, ANewVolumeIsInitialisedOnlyAfterItsFirstWriteAndTheIdleDelay)
{
    insert_drives({0, 1, 2}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .members = {0, 1, 2}, .strip = 16, .blocks = 512}));
    rescan();
    constexpr u16 MARKS = u16{SURFACE_INIT_COMPLETE} | u16{SURFACE_STATUS_WAITING_FIRST_WRITE};
    const auto surface = [&] {
        std::optional<surface_status_reply> reply;
        with_tools([&](sim::Management& tools) { reply = tools.sense_surface(); });
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(surface_status_reply{});
    };

    ASSERT_DONE(machine_.wait(120s));
    surface_status_reply reply = surface();
    EXPECT_EQ(reply.extended_surface_status[0] & MARKS, SURFACE_STATUS_WAITING_FIRST_WRITE);
    EXPECT_EQ(reply.extended_pass_count[0], 0u);
    EXPECT_EQ(reply.surface_delay, 150);

    ASSERT_FALSE(write(0, 0, random_bytes(WRITTEN * SCSI_BLOCK_SIZE)));
    ASSERT_DONE(machine_.wait(10s));
    reply = surface();
    EXPECT_EQ(reply.extended_surface_status[0] & MARKS, 0);
    EXPECT_EQ(reply.current_volume, SURFACE_NO_CURRENT_VOLUME);
    EXPECT_EQ(reply.extended_pass_count[0], 0u);

    ASSERT_DONE(machine_.wait(120s));
    reply = surface();
    EXPECT_EQ(reply.extended_surface_status[0] & SURFACE_INIT_COMPLETE, SURFACE_INIT_COMPLETE);
    EXPECT_GE(reply.extended_pass_count[0], 1u);
    EXPECT_DONE(machine_.off());
}

} // namespace
