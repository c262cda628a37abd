// SCSI IO requests and their replies.
//
// A SMID is free in the ring, taken by AllocRequest, in flight while its tracker holds the PAL request, and free again
// when the drain has handled its reply. Service SMIDs never enter the ring. The ring and the reply-free queue change
// only inside the section.
#include "pal_lsi/io.h"

#include "log/log.h"
#include "os/address.h"
#include "os/section.h"
#include "pal/completion.h"
#include "pal_lsi/config.h"
#include "pal_lsi/services.h"
#include "pal_lsi/task_mgmt.h"
#include "pal_lsi/topology.h"
#include "platform/string.h"
#include "qx_tav/debug.h"
#include "resource/request_status.h"
#include "util/bits.h"

#include <algorithm>

PALPhyReq event_ack_marker;

namespace {

constexpr u32 SENSE_BYTES_KEPT = 18;
constexpr u8 SENSE_BUFFER_LENGTH = LSI_SENSE_BYTES - 1; // the most the IOC may write: its length is one byte
// A zero-length element names a place inside its own frame.
constexpr u32 ZERO_SGE_ADDRESS_OFFSET = 0x70;

bool is_ioc_terminated_busy(u32 info)
{
    return (info & MPI_LOGINFO_CLASS_MASK) == MPI_LOGINFO_DEVICE_GONE_CLASS;
}

bool log_info_is_quiet(u32 info)
{
    return info == MPI_LOGINFO_ROUTINE_ABORT || info == MPI_LOGINFO_ROUTINE_RESET || info == MPI_LOGINFO_ROUTINE_INIT ||
           is_ioc_terminated_busy(info);
}

// ---- Scatter-gather ----

// Where the chain frames come from: the SMID's own, then the request's overflow list.
u8* chain_frame(LsiDevExt& ext, u16 smid, physical_request& physical, u32 index)
{
    if (index < ext.chains_per_request)
        return ext.sense_of(smid) + LSI_SENSE_BYTES + index * u32{ext.frame_bytes};
    auto* overflow = reinterpret_cast<u8*>(round_up(reinterpret_cast<uintptr_t>(physical.transfer.PAL_sg_ptr), 16));
    return overflow + (index - ext.chains_per_request) * u32{ext.frame_bytes};
}

void fill_scsi_io(LsiDevExt& ext, u16 smid, u16 dev_handle, physical_request& physical)
{
    u8* frame = ext.frame_of(smid);
    vmk_Memset(frame, 0, MPI_SCSI_IO_SGL_BYTE_OFFSET);
    auto& request = view_as<mpi_scsi_io_request>(frame);
    request.function = MPI_FUNCTION_SCSI_IO;
    request.dev_handle = dev_handle;
    request.sgl_offset0 = MPI_SCSI_IO_SGL_OFFSET0;
    const u8 cdb_length = std::min<u8>(physical.cdb_length, sizeof(request.cdb));
    request.io_flags = cdb_length;
    request.lun[0] = static_cast<u8>(physical.scsi_lun >> 8);
    request.lun[1] = static_cast<u8>(physical.scsi_lun);
    u32 control =
        u32{physical.q_type} << MPI_SCSIIO_CONTROL_TASK_ATTRIBUTE_SHIFT & MPI_SCSIIO_CONTROL_TASK_ATTRIBUTE_MASK;
    if (physical.transfer.bytes_to_transfer != 0)
        control |= (physical.transfer.flags & TRANSFER_OUT) ? MPI_SCSIIO_CONTROL_WRITE : MPI_SCSIIO_CONTROL_READ;
    request.control = control;
    vmk_Memcpy(request.cdb, physical.cdb, cdb_length);
    request.data_length = physical.transfer.bytes_to_transfer;
    request.sense_buffer_length = SENSE_BUFFER_LENGTH;
    request.sense_buffer_low_address = ext.bus_low(ext.sense_of(smid));
}

} // namespace

// ---- Small helpers ----

u64 block_bus(const LsiDevExt& ext, const void* pointer)
{
    const u64 offset = static_cast<const u8*>(pointer) - ext.base;
    return (u64{ext.base_high} << 32 | ext.base_low) + offset;
}

u64 element_bus(const physical_transfer& transfer, u64 address)
{
    if (transfer.host_sg_flags != 0)
        return address;
    return OS_virt_to_phys(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)));
}

void put_sge(u8* at, u8 flags, u32 length, u64 address)
{
    auto& element = view_as<mpi_sge_simple64>(at);
    element.flags_length = u32{flags} << MPI_SGE_FLAGS_SHIFT | (length & MPI_SGE_LENGTH_MASK);
    element.address_low = static_cast<u32>(address);
    element.address_high = static_cast<u32>(address >> 32);
}

void BuildZeroLenSGE(LsiDevExt& ext, u8* frame, u32 offset)
{
    put_sge(frame + offset, MPI_SGE_FLAGS_ONLY_READ, 0, block_bus(ext, frame) + ZERO_SGE_ADDRESS_OFFSET);
}

bool is_known_smid(const LsiDevExt& ext, u16 smid)
{
    return smid != 0 && smid <= ext.slots + LSI_SERVICE_SLOTS;
}

bool is_io_smid(const LsiDevExt& ext, u16 smid)
{
    return smid != 0 && smid <= ext.slots;
}

u8* reply_frame_at(LsiDevExt& ext, u32 address)
{
    const u32 offset = address - ext.replies_low;
    if (address < ext.replies_low || offset >= u32{ext.reply_frames} * ext.reply_bytes || offset % ext.reply_bytes != 0)
        return nullptr;
    return ext.replies + offset;
}

void free_tracker(LsiDevExt& ext, LsiRequestTracker& tracker)
{
    section_guard guard;
    tracker.request = nullptr;
    tracker.taken = false;
    tracker.passthrough_flags = 0;
    tracker.reply_to_host = false;
    ext.ring[ext.ring_put] = &tracker;
    ext.ring_put = (ext.ring_put + 1) % ext.slots;
}

void PostRequestDescriptor(LsiDevExt& ext, u32 low, u32 high)
{
    section_guard guard;
    ext.write(MPI_REQUEST_DESCRIPTOR_POST_LOW, low);
    ext.write(MPI_REQUEST_DESCRIPTOR_POST_HIGH, high);
}

void post_default(LsiDevExt& ext, u16 smid)
{
    PostRequestDescriptor(ext, u32{smid} << MPI_REQ_DESCRIPT_SMID_SHIFT | MPI_REQ_DESCRIPT_DEFAULT, 0);
}

void post_high_priority(LsiDevExt& ext, u16 smid)
{
    PostRequestDescriptor(ext, u32{smid} << MPI_REQ_DESCRIPT_SMID_SHIFT | MPI_REQ_DESCRIPT_HIGH_PRIORITY, 0);
}

// ---- Scatter-gather ----

namespace {

// False when the list needs more chain frames than the request has room for.
bool BuildScatterGather(LsiDevExt& ext, u16 smid, physical_request& physical)
{
    u8* frame = ext.frame_of(smid);
    physical_transfer& transfer = physical.transfer;
    const u8 direction = (transfer.flags & TRANSFER_OUT) ? MPI_SGE_FLAGS_SIMPLE_WRITE : MPI_SGE_FLAGS_SIMPLE_READ;
    const u32 count = transfer.sg_count;
    u8* last = nullptr;
    u32 index = 0;

    auto put_elements = [&](u8* at, u32 elements) {
        for (u32 n = 0; n < elements; n++, index++, at += sizeof(mpi_sge_simple64)) {
            const sg_element& source = transfer.element(index);
            put_sge(at, direction, source.length, element_bus(transfer, source.address.get()));
            last = at;
        }
        return at;
    };

    u8* chain_at = put_elements(frame + MPI_SCSI_IO_SGL_BYTE_OFFSET, std::min<u32>(count, ext.main_sges));
    if (index < count) {
        view_as<mpi_sge_simple64>(last).flags_length =
            view_as<mpi_sge_simple64>(last).flags_length.get() | u32{MPI_SGE_LAST_ELEMENT} << MPI_SGE_FLAGS_SHIFT;
        view_as<mpi_scsi_io_request>(frame).chain_offset = static_cast<u8>(ext.chain_offset);
    }
    for (u32 chain = 0; index < count; chain++) {
        if (chain >= ext.chains_per_request && transfer.PAL_sg_ptr == nullptr)
            return false;
        u8* next = chain_frame(ext, smid, physical, chain);
        const u32 remaining = count - index;
        const bool more = remaining > ext.chain_sges;
        const u32 in_frame = more ? ext.chain_sges : remaining;
        const u64 address = chain < ext.chains_per_request ? block_bus(ext, next) : OS_virt_to_phys(next);
        auto& element = view_as<mpi_sge_chain64>(chain_at);
        element = {};
        element.flags = MPI_SGE_FLAGS_CHAIN;
        element.length = static_cast<u16>(sizeof(mpi_sge_simple64) * (more ? in_frame + 1 : in_frame));
        element.next_chain_offset = static_cast<u8>(more ? in_frame * sizeof(mpi_sge_simple64) / 4 : 0); // words
        element.address_low = static_cast<u32>(address);
        element.address_high = static_cast<u32>(address >> 32);
        chain_at = put_elements(next, in_frame);
    }
    if (last != nullptr)
        view_as<mpi_sge_simple64>(last).flags_length =
            view_as<mpi_sge_simple64>(last).flags_length.get() | u32{MPI_SGE_FLAGS_END} << MPI_SGE_FLAGS_SHIFT;
    return true;
}

} // namespace

// ---- Slots ----

void* LSI_shim_AllocRequest(void* backend)
{
    LsiDevExt& ext = *static_cast<LsiDevExt*>(backend);
    section_guard guard;
    LsiRequestTracker* tracker = ext.recovering() ? nullptr : ext.ring[ext.ring_take];
    if (tracker == nullptr || tracker->request != nullptr || tracker->taken) {
        QxDebugPrint(1, "PAL Shim AllocRequest returning NULL\n");
        return nullptr;
    }
    ext.ring_take = (ext.ring_take + 1) % ext.slots;
    tracker->taken = true;
    u8* frame = ext.frame_of(tracker->smid);
    view_as<le<u16>>(frame) = tracker->smid;
    return frame;
}

namespace {

u16 smid_in(const LsiDevExt& ext, const void* frame)
{
    const u16 smid = view_as<le<u16>>(frame).get();
    return is_io_smid(ext, smid) ? smid : 0;
}

// Completes a request that never reached the IOC.
void refuse(LsiDevExt& ext, u16 smid, physical_request& physical)
{
    if (smid != 0)
        free_tracker(ext, ext.tracker(smid));
    physical.driver_status = REQUEST_FAILED;
    physical.iop_error = IOP_INVALID_REQUEST;
    PAL_HISR(physical);
}

u32 send_scsi_io(LsiDevExt& ext, u16 smid, PALPhyReq& request)
{
    physical_request& physical = *request.UserCmdPtr;
    const u16 dev_handle = request.Handle < ext.map_size ? ext.map[request.Handle].dev_handle : 0;
    ext.tracker(smid).request = &request;
    ext.tracker(smid).taken = false;
    // A good reply sets only the driver status, so what an earlier try left must not stay.
    physical.iop_error = IOP_OK;
    physical.iop_scsi_status = IOP_STATUS_GOOD;
    physical.iop_residual = 0;
    physical.iop_sense = {};
    fill_scsi_io(ext, smid, dev_handle, physical);
    if (physical.transfer.bytes_to_transfer == 0) {
        BuildZeroLenSGE(ext, ext.frame_of(smid), MPI_SCSI_IO_SGL_BYTE_OFFSET);
    } else if (!BuildScatterGather(ext, smid, physical)) {
        ext.tracker(smid).request = nullptr;
        refuse(ext, smid, physical);
        return PAL_FAILED;
    }

    u32 low = u32{smid} << MPI_REQ_DESCRIPT_SMID_SHIFT | MPI_REQ_DESCRIPT_SCSI_IO;
    // The IOC posts the reply on the queue that the descriptor names, and it was told of all its vectors: a queue
    // that was never made here would take the reply into memory beyond the post queues, so it gets queue 0.
    if (ext.multi_queue && physical.msix_vector < ext.max_msix && physical.msix_vector < ext.queues)
        low |= u32{physical.msix_vector} << MPI_REQ_DESCRIPT_MSIX_SHIFT;
    // The two words go without the section: the post of a SCSI IO needs no other state.
    ext.write(MPI_REQUEST_DESCRIPTOR_POST_LOW, low);
    ext.write(MPI_REQUEST_DESCRIPTOR_POST_HIGH, u32{dev_handle} << MPI_REQ_DESCRIPT_DEVHANDLE_SHIFT);
    return PAL_OK;
}

} // namespace

u32 DispatchSendRequest(LsiDevExt& ext, u16 smid, PALPhyReq& request)
{
    if (request.RequestType == PAL_REQ_TYPE_SMP)
        return SendSmpRequest(ext, request, smid);
    if (request.RequestType == PAL_REQ_TYPE_ADAPTER)
        return SendAdapRequest(ext, request, smid);
    return PAL_FAILED;
}

u32 LSI_shim_SendRequest(PALRoot& root, PALPhyReq& request)
{
    LsiDevExt& ext = lsi_of(root);
    physical_request& physical = *request.UserCmdPtr;
    const u16 smid = physical.iop != nullptr ? smid_in(ext, physical.iop) : 0;
    ext.busy = true;
    u32 result = PAL_OK;
    if (smid == 0) {
        refuse(ext, 0, physical);
        result = PAL_FAILED;
    } else if (request.RequestType == PAL_REQ_TYPE_SAS) {
        result = send_scsi_io(ext, smid, request);
    } else if (request.RequestType == PAL_REQ_TYPE_SMP || request.RequestType == PAL_REQ_TYPE_ADAPTER) {
        result = DispatchSendRequest(ext, smid, request);
        if (result != PAL_OK)
            refuse(ext, smid, physical);
    } else {
        UART_Print("PAL Shim: Unsupported request type %d\n", static_cast<int>(request.RequestType));
        refuse(ext, smid, physical);
        result = PAL_FAILED;
    }
    ext.busy = false;
    return result;
}

u32 LSI_shim_HwInterrupt(PALRoot& root, u8 queue)
{
    LsiDevExt& ext = lsi_of(root);
    if (ext.stopped || (ext.recovering() && !ext.busy))
        return 0;
    LSI_shim_DPC(ext, queue);
    return 1;
}

// ---- Replies ----

namespace {

struct verdict {
    u8 driver_status;
    u8 iop_error;
};

constexpr verdict GOOD = {REQUEST_GOOD, IOP_OK};

verdict by_task_terminated(u32 tm_in_flight, physical_request& physical)
{
    u8 error;
    switch (tm_in_flight) {
    case MPI_TASKTYPE_ABORT_TASK:
    case MPI_TASKTYPE_ABORT_TASK_SET:
    case MPI_TASKTYPE_CLEAR_TASK_SET:
        error = IOP_ABORTED;
        break;
    case MPI_TASKTYPE_TARGET_RESET:
        error = IOP_DEVICE_RESET;
        break;
    case MPI_TASKTYPE_LOGICAL_UNIT_RESET:
        error = IOP_LUN_RESET;
        break;
    default:
        error = IOP_ADAPTER_ERROR;
        break;
    }
    if (physical.abort_on_timeout) {
        error = IOP_COMMAND_TIMEOUT;
        physical.abort_on_timeout = 0;
    }
    return {REQUEST_FAILED, error};
}

} // namespace

void judge_scsi_io(const mpi_scsi_io_reply& reply, const u8* sense, u32 tm_in_flight, physical_request& physical)
{
    const u16 status = reply.ioc_status.get() & MPI_IOCSTATUS_MASK;
    const u32 info = reply.ioc_log_info.get();
    const u8 scsi_status = reply.scsi_status;
    const u8 state = reply.scsi_state;
    u8 held = scsi_status; // the status byte as the device gave it

    verdict result = {REQUEST_FAILED, IOP_ADAPTER_ERROR};
    bool check_state = true;
    switch (status) {
    case MPI_IOCSTATUS_SUCCESS:
        result = GOOD;
        break;
    case MPI_IOCSTATUS_INVALID_FUNCTION:
        result = {REQUEST_FAILED, IOP_INVALID_FUNCTION};
        break;
    case MPI_IOCSTATUS_BUSY:
        result = {REQUEST_FAILED, IOP_DEVICE_STATUS};
        break;
    case MPI_IOCSTATUS_INVALID_SGL:
    case MPI_IOCSTATUS_SCSI_INVALID_DEVHANDLE:
        result = {REQUEST_FAILED, IOP_INVALID_REQUEST};
        break;
    case MPI_IOCSTATUS_SCSI_RECOVERED_ERROR:
        if (physical.transfer.flags & TRANSFER_FOR_XOR) {
            result = {REQUEST_FAILED, IOP_DEVICE_STATUS};
            held = MPI_SCSI_STATUS_CHECK_CONDITION;
        } else {
            result = {REQUEST_RECOVERED, IOP_OK};
        }
        break;
    case MPI_IOCSTATUS_SCSI_DEVICE_NOT_THERE:
        result = {REQUEST_FAILED, IOP_SELECTION_TIMEOUT};
        break;
    case MPI_IOCSTATUS_SCSI_DATA_OVERRUN:
        result = {REQUEST_FAILED, IOP_DATA_OVERRUN};
        physical.iop_residual = reply.transfer_count.get() - physical.transfer.bytes_to_transfer;
        break;
    case MPI_IOCSTATUS_SCSI_DATA_UNDERRUN:
        if (scsi_status == MPI_SCSI_STATUS_BUSY || scsi_status == MPI_SCSI_STATUS_TASK_SET_FULL) {
            result = GOOD;
        } else if (state & MPI_SCSI_STATE_AUTOSENSE_VALID) {
            result = GOOD; // the sense case below decides
        } else {
            // A block read or write that moved less than asked has not done its work.
            const bool block_io = is_drive_read(physical) || is_drive_write(physical);
            result = {block_io ? REQUEST_FAILED : REQUEST_RECOVERED, IOP_DATA_UNDERRUN};
            physical.iop_residual = physical.transfer.bytes_to_transfer - reply.transfer_count.get();
        }
        break;
    case MPI_IOCSTATUS_SCSI_IO_DATA_ERROR:
    case MPI_IOCSTATUS_EEDP_GUARD_ERROR:
    case MPI_IOCSTATUS_EEDP_REF_TAG_ERROR:
    case MPI_IOCSTATUS_EEDP_APP_TAG_ERROR:
        UART_Print("PAL Shim CompleteIO: EEDP error %x\n", status);
        result = {REQUEST_FAILED, IOP_PARITY_ERROR};
        break;
    case MPI_IOCSTATUS_SCSI_PROTOCOL_ERROR:
        result = {REQUEST_FAILED, IOP_PROTOCOL_ERROR};
        break;
    case MPI_IOCSTATUS_SCSI_TASK_TERMINATED:
        result = by_task_terminated(tm_in_flight, physical);
        break;
    case MPI_IOCSTATUS_SCSI_RESIDUAL_MISMATCH:
        result = {REQUEST_FAILED, IOP_DEVICE_STATUS};
        break;
    case MPI_IOCSTATUS_SCSI_IOC_TERMINATED:
        if (is_ioc_terminated_busy(info)) {
            held = MPI_SCSI_STATUS_BUSY;
            result = {REQUEST_FAILED, IOP_DEVICE_STATUS};
        } else {
            result = {REQUEST_FAILED, IOP_ABORTED};
        }
        break;
    case MPI_IOCSTATUS_SCSI_EXT_TERMINATED:
        result = {REQUEST_FAILED, IOP_TERMINATED_EXTERNALLY};
        break;
    default:
        result = {REQUEST_FAILED, IOP_ADAPTER_ERROR};
        break;
    }

    if (state & MPI_SCSI_STATE_AUTOSENSE_VALID) {
        vmk_Memcpy(physical.iop_sense.bytes, sense, std::min<u32>(reply.sense_count.get(), SENSE_BYTES_KEPT));
        result = {REQUEST_FAILED, IOP_DEVICE_STATUS};
    } else if (state & MPI_SCSI_STATE_AUTOSENSE_FAILED) {
        result = {REQUEST_FAILED, IOP_AUTOSENSE_FAILED};
    } else if ((state & MPI_SCSI_STATE_RESPONSE_INFO_VALID) && reply.response_info.get() != 0 &&
               result.driver_status != REQUEST_FAILED) {
        held = MPI_SCSI_STATUS_GOOD;
        result = {REQUEST_FAILED, IOP_PARITY_ERROR};
        check_state = false;
    }
    if (check_state) {
        switch (held) {
        case MPI_SCSI_STATUS_RESERVATION_CONFLICT:
        case MPI_SCSI_STATUS_COMMAND_TERMINATED:
        case MPI_SCSI_STATUS_TASK_ABORTED:
            result = {REQUEST_FAILED, IOP_ADAPTER_ERROR};
            break;
        case MPI_SCSI_STATUS_BUSY:
        case MPI_SCSI_STATUS_TASK_SET_FULL:
            result = {REQUEST_FAILED, IOP_DEVICE_STATUS};
            break;
        case MPI_SCSI_STATUS_CHECK_CONDITION:
            // Without sense data the device still refused the command.
            if (result.driver_status != REQUEST_FAILED)
                result = {REQUEST_FAILED, IOP_DEVICE_STATUS};
            break;
        default:
            break;
        }
    }

    physical.iop_scsi_status = static_cast<u8>(held >> 1);
    physical.driver_status = result.driver_status;
    physical.iop_error = result.iop_error;
}

void LsiCompleteIO(LsiDevExt& ext, u16 smid, const u8* frame)
{
    const auto& reply = view_as<mpi_scsi_io_reply>(frame);
    LsiRequestTracker& tracker = ext.tracker(smid);
    if (tracker.request == nullptr || tracker.request == &event_ack_marker) {
        UART_Print("PAL Shim CompleteIO: NULL request ptr\n");
        return;
    }
    PALPhyReq& request = *tracker.request;
    physical_request& physical = *request.UserCmdPtr;
    const u32 info = reply.ioc_log_info.get();
    request.PLErr = reply.ioc_status.get() & MPI_IOCSTATUS_MASK;
    judge_scsi_io(reply, ext.sense_of(smid), ext.tm_in_flight, physical);
    if ((reply.ioc_status.get() & MPI_IOCSTATUS_LOG_INFO_AVAILABLE) && !is_ioc_terminated_busy(info))
        request.PLErrLog = info;
    PAL_HISR(physical);
}

void NonSCB_Func_handler(LsiDevExt& ext, u16 smid, const u8* frame)
{
    const auto& reply = view_as<mpi_default_reply>(frame);
    const u16 status = reply.ioc_status.get() & MPI_IOCSTATUS_MASK;
    switch (reply.function) {
    case MPI_FUNCTION_SCSI_TASK_MGMT:
        // The timeout watches the request on the task frame: the reset of a device that left does not answer it.
        if (smid == ext.smid_of(SERVICE_TOPOLOGY) && ext.removal_running) {
            topology_reset_reply(ext);
        } else {
            ext.tm_timeout = 0;
            ProcessPALResetReply(ext, frame);
        }
        break;
    case MPI_FUNCTION_CONFIG:
        ext.config_status = status;
        if (smid == ext.smid_of(SERVICE_TOPOLOGY)) {
            topology_config_reply(ext, frame);
            break;
        }
        note_config_reply(ext, frame);
        break;
    case MPI_FUNCTION_PORT_ENABLE:
        ext.port_enable_wait = false;
        ext.port_enable_status = status;
        break;
    case MPI_FUNCTION_TOOLBOX:
        if (smid == ext.smid_of(SERVICE_I2C))
            toolbox_reply(ext, frame);
        break;
    case MPI_FUNCTION_SMP_PASSTHROUGH:
        if (smid == ext.smid_of(SERVICE_SGPIO))
            ProcessScanUpdateSGPIOReply(ext, frame);
        else
            ProcessSMPReply(ext, smid, frame);
        break;
    case MPI_FUNCTION_SAS_IO_UNIT_CONTROL:
        if (smid == ext.smid_of(SERVICE_TOPOLOGY) && ext.removal_running)
            topology_remove_reply(ext);
        break;
    case MPI_FUNCTION_SATA_PASSTHROUGH:
        if (smid == ext.smid_of(SERVICE_TOPOLOGY))
            ContinueHashedSASAddress(ext, frame);
        break;
    default:
        break;
    }
}

namespace {

void route_address_reply(LsiDevExt& ext, u16 smid, const u8* frame)
{
    const auto& reply = view_as<mpi_default_reply>(frame);
    if ((reply.ioc_status.get() & MPI_IOCSTATUS_LOG_INFO_AVAILABLE) && !log_info_is_quiet(reply.ioc_log_info.get()))
        QxDebugPrint(1, "PAL Shim DPC: LogInfo=%08x\n", reply.ioc_log_info.get());
    switch (reply.function) {
    case MPI_FUNCTION_EVENT_NOTIFICATION:
        HandleEventNotification(ext, frame);
        break;
    case MPI_FUNCTION_SCSI_TASK_MGMT:
    case MPI_FUNCTION_SAS_IO_UNIT_CONTROL:
        NonSCB_Func_handler(ext, smid, frame);
        break;
    case MPI_FUNCTION_DIAG_BUFFER_POST:
    case MPI_FUNCTION_DIAG_RELEASE:
        HandleFwDiagReply(ext, smid, frame);
        break;
    case MPI_FUNCTION_SCSI_IO:
        if (is_io_smid(ext, smid))
            LsiCompleteIO(ext, smid, frame);
        else
            UART_Print("PAL Shim CompleteIO: NULL request ptr\n");
        break;
    default:
        if (reply.function <= MPI_FUNCTION_SATA_PASSTHROUGH)
            NonSCB_Func_handler(ext, smid, frame);
        break;
    }
}

void return_reply_frame(LsiDevExt& ext, u32 address)
{
    ext.reply_free[ext.reply_free_index] = address;
    ext.reply_free_index = static_cast<u16>((ext.reply_free_index + 1) % ext.reply_free_depth);
    ext.write(MPI_REPLY_FREE_HOST_INDEX, ext.reply_free_index);
}

void fast_path(LsiDevExt& ext, u16 smid)
{
    LsiRequestTracker& tracker = ext.tracker(smid);
    PALPhyReq* request = tracker.request;
    if (request == nullptr || request == &event_ack_marker)
        return;
    physical_request& physical = *request->UserCmdPtr;
    physical.driver_status = REQUEST_GOOD;
    free_tracker(ext, tracker);
    PAL_HISR(physical);
}

// A reply names the Function of its request. On a slot whose request is outstanding, one that names another was
// damaged on its way: routed by its Function it would reach a handler that is not waiting for it, and the request
// would never end.
bool echoes_its_request(LsiDevExt& ext, u16 smid, const u8* frame)
{
    return view_as<mpi_default_reply>(frame).function == view_as<mpi_request_header>(ext.frame_of(smid)).function;
}

// The request ends as one that the adapter lost, to be sent again as a reset's are; nothing else of the reply can be
// trusted. An event's acknowledge has no request to end.
void end_garbled(LsiDevExt& ext, LsiRequestTracker& tracker, const u8* frame)
{
    const u16 smid = tracker.smid;
    UART_Print("PAL Shim DPC: reply of Function 0x%02x for a request of Function 0x%02x (SMID %u) ended it as lost\n",
               view_as<mpi_default_reply>(frame).function, view_as<mpi_request_header>(ext.frame_of(smid)).function,
               smid);
    PALPhyReq* request = tracker.request;
    if (request == &event_ack_marker) {
        free_tracker(ext, tracker);
        return;
    }
    physical_request& physical = *request->UserCmdPtr;
    physical.driver_status = REQUEST_FAILED;
    physical.iop_error = IOP_BUS_RESET;
    EndLostFwDiagRequest(ext, smid, *request);
    free_tracker(ext, tracker);
    PAL_HISR(physical);
}

void slow_path(LsiDevExt& ext, u16 smid, u8 reply_flags, u32 address)
{
    section_guard guard;
    ext.busy = true;
    LsiRequestTracker* tracker = is_known_smid(ext, smid) ? &ext.tracker(smid) : nullptr;
    if (tracker != nullptr && is_io_smid(ext, smid) && (tracker->passthrough_flags & TRACKER_PASSTHROUGH)) {
        u8* frame = reply_flags == MPI_RPY_DESCRIPT_ADDRESS_REPLY ? reply_frame_at(ext, address) : nullptr;
        CheckMpiIoctlReply(ext, smid, frame);
        free_tracker(ext, *tracker);
        if (frame != nullptr)
            return_reply_frame(ext, address);
    } else if (reply_flags != MPI_RPY_DESCRIPT_ADDRESS_REPLY) {
        UART_Print("PAL Shim DPC: Unknown reply type\n");
    } else if (u8* frame = reply_frame_at(ext, address); frame == nullptr) {
        UART_Print("PAL Shim DPC: Unknown reply type\n");
    } else if (tracker != nullptr && is_io_smid(ext, smid) && tracker->request != nullptr &&
               !echoes_its_request(ext, smid, frame)) {
        end_garbled(ext, *tracker, frame);
        return_reply_frame(ext, address);
    } else {
        route_address_reply(ext, tracker != nullptr ? smid : 0, frame);
        // Only a slot that holds a request is given back. A reply repeated, or one for a slot that is free or not yet
        // sent, would put the slot into the ring a second time, over another that would never be handed out again.
        if (tracker != nullptr && is_io_smid(ext, smid) && tracker->request != nullptr)
            free_tracker(ext, *tracker);
        return_reply_frame(ext, address);
    }
    ext.busy = false;
}

// The IOC posts a descriptor in one 64-bit bus cycle, after the reply frame that it names. The driver reads it and
// gives the slot back as one aligned word, the read a full barrier, so that the frame is read after its descriptor.
constexpr u64 UNUSED_DESCRIPTOR = ~u64{0};

u64& descriptor_word(mpi_reply_descriptor& descriptor)
{
    static_assert(sizeof(mpi_reply_descriptor) == sizeof(u64));
    return *reinterpret_cast<u64*>(&descriptor);
}

mpi_reply_descriptor read_descriptor(const u64& slot)
{
    const u64 word = atomic_read64(&slot);
    mpi_reply_descriptor descriptor;
    vmk_Memcpy(&descriptor, &word, sizeof(descriptor));
    return descriptor;
}

} // namespace

u32 LSI_shim_DPC(LsiDevExt& ext, u8 queue)
{
    if (ext.post_queue == nullptr)
        return 0;
    const u8 number = ext.multi_queue && queue != PAL_LEGACY_QUEUE && queue < ext.queues ? queue : 0;
    mpi_reply_descriptor* descriptors = ext.post_queue + u32{number} * ext.post_depth;
    u16 index = ext.post_index[number];
    u32 count = 0;
    for (u32 pass = 0; pass < ext.post_depth; pass++) {
        u64& slot = descriptor_word(descriptors[index]);
        const mpi_reply_descriptor descriptor = read_descriptor(slot);
        const u32 low = descriptor.words[0].get();
        const u32 high = descriptor.words[1].get();
        if (low == MPI_RPY_DESCRIPT_UNUSED || high == MPI_RPY_DESCRIPT_UNUSED)
            break;
        const u8 reply_flags = low & MPI_RPY_DESCRIPT_TYPE_MASK;
        const u16 smid = static_cast<u16>(low >> MPI_RPY_DESCRIPT_SMID_SHIFT);
        if (reply_flags == MPI_RPY_DESCRIPT_SCSI_IO_SUCCESS && is_io_smid(ext, smid) &&
            (ext.tracker(smid).passthrough_flags & TRACKER_PASSTHROUGH) == 0)
            fast_path(ext, smid);
        else
            slow_path(ext, smid, reply_flags, high);
        write_unlocked(slot, UNUSED_DESCRIPTOR);
        index = static_cast<u16>((index + 1) % ext.post_depth);
        count++;
    }
    if (count != 0) {
        ext.post_index[number] = index;
        ext.write(MPI_REPLY_POST_HOST_INDEX, index | u32{number} << MPI_REPLY_POST_QUEUE_SHIFT);
        if (queue == PAL_LEGACY_QUEUE)
            ext.read(MPI_REPLY_POST_HOST_INDEX);
    }
    ext.last_drain_count = count;
    return count;
}
