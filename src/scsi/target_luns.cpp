// The lists of LUNs: REPORT LUNS, the controller's list of its volumes (the same list), and its list of the physical
// devices that it sees.
//
// Any LUN may ask. Entries go to the host one at a time, each at its place in the reply and as far as the allocation
// reaches; the header, which counts them all, goes last. So no list needs room of its own, however long it is.
#include "bkgnd/erase.h"
#include "ciss/config_table.h"
#include "core/drive_params.h"
#include "core/host_copy.h"
#include "hal_norvik/dma.h"
#include "hw/nvram.h"
#include "pal/manager.h"
#include "parse/addressing.h"
#include "parse/boot_volumes.h"
#include "parse/sense.h"
#include "platform/string.h"
#include "resource/listbuff.h"
#include "resource/physical_request.h"
#include "ris/queries.h"
#include "scsi/target.h"
#include "scsi/target_reply.h"
#include "util/bits.h"
#include "wire/bmic.h"
#include "wire/scsi_pages.h"

namespace {

struct lun_list {
    logical_request& request;
    u32 allocation;
    u32 length = sizeof(lun_list_header);

    template <typename Entry>
    void append(const Entry& entry)
    {
        if (length < allocation) {
            MEM_SGHostCopy(request, dma_address(&entry), min<u32>(sizeof(entry), allocation - length), length,
                           COPY_TO_HOST | COPY_BY_BRIDGE, nullptr);
        }
        length += sizeof(entry);
    }

    void finish(u8 format)
    {
        lun_list_header header = {};
        header.length = length - sizeof(header);
        header.format = format;
        copy_to_host(request, &header, min<u32>(sizeof(header), allocation));
        if (allocation > length)
            report_short_reply(request, length, allocation);
    }
};

const report_luns_cdb& cdb_of(const logical_request& request)
{
    return view_as<report_luns_cdb>(request.cdb);
}

// ---- Volumes ----

void list_volume(lun_list& list, u8 unit, bool with_identifier)
{
    logical_lun_entry entry = {};
    entry.address.unit = unit;
    entry.address.mode = LUN_MODE_VOLUME;
    if (!with_identifier)
        return list.append(entry.address);
    vmk_Memcpy(entry.unique_id, current_layout(unit).unique_ID, sizeof(entry.unique_id));
    list.append(entry);
}

// Flags that mean nothing here are dropped, all but the one that is handed back.
u8 logical_report_flags(u8 select)
{
    constexpr u8 KNOWN = LOGICAL_LUNS_WITH_IDENTIFIERS | LOGICAL_LUNS_ECHOED_FLAG;
    return (select & ~KNOWN) == 0 ? select : static_cast<u8>(select & LOGICAL_LUNS_ECHOED_FLAG);
}

// The boot volumes first, then the others in the order of their numbers, but those hidden from the host.
command_result report_volumes(logical_request& request)
{
    const u8 flags = logical_report_flags(cdb_of(request).select);
    const bool with_identifiers = flags & LOGICAL_LUNS_WITH_IDENTIFIERS;
    lun_list list = {request, cdb_of(request).allocation};

    const boot_volumes boot = find_internal_boot_vols();
    for (u16 unit : {boot.primary, boot.secondary}) {
        if (unit != NO_BOOT_VOLUME)
            list_volume(list, static_cast<u8>(unit), with_identifiers);
    }
    if (global_ris != nullptr && global_ris->array_config.units_in_use != 0) {
        for (u8 unit : units_in_use()) {
            const bool boots = unit == boot.primary || unit == boot.secondary;
            if (!boots && !(current_layout(unit).bios_flags & BIOS_HIDDEN))
                list_volume(list, unit, with_identifiers);
        }
    }
    list.finish(flags);
    return COMMAND_COMPLETE;
}

// ---- Physical devices ----

u8 peripheral_type(const drive_parameters& drive)
{
    return drive.inquiry_data[0] & PERIPHERAL_TYPE_MASK;
}

// A device that answers as a controller of its own, or that has not answered, is no LUN.
bool is_listed(u8 device)
{
    const drive_parameters& drive = drive_params[device];
    if (drive.inquiry_data[0] == TYPE_ARRAY_CONTROLLER || peripheral_type(drive) == TYPE_UNKNOWN)
        return false;
    if (drive.drive_present || drive.non_disk_device_present || is_drive_params_set_for_sanitizing(device))
        return true;
    const PALDeviceInfo& entry = pal_device(device);
    return nvram_drives_exposed() && entry.present && entry.is_sas_or_sata() && !(entry.DevState & DEV_STATE_GONE);
}

// Drives that the host may use itself are shown to it; the others, and the enclosure processors behind expanders, the
// host's operating system is to leave alone.
bool is_masked(u8 device)
{
    const drive_parameters& drive = drive_params[device];
    switch (peripheral_type(drive)) {
    case TYPE_DISK:
        return !(local_nvram_contents.nvram_flags & NVRAM_FLAG_UNMASK_DRIVES) || configured(device);
    case TYPE_ENCLOSURE:
        return !(pal_device(device).active().hops == 1 && unmask_on_chip_sep);
    default:
        return false;
    }
}

// One entry in the chosen format, with what it says of the device through `path`.
struct device_entry {
    ciss_lun_address address;
    const device_path* path;
    u8 device_type;
    u8 device_flags;
    u8 lun_count;
    u8 paths;
};

void append_device(lun_list& list, u8 format, const device_entry& device)
{
    switch (format) {
    case PHYSICAL_LUNS_NODE_IDENTIFIERS: {
        physical_lun_node_entry entry = {};
        entry.address = device.address;
        entry.sas_address = device.path->sas_address;
        return list.append(entry);
    }
    case PHYSICAL_LUNS_DEVICE_DETAILS: {
        physical_lun_device_entry entry = {};
        entry.address = device.address;
        entry.sas_address = device.path->sas_address;
        entry.device_type = device.device_type;
        entry.device_flags = device.device_flags;
        entry.lun_count = device.lun_count;
        entry.paths = device.paths;
        entry.path_value = static_cast<u32>(device.path->handle);
        return list.append(entry);
    }
    default:
        return list.append(device.address);
    }
}

u8 first_path(u8 paths)
{
    return paths == 0 ? NO_PATH : static_cast<u8>(std::countr_zero(paths));
}

void mark_path(ciss_lun_address& address, u8 path)
{
    if (path < MAX_PATHS)
        address.path = LUN_PATH_SELECTED | path;
}

void list_device(lun_list& list, u8 format, u8 device)
{
    const drive_parameters& drive = drive_params[device];
    const PALDeviceInfo& entry = pal_device(device);
    const bool disk = peripheral_type(drive) == TYPE_DISK;
    const bool unconfigured = !configured(device);

    device_entry main = {};
    main.address.mode = is_masked(device) ? LUN_MODE_MASKED_PERIPHERAL : LUN_MODE_PERIPHERAL;
    set_lun_address(main.address, device);
    main.path = &entry.active();
    main.device_type = entry.DevType;
    main.device_flags =
        (disk ? PHYSICAL_LUN_DISK : PHYSICAL_LUN_OTHER_DEVICE) | (unconfigured ? PHYSICAL_LUN_UNCONFIGURED : 0);
    main.lun_count = drive.lun_cnt;
    main.paths = entry.PathsPresent;

    // A device that the host may take over is shown once on each of its paths.
    const bool by_path = local_nvram_contents.nvram_flags & NVRAM_FLAG_UNMASK_DRIVES && unconfigured;
    const u8 main_path = format == PHYSICAL_LUNS_ADDRESSES ? first_path(entry.PathsPresent) : entry.active_path;
    if (by_path && entry.has_path(main_path))
        mark_path(main.address, main_path);
    append_device(list, format, main);
    if (by_path) {
        for (u8 path : set_bits(entry.PathsPresent & ~bit(main_path))) {
            device_entry copy = main;
            mark_path(copy.address, path);
            if (format != PHYSICAL_LUNS_ADDRESSES)
                copy.path = &entry.Path[path];
            append_device(list, format, copy);
        }
    }
    for (u8 lun = 1; lun < drive.lun_cnt; lun++) {
        device_entry further = main;
        further.address.mode = LUN_MODE_PERIPHERAL;
        further.address.device_lun = lun;
        append_device(list, format, further);
    }
}

// The expanders, and the backplane's SGPIO device, are named only in the longer formats.
void list_expander(lun_list& list, u8 format, u8 device)
{
    const PALDeviceInfo& entry = pal_device(device);
    device_entry expander = {};
    expander.address.mode = LUN_MODE_MASKED_PERIPHERAL;
    set_lun_address(expander.address, device);
    expander.path = &entry.active();
    expander.device_type = entry.DevType;
    expander.device_flags = PHYSICAL_LUN_OTHER_DEVICE;
    append_device(list, format, expander);
}

bool is_listed_expander(u8 device)
{
    const PALDeviceInfo& entry = pal_device(device);
    return drive_params[device].non_disk_device_present &&
           (entry.DevType == DEV_EXPANDER || entry.DevType == DEV_SGPIO);
}

command_result report_physical_devices(logical_request& request)
{
    const u8 format = cdb_of(request).select;
    if (format > PHYSICAL_LUNS_DEVICE_DETAILS) {
        if (request.parent != nullptr) {
            ciss_error_info& info = request.parent->error_info;
            info.CommandStatus = CISS_INVALID_COMMAND;
            build_sense_data(info, IOP_STATUS_CHECK_CONDITION, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0);
        }
        return COMMAND_COMPLETE;
    }

    lun_list list = {request, cdb_of(request).allocation};
    for (u8 device = 0; device < MAX_DRIVES; device++) {
        if (is_listed(device))
            list_device(list, format, device);
    }
    if (format != PHYSICAL_LUNS_ADDRESSES) {
        for (u8 device = 0; device < MAX_DRIVES; device++) {
            if (is_listed_expander(device))
                list_expander(list, format, device);
        }
    }
    list.finish(format);
    return COMMAND_COMPLETE;
}

} // namespace

command_result scsi_ReportLuns(logical_request& request)
{
    switch (request.cdb[0]) {
    case SCSI_REPORT_LUNS:
    case SCSI_CISS_REPORT_LOG_LUNS:
        return report_volumes(request);
    case SCSI_CISS_REPORT_PHYS_LUNS:
        return report_physical_devices(request);
    default:
        return finish_command(request, REQUEST_INVALID);
    }
}
