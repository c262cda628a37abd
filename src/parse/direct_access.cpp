// Each host command here becomes at most one physical request, whose data moves straight to or from the host's buffers.
#include "parse/direct_access.h"

#include "bkgnd/rpi.h"
#include "ciss/config_table.h"
#include "core/drive_params.h"
#include "core/elevator.h"
#include "core/host_copy.h"
#include "core/scatter_gather.h"
#include "core/send.h"
#include "core/spin_up.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "os/section.h"
#include "pal/manager.h"
#include "pal/task_management.h"
#include "parse/addressing.h"
#include "parse/sense.h"
#include "platform/string.h"
#include "resource/io_path.h"
#include "ris/queries.h"
#include "scsi/command_table.h"
#include "util/bits.h"
#include "wire/bmic_device.h"
#include "wire/smp.h"

namespace {

constexpr u32 LONG_TRANSFER_BLOCKS = 1024;
constexpr u32 SHORT_TRANSFER_SECONDS = 20;
constexpr u32 LONG_TRANSFER_SECONDS = 60;

// In TimeoutScaleMode, what a time-out has above this counts hours.
constexpr u32 LAST_TIMEOUT_IN_SECONDS = 64799;
constexpr u32 SECONDS_IN_AN_HOUR = 3600;

constexpr u8 DEFAULT_CDB_LENGTH = 6;

struct ata_pass_through_start {
    u8 opcode;
    u8 protocol;
    u8 transfer;
};
constexpr u8 ATA_TRANSFER_FROM_DEVICE = 0x08;

physical_request& new_pass_through(logical_request& logical, u32 device)
{
    logical.physical_count = 1;
    physical_request& request = new_physical_request(
        {.originator_code = ORIG_PASS_THROUGH, .logical = &logical, .actual_drive = static_cast<u16>(device)});
    request.path = pal_device(device).active_path;
    request.transfer.host_sg_flags = SG_ALL_BUS_ADDRESSES;
    return request;
}

command_result send(physical_request& request)
{
    if (drive_params[request.actual_drive].isDriveSpunDown && request.cdb[0] != SCSI_START_STOP_UNIT)
        RequestDriveSpinUpOrDown(request.actual_drive, SPIN_UP, nullptr, nullptr);
    const section_guard guard;
    queue_elevator_request(request);
    return COMMAND_PENDING;
}

// ---- Whom a pass-through is for ----

bool is_smp_pass_through(const logical_request& request)
{
    return request.command == BMIC_CSMI_PASS_THRU &&
           (request.block == CSMI_SMP_PASS_THROUGH || request.block == CSMI_SMP_PASS_THROUGH_LONG);
}

// Both the frame and the response must lie inside the host's first element, which is all that the adapter is given.
bool read_smp_buffer(logical_request& request, csmi_smp_start& smp)
{
    const u64 size = sg_byte_count(request);
    if (size < CSMI_HEADER_SIZE) {
        UART_Print("WARNING: CSMI buffer size requested not as large as expected (%u, %u)\n", CSMI_HEADER_SIZE,
                   static_cast<u32>(size));
    }
    if (request.sg_count == 0 || request.sg[0].address == SG_BIT_BUCKET ||
        request.sg[0].length < sizeof(csmi_smp_buffer))
        return false;
    copy_from_host(request, &smp, sizeof(smp));
    return smp.request_length <= offsetof(csmi_smp_buffer, response) - offsetof(csmi_smp_start, request);
}

bool address_smp_destination(const csmi_smp_start& smp, ciss_lun_address& address)
{
    for (u16 device = 0; device < NO_DEVICE; device++) {
        if (pal_device(device).active().sas_address.get() == smp.destination.get()) {
            set_lun_address(address, device);
            return true;
        }
    }
    return false;
}

bool names_a_device(const ciss_lun_address& address)
{
    return address.unit == 0 && (address.mode == LUN_MODE_PERIPHERAL || address.mode == LUN_MODE_MASKED_PERIPHERAL) &&
           !(address.device_high & LUN_MODE_MASK) && extract_drive_from_lun_address(address) < MAX_DRIVES;
}

u8 path_of(const ciss_lun_address& address, const PALDeviceInfo& device)
{
    return address.path & LUN_PATH_SELECTED ? address.path & LUN_PATH_MASK : device.active_path;
}

// A drive that the firmware has not brought up is still reachable in the modes that leave drives to the host.
bool exposed_without_bring_up(const PALDeviceInfo& device)
{
    return local_nvram_contents.nvram_flags & NVRAM_FLAGS_DRIVES_EXPOSED && device.is_sas_or_sata() &&
           !(device.DevState & DEV_STATE_GONE);
}

// The drive's queue sends a request to a device that is there and ends one for a device that has gone; at a position
// that no device took since start, nothing would ever answer it.
bool nothing_would_answer(u32 index)
{
    const PALDeviceInfo& device = pal_device(index);
    return !device.present && (device.DevState & (DEV_STATE_GONE | DEV_STATE_OUT_OF_SERVICE)) == 0;
}

// Where it answers false, it may have left sense data.
bool may_reach(logical_request& request, const ciss_lun_address& address, bool smp)
{
    const u32 index = extract_drive_from_lun_address(address);
    const PALDeviceInfo& device = pal_device(index);
    const drive_parameters& drive = drive_params[index];
    if (device.DevType == DEV_SGPIO)
        return false;

    if (!drive.drive_present && !drive.non_disk_device_present) {
        if (exposed_without_bring_up(device))
            return path_of(address, device) < MAX_PATHS;
        refuse_command(request, SENSE_ILLEGAL_REQUEST, ASC_UNIT_NOT_SUPPORTED);
        return false;
    }
    if (drive.drive_present ? smp : device.is_expander() && !smp)
        return false;
    const u8 path = path_of(address, device);
    return !(address.path & LUN_PATH_SELECTED) || (path < MAX_PATHS && device.has_path(path));
}

// ---- What it carries ----

u32 timeout_seconds(u16 asked)
{
    if (asked == 0)
        return TIMEOUT_NEVER;
    if (TimeoutScaleMode && asked > LAST_TIMEOUT_IN_SECONDS)
        return (asked - LAST_TIMEOUT_IN_SECONDS) * SECONDS_IN_AN_HOUR;
    return asked;
}

bool sends_data(const physical_request& request)
{
    const u8 opcode = request.cdb[0];
    if (drive_params[request.actual_drive].inquiry().peripheral == TYPE_OPTICAL &&
        scsi_opcode_is_atapi_data_out(opcode))
        return true;
    if (opcode == SCSI_ATA_PASS_THROUGH_12 || opcode == SCSI_ATA_PASS_THROUGH_16)
        return !(view_as<ata_pass_through_start>(request.cdb).transfer & ATA_TRANSFER_FROM_DEVICE);
    return scsi_opcode_to_data_direction(opcode) == DIRECTION_FROM_HOST;
}

void describe_smp_frame(physical_request& request, u32 frame_length)
{
    physical_transfer& transfer = request.transfer;
    const u64 host = request.logical->sg[0].address;
    const sg_element response{host + offsetof(csmi_smp_buffer, response), sizeof(csmi_smp_buffer::response), 0};

    request.request_type = PHYSICAL_SMP;
    if (pal_device(request.actual_drive).DevFlags & DEV_FLAG_EXPANDER) {
        transfer.set_single_element(host + offsetof(csmi_smp_start, request), frame_length);
        transfer.sg[transfer.sg_count++] = response;
        transfer.bytes_to_transfer += response.length;
        request.cdb_length = static_cast<u8>(frame_length);
    } else {
        transfer.set_single_element(response.address, response.length);
        request.cdb_length = static_cast<u8>(min(frame_length, SCSI_CDB_SIZE));
    }
}

bool has_bit_bucket(const logical_request& request)
{
    for (u32 i = 0; i < request.sg_count; i++) {
        if (request.sg[i].address == SG_BIT_BUCKET)
            return true;
    }
    return false;
}

// Only build_sg knows how much the bit bucket takes at a time.
void describe_scsi_command(physical_request& request, u32 given_length)
{
    const logical_request& logical = *request.logical;
    request.cdb_length = scsi_opcode_to_CDB_length(request.cdb[0]);
    if (request.cdb_length == 0)
        request.cdb_length =
            nvram_dumb_hba_mode() ? static_cast<u8>(min(given_length, SCSI_CDB_SIZE)) : DEFAULT_CDB_LENGTH;

    request.transfer.bytes_to_transfer = static_cast<u32>(sg_byte_count(logical));
    if (logical.sg_count > INLINE_SG_ELEMENTS || has_bit_bucket(logical)) {
        build_sg(request, SG_NO_FIRST_STRIP, SG_NO_STRIP, 0);
    } else {
        vmk_Memcpy(request.transfer.sg, logical.sg, logical.sg_count * sizeof(sg_element));
        request.transfer.sg_count = logical.sg_count;
    }
}

queue_type queue_type_of(const logical_request& request, u32 device)
{
    if (request.task_attribute == CISS_ATTRIBUTE_HEAD_OF_QUEUE)
        return RPI_undergoing_in_drive(device) ? Q_SIMPLE : Q_HEAD_OF_QUEUE;
    return request.task_attribute == CISS_ATTRIBUTE_ORDERED ? Q_ORDERED : Q_SIMPLE;
}

// `cdb` has SCSI_CDB_SIZE bytes, whatever `length` says.
command_result pass_through(logical_request& logical, const u8* cdb, u32 length, bool smp)
{
    const CommandList_struct& command = *logical.parent->command;
    const ciss_lun_address& address = command.LunAddrBytes;
    if (!names_a_device(address) || !may_reach(logical, address, smp))
        return finish_command(logical, REQUEST_INVALID);

    const u32 device = extract_drive_from_lun_address(address);
    IoPathVars.host_io_seen = true;
    physical_request& request = new_pass_through(logical, device);
    request.scsi_lun = address.device_lun;
    request.path = path_of(address, pal_device(device));
    request.timeout_value = timeout_seconds(command.Timeout);
    request.q_type = queue_type_of(logical, device);
    vmk_Memcpy(request.cdb, cdb, sizeof(request.cdb));
    request.transfer.flags = sends_data(request) ? TRANSFER_OUT : TRANSFER_IN;

    if (smp && cdb[0] == SMP_REQUEST_FRAME && pal_device(device).is_expander())
        describe_smp_frame(request, length);
    else
        describe_scsi_command(request, length);
    return send(request);
}

bool can_be_reset(u32 device)
{
    return device < MAX_DRIVES &&
           (drive_params[device].drive_present || drive_params[device].non_disk_device_present) &&
           pal_device(device).DevFlags & DEV_FLAG_TARGET;
}

} // namespace

command_result direct_scsi_access(logical_request& request)
{
    const u32 drive = request.unit & ~BMIC_UNIT_IS_DRIVE;
    if (drive >= MAX_DRIVES || (configured(drive) && !(IoPathVars.diags_options & DIAG_ACCESS_CONFIGURED_DRIVES)))
        return finish_command(request, REQUEST_INVALID);
    if (nothing_would_answer(drive))
        return refuse_command(request, SENSE_ILLEGAL_REQUEST, ASC_UNIT_NOT_SUPPORTED);

    physical_request& physical = new_pass_through(request, drive);
    build_cdb(request.command, physical, request.block, request.block_count, 0);
    physical.block = request.block;
    physical.timeout_value =
        request.block_count < LONG_TRANSFER_BLOCKS ? SHORT_TRANSFER_SECONDS : LONG_TRANSFER_SECONDS;

    const u32 bytes = request.block_count * SECTOR_SIZE;
    if (request.sg_count == 1 && request.sg[0].address != SG_BIT_BUCKET) {
        physical.transfer.set_single_element(request.sg[0].address, bytes);
    } else {
        physical.transfer.bytes_to_transfer = bytes;
        build_sg(physical, SG_NO_FIRST_STRIP, SG_NO_STRIP, 0);
    }
    return send(physical);
}

command_result bmic_CissScsiMapper(logical_request& request)
{
    if (request.parent == nullptr)
        return finish_command(request, REQUEST_INVALID);
    CommandList_struct& command = *request.parent->command;
    if (!is_smp_pass_through(request))
        return pass_through(request, request.cdb, command.CDBLen, false);

    csmi_smp_start smp{};
    if (!read_smp_buffer(request, smp) || !address_smp_destination(smp, command.LunAddrBytes))
        return finish_command(request, REQUEST_INVALID);
    return pass_through(request, smp.request, smp.request_length, true);
}

command_result bmic_reset_device(logical_request& request)
{
    reset_device_parameter parameter{};
    if (sg_byte_count(request) < offsetof(reset_device_parameter, reserved))
        return finish_command(request, REQUEST_INVALID);
    copy_from_host(request, &parameter, sizeof(parameter));

    bool failed = false;
    if (parameter.device == RESET_ALL_DEVICES) {
        UART_Print("Adapter %u bus reset on SCSI_RESET_DEVICE\n", parameter.adapter);
        failed = parameter.adapter >= PALMGR.PALRootCount || PAL_API_ResetAllPorts(parameter.adapter) != 0;
    } else if (can_be_reset(parameter.device)) {
        IoPathVars.host_io_seen = true;
        const section_guard guard;
        failed = PAL_API_ResetDevice(parameter.device, pal_device(parameter.device).active_path) != 0;
    } else {
        return finish_command(request, REQUEST_INVALID);
    }
    return finish_command(request, failed ? REQUEST_FAILED : REQUEST_GOOD);
}
