// The road of a request through a SCSI host: limits, requeueing, retries, time-outs and their escalation.
#include "sim/kernel/address_space.h"
#include "sim/kernel/scsi_host.h"
#include "wire/scsi.h"

#include <algorithm>

namespace sim {
namespace {

using Stage = ScsiRequest::Stage;

// While this delay runs, take_next hands nothing over, so one postponed command holds back the
// whole host.
constexpr Duration RETRY_DELAY = 3ms;
// Deadlines are looked at only this often, so a command with a time-out of 120 s may be noticed as
// late as 121 s.
constexpr Duration WATCHDOG_PERIOD = 1s;
// How long a command may take to come back after an error handler has reported success.
constexpr Duration RECOVERY_GRACE = 10s;

ScsiDevice& device_of(const ScsiRequest& request)
{
    return static_cast<ScsiDevice&>(*request.device);
}

// The result is compared as a whole, so a value that combines one of these codes with other bits
// does not match.
bool deserves_retry(u32 result)
{
    return result == SCSI_STATUS_BUSY || result == SCSI_STATUS_TASK_SET_FULL || result == host_result(DID_SOFT_ERROR) ||
           result == host_result(DID_RESET) || result == host_result(DID_ABORT);
}

} // namespace

void ScsiRequest::set_cdb(std::span<const u8> bytes)
{
    if (bytes.size() > sizeof(cmnd))
        throw std::invalid_argument("a CDB has at most 16 bytes");
    // Zeroes what lies behind the copied bytes: a CDB of 6 bytes leaves bytes 6 to 15 zero,
    // whatever an earlier use had put there.
    std::fill(std::ranges::copy(bytes, cmnd).out, std::end(cmnd), 0);
    cmd_len = static_cast<u8>(bytes.size());
}

ScsiHost::ScsiHost(const scsi_host_template& host_template, u32 number)
    : Scsi_Host{.hostt = &host_template, .host_no = number, .this_id = host_template.this_id},
      adapter_name_("vmhba" + std::to_string(number)),
      retry_delay_(Scheduler::instance().clock(), [this] { Scheduler::instance().wake_one(idle_deliverer_); }),
      watchdog_(Scheduler::instance().clock(), [this] { watch_deadlines(); })
{
}

bool ScsiHost::start()
{
    Scheduler& scheduler = Scheduler::instance();
    deliverer_ = scheduler.spawn("SCSI completion", ContextKind::Thread, [this] { deliver_returned(); });
    recoverer_ = scheduler.spawn("SCSI recovery", ContextKind::Thread, [this] { recover_overdue(); });
    if (!deliverer_ || !recoverer_)
        return false;
    // Room for a full queue from the start, so that no command allocates.
    for (std::vector<ScsiRequest*>* queue : {&waiting_, &with_driver_, &returned_, &overdue_})
        queue->reserve(can_queue);
    // The threads start only after the queues have their room, because both work on those queues.
    scheduler.start(*deliverer_);
    scheduler.start(*recoverer_);
    return running_ = true;
}

// Ends every request through its on_done before the threads go. The caller blocks until then, so
// it must not be the delivery thread, which does the draining.
void ScsiHost::stop()
{
    Scheduler& scheduler = Scheduler::instance();
    {
        KernelLock lock;
        running_ = false;
        // The queue is emptied before its requests fail. They still count as unfinished and reach
        // their owners through the delivery thread.
        for (ScsiRequest* request : std::exchange(waiting_, {}))
            fail(*request, DID_NO_CONNECT);
        while (unfinished_ > 0)
            scheduler.block(waiting_for_drain_, "the host's commands to drain");
        scheduler.abandon(*deliverer_);
        scheduler.abandon(*recoverer_);
        watchdog_.cancel();
        retry_delay_.cancel();
    }
    for (ScsiAddress address : addresses())
        remove_device(*device(address));
}

// Runs before the request is counted or queued, so a throw leaves nothing to undo.
void ScsiHost::check_limits(const ScsiRequest& request) const
{
    if (request.stage != Stage::Idle)
        throw std::invalid_argument("the request is still under way");
    if (request.cmd_len == 0 || request.cmd_len > max_cmd_len)
        throw std::invalid_argument("the host takes no CDB of this length");
    if (!request.buffer)
        return;
    if (request.buffer->size() > size_t{max_sectors} * SCSI_BLOCK_SIZE)
        throw std::invalid_argument("the host moves at most " + std::to_string(max_sectors) + " sectors a command");
    // A flat buffer may have one segment only, since hand_over then passes the address of segment
    // 0 and no list.
    if (request.buffer->segments().size() > (request.as_flat_buffer ? 1 : sg_tablesize))
        throw std::invalid_argument("the buffer has more segments than the host takes");
}

void ScsiHost::submit(ScsiRequest& request)
{
    check_limits(request);
    {
        KernelLock lock;
        request.device = device(request.address);
        request.attempts = 0;
        // Counted before the early return, because deliver_returned takes one off for each request
        // it delivers, failed ones included.
        unfinished_++;
        if (!request.device || !running_)
            return fail(request, DID_NO_CONNECT);
        request.stage = Stage::Waiting;
        waiting_.push_back(&request);
    }
    dispatch();
}

// Replaces the caller's on_done. It must not run in the delivery thread: that thread would wait
// for a completion that only it can give.
void ScsiHost::execute(ScsiRequest& request)
{
    completion done{};
    request.on_done = [&done](ScsiRequest&) { complete(&done); };
    submit(request);
    wait_for_completion(&done);
}

// Submitters and the delivery thread may be in here at once. The kernel lock is not held across
// queuecommand, so another context can complete the command before the driver's call returns.
void ScsiHost::dispatch()
{
    while (ScsiRequest* request = take_next()) {
        const int answer = hostt->queuecommand(request, command_done);
        // An accepted command may already be completed and back with its owner, so it must not be
        // touched from here on.
        if (answer == 0)
            continue;
        KernelLock lock;
        if (answer != SCSI_MLQUEUE_HOST_BUSY || request->stage != Stage::WithDriver)
            fault("queuecommand answered 0x%x, or refused a command that it completed", answer);
        take_back(*request);
        // Takes back the attempt that hand_over counted, so a refusal by a busy driver uses up
        // none of the retries.
        request->attempts--;
        put_off(*request);
    }
}

// The oldest waiting request for which the host and its device have room.
ScsiRequest* ScsiHost::take_next()
{
    KernelLock lock;
    while (!waiting_.empty() && with_driver_.size() < can_queue && !retry_delay_.armed()) {
        // A full device does not hold up the others: with A full and B idle, the queue A1, A2, B1
        // yields B1. Requests of a removed device match regardless of room, so that they fail
        // instead of waiting on.
        auto found = std::ranges::find_if(waiting_, [](const ScsiRequest* request) {
            return device_of(*request).commands < request->device->queue_depth || device_of(*request).removed;
        });
        if (found == waiting_.end())
            break;
        ScsiRequest& request = **found;
        waiting_.erase(found);
        if (!device_of(request).removed) {
            hand_over(request);
            return &request;
        }
        fail(request, DID_NO_CONNECT);
    }
    return nullptr;
}

// Needs the kernel lock. The answer fields are reset each time, because a retried or resubmitted
// request still carries its last answer.
void ScsiHost::hand_over(ScsiRequest& request)
{
    const HostBuffer* buffer = request.buffer && request.buffer->size() > 0 ? request.buffer : nullptr;
    const bool has_list = buffer && !request.as_flat_buffer;
    request.sc_data_direction = request.direction;
    request.request_bufflen = buffer ? static_cast<u32>(buffer->size()) : 0;
    request.request_buffer = buffer && !has_list ? buffer->segment_bytes(0).data() : nullptr;
    request.sglist = has_list ? buffer->segments().data() : nullptr;
    request.sg_count = has_list ? static_cast<u32>(buffer->segments().size()) : 0;
    request.host_scribble = nullptr;
    request.result = 0;
    request.resid = 0;
    std::ranges::fill(request.sense_buffer, 0);

    request.stage = Stage::WithDriver;
    request.attempts++;
    // Set at each handover, so time spent waiting does not count and a retry gets the full
    // time-out again.
    request.deadline = Scheduler::instance().clock().now() + request.timeout;
    // Read before the push, the size is the index that the request is about to get. take_back
    // relies on it to remove the request without a search.
    request.place = with_driver_.size();
    with_driver_.push_back(&request);
    device_of(request).commands++;
    if (!watchdog_.armed())
        watchdog_.arm_after(WATCHDOG_PERIOD);
}

// Fills the gap with the last entry, so the order is not kept: of places 0 to 3, removing 1 moves
// the entry at 3 to 1. This also holds when the request is itself the last.
void ScsiHost::take_back(ScsiRequest& request)
{
    with_driver_.back()->place = request.place;
    with_driver_[request.place] = with_driver_.back();
    with_driver_.pop_back();
    device_of(request).commands--;
    if (std::exchange(request.mapped, false)) {
        for (const scatterlist& segment : request.buffer->segments())
            AddressSpace::instance().bus().close_for_dma(segment.address, segment.length);
    }
}

// Goes to the front, ahead of requests that have not been tried. Once the host is stopping it must
// fail instead, since stop has already emptied the queue and waits for the count to reach zero.
void ScsiHost::put_off(ScsiRequest& request)
{
    if (!running_)
        return fail(request, DID_NO_CONNECT);
    request.stage = Stage::Waiting;
    waiting_.insert(waiting_.begin(), &request);
    retry_delay_.arm_after(RETRY_DELAY);
}

// Needs the kernel lock. It only queues the request, so on_done never runs inside the caller.
void ScsiHost::fail(ScsiRequest& request, scsi_host_code code)
{
    request.result = host_result(code);
    request.stage = Stage::Returned;
    returned_.push_back(&request);
    Scheduler::instance().wake_one(idle_deliverer_);
}

void ScsiHost::command_done(scsi_cmnd* command)
{
    KernelLock lock;
    auto& request = static_cast<ScsiRequest&>(*command);
    // The stage changes under the lock, so a second completion is noticed until the request is
    // handed over again.
    if (request.stage != Stage::WithDriver)
        fault("a SCSI command (opcode 0x%02x) was completed twice", request.cmnd[0]);
    auto& host = static_cast<ScsiHost&>(*request.device->host);
    host.take_back(request);
    request.stage = Stage::Returned;
    // The request stays out of returned_ for now; recover_overdue queues it once the error
    // handlers are done with it.
    if (request.in_recovery)
        return Scheduler::instance().wake_one(host.idle_recoverer_);
    host.returned_.push_back(&request);
    Scheduler::instance().wake_one(host.idle_deliverer_);
}

void ScsiHost::deliver_returned()
{
    Scheduler& scheduler = Scheduler::instance();
    // Each pass ends in dispatch, also after a continue, because a command that came back may have
    // made room for a waiting one.
    for (;; dispatch()) {
        ScsiRequest* request = nullptr;
        {
            KernelLock lock;
            if (returned_.empty())
                scheduler.block(idle_deliverer_, "a command to come back");
            // Woken with nothing returned, as when the retry delay ends, the loop must go round to
            // dispatch and not just block again.
            if (returned_.empty())
                continue;
            request = returned_.front();
            returned_.erase(returned_.begin());
            // The count includes the attempt just ended: with 5 retries, attempts 1 to 5 may be
            // repeated and the sixth is delivered whatever its result.
            if (deserves_retry(request->result) && request->attempts <= request->retries) {
                put_off(*request);
                continue;
            }
            // Must come before on_done, which may submit the request again and would otherwise be
            // turned down by check_limits.
            request->stage = Stage::Idle;
        }
        request->on_done(*request);

        KernelLock lock;
        // Counted down only after on_done: a callback that submits again takes the count from 1 to
        // 2 and back to 1, so stop does not see zero in between.
        if (--unfinished_ == 0)
            scheduler.wake_all(waiting_for_drain_);
    }
}

// An overdue command stays in with_driver_ and can still complete by itself. The in_recovery flag
// keeps it from being queued twice.
void ScsiHost::watch_deadlines()
{
    Scheduler& scheduler = Scheduler::instance();
    for (ScsiRequest* request : with_driver_) {
        if (!request->in_recovery && request->deadline <= scheduler.clock().now()) {
            request->in_recovery = true;
            overdue_.push_back(request);
            scheduler.wake_one(idle_recoverer_);
        }
    }
    if (!with_driver_.empty())
        watchdog_.arm_after(WATCHDOG_PERIOD);
}

// A request in recovery is not delivered, so the error handlers never see one that its owner has taken back.
void ScsiHost::recover_overdue()
{
    Scheduler& scheduler = Scheduler::instance();
    for (;;) {
        ScsiRequest* request = nullptr;
        {
            KernelLock lock;
            while (overdue_.empty())
                scheduler.block(idle_recoverer_, "an overdue command");
            request = overdue_.front();
            overdue_.erase(overdue_.begin());
        }
        escalate(*request);

        KernelLock lock;
        request->in_recovery = false;
        // If no handler brought the command back, it stays with the driver under a new deadline,
        // and the watchdog escalates it again when that passes.
        request->deadline = scheduler.clock().now() + request->timeout;
        if (request->stage == Stage::Returned) {
            returned_.push_back(request);
            scheduler.wake_one(idle_deliverer_);
        }
    }
}

// Goes from the mildest handler to the harshest. The first check has no grace and catches a
// command that came back meanwhile. A successful abort gives it 10 s before the device reset; a
// missing or failed handler leads to the next one at once.
void ScsiHost::escalate(ScsiRequest& request)
{
    Duration grace{};
    for (auto handler : {hostt->eh_abort_handler, hostt->eh_device_reset_handler, hostt->eh_bus_reset_handler}) {
        if (returns_within(request, grace))
            return;
        grace = handler && handler(&request) == SCSI_SUCCESS ? RECOVERY_GRACE : Duration{};
    }
}

bool ScsiHost::returns_within(const ScsiRequest& request, Duration span)
{
    KernelLock lock;
    Scheduler& scheduler = Scheduler::instance();
    const Time end = scheduler.clock().now() + span;
    // Newly overdue commands wake this thread too, so both the stage and the time left are checked
    // again after each wake-up.
    while (request.stage == Stage::WithDriver && scheduler.clock().now() < end)
        scheduler.block(idle_recoverer_, "a command to come back", end - scheduler.clock().now());
    return request.stage != Stage::WithDriver;
}

} // namespace sim
