// A drive without its interface: the medium, the volatile write cache, and all that can go wrong with them. One that
// moves no data exists only to measure what the software costs apart from the copies.
//
// It outlives every boot and every bay. Change it between runs, or with the kernel lock held.
#pragma once

#include "sim/devices/clock.h"
#include "sim/devices/pages.h"
#include "sim/devices/random.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim {

constexpr u32 BLOCK_SIZE = 512;

// The adapter's end of a command's data. Each call goes on where the last one ended.
class DataPort {
public:
    virtual void to_host(std::span<const u8> bytes) = 0;
    virtual void from_host(std::span<u8> bytes) = 0;
    // As far as the adapter can tell, that many bytes went by; none of the host's memory is read or written.
    virtual void pass_to_host(size_t size) = 0;
    virtual void pass_from_host(size_t size) = 0;

protected:
    ~DataPort() = default;
};

// What all drives of a machine draw from.
struct PowerSupply {
    u64 writes = 0;            // begun so far
    u64 cut_at_write = 0;      // 0: never
    std::function<void()> cut; // does not return
};

// What a drive says of itself when asked. Empty texts and a rotation rate of nothing follow from its name and kind.
struct DiskIdentity {
    std::string model;          // at most 40 characters
    std::string firmware;       // at most 8
    std::string serial;         // at most 20
    std::optional<u16> rpm;     // as the drive reports it: 0 not reported, 1 not rotating, else revolutions a minute
    u32 queue_depth = 32;       // of queued commands, 1 to 32; 0: none are taken
    u32 logical_block = 512;    // bytes, a power of two from 512 to 4096
    u32 physical_block = 512;   // bytes, a power of two from the logical block size to 16 of them
    bool write_cache_on = true; // at power-up
};

// IDENTIFY DEVICE keeps the other values of its rotation rate word for later use.
constexpr bool is_reportable_rotation_rate(u16 rpm)
{
    constexpr u16 NOT_ROTATING = 1;
    constexpr u16 SLOWEST = 0x0401;
    constexpr u16 FASTEST = 0xFFFE;
    return rpm <= NOT_ROTATING || (rpm >= SLOWEST && rpm <= FASTEST);
}

// The drive's front: what it speaks over its cable.
enum class DiskInterface {
    Sata,
    Sas,
    EnclosureProcessor, // an SSP target that is no disk, with the medium unused
};

struct DiskOptions {
    u64 blocks = 1 << 21; // of BLOCK_SIZE bytes
    bool solid_state = false;
    DiskInterface interface = DiskInterface::Sata;
    std::filesystem::path image; // in memory when empty; a file that exists keeps its size
    DiskIdentity identity;
    // For measuring what the software costs apart from the copies: reads leave the host's buffer as it was and
    // writes are dropped, while every command still begins, meets its faults and ends as on any drive.
    bool moves_no_data = false;
};

enum class DiskOperation {
    Read,
    Write,
    Verify,
    Flush,
    Other,
};

enum class DiskFault {
    Hang, // the command never ends
    Aborted,
    MediumError,
    NotFound,
    DeviceFault,
    LinkCorruption,
    Reported, // ends with the status and error that were chosen for it
};

// The status and error registers of a command that fails with DiskFault::Reported, as an ATA front reports them. A
// SAS front reports the status as the sense key, the error as the additional sense code, and the qualifier with it.
struct ReportedError {
    u8 status = 0;
    u8 error = 0;
    u8 qualifier = 0;
};

struct MetFault {
    DiskFault fault;
    ReportedError registers;
    // The block that the error names, when the fault sits on blocks of its own; else the command's first.
    std::optional<u64> block;
};

// Blocks as the drive's commands address them: from `block`, `count` of them.
struct BlockRange {
    u64 block;
    u64 count;
};

struct DiskCommand {
    DiskOperation operation;
    u8 opcode; // of the drive's interface
    u64 block;
    u32 count;
    // The registers as the ATA front received them, for the trace.
    u16 features = 0;
    u16 sector_count = 0;
    bool force_unit_access = false;
    Time at{}; // when the drive began it
};

class Disk {
public:
    Disk(std::string name, const DiskOptions& options);

    const std::string& name() const { return name_; }
    std::string serial_number() const;
    const DiskIdentity& identity() const { return identity_; }
    DiskInterface interface() const { return interface_; }
    u64 blocks() const { return image_.bytes().size() / BLOCK_SIZE; }
    bool is_solid_state() const { return solid_state_; }

    // What is durable, to look at or to change behind the drive's back.
    std::span<u8> raw(u64 block, u64 count);

    // ---- Behaviour ----

    Duration latency = 100us; // of one command; a seed varies it
    bool hung = false;        // no command that begins meanwhile ever ends
    bool predicts_failure = false;
    s8 temperature = 30;
    bool tracing = false;
    std::vector<DiskCommand> trace; // of the commands begun while tracing

    // A SAS front spins the medium up only when told to, and takes this long; one that never spins up stays not
    // ready for good.
    Duration spin_up_time = 2s;
    bool spins_up = true;
    // A SAS front of an older drive offers neither the Extended INQUIRY Data nor the Block Device Characteristics page,
    // and refuses MAINTENANCE IN.
    bool old_sas_front = false;

    // A sanitize outlives the power: a front that comes up finds it and goes on where it stopped.
    struct Sanitize {
        u8 service_action;       // the SANITIZE command's
        std::vector<u8> pattern; // of an overwrite; empty: zeros
        bool invert = false;     // between passes of an overwrite
        Duration done{};         // of `total`
    };
    Duration sanitize_time = 10s;
    std::optional<Sanitize> sanitizing;

    // A write cures such a block.
    void spoil(u64 block, u64 count = 1);
    std::optional<u64> first_unreadable(u64 block, u64 count) const;
    // The next `times` commands of that kind, or of any kind, meet the fault. Given blocks, only commands that
    // address one of them meet it, and the error names the first of those the command addresses: a flaw that shows
    // only there, as often as asked, and is gone after that.
    void fail_next(DiskFault fault, u32 times = 1, std::optional<DiskOperation> operation = std::nullopt,
                   std::optional<BlockRange> blocks = std::nullopt);
    // The `nth` command from now, of any kind, meets the fault; one counted fault a command, the latest one.
    void fail_nth(u64 nth, DiskFault fault, ReportedError registers = {});
    size_t faults_pending() const { return faults_.size() + counted_faults_.size(); }
    void clear_faults()
    {
        faults_.clear();
        counted_faults_.clear();
    }

    // ---- For the interface; ranges are within the drive ----

    // Notes a command as begun, and says what fault it meets.
    std::optional<MetFault> begin(const DiskCommand& command);
    void read(u64 block, u32 count, DataPort& port);
    void write(u64 block, u32 count, DataPort& port, PowerSupply& power, Random& random);
    void flush();
    bool write_cache_enabled() const { return write_cache_enabled_; }
    void enable_write_cache(bool enabled);
    // Loses what the cache holds; the cache is then as its identity has it at power-up.
    void lose_power();
    // The whole medium holds the pattern over and over (zeros when it is empty); the cache and the unreadable blocks
    // are gone.
    void erase(std::span<const u8> pattern);
    // The blocks move to spare places and are readable again: those that could be read keep their data, the others
    // hold zeros.
    void reassign(u64 block, u64 count);

private:
    struct PendingFault {
        DiskFault fault;
        std::optional<DiskOperation> operation;
        std::optional<BlockRange> blocks;
    };

    // Runs of cached blocks, each from its first block to the block after its last. Runs never overlap nor touch:
    // a write over cached blocks lands in the run that holds them, and blocks that no run holds join a run.
    // A cached block's data lies in `cached_` at the block's own place; all else there reads as zeros, so that a
    // block new to the cache starts as zeros.
    using Cache = std::map<u64, u64>;

    static u64 end_of(const Cache::value_type& run) { return run.second; }
    // The first run that ends after `block`.
    template <typename Runs>
    static auto first_run_after(Runs& cache, u64 block);
    std::span<u8> cached(u64 block, u64 count);
    void join_neighbours(u64 block, u64 end);
    void write_out(u64 block, u64 end);
    void uncache(u64 block, u64 count);
    void forget(u64 block, u64 end);
    void cure(u64 block, u64 count);

    std::string name_;
    bool solid_state_;
    bool moves_no_data_;
    DiskInterface interface_;
    DiskIdentity identity_;
    Pages image_;
    bool write_cache_enabled_;
    Cache cache_;
    std::unique_ptr<Pages> cached_; // as large as the image, from the first cached write on
    std::set<u64> unreadable_;
    std::deque<PendingFault> faults_;
    u64 begun_ = 0;                          // commands so far
    std::map<u64, MetFault> counted_faults_; // by the number of the command that meets it
};

} // namespace sim
