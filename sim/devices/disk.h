// A drive without its interface: the medium, the volatile write cache, and all that can go wrong with them.
//
// It outlives every boot and every bay. Change it between runs, or with the kernel lock held.
#pragma once

#include "sim/devices/clock.h"
#include "sim/devices/pages.h"
#include "sim/devices/random.h"

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace sim {

constexpr u32 BLOCK_SIZE = 512;

// The adapter's end of a command's data. Each call goes on where the last one ended.
class DataPort {
public:
    virtual void to_host(std::span<const u8> bytes) = 0;
    virtual void from_host(std::span<u8> bytes) = 0;

protected:
    ~DataPort() = default;
};

// What all drives of a machine draw from.
struct PowerSupply {
    u64 writes = 0;            // begun so far
    u64 cut_at_write = 0;      // 0: never
    std::function<void()> cut; // does not return
};

struct DiskOptions {
    u64 blocks = 1 << 21;
    bool solid_state = false;
    std::filesystem::path image; // in memory when empty; a file that exists keeps its size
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
};

struct DiskCommand {
    DiskOperation operation;
    u8 opcode; // of the drive's interface
    u64 block;
    u32 count;
};

class Disk {
public:
    Disk(std::string name, const DiskOptions& options);

    const std::string& name() const { return name_; }
    std::string serial_number() const;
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
    std::vector<DiskCommand> trace;

    // A write cures such a block.
    void spoil(u64 block, u64 count = 1);
    std::optional<u64> first_unreadable(u64 block, u64 count) const;
    // The next `times` commands of that kind, or of any kind, meet the fault.
    void fail_next(DiskFault fault, u32 times = 1, std::optional<DiskOperation> operation = std::nullopt);
    size_t faults_pending() const { return faults_.size(); }
    void clear_faults() { faults_.clear(); }

    // ---- For the interface; ranges are within the drive ----

    // Notes a command as begun, and says what fault it meets.
    std::optional<DiskFault> begin(const DiskCommand& command);
    void read(u64 block, u32 count, DataPort& port);
    void write(u64 block, u32 count, DataPort& port, PowerSupply& power, Random& random);
    void flush();
    bool write_cache_enabled() const { return write_cache_enabled_; }
    void enable_write_cache(bool enabled);
    // Loses what the cache holds; the cache is on again afterwards.
    void lose_power();

private:
    struct PendingFault {
        DiskFault fault;
        std::optional<DiskOperation> operation;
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
    Pages image_;
    bool write_cache_enabled_ = true;
    Cache cache_;
    std::unique_ptr<Pages> cached_; // as large as the image, from the first cached write on
    std::set<u64> unreadable_;
    std::deque<PendingFault> faults_;
};

} // namespace sim
