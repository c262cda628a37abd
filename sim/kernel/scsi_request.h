// A SCSI command as a user of the mid-layer sees it.
#pragma once

#include "platform/scsi.h"
#include "sim/devices/clock.h"
#include "sim/kernel/host_buffer.h"

#include <compare>

namespace sim {

struct ScsiDevice;

struct ScsiAddress {
    u32 channel = 0;
    u32 id = 0;
    u32 lun = 0;

    auto operator<=>(const ScsiAddress&) const = default; // NOLINT(modernize-use-nullptr): no 0 is written here
};

// The submitter owns it, and keeps it and its buffer until `on_done` has been called. It can then be submitted again.
// The answer is in `result`, `resid` and `sense_buffer`.
struct ScsiRequest : scsi_cmnd {
    ScsiRequest() : scsi_cmnd{} {}

    void set_cdb(std::span<const u8> bytes);
    template <typename Cdb>
    void set_cdb_layout(const Cdb& cdb)
    {
        set_cdb({reinterpret_cast<const u8*>(&cdb), sizeof(cdb)});
    }

    ScsiAddress address;
    dma_direction direction = DMA_NONE;
    HostBuffer* buffer = nullptr;
    bool as_flat_buffer = false; // hand a buffer of one segment over without a list
    Duration timeout = 120s;
    u32 retries = 5;
    std::function<void(ScsiRequest&)> on_done; // runs in a kernel thread, and may submit but not wait

    // The rest is the mid-layer's.
    enum class Stage {
        Idle,
        Waiting,
        WithDriver,
        Returned,
    };
    Stage stage = Stage::Idle;
    u32 attempts = 0;
    Time deadline{};
    size_t place = 0; // among those with the driver
    bool mapped = false;
    bool in_recovery = false;
};

} // namespace sim
