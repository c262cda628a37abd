/*
 * Plays the back-end beneath the physical adapter layer: start() installs operations that,
 * AllocRequest apart, record the call in `calls`, run the test's reaction and return the scripted
 * answer. Requests that are sent wait in `sent` until the test completes them. The other functions
 * build device descriptions and report them as events. The script, both lists, the adapter and its
 * tables are globals, so start() has to come first in a test, and it wipes what the last one left.
 */
#include "tests/support/inside/scripted_pal.h"

#include "core/completion.h"
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "os/clock.h"
#include "pal/completion.h"
#include "pal/discovery.h"
#include "pal/event.h"
#include "pal/manager.h"
#include "parse/event.h"
#include "resource/physical_request.h"
#include "tests/support/inside/firmware_fixture.h"
#include "wire/scsi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace test::scripted {

script plan;
shared_list<call, std::vector<call>> calls;
shared_list<PALPhyReq*, std::deque<PALPhyReq*>> sent;

namespace {

PALRoot adapter;
PALDeviceInfo table[MAX_DRIVES];
drive_parameters drives[MAX_DRIVES];
u8 request_slot; // what AllocRequest hands out; nothing looks into it

constexpr u8 LINK_RATE = PHY_RATE_6G;

// The call is recorded before its reaction runs, so a reaction finds itself in `calls`. The answer
// is read afterwards, so a reaction can still change the result of the very call it serves by
// setting plan.answer(op).
u32 answer(slot op, u64 handle, u32 argument = 0)
{
    call made = {op, handle, argument};
    calls.push_back(made);
    if (plan.reaction(op))
        plan.reaction(op)(made);
    return plan.answer(op);
}

// Every request gets the same address, which therefore tells success from failure and nothing
// more.
void* alloc_request(void* /*backend*/)
{
    return plan.adapter_full ? nullptr : &request_slot;
}

u32 send_request(PALRoot& /*root*/, PALPhyReq& request)
{
    // Queued before the reaction runs, so that a reaction to SendRequest can already complete it.
    // The request joins the list even when the scripted answer is an error. The list holds just
    // the pointer, so the request must live until it is taken off.
    sent.push_back(&request);
    return answer(slot::SendRequest, request.Handle);
}

u32 scan_device(PALRoot& /*root*/)
{
    // The devices are added before ScanDevice itself is recorded, so any slot call that adding
    // them causes stands earlier in `calls`.
    for (PALDeviceDesc& description : plan.at_discovery)
        PAL_MGR_AddDevice(description);
    return answer(slot::ScanDevice, 0);
}

u32 scan_port(PALRoot& /*root*/)
{
    return answer(slot::ScanPort, 0);
}

u32 scan_update_sgpio(PALRoot& /*root*/, u64 handle)
{
    return answer(slot::ScanUpdateSGPIO, handle);
}

u32 remove_dev_handle(PALRoot& /*root*/, u64 handle)
{
    return answer(slot::RemoveDevHandle, handle);
}

// The request pointer is not recorded; a test tells aborts apart by handle and tag.
u32 abort_task(u8 /*adapter*/, u64 handle, u16 tag, PALPhyReq* /*request*/)
{
    return answer(slot::AbortTask, handle, tag);
}

u32 abort_task_set(u8 /*adapter*/, u64 handle, u16 lun)
{
    return answer(slot::AbortTaskSet, handle, lun);
}

u32 clear_task_set(u8 /*adapter*/, u64 handle, u16 lun)
{
    return answer(slot::ClearTaskSet, handle, lun);
}

// Nothing is written to `response`, here or in the two queries below, so the caller finds there
// what it held before, unless a reaction fills it.
u32 query_task(u8 /*adapter*/, u64 handle, u16 tag, PALPhyReq& /*request*/, u8* /*response*/)
{
    return answer(slot::QueryTask, handle, tag);
}

u32 query_task_set(u8 /*adapter*/, u64 handle, u16 lun, u8* /*response*/)
{
    return answer(slot::QueryTaskSet, handle, lun);
}

u32 query_async_event(u8 /*adapter*/, u64 handle, u16 lun, u8* /*response*/, u8* /*sense*/)
{
    return answer(slot::QueryAsyncEvent, handle, lun);
}

u32 reset_lu(u8 /*adapter*/, u64 handle, u16 lun)
{
    return answer(slot::ResetLU, handle, lun);
}

u32 reset_device(u8 /*adapter*/, u64 handle)
{
    return answer(slot::ResetDevice, handle);
}

u32 nexus_reset(u8 /*adapter*/, u64 handle)
{
    return answer(slot::DeviceITNexusReset, handle);
}

u32 reset_all_ports(u8 /*adapter*/)
{
    return answer(slot::ResetAllPorts, 0);
}

// Of the control block only the phy mask is kept, and the handle is 0 because the call concerns
// the adapter's own phys.
u32 set_adapter_phy(u8 /*adapter*/, const phy_control& control)
{
    return answer(slot::SetAdapterPhy, 0, control.phys);
}

// The common base of all descriptions: fields not set here are zero, and the root pointer ties the
// device to this adapter. The callers add the phys and the parent.
PALDeviceDesc described(device_type type, u64 handle, be<u64> sas_address, u16 hops)
{
    PALDeviceDesc description = {};
    description.DevType = type;
    description.hops = hops;
    description.sas_address = sas_address;
    description.PALRootPtr = &adapter;
    description.handle = handle;
    return description;
}

} // namespace

PALRoot& root()
{
    return adapter;
}

void start(u8 max_direct_attached)
{
    static bool pools_started;
    // The static flag is set as it is tested, so the pools and the notifier are started by the
    // first call in the process and reused by later ones.
    if (!std::exchange(pools_started, true)) {
        start_memory_pools();
        init_event_notifier(); // the event task logs
    }
    // Assigning an empty script also destroys the old reactions, whose captures may refer to
    // locals of a test that has ended.
    plan = {};
    calls.clear();
    sent.clear();

    adapter = {};
    adapter.manager = &PALMGR;
    adapter.kind = BACKEND_MPI;
    adapter.phy_enable = 0xFF;
    // Writing the whole table anew also restores the slots that an earlier test emptied with
    // lack().
    adapter.ops = {
        .AllocRequest = alloc_request,
        .SendRequest = send_request,
        .ScanDevice = scan_device,
        .ScanPort = scan_port,
        .ScanUpdateSGPIO = scan_update_sgpio,
        .RemoveDevHandle = remove_dev_handle,
        .AbortTask = abort_task,
        .AbortTaskSet = abort_task_set,
        .ClearTaskSet = clear_task_set,
        .QueryTask = query_task,
        .QueryTaskSet = query_task_set,
        .QueryAsyncEvent = query_async_event,
        .ResetLU = reset_lu,
        .ResetDevice = reset_device,
        .DeviceITNexusReset = nexus_reset,
        .ResetAllPorts = reset_all_ports,
        .SetAdapterPhy = set_adapter_phy,
    };

    for (drive_dispatch& drive : pdd)
        drive = {};
    PALMGR.addFlags = 0;
    PALMGR.event_options = 0;
    drive_params = drives;
    for (drive_parameters& drive : drives)
        reset_drive_params(drive);

    PALMGR.PALRootPtr[0] = &adapter;
    PALMGR.devices = table;
    PALMGR.phy_count = 8;
    PALMGR.internal_connector_count = 2;
    // The two connectors share out the eight phys: mask 0x0F covers phys 0 to 3, and 0xF0 covers 4
    // to 7. A name packs two characters into one number with the first in the high byte, so '1'
    // and 'I' give 0x3149.
    PALMGR.internal_connectors[0] = {.phys = 0x0F, .name = '1' << 8 | 'I', .number = 0, .attached_device = 31};
    PALMGR.internal_connectors[1] = {.phys = 0xF0, .name = '2' << 8 | 'I', .number = 1, .attached_device = 31};
    for (u8 phy = 0; phy < PALMGR.phy_count; phy++)
        PALMGR.link_rate[phy] = LINK_RATE;
    PALMGR_init = {.mgmt_numerator = 7,
                   .mgmt_denominator = 16,
                   .table_size = MAX_DRIVES,
                   .max_direct_attached = max_direct_attached,
                   .adapter_count = 1};
    // Comes last, so that the manager is initialised with the adapter, the device table and the
    // connectors already in place.
    PAL_MGR_Init(PALMGR_init);
}

// The slot becomes a null pointer and stays so until the next start(). AllocRequest has no value
// in `slot`, so it cannot be taken away; plan.adapter_full makes it fail instead.
void lack(slot op)
{
    PALRootOps& ops = adapter.ops;
    switch (op) {
    case slot::SendRequest:
        ops.SendRequest = nullptr;
        break;
    case slot::ScanDevice:
        ops.ScanDevice = nullptr;
        break;
    case slot::ScanPort:
        ops.ScanPort = nullptr;
        break;
    case slot::ScanUpdateSGPIO:
        ops.ScanUpdateSGPIO = nullptr;
        break;
    case slot::RemoveDevHandle:
        ops.RemoveDevHandle = nullptr;
        break;
    case slot::AbortTask:
        ops.AbortTask = nullptr;
        break;
    case slot::AbortTaskSet:
        ops.AbortTaskSet = nullptr;
        break;
    case slot::ClearTaskSet:
        ops.ClearTaskSet = nullptr;
        break;
    case slot::QueryTask:
        ops.QueryTask = nullptr;
        break;
    case slot::QueryTaskSet:
        ops.QueryTaskSet = nullptr;
        break;
    case slot::QueryAsyncEvent:
        ops.QueryAsyncEvent = nullptr;
        break;
    case slot::ResetLU:
        ops.ResetLU = nullptr;
        break;
    case slot::ResetDevice:
        ops.ResetDevice = nullptr;
        break;
    case slot::DeviceITNexusReset:
        ops.DeviceITNexusReset = nullptr;
        break;
    case slot::ResetAllPorts:
        ops.ResetAllPorts = nullptr;
        break;
    case slot::SetAdapterPhy:
        ops.SetAdapterPhy = nullptr;
        break;
    // Listed in place of a default, so that a compiler that checks switches over enumerations can
    // point out a new slot left out here.
    case slot::count:
        break;
    }
}

u32 discover()
{
    return PAL_API_ScanDevices();
}

std::vector<call> calls_of(slot op)
{
    // Filters a snapshot, so the lock is not held meanwhile, and calls made after the copy are not
    // in the result.
    const std::vector<call> all = calls.copy();
    std::vector<call> of;
    std::copy_if(all.begin(), all.end(), std::back_inserter(of), [op](const call& made) { return made.op == op; });
    return of;
}

// Needs at least one request in `sent`, since pop_front takes item 0 unchecked. The request leaves
// the list before PAL_HISR runs, so a send made during the completion cannot be mistaken for it.
void complete_oldest()
{
    PALPhyReq* request = sent.pop_front();
    PAL_HISR(*request->UserCmdPtr);
}

void answer_until(const std::atomic<bool>& done, const std::function<void(physical_request&)>& answer)
{
    // `done` is looked at between requests only, so a request that is still queued when it turns
    // true stays unanswered.
    while (!done) {
        if (sent.empty()) {
            OS_sleep(1);
            continue;
        }
        // The request stays at the front while it is filled in, and complete_oldest then takes the
        // front again. Both mean the same request only while nothing else removes or reorders
        // items.
        answer(*sent.front()->UserCmdPtr);
        complete_oldest();
        process_completions();
    }
}

void answer_flushes(const std::atomic<bool>& done, const std::set<u32>& failing, std::vector<u32>& flushed)
{
    answer_until(done, [&](physical_request& request) {
        // Noted for each request in the order of sending, so a drive that is flushed twice appears
        // twice.
        flushed.push_back(request.actual_drive);
        EXPECT_EQ(request.cdb[0], SCSI_SYNCHRONIZE_CACHE_10);
        if (failing.contains(request.actual_drive)) {
            request.driver_status = REQUEST_FAILED;
            request.iop_error = IOP_DEVICE_STATUS;
            request.iop_scsi_status = IOP_STATUS_CHECK_CONDITION;
            // Fixed-format sense data for a current error; the additional length counts the bytes
            // after the first 8, so 10 makes 18 in all.
            request.iop_sense.fixed = {.response_code = 0x70, .key = SENSE_MEDIUM_ERROR, .additional_length = 10};
        }
    });
}

PALDeviceDesc drive_on_phy(u8 phy, u64 handle, device_type type)
{
    // Addresses lie four apart, so that no two phys share one: phy 3 gives 0x5000C5000000000C.
    PALDeviceDesc description = described(type, handle, 0x5000'C500'0000'0000 + phy * 4, 1);
    description.own_phys.set(PORT_A);
    description.parent_phys.set(phy);
    return description;
}

PALDeviceDesc expander(u64 handle, be<u64> sas_address, u16 phys, u32 controller_phys)
{
    PALDeviceDesc description = described(DEV_EXPANDER, handle, sas_address, 1);
    description.phy_count = phys;
    // A mask written whole, not a phy number as in the functions below, so one expander can be
    // joined to several controller phys at once.
    description.parent_phys.words[0] = controller_phys;
    for (u32 phy = 0; phy < phys; phy++)
        description.link_rate[phy] = LINK_RATE;
    return description;
}

PALDeviceDesc expander_behind(u64 handle, be<u64> sas_address, u16 phys, u64 parent_handle, u8 parent_phy, u16 hops)
{
    PALDeviceDesc description = expander(handle, sas_address, phys, 0);
    // The base describes an expander on the controller itself; its depth and parent are replaced
    // here. `parent_phy` is a single phy number on the device `parent_handle`, hence set() on a
    // cleared mask.
    description.hops = hops;
    description.parent_handle = parent_handle;
    description.parent_phys = {};
    description.parent_phys.set(parent_phy);
    return description;
}

PALDeviceDesc drive_behind(u64 handle, be<u64> sas_address, u64 parent_handle, u8 parent_phy, u16 hops, bool port_b,
                           device_type type)
{
    PALDeviceDesc description = described(type, handle, sas_address, hops);
    // own_phys tells which port of the drive this path reaches, so a second path takes a second
    // description with `port_b` set.
    description.own_phys.set(port_b ? PORT_B : PORT_A);
    description.parent_handle = parent_handle;
    description.parent_phys.set(parent_phy);
    return description;
}

PALDeviceDesc enclosure_processor(u64 handle, be<u64> sas_address, u64 parent_handle, u8 parent_phy)
{
    PALDeviceDesc description = drive_behind(handle, sas_address, parent_handle, parent_phy, 2, false, DEV_SES);
    // 0x0D is the SCSI peripheral device type for enclosure services.
    description.peripheral_type = 0x0D;
    return description;
}

// The event carries the address of the caller's description, so this takes an object and not a
// temporary. A removal names the device by its handle alone.
void report_added(PALDeviceDesc& description)
{
    PAL_MGR_SetEvent(
        {.type = PAL_EVENT_ADDED, .adapter = 0, .handle = description.handle, .description = &description});
}

void report_removed(u64 handle)
{
    PAL_MGR_SetEvent({.type = PAL_EVENT_REMOVED, .adapter = 0, .handle = handle});
}

} // namespace test::scripted
