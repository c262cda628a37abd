// The CSMI pass-through: the controller's phys and what is attached to them, a phy's link errors and the signature of
// a SATA drive on a phy are answered here; an SMP frame goes on to its device.
//
// The controller works on a zeroed copy of the function's record, filled with what the host sent of it, and gives back
// no more than the host sent.
#include "wire/csmi.h"

#include "bmic/maintenance.h"
#include "core/drive_params.h"
#include "core/host_copy.h"
#include "log/log.h"
#include "pal/api.h"
#include "pal/manager.h"
#include "parse/direct_access.h"
#include "parse/sense.h"
#include "platform/string.h"
#include "resource/listbuff.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "util/bits.h"
#include "wire/bmic_device.h"

#include <bit>

namespace {

struct csmi_function {
    u32 code; // the small form
    u32 size; // of its record
};

// The small code of a control code, or 0 for one that is not known.
u32 small_code(u64 code)
{
    if (code >= CSMI_GET_PHY_INFO && code <= CSMI_GET_SATA_SIGNATURE)
        return static_cast<u32>(code);
    if (code >= CSMI_LONG_GET_PHY_INFO && code <= CSMI_LONG_STP_PASSTHRU)
        return static_cast<u32>(code - CSMI_LONG_GET_PHY_INFO + CSMI_GET_PHY_INFO);
    return code == CSMI_LONG_GET_SATA_SIGNATURE ? u32{CSMI_GET_SATA_SIGNATURE} : 0;
}

u32 record_size(u32 code)
{
    switch (code) {
    case CSMI_GET_PHY_INFO:
        return sizeof(csmi_phy_info_buffer);
    case CSMI_GET_LINK_ERRORS:
        return sizeof(csmi_link_errors_buffer);
    case CSMI_GET_SATA_SIGNATURE:
        return sizeof(csmi_sata_signature_buffer);
    default:
        return sizeof(csmi_header);
    }
}

u32 phy_count()
{
    return min<u32>(PALMGR.phy_count, CSMI_MAX_PHYS);
}

// ---- GET_PHY_INFO ----

// The end device or expander directly on controller phy `phy`, or NO_DEVICE.
u32 attached_to(u32 phy)
{
    for (u32 device = 0; device < MAX_DRIVES; device++) {
        const PALDeviceInfo& info = pal_device(device);
        const device_path& path = info.active();
        if (info.present && path.hops == 1 && has_bit(path.CtlrPhyMap, phy))
            return device;
    }
    return NO_DEVICE;
}

// The device's phy that stands at the same rank among its phys on the path as `phy` among the controller's.
u8 matching_phy(const device_path& path, u32 phy)
{
    u32 rank = static_cast<u32>(std::popcount(path.CtlrPhyMap & (bit(phy) - 1)));
    for (u32 own = 0; own < MAX_DEVICE_PHYS; own++) {
        if (path.own_phys.has(own) && rank-- == 0)
            return static_cast<u8>(own);
    }
    return 0;
}

void store_address(u8* to, u64 address)
{
    vmk_Memcpy(to, &address, sizeof(address));
}

void describe_attached(csmi_identify& attached, u32 phy)
{
    const u32 device = attached_to(phy);
    if (device == NO_DEVICE)
        return;
    const PALDeviceInfo& info = pal_device(device);
    const device_path& path = info.active();
    switch (info.DevType) {
    case DEV_SAS:
        attached.device_type = CSMI_END_DEVICE;
        attached.target_protocols = CSMI_PROTOCOL_SSP;
        attached.phy_identifier = matching_phy(path, phy);
        break;
    case DEV_SATA:
        attached.device_type = CSMI_END_DEVICE;
        attached.target_protocols = CSMI_PROTOCOL_SATA | CSMI_PROTOCOL_STP;
        break;
    case DEV_EXPANDER:
        attached.device_type = CSMI_EXPANDER_DEVICE;
        attached.target_protocols = CSMI_PROTOCOL_SMP;
        attached.phy_identifier = matching_phy(path, phy);
        break;
    default:
        return;
    }
    vmk_Memcpy(attached.sas_address, &path.sas_address, sizeof(attached.sas_address));
}

void get_phy_info(csmi_phy_info_buffer& buffer)
{
    const PALRoot* root = pal_root(0);
    const u8 lowest = root != nullptr ? root->min_link_rate : 0;
    const u8 highest = root != nullptr ? root->max_link_rate : 0;
    u64 own_address = 0;
    vmk_Memcpy(&own_address, &wwid_number, sizeof(own_address));

    const u32 count = phy_count();
    buffer.bNumberOfPhys = static_cast<u8>(count);
    for (u32 phy = 0; phy < count; phy++) {
        csmi_phy_entity& entity = buffer.phy[phy];
        entity.identify.device_type = CSMI_END_DEVICE;
        entity.identify.initiator_protocols = CSMI_PROTOCOL_ALL_INITIATOR;
        store_address(entity.identify.sas_address, own_address + phy / PHYS_PER_ADAPTER);
        entity.identify.phy_identifier = static_cast<u8>(phy);
        entity.negotiated_link_rate = phy < PHYS_PER_ADAPTER ? PALMGR.link_rate[phy] : 0;
        entity.minimum_link_rate = static_cast<u8>(lowest << 4 | lowest);
        entity.maximum_link_rate = static_cast<u8>(highest << 4 | highest);
        entity.auto_discover = CSMI_AUTO_DISCOVER_DONE;
        describe_attached(entity.attached, phy);
    }
    // Phys that lead to the same address form one port, named after its first phy.
    for (u32 phy = 1; phy < count; phy++) {
        const u8* address = buffer.phy[phy].attached.sas_address;
        const u8* previous = buffer.phy[phy - 1].attached.sas_address;
        const u8 zero[8] = {};
        const bool alone = vmk_Memcmp(address, zero, sizeof(zero)) == 0 || vmk_Memcmp(address, previous, 8) != 0;
        buffer.phy[phy].port_identifier = alone ? static_cast<u8>(phy) : buffer.phy[phy - 1].port_identifier;
    }
    buffer.header.ReturnCode = CSMI_RETURN_GOOD;
}

// ---- GET_LINK_ERRORS ----

void get_link_errors(csmi_link_errors_buffer& buffer)
{
    const u8 phy = buffer.errors.phy_identifier;
    if (phy >= phy_count()) {
        buffer.header.ReturnCode = CSMI_RETURN_PHY_DOES_NOT_EXIST;
        return;
    }
    const PALRoot* root = pal_root(phy / PHYS_PER_ADAPTER);
    if (has_bit(PALMGR.active_phys, phy) && root != nullptr && root->ops.CSMIGetLinkErrors != nullptr) {
        logical_request& logical = alloc_logical_request();
        physical_request& physical = alloc_physical_request();
        physical.logical = &logical;
        physical.bus_id = static_cast<u8>(phy / PHYS_PER_ADAPTER);
        physical.phy = static_cast<u8>(phy % PHYS_PER_ADAPTER);
        root->ops.CSMIGetLinkErrors(physical, &buffer.errors);
        free_physical_request(physical);
        free_logical_request(logical);
    } else {
        buffer.errors = {};
        buffer.errors.phy_identifier = phy;
    }
    buffer.header.ReturnCode = CSMI_RETURN_GOOD;
}

// ---- GET_SATA_SIGNATURE ----

constexpr u32 LAST_SATA_POSITION = 29;

void get_sata_signature(csmi_sata_signature_buffer& buffer)
{
    const u8 phy = buffer.bPhyIdentifier;
    if (phy >= phy_count()) {
        buffer.header.ReturnCode = CSMI_RETURN_PHY_DOES_NOT_EXIST;
        return;
    }
    for (u32 drive = 0; drive <= LAST_SATA_POSITION; drive++) {
        const PALDeviceInfo& info = pal_device(drive);
        if (!drive_params[drive].drive_present || (info.DevFlags & DEV_FLAG_DIRECT) == 0 || info.DevType != DEV_SATA ||
            !has_bit(info.active().CtlrPhyMap, phy))
            continue;
        vmk_Memcpy(buffer.signature_fis, info.identity, sizeof(buffer.signature_fis));
        buffer.header.ReturnCode =
            buffer.signature_fis[0] == FIS_TYPE_DEVICE_TO_HOST ? CSMI_RETURN_GOOD : CSMI_RETURN_NO_SATA_SIGNATURE;
        return;
    }
    buffer.header.ReturnCode = CSMI_RETURN_NO_SATA_DEVICE;
}

void answer(u32 code, u64 control_code, u8* buffer)
{
    auto& header = view_as<csmi_header>(buffer);
    switch (code) {
    case CSMI_GET_PHY_INFO:
        return get_phy_info(view_as<csmi_phy_info_buffer>(buffer));
    case CSMI_SET_PHY_INFO:
        UART_Print("CC_CSMI_SAS_SET_PHY_INFO trapped\n");
        return;
    case CSMI_GET_LINK_ERRORS:
        return get_link_errors(view_as<csmi_link_errors_buffer>(buffer));
    case CSMI_SSP_PASSTHRU:
        sob_alert("CC_CSMI_SAS_SSP_PASSTHRU not supported in 1st release\n");
        sob_alert("SSP passthru supported as standard SCSI passthru\n");
        return;
    case CSMI_STP_PASSTHRU:
        sob_alert("CC_CSMI_SAS_STP_PASSTHRU not currently supported, may eventually\n");
        return;
    case CSMI_GET_SATA_SIGNATURE:
        return get_sata_signature(view_as<csmi_sata_signature_buffer>(buffer));
    default:
        UART_Print("Unknown CSMI command: 0x%llx\n", static_cast<unsigned long long>(control_code));
        header.ReturnCode = CSMI_RETURN_INVALID_CODE;
        return;
    }
}

} // namespace

command_result bmic_csmi_pass_thru(logical_request& request)
{
    const u64 control_code = request.block;
    const u32 code = small_code(control_code);
    // The frame goes on to its device, whose answer, or refusal, is the command's.
    if (code == CSMI_SMP_PASS_THROUGH)
        return bmic_CissScsiMapper(request);

    const u32 structure = record_size(code);
    const u64 host_length = sg_byte_count(request);
    if (host_length < structure) {
        UART_Print("WARNING: CSMI buffer size requested not as large as expected (%u, %u)\n", structure,
                   static_cast<u32>(host_length));
    }
    // What the host sent beyond the record is neither read nor changed, so the copy holds the record alone.
    auto* buffer = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_WAIT, structure));
    vmk_Memset(buffer, 0, structure);
    const u32 moved = static_cast<u32>(min<u64>(host_length, structure));
    copy_from_host(request, buffer, moved);
    answer(code, control_code, buffer);
    copy_to_host(request, buffer, moved);
    __mem_free(MEM_SHRAM, buffer);

    request.status = REQUEST_GOOD;
    if (request.parent != nullptr) {
        ciss_error_info& info = request.parent->error_info;
        build_sense_data(info, IOP_STATUS_GOOD, 0, 0, 0);
        info.SenseLen = 0;
        info.CommandStatus = CISS_SUCCESS;
    }
    return COMMAND_COMPLETE;
}
