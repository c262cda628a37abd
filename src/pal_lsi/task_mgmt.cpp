// Task management. The in-flight type is the one owner mark of the task frame; PORT_ENABLE shares that frame only
// while no task management can run (bring-up and recovery). Slots run in firmware tasks; replies in the drain.
#include "pal_lsi/task_mgmt.h"

#include "os/section.h"
#include "pal/api.h"
#include "pal/task_management.h"
#include "pal_lsi/io.h"
#include "pal_lsi/services.h"
#include "pal_lsi/topology.h"
#include "platform/string.h"
#include "qx_tav/debug.h"

namespace {

constexpr u32 TM_REFUSED = 16;
constexpr u16 NEXUS_LUN = 0xFFFF;

// What a slot reports when its request ended well or badly.
struct report {
    bool through_completion; // PAL_API_CompleteDeviceTaskMgmt, else PAL_API_SetDeviceState
    u32 done;
    u32 failed;
};

bool report_for(const LsiResetRequest& request, report& out)
{
    switch (request.task_type) {
    case MPI_TASKTYPE_ABORT_TASK_SET:
        out = {false, TM_ABORT_SET_DONE, TM_ABORT_SET_FAILED};
        return true;
    case MPI_TASKTYPE_TARGET_RESET:
        if (request.lun == NEXUS_LUN)
            out = {true, TM_RESET_DONE, TM_NEXUS_RESET_FAILED};
        else
            out = {false, TM_RESET_DONE, TM_RESET_FAILED};
        return true;
    case MPI_TASKTYPE_LOGICAL_UNIT_RESET:
        out = {false, TM_RESET_DONE, TM_RESET_FAILED};
        return true;
    case MPI_TASKTYPE_CLEAR_TASK_SET:
        out = {true, TM_ABORT_SET_DONE, TM_ABORT_SET_FAILED};
        return true;
    case MPI_TASKTYPE_QUERY_TASK:
        out = {true, TM_QUERY_TASK_DONE, TM_QUERY_TASK_FAILED};
        return true;
    case MPI_TASKTYPE_QUERY_TASK_SET:
        out = {true, TM_QUERY_TASK_SET_DONE, TM_QUERY_TASK_SET_FAILED};
        return true;
    case MPI_TASKTYPE_QUERY_ASYNC_EVENT:
        out = {true, TM_QUERY_ASYNC_DONE, TM_QUERY_ASYNC_FAILED};
        return true;
    default:
        return false;
    }
}

void send_report(LsiDevExt& ext, const LsiResetRequest& request, const report& how, bool good)
{
    const u32 code = good ? how.done : how.failed;
    if (how.through_completion)
        PAL_API_CompleteDeviceTaskMgmt(ext.adapter, request.device, code);
    else
        PAL_API_SetDeviceState(ext.adapter, request.device, static_cast<u8>(code));
}

u16 dev_handle_of(const LsiDevExt& ext, u64 device)
{
    return device < ext.map_size ? ext.map[device].dev_handle : 0;
}

void put_lun(mpi_scsi_task_mgmt_request& message, u16 lun)
{
    message.lun[0] = static_cast<u8>(lun >> 8);
    message.lun[1] = static_cast<u8>(lun);
}

// The SMID that carries the request, or 0.
u16 find_task(const LsiDevExt& ext, const PALPhyReq* target)
{
    for (u16 smid = 1; smid <= ext.slots; smid++) {
        if (target != nullptr && ext.trackers[smid].request == target)
            return smid;
    }
    return 0;
}

// Builds and posts; false when nothing was sent and the request is finished already.
bool issue(LsiDevExt& ext, LsiResetRequest& request)
{
    const u16 smid = ext.smid_of(SERVICE_TASKS);
    u8* frame = ext.frame_of(smid);
    vmk_Memset(frame, 0, sizeof(mpi_scsi_task_mgmt_request));
    auto& message = view_as<mpi_scsi_task_mgmt_request>(frame);
    message.function = MPI_FUNCTION_SCSI_TASK_MGMT;
    message.task_type = request.task_type;

    switch (request.task_type) {
    case MPI_TASKTYPE_ABORT_TASK_SET:
    case MPI_TASKTYPE_LOGICAL_UNIT_RESET:
    case MPI_TASKTYPE_CLEAR_TASK_SET:
    case MPI_TASKTYPE_QUERY_TASK_SET:
    case MPI_TASKTYPE_QUERY_ASYNC_EVENT:
        message.dev_handle = dev_handle_of(ext, request.device);
        put_lun(message, request.lun);
        break;
    case MPI_TASKTYPE_ABORT_TASK:
    case MPI_TASKTYPE_QUERY_TASK: {
        const u16 task = find_task(ext, request.request);
        if (task == 0) {
            if (request.task_type == MPI_TASKTYPE_QUERY_TASK)
                PAL_API_CompleteDeviceTaskMgmt(ext.adapter, request.device, TM_QUERY_TASK_FAILED);
            return false;
        }
        const auto& io = view_as<mpi_scsi_io_request>(ext.frame_of(task));
        message.dev_handle = io.dev_handle.get();
        message.lun[0] = io.lun[0];
        message.lun[1] = io.lun[1];
        message.task_mid = task;
        const s32 index = GetMapTableIndexFromHandle(ext, io.dev_handle.get());
        if (index >= 0)
            request.device = static_cast<u64>(index);
        request.lun = static_cast<u16>(io.lun[0] << 8 | io.lun[1]);
        break;
    }
    case MPI_TASKTYPE_TARGET_RESET:
        message.dev_handle = dev_handle_of(ext, request.device);
        if (request.lun == NEXUS_LUN)
            message.msg_flags = MPI_TM_MSGFLAGS_NEXUS_RESET;
        break;
    default:
        QxDebugPrint(1, "PAL Shim TM request type %d unsupported\n", request.task_type);
        return false;
    }
    ext.tm_in_flight = request.task_type;
    post_high_priority(ext, smid);
    ext.tm_timeout = LSI_TM_TIMEOUT;
    return true;
}

// Starts the in-flight request, and after it every queued one that finishes without being sent.
void start_current(LsiDevExt& ext)
{
    while (!issue(ext, ext.tm_current)) {
        LsiResetRequest& next = ext.tm_ring[ext.tm_take];
        if (next.task_type == 0) {
            ext.tm_current = {};
            ext.tm_in_flight = 0;
            return;
        }
        ext.tm_current = next;
        next = {};
        ext.tm_take = static_cast<u8>((ext.tm_take + 1) % LSI_TM_RING);
    }
}

LsiDevExt* numbered(u8 adapter)
{
    return adapter < LSI_MAX_ADAPTERS ? DevExtArray[adapter] : nullptr;
}

u32 StartQueueResetRequest(LsiDevExt* ext, const LsiResetRequest& request)
{
    if (ext == nullptr)
        return TM_REFUSED;
    section_guard guard;
    if (ext->recovering()) {
        QxDebugPrint(1, "PAL Shim fail TM request due to diag reset\n");
        return TM_REFUSED;
    }
    if (ext->tm_in_flight == 0 && ext->tm_current.task_type == 0) {
        ext->tm_current = request;
        start_current(*ext);
        return PAL_OK;
    }
    LsiResetRequest& entry = ext->tm_ring[ext->tm_put];
    if (entry.task_type != 0) {
        QxDebugPrint(1, "PAL Shim fail TM request - queue full\n");
        return TM_REFUSED;
    }
    LsiResetRequest queued = request;
    queued.task_type = 0;
    entry = queued;
    entry.task_type = request.task_type; // last: the mark that the entry is in use
    ext->tm_put = static_cast<u8>((ext->tm_put + 1) % LSI_TM_RING);
    return PAL_OK;
}

LsiDevExt* adapter_of(const PALPhyReq* request)
{
    if (request == nullptr || request->PALRootPtr == nullptr || request->PALRootPtr->kind != BACKEND_MPI)
        return nullptr;
    return static_cast<LsiDevExt*>(request->PALRootPtr->backend);
}

u64 address_of(void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

} // namespace

void IssuePALResetRequest(LsiDevExt& ext, LsiResetRequest& request)
{
    if (&request != &ext.tm_current)
        ext.tm_current = request;
    start_current(ext);
}

void CheckResetQueue(LsiDevExt& ext)
{
    LsiResetRequest& next = ext.tm_ring[ext.tm_take];
    if (next.task_type == 0) {
        ext.tm_current = {};
        ext.tm_in_flight = 0;
        return;
    }
    ext.tm_current = next;
    next = {};
    ext.tm_take = static_cast<u8>((ext.tm_take + 1) % LSI_TM_RING);
    start_current(ext);
}

void ProcessPALResetReply(LsiDevExt& ext, const u8* frame)
{
    const auto& reply = view_as<mpi_scsi_task_mgmt_reply>(frame);
    const bool good = (reply.ioc_status.get() & MPI_IOCSTATUS_MASK) == MPI_IOCSTATUS_SUCCESS;
    LsiResetRequest& request = ext.tm_current;
    report how;
    if (request.task_type == MPI_TASKTYPE_ABORT_TASK) {
        // An abort reports nothing of its own.
    } else if (report_for(request, how)) {
        const u8 type = request.task_type;
        if (good &&
            (type == MPI_TASKTYPE_QUERY_TASK || type == MPI_TASKTYPE_QUERY_TASK_SET ||
             type == MPI_TASKTYPE_QUERY_ASYNC_EVENT) &&
            request.result != 0)
            *reinterpret_cast<u8*>(static_cast<uintptr_t>(request.result)) = reply.response_code;
        if (good && type == MPI_TASKTYPE_QUERY_ASYNC_EVENT && request.second_result != 0)
            vmk_Memcpy(reinterpret_cast<u8*>(static_cast<uintptr_t>(request.second_result)), &reply.response_info[1],
                       3);
        send_report(ext, request, how, good);
    } else {
        QxDebugPrint(1, "PAL Shim TM reply type %d unsupported\n", static_cast<int>(ext.tm_in_flight));
    }
    CheckResetQueue(ext);
}

void ReturnResetRequestDuringRecovery(LsiDevExt& ext, LsiResetRequest& request)
{
    report how;
    if (request.task_type == MPI_TASKTYPE_ABORT_TASK)
        return;
    if (!report_for(request, how)) {
        QxDebugPrint(1, "PAL Shim TM reply type %d unsupported\n", request.task_type);
        return;
    }
    // The reset ended every command: aborts and resets are done, queries failed.
    const bool query = request.task_type == MPI_TASKTYPE_QUERY_TASK ||
                       request.task_type == MPI_TASKTYPE_QUERY_TASK_SET ||
                       request.task_type == MPI_TASKTYPE_QUERY_ASYNC_EVENT;
    send_report(ext, request, how, !query);
}

void return_all_reset_requests(LsiDevExt& ext)
{
    if (ext.tm_current.task_type != 0)
        ReturnResetRequestDuringRecovery(ext, ext.tm_current);
    ext.tm_current = {};
    ext.tm_in_flight = 0;
    for (u32 step = 0; step < LSI_TM_RING; step++) {
        LsiResetRequest& entry = ext.tm_ring[(ext.tm_take + step) % LSI_TM_RING];
        if (entry.task_type != 0)
            ReturnResetRequestDuringRecovery(ext, entry);
        entry = {};
    }
    ext.tm_put = 0;
    ext.tm_take = 0;
    ext.tm_timeout = 0;
}

// ---- Slots ----

u32 LSI_shim_AbortTask(u8 /*adapter*/, u64 handle, u16 /*tag*/, PALPhyReq* request)
{
    // No task management reaches a message to the IOC itself.
    if (request != nullptr && request->RequestType == PAL_REQ_TYPE_ADAPTER) {
        LsiDevExt* ext = adapter_of(request);
        return ext != nullptr ? EndTimedOutAdapRequest(*ext, *request) : PAL_UNSUPPORTED;
    }
    return StartQueueResetRequest(adapter_of(request),
                                  {.request = request,
                                   .device = handle,
                                   .lun = request != nullptr ? request->UserCmdPtr->scsi_lun : u16{0},
                                   .task_type = MPI_TASKTYPE_ABORT_TASK});
}

u32 LSI_shim_AbortTaskSet(u8 adapter, u64 handle, u16 lun)
{
    return StartQueueResetRequest(numbered(adapter),
                                  {.device = handle, .lun = lun, .task_type = MPI_TASKTYPE_ABORT_TASK_SET});
}

u32 LSI_shim_ClearTaskSet(u8 adapter, u64 handle, u16 lun)
{
    return StartQueueResetRequest(numbered(adapter),
                                  {.device = handle, .lun = lun, .task_type = MPI_TASKTYPE_CLEAR_TASK_SET});
}

u32 LSI_shim_QueryTask(u8 /*adapter*/, u64 handle, u16 /*tag*/, PALPhyReq& request, u8* response)
{
    return StartQueueResetRequest(adapter_of(&request), {.request = &request,
                                                         .device = handle,
                                                         .result = address_of(response),
                                                         .lun = request.UserCmdPtr->scsi_lun,
                                                         .task_type = MPI_TASKTYPE_QUERY_TASK});
}

u32 LSI_shim_QueryTaskSet(u8 adapter, u64 handle, u16 lun, u8* response)
{
    return StartQueueResetRequest(
        numbered(adapter),
        {.device = handle, .result = address_of(response), .lun = lun, .task_type = MPI_TASKTYPE_QUERY_TASK_SET});
}

u32 LSI_shim_QueryAsyncEvent(u8 adapter, u64 handle, u16 lun, u8* response, u8* information)
{
    return StartQueueResetRequest(numbered(adapter), {.device = handle,
                                                      .result = address_of(response),
                                                      .second_result = address_of(information),
                                                      .lun = lun,
                                                      .task_type = MPI_TASKTYPE_QUERY_ASYNC_EVENT});
}

u32 LSI_shim_ResetLU(u8 adapter, u64 handle, u16 lun)
{
    return StartQueueResetRequest(numbered(adapter),
                                  {.device = handle, .lun = lun, .task_type = MPI_TASKTYPE_LOGICAL_UNIT_RESET});
}

u32 LSI_shim_ResetDevice(u8 adapter, u64 handle)
{
    return StartQueueResetRequest(numbered(adapter),
                                  {.device = handle, .lun = 0, .task_type = MPI_TASKTYPE_TARGET_RESET});
}

u32 LSI_shim_DeviceITNexusReset(u8 adapter, u64 handle)
{
    return StartQueueResetRequest(numbered(adapter),
                                  {.device = handle, .lun = NEXUS_LUN, .task_type = MPI_TASKTYPE_TARGET_RESET});
}

u32 LSI_shim_ResetAllPorts(u8 /*adapter*/)
{
    return PAL_UNSUPPORTED;
}

u32 LSI_shim_ResetChip(u8 /*adapter*/)
{
    return PAL_UNSUPPORTED;
}

u32 LSI_shim_DumpAdapterInfo(u8 /*adapter*/)
{
    return PAL_UNSUPPORTED;
}

u32 LSI_shim_OneSecTimer(u8 /*adapter*/)
{
    return PAL_OK;
}

u32 LSI_shim_PLEventHandler(u8 /*adapter*/)
{
    return PAL_OK;
}
