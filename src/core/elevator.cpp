// Sorts requests into a drive's queues by class, and takes them out in the order of service.
#include "core/elevator.h"

#include "cache/cache.h"
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/send.h"
#include "os/task_id.h"
#include "resource/io_path.h"
#include "ris/ris.h"

namespace {

constexpr u32 DEFAULT_ELEVATOR_LIMIT = 50;
// From this priority on, a rebuild goes ahead of the host.
constexpr u8 URGENT_REBUILD_PRIORITY = 64;

enum request_class : u8 {
    CLASS_INTERNAL,
    CLASS_ELEVATOR,
    CLASS_LOW_PRIORITY,
};

bool is_urgent_rebuild(const logical_request& logical)
{
    return (logical.request_type & REQ_REBUILD) != 0 && global_ris != nullptr &&
           global_ris->ctlr.rebuild_priority >= URGENT_REBUILD_PRIORITY;
}

// The two tasks on which the recovery of all other I/O depends.
bool is_recovery_command(const physical_request& request)
{
    const task_id waiter = request.logical->wake_id;
    return (request.originator_code == ORIG_INTERNAL_COMMAND || request.originator_code == ORIG_PASS_THROUGH) &&
           (waiter == PAL_EVENT_TASK || waiter == ERROR_TASK);
}

request_class class_of(const physical_request& request)
{
    const logical_request& logical = *request.logical;
    if ((logical.request_type & REQ_PHYSICAL_DEVICE) != 0 || is_urgent_rebuild(logical) || is_recovery_command(request))
        return CLASS_INTERNAL;
    return has_low_priority(logical) ? CLASS_LOW_PRIORITY : CLASS_ELEVATOR;
}

bool keeps_arrival_order(const physical_request& request)
{
    return drive_params[request.actual_drive].is_solid_state() || IoPathVars.disable_elevator ||
           (request.logical->request_type & REQ_PHYSICAL_DEVICE) != 0;
}

// Somewhere behind `first` and at most right behind `last`, and behind its equals. Returns whom it follows.
physical_request* insert_by_block(drive_queue& elevator, physical_request& request, physical_request* first,
                                  const physical_request* last)
{
    physical_request* previous = first;
    while (previous != last && request.block >= previous->elevator_down->block)
        previous = previous->elevator_down;
    request.elevator_down = previous->elevator_down;
    previous->elevator_down = &request;
    if (previous == elevator.tail)
        elevator.tail = &request;
    return previous;
}

void begin_next_sweep(drive_dispatch& drive)
{
    drive.sweep_insertions = drive.next_sweep_insertions;
    drive.next_sweep_insertions = 0;
    drive.sweep_end = drive.elevator.tail;
    while (!drive.spill.empty() && drive.next_sweep_insertions <= IoPathVars.elevator_limit)
        do_elevator(*drive.spill.pop_front());
}

physical_request* take_from_elevator(drive_dispatch& drive)
{
    physical_request* request = drive.elevator.pop_front();
    if (request == drive.sweep_end)
        begin_next_sweep(drive);
    // A busy elevator would otherwise starve the flushes that the host is waiting for.
    if (!drive.low_priority.empty() && cache_retry_waits_for_flush())
        do_elevator(*drive.low_priority.pop_front());
    return request;
}

physical_request* take_next(drive_dispatch& drive)
{
    if (!drive.internal.empty())
        return drive.internal.pop_front();
    if (physical_request* requeued = drive.requeued) {
        drive.requeued = nullptr;
        return requeued;
    }
    return drive.elevator.empty() ? drive.low_priority.pop_front() : take_from_elevator(drive);
}

void put_at_front(drive_dispatch& drive, physical_request& request)
{
    const request_class kind = class_of(request);
    if (kind == CLASS_INTERNAL)
        drive.internal.push_front(request);
    else if (kind == CLASS_LOW_PRIORITY)
        drive.low_priority.push_front(request);
    else if (drive.requeued == nullptr)
        drive.requeued = &request;
    else
        do_elevator(request);
    drive.queued++;
}

void put_at_back(drive_dispatch& drive, physical_request& request)
{
    const request_class kind = class_of(request);
    if (kind == CLASS_INTERNAL) {
        // Commands of a hot plug do not wait behind a queue that only the hot plug can set going again.
        if (request.logical->wake_id == PAL_EVENT_TASK && queue_drive_request(request) == SEND_ACCEPTED)
            return;
        drive.internal.push_back(request);
    } else if (kind == CLASS_LOW_PRIORITY) {
        drive.low_priority.push_back(request);
    } else {
        do_elevator(request);
    }
    drive.queued++;
}

bool send_or_put_back(physical_request& request)
{
    if (queue_drive_request(request) == SEND_ACCEPTED)
        return true;
    elevator_queue(request, true);
    return false;
}

} // namespace

void elevator_init()
{
    IoPathVars.elevator_limit = DEFAULT_ELEVATOR_LIMIT;
}

void do_elevator(physical_request& request)
{
    drive_dispatch& drive = pdd[request.actual_drive];
    drive_queue& elevator = drive.elevator;

    if (elevator.empty())
        drive.sweep_insertions = drive.next_sweep_insertions = 0;

    if (elevator.empty() || keeps_arrival_order(request)) {
        elevator.push_back(request);
        drive.sweep_end = &request;
    } else if (request.block >= elevator.head->block && drive.sweep_insertions <= IoPathVars.elevator_limit) {
        drive.sweep_insertions++;
        if (insert_by_block(elevator, request, elevator.head, drive.sweep_end) == drive.sweep_end)
            drive.sweep_end = &request;
    } else if (drive.next_sweep_insertions <= IoPathVars.elevator_limit) {
        drive.next_sweep_insertions++;
        insert_by_block(elevator, request, drive.sweep_end, elevator.tail);
    } else {
        drive.spill.push_back(request);
    }
}

physical_request* elevator_dequeue(u32 drive)
{
    physical_request* request = take_next(pdd[drive]);
    if (request != nullptr)
        pdd[drive].queued--;
    return request;
}

void elevator_queue(physical_request& request, bool at_front)
{
    request.elevator_down = nullptr;
    if (at_front)
        put_at_front(pdd[request.actual_drive], request);
    else
        put_at_back(pdd[request.actual_drive], request);
}

bool send_next_request(u32 drive)
{
    physical_request* request = elevator_dequeue(drive);
    return request != nullptr && send_or_put_back(*request);
}

void queue_elevator_request(physical_request& request)
{
    const u32 drive = request.actual_drive;
    const u32 depth = drive_params[drive].qdepth_limit;
    const bool has_room = depth == 0 || pdd[drive].outstanding < depth;

    if (has_room && pdd[drive].queued == 0) {
        send_or_put_back(request);
        return;
    }
    elevator_queue(request, false);
    if (has_room)
        send_next_request(drive);
}

u32 elevator_queue_depth(const physical_request* first)
{
    u32 depth = 0;
    for (; first != nullptr && depth < PHYSICAL_REQUEST_COUNT; first = first->elevator_down)
        depth++;
    return depth;
}
