// A disk adapter that exists only as a script, for tests of the physical adapter layer from inside.
//
// Its operation slots note what they are asked, run what the test has scripted for them, and answer as scripted
// (PAL_OK unless told otherwise). It reports whatever a test describes: drives on controller phys, expanders, drives
// behind them, second paths, depths above one; and it reports them at discovery or later, as events. The real
// back-ends report none of that but the first.
#pragma once

#include "pal/device.h"
#include "pal/root.h"

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace test::scripted {

enum class slot : u8 {
    SendRequest,
    ScanDevice,
    ScanPort,
    ScanUpdateSGPIO,
    RemoveDevHandle,
    AbortTask,
    AbortTaskSet,
    ClearTaskSet,
    QueryTask,
    QueryTaskSet,
    QueryAsyncEvent,
    ResetLU,
    ResetDevice,
    DeviceITNexusReset,
    ResetAllPorts,
    SetAdapterPhy,
    count,
};

// One call of a slot. `argument` is the tag, LUN or phy mask where the slot takes one.
struct call {
    slot op;
    u64 handle;
    u32 argument;

    bool operator==(const call&) const = default;
};

struct script {
    std::array<u32, static_cast<size_t>(slot::count)> answers{}; // PAL_OK by default
    // Runs inside the slot's call, before it answers; a report of the outcome may come from here.
    std::array<std::function<void(const call&)>, static_cast<size_t>(slot::count)> reactions;
    std::vector<PALDeviceDesc> at_discovery; // ScanDevice adds these
    bool adapter_full = false;               // AllocRequest has no slot to give

    u32& answer(slot op) { return answers[static_cast<size_t>(op)]; }
    std::function<void(const call&)>& reaction(slot op) { return reactions[static_cast<size_t>(op)]; }
};

// A list that the module's contexts add to while the test looks at it and takes from it, on real threads too. Each
// operation holds the lock only for itself.
template <typename Item, typename Items>
class shared_list {
public:
    void push_back(const Item& item)
    {
        const std::lock_guard guard(mutex_);
        items_.push_back(item);
    }
    // Removes the item at `i`, and answers it.
    Item take(size_t i)
    {
        const std::lock_guard guard(mutex_);
        Item item = items_[i];
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
        return item;
    }
    Item pop_front() { return take(0); }
    void swap(size_t i, size_t j)
    {
        const std::lock_guard guard(mutex_);
        std::swap(items_[i], items_[j]);
    }
    Item front() const
    {
        const std::lock_guard guard(mutex_);
        return items_.front();
    }
    Item operator[](size_t i) const
    {
        const std::lock_guard guard(mutex_);
        return items_[i];
    }
    size_t size() const
    {
        const std::lock_guard guard(mutex_);
        return items_.size();
    }
    bool empty() const { return size() == 0; }
    void clear()
    {
        const std::lock_guard guard(mutex_);
        items_.clear();
    }
    Items copy() const
    {
        const std::lock_guard guard(mutex_);
        return items_;
    }
    bool operator==(const Items& other) const { return copy() == other; }

private:
    mutable std::mutex mutex_;
    Items items_;
};

extern script plan;
extern shared_list<call, std::vector<call>> calls;
// By SendRequest, oldest first, until the test completes them. A test answers a command by filling in the request
// (its data, `iop_error`, `iop_scsi_status`, sense) and then calling complete_oldest, outside the send, as an adapter
// would.
extern shared_list<PALPhyReq*, std::deque<PALPhyReq*>> sent;

PALRoot& root();

// From a context: the memory pools and the controller's event log (once a process), and a device table and drive
// records of its own, with this adapter as the only one. Each call begins anew with an empty table and an empty script.
void start(u8 max_direct_attached = 8);
// Leaves the slot empty, as a back-end that lacks the operation does.
void lack(slot op);
// Runs discovery over `plan.at_discovery`; answers its result.
u32 discover();

// The calls of one slot, in order.
std::vector<call> calls_of(slot op);

// Completes the oldest request sent, as the back-end's completion path does.
void complete_oldest();

// From a task of its own, until `done`: fills in each request sent with `answer`, completes it, and runs the
// completions.
void answer_until(const std::atomic<bool>& done, const std::function<void(physical_request&)>& answer);

// From a task of its own, until `done`: answers every SYNCHRONIZE CACHE sent, noting its drive in `flushed` and failing
// it with a medium error when the drive is in `failing`.
void answer_flushes(const std::atomic<bool>& done, const std::set<u32>& failing, std::vector<u32>& flushed);

// Descriptions of devices.
constexpr u64 EXPANDER_ADDRESS = 0x5000'0000'0000'1000;

PALDeviceDesc drive_on_phy(u8 phy, u64 handle, device_type type = DEV_SATA);
// An expander with `phys` phys, all with links up at 6 Gb/s to end devices or nothing.
PALDeviceDesc expander(u64 handle, be<u64> sas_address, u16 phys, u32 controller_phys);
PALDeviceDesc expander_behind(u64 handle, be<u64> sas_address, u16 phys, u64 parent_handle, u8 parent_phy, u16 hops);
// On port A, unless `port_b`.
PALDeviceDesc drive_behind(u64 handle, be<u64> sas_address, u64 parent_handle, u8 parent_phy, u16 hops = 2,
                           bool port_b = false, device_type type = DEV_SAS);
PALDeviceDesc enclosure_processor(u64 handle, be<u64> sas_address, u64 parent_handle, u8 parent_phy);

// Events as the back-end reports them.
void report_added(PALDeviceDesc& description);
void report_removed(u64 handle);

} // namespace test::scripted
