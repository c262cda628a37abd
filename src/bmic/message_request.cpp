// The CISS message requests: LUN resets of volumes, resets of the controller, a bus, a device or one of its LUNs, the
// rescan of all devices, the no-op, and the task-management functions on a device.
//
// Each ends in a command status of the error information; a refused one also says which field it was.
#include "bkgnd/background.h"
#include "bmic/maintenance.h"
#include "ciss/config_table.h"
#include "core/drive_params.h"
#include "encl/discovery.h"
#include "encl/enclosure.h"
#include "encl/leds.h"
#include "encl/phy_errors.h"
#include "encl/reports.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/section.h"
#include "pal/api.h"
#include "pal/discovery.h"
#include "pal/manager.h"
#include "pal/queries.h"
#include "pal/task_management.h"
#include "parse/addressing.h"
#include "parse/ciss_parser.h"
#include "parse/parse_task.h"
#include "parse/sense.h"
#include "platform/string.h"
#include "project_norvik/discovery.h"
#include "resource/io_path.h"
#include "resource/listbuff.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "ris/offload.h"
#include "ris/ris.h"
#include "scsi/basic_commands.h"
#include "wire/ciss.h"
#include "wire/scsi.h"

namespace {

// The message's opcode in CDB byte 0, its type in byte 1.
enum : u8 {
    MSG_TASK_MANAGEMENT = 0,
    MSG_RESET = 1,
    MSG_SCAN = 2,
    MSG_NO_OP = 3,
};

// Reset types.
enum : u8 {
    RESET_CONTROLLER = 0,
    RESET_BUS = 1,
    RESET_TARGET = 3,
    RESET_LOGICAL_UNIT = 4,
    RESET_NEXUS = 5,
};

// Scan types.
enum : u8 {
    SCAN_ALL = 0,
    SCAN_BUS = 1,
    SCAN_TARGET = 3,
    SCAN_LUN = 4,
};

// Task-management functions.
enum : u8 {
    TMF_ABORT_TASK_SET = 1,
    TMF_CLEAR_ACA = 2,
    TMF_CLEAR_TASK_SET = 3,
    TMF_QUERY_TASK = 4,
    TMF_QUERY_TASK_SET = 5,
    TMF_QUERY_ASYNC_EVENT = 6,
    TMF_ABORT_TASK = 13,
    TMF_LAST = 13,
};

// The functions offered only to a non-disk device, or to a SAS drive addressed with LUN 0.
constexpr u32 TMS_ONLY_FOR_SOME_DEVICES = TMS_ABORT_TASK_SET | TMS_CLEAR_TASK_SET | TMS_QUERY_TASK_SET;

// The command status that a message ends with.
enum : u8 {
    TM_DONE = 0,
    TM_INVALID = 4,
    TM_DEVICE_FAILURE = 6,
    TM_TASK_SET_FAILED = 9,
    TM_TIMED_OUT = 11,
    TM_NOT_ABORTED = 12,
    TM_DEVICE_STATUS = 13,
    TM_ANSWERED = 0xFF, // the error information holds the answer already
};

constexpr u32 POLLS = 49;
constexpr u32 POLL_TICKS = 10;
constexpr u32 SCAN_DELAY_TICKS = 1000;
constexpr u8 NO_DEVICE_INQUIRY = 0x3F;
constexpr u16 NO_QUEUE_LIMIT = 0xFFFF;
constexpr u8 HOT_PLUG_EVENTS_OFF = 0x81;
constexpr u8 DEFAULT_PATH = 4;
constexpr u8 PERIPHERAL_TYPE_MASK = 0x1F;
constexpr u8 TYPE_PRINTER_OR_PROCESSOR_A = 1;
constexpr u8 TYPE_PRINTER_OR_PROCESSOR_B = 5;
constexpr u32 TAG_OFFSET = 4;
constexpr u32 SENSE_LENGTH_OF_ASYNC_EVENT = 3;
constexpr u8 MESSAGE_FIELD_OFFSET = 24; // of the CDB in the command block
constexpr u8 MESSAGE_FIELD_SIZE = 1;

struct message {
    logical_request& request;
    u8 opcode;
    u8 type;
    const ciss_lun_address& address;
};

ciss_error_info& error_info_of(logical_request& request)
{
    return request.parent->error_info;
}

bool names_unit(const ciss_lun_address& address)
{
    return address.mode >= LUN_MODE_VOLUME;
}

bool names_device(const ciss_lun_address& address)
{
    return (address.device_high & LUN_BUS_MASK) != 0;
}

u32 support_word()
{
    return ciss_cfg_tbl.task_management_support;
}

bool present(u32 device)
{
    return device < MAX_DRIVES && (drive_params[device].drive_present || drive_params[device].non_disk_device_present);
}

// The path that the address names; false for a path that it names wrongly.
bool path_of(const ciss_lun_address& address, u32 device, u32& path)
{
    if ((address.path & LUN_PATH_SELECTED) == 0) {
        path = PAL_API_GetDevicePath(device);
        return true;
    }
    if (address.path & LUN_PATH_INVALID)
        return false;
    path = address.path & LUN_PATH_MASK;
    return true;
}

// ---- Volume LUN reset ----

u8 reset_unit(message& m)
{
    const u32 unit = m.address.unit | (m.address.unit_high & LUN_BUS_MASK) << 8;
    UART_Print("LUN Reset from host for unit U%02u (cmds=%u, logical_io_count=%u)\n", unit,
               atomic_read(&IoPathVars.logical_io_submitted), logical_io_count());
    if (!unit_in_use(unit)) {
        m.request.status = REQUEST_INVALID;
        ciss_error_info& info = error_info_of(m.request);
        build_sense_data(info, IOP_STATUS_CHECK_CONDITION, SENSE_ILLEGAL_REQUEST, ASC_UNIT_NOT_SUPPORTED, 0);
        info.CommandStatus = CISS_TARGET_STATUS;
        return TM_ANSWERED;
    }
    quiesce_other_host_requests(&m.request, false);
    set_volume_raid_offload_enabled(static_cast<u8>(unit), false);
    set_volume_raid_offload_enabled(static_cast<u8>(unit), true);
    SetPendingUAcondition(unit, UA_LUN_RESET);
    return TM_DONE;
}

// ---- Resets of physical devices ----

// A bus or LUN reset that the back-end lacks or refuses is the host's error, not the controller's: it is refused.
bool reset_adapter_ports(u8 adapter, const char* failure)
{
    UART_Print("vScsiReset: Adapter %u bus reset on SCSI_RESET\n", adapter);
    if (PAL_API_ResetAllPorts(adapter) == PAL_OK)
        return true;
    UART_Print(failure, adapter);
    return false;
}

u8 MsgReq_ScsiReset(message& m, u32 selector)
{
    const u32 adapters = PALMGR.PALRootCount;
    if (selector > adapters) {
        m.request.status = REQUEST_INVALID;
        return TM_INVALID;
    }
    if (selector != 0) {
        const u8 adapter = static_cast<u8>(selector - 1);
        return reset_adapter_ports(adapter, "FAILED: vScsiReset: PAL_API_ResetAllPorts for one bus=%u\n") ? TM_DONE
                                                                                                          : TM_INVALID;
    }
    const u32 bound = adapters != 0 ? 1 : 0;
    for (u8 adapter = 0; adapter < bound; adapter++) {
        if (!reset_adapter_ports(adapter, "FAILED: vScsiReset: PAL_API_ResetAllPorts for bus=%u\n"))
            return TM_INVALID;
    }
    return TM_DONE;
}

bool target_can_be_reset(u32 device)
{
    if (device >= MAX_DRIVES)
        return false;
    const drive_parameters& record = drive_params[device];
    if (record.drive_present)
        return true;
    const u8 peripheral = record.inquiry().peripheral & PERIPHERAL_TYPE_MASK;
    return record.non_disk_device_present &&
           (pal_device(device).DevType == DEV_SES || peripheral == TYPE_PRINTER_OR_PROCESSOR_A ||
            peripheral == TYPE_PRINTER_OR_PROCESSOR_B);
}

u8 refuse(message& m)
{
    m.request.status = REQUEST_INVALID;
    return TM_INVALID;
}

u8 reset_target(message& m, u32 device)
{
    u32 path = 0;
    if (!target_can_be_reset(device)) {
        UART_Print("FAILED: vScsiReset: RESET_TARGET drive and LUN check\n");
        return refuse(m);
    }
    if (!path_of(m.address, device, path))
        return refuse(m);
    const u32 result = PAL_API_ResetDevice(device, path);
    if (result != PAL_OK) {
        UART_Print("FAILED: vScsiReset: PAL_API_ResetDevice failure on D%03u\n", device);
        LOCKUP(LU_SMGR_RESET_TARGET_ERROR);
    }
    return TM_DONE;
}

u8 reset_logical_unit(message& m, u32 device)
{
    if ((support_word() & (TMS_VALID | TMS_LUN_RESET)) != (TMS_VALID | TMS_LUN_RESET))
        return refuse(m);
    const u8 lun = m.address.device_lun;
    const bool fits =
        device < MAX_DRIVES && ((drive_params[device].non_disk_device_present && lun < drive_params[device].lun_cnt) ||
                                (drive_params[device].drive_present && lun == 0));
    if (!fits) {
        UART_Print("FAILED: vScsiReset: RESET_LOGUNIT Drive and LUN check\n");
        return refuse(m);
    }
    u32 path = 0;
    if (!path_of(m.address, device, path))
        return refuse(m);
    if (PAL_API_ResetLU(device, path, lun) != PAL_OK) {
        UART_Print("FAILED: vScsiReset: PAL_API_ResetLU failure on D%03u LUN=%u\n", device, lun);
        return refuse(m);
    }
    return TM_DONE;
}

// Waits, a tenth of a second at a time, until the back-end has cleared the flag.
bool wait_for_flag_clear(u32 device, u32 flag)
{
    for (u32 poll = 0; poll < POLLS; poll++) {
        if ((read_unlocked(pal_device(device).extDevState) & flag) == 0)
            return true;
        OS_sleep(POLL_TICKS);
    }
    return (read_unlocked(pal_device(device).extDevState) & flag) == 0;
}

bool reset_in_progress(u32 device)
{
    return (pal_device(device).DevState & DEV_STATE_RESET_PENDING) != 0;
}

u8 reset_nexus(message& m, u32 device)
{
    const u32 needed = TMS_VALID | TMS_NEXUS_RESET;
    if ((support_word() & needed) != needed || !present(device))
        return refuse(m);
    u32 path = 0;
    if (!path_of(m.address, device, path))
        return refuse(m);
    const u32 result = PAL_API_DeviceITNexusReset(device, path);
    if (result == PAL_UNSUPPORTED)
        return refuse(m);
    if (result != PAL_OK) {
        UART_Print("FAILED: vScsiReset: PAL_API_DeviceITNexusReset D%03u\n", device);
        m.request.status = REQUEST_FAILED;
        return TM_DEVICE_FAILURE;
    }
    u32 poll = 0;
    while (reset_in_progress(device) && poll++ < POLLS)
        OS_sleep(POLL_TICKS);
    if (reset_in_progress(device))
        return TM_TIMED_OUT;
    if (pal_device(device).extDevState & DEV_NEXUS_RESET_FAILED) {
        m.request.status = REQUEST_FAILED;
        return TM_DEVICE_FAILURE;
    }
    return TM_DONE;
}

u8 reset(message& m)
{
    const u32 selector = u32{m.request.cdb[6]} << 8 | m.request.cdb[7];
    // Only a bus reset takes the selector; the others need a device in the address, since the front-end's resets of
    // the controller's own LUN name none.
    const bool has_device = names_device(m.address);
    const u32 device = has_device ? extract_drive_from_lun_address(m.address) : selector;
    switch (m.type) {
    case RESET_CONTROLLER:
        return TM_DONE; // taken by the caller
    case RESET_BUS:
        return MsgReq_ScsiReset(m, selector);
    case RESET_TARGET:
        if (!has_device) {
            UART_Print("FAILED: vScsiReset: RESET_TARGET drive and LUN check\n");
            return refuse(m);
        }
        return reset_target(m, device);
    case RESET_LOGICAL_UNIT:
        if (!has_device)
            return refuse(m);
        return reset_logical_unit(m, device);
    case RESET_NEXUS:
        if (!has_device)
            return refuse(m);
        return reset_nexus(m, device);
    default:
        UART_Print("FAILED: vScsiReset: Bad reset type=%u\n", m.type);
        return refuse(m);
    }
}

// ---- Scans ----

bool scan_allowed()
{
    return (disable_hot_plug_events & HOT_PLUG_EVENTS_OFF) != 0 && (dual_domain_supported || !dual_domain_detected) &&
           (PALMGR.flags & MGR_TABLE_OVERFLOW) == 0;
}

void forget_drive_records()
{
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        drive_parameters& record = drive_params[drive];
        if (record.addnl_inq_data != nullptr)
            __mem_free(MEM_LPRAM, record.addnl_inq_data);
        vmk_Memset(&record, 0, sizeof(record));
        record.inquiry_data[0] = NO_DEVICE_INQUIRY;
        record.qdepth_limit = NO_QUEUE_LIMIT;
    }
}

void MsgReq_ScanAll()
{
    if (!scan_allowed())
        return;
    UART_Print("MsgReq_ScanAll: delay\n");
    OS_sleep(SCAN_DELAY_TICKS);
    PAL_MGR_Init(PALMGR_init);
    vmk_Memset(&sas_enclosure, 0, sizeof(sas_enclosure));
    forget_drive_records();
    UART_disable_timestamps();
    UART_Print("MsgReq_ScanAll: calling PAL_API_ScanDevices()\n");
    PAL_API_ScanDevices();
    get_discovered_device_info();
    initialize_sas_enclosures();
    xrram_desc* sector = nullptr;
    void* buffer = XRRAM_Alloc(1, &sector, 1);
    check_phy_DWORD_errors(buffer);
    display_discovered_device_info();
    check_phy_DWORD_errors(buffer);
    XRRAM_Free(sector);
    update_drive_leds(ALL_DRIVE_LEDS);
    sep_scan_flag = 1;
    UART_enable_timestamps();
}

u8 scan(message& m)
{
    switch (m.type) {
    case SCAN_ALL:
        MsgReq_ScanAll();
        return TM_DONE;
    case SCAN_BUS:
        UART_Print("MsgReq_ScanSpecifiedBus NOT IMPLEMENTED YET\n");
        return TM_INVALID;
    case SCAN_TARGET:
        UART_Print("MsgReq_ScanTarget NOT IMPLEMENTED YET\n");
        return TM_INVALID;
    case SCAN_LUN:
        UART_Print("MsgReq_ScanLun NOT IMPLEMENTED YET\n");
        return TM_INVALID;
    default:
        return TM_INVALID;
    }
}

// ---- Task management ----

u64 tag_of(const logical_request& request)
{
    u64 tag = 0;
    vmk_Memcpy(&tag, request.cdb + TAG_OFFSET, sizeof(tag));
    return tag;
}

u64 tag_mask()
{
    if ((support_word() & TMS_MASKED_TAGS) == 0)
        return ~u64{0};
    const u64 masked = u64{ciss_cfg_tbl.task_tag_mask[1]} << 32 | ciss_cfg_tbl.task_tag_mask[0];
    return ~masked;
}

// The host command to the device whose tag matches, among those out on the drives.
physical_request* find_task(u32 device, u64 tag, u64 mask)
{
    const section_guard guard;
    for (physical_request* request = IoPathVars.outstanding_physicals; request != nullptr;
         request = request->next_outst) {
        const logical_request* logical = request->logical;
        if (request->actual_drive != device || logical == nullptr || logical->parent == nullptr ||
            (logical->request_type & REQ_HOST_COMMAND) == 0)
            continue;
        if ((logical->parent->command->Tag & mask) == (tag & mask))
            return request;
    }
    return nullptr;
}

// The outcome of a query once the back-end has cleared its pending flag.
u8 query_outcome(u32 device, u32 pending, const u8* response)
{
    if (!wait_for_flag_clear(device, pending))
        return TM_TIMED_OUT;
    return response[0] == 0 ? TM_DONE : TM_DEVICE_STATUS;
}

u8 query_task(u32 device, u32 path, const physical_request& task)
{
    physical_request& request = const_cast<physical_request&>(task);
    u8 response[2] = {};
    const u32 result = PAL_API_QueryTask(device, path, 0, request.pal, response);
    if (result != PAL_OK) {
        UART_Print("PAL_API_QueryTask returned UNSUCCESSFUL\n");
        return TM_INVALID;
    }
    return query_outcome(device, DEV_QUERY_TASK_PENDING, response);
}

u8 tagged_function(message& m, u32 device, u32 path)
{
    const u64 mask = tag_mask();
    const u64 tag = tag_of(m.request);
    if ((tag & mask) == 0)
        return TM_INVALID;
    physical_request* task = find_task(device, tag, mask);
    if (task == nullptr) {
        UART_Print(m.type == TMF_QUERY_TASK ? "Tag not found D%03u\n" : "TAG not match D%03u! :", device);
        return TM_DONE;
    }
    if (m.type == TMF_QUERY_TASK)
        return query_task(device, path, *task);
    return PAL_API_AbortTask(device, path, 0, &task->pal) == PAL_OK ? TM_DONE : TM_NOT_ABORTED;
}

u32 offered_functions(u32 device, u8 lun)
{
    u32 offered = support_word();
    const bool full_device = drive_params[device].non_disk_device_present ||
                             (drive_params[device].drive_present && pal_device(device).DevType == DEV_SAS && lun == 0);
    if (!full_device)
        offered &= ~TMS_ONLY_FOR_SOME_DEVICES;
    return offered;
}

u8 task_management(message& m)
{
    const u32 device = extract_drive_from_lun_address(m.address);
    const u8 lun = m.address.device_lun;
    u32 path = DEFAULT_PATH;
    if (m.address.path & LUN_PATH_SELECTED) {
        if (m.address.path & LUN_PATH_INVALID)
            return TM_INVALID;
        path = m.address.path & LUN_PATH_MASK;
    }
    if (!names_device(m.address) || !present(device))
        return TM_INVALID;
    const u32 offered = offered_functions(device, lun);
    if ((offered & TMS_VALID) == 0)
        return TM_INVALID;
    if (m.type > TMF_LAST) {
        sob_alert("FAILED: Illegal TMF Type=0x%X\n", m.type);
        return TM_INVALID;
    }
    u8 response[2] = {};
    switch (m.type) {
    case TMF_ABORT_TASK_SET:
        if ((offered & TMS_ABORT_TASK_SET) == 0)
            return TM_INVALID;
        return PAL_API_AbortTaskSet(device, path, lun) == PAL_OK ? TM_DONE : TM_TASK_SET_FAILED;
    case TMF_CLEAR_ACA:
        if (offered & TMS_CLEAR_ACA)
            UART_Print("FAILED: CLEAR ACA not implemented\n");
        return TM_INVALID;
    case TMF_CLEAR_TASK_SET:
        if ((offered & TMS_CLEAR_TASK_SET) == 0)
            return TM_INVALID;
        return PAL_API_ClearTaskSet(device, path, lun) == PAL_OK ? TM_DONE : TM_TASK_SET_FAILED;
    case TMF_QUERY_TASK:
    case TMF_ABORT_TASK:
        if ((offered & (m.type == TMF_QUERY_TASK ? TMS_QUERY_TASK : TMS_ABORT_TASK)) == 0)
            return TM_INVALID;
        return tagged_function(m, device, path);
    case TMF_QUERY_TASK_SET:
        if ((offered & TMS_QUERY_TASK_SET) == 0)
            return TM_INVALID;
        if (PAL_API_QueryTaskSet(device, path, lun, response) != PAL_OK) {
            UART_Print("PAL_API_QueryTaskSet returned UNSUCCESSFUL\n");
            return TM_INVALID;
        }
        return query_outcome(device, DEV_QUERY_TASK_SET_PENDING, response);
    case TMF_QUERY_ASYNC_EVENT: {
        if ((offered & TMS_QUERY_ASYNC_EVENT) == 0)
            return TM_INVALID;
        ciss_error_info& info = error_info_of(m.request);
        const u32 result = PAL_API_QueryAsyncEvent(device, path, lun, response, info.SenseInfo);
        info.SenseLen = SENSE_LENGTH_OF_ASYNC_EVENT;
        if (result != PAL_OK) {
            UART_Print("PAL_API_QueryAsyncEvent returned UNSUCCESSFUL\n");
            return TM_INVALID;
        }
        return query_outcome(device, DEV_QUERY_ASYNC_PENDING, response);
    }
    default:
        sob_alert("FAILED: Illegal TMF Type=0x%X\n", m.type);
        return TM_INVALID;
    }
}

u8 run(message& m)
{
    if (names_unit(m.address)) {
        if (m.opcode == MSG_RESET && m.type == RESET_LOGICAL_UNIT)
            return reset_unit(m);
        return TM_INVALID;
    }
    switch (m.opcode) {
    case MSG_TASK_MANAGEMENT:
        return task_management(m);
    case MSG_RESET:
        return reset(m);
    case MSG_SCAN:
        return scan(m);
    case MSG_NO_OP:
        scsi_no_op(m.request);
        return TM_DONE;
    default:
        return TM_INVALID;
    }
}

} // namespace

command_result bmic_MessageRequest(logical_request& request)
{
    if ((request.request_type & REQ_MESSAGE) == 0 || request.parent == nullptr)
        return finish_command(request, REQUEST_INVALID);
    listbuff& envelope = *request.parent;
    message m{request, request.cdb[0], request.cdb[1], envelope.command->LunAddrBytes};
    if (!names_unit(m.address) && m.opcode == MSG_RESET && m.type == RESET_CONTROLLER)
        return bmic_reset_command(request);
    const u8 status = run(m);
    if (status == TM_ANSWERED)
        return COMMAND_COMPLETE;
    if (status == TM_DONE) {
        envelope.error_info.CommandStatus = CISS_SUCCESS;
        return COMMAND_COMPLETE;
    }
    UART_Print("Failed Message Request: Opcode=0x%02X Message_type=0x%02X status=0x%02X\n", m.opcode, m.type, status);
    BuildInvalidCmdInfo("Message Request failed", envelope, MESSAGE_FIELD_OFFSET, MESSAGE_FIELD_SIZE, m.opcode);
    envelope.error_info.CommandStatus = status;
    return COMMAND_COMPLETE;
}
