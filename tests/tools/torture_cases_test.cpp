// Cases that the torture run found, each kept small: a volume, the fault, and what a user must see afterwards.
#include "tests/support/volume_machine.h"
#include "tools/qxtorture/accepted.h"
#include "tools/qxtorture/raw_check.h"
#include "tools/qxtorture/shadow.h"
#include "tools/qxtorture/torture.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string_view>

namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::VolumeModel;

constexpr u64 DATA_BLOCKS = 2048;

class TortureCases : public test::VolumeMachineTest {
protected:
    void wait_for_ok()
    {
        for (u32 waited = 0; waited < 600 && state(0) != "OK"; waited++)
            ASSERT_DONE(machine_.wait(std::chrono::milliseconds(100)));
        ASSERT_EQ(state(0), "OK");
    }

    // Once the machine is off: every row of the parity volume agrees with its data, where the run counts the blocks
    // written as holding anything.
    void expect_rows_in_step(const torture::RawLayout& layout, const std::vector<u64>& written)
    {
        ASSERT_FALSE(written.empty());
        ASSERT_DONE(machine_.off());
        sim::KernelLock lock;
        const std::optional<std::string> wrong =
            torture::check_raw(layout, [&](u64 block) { return std::ranges::find(written, block) != written.end(); });
        EXPECT_EQ(wrong, std::nullopt) << *wrong;
    }
};

// One block in each data strip of the first rows that lies neither on the first member nor beside its row's parity
// there: the blocks whose parity a write renews from the first member's strip.
std::vector<u64> blocks_beside_the_first_member(const torture::RawLayout& layout, u64 first, u64 rows)
{
    std::vector<u64> blocks;
    for (u64 block = first; block < rows * torture::row_blocks(layout); block += 16) {
        const u64 row = block / torture::row_blocks(layout);
        if (torture::data_place(layout, block) != 0 && torture::parity_place(layout, row) != 0)
            blocks.push_back(block);
    }
    return blocks;
}

// A member that failed and is found again at the next start waits to be rebuilt; until it is, its stale blocks are
// never read, and the other copy serves every read.
TEST_F(TortureCases, AMirrorMemberFoundAgainAfterItFailedIsNotReadBeforeItIsRebuilt)
{
    insert_drives({1, 2}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID1, .distribution = DIST_DIRECT, .members = {1, 2}, .strip = 0}));
    VolumeModel model(volume_blocks(0));
    fill(0, model);

    // The first member stops working; what follows is written to the second one only.
    {
        sim::KernelLock lock;
        machine_.disk_in(1)->fail_next(sim::DiskFault::DeviceFault, 64);
    }
    fill(0, model);
    {
        sim::KernelLock lock;
        machine_.disk_in(1)->clear_faults();
    }
    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());
    EXPECT_NE(state(0), "OK");
    expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

// A member pulled while the volume goes on taking writes misses them: the controller must not take it back as it is
// when it is found in its bay at the next start.
TEST_F(TortureCases, AMemberPulledBeforeWritesIsNotTrustedWhenItIsBackAtTheNextStart)
{
    insert_drives({0, 1}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID1, .members = {0, 1}, .strip = 16}));
    VolumeModel model(volume_blocks(0));
    fill(0, model);
    machine_.pull(1);
    fill(0, model);
    ASSERT_DONE(machine_.off());
    machine_.insert(1, "d1");
    ASSERT_DONE(machine_.on());
    // The second copy is stale: every read must come from the first one.
    for (u32 pass = 0; pass < 4; pass++)
        expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

// A member pulled misses the writes, and the deletion of a second volume, that follow. Back in its bay at the next
// start it carries the configuration from before the deletion, as many drives as the one that stayed: the newer
// configuration loads, without the deleted volume, and the member is rebuilt before it is read.
TEST_F(TortureCases, AMemberThatMissedADeletionDoesNotBringTheDeletedVolumeBack)
{
    insert_drives({0, 1}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID1, .members = {0, 1}, .strip = 16, .blocks = DATA_BLOCKS / 2}));
    ASSERT_TRUE(create({.unit = 1, .level = FT_RAID1, .members = {0, 1}, .strip = 16}));
    VolumeModel model(volume_blocks(0));
    fill(0, model);
    machine_.pull(0);
    fill(0, model);
    with_tools([](sim::Management& tools) { EXPECT_TRUE(tools.remove(1).ok()); });
    ASSERT_DONE(machine_.off());
    machine_.insert(0, "d0");
    ASSERT_DONE(machine_.on());
    EXPECT_EQ(state(1), "UNUSED");
    for (u32 pass = 0; pass < 4; pass++)
        expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

// A mirror member that was pulled and missed writes comes back after the other member has gone too. Its own copy of
// the configuration still counts it as current; the spare, which took the saves made meanwhile, knows better. The
// volume waits for the media to be accepted, and no read gets the returning member's old blocks before that.
TEST_F(TortureCases, AStaleMirrorMemberBackAfterTheOtherLeftWaitsForItsMediaToBeAccepted)
{
    insert_drives({0, 1, 2}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID1, .members = {0, 1}, .spares = {2}, .strip = 16}));
    VolumeModel model(volume_blocks(0));
    fill(0, model);
    machine_.pull(1);
    fill(0, model);
    // The second member goes before the spare holds its data.
    machine_.pull(0);
    ASSERT_DONE(machine_.wait(std::chrono::seconds(5)));
    ASSERT_EQ(state(0), "FAILED");
    // Back before the controller has looked at it, and then a restart.
    machine_.insert(1, "d1");
    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());
    rescan();

    std::optional<unit_status_reply> status;
    with_tools([&](sim::Management& tools) { status = tools.sense_unit_status(0); });
    ASSERT_TRUE(status);
    EXPECT_EQ(state(0), "FAILED");
    EXPECT_EQ(status->media_exchange_needed, 1);
    EXPECT_EQ(u32{status->extended.media_exchange_map}, 1u << 1);
    // What an operator does with a volume that waits for a missing member.
    if (status->unit_status == VOLUME_LOOSE_CABLE)
        with_tools([](sim::Management& tools) { EXPECT_TRUE(tools.bypass_unit_state(0).ok()); });
    Bytes back(model.bytes.size());
    EXPECT_TRUE(read(0, 0, back).has_value() || !test::first_difference(back, model.bytes).has_value())
        << "the stale member's blocks are read as current";
    EXPECT_DONE(machine_.off());
}

// A member pulled just before an orderly shutdown is failed by the task that hears of the removal, which leaves the
// save to the background task. The shutdown makes that save before it stops the background task: otherwise the drives
// would still count the member as whole at the next start, and a new drive in its bay, beside a member that failed
// earlier, would be taken for a good member exchanged by mistake, and hold the whole volume back.
TEST_F(TortureCases, AMemberPulledJustBeforeAShutdownIsKnownFailedAtTheNextStart)
{
    // Drive list 0 1 | 2 3: bay 2 mirrors bay 0, and bay 3 bay 1.
    insert_drives({0, 1, 2, 3}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID1, .members = {0, 1, 2, 3}, .strip = 16}));
    VolumeModel model(volume_blocks(0));
    fill(0, model);
    machine_.pull(0);
    ASSERT_DONE(machine_.wait(std::chrono::seconds(5)));
    ASSERT_EQ(state(0), "DEGRADED");

    machine_.pull(3);
    ASSERT_DONE(machine_.wait(std::chrono::milliseconds(5)));
    ASSERT_DONE(machine_.off());
    machine_.insert(3, "new", {.blocks = DATA_BLOCKS + test::METADATA_BLOCKS});
    ASSERT_DONE(machine_.on());
    rescan();

    EXPECT_NE(state(0), "WRONG_REPLACE");
    expect_holds(0, model);
    exercise(0, model, 2);
    EXPECT_DONE(machine_.off());
}

// RAID 5+1 regenerates the strips of a pair that it lost whole from the other pairs, each of which it holds twice: a
// copy that cannot read a block gives way to its mirror, for reads and for the reads that a write needs.
TEST_F(TortureCases, ARaid51ThatLostAPairRegeneratesItFromTheMirrorOfACopyThatCannotRead)
{
    // Drive list 0 1 2 | 3 4 5: bay 4 mirrors bay 1, and bay 5 bay 2.
    insert_drives({0, 1, 2, 3, 4, 5}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID51, .members = {0, 1, 2, 3, 4, 5}, .strip = 16}));
    VolumeModel model(volume_blocks(0));
    fill(0, model);
    machine_.pull(1);
    machine_.pull(4);
    ASSERT_DONE(machine_.wait(std::chrono::seconds(5)));
    // Where bay 2 holds a row's parity, only the regeneration of the lost pair's strip reads it.
    constexpr u64 STRIP = 16;
    constexpr u64 ROWS = 12;
    u32 spoiled = 0;
    {
        sim::KernelLock lock;
        for (u64 row = 0; row < ROWS; row++) {
            const std::span<const u8> raw = machine_.disk_in(2)->raw(row * STRIP, 1);
            const auto holds = [&](u64 block) { return std::ranges::equal(raw, model.at(block, 1)); };
            if (holds(row * 2 * STRIP) || holds(row * 2 * STRIP + STRIP))
                continue;
            machine_.disk_in(2)->spoil(row * STRIP, STRIP);
            spoiled++;
        }
    }
    ASSERT_GT(spoiled, 0u);
    // Reads of the volume, and writes, each of which reads the row's other strip to compute the parity.
    for (u64 block = 0; block < ROWS * 2 * STRIP; block += 4) {
        Bytes back(4 * SCSI_BLOCK_SIZE);
        ASSERT_FALSE(read(0, block, back)) << "block " << block;
        ASSERT_FALSE(test::first_difference(back, model.at(block, 4))) << "block " << block;
    }
    const Bytes data = random_bytes(ROWS * 2 * STRIP * SCSI_BLOCK_SIZE);
    for (u64 block = 0; block < ROWS * 2 * STRIP; block += 8) {
        const std::span<const u8> piece = std::span(data).subspan(block * SCSI_BLOCK_SIZE, 8 * SCSI_BLOCK_SIZE);
        ASSERT_FALSE(write(0, block, piece)) << "block " << block;
        std::ranges::copy(piece, model.at(block, 8).begin());
    }
    expect_holds(0, model);
    EXPECT_EQ(state(0), "DEGRADED");
    EXPECT_DONE(machine_.off());
}

// The errors that the console logs for D001 whose failing block lies outside the command's own blocks.
u32 blamed_outside(const std::string& console)
{
    u32 count = 0;
    constexpr std::string_view LINE = "Logging media error, D001 ";
    for (size_t at = console.find(LINE); at != std::string::npos; at = console.find(LINE, at + 1)) {
        unsigned long long block = 0;
        unsigned long long info = 0;
        unsigned count_of_blocks = 0;
        if (std::sscanf(console.c_str() + at + LINE.size(), "block=0x%llX info=0x%llX count=%u", &block, &info,
                        &count_of_blocks) == 3 &&
            (info < block || info >= block + count_of_blocks))
            count++;
    }
    return count;
}

class TortureCasesOnSeeds : public testing::WithParamInterface<u64>, public test::VolumeMachineTest {
protected:
    TortureCasesOnSeeds() : VolumeMachineTest({.seed = GetParam()}) {}
};
INSTANTIATE_TEST_SUITE_P(Seeds, TortureCasesOnSeeds, testing::Values(1, 4, 5));

// A queued command that fails leaves the drive holding its error until the host reads the queue's error log. When
// that read fails too, every command under way is failed, and the next read of the log names the old command's
// block for whichever command has taken its tag since: a block outside that command. The mirror still serves it.
TEST_P(TortureCasesOnSeeds, AMirrorReadBlamedForABlockOutsideItIsServedFromTheOtherCopy)
{
    const struct {
        const char* name;
        sim::VolumeSpec spec;
        sim::DiskFault fault;
    } cases[] = {
        {"1", {.level = FT_RAID1, .members = {0, 1}, .strip = 16}, sim::DiskFault::NotFound},
        {"1-D",
         {.level = FT_RAID1, .distribution = DIST_DIRECT, .members = {0, 1}, .strip = 0},
         sim::DiskFault::MediumError},
        {"1x3", {.level = FT_N_WAY_MIRROR, .members = {0, 1, 2}, .strip = 16}, sim::DiskFault::MediumError},
    };
    insert_drives({0, 1, 2}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ASSERT_TRUE(create(each.spec));
        VolumeModel model(volume_blocks(0));
        fill(0, model);
        // The first fault meets a queued command, the second the read of the log.
        for (u32 round = 0; round < 16 && !HasFailure(); round++) {
            {
                sim::KernelLock lock;
                machine_.disk_in(1)->fail_next(each.fault, 2);
            }
            exercise(0, model, 2);
        }
        expect_holds(0, model);
        EXPECT_EQ(state(0), "OK");
        with_tools([](sim::Management& tools) { ASSERT_TRUE(tools.remove(0).ok()); });
    }
    EXPECT_GT(blamed_outside(machine_.serial_output()), 0u) << "no command was blamed for a block outside it";
    EXPECT_DONE(machine_.off());
}

// A member put back with old data is declared OK when the only current copy of its blocks fails before it has been
// rebuilt: the volume fails, and reads that were on their way, also one that waited for a write to the same blocks,
// must fail too, never be served the old data.
struct LastCopyCase {
    const char* name;
    data_distribution distribution;
    u8 returning; // the bay of the member that is pulled and put back
    u8 last_copy; // the bay of the member that then stops answering
};

class TortureLastCopy : public test::VolumeMachineTest, public testing::WithParamInterface<LastCopyCase> {};

TEST_P(TortureLastCopy, ReadsInFlightWhenTheLastCurrentCopyFailsAreNotServedTheOldData)
{
    const LastCopyCase& c = GetParam();
    constexpr u32 BLOCKS = 64;
    insert_drives({1, 2}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID1, .distribution = c.distribution, .members = {1, 2}, .strip = 16}));
    VolumeModel model(volume_blocks(0));
    fill(0, model);
    const Bytes old_data(model.at(0, BLOCKS).begin(), model.at(0, BLOCKS).end());
    machine_.pull(c.returning);
    fill(0, model);

    // The rebuild that the returning member starts cannot read its source, nor can the host.
    {
        sim::KernelLock lock;
        machine_.disk_in(c.last_copy)->hung = true;
    }
    machine_.insert(c.returning, "d" + std::to_string(c.returning));
    ASSERT_DONE(machine_.wait(std::chrono::seconds(2)));
    const Bytes new_data = random_bytes(old_data.size());
    Bytes alone(old_data.size());
    Bytes behind_write(old_data.size());
    const sim::BlockCommand commands[] = {
        {.block = 0, .blocks = BLOCKS, .in = alone},
        {.write = true, .block = 0, .blocks = BLOCKS, .out = new_data},
        {.block = 0, .blocks = BLOCKS, .in = behind_write},
    };
    EXPECT_TRUE(run(0, commands, 3).has_value());
    for (u32 block = 0; block < BLOCKS; block++) {
        const auto old_block = std::span(old_data).subspan(size_t{block} * SCSI_BLOCK_SIZE, SCSI_BLOCK_SIZE);
        for (const Bytes* read : {&alone, &behind_write}) {
            const auto got = std::span(*read).subspan(size_t{block} * SCSI_BLOCK_SIZE, SCSI_BLOCK_SIZE);
            EXPECT_FALSE(std::ranges::equal(got, old_block))
                << (read == &alone ? "a read" : "a read behind a write") << " was served old block " << block;
        }
    }
    EXPECT_EQ(state(0), "FAILED");
    EXPECT_DONE(machine_.off());
}

INSTANTIATE_TEST_SUITE_P(Mirrors, TortureLastCopy,
                         testing::Values(LastCopyCase{"striped", DIST_STRIPED, 2, 1},
                                         LastCopyCase{"direct", DIST_DIRECT, 1, 2}),
                         [](const testing::TestParamInfo<LastCopyCase>& param) { return param.param.name; });

// A volume that lost a member beyond its redundancy waits for the operator, and names the drive it asks about; only
// ACCEPT_MEDIA takes that drive as it stands. The other members' blocks are then read as they were written, the new
// drive's as it holds them.
TEST_F(TortureCases, ANewDriveInAStripedVolumesBayIsNamedAndTakenAsItStandsOnlyOnceAccepted)
{
    constexpr u32 STRIP = 16;
    insert_drives({0, 1, 2}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID0, .members = {0, 1, 2}, .strip = STRIP}));
    VolumeModel model(volume_blocks(0));
    fill(0, model);
    machine_.pull(1);
    ASSERT_DONE(machine_.off());
    machine_.insert(1, "new", {.blocks = DATA_BLOCKS + test::METADATA_BLOCKS});
    ASSERT_DONE(machine_.on());
    rescan();

    std::optional<unit_status_reply> status;
    with_tools([&](sim::Management& tools) { status = tools.sense_unit_status(0); });
    ASSERT_TRUE(status);
    EXPECT_EQ(state(0), "FAILED");
    EXPECT_EQ(status->media_exchange_needed, 1);
    EXPECT_EQ(u32{status->extended.media_exchange_map}, 1u << 1);
    Bytes first(STRIP * SCSI_BLOCK_SIZE);
    EXPECT_TRUE(read(0, STRIP, first)) << "the new drive's strip is read before it is accepted";

    bool accepted = false;
    with_tools([&](sim::Management& tools) { accepted = tools.accept_media(0).ok(); });
    ASSERT_TRUE(accepted);
    EXPECT_EQ(state(0), "OK");
    Bytes back(model.bytes.size());
    ASSERT_FALSE(read(0, 0, back));
    for (u64 block = 0; block < model.blocks(); block++) {
        const auto got = std::span(back).subspan(block * SCSI_BLOCK_SIZE, SCSI_BLOCK_SIZE);
        if (block / STRIP % 3 == 1)
            EXPECT_TRUE(std::ranges::all_of(got, [](u8 byte) { return byte == 0; })) << "block " << block;
        else
            EXPECT_TRUE(std::ranges::equal(got, model.at(block, 1))) << "block " << block;
    }
    EXPECT_DONE(machine_.off());
}

// A rebuild passes over the rows that the host never touched, and the spare keeps there what it held. Once its last
// stretch is done the rebuild sets the spare's drive cache up again, and only then counts it as a member: a write in
// between must take the spare's blocks as they are, not regenerate them from the parity, or the row's parity would
// not match the spare, and the block written would be regenerated wrong after the loss of its own drive.
TEST_F(TortureCases, AWriteAsARebuildEndsKeepsTheParityOfARowTheRebuildPassedOverInStep)
{
    constexpr u8 SPARE_BAY = 3;
    insert_drives({0, 1, 2, SPARE_BAY}, DATA_BLOCKS);
    {
        sim::KernelLock lock;
        const std::span<u8> old = machine_.disk_in(SPARE_BAY)->raw(0, DATA_BLOCKS);
        for (size_t at = 0; at < old.size(); at++)
            old[at] = static_cast<u8>(at * 131 + 7);
    }
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID5, .members = {0, 1, 2}, .spares = {SPARE_BAY}, .strip = 16}));
    std::optional<config_buffer> config;
    with_tools([&](sim::Management& tools) { config = tools.sense_config(0); });
    ASSERT_TRUE(config);
    const u64 blocks = volume_blocks(0);
    const u64 zone = u64{1} << (std::bit_width(blocks) - 4);
    // The last stretch of the rebuild holds data; every other one is passed over.
    const Bytes last = random_bytes(2 * zone * SCSI_BLOCK_SIZE);
    ASSERT_FALSE(write(0, blocks - 2 * zone, last));

    const auto rebuild_left = [&] {
        std::optional<unit_status_reply> reply;
        with_tools([&](sim::Management& tools) { reply = tools.sense_unit_status(0); });
        return reply ? u64{reply->blocks_left_to_recover} : u64{0};
    };
    // A slow spare: its last stretch, and the setting up of its cache after it, take seconds.
    machine_.disk_in(SPARE_BAY)->latency = 2s;
    machine_.pull(0);
    const u64 stretch = 512;
    for (u32 waited = 0; waited < 600 && !(rebuild_left() != 0 && rebuild_left() <= stretch); waited++)
        ASSERT_DONE(machine_.wait(100ms));
    ASSERT_EQ(state(0), "REBUILDING");
    // Into the first zone, which the rebuild has passed over by now: the write marks it as written.
    ASSERT_FALSE(write(0, 0, random_bytes(SCSI_BLOCK_SIZE)));
    for (u32 waited = 0; waited < 600 && rebuild_left() != 0; waited++)
        ASSERT_DONE(machine_.wait(100ms));
    ASSERT_EQ(state(0), "REBUILDING") << "the spare is set up already";

    // One block in each data strip of the first rows, where the member that the spare replaces holds the other.
    const torture::RawLayout layout =
        torture::raw_layout(*config, [&](u32 drive) { return machine_.disk_in(drive == 0 ? SPARE_BAY : drive); });
    const std::vector<u64> written = blocks_beside_the_first_member(layout, 16, 8);
    // All at once, so that they are all on their way before the spare is set up.
    const Bytes data = random_bytes(written.size() * SCSI_BLOCK_SIZE);
    std::vector<sim::BlockCommand> writes;
    for (size_t at = 0; at < written.size(); at++)
        writes.push_back({.write = true,
                          .block = written[at],
                          .blocks = 1,
                          .out = std::span(data).subspan(at * SCSI_BLOCK_SIZE, SCSI_BLOCK_SIZE)});
    ASSERT_FALSE(run(0, writes, static_cast<u32>(writes.size())));
    wait_for_ok();
    expect_rows_in_step(layout, written);
}

// A rebuild onto the spare passes over the rows that the host never touched, and the spare keeps there what it held:
// the parity of those rows is to be made again from the data, and the controller is switched off early in that pass.
// The member that the spare stood in for comes back and is filled again from the spare, blocks it never held included.
// The parity must not be taken as it stands meanwhile: a write into such a row that only updated it would leave it out
// of step with the blocks copied back, and the block written would be regenerated wrong after the loss of its drive.
TEST_F(TortureCases, AWriteWhileAMemberIsCopiedBackFromTheSpareKeepsTheParityOfARowTheRebuildPassedOverInStep)
{
    constexpr u8 SPARE_BAY = 5;
    insert_drives({0, 1, 2, 3, 4, SPARE_BAY}, DATA_BLOCKS);
    {
        sim::KernelLock lock;
        const std::span<u8> old = machine_.disk_in(SPARE_BAY)->raw(0, DATA_BLOCKS);
        for (size_t at = 0; at < old.size(); at++)
            old[at] = static_cast<u8>(at * 131 + 7);
    }
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID5, .members = {0, 1, 2, 3, 4}, .spares = {SPARE_BAY}, .strip = 16}));
    std::optional<config_buffer> config;
    with_tools([&](sim::Management& tools) { config = tools.sense_config(0); });
    ASSERT_TRUE(config);
    const u64 blocks = volume_blocks(0);
    const u64 zone = u64{1} << (std::bit_width(blocks) - 4);
    // Only the last zones hold data; the rebuild passes over the others.
    ASSERT_FALSE(write(0, blocks - 2 * zone, random_bytes(2 * zone * SCSI_BLOCK_SIZE)));

    machine_.pull(0);
    wait_for_ok();
    // The first zone is touched now, at its end, so that the copy back does not pass over it.
    ASSERT_FALSE(write(0, zone - 1, random_bytes(SCSI_BLOCK_SIZE)));
    // The pass that makes the parity again begins, slowly, and the controller is switched off before it gets far.
    machine_.disk_in(SPARE_BAY)->latency = 2s;
    const auto scanning = [&] {
        std::optional<surface_status_reply> reply;
        with_tools([&](sim::Management& tools) { reply = tools.sense_surface(); });
        return reply && reply->current_volume == 0;
    };
    for (u32 waited = 0; waited < 600 && !scanning(); waited++)
        ASSERT_DONE(machine_.wait(100ms));
    ASSERT_TRUE(scanning());
    ASSERT_DONE(machine_.off());
    machine_.disk_in(SPARE_BAY)->latency = {};

    // A slow member: the copy back takes seconds.
    machine_.insert(0, "d0").latency = 2s;
    const torture::RawLayout layout = torture::raw_layout(*config, [&](u32 drive) { return machine_.disk_in(drive); });
    constexpr u64 ROWS = 4;
    ASSERT_GT(zone, 2 * ROWS * torture::row_blocks(layout));
    ASSERT_DONE(machine_.on());
    with_tools([&](sim::Management& tools) { tools.start_rebuild(); });
    ASSERT_DONE(machine_.wait(100ms));
    ASSERT_EQ(state(0), "REBUILDING") << "the member is not copied back";

    // One block in each data strip of the first rows that member 0 does not hold.
    const std::vector<u64> written = blocks_beside_the_first_member(layout, 0, ROWS);
    ASSERT_FALSE(written.empty());
    for (u64 block : written)
        ASSERT_FALSE(write(0, block, random_bytes(SCSI_BLOCK_SIZE))) << block;
    ASSERT_EQ(state(0), "REBUILDING") << "the copy back is over already";
    wait_for_ok();
    expect_rows_in_step(layout, written);
}

// The run tells which drive an accepted block lies on by the textbook layouts; they must be the controller's.
TEST_F(TortureCases, TheRunFindsEveryBlockOfAParityVolumeOnTheDriveThatHoldsIt)
{
    for (const u16 level : {FT_RAID4, FT_RAID5, FT_RAID51}) {
        const std::vector<u8> bays =
            level == FT_RAID51 ? std::vector<u8>{0, 1, 2, 3, 4, 5} : std::vector<u8>{0, 1, 2, 3};
        insert_drives(bays, DATA_BLOCKS);
        ASSERT_DONE(machine_.on());
        ASSERT_TRUE(create({.level = static_cast<fault_tolerance>(level), .members = bays, .strip = 16}));
        const u64 blocks = volume_blocks(0);
        Bytes data(blocks * SCSI_BLOCK_SIZE);
        for (u64 block = 0; block < blocks; block++)
            torture::fill_block(1, block, std::span(data).subspan(block * SCSI_BLOCK_SIZE, SCSI_BLOCK_SIZE));
        ASSERT_FALSE(write(0, 0, data));
        std::optional<config_buffer> config;
        with_tools([&](sim::Management& tools) { config = tools.sense_config(0); });
        ASSERT_TRUE(config);
        const torture::RawLayout layout =
            torture::raw_layout(*config, [&](u32 drive) { return machine_.disk_in(drive); });
        ASSERT_DONE(machine_.off());

        u64 misplaced = 0;
        sim::KernelLock lock;
        for (u64 block = 0; block < blocks; block++) {
            const u32 place = torture::data_place(layout, block);
            const u64 on_drive = torture::place_of(layout, block).block;
            const u64 row = block / torture::row_blocks(layout);
            misplaced += torture::version_of(block, layout.members[place]->raw(on_drive, 1)) == 1u ? 0 : 1;
            misplaced += place == torture::parity_place(layout, row) ? 1 : 0;
        }
        EXPECT_EQ(misplaced, 0u) << "level " << level;
        for (u8 bay : bays)
            machine_.pull(bay);
    }
}

// Stories in which a hung drive was reset, which had the controller ask it for its cache page again, and was then
// failed while that command reached it. Nothing would end the command, and the controller locked up half a minute
// later: in a run, and at the shutdown.
TEST(TortureStories, AHungDriveFailedWhileACommandReachesItLocksNothingUp)
{
    for (const u64 seed : {2003, 4654, 82}) {
        const torture::SeedReport report = torture::run_seed(seed, {});
        EXPECT_TRUE(report.passed) << "seed " << seed << ": " << report.failure;
    }
}

// A mirror that loses its last copy fails every write, at once. The part of a write for a member that had left before
// the last start has no way to the drive: sent to it again, it would wait for ever, and the host's command with it.
// The save that records a pulled member is left to the background task, which may not come to it for a while. A write
// that the member misses is answered only once that save is on the drives that stayed: a power cut right after the
// answer must not bring the member back as current.
TEST_F(TortureCases, AWriteAnsweredRightAfterAMemberIsPulledIsNotLostToAPowerCut)
{
    insert_drives({0, 1}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID1, .members = {0, 1}, .strip = 16}));
    VolumeModel model(volume_blocks(0));
    fill(0, model);
    machine_.pull(1);
    ASSERT_DONE(machine_.wait(std::chrono::milliseconds(1)));
    const Bytes data = random_bytes(64 * SCSI_BLOCK_SIZE);
    ASSERT_FALSE(write(0, 0, data).has_value());
    std::copy(data.begin(), data.end(), model.at(0, 64).begin());
    machine_.cut();
    machine_.insert(1, "d1");
    ASSERT_DONE(machine_.on());
    EXPECT_NE(state(0), "OK");
    for (u32 pass = 0; pass < 4; pass++)
        expect_holds(0, model);
    EXPECT_DONE(machine_.off());
}

TEST_F(TortureCases, AWriteToAMirrorThatLostBothMembersComesBackWithAnError)
{
    insert_drives({0, 1}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.level = FT_RAID1, .members = {0, 1}, .strip = 16}));
    VolumeModel model(volume_blocks(0));
    fill(0, model);
    machine_.pull(0);
    ASSERT_DONE(machine_.wait(std::chrono::seconds(5)));
    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());
    ASSERT_EQ(state(0), "DEGRADED");

    {
        sim::KernelLock lock;
        machine_.disk_in(1)->fail_next(sim::DiskFault::DeviceFault, 1, sim::DiskOperation::Write);
    }
    const Bytes data = random_bytes(8 * SCSI_BLOCK_SIZE);
    EXPECT_TRUE(write(0, 0, data).has_value());
    EXPECT_EQ(state(0), "FAILED");
    for (u64 block : {64, 512, 1024})
        EXPECT_TRUE(write(0, block, data).has_value()) << "at block " << block;
    EXPECT_DONE(machine_.off());
}

} // namespace
