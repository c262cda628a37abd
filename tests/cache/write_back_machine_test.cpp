// What the write-back cache promises on the board with the cache adapter, judged from outside: the adapter's memory
// (each line's data at its place, its 12-byte status record at 0x800 + 12 x line, the backup marker), the raw drive
// images, the commands that reach the drives, and what the host reads back. The layout of that memory is written out
// here, apart from the firmware's.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

#include <bit>
#include <cstring>
#include <map>

namespace {

using testing::HasSubstr;

constexpr u64 DATA_BLOCKS = 0x20000;
constexpr u32 LINE_BLOCKS = 32;
constexpr u32 LINE_BYTES = LINE_BLOCKS * 512;
constexpr u32 LINES = (512 << 20) / LINE_BYTES;
constexpr u32 STATUS_AREA = 0x800;
constexpr u32 MARKER = 0x008;
constexpr u32 MARKER_OFF = 0x9999'9999;
constexpr u32 SIGNATURE_COPY = 0x004;
constexpr u32 UPDATE_COUNT_COPY = 0x034;
constexpr u8 VOLUME_SHIFT = 24; // of the volume in the record's high word
// more_cache_cfg_flags: the flush holds every volume back unless a writer waits for room, so that what is written stays
// dirty until something asks for it on the drives.
constexpr u32 HOLD_FLUSHES = 0x400;
constexpr u32 STARTED = 0x1; // of the status word: enabled

const std::vector<u8> MEMBERS = {0, 1, 2, 3};
constexpr u8 SSD_BAYS[] = {4, 5};

struct StatusRecord {
    u32 tag_low;
    u32 tag_high;
    u32 dirty_mask;
};
static_assert(sizeof(StatusRecord) == 12);

// The blocks [offset, offset + count) of a line, as a dirty mask: its first block is the top bit.
u32 mask_of(u32 offset, u32 count)
{
    return count == LINE_BLOCKS ? 0xFFFF'FFFF : ((u32{1} << count) - 1) << (LINE_BLOCKS - offset - count);
}

class WriteBackCache : public test::VolumeMachineTest {
protected:
    explicit WriteBackCache(test::Schedule schedule = {}) : VolumeMachineTest(schedule, sim::Board::SataCache) {}

    // A RAID 5 volume on four drives, made before this start so that the cache is configured at it, with the
    // capacitor charged and the cache running; the background scan off, so that only the cache writes to the drives.
    // Two SSDs wait beside it.
    void start()
    {
        insert_drives(MEMBERS, DATA_BLOCKS);
        for (u8 bay : SSD_BAYS)
            machine_.insert(bay, "s" + std::to_string(bay),
                            {.blocks = DATA_BLOCKS + test::METADATA_BLOCKS, .solid_state = true});
        ASSERT_DONE(machine_.on());
        ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .distribution = DIST_STRIPED, .members = MEMBERS}));
        with_tools([](sim::Management& tools) { EXPECT_TRUE(tools.set_surface_delay(0).ok()); });
        ASSERT_DONE(machine_.off());
        ASSERT_DONE(machine_.on());
        machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
        ASSERT_DONE(machine_.wait(std::chrono::seconds(30)));
        ASSERT_TRUE(running()) << "code " << sense().disable_code.get();
    }

    // The cache configured again, holding what is written until something asks for it.
    void hold_flushes()
    {
        with_tools([](sim::Management& tools) {
            const sim::BmicAnswer answer = tools.set_cache({.more_cfg_flags = HOLD_FLUSHES});
            EXPECT_TRUE(answer.ok()) << answer.passthru.command_status;
        });
        ASSERT_DONE(machine_.wait(std::chrono::seconds(30)));
        ASSERT_TRUE(running()) << "code " << sense().disable_code.get();
    }

    cache_status_reply sense()
    {
        cache_status_reply reply{};
        with_tools([&](sim::Management& tools) {
            const std::optional<cache_status_reply> answer = tools.sense_cache();
            ASSERT_TRUE(answer);
            reply = *answer;
        });
        return reply;
    }
    bool running() { return (sense().status.get() & 0x7) == STARTED; }

    void flush_cache()
    {
        with_tools([](sim::Management& tools) { EXPECT_TRUE(tools.flush_cache().ok()); });
    }

    // ---- The adapter's memory ----

    sim::CacheMemory& memory() { return machine_.cache_adapter().memory(); }
    u32 word_at(u32 offset)
    {
        sim::KernelLock lock;
        u32 value = 0;
        memory().read(offset, {reinterpret_cast<u8*>(&value), sizeof(value)});
        return value;
    }
    void put_word(u32 offset, u32 value)
    {
        sim::KernelLock lock;
        memory().write(offset, {reinterpret_cast<const u8*>(&value), sizeof(value)});
    }
    // Line -> its record, for the records that hold dirty blocks.
    std::map<u32, StatusRecord> dirty_records()
    {
        std::vector<StatusRecord> records(LINES);
        sim::KernelLock lock;
        memory().read(STATUS_AREA, {reinterpret_cast<u8*>(records.data()), records.size() * sizeof(StatusRecord)});
        std::map<u32, StatusRecord> dirty;
        for (u32 line = 0; line < LINES; line++) {
            if (records[line].dirty_mask != 0)
                dirty[line] = records[line];
        }
        return dirty;
    }
    // The line whose record names the volume's line of `block`, if one does.
    std::optional<u32> line_of(u64 block)
    {
        const u64 tag = block / LINE_BLOCKS;
        for (const auto& [line, record] : dirty_records()) {
            if (record.tag_low == static_cast<u32>(tag) && record.tag_high == static_cast<u32>(tag >> 32))
                return line;
        }
        return std::nullopt;
    }
    // Every written block is in backed memory, at its line's place, and its line's record marks it dirty.
    void expect_in_backed_memory(u64 block, std::span<const u8> data)
    {
        std::map<u32, u32> masks; // line -> blocks of this write
        for (u64 at = block; at < block + data.size() / 512; at++) {
            const std::optional<u32> line = line_of(at);
            ASSERT_TRUE(line) << "no record holds block " << at;
            masks[*line] |= mask_of(at % LINE_BLOCKS, 1);
            test::Bytes held(512);
            sim::KernelLock lock;
            memory().read(size_t{*line} * LINE_BYTES + at % LINE_BLOCKS * 512, held);
            ASSERT_TRUE(std::ranges::equal(held, data.subspan((at - block) * 512, 512))) << "block " << at;
        }
        const std::map<u32, StatusRecord> records = dirty_records();
        for (const auto& [line, mask] : masks) {
            EXPECT_EQ(records.at(line).dirty_mask & mask, mask) << "line " << line;
            EXPECT_EQ(records.at(line).tag_high >> VOLUME_SHIFT, 0u) << "line " << line;
        }
        EXPECT_NE(word_at(MARKER), MARKER_OFF) << "the backup marker is off while data waits";
    }

    // A record marks a block dirty only once the block's data is in its line: each one that the records mark holds the
    // data of one of the writes that reach it, answered or still under way.
    void expect_records_only_landed_data(std::span<const sim::BlockCommand> writes)
    {
        const std::map<u32, StatusRecord> records = dirty_records();
        sim::KernelLock lock;
        for (const auto& [line, record] : records) {
            const u64 first = (u64{record.tag_high & 0xFF'FFFF} << 32 | record.tag_low) * LINE_BLOCKS;
            for (u32 offset = 0; offset < LINE_BLOCKS; offset++) {
                if ((record.dirty_mask & mask_of(offset, 1)) == 0)
                    continue;
                test::Bytes held(512);
                memory().read(size_t{line} * LINE_BYTES + offset * 512, held);
                const u64 block = first + offset;
                EXPECT_TRUE(std::ranges::any_of(
                    writes,
                    [&](const sim::BlockCommand& write) {
                        return block >= write.block && block < write.block + write.blocks &&
                               std::ranges::equal(held, write.out.subspan((block - write.block) * 512, 512));
                    }))
                    << "block " << block << " is marked dirty in line " << line << " before its data is there";
            }
        }
    }

    // ---- The drives ----

    void trace(bool on)
    {
        sim::KernelLock lock;
        for (u8 bay : MEMBERS) {
            machine_.disk_in(bay)->trace.clear();
            machine_.disk_in(bay)->tracing = on;
        }
    }
    // Of the commands traced on the members: the blocks written to each block of their data areas.
    std::map<std::pair<u8, u64>, u32> traced_data_writes(u64 data_end)
    {
        std::map<std::pair<u8, u64>, u32> writes;
        sim::KernelLock lock;
        for (u8 bay : MEMBERS) {
            for (const sim::DiskCommand& command : machine_.disk_in(bay)->trace) {
                if (command.operation != sim::DiskOperation::Write)
                    continue;
                for (u64 block = command.block; block < command.block + command.count && block < data_end; block++)
                    writes[{bay, block}]++;
            }
        }
        return writes;
    }
    u32 traced(sim::DiskOperation operation)
    {
        u32 count = 0;
        sim::KernelLock lock;
        for (u8 bay : MEMBERS) {
            for (const sim::DiskCommand& command : machine_.disk_in(bay)->trace)
                count += command.operation == operation ? 1 : 0;
        }
        return count;
    }
    // On a RAID 5 volume the members' blocks at each place XOR to zero, wherever the parity lies.
    std::optional<u64> first_row_out_of_parity()
    {
        constexpr u64 STEP = 2048;
        sim::KernelLock lock;
        for (u64 block = 0; block < DATA_BLOCKS; block += STEP) {
            test::Bytes sum(STEP * 512);
            for (u8 bay : MEMBERS) {
                const std::span<const u8> raw = machine_.disk_in(bay)->raw(block, STEP);
                for (size_t at = 0; at < sum.size(); at++)
                    sum[at] ^= raw[at];
            }
            if (const auto bad = std::ranges::find_if(sum, [](u8 byte) { return byte != 0; }); bad != sum.end())
                return block + static_cast<u64>(bad - sum.begin()) / 512;
        }
        return std::nullopt;
    }

    // ---- The host ----

    // Writes that may be cut short: each notes whether the host had its answer, good, before the power went.
    struct Batch {
        std::vector<test::Bytes> data;
        std::vector<sim::BlockCommand> commands;
        std::vector<bool> acknowledged;
    };
    Batch random_writes(u64 region, u32 count)
    {
        Batch batch;
        batch.data.reserve(count);
        std::vector<std::pair<u64, u32>> taken;
        while (batch.commands.size() < count) {
            const u32 blocks = 1 + static_cast<u32>(random_() % 64);
            const u64 block = random_() % (region - blocks);
            if (std::ranges::any_of(taken, [&](const auto& other) {
                    return block < other.first + other.second && other.first < block + blocks;
                }))
                continue;
            taken.emplace_back(block, blocks);
            batch.data.push_back(random_bytes(size_t{blocks} * 512));
            batch.commands.push_back({.write = true, .block = block, .blocks = blocks, .out = batch.data.back()});
        }
        batch.acknowledged.assign(count, false);
        return batch;
    }
    // Sends the batch after a long write elsewhere, whose flush then runs beside it: the host lets a millisecond pass
    // after every fourth answer, so that the flush task's turns come while commands are under way. The power is cut at
    // the Nth drive write from the batch's start on.
    sim::Outcome send(Batch& batch, u64 elsewhere, u64 cut_at)
    {
        EXPECT_FALSE(write(0, elsewhere, random_bytes(4 << 20)));
        machine_.cut_during_write(cut_at);
        return machine_.run([&] {
            const auto answered = [&](size_t index, const std::optional<sim::BlockFailure>& failure) {
                batch.acknowledged[index] = !failure;
                if (index % 4 == 0) {
                    sim::KernelLock lock;
                    sim::Scheduler::instance().pause(std::chrono::milliseconds(1), "the host's next command");
                }
            };
            sim::run_block_commands(*machine_.kernel().scsi().host(), 0, batch.commands,
                                    {.finished = answered, .keep_going = true});
        });
    }
    // A start after a power cut, which takes back what the backup kept. Cut again during the Nth drive write from
    // the start on, when N is not 0.
    sim::Outcome start_again(u64 cut_at = 0)
    {
        machine_.power_up();
        machine_.cut_during_write(cut_at);
        return machine_.on();
    }
};

TEST_F(WriteBackCache, WritesAreAcknowledgedFromBackedMemoryReadFromItAndReachTheDrivesByTheFlush)
{
    start();
    hold_flushes();
    const test::Bytes first = random_bytes(40 * 512);  // from the middle of one line into the next
    const test::Bytes second = random_bytes(32 * 512); // one line whole
    const test::Bytes third = random_bytes(3 * 512);   // a few blocks
    const u64 writes = machine_.drive_writes();
    ASSERT_FALSE(write(0, 100, first));
    ASSERT_FALSE(write(0, 64 * 32, second));
    ASSERT_FALSE(write(0, 9001, third));
    EXPECT_EQ(machine_.drive_writes(), writes) << "acknowledged before anything reached a drive";
    expect_in_backed_memory(100, first);
    expect_in_backed_memory(64 * 32, second);
    expect_in_backed_memory(9001, third);
    EXPECT_EQ(dirty_records().size(), 4u);

    trace(true);
    test::Bytes back(first.size());
    ASSERT_FALSE(read(0, 100, back));
    EXPECT_EQ(back, first);
    EXPECT_EQ(traced(sim::DiskOperation::Read), 0u) << "a read of dirty lines is served from the cache";
    EXPECT_EQ(machine_.drive_writes(), writes);

    flush_cache();
    EXPECT_TRUE(dirty_records().empty());
    EXPECT_EQ(word_at(MARKER), MARKER_OFF) << "nothing is left to keep";
    EXPECT_GT(traced(sim::DiskOperation::Write), 0u);
    EXPECT_FALSE(first_row_out_of_parity());
    // With the cache off the reads come from the drives.
    with_tools([](sim::Management& tools) { EXPECT_TRUE(tools.disable_cache().ok()); });
    for (const auto& [block, data] : {std::pair{u64{100}, &first}, {64 * 32, &second}, {9001, &third}}) {
        test::Bytes from_drives(data->size());
        ASSERT_FALSE(read(0, block, from_drives));
        EXPECT_EQ(from_drives, *data) << "at " << block;
    }
}

// Writes at depth while the flushes are held, with the contexts switched in a few orders.
class WriteBackCacheScheduled : public WriteBackCache, public testing::WithParamInterface<test::Schedule> {
protected:
    WriteBackCacheScheduled() : WriteBackCache(GetParam()) {}
};

TEST_P(WriteBackCacheScheduled, HeldWritesAreInBackedMemoryWhenAnsweredReadBackAndFlushed)
{
    start();
    hold_flushes();
    Batch batch = random_writes(2048, 24);
    // Looked at as each answer arrives, before the firmware can go on: a cut then would keep what is there. On real
    // threads the firmware goes on writing its records while the answer is looked at, so only the end is looked at.
    const bool answers_stop_the_firmware = GetParam().backend == sim::Backend::Fibers;
    const auto answered = [&](size_t index, const std::optional<sim::BlockFailure>& failure) {
        ASSERT_FALSE(failure) << sim::describe(*failure);
        if (!answers_stop_the_firmware)
            return;
        SCOPED_TRACE("the answer of the write at " + std::to_string(batch.commands[index].block));
        expect_in_backed_memory(batch.commands[index].block, batch.commands[index].out);
        expect_records_only_landed_data(batch.commands);
    };
    ASSERT_DONE(machine_.run([&] {
        sim::run_block_commands(*machine_.kernel().scsi().host(), 0, batch.commands,
                                {.finished = answered, .keep_going = true});
    }));
    for (const sim::BlockCommand& command : batch.commands)
        expect_in_backed_memory(command.block, command.out);
    for (const sim::BlockCommand& command : batch.commands) {
        test::Bytes back(command.out.size());
        ASSERT_FALSE(read(0, command.block, back));
        EXPECT_TRUE(std::ranges::equal(back, command.out)) << "at " << command.block;
    }
    flush_cache();
    EXPECT_TRUE(dirty_records().empty());
    EXPECT_FALSE(first_row_out_of_parity());
}

// Fibers under a few seeds, and real threads, where the host path, the flush task and the DMA completions truly meet.
INSTANTIATE_TEST_SUITE_P(Schedules, WriteBackCacheScheduled,
                         testing::Values(test::Schedule{.seed = 0}, test::Schedule{.seed = 1},
                                         test::Schedule{.seed = 2}, test::Schedule{sim::Backend::Threads, 0}),
                         test::schedule_name);

TEST_F(WriteBackCache, ForceUnitAccessAndSynchronizeCacheLeaveTheLinesInBackedMemory)
{
    start();
    hold_flushes();
    const test::Bytes data = random_bytes(16 * 512);
    const u64 writes = machine_.drive_writes();
    std::optional<sim::BlockFailure> failure;
    const sim::BlockCommand forced{.write = true, .block = 500, .blocks = 16, .out = data, .force_unit_access = true};
    ASSERT_DONE(machine_.run(
        [&] { failure = sim::run_block_commands(*machine_.kernel().scsi().host(), 0, std::span(&forced, 1)); }));
    ASSERT_FALSE(failure) << sim::describe(*failure);
    EXPECT_EQ(machine_.drive_writes(), writes);
    expect_in_backed_memory(500, data);

    u32 result = ~0u;
    ASSERT_DONE(machine_.run([&] {
        sim::ScsiRequest request;
        request.address = {.channel = 0, .id = 0, .lun = 0};
        const u8 synchronize[10] = {0x35};
        request.set_cdb(synchronize);
        machine_.kernel().scsi().host()->execute(request);
        result = request.result;
    }));
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(machine_.drive_writes(), writes);
    expect_in_backed_memory(500, data);
}

// Old data on the drives, then writes through the cache, cut at the Nth drive write of their flushes; at the next
// start the power-up flush is cut at its Mth drive write, and the start after that finishes it.
struct Cuts {
    u64 first;
    u64 second;
};

class WriteBackCacheCuts : public WriteBackCache, public testing::WithParamInterface<Cuts> {
protected:
    void cut_twice(const Cuts& cuts)
    {
        constexpr u64 REGION = 4096;
        start();
        const test::Bytes old_data = random_bytes(REGION * 512);
        ASSERT_FALSE(write(0, 0, old_data));
        flush_cache();
        ASSERT_TRUE(dirty_records().empty());

        Batch batch = random_writes(REGION, 96);
        const sim::Outcome cut = send(batch, 2 * REGION, cuts.first);
        ASSERT_EQ(cut.kind, sim::Outcome::PowerLost) << cut.reason;
        ASSERT_GT(std::ranges::count(batch.acknowledged, true), 0);

        if (cuts.second != 0) {
            const sim::Outcome second = start_again(cuts.second);
            ASSERT_EQ(second.kind, sim::Outcome::PowerLost)
                << "the power-up flush wrote fewer than " << cuts.second << " times";
        }
        ASSERT_DONE(start_again());
        ASSERT_DONE(machine_.wait(std::chrono::seconds(30)));
        EXPECT_THAT(machine_.serial_output(), HasSubstr("Power-up-flush complete"));
        EXPECT_TRUE(dirty_records().empty());

        test::Bytes back(REGION * 512);
        ASSERT_FALSE(read(0, 0, back));
        std::vector<bool> in_flight(REGION);
        test::Bytes newest = old_data;
        for (size_t index = 0; index < batch.commands.size(); index++) {
            const sim::BlockCommand& command = batch.commands[index];
            for (u64 block = command.block; block < command.block + command.blocks; block++) {
                const auto fresh = command.out.subspan((block - command.block) * 512, 512);
                std::ranges::copy(fresh, newest.begin() + static_cast<std::ptrdiff_t>(block * 512));
                in_flight[block] = !batch.acknowledged[index];
            }
        }
        for (u64 block = 0; block < REGION; block++) {
            const auto got = std::span(back).subspan(block * 512, 512);
            const bool is_new = std::ranges::equal(got, std::span(newest).subspan(block * 512, 512));
            const bool is_old = std::ranges::equal(got, std::span(old_data).subspan(block * 512, 512));
            if (in_flight[block])
                ASSERT_TRUE(is_new || is_old) << "block " << block << " in flight is neither old nor new";
            else
                ASSERT_TRUE(is_new) << "block " << block << (newest == old_data ? "" : " lost its acknowledged write");
        }
        EXPECT_FALSE(first_row_out_of_parity());
    }
};

TEST_P(WriteBackCacheCuts, LoseNoAcknowledgedWriteAndLeaveEachBlockInFlightOldOrNew)
{
    cut_twice(GetParam());
}

// The third drive write of this start is the configuration's save, on the third member, that the power-up flush's first
// write makes before its data goes out. While the cache waits to be restored a save keeps the update count, so the
// members that have the new copy and those that missed it (the third with its first copy torn) carry the same count;
// the latter keep their place all the same, and the volume stays whole.
TEST_F(WriteBackCacheCuts, ACutInTheConfigurationSaveBeforeThePowerUpFlushLosesNothing)
{
    cut_twice({30, 3});
}

// Fibers only: how many writes the host has had acknowledged by the Nth drive write is the same from run to run only in
// virtual time. The torture run plays cuts on real threads under its oracle.
INSTANTIATE_TEST_SUITE_P(Cuts, WriteBackCacheCuts, testing::Values(Cuts{1, 1}, Cuts{6, 9}, Cuts{30, 0}, Cuts{45, 12}),
                         [](const testing::TestParamInfo<Cuts>& cuts) {
                             return "at" + std::to_string(cuts.param.first) + "then" +
                                    std::to_string(cuts.param.second);
                         });

// Dirty lines that the backup kept, found at the next start with a metadata area that does not fit the drives.
struct Stranger {
    const char* name;
    u32 offset; // of the word changed in the metadata area
    s32 change; // added to it
    const char* said;
};

class WriteBackCacheStrangers : public WriteBackCache, public testing::WithParamInterface<Stranger> {};

TEST_P(WriteBackCacheStrangers, DirtyDataThatIsNotTheDrivesOwnIsNeverWrittenOverThem)
{
    start();
    hold_flushes();
    const test::Bytes on_drives = random_bytes(256 * 512);
    ASSERT_FALSE(write(0, 1000, on_drives));
    flush_cache();
    const test::Bytes kept = random_bytes(256 * 512);
    ASSERT_FALSE(write(0, 1000, kept));
    ASSERT_FALSE(dirty_records().empty());
    machine_.cut();

    machine_.power_up();
    ASSERT_FALSE(dirty_records().empty()) << "the backup kept the lines";
    put_word(GetParam().offset, word_at(GetParam().offset) + static_cast<u32>(GetParam().change));
    ASSERT_DONE(machine_.on());
    ASSERT_DONE(machine_.wait(std::chrono::seconds(30)));
    EXPECT_THAT(machine_.serial_output(), HasSubstr(GetParam().said));
    if (GetParam().offset == SIGNATURE_COPY) {
        const cache_status_reply reply = sense();
        EXPECT_NE(reply.status.get() & 0x7, STARTED);
        EXPECT_EQ(reply.disable_code.get(), 0) << "another configuration's data";
    }
    test::Bytes back(on_drives.size());
    ASSERT_FALSE(read(0, 1000, back));
    EXPECT_EQ(back, on_drives);

    // Configured again, the cache forgets those records for good: a later start finds nothing to take back.
    with_tools([](sim::Management& tools) { EXPECT_TRUE(tools.set_cache({}).ok()); });
    EXPECT_TRUE(dirty_records().empty());
    // Still off, for the restore, but no longer for another configuration's data.
    EXPECT_NE(sense().disable_code.get(), 0);
    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());
    ASSERT_FALSE(read(0, 1000, back));
    EXPECT_EQ(back, on_drives);
    EXPECT_FALSE(first_row_out_of_parity());
}

INSTANTIATE_TEST_SUITE_P(Strangers, WriteBackCacheStrangers,
                         testing::Values(Stranger{"Foreign", SIGNATURE_COPY, 1,
                                                  "dirty cache does not match data for this controller!"},
                                         Stranger{"Obsolete", UPDATE_COUNT_COPY, -1, "dirty cache data obsolete!"}),
                         [](const testing::TestParamInfo<Stranger>& stranger) { return stranger.param.name; });

TEST_F(WriteBackCache, APulledCapacitorTurnsTheCacheToWriteThroughAndTheDirtyDataReachesTheDrives)
{
    start();
    hold_flushes();
    const test::Bytes held = random_bytes(128 * 512);
    ASSERT_FALSE(write(0, 2000, held));
    ASSERT_FALSE(dirty_records().empty());

    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Pulled);
    ASSERT_DONE(machine_.wait(std::chrono::seconds(30)));
    EXPECT_NE(sense().status.get() & 0x7, STARTED) << "still caching 30 s after the capacitor went";
    // Drained, and written through from now on.
    ASSERT_DONE(machine_.wait(std::chrono::seconds(60)));
    EXPECT_TRUE(dirty_records().empty());
    EXPECT_FALSE(first_row_out_of_parity());
    test::Bytes back(held.size());
    ASSERT_FALSE(read(0, 2000, back));
    EXPECT_EQ(back, held);

    const test::Bytes through = random_bytes(64 * 512);
    const u64 writes = machine_.drive_writes();
    ASSERT_FALSE(write(0, 3000, through));
    EXPECT_GT(machine_.drive_writes(), writes) << "written through";
    EXPECT_TRUE(dirty_records().empty());
    EXPECT_FALSE(first_row_out_of_parity());

    // Both are on the drives, not only in the cache's clean lines.
    with_tools([](sim::Management& tools) { EXPECT_TRUE(tools.disable_cache().ok()); });
    trace(true);
    for (const auto& [block, data] : {std::pair{u64{2000}, &held}, {3000, &through}}) {
        test::Bytes from_drives(data->size());
        ASSERT_FALSE(read(0, block, from_drives));
        EXPECT_EQ(from_drives, *data) << "at " << block;
    }
    EXPECT_GT(traced(sim::DiskOperation::Read), 0u);
}

TEST_F(WriteBackCache, AnOrderlyShutdownFlushesEachDirtyBlockOnce)
{
    start();
    hold_flushes();
    // Rows of three strips of 128 blocks, written whole and in part.
    const test::Bytes rows = random_bytes(2 * 384 * 512);
    const test::Bytes part = random_bytes(50 * 512);
    ASSERT_FALSE(write(0, 0, rows));
    ASSERT_FALSE(write(0, 5 * 384 + 7, part));
    trace(true);
    ASSERT_DONE(machine_.off());

    const std::map<std::pair<u8, u64>, u32> writes = traced_data_writes(DATA_BLOCKS);
    EXPECT_FALSE(writes.empty());
    for (const auto& [where, times] : writes)
        EXPECT_EQ(times, 1u) << "drive " << unsigned{where.first} << " block " << where.second;
    EXPECT_FALSE(first_row_out_of_parity());

    ASSERT_DONE(machine_.on());
    EXPECT_THAT(machine_.serial_output(), testing::Not(HasSubstr("dirty cache found!")));
    test::Bytes back(rows.size());
    ASSERT_FALSE(read(0, 0, back));
    EXPECT_EQ(back, rows);
    back.resize(part.size());
    ASSERT_FALSE(read(0, 5 * 384 + 7, back));
    EXPECT_EQ(back, part);
}

TEST_F(WriteBackCache, AVolumeOnSsdsWithoutParityIsWrittenThrough)
{
    start();
    ASSERT_TRUE(
        create({.unit = 1, .level = FT_RAID1, .distribution = DIST_STRIPED, .members = {4, 5}, .blocks = 0x8000}));
    with_tools([](sim::Management& tools) { EXPECT_TRUE(tools.set_cache({.more_cfg_flags = HOLD_FLUSHES}).ok()); });
    ASSERT_DONE(machine_.wait(std::chrono::seconds(30)));
    ASSERT_TRUE(running());

    const test::Bytes data = random_bytes(64 * 512);
    const u64 writes = machine_.drive_writes();
    ASSERT_FALSE(write(1, 300, data));
    EXPECT_GE(machine_.drive_writes(), writes + 2) << "both copies written before the answer";
    EXPECT_TRUE(dirty_records().empty());
    // The RAID 5 volume beside it is still cached.
    ASSERT_FALSE(write(0, 300, data));
    expect_in_backed_memory(300, data);
}

// A controller without a configuration: its first volume leaves the cache off until SET CACHE, or a restart,
// configures it.
class WriteBackCacheFirstVolume : public WriteBackCache, public testing::WithParamInterface<bool> {};

TEST_P(WriteBackCacheFirstVolume, LeavesTheCacheOffUntilSetCacheOrARestart)
{
    insert_drives(MEMBERS, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .distribution = DIST_STRIPED, .members = MEMBERS}));
    with_tools([](sim::Management& tools) { EXPECT_TRUE(tools.set_surface_delay(0).ok()); });
    ASSERT_DONE(machine_.wait(std::chrono::seconds(60)));
    EXPECT_FALSE(running());
    EXPECT_EQ(sense().header.disable_flag, 1) << "not configured";
    const test::Bytes data = random_bytes(32 * 512);
    const u64 writes = machine_.drive_writes();
    ASSERT_FALSE(write(0, 700, data));
    EXPECT_GT(machine_.drive_writes(), writes) << "written to the drives";
    EXPECT_TRUE(dirty_records().empty());

    if (GetParam()) {
        with_tools([](sim::Management& tools) { EXPECT_TRUE(tools.set_cache({}).ok()); });
    } else {
        ASSERT_DONE(machine_.off());
        ASSERT_DONE(machine_.on());
        machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
    }
    ASSERT_DONE(machine_.wait(std::chrono::seconds(30)));
    EXPECT_TRUE(running());
    ASSERT_FALSE(write(0, 900, data));
    expect_in_backed_memory(900, data);
}

INSTANTIATE_TEST_SUITE_P(ConfiguredBy, WriteBackCacheFirstVolume, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& by) { return by.param ? "SetCache" : "Restart"; });

TEST_F(WriteBackCache, AfterARestoreTheCacheStaysOffUntilTheNextLoad)
{
    start();
    const test::Bytes data = random_bytes(4 << 20);
    ASSERT_FALSE(write(0, 0, data));
    ASSERT_FALSE(dirty_records().empty());
    machine_.cut();
    ASSERT_DONE(start_again());
    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
    ASSERT_DONE(machine_.wait(std::chrono::seconds(90)));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Power-up-flush complete"));
    EXPECT_FALSE(running());
    EXPECT_TRUE(dirty_records().empty());
    const test::Bytes through = random_bytes(32 * 512);
    const u64 writes = machine_.drive_writes();
    ASSERT_FALSE(write(0, 20000, through));
    EXPECT_GT(machine_.drive_writes(), writes) << "written through";
    EXPECT_TRUE(dirty_records().empty());

    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());
    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
    ASSERT_DONE(machine_.wait(std::chrono::seconds(30)));
    EXPECT_TRUE(running());
    test::Bytes back(data.size());
    ASSERT_FALSE(read(0, 0, back));
    EXPECT_EQ(back, data);
}

// After a restore the image stays in the flash until its power-up flush has ended, and a cut that the capacitor
// cannot save brings it back at the next start. Here the cache's configuration holds the flush back, so that a write
// over one line of the image comes while the rest of it is still to be written: the start after a cut without backup
// power must not overwrite that write with the image's older data, nor lose what the image held.
TEST_F(WriteBackCache, AWriteOverARestoredLineIsNotUndoneByTheImageAfterACutWithoutBackupPower)
{
    start();
    hold_flushes();
    const test::Bytes restored = random_bytes(4 << 20);
    ASSERT_FALSE(write(0, 0, restored));
    ASSERT_FALSE(dirty_records().empty());
    machine_.cut();

    ASSERT_DONE(start_again());
    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charging);
    const u64 newer_at = restored.size() / 512 - 64;
    const test::Bytes newer = random_bytes(8 * 512);
    ASSERT_FALSE(write(0, newer_at, newer));
    machine_.cut();

    ASSERT_DONE(start_again());
    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
    ASSERT_DONE(machine_.wait(std::chrono::seconds(60)));
    test::Bytes back(newer.size());
    ASSERT_FALSE(read(0, newer_at, back));
    EXPECT_TRUE(back == newer) << "the write was overwritten with older data";
    back.resize(restored.size());
    ASSERT_FALSE(read(0, 0, back));
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + newer_at * 512, restored.begin()))
        << "the restored data was lost";
}

} // namespace
