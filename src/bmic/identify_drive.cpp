// ID_PHYS_DRIVE: one device position as the management tools see it: identity, where it is cabled, what each of its
// phys leads to, and the drive's state.
//
// A position without a drive still answers, with status "not present": an expander there gets its identity, cabling
// and phys; any other device its state fields too.
#include "bkgnd/erase.h"
#include "bmic/identify.h"
#include "core/drive_params.h"
#include "core/host_copy.h"
#include "encl/cabling.h"
#include "encl/enclosure.h"
#include "hw/board.h"
#include "pal/manager.h"
#include "parse/addressing.h"
#include "parse/sense.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "resource/request_status.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "wire/bmic_identify.h"
#include "wire/limits.h"
#include "wire/ris.h"

namespace {

// The request status of a position that holds no drive; the host still gets the reply.
constexpr u8 DRIVE_NOT_PRESENT = REQUEST_RECOVERED;

constexpr u32 DRIVE_INQUIRY_VENDOR_SPECIFIC = 36;
constexpr u8 BAD_FIRMWARE = 0x01;
constexpr u8 SSD_GAS_GAUGE_0 = 0x01;
constexpr u8 SSD_GAS_GAUGE_1 = 0x02;
constexpr u32 SUPPORT_FLAGS_REPORTED = 0x03;
// Below this phy an expander's attached-device table names the device; from it on, the path's phy map does.
constexpr u32 ATTACHED_TABLE_PHYS = PHYS_PER_ADAPTER;

bool is_drive_type(u8 type)
{
    return type == DEV_SATA || type == DEV_SAS;
}

bool same_model(const drive_parameters& one, const drive_parameters& other)
{
    return vmk_Memcmp(one.inquiry().product, other.inquiry().product, sizeof(one.inquiry().product)) == 0;
}

// The first box-on-port number of a box, or 0 for a box that is no box.
u8 box_on_port_of(u8 box)
{
    return box < MAX_BOXES ? sas_enclosure[box].box_on_port : 0;
}

void fill_identity(u32 drive, identify_drive_reply& reply)
{
    const drive_parameters& record = drive_params[drive];
    const PALDeviceInfo& device = pal_device(drive);
    const inquiry_data& inquiry = record.inquiry();

    reply.drive_high = static_cast<u8>(drive / 16);
    reply.drive_low = static_cast<u8>(drive % 16);
    vmk_Memcpy(reply.vendor, inquiry.vendor, sizeof(inquiry.vendor));
    vmk_Memcpy(reply.model, inquiry.product, sizeof(inquiry.product));
    vmk_Memcpy(reply.serial_number, record.serial_number, sizeof(reply.serial_number));
    if (device.DevType == DEV_SATA)
        vmk_Memcpy(reply.firmware_revision, record.firmware_version, sizeof(record.firmware_version));
    else
        vmk_Memcpy(reply.firmware_revision, inquiry.revision, sizeof(inquiry.revision));
    reply.drive_type = device.DevType;
    vmk_Memcpy(reply.sas_address, &device.active().sas_address, sizeof(reply.sas_address));
    reply.controller_phy_map = device.active().CtlrPhyMap;
    reply.phy_count = device.phy_count;
    reply.box_index = record.box_index;
    reply.path_present_map = device.PathsPresent;
    reply.path_failure_map = device.PathsFailed;
    reply.active_path_number = device.active_path;
    reply.lun_cnt = record.lun_cnt;
    vmk_Memcpy(reply.min_fw, record.min_fw, sizeof(reply.min_fw));
    vmk_Memcpy(reply.vendor_specific_inquiry, record.inquiry_data + DRIVE_INQUIRY_VENDOR_SPECIFIC,
               sizeof(reply.vendor_specific_inquiry));
}

// The phy of the upstream expander that leads to the drive, or MAX_DEVICE_PHYS.
u32 expander_phy_to(u32 drive, u32 expander, const device_path& path)
{
    const PALDeviceInfo& upstream = pal_device(expander);
    for (u32 phy = 0; phy < min<u32>(upstream.phy_count, MAX_DEVICE_PHYS); phy++) {
        if (phy < ATTACHED_TABLE_PHYS ? upstream.phy_to_index[phy] == drive : path.parent_phys.has(phy))
            return phy;
    }
    return MAX_DEVICE_PHYS;
}

// A drive outside any box: named by the connector or the expander port it is cabled to.
void locate_cabled_device(u32 drive, identify_drive_reply& reply, u16& connector)
{
    const PALDeviceInfo& device = pal_device(drive);
    const device_path& path = device.active();
    const u32 upstream = path.parent;
    const bool has_upstream = upstream < MAX_DRIVES;
    const bool alternate_layout = has_upstream && (pal_extension(upstream).flags & EXP_SPLIT_CAPABLE) != 0 &&
                                  (pal_device(upstream).DevFlags & DEV_FLAG_ONBOARD) == 0;
    const u8 upstream_box_on_port = has_upstream ? box_on_port_of(drive_params[upstream].box_index) : 0;

    if (path.hops < 2 || !alternate_layout) {
        connector = device_path_connector_name(drive, device.active_path);
        if ((device.DevFlags & (DEV_FLAG_DIRECT | DEV_FLAG_BEHIND_ONBOARD)) == 0 && has_upstream)
            reply.phys_box_on_port = static_cast<u8>(upstream_box_on_port + 1);
        return;
    }
    const u32 phy = expander_phy_to(drive, upstream, path);
    connector = phy < MAX_DEVICE_PHYS ? pal_extension(upstream).connector_name[phy] : 0;
    reply.phys_box_on_port = static_cast<u8>(upstream_box_on_port + 1);
}

u16 first_internal_connector_of(u32 drive)
{
    for (u32 index = 0; index < min<u32>(PALMGR.internal_connector_count, MAX_CONNECTORS); index++) {
        if (has_bit(PALMGR.internal_connectors[index].phys, drive))
            return PALMGR.internal_connectors[index].name;
    }
    return 0;
}

void fill_location(u32 drive, identify_drive_reply& reply)
{
    const drive_parameters& record = drive_params[drive];
    const PALDeviceInfo& device = pal_device(drive);
    u16 connector = 0;
    reply.phys_bay_in_box = record.phys_bay_in_box;

    // NO_BOX lies beyond the table, so the bound also leaves out a drive in no box.
    if (record.box_index < count_of(sas_enclosure)) {
        connector = sas_enclosure[record.box_index].port_id;
        reply.phys_box_on_port = sas_enclosure[record.box_index].box_on_port;
    } else if (device.is_management() || device.DevType == DEV_SGPIO || device.DevType == DEV_SELF) {
        if (device.DevType == DEV_SES && board_is_blade_mezz())
            connector = connector_name(true, device.active().connector, 0);
    } else {
        if (record.drive_present || record.non_disk_device_present)
            locate_cabled_device(drive, reply, connector);
        else if (configured(drive) && drive < PALMGR.lowest_mgmt_device)
            connector = first_internal_connector_of(drive);
        else
            connector = IDENTIFY_NO_CONNECTOR;
        reply.phys_bay_in_box = static_cast<u8>(drive + 1);
    }
    reply.phys_connector = connector;
}

// The number of the phy on the other side: the (earlier + 1)-th controller phy of the drive's one-hop paths.
u8 controller_phy_number(const PALDeviceInfo& device, u32 earlier)
{
    u32 seen = 0;
    for (u32 path = 0; path < MAX_PATHS; path++) {
        if (device.Path[path].hops != 1)
            continue;
        for (u8 phy : set_bits(device.Path[path].CtlrPhyMap)) {
            if (seen++ == earlier)
                return phy;
        }
    }
    return 0;
}

// The (earlier + 1)-th phy of `neighbour` that leads back to the drive.
u8 neighbour_phy_number(u32 drive, const PALDeviceInfo& neighbour, u32 earlier)
{
    u32 seen = 0;
    for (u32 phy = 0; phy < min<u32>(neighbour.phy_count, MAX_DEVICE_PHYS); phy++) {
        if (neighbour.phy_to_index[phy] == drive && seen++ == earlier)
            return static_cast<u8>(phy);
    }
    return 0;
}

void fill_phys(u32 drive, identify_drive_reply& reply)
{
    const drive_parameters& record = drive_params[drive];
    const PALDeviceInfo& device = pal_device(drive);
    const bool in_box = record.box_index != NO_BOX;
    const u8 own_bay = is_drive_type(device.DevType) ? record.phys_bay_in_box : PHY_NO_BAY;
    u32 to_controller = 0;
    u32 to_neighbour[MAX_DRIVES] = {};

    for (u32 phy = 0; phy < min<u32>(device.phy_count, MAX_DEVICE_PHYS); phy++) {
        const u16 attached = device.phy_to_index[phy];
        reply.attached_index[phy] = attached;
        reply.negotiated_link_rate[phy] = device.present ? device.link_rate[phy] : 0;
        if (attached == LINK_TO_CONTROLLER) {
            reply.attached_type[phy] = DEV_CONTROLLER;
            reply.attached_bay[phy] = own_bay;
            reply.attached_phy[phy] = controller_phy_number(device, to_controller++);
        } else if (attached >= MAX_DRIVES) {
            reply.attached_type[phy] = PHY_ATTACHED_NOTHING;
            reply.attached_bay[phy] = PHY_NO_BAY;
        } else {
            const PALDeviceInfo& neighbour = pal_device(attached);
            reply.attached_type[phy] = neighbour.DevType;
            if (is_drive_type(device.DevType))
                reply.attached_bay[phy] = own_bay;
            else if (is_drive_type(neighbour.DevType))
                reply.attached_bay[phy] = drive_params[attached].phys_bay_in_box;
            else
                reply.attached_bay[phy] = PHY_NO_BAY;
            reply.attached_phy[phy] = neighbour_phy_number(drive, neighbour, to_neighbour[attached]++);
        }
    }
    if (!in_box)
        vmk_Memset(reply.attached_bay, 0, sizeof(reply.attached_bay));
}

void fill_paths(u32 drive, identify_drive_reply& reply)
{
    const PALDeviceInfo& device = pal_device(drive);
    for (u32 path = 0; path < MAX_PATHS; path++) {
        if (!has_bit(device.PathsPresent | device.PathsFailed, path))
            continue;
        reply.path_connector[path] = device_path_connector_name(drive, path);
        if (reply.phys_box_on_port != 0)
            reply.path_box_on_port[path] = get_box_on_port(drive, path);
    }
}

// Whether no present drive numbered below this one has the same model with bad firmware.
bool first_of_bad_model(u32 drive)
{
    for (u8 lower : set_bits(present_drives() & (bit(drive) - 1))) {
        const drive_parameters& other = drive_params[lower];
        if ((other.bad_drive_fw_flags & BAD_FIRMWARE) != 0 && same_model(other, drive_params[drive]))
            return false;
    }
    return true;
}

u16 extra_flags(u32 drive)
{
    const drive_parameters& record = drive_params[drive];
    u16 flags = 0;
    if (record.previously_overheated)
        flags |= DRIVE_EXTRA_PREVIOUSLY_OVERHEATED;
    if ((record.bad_drive_fw_flags & BAD_FIRMWARE) != 0) {
        flags |= DRIVE_EXTRA_BAD_FIRMWARE;
        if (first_of_bad_model(drive))
            flags |= DRIVE_EXTRA_FIRST_OF_BAD_MODEL;
    }
    if (record.offline)
        flags |= DRIVE_EXTRA_OFFLINE;
    if (record.is_solid_state())
        flags |= DRIVE_EXTRA_SOLID_STATE;
    if (record.isDriveSpunDown)
        flags |= DRIVE_EXTRA_SPUN_DOWN;
    if ((record.ssd_gas_gauge_flags & SSD_GAS_GAUGE_1) != 0)
        flags |= DRIVE_EXTRA_GAS_GAUGE_1;
    if ((record.ssd_gas_gauge_flags & SSD_GAS_GAUGE_0) != 0)
        flags |= DRIVE_EXTRA_GAS_GAUGE_0;
    if ((record.support_flags & SUPPORT_FLAGS_REPORTED) != 0)
        flags |= DRIVE_EXTRA_SUPPORT;
    return flags;
}

u8 last_failure_reason(u32 drive)
{
    if (global_ris == nullptr)
        return drive_params[drive].init_failure_reason;
    return global_ris->array_config.failure_reason[drive];
}

void fill_flags(u32 drive, identify_drive_reply& reply)
{
    const drive_parameters& record = drive_params[drive];
    const PALDeviceInfo& device = pal_device(drive);

    reply.inquiry_support_bits = record.inquiry().capabilities[2];
    reply.velmor_drive = record.velmor_drive;
    reply.last_failure_reason = last_failure_reason(drive);
    reply.physical_drive_flags = (record.drive_present ? PHYS_DRIVE_PRESENT : 0) |
                                 (record.non_disk_device_present ? PHYS_DRIVE_NON_DISK_PRESENT : 0);

    u8 more = record.smart_supported;
    if (device.external)
        more |= DRIVE_MORE_EXTERNAL;
    if (configured(drive))
        more |= DRIVE_MORE_CONFIGURED;
    if (spared(drive))
        more |= DRIVE_MORE_SPARE;
    if (record.write_cache_was_enabled)
        more |= DRIVE_MORE_WRITE_CACHE_WAS_ENABLED;
    reply.more_flags = more;

    u8 yet_more = 0;
    if (record.write_cache_changeable)
        yet_more |= DRIVE_WRITE_CACHE_CHANGEABLE;
    if (record.write_cache_is_enabled)
        yet_more |= DRIVE_WRITE_CACHE_IS_ENABLED;
    if (device.phy_count < 2)
        yet_more |= DRIVE_FEW_PHYS;
    reply.yet_more_flags = yet_more;

    if (record.overheated)
        reply.even_more_flags |= DRIVE_EVEN_MORE_OVERHEATED;
    reply.extra_flags = extra_flags(drive);
}

void fill_state(u32 drive, identify_drive_reply& reply)
{
    const drive_parameters& record = drive_params[drive];

    reply.block_size = static_cast<u16>(min<u32>(record.block_size, 0xFFFF));
    reply.total_blocks_32 = static_cast<u32>(min<u64>(record.drive_blocks, 0xFFFFFFFF));
    reply.reserved_blocks = METADATA_BLOCKS;
    fill_flags(drive, reply);
    reply.rpm = record.medium_rotation_rate;
    reply.total_blocks = record.drive_blocks;
    reply.configuration_copy_block = record.metadata_base + DRIVE_CONFIGURATION_COPY_OFFSET;
    reply.configuration_copy_blocks = DRIVE_CONFIGURATION_COPY_BLOCKS;

    reply.temperature_current = record.drive_present ? record.current_temp : 0xFF;
    reply.temperature_threshold = record.threshold_temp;
    reply.temperature_max = record.max_temp;
    reply.phys_block_size_shift_factor = record.physical_block_size_shift_factor;
    reply.current_qdepth_limit = static_cast<u16>(record.qdepth_limit);
    reply.power_on_hours = record.power_on_hours;
    reply.ssd_percentage_used = record.ssd_percentage_used;
    if (record.drive_present) {
        reply.present_mark = DRIVE_PRESENT_MARK;
        reply.authentic_qx_vexcar = record.authentic_qx_vexcar;
    }
    if (record.authentic_qx_vexcar == 1) {
        reply.vc_fw_version = record.vc_fw_version;
        reply.vc_bootloader_fw_version = record.vc_bootloader_fw_version;
    }
    reply.drive_encryption_flags = record.drive_encryption_flags;
    vmk_Memcpy(reply.drive_key_name, record.drive_key_name, sizeof(reply.drive_key_name));
}

// Answers the request status.
u8 fill_drive(u32 drive, identify_drive_reply& reply)
{
    fill_identity(drive, reply);
    fill_location(drive, reply);
    fill_phys(drive, reply);
    fill_paths(drive, reply);
    reply.even_more_flags |= DRIVE_EVEN_MORE_ALWAYS;

    const bool present = drive_params[drive].drive_present;
    if (present || pal_device(drive).DevType != DEV_EXPANDER)
        fill_state(drive, reply);
    return present ? u8{REQUEST_GOOD} : DRIVE_NOT_PRESENT;
}

} // namespace

u16 device_path_connector_name(u32 device, u32 path)
{
    const PALDeviceInfo& entry = pal_device(device);
    const u8 connector = entry.Path[path].connector;
    if (!board_is_blade_mezz() || !entry.external || (entry.DevFlags & DEV_FLAG_SWITCH) != 0)
        return connector_name(entry.external, connector, 0);

    // Up the chain to the onboard expander; each step leaves by the active path of the device it reaches.
    u32 last = device;
    u32 parent = entry.Path[path].parent;
    for (u32 step = 0; step < MAX_DRIVES; step++) {
        if (parent > LAST_MGMT_DEVICE)
            break;
        const PALDeviceInfo& above = pal_device(parent);
        if ((above.DevFlags & DEV_FLAG_SWITCH) != 0) {
            for (u32 phy = 0; phy < min<u32>(above.phy_count, MAX_DEVICE_PHYS); phy++) {
                if (above.phy_to_index[phy] == last) {
                    const u16 name = pal_extension(parent).connector_name[phy];
                    return name != 0 ? name : connector_name(true, connector, 0);
                }
            }
            return connector_name(true, connector, 0);
        }
        last = parent;
        parent = above.active().parent;
    }
    return connector_name(false, connector, 0);
}

command_result bmic_identify_physical_drive(logical_request& request)
{
    const u32 drive = extract_drive_from_block(request);
    if (drive >= MAX_DRIVES)
        return finish_command(request, REQUEST_INVALID);

    auto* reply = mem_alloc_zeroed<identify_drive_reply>(MEM_LPRAM, MEM_WAIT);
    request.status = fill_drive(drive, *reply);
    copy_to_host(request, reply, sizeof(*reply));
    __mem_free(MEM_LPRAM, reply);
    return COMMAND_COMPLETE;
}
