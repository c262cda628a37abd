// A device's identity in three INQUIRY answers. One that fails leaves zeros, and the reason in its header.
#include "parse/tape.h"

#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/host_copy.h"
#include "core/internal_command.h"
#include "log/lockup.h"
#include "pal/manager.h"
#include "parse/addressing.h"
#include "parse/sense.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "util/bits.h"
#include "wire/bmic_device.h"
#include "wire/scsi_pages.h"

namespace {

constexpr u8 STANDARD_INQUIRY = 0;
constexpr u8 VPD_MAKERS_PAGE = 0xCC;

struct device_identity {
    tape_standard_query standard;
    tape_serial_query serial;
    tape_vendor_query vendor;
};

device_identity* spl_inq_struct_ptr[MAX_DRIVES];

tape_query_header failure_of(const physical_request& request)
{
    const fixed_sense_data& sense = request.iop_sense.fixed;
    return {request.iop_error, request.iop_scsi_status, sense.asc, sense.key, sense.information.get(), 0, sense.ascq};
}

template <u32 Size>
void ask(u32 device, u8 page, tape_query<Size>& query, physical_request& request, void* buffer)
{
    query = {};
    // A short answer must not leave what the buffer held before for the host to read.
    vmk_Memset(buffer, 0, Size);

    logical_request& logical = alloc_logical_request();
    logical.physical_count = 1;
    request.request_type = PHYSICAL_SCSI;
    internal_cmd command{.opcode = SCSI_INQUIRY,
                         .drive = static_cast<u16>(device),
                         .param = page,
                         .wait = true,
                         .buffer = buffer,
                         .length = Size,
                         .logical = &logical,
                         .physical = &request};
    const u8 status = internal_command(command);

    if (request_succeeded(status))
        vmk_Memcpy(query.data, buffer, Size);
    if (status != REQUEST_GOOD && request.iop_error != IOP_OK)
        query.header = failure_of(request);
    free_logical_request(logical);
}

void identify(u32 device, device_identity& identity, physical_request& request, void* buffer)
{
    ask(device, STANDARD_INQUIRY, identity.standard, request, buffer);
    ask(device, VPD_SERIAL_NUMBER, identity.serial, request, buffer);
    ask(device, VPD_MAKERS_PAGE, identity.vendor, request, buffer);
}

void xfer_spl_inq_int_to_ext_format(const device_identity& identity, tape_inquiry_reply& reply)
{
    reply = {};
    reply.format = TAPE_INQUIRY_FORMAT;
    reply.standard = identity.standard;
    reply.serial = identity.serial;
    reply.vendor = identity.vendor;
}

bool has_identity(u32 device)
{
    if (drive_params[device].drive_present)
        return true;
    const PALDeviceInfo& info = pal_device(device);
    return drive_params[device].non_disk_device_present && !info.is_management() && info.DevType != DEV_SGPIO;
}

void build_reply(u32 device, tape_inquiry_reply& reply)
{
    physical_request& request = alloc_physical_request();
    xrram_desc* sector = nullptr;
    u8* buffer = XRRAM_Alloc(1, &sector, 1);

    if (tape_drive_present(device)) {
        if (pdd[device].outstanding == 0)
            get_tape_drive_params(device, request, buffer);
        if (spl_inq_struct_ptr[device] == nullptr)
            LOCKUP(LU_TAPE_PARAMS_DONT_EXIST);
        xfer_spl_inq_int_to_ext_format(*spl_inq_struct_ptr[device], reply);
    } else {
        device_identity identity;
        identify(device, identity, request, buffer);
        xfer_spl_inq_int_to_ext_format(identity, reply);
    }
    XRRAM_Free(sector);
    free_physical_request(request);
}

// The sense goes with the reply, if any: `reply_follows` keeps the residual for what the reply moves.
void answer_with_sense(logical_request& request, u8 key, u8 asc, bool reply_follows)
{
    if (reply_follows && request.parent != nullptr)
        set_check_condition(request.parent->error_info, key, asc);
    else
        refuse_command(request, key, asc);
    request.status = REQUEST_RECOVERED;
}

} // namespace

bool tape_drive_present(u32 device)
{
    return drive_params[device].non_disk_device_present && drive_params[device].inquiry().peripheral == TYPE_TAPE;
}

// The record is written only when all answers are in: the device can fail, and lose its record, while it is asked.
void get_tape_drive_params(u32 device, physical_request& request, void* buffer)
{
    device_identity identity;
    identify(device, identity, request, buffer);
    if (spl_inq_struct_ptr[device] == nullptr)
        spl_inq_struct_ptr[device] = mem_alloc_zeroed<device_identity>(MEM_LPRAM, MEM_WAIT);
    *spl_inq_struct_ptr[device] = identity;

    const u8* page = identity.serial.data;
    const u8 length = static_cast<u8>(view_as<vpd_header>(page).length);
    static_assert(sizeof(identity.serial.data) == sizeof(vpd_header) + DRIVE_SERIAL_SIZE);
    vmk_Memcpy(drive_params[device].serial_number, page + sizeof(vpd_header), min<u32>(length, DRIVE_SERIAL_SIZE));
}

void clear_tape_drive_params(u32 device)
{
    device_identity* identity = spl_inq_struct_ptr[device];
    spl_inq_struct_ptr[device] = nullptr;
    drive_params[device].non_disk_device_present = false;
    if (identity != nullptr)
        __mem_free(MEM_LPRAM, identity);
}

command_result bmic_tape_special_inquiry(logical_request& request)
{
    const u32 device = extract_drive_from_block(request);
    if (device >= MAX_DRIVES)
        return finish_command(request, REQUEST_INVALID);
    if (!has_identity(device)) {
        answer_with_sense(request, SENSE_ILLEGAL_REQUEST, ASC_MEDIUM_NOT_PRESENT, false);
        return COMMAND_COMPLETE;
    }

    auto* reply = mem_alloc_zeroed<tape_inquiry_reply>(MEM_LPRAM, MEM_WAIT);
    if (drive_params[device].inquiry().peripheral == TYPE_ARRAY_CONTROLLER)
        answer_with_sense(request, SENSE_RECOVERED_ERROR, ASC_UNIT_NOT_SUPPORTED, true);
    else
        build_reply(device, *reply);
    copy_to_host(request, reply, sizeof(*reply));
    __mem_free(MEM_LPRAM, reply);
    return COMMAND_COMPLETE;
}
