// A host may change the pages of a write while the write is under way, as a page under write-back is dirtied again.
// Whatever then reaches the data drives, every row's parity must agree with it: a later regeneration would otherwise
// return data that was never on the volume. Judged on the raw drives, for every way a parity write is built.
#include "platform/sync.h"
#include "platform/time.h"
#include "sim/kernel/host_buffer.h"
#include "sim/kernel/scsi_request.h"
#include "tests/support/volume_machine.h"

namespace {

using namespace std::chrono_literals;
using test::Bytes;

constexpr u64 DATA_BLOCKS = 1024;
constexpr u16 STRIP = 16;
// The drives take this long for a command, and the host changes its pages this far into the write: after the
// controller has taken the command, before any drive has written.
constexpr sim::Duration LATENCY = 60ms;
constexpr u32 CHANGE_AFTER_MS = 10;

struct WriteCase {
    const char* name;
    fault_tolerance level;
    std::vector<u8> members;
    u32 data_strips;
    u64 block;
    u32 blocks;
    bool initialised; // the parity is relied on, so that small writes read the old data and parity
};

void PrintTo(const WriteCase& c, std::ostream* out)
{
    *out << c.name;
}

const WriteCase CASES[] = {
    // 3 + 1, rows of 48 blocks.
    {"Raid5WithinAStrip", FT_RAID5, {0, 1, 2, 3}, 3, 2, 4, false},
    {"Raid5PartialStripe", FT_RAID5, {0, 1, 2, 3}, 3, 0, 24, false},
    {"Raid5FullStripe", FT_RAID5, {0, 1, 2, 3}, 3, 48, 48, false},
    {"Raid5OverTwoRows", FT_RAID5, {0, 1, 2, 3}, 3, 40, 40, false},
    {"Raid4PartialStripe", FT_RAID4, {0, 1, 2, 3}, 3, 8, 30, false},
    // 2 + 1, mirrored: rows of 32 blocks.
    {"Raid51PartialStripe", FT_RAID51, {0, 1, 2, 3, 4, 5}, 2, 4, 20, false},
    // 4 + 1, initialised: read-modify-write up to two strips, beyond that reconstruct-write.
    {"Raid5ReadModifyWrite", FT_RAID5, {0, 1, 2, 3, 4}, 4, 67, 5, true},
    {"Raid5ReadModifyWriteOverTwoStrips", FT_RAID5, {0, 1, 2, 3, 4}, 4, 70, 20, true},
    {"Raid5BeyondTheReadModifyWriteLimit", FT_RAID5, {0, 1, 2, 3, 4}, 4, 64, 40, true},
};

class ChangingHostPages : public test::VolumeMachineTest, public testing::WithParamInterface<WriteCase> {
protected:
    bool initialised()
    {
        std::optional<surface_status_reply> reply;
        with_tools([&](sim::Management& tools) { reply = tools.sense_surface(); });
        return reply && (reply->unit_status[0] & SURFACE_INIT_COMPLETE) != 0;
    }

    // Writes `first` from a host buffer of scattered pages, and overwrites those pages with `second` while the
    // command is under way. Answers the command's result.
    u32 write_while_changing(const WriteCase& c, const Bytes& first, const Bytes& second)
    {
        u32 result = ~0U;
        EXPECT_DONE(machine_.run([&] {
            sim::HostBuffer buffer(first.size(), {.segment_size = PAGE_SIZE, .first_offset = 3 * SCSI_BLOCK_SIZE});
            buffer.fill(first);
            completion done{};
            init_completion(&done);
            sim::ScsiRequest request;
            request.set_cdb_layout(rw16_cdb{.opcode = SCSI_WRITE_16, .block = c.block, .count = c.blocks});
            request.address = {.channel = 0, .id = 0, .lun = 0};
            request.buffer = &buffer;
            request.direction = DMA_TO_DEVICE;
            request.on_done = [&](sim::ScsiRequest&) { complete(&done); };
            machine_.kernel().scsi().host()->submit(request);
            msleep(CHANGE_AFTER_MS);
            buffer.fill(second);
            wait_for_completion(&done);
            result = request.result;
        }));
        return result;
    }

    Bytes raw(u8 bay, u64 block, u64 count)
    {
        const std::span<u8> bytes = machine_.disk_in(bay)->raw(block, count);
        return {bytes.begin(), bytes.end()};
    }
};

TEST_P(ChangingHostPages, EveryRowsParityAgreesWithWhatReachedTheDataDrives)
{
    const WriteCase& c = GetParam();
    insert_drives(c.members, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = c.level, .members = c.members, .strip = STRIP, .offset = 0}));
    Bytes background = random_bytes(volume_blocks(0) * SCSI_BLOCK_SIZE);
    ASSERT_FALSE(write(0, 0, background));
    if (c.initialised) {
        for (u32 waited = 0; waited < 600 && !initialised(); waited += 5)
            ASSERT_DONE(machine_.wait(5s));
        ASSERT_TRUE(initialised());
    }

    for (u8 bay : c.members)
        machine_.disk_in(bay)->latency = LATENCY;
    const Bytes first = random_bytes(u64{c.blocks} * SCSI_BLOCK_SIZE);
    const Bytes second = random_bytes(first.size());
    ASSERT_EQ(write_while_changing(c, first, second), 0U);

    // The parity group is the first copy; RAID 5+1 holds a second one behind it.
    const u32 group = c.data_strips + 1;
    const u64 row_blocks = u64{c.data_strips} * STRIP;
    const u64 first_row = c.block / row_blocks;
    const u64 last_row = (c.block + c.blocks - 1) / row_blocks;
    for (u64 row = first_row; row <= last_row; row++) {
        Bytes sum(STRIP * SCSI_BLOCK_SIZE, 0);
        for (u32 position = 0; position < group; position++) {
            const Bytes strip = raw(c.members[position], row * STRIP, STRIP);
            for (size_t at = 0; at < sum.size(); at++)
                sum[at] ^= strip[at];
            if (c.members.size() > group) {
                EXPECT_EQ(raw(c.members[position + group], row * STRIP, STRIP), strip)
                    << "row " << row << ", position " << position << " and its mirror";
            }
        }
        const std::optional<u64> differs = test::first_difference(sum, Bytes(sum.size()));
        EXPECT_FALSE(differs) << "row " << row << ": data and parity disagree from block " << differs.value_or(0);
    }

    // The volume holds one of the two versions of the data, whole, and the rest of it as it was.
    for (u8 bay : c.members)
        machine_.disk_in(bay)->latency = 100us;
    Bytes back(background.size());
    ASSERT_FALSE(read(0, 0, back));
    const auto written = std::span(back).subspan(c.block * SCSI_BLOCK_SIZE, first.size());
    EXPECT_TRUE(std::ranges::equal(written, first) || std::ranges::equal(written, second));
    std::ranges::copy(written, background.begin() + static_cast<std::ptrdiff_t>(c.block * SCSI_BLOCK_SIZE));
    EXPECT_FALSE(test::first_difference(back, background));
    EXPECT_DONE(machine_.off());
}

INSTANTIATE_TEST_SUITE_P(Writes, ChangingHostPages, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<WriteCase>& each) { return std::string(each.param.name); });

} // namespace
