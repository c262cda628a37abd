/*
 * Drives volumes on a simulated machine and checks their contents against a model held in memory.
 * Drives are inserted first; create then makes a volume through the management tools and rescans,
 * so that the host can address it. Reads and writes go through the SCSI host, each inside a
 * machine run of its own. fill and exercise keep the model in step with what was written, which
 * lets expect_holds compare the whole volume later.
 */
#include "tests/support/volume_machine.h"

#include <algorithm>
#include <cstring>

namespace test {
namespace {

// The host takes at most this many blocks in a command, and 32 pieces of buffer.
constexpr u32 LARGEST_COMMAND = 256;
constexpr u32 LARGEST_PIECES = 32;

struct Range {
    u64 block;
    u32 blocks;
};

// Ranges exclude their end, so neighbours do not overlap: for blocks 0 to 7 and 8 to 15, the test
// 8 < 0 + 8 is false.
bool overlaps(const Range& a, const Range& b)
{
    return a.block < b.block + b.blocks && b.block < a.block + a.blocks;
}

constexpr size_t DRIVE_CFG_FLAGS = 0x107C;
constexpr u8 DRIVE_CACHES_ALLOWED = 0x01;

} // namespace

// Answers a block number, not a byte offset: with 512-byte blocks, a first mismatch at byte 1000
// gives block 1. Spans of different sizes count as differing from block 0.
std::optional<u64> first_difference(std::span<const u8> got, std::span<const u8> wanted)
{
    if (got.size() != wanted.size())
        return 0;
    const auto [at, _] = std::ranges::mismatch(got, wanted);
    if (at == got.end())
        return std::nullopt;
    return static_cast<u64>(at - got.begin()) / SCSI_BLOCK_SIZE;
}

void VolumeMachineTest::insert_drives(const std::vector<u8>& bays, u64 data_blocks)
{
    // Each drive is made larger by METADATA_BLOCKS, so that `data_blocks` are left beside the
    // metadata.
    for (u8 bay : bays)
        machine_.insert(bay, "d" + std::to_string(bay), {.blocks = data_blocks + METADATA_BLOCKS});
}

// The tools are built inside the run and live no longer than it, so `work` must copy out what it
// wants to keep. A run that does not end well is noted as a failed expectation, and the caller
// carries on.
void VolumeMachineTest::with_tools(const std::function<void(sim::Management&)>& work)
{
    EXPECT_DONE(machine_.run([&] {
        sim::Management tools(machine_.kernel());
        work(tools);
    }));
}

sim::BmicAnswer VolumeMachineTest::try_create(const sim::VolumeSpec& spec)
{
    sim::BmicAnswer answer;
    with_tools([&](sim::Management& tools) { answer = tools.create(spec); });
    return answer;
}

bool VolumeMachineTest::create(const sim::VolumeSpec& spec)
{
    const sim::BmicAnswer answer = try_create(spec);
    EXPECT_TRUE(answer.ok()) << "command status " << answer.passthru.command_status << "\n" << machine_.serial_output();
    if (!answer.ok())
        return false;
    rescan();
    // HasFailure covers the whole test so far, so this answers false after an earlier failed
    // expectation too, even if the volume was created.
    return !testing::Test::HasFailure();
}

void VolumeMachineTest::rescan()
{
    EXPECT_DONE(machine_.run([&] { machine_.kernel().scsi().host()->scan(); }));
}

std::string VolumeMachineTest::state(u8 unit)
{
    std::string name = "no answer";
    with_tools([&](sim::Management& tools) {
        if (const std::optional<unit_status_reply> status = tools.sense_unit_status(unit))
            name = sim::volume_state_name(status->unit_status);
    });
    return name;
}

// Zero means that the tools got no configuration for the unit.
u64 VolumeMachineTest::volume_blocks(u8 unit)
{
    u64 blocks = 0;
    with_tools([&](sim::Management& tools) {
        if (const std::optional<config_buffer> config = tools.sense_config(unit))
            blocks = config->blocks_u64;
    });
    return blocks;
}

// A missing volume is kept apart from a failed command: no command runs, the expectation below
// fails, and the result is empty just as after success.
std::optional<sim::BlockFailure> VolumeMachineTest::run(u8 unit, std::span<const sim::BlockCommand> commands, u32 depth)
{
    std::optional<sim::BlockFailure> failure;
    bool found = false;
    EXPECT_DONE(machine_.run([&] {
        sim::ScsiHost* host = machine_.kernel().scsi().host();
        found = host && host->device({.channel = 0, .id = 0, .lun = unit});
        if (found)
            failure = sim::run_block_commands(*host, unit, commands, {.depth = depth});
    }));
    // A u8 would be printed as a character, hence the conversion.
    EXPECT_TRUE(found) << "the host has no volume " << unsigned{unit};
    return failure;
}

std::optional<sim::BlockFailure> VolumeMachineTest::write(u8 unit, u64 block, std::span<const u8> data)
{
    std::optional<sim::BlockFailure> failure;
    EXPECT_DONE(
        machine_.run([&] { failure = sim::write_blocks(*machine_.kernel().scsi().host(), unit, block, data); }));
    return failure;
}

std::optional<sim::BlockFailure> VolumeMachineTest::read(u8 unit, u64 block, std::span<u8> data)
{
    std::optional<sim::BlockFailure> failure;
    EXPECT_DONE(machine_.run([&] { failure = sim::read_blocks(*machine_.kernel().scsi().host(), unit, block, data); }));
    return failure;
}

Bytes VolumeMachineTest::random_bytes(size_t size)
{
    Bytes bytes(size);
    for (size_t at = 0; at < size; at += sizeof(u64)) {
        const u64 word = random_();
        // The last word is cut to what is left: 12 bytes take 8 and then 4.
        std::memcpy(bytes.data() + at, &word, std::min(sizeof(word), size - at));
    }
    return bytes;
}

void VolumeMachineTest::fill(u8 unit, VolumeModel& model)
{
    // The model changes before the write, so after a failed write it no longer describes the
    // volume.
    model.bytes = random_bytes(model.bytes.size());
    const std::optional<sim::BlockFailure> failure = write(unit, 0, model.bytes);
    EXPECT_FALSE(failure) << sim::describe(*failure);
}

u32 VolumeMachineTest::queue_depth(u8 unit)
{
    u32 depth = 0;
    EXPECT_DONE(machine_.run([&] {
        const sim::ScsiDevice* device = machine_.kernel().scsi().host()->device({.channel = 0, .id = 0, .lun = unit});
        depth = device ? device->queue_depth : 0;
    }));
    return depth;
}

// Each round sends a batch of commands that share no block, then copies the writes into the model
// and checks the reads against it. Because the ranges are disjoint, the order in which the
// commands finish cannot change the expected result.
void VolumeMachineTest::exercise(u8 unit, VolumeModel& model, u32 rounds)
{
    const u32 longest = static_cast<u32>(std::min<u64>(LARGEST_COMMAND, model.blocks()));
    // As many commands as the host lets be under way at once, as far as they fit beside each other.
    const u32 depth = queue_depth(unit);
    // Also stops here when the host has no such device, for which queue_depth answers 0.
    ASSERT_GT(depth, 1u);
    for (u32 round = 0; round < rounds && !HasFailure(); round++) {
        std::vector<Range> ranges;
        // The tries are limited because a small volume may have no room for `depth` separate
        // ranges. A depth of 32 allows 128 tries, and the round goes on with the ranges found.
        for (u32 tries = 0; ranges.size() < depth && tries < 4 * depth; tries++) {
            // Mostly short commands, now and then a long one, none aligned to anything on purpose.
            const u32 blocks = random_() % 8 == 0 ? 1 + random_() % longest : 1 + random_() % std::min(longest, 12u);
            // The + 1 lets a command reach the last block: on 100 blocks, a command of 8 starts at
            // 0 to 92, and 92 + 8 is 100. `longest` never exceeds the volume, so the divisor is at
            // least 1.
            const Range range{random_() % (model.blocks() - blocks + 1), blocks};
            if (std::ranges::none_of(ranges, [&](const Range& other) { return overlaps(range, other); }))
                ranges.push_back(range);
        }
        std::vector<Bytes> buffers;
        std::vector<sim::BlockCommand> commands;
        // The commands hold spans of these buffers until the round is checked; the reservation
        // keeps the list from moving as it grows.
        buffers.reserve(ranges.size());
        for (const Range& range : ranges) {
            const bool write = random_() % 2 == 0;
            const size_t size = size_t{range.blocks} * SCSI_BLOCK_SIZE;
            buffers.push_back(write ? random_bytes(size) : Bytes(size));
            // Pieces of one to eight pages, the first starting anywhere on a block boundary within its piece.
            sim::HostBuffer::Shape shape{.segment_size = PAGE_SIZE * static_cast<u32>(1 + random_() % 8)};
            shape.first_offset = static_cast<u32>(random_() % (shape.segment_size / SCSI_BLOCK_SIZE)) * SCSI_BLOCK_SIZE;
            // Counts pieces rounded up, and doubles their size until they fit. With 512-byte
            // blocks and 4096-byte pieces, 256 blocks at offset 512 need 33 pieces, one too many;
            // at 8192 bytes they need 17.
            while ((shape.first_offset + size + shape.segment_size - 1) / shape.segment_size > LARGEST_PIECES)
                shape.segment_size *= 2;
            commands.push_back({.write = write,
                                .block = range.block,
                                .blocks = range.blocks,
                                .out = write ? std::span<const u8>(buffers.back()) : std::span<const u8>{},
                                .in = write ? std::span<u8>{} : std::span<u8>(buffers.back()),
                                .shape = shape});
        }
        const std::optional<sim::BlockFailure> failure = run(unit, commands);
        ASSERT_FALSE(failure) << "round " << round << ": " << sim::describe(*failure);
        for (const sim::BlockCommand& command : commands) {
            if (command.write) {
                // Writes reach the model only after the whole batch has succeeded.
                std::ranges::copy(command.out, model.at(command.block, command.blocks).begin());
                continue;
            }
            const std::optional<u64> wrong = first_difference(command.in, model.at(command.block, command.blocks));
            ASSERT_FALSE(wrong) << "round " << round << ": block " << command.block + *wrong << " of a read of "
                                << command.blocks << " at " << command.block;
        }
    }
}

void VolumeMachineTest::expect_holds(u8 unit, VolumeModel& model)
{
    // Reads every block, not just those written last, so a write that strayed elsewhere shows as
    // well.
    Bytes back(model.bytes.size());
    const std::optional<sim::BlockFailure> failure = read(unit, 0, back);
    ASSERT_FALSE(failure) << sim::describe(*failure);
    const std::optional<u64> wrong = first_difference(back, model.bytes);
    EXPECT_FALSE(wrong) << "block " << *wrong << " differs";
}

// Edits the disks directly, without a command to the controller. Each bay must hold a disk, since
// the result of disk_in is dereferenced.
void VolumeMachineTest::change_stored_configuration(const std::vector<u8>& bays,
                                                    const std::function<void(std::span<u8>)>& change)
{
    for (u8 bay : bays)
        sim::change_stored_configuration(*machine_.disk_in(bay), change);
}

void VolumeMachineTest::copy_stored_configuration(u8 from, u8 to)
{
    sim::copy_stored_configuration(*machine_.disk_in(from), *machine_.disk_in(to), to);
}

void VolumeMachineTest::allow_drive_write_caches(const std::vector<u8>& bays)
{
    // Sets this one bit and keeps the other flags in the byte.
    change_stored_configuration(bays, [](std::span<u8> image) { image[DRIVE_CFG_FLAGS] |= DRIVE_CACHES_ALLOWED; });
}

} // namespace test
