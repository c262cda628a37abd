// A whole machine with volumes on it, made and used as the server's tools and its block layer would, and a model of
// what each volume must hold, kept apart from everything the module computes.
#pragma once

#include "sim/machine/management.h"
#include "sim/machine/stored_configuration.h"
#include "sim/machine/volume_io.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/machine_fixture.h"

#include <random>

namespace test {

using sim::METADATA_BLOCKS;

using Bytes = std::vector<u8>;

// What a volume must hold, block by block.
struct VolumeModel {
    explicit VolumeModel(u64 blocks) : bytes(blocks * SCSI_BLOCK_SIZE) {}

    u64 blocks() const { return bytes.size() / SCSI_BLOCK_SIZE; }
    std::span<u8> at(u64 block, u64 count)
    {
        return std::span(bytes).subspan(block * SCSI_BLOCK_SIZE, count * SCSI_BLOCK_SIZE);
    }

    Bytes bytes;
};

// The first block at which two ranges of equal length differ, if any.
std::optional<u64> first_difference(std::span<const u8> got, std::span<const u8> wanted);

class VolumeMachineTest : public MachineTest {
protected:
    explicit VolumeMachineTest(Schedule schedule = {}, sim::Board board = sim::Board::Sata)
        : MachineTest({.board = board, .backend = schedule.backend, .seed = schedule.seed}), random_(schedule.seed)
    {
    }
    VolumeMachineTest(const sim::MachineOptions& options, u64 random_seed) : MachineTest(options), random_(random_seed)
    {
    }

    // Drives in `bays` of `data_blocks` usable blocks each, beside the metadata.
    void insert_drives(const std::vector<u8>& bays, u64 data_blocks);
    // Runs `work` with the management client, in a context; the run must come back.
    void with_tools(const std::function<void(sim::Management&)>& work);

    sim::BmicAnswer try_create(const sim::VolumeSpec& spec);
    // Makes the volume and rescans; false after a failed expectation.
    bool create(const sim::VolumeSpec& spec);
    void rescan();
    std::string state(u8 unit);
    u64 volume_blocks(u8 unit);

    // How many commands the host keeps under way at once for the volume.
    u32 queue_depth(u8 unit);
    std::optional<sim::BlockFailure> run(u8 unit, std::span<const sim::BlockCommand> commands, u32 depth = 0);
    std::optional<sim::BlockFailure> write(u8 unit, u64 block, std::span<const u8> data);
    std::optional<sim::BlockFailure> read(u8 unit, u64 block, std::span<u8> data);

    // Fills the whole volume with random data, in commands at full queue depth, and records it in `model`.
    void fill(u8 unit, VolumeModel& model);
    // Rounds of writes and reads at full queue depth: each command at a random block, of a random length, in a buffer
    // of random pieces. Those of one round keep apart; every round overlaps what the others wrote. Reads are checked
    // against the model, and writes recorded in it.
    void exercise(u8 unit, VolumeModel& model, u32 rounds);
    // Reads the whole volume back and compares it with the model.
    void expect_holds(u8 unit, VolumeModel& model);

    Bytes random_bytes(size_t size);

    // Changes the configuration that the drives in `bays` carry, in each copy that they hold, and seals it again as
    // the controller would. With the power off.
    void change_stored_configuration(const std::vector<u8>& bays, const std::function<void(std::span<u8>)>& change);
    // Gives the drive in `to` the copies of the configuration that the drive in `from` holds, as written to `to`. With
    // the power off.
    void copy_stored_configuration(u8 from, u8 to);
    // Sets the controller's setting that lets the drives keep their write caches on, in the stored configuration.
    void allow_drive_write_caches(const std::vector<u8>& bays);

    std::mt19937_64 random_;
};

} // namespace test
