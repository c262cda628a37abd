// The commands go out from the caller's context only; a finished one is handed back to it through a list and a
// counted completion, so that the callback, which may run in another context, touches nothing else.
#include "sim/machine/volume_io.h"

#include "platform/sync.h"
#include "wire/scsi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace sim {
namespace {

// Cuts a range into commands, runs them through a fixed set of slots and turns a failure into
// words. A slot carries one command at a time: prepare() fills its request, the callback puts it
// on the finished list, and run_block_commands() takes it off, judges it with verdict(), hands
// read data to the caller and starts the next command in it. The counts of what is started and
// under way belong to that loop alone, so the lock guards nothing but the list.
struct Slot {
    ScsiRequest request;
    std::optional<HostBuffer> buffer;
    const BlockCommand* command = nullptr;
};

// A callback appends its slot before it signals, once for each command, so a wait that returns
// finds at least one slot on the list.
struct Finished {
    std::mutex lock;
    std::deque<Slot*> slots;
    completion one_more{};
};

void prepare(Slot& slot, const BlockCommand& command, u32 lun)
{
    const size_t size = size_t{command.blocks} * SCSI_BLOCK_SIZE;
    // Only the span of the command's own direction is measured: a write of 8 blocks needs 4096
    // bytes in `out`, whatever `in` holds. The test comes before the slot is changed.
    if ((command.write ? command.out.size() : command.in.size()) != size)
        throw std::invalid_argument("a block command's data holds its blocks, no more and no less");
    slot.command = &command;
    slot.buffer.reset();
    slot.buffer.emplace(size, command.shape);
    if (command.write)
        slot.buffer->fill(command.out);
    const rw16_cdb cdb{.opcode = command.write ? SCSI_WRITE_16 : SCSI_READ_16,
                       .flags = command.force_unit_access ? CDB_FORCE_UNIT_ACCESS : u8{0},
                       .block = command.block,
                       .count = command.blocks,
                       .group = 0,
                       .control = 0};
    slot.request.set_cdb_layout(cdb);
    slot.request.address = {.channel = 0, .id = 0, .lun = lun};
    slot.request.buffer = &*slot.buffer;
    slot.request.direction = command.write ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
}

// Nothing means success. A residue counts as a failure even when the result is 0, since fewer
// bytes moved than the command asked for.
std::optional<BlockFailure> verdict(const Slot& slot)
{
    if (slot.request.result == 0 && slot.request.resid == 0)
        return std::nullopt;
    const BlockCommand& command = *slot.command;
    BlockFailure failure{
        .write = command.write, .block = command.block, .blocks = command.blocks, .result = slot.request.result};
    // The sense is copied out because the slot's request serves the next command soon after.
    failure.sense.assign(std::begin(slot.request.sense_buffer), std::end(slot.request.sense_buffer));
    return failure;
}

// Answers at least 1, also for a device that is not found or that reports a depth of 0: with no
// slots, nothing would start and the run would look like a success.
u32 depth_for(ScsiHost& host, u32 lun, const VolumeIoOptions& options)
{
    if (options.depth > 0)
        return options.depth;
    const ScsiDevice* device = host.device({.channel = 0, .id = 0, .lun = lun});
    return device ? std::max<u32>(device->queue_depth, 1) : 1;
}

// `in` or `out` holds the whole range.
std::vector<BlockCommand> cut(ScsiHost& host, u64 block, std::span<const u8> out, std::span<u8> in,
                              const VolumeIoOptions& options)
{
    // The direction follows from which span is empty, so an empty read would pass for a write;
    // read_blocks() returns before it gets here. An empty write gives an empty list.
    const bool write = in.empty();
    const size_t size = write ? out.size() : in.size();
    if (size % SCSI_BLOCK_SIZE != 0)
        throw std::invalid_argument("a volume moves whole blocks of 512 bytes");
    // As a block layer does: no command longer than the host moves at once, nor in more segments than it takes.
    const u64 segment = std::max<u32>(options.shape.segment_size, SCSI_BLOCK_SIZE);
    // The first piece loses `first_offset` bytes. With 128 segments of 4096 bytes and an offset of
    // 512, (524288 - 512) / 512 leaves 1023 blocks.
    const u64 in_segments =
        (u64{std::max<u32>(host.sg_tablesize, 1)} * segment - options.shape.first_offset) / SCSI_BLOCK_SIZE;
    // One block is the least, as a limit of 0 would keep the loop below from advancing.
    const u32 largest = static_cast<u32>(std::max<u64>(std::min<u64>(host.max_sectors, in_segments), 1));
    const u32 each = options.blocks_per_command == 0 ? largest : std::min(options.blocks_per_command, largest);
    std::vector<BlockCommand> commands;
    // The last command takes the rest: 1000 blocks at 256 each become 256, 256, 256 and 232.
    for (size_t at = 0; at < size;) {
        const auto blocks = static_cast<u32>(std::min<size_t>(each, (size - at) / SCSI_BLOCK_SIZE));
        const size_t length = size_t{blocks} * SCSI_BLOCK_SIZE;
        commands.push_back({.write = write,
                            .block = block + at / SCSI_BLOCK_SIZE,
                            .blocks = blocks,
                            .out = write ? out.subspan(at, length) : std::span<const u8>{},
                            .in = write ? std::span<u8>{} : in.subspan(at, length),
                            .shape = options.shape});
        at += length;
    }
    return commands;
}

} // namespace

// Returns normally only when nothing is under way any more, because the requests, their buffers
// and the list that the callbacks use all live in this call.
std::optional<BlockFailure> run_block_commands(ScsiHost& host, u32 lun, std::span<const BlockCommand> commands,
                                               const VolumeIoOptions& options)
{
    u64 total = 0;
    for (const BlockCommand& command : commands)
        total += command.blocks;
    const u32 depth = std::min<u32>(depth_for(host, lun, options), std::max<size_t>(commands.size(), 1));
    // The deque keeps its size from here on, so the slot addresses held by the callbacks and by
    // the finished list stay valid.
    std::deque<Slot> slots(depth);
    Finished finished;
    init_completion(&finished.one_more);
    for (Slot& slot : slots) {
        // Set once for each slot; prepare() leaves it alone, so it serves every command the slot
        // carries.
        slot.request.on_done = [&finished, &slot](ScsiRequest&) {
            {
                const std::lock_guard guard(finished.lock);
                finished.slots.push_back(&slot);
            }
            complete(&finished.one_more);
        };
    }

    std::optional<BlockFailure> failure;
    size_t next = 0;
    u32 under_way = 0;
    u64 done = 0;
    auto start = [&](Slot& slot) {
        prepare(slot, commands[next++], lun);
        under_way++;
        host.submit(slot.request);
    };
    for (Slot& slot : slots) {
        if (next < commands.size())
            start(slot);
    }
    while (under_way > 0) {
        wait_for_completion(&finished.one_more);
        Slot* slot = nullptr;
        {
            const std::lock_guard guard(finished.lock);
            slot = finished.slots.front();
            finished.slots.pop_front();
        }
        under_way--;
        std::optional<BlockFailure> failed = verdict(*slot);
        // This must come before the slot is started again, which replaces its buffer. A read that
        // failed hands over what its buffer holds too.
        if (!slot->command->write) {
            const std::vector<u8> contents = slot->buffer->contents();
            std::ranges::copy(contents, slot->command->in.begin());
        }
        // Called before `failed` is moved from below. The index is the command's distance from the
        // start of the caller's list, as slots finish in any order.
        if (options.finished)
            options.finished(static_cast<size_t>(slot->command - commands.data()), failed);
        // First means first to finish, which need not be the lowest block. Later failures reach
        // the caller through `finished` alone.
        if (failed && !failure)
            failure = std::move(failed);
        // Blocks of failed commands count as well; after an early stop `done` stays below `total`.
        done += slot->command->blocks;
        if (options.progress)
            options.progress(done, total);
        // Once a failure has stopped the run, the loop goes on only to collect the commands still
        // under way.
        if ((!failure || options.keep_going) && next < commands.size())
            start(*slot);
    }
    return failure;
}

std::optional<BlockFailure> write_blocks(ScsiHost& host, u32 lun, u64 block, std::span<const u8> data,
                                         const VolumeIoOptions& options)
{
    return run_block_commands(host, lun, cut(host, block, data, {}, options), options);
}

std::optional<BlockFailure> read_blocks(ScsiHost& host, u32 lun, u64 block, std::span<u8> data,
                                        const VolumeIoOptions& options)
{
    if (data.empty())
        return std::nullopt;
    return run_block_commands(host, lun, cut(host, block, {}, data, options), options);
}

std::string describe(const BlockFailure& failure)
{
    char text[160];
    // A result of 0x00020002 reads as host byte 0x02 and status 0x02.
    std::snprintf(text, sizeof(text), "%s of %u blocks at %llu ended with host byte 0x%02x and status 0x%02x",
                  failure.write ? "a write" : "a read", failure.blocks, static_cast<unsigned long long>(failure.block),
                  (failure.result >> 16) & 0xFF, failure.result & 0xFF);
    std::string words = text;
    if (failure.sense.size() < sizeof(descriptor_sense_data))
        return words;
    // The response code tells which of the two layouts follows, as they keep key, ASC and ASCQ at
    // different offsets. Any other code, such as that of a zeroed buffer, leaves the text without
    // sense.
    const u8 format = failure.sense[0] & SENSE_RESPONSE_MASK;
    u8 key = 0;
    u8 asc = 0;
    u8 ascq = 0;
    if (format == SENSE_FIXED || format == SENSE_FIXED_DEFERRED) {
        fixed_sense_data fixed{};
        std::memcpy(&fixed, failure.sense.data(), sizeof(fixed));
        key = fixed.key;
        asc = fixed.asc;
        ascq = fixed.ascq;
    } else if (format == SENSE_DESCRIPTOR || format == SENSE_DESCRIPTOR_DEFERRED) {
        descriptor_sense_data descriptor{};
        std::memcpy(&descriptor, failure.sense.data(), sizeof(descriptor));
        key = descriptor.key;
        asc = descriptor.asc;
        ascq = descriptor.ascq;
    } else {
        return words;
    }
    // The byte that holds the key carries flags in its upper bits in the fixed format, hence the
    // mask.
    std::snprintf(text, sizeof(text), ", sense %02X/%02X/%02X", key & SENSE_KEY_MASK, asc, ascq);
    words += text;
    return words;
}

} // namespace sim
