// Reads and writes of a volume through the SCSI mid-layer, as a host's block layer makes them: cut into commands that
// the host takes, many of them under way at once, each in a buffer of scattered pieces.
//
// From a context. Commands under way at the same time are the caller's to keep apart; those given in one list may
// overlap only if the caller does not mind in which order the drive sees them.
#pragma once

#include "sim/kernel/scsi_host.h"

#include <functional>
#include <optional>
#include <span>

namespace sim {

// One READ(16) or WRITE(16), with what goes out or where what comes in goes: blocks × 512 bytes.
struct BlockCommand {
    bool write = false;
    u64 block = 0;
    u32 blocks = 0;
    std::span<const u8> out;        // of a write
    std::span<u8> in;               // of a read
    HostBuffer::Shape shape{};      // how its buffer lies in pieces
    bool force_unit_access = false; // of a write: it is to be on the media when it is answered
};

// The first command that failed: where it was, and how it ended.
struct BlockFailure {
    bool write = false;
    u64 block = 0;
    u32 blocks = 0;
    u32 result = 0; // of the mid-layer: host byte and SCSI status
    std::vector<u8> sense;
};

struct VolumeIoOptions {
    u32 depth = 0;                                     // commands under way at once; 0: as many as the device queues
    u32 blocks_per_command = 0;                        // for whole ranges; 0: as many as the host takes
    HostBuffer::Shape shape{};                         // for whole ranges
    std::function<void(u64 done, u64 total)> progress; // blocks, after each command
    // After each command, with its place in the list and how it ended. With `keep_going` a failure stops nothing.
    std::function<void(size_t index, const std::optional<BlockFailure>& failure)> finished;
    bool keep_going = false;
};

// Runs every command, up to `depth` at once. After the first failure no new one begins, unless `keep_going`; the first
// failure is returned.
std::optional<BlockFailure> run_block_commands(ScsiHost& host, u32 lun, std::span<const BlockCommand> commands,
                                               const VolumeIoOptions& options = {});

// A whole range, from `block` on, in commands of `blocks_per_command`.
std::optional<BlockFailure> write_blocks(ScsiHost& host, u32 lun, u64 block, std::span<const u8> data,
                                         const VolumeIoOptions& options = {});
std::optional<BlockFailure> read_blocks(ScsiHost& host, u32 lun, u64 block, std::span<u8> data,
                                        const VolumeIoOptions& options = {});

// A failure in words: the command, and the host byte, status and sense key that ended it.
std::string describe(const BlockFailure& failure);

} // namespace sim
