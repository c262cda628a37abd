// INQUIRY of the volumes and of the controller's own LUN: the standard data and the pages of vital product data.
//
// A volume that cannot be reached, or a LUN that holds none, answers the standard data to every INQUIRY, so that the
// host learns at once that there is nothing behind it.
#include "ciss/config_table.h"
#include "hal_norvik/hal.h"
#include "hw/board.h"
#include "parse/ciss_parser.h"
#include "parse/sense.h"
#include "platform/string.h"
#include "ris/offload.h"
#include "ris/queries.h"
#include "scsi/target.h"
#include "scsi/target_reply.h"
#include "util/version.h"
#include "wire/scsi_pages.h"

namespace {

constexpr u8 PERIPHERAL_NO_SUCH_LUN = 0x7F;
constexpr u8 INQUIRY_REMOVABLE = 0x80;
constexpr u8 VERSION_SPC3 = 5;
constexpr u8 VERSION_SCSI2 = 2;                   // for a host that asks to be spoken to as of old
constexpr u8 RESPONSE_FORMAT_HIERARCHICAL = 0x12; // format 2, with hierarchical addressing
constexpr u8 CAPABILITIES_MULTI_PORT = 0x10;      // capabilities[1]
constexpr u8 CAPABILITIES_COMMAND_QUEUING = 0x02; // capabilities[2]
constexpr u32 ADDITIONAL_LENGTH_START = offsetof(inquiry_data, additional_length) + 1;

constexpr char VOLUME_VENDOR[] = "QX      ";
constexpr char VOLUME_PRODUCT[] = "LOGICAL VOLUME  ";
constexpr u32 REVISION_SIZE = sizeof(inquiry_data::revision);

// Where a refused page code lies in the command block, for the host's report of the offending field.
constexpr u32 PAGE_CODE_OFFSET = offsetof(CommandList_struct, CDB) + offsetof(inquiry_cdb, page);

constexpr u8 volume_pages[] = {VPD_SUPPORTED_PAGES,    VPD_SERIAL_NUMBER,         VPD_DEVICE_IDENTIFICATION,
                               VPD_BLOCK_LIMITS,       VPD_BLOCK_CHARACTERISTICS, VPD_VOLUME_GEOMETRY,
                               VPD_VOLUME_ACCELERATION};
constexpr u8 controller_pages[] = {VPD_SUPPORTED_PAGES, VPD_SERIAL_NUMBER, VPD_DEVICE_IDENTIFICATION};

const inquiry_cdb& cdb_of(const logical_request& request)
{
    return view_as<inquiry_cdb>(request.cdb);
}

bool asks_for_page(const logical_request& request)
{
    return cdb_of(request).flags & INQUIRY_VITAL_PRODUCT_DATA;
}

template <typename Reply>
command_result send(logical_request& request, const Reply& reply)
{
    send_reply(request, &reply, sizeof(reply), cdb_of(request).allocation);
    return COMMAND_COMPLETE;
}

// Names the page code as the offending field.
command_result refuse_page(logical_request& request)
{
    if (request.parent != nullptr)
        BuildInvalidCmdInfo(nullptr, *request.parent, PAGE_CODE_OFFSET, sizeof(u8), cdb_of(request).page);
    return refuse_cdb_field(request);
}

target_inquiry_data standard_data(u8 peripheral, u8 version)
{
    target_inquiry_data data = {};
    data.standard.peripheral = peripheral;
    data.standard.version = version;
    data.standard.response_format = RESPONSE_FORMAT_HIERARCHICAL;
    data.standard.additional_length = sizeof(data) - ADDITIONAL_LENGTH_START;
    data.standard.capabilities[2] = CAPABILITIES_COMMAND_QUEUING;
    vmk_Memcpy(data.standard.revision, fw_version_string, REVISION_SIZE);
    return data;
}

template <typename Page>
Page vpd_page(u8 peripheral, u8 code)
{
    Page page = {};
    page.header = {peripheral, code, sizeof(Page) - sizeof(vpd_header)};
    return page;
}

template <u32 Count>
vpd_page_list<Count> supported_pages(u8 peripheral, const u8 (&pages)[Count])
{
    auto page = vpd_page<vpd_page_list<Count>>(peripheral, VPD_SUPPORTED_PAGES);
    vmk_Memcpy(page.pages, pages, Count);
    return page;
}

// The factory's serial number may end in NUL bytes, which are no text.
vpd_serial_number_page serial_number_page(u8 peripheral)
{
    auto page = vpd_page<vpd_serial_number_page>(peripheral, VPD_SERIAL_NUMBER);
    static_assert(sizeof(page.serial_number) == sizeof(board_serial_number));
    for (u32 i = 0; i < sizeof(page.serial_number); i++)
        page.serial_number[i] = board_serial_number[i] == '\0' ? ' ' : board_serial_number[i];
    return page;
}

// ---- Volumes ----

// What the peripheral byte says of the unit; a layout only where there is a configuration.
u8 volume_peripheral(u32 unit, const unit_config* layout)
{
    if (unit >= MAX_UNITS)
        return PERIPHERAL_NO_SUCH_LUN;
    if (layout == nullptr || !in_use(*layout) || is_out_of_service(volume_state_unlocked(*layout)))
        return PERIPHERAL_NOT_CONNECTED;
    return TYPE_DISK;
}

command_result send_volume_standard_data(logical_request& request, const unit_config* layout)
{
    target_inquiry_data data = standard_data(volume_peripheral(request.unit, layout), VERSION_SPC3);
    if (layout != nullptr && layout->bios_flags & BIOS_REMOVABLE)
        data.standard.removable = INQUIRY_REMOVABLE;
    vmk_Memcpy(data.standard.vendor, VOLUME_VENDOR, sizeof(data.standard.vendor));
    vmk_Memcpy(data.standard.product, VOLUME_PRODUCT, sizeof(data.standard.product));
    return send(request, data);
}

vpd_identification_page volume_identification(u8 unit, const unit_config& layout)
{
    auto page = vpd_page<vpd_identification_page>(TYPE_DISK, VPD_DEVICE_IDENTIFICATION);
    page.identifier_designator = {CODE_SET_BINARY, DESIGNATOR_NAA, 0, sizeof(page.identifier)};
    vmk_Memcpy(page.identifier, layout.unique_ID, sizeof(page.identifier));
    page.number_designator = {CODE_SET_BINARY, DESIGNATOR_VENDOR_SPECIFIC, 0, sizeof(page.number)};
    page.number = unit;
    return page;
}

vpd_block_limits block_limits(const unit_config& layout)
{
    constexpr u32 MAXIMUM_TRANSFER_BLOCKS = 0xFFFF;
    auto page = vpd_page<vpd_block_limits>(TYPE_DISK, VPD_BLOCK_LIMITS);
    page.optimal_granularity = layout.distribution_factor;
    page.maximum_transfer = MAXIMUM_TRANSFER_BLOCKS;
    page.optimal_transfer = layout.blocks_per_row;
    return page;
}

vpd_block_characteristics block_characteristics(const unit_config& layout)
{
    const u8 mix = layout.drive_type_mix;
    const bool solid_state = mix == MIX_SSD || mix == MIX_SAS_SSD || mix == MIX_SATA_SSD;
    auto page = vpd_page<vpd_block_characteristics>(TYPE_DISK, VPD_BLOCK_CHARACTERISTICS);
    page.rotation_rate = solid_state ? ROTATION_SOLID_STATE : 0;
    return page;
}

vpd_volume_geometry_page volume_geometry(const unit_config& layout)
{
    auto page = vpd_page<vpd_volume_geometry_page>(TYPE_DISK, VPD_VOLUME_GEOMETRY);
    page.cylinders = layout.dpt.cylinders.get();
    page.heads = layout.dpt.heads;
    page.sectors = layout.dpt.sectors;
    page.fault_tolerance = layout.ft_mode;
    return page;
}

vpd_volume_acceleration_page volume_acceleration(u8 unit)
{
    auto page = vpd_page<vpd_volume_acceleration_page>(TYPE_DISK, VPD_VOLUME_ACCELERATION);
    if (get_raid_offload_configured(unit))
        page.flags |= VOLUME_RAID_OFFLOAD_CONFIGURED;
    if (get_raid_accel_io_path_enabled(unit))
        page.flags |= VOLUME_ACCELERATED_PATH_ENABLED;
    return page;
}

command_result send_volume_page(logical_request& request, const unit_config& layout)
{
    const u8 unit = request.unit;
    switch (cdb_of(request).page) {
    case VPD_SUPPORTED_PAGES:
        return send(request, supported_pages(TYPE_DISK, volume_pages));
    case VPD_SERIAL_NUMBER:
        return send(request, serial_number_page(TYPE_DISK));
    case VPD_DEVICE_IDENTIFICATION:
        return send(request, volume_identification(unit, layout));
    case VPD_BLOCK_LIMITS:
        return send(request, block_limits(layout));
    case VPD_BLOCK_CHARACTERISTICS:
        return send(request, block_characteristics(layout));
    case VPD_VOLUME_GEOMETRY:
        return send(request, volume_geometry(layout));
    case VPD_VOLUME_ACCELERATION:
        return send(request, volume_acceleration(unit));
    default:
        return refuse_page(request);
    }
}

// ---- The controller ----

command_result send_controller_standard_data(logical_request& request)
{
    target_inquiry_data data = standard_data(TYPE_ARRAY_CONTROLLER, AlphaHost ? VERSION_SCSI2 : VERSION_SPC3);
    data.standard.capabilities[1] = CAPABILITIES_MULTI_PORT;
    vmk_Memcpy(data.standard.vendor, board_vendor_id(), sizeof(data.standard.vendor));
    vmk_Memcpy(data.standard.product, board_product_id(), sizeof(data.standard.product));
    data.hardware_revision = static_cast<char>('A' + asic_version);
    return send(request, data);
}

// The board's serial number identifies the controller, as text, with no number of its own.
vpd_identification_page controller_identification()
{
    auto page = vpd_page<vpd_identification_page>(0, VPD_DEVICE_IDENTIFICATION);
    page.identifier_designator = {CODE_SET_ASCII, DESIGNATOR_VENDOR_SPECIFIC, 0, sizeof(page.identifier)};
    static_assert(sizeof(page.identifier) == sizeof(board_serial_number));
    vmk_Memcpy(page.identifier, board_serial_number, sizeof(page.identifier));
    page.number_designator = {CODE_SET_BINARY, DESIGNATOR_VENDOR_SPECIFIC, 0, sizeof(page.number)};
    return page;
}

} // namespace

command_result scsi_Inquiry(logical_request& request)
{
    return request.request_type & REQ_CONTROLLER_SCSI ? scsi_ControllerInquiry(request) : scsi_VolumeInquiry(request);
}

command_result scsi_VolumeInquiry(logical_request& request)
{
    // While the unit waits to be expanded, the layout from before describes its data.
    const unit_config* layout = get_logical_data(request.unit);
    if (layout == nullptr || !in_use(*layout))
        return send_volume_standard_data(request, layout);
    if (asks_for_page(request))
        return send_volume_page(request, *layout);
    if (cdb_of(request).page != 0)
        return refuse_page(request);
    return send_volume_standard_data(request, layout);
}

command_result scsi_ControllerInquiry(logical_request& request)
{
    const u8 page = cdb_of(request).page;
    if (!asks_for_page(request))
        return page == 0 ? send_controller_standard_data(request) : refuse_page(request);

    switch (page) {
    case VPD_SUPPORTED_PAGES:
        return send(request, supported_pages(TYPE_ARRAY_CONTROLLER, controller_pages));
    case VPD_SERIAL_NUMBER:
        return send(request, serial_number_page(TYPE_ARRAY_CONTROLLER));
    case VPD_DEVICE_IDENTIFICATION:
        return send(request, controller_identification());
    default:
        return refuse_page(request);
    }
}
