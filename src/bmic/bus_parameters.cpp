// SENSE_BUS_PARAMS: one box (enclosure): its enclosure processor, bays, environment, I/O modules and the paths that
// lead to it.
#include "bmic/identify.h"
#include "core/drive_params.h"
#include "core/host_copy.h"
#include "encl/cabling.h"
#include "encl/enclosure.h"
#include "hal_norvik/bridge.h"
#include "log/log.h"
#include "pal/manager.h"
#include "parse/command_row.h"
#include "parse/sense.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "resource/request_status.h"
#include "wire/bmic.h"
#include "wire/bmic_identify.h"

namespace {

// An SGPIO group drives at most this many bays.
constexpr u8 SGPIO_MAX_BAYS = 4;
constexpr u16 BOX_FLAG_RESERVED_1000 = 0x1000;
constexpr u8 BUS_PARAMS_REVISION = 2;
constexpr u16 BUS_PARAMS_MAX_BAYS = 32;
// The peripheral types of the devices other than disks that a box's drive map shows.
constexpr u8 BOX_DEVICE_PERIPHERAL_TYPES[] = {1, 4, 5, 7};
constexpr u8 ENCLOSURE_STATUS_BIT_0 = 0x01;
constexpr u8 ENCLOSURE_STATUS_BIT_4 = 0x10;
constexpr u32 INQUIRY_STANDARD_BYTES = 36;

// The box is named the way a drive is named for the other commands: by the byte above the block number.
u8 box_of(const logical_request& request)
{
    // The cast drops whatever lies above that byte. The result is not yet checked against
    // MAX_BOXES; the command does that before it uses it as an index.
    return static_cast<u8>(request.block >> BMIC_DRIVE_SHIFT);
}

// Filled for an unused box too, so that the host always learns the reply's length and where the
// extended bays start.
void fill_header(const enclosure& box, bus_parameters_reply& reply)
{
    reply.box_on_port = box.box_on_port;
    reply.port_id = box.port_id;
    // The range test has to come first, as active_sep is the index of the device looked up after
    // it.
    if (box.active_sep >= MAX_DRIVES || !pal_device(box.active_sep).present)
        reply.box_flags |= BOX_SEP_NOT_VALID;
    reply.reply_length = sizeof(bus_parameters_reply);
    reply.max_bays = BUS_PARAMS_MAX_BAYS;
    reply.extended_bays_start = offsetof(bus_parameters_reply, extended_drive_map);
}

// Only a SES box with a valid processor number gets these fields; for the others they keep the
// zeros of the allocation.
void fill_processor(const enclosure& box, bus_parameters_reply& reply)
{
    if (box.protocol != BOX_SES || box.active_sep >= MAX_DRIVES)
        return;
    const drive_parameters& sep = drive_params[box.active_sep];
    vmk_Memcpy(reply.sep_serial_number, sep.serial_number, sizeof(reply.sep_serial_number));
    // The serial number above is given even without valid inquiry data. Everything below is taken
    // from that data or accompanies it, and sep_inquiry_valid stays 0 to tell the host that it is
    // absent.
    if (!sep.inquiry_valid)
        return;
    vmk_Memcpy(reply.sep_inquiry, sep.inquiry_data, sizeof(reply.sep_inquiry));
    reply.sep_inquiry_valid = 1;
    // Standard INQUIRY data has its vendor-specific part from byte 36 on.
    vmk_Memcpy(reply.sep_inquiry_vendor, sep.inquiry_data + INQUIRY_STANDARD_BYTES, sizeof(reply.sep_inquiry_vendor));
    // Bounded by both the length that was read and the room in the reply, so neither buffer is
    // overrun.
    if (sep.addnl_inq_data != nullptr)
        vmk_Memcpy(reply.sep_additional_inquiry, sep.addnl_inq_data,
                   min<u32>(sep.addnl_inq_len, sizeof(reply.sep_additional_inquiry)));
}

// The first BUS_PARAMS_BAYS bays go into both maps, the later ones only into the extended map.
void fill_bays(const enclosure& box, bus_parameters_reply& reply)
{
    if (box.bay_device_map == nullptr)
        return;
    for (u32 bay = 0; bay < min<u32>(box.bay_count, BUS_PARAMS_EXTENDED_BAYS); bay++) {
        // An SGPIO box that claims 6 bays gets bays 0 to 3 filled, then the message at bay 4 and
        // the end of the loop. One with exactly 4 never comes here with bay 4 and is not reported.
        if (box.protocol == BOX_SGPIO && box.bay_count > SGPIO_MAX_BAYS && bay == SGPIO_MAX_BAYS) {
            UART_Print("sense_bus_parameters: Enclosure bay count is not valid %u\n", box.bay_count);
            break;
        }
        if (bay < BUS_PARAMS_BAYS)
            reply.bay_device_map[bay] = box.bay_device_map[bay];
        reply.extended_bay_device_map[bay] = box.bay_device_map[bay];
    }
}

void fill_environment(const enclosure& box, bus_parameters_reply& reply)
{
    if ((box.flags & BOX_WITHOUT_BAYS) != 0 || box.enclosure_status == nullptr)
        return;
    const auto* status = reinterpret_cast<const u8*>(box.enclosure_status);
    vmk_Memcpy(reply.enclosure_status_head, status, sizeof(reply.enclosure_status_head));
    // The second copy starts behind the first 4 bytes and must end with the structure. The
    // assertion stops the build when either size changes, before the copy could read past the
    // status or cut it short.
    static_assert(sizeof(reply.enclosure_status_words) == sizeof(environment_status) - 4);
    vmk_Memcpy(reply.enclosure_status_words, status + 4, sizeof(reply.enclosure_status_words));
    // Both bits come from the first status byte: 0x11 there sets both reply bits, 0x10 only the
    // first.
    if ((status[0] & ENCLOSURE_STATUS_BIT_4) != 0)
        reply.enclosure_status_bits |= BOX_STATUS_BIT_4;
    if ((status[0] & ENCLOSURE_STATUS_BIT_0) != 0)
        reply.enclosure_status_bits |= BOX_STATUS_BIT_0;
}

// Peripheral type 0, a disk, is not in the list, so a disk counts only through drive_present. One
// that is hidden while it sanitizes therefore leaves the drive map.
bool counts_as_box_device(const drive_parameters& record)
{
    if (record.drive_present)
        return true;
    const u8 type = record.inquiry().peripheral & PERIPHERAL_TYPE_MASK;
    return record.non_disk_device_present && is_among(type, BOX_DEVICE_PERIPHERAL_TYPES);
}

// The drive map is found by searching all drives for this box's number, while the bay map is just
// the box's range of bay indexes, occupied or not. With first_bay_index 8 and 4 bays, bits 8 to 11
// are set, which is 0xF00, provided that MAX_DRIVES reaches that far.
void fill_drive_maps(u32 number, const enclosure& box, bus_parameters_reply& reply)
{
    u32 drives = 0;
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        if (drive_params[drive].box_index == number && counts_as_box_device(drive_params[drive]))
            drives |= bit(drive);
    }
    u64 bays = 0;
    for (u32 bay = box.first_bay_index; bay < u32{box.first_bay_index} + box.bay_count && bay < MAX_DRIVES; bay++)
        bays |= u64{1} << bay;

    reply.drive_map = drives;
    reply.extended_drive_map = drives;
    reply.bay_map = static_cast<u32>(bays);
    reply.bay_map_again = static_cast<u32>(bays);
    reply.extended_bay_map = static_cast<u32>(bays);
    reply.extended_bay_map_again = static_cast<u32>(bays);
}

void fill_modules(const enclosure& box, bus_parameters_reply& reply)
{
    reply.io_module_present_map = box.io_module_present_map;
    reply.active_iom = box.active_iom;
    reply.iom_failed_map = box.iom_failed_map;
    reply.iom_error_map = box.iom_error_map;
    // Rows are packed: when only slot 1 holds a module, its links go into row 0. The host has to
    // match the rows with the set bits of io_module_present_map, in order.
    u32 listed = 0;
    for (u32 slot = 0; slot < IO_MODULES; slot++) {
        if (!has_bit(box.io_module_present_map, slot))
            continue;
        for (u32 link = 0; link < BUS_PARAMS_LINKS_PER_MODULE; link++) {
            reply.link_status[listed][link].phy = box.io_module[slot].exp_link_status[link].phy;
            reply.link_status[listed][link].flags = box.io_module[slot].exp_link_status[link].flags;
        }
        listed++;
    }
}

// Numbers the paths of all the box's expanders in one sequence. If the first expander has path 0
// working and path 2 failed, these become 0 and 1, and the next expander's first path becomes 2.
// The connector, box and active path entries all use these numbers, not the expander's own.
void fill_paths(const enclosure& box, bus_parameters_reply& reply)
{
    u32 number = 0;
    for (u32 slot = 0; slot < IO_MODULES; slot++) {
        const u16 expander = box.io_module[slot].sep_expander;
        // A slot whose number is out of range is skipped before the device lookup, which would
        // otherwise be indexed with it.
        if (expander > LAST_MGMT_DEVICE || pal_device(expander).DevType != DEV_EXPANDER)
            continue;
        const PALDeviceInfo& device = pal_device(expander);
        for (u32 path = 0; path < MAX_PATHS && number < BUS_PARAMS_PATHS; path++) {
            // A path that works is never also shown as failed, and one that is neither uses up no
            // number.
            if (device.has_path(path))
                reply.paths_present |= static_cast<u8>(bit(number));
            else if (has_bit(device.PathsFailed, path))
                reply.paths_failed |= static_cast<u8>(bit(number));
            else
                continue;
            reply.path_connector[number] = device_path_connector_name(expander, path);
            reply.path_box_on_port[number] = get_box_on_port(expander, path);
            // At most one path can match, as both the module and the path must be the active ones.
            // Without a match the number stays 0.
            if (slot == box.active_iom && path == device.active_path)
                reply.active_path_number = static_cast<u8>(number);
            number++;
        }
    }
}

// Exactly one of the internal and external flags is set. A box number below the count of internal
// connectors is internal whatever box.external says.
u16 box_flags(u32 number, const enclosure& box)
{
    const bool below_internal = number < PALMGR.internal_connector_count;
    u16 flags = 0;
    if (!below_internal && box.external)
        flags |= BOX_IS_EXTERNAL;
    if (below_internal || !box.external)
        flags |= BOX_IS_INTERNAL;
    // The reply's flag bits are laid out differently from the box's own, so each is translated
    // singly and box flags outside this table are not passed on.
    constexpr struct {
        u16 box;
        u16 reply;
    } copied[] = {
        {BOX_PROCESSOR_OPTION_1, BOX_FLAG_0010}, {BOX_PROCESSOR_OPTION_2, BOX_FLAG_0020},
        {BOX_PHY_ERROR, BOX_FLAG_0080},          {BOX_UNLINKED_DRIVE, BOX_FLAG_0400},
        {BOX_FLAG_RESERVED_1000, BOX_FLAG_1000}, {BOX_MODULES_SHARE_CONNECTOR, BOX_FLAG_0800},
    };
    for (const auto& flag : copied) {
        if ((box.flags & flag.box) != 0)
            flags |= flag.reply;
    }
    return flags;
}

void fill_box(u32 number, const enclosure& box, bus_parameters_reply& reply)
{
    fill_processor(box, reply);
    fill_bays(box, reply);
    fill_environment(box, reply);
    fill_drive_maps(number, box, reply);
    fill_modules(box, reply);
    fill_paths(box, reply);

    bridge_info pci{};
    HAL_API_Bridge_GetInfo(pci);
    reply.pci_revision = pci.revision_id;
    // The device id takes the upper half: device 0x1234 of vendor 0x5678 gives 0x12345678.
    reply.pci_ids = u32{pci.device_id} << 16 | pci.vendor_id;
    // Added to the flags, not assigned, because fill_header may already have set
    // BOX_SEP_NOT_VALID.
    reply.box_flags |= box_flags(number, box);
    if ((box.flags & BOX_WITHOUT_BAYS) != 0)
        reply.box_kind |= BOX_KIND_NO_BAYS;
    if ((box.flags & BOX_SUPPORTS_TWO_MODULES) != 0)
        reply.box_kind |= BOX_KIND_FLAG_0004;
    reply.bay_count = box.bay_count;
    reply.num_expanders = box.num_expanders;
    reply.num_seps = box.protocol == BOX_UNMANAGED ? 0 : box.num_seps;
    reply.protocol = box.protocol;
    reply.active_sep = box.active_sep;
    if (box.num_expanders != 0) {
        for (u32 index = 0; index < BUS_PARAMS_EXPANDERS; index++)
            reply.expander_index[index] = box.expander_index[index];
    }
    // Byte offsets from the start of the reply, computed from the structure so that they follow
    // any change of its layout.
    reply.extended_map_offsets[0] = offsetof(bus_parameters_reply, extended_drive_map);
    reply.extended_map_offsets[1] = offsetof(bus_parameters_reply, extended_bay_map);
    reply.extended_map_offsets[2] = offsetof(bus_parameters_reply, extended_bay_map_again);
    reply.reserved_411 = BUS_PARAMS_REVISION;
}

} // namespace

command_result bmic_sense_bus_parameters(logical_request& request)
{
    const u8 number = box_of(request);
    // Refused before anything is allocated, so this return has nothing to free.
    if (number >= MAX_BOXES)
        return finish_command(request, REQUEST_INVALID);

    // The memory must be zeroed: the fill functions skip fields that do not apply, and set many
    // flags by OR.
    auto* reply = mem_alloc_zeroed<bus_parameters_reply>(MEM_LPRAM, MEM_WAIT);
    const enclosure& box = sas_enclosure[number];
    fill_header(box, *reply);
    // A box number in range but not in use still completes normally, with the header and this
    // single flag as its answer.
    if (box.in_use)
        fill_box(number, box, *reply);
    else
        reply->box_flags = BOX_SEP_NOT_VALID;
    copy_to_host(request, reply, sizeof(*reply));
    __mem_free(MEM_LPRAM, reply);
    return COMMAND_COMPLETE;
}
