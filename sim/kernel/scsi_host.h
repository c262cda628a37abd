// One SCSI host: its devices, its queue, and what happens to a command that takes too long.
//
// A request goes to the driver from the thread that submits it, or from the host's own thread when it had to wait.
// `done` only puts it on a list, since the driver calls that under its own locks. Whatever the error handlers say, a
// request and its buffer stay with the driver until `done`.
#pragma once

#include "sim/kernel/files.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/scsi_request.h"

#include <list>

namespace sim {

struct ScsiDevice : scsi_device {
    u32 commands = 0; // with the driver
    u32 references = 0;
    bool removed = false;
};

class ScsiHost : public Scsi_Host {
public:
    ScsiHost(const scsi_host_template& host_template, u32 number);

    // ---- For the host's users, from a thread ----

    // Throws std::invalid_argument for a request beyond the host's limits on CDB length, segments or sectors.
    void submit(ScsiRequest& request);
    void execute(ScsiRequest& request); // submits, and sleeps until it is done
    void scan();
    void poll();
    int ioctl(ScsiAddress address, u32 command, user_address argument, Caller caller = Caller::Native);
    FileText read_proc();
    FileText read_attribute(const std::string& name);
    FileText read_attribute(ScsiAddress address, const std::string& name);

    ScsiDevice* device(ScsiAddress address) const;
    std::vector<ScsiAddress> addresses() const;
    const std::string& adapter_name() const { return adapter_name_; }
    bool is_running() const { return running_; }

    // ---- For platform/scsi.h ----

    bool start();
    void stop();
    int add_device(ScsiAddress address);
    void remove_device(ScsiDevice& device);
    u32 device_references() const;

    std::function<void()> poll_handler;
    std::vector<scsi_io_queue> io_queues;

private:
    static void command_done(scsi_cmnd* command);

    void check_limits(const ScsiRequest& request) const;
    void dispatch();
    ScsiRequest* take_next();
    void hand_over(ScsiRequest& request);
    void take_back(ScsiRequest& request);
    void put_off(ScsiRequest& request);
    void fail(ScsiRequest& request, scsi_host_code code);
    void deliver_returned();
    void watch_deadlines();
    void recover_overdue();
    void escalate(ScsiRequest& request);
    bool returns_within(const ScsiRequest& request, Duration span);

    const std::string adapter_name_;
    bool running_ = false;
    std::list<ScsiDevice> all_devices_; // a removed one stays, for the commands and references that it still has
    std::map<ScsiAddress, ScsiDevice*> devices_;

    // Short queues, kept in vectors so that a steady stream of commands allocates nothing once they have grown.
    std::vector<ScsiRequest*> waiting_;
    std::vector<ScsiRequest*> with_driver_;
    std::vector<ScsiRequest*> returned_;
    std::vector<ScsiRequest*> overdue_;
    u32 unfinished_ = 0;

    Event retry_delay_; // armed while the driver has said that it is busy
    Event watchdog_;
    Context* deliverer_ = nullptr;
    Context* recoverer_ = nullptr;
    wait_list idle_deliverer_{};
    wait_list idle_recoverer_{};
    wait_list waiting_for_drain_{};
};

} // namespace sim
