// The list of discovered devices, with their identities and features.
#include "build_settings.h"
#include "core/command_means.h"
#include "core/drive_params.h"
#include "core/product_list.h"
#include "encl/cabling.h"
#include "encl/enclosure.h"
#include "encl/reports.h"
#include "encl/ses.h"
#include "hw/board.h"
#include "log/log.h"
#include "os/section.h"
#include "pal/api.h"
#include "pal/manager.h"
#include "resource/request_status.h"

namespace {

constexpr u32 RPM_PER_K = 995; // so that a nominal 10,000 that is a little less still shows as 10
constexpr u32 PROCESSOR_FEATURES_BYTE = 54;
constexpr u8 PROCESSOR_TWO_MODULES = 0x1;
constexpr u8 PROCESSOR_CARRIERS = 0x4;

constexpr u8 BUFFER_MODE_VENDOR = 1;
constexpr u32 VERSIONS_BUFFER = 0xD0000000; // its id, and offset 0

struct versions_header {
    u8 reserved[2];
    be<u16> length; // with this header
};

constexpr u8 VERSION_DESCRIPTOR = 0x10;
constexpr u8 VERSION_NOT_CURRENT = 0x1;
constexpr u8 VERSION_UNREADABLE = 0x2;

struct version_descriptor {
    u8 type;
    u8 length; // one less than the step to the next
    u8 component;
    u8 flags;
    char version[4];
};

struct device_totals {
    u32 sas;
    u32 sata;
    u32 expanders;
    u32 processors;
    u32 others;
    u32 outdated;
};

// The 24-bit hash by which SAS frames name an address.
u32 hashed_address(u64 address)
{
    constexpr u32 GENERATOR = 0x1DB2777;
    constexpr u32 HASH_BITS = 24;
    u32 hash = 0;
    for (u32 place = 64; place-- > 0;) {
        hash <<= 1;
        if (has_bit(hash, HASH_BITS) != has_bit(address, place))
            hash ^= GENERATOR;
        hash &= bit(HASH_BITS) - 1;
    }
    return hash;
}

void print_port(u16 port)
{
    UART_Print("P%c%c", PORT_ID_CHARS(port));
}

void print_device_port(u32 position)
{
    const PALDeviceInfo& device = pal_device(position);
    u8 connector = device.active().connector;
    u8 box = drive_params[position].box_index;
    if (device.external && board_is_blade_mezz()) {
        if (device.DevType == DEV_CONTROLLER || (box <= MAX_BOXES && device.is_management()))
            print_port(GetSSPortID(position, connector));
        else
            print_port(box <= MAX_BOXES ? sas_enclosure[box].port_id : connector_name(true, connector, UNKNOWN_PORT));
    } else if (!device.external && (device.is_management() || device.DevType == DEV_SGPIO)) {
        UART_Print("   ");
    } else {
        print_port(connector_name(device.external, connector, '?' << 8 | (device.external ? 'E' : 'I')));
    }
}

const char* peripheral_name(u8 peripheral)
{
    constexpr const char* names[] = {"Disk ", "Tape ", "Prnt ", "Proc ", "WORM ", "CDVD ", "Scan ",
                                     "OptM ", "MChg ", "Comm ", "ObsA ", "ObsB ", "RAID ", "SEP  ",
                                     "RBC  ", "OCRW ", "BCC  ", "OSD  ", "ADI  ", "SEC  "};
    constexpr u8 WELL_KNOWN_UNIT = 30;
    constexpr u8 UNKNOWN_TYPE = 31;
    constexpr u8 NOT_CONNECTED = 0x20;
    constexpr u8 NOT_CAPABLE = 0x60;

    if (peripheral < count_of(names))
        return names[peripheral];
    if (peripheral == WELL_KNOWN_UNIT || peripheral == UNKNOWN_TYPE)
        return peripheral == WELL_KNOWN_UNIT ? "WLUN " : "Unkn ";
    u8 qualifier = peripheral & PERIPHERAL_QUALIFIER_MASK;
    if (qualifier == NOT_CONNECTED)
        return "NCon";
    return qualifier == NOT_CAPABLE ? "NCap" : "???? ";
}

void print_identity(const PALDeviceInfo& device, const drive_parameters& drive)
{
    const inquiry_data& inquiry = drive.inquiry();
    const char* type = peripheral_name(inquiry.peripheral);
    if (device.is_management())
        type = device.is_expander() ? "Exp  " : "SEP  ";
    const char* serial = drive.serial_number;
    while (*serial == ' ')
        serial++;
    UART_Print("%s%-8.8s,%-16.16s,%s%-4.4s,%-20.20s", type, inquiry.vendor, inquiry.product,
               drive.bad_drive_fw_flags & BAD_FW_OUTDATED ? "**" : "", inquiry.revision, serial);
}

void print_drive_features(u32 position, const drive_parameters& drive)
{
    if (drive.is_solid_state())
        UART_Print(",SSD    ");
    else if (drive.medium_rotation_rate != 0)
        UART_Print(",%02uK", drive.medium_rotation_rate / RPM_PER_K);
    if (drive.authentic_qx_vexcar == CARRIER_AUTHENTIC)
        UART_Print(",VCFW=%u,VCTYPE=%u", drive.vc_fw_version, drive.vc_carrier_type);
    if (drive.block_size != SECTOR_SIZE)
        UART_Print(",LBS=%u", drive.block_size);
    if (drive.physical_block_size_shift_factor != 0)
        UART_Print(",PBS=%uKiB", drive.block_size * bit(drive.physical_block_size_shift_factor) / KIB);
    if (drive.drive_blocks > UINT32_MAX)
        UART_Print(",>2TiB");
    if (!in_section() && PAL_API_GetAccelAccess(position))
        UART_Print(",AP");
}

void print_features(u32 position, const PALDeviceInfo& device, const drive_parameters& drive)
{
    if (device.DevType == DEV_SATA && (device.DevFlags & DEV_FLAG_NCQ))
        UART_Print(",NCQ");
    if (drive.is_sanitizing()) {
        UART_Print(",Sanitizing");
    } else if (device.is_sas_or_sata()) {
        print_drive_features(position, drive);
    } else if (device.DevType == DEV_SES) {
        u8 features = drive.inquiry_data[PROCESSOR_FEATURES_BYTE];
        UART_Print("%s%s", features & PROCESSOR_TWO_MODULES ? ",MIO_SUPPORT" : "",
                   features & PROCESSOR_CARRIERS ? ",VC_SUPPORT" : "");
    }
}

void print_device(u32 position)
{
    const PALDeviceInfo& device = pal_device(position);
    const drive_parameters& drive = drive_params[position];
    print_device_number(position);
    if (device.DevType == DEV_SGPIO)
        UART_Print("SGPIO                         ,    ");
    else
        print_identity(device, drive);
    print_features(position, device, drive);
    UART_Print("\n");

    if (device.DevType != DEV_SES || in_section() || (device.DevState & DEV_STATE_FROZEN))
        return;
    if (product_listed(BUILD_VERSIONS_IN_BUFFER, drive.inquiry().product))
        get_psoc_firmware_versions(position);
    else if (product_listed(BUILD_VERSIONS_IN_SES_PAGE, drive.inquiry().product))
        ses_get_psoc_firmware_versions(position);
}

u32& total_for(device_totals& totals, device_type type)
{
    switch (type) {
    case DEV_SAS:
        return totals.sas;
    case DEV_SATA:
        return totals.sata;
    case DEV_EXPANDER:
        return totals.expanders;
    case DEV_SES:
        return totals.processors;
    default:
        return totals.others;
    }
}

bool is_listed(u32 position)
{
    const drive_parameters& drive = drive_params[position];
    return drive.drive_present || drive.non_disk_device_present || drive.is_sanitizing();
}

void list_devices()
{
    UART_Print("\n***** Discovered Devices *****\n");
    UART_Print("Device      [BoxIndex]Port:BoxOnPort:Bay\n");
    UART_Print("   Path|Paths            ,Type Vendor  ,Product         ,Rev ,SerialNumber       [,misc]\n");
    device_totals totals = {};
    for (u32 position = 0; position < MAX_DRIVES; position++) {
        if (is_listed(position)) {
            print_device(position);
            total_for(totals, pal_device(position).DevType)++;
            totals.outdated += (drive_params[position].bad_drive_fw_flags & BAD_FW_OUTDATED) != 0;
        }
    }
    if (pal_device(CONTROLLER_DEVICE).DevType == DEV_SELF)
        UART_Print("D%03u (Controller)      :Protocol Adapter                ,    ,", CONTROLLER_DEVICE);
    UART_Print("%016llX\n", wwid_number.get());
    UART_Print("Total Discovered   SAS Devices = %4u\n", totals.sas);
    UART_Print("Total Discovered  SATA Devices = %4u\n", totals.sata);
    UART_Print("Total Discovered SAS Expanders = %4u\n", totals.expanders);
    UART_Print("Total Discovered   SEP Devices = %4u\n", totals.processors);
    UART_Print("Total Discovered Other Devices = %4u\n", totals.others);
    if (totals.outdated != 0)
        UART_Print("** %u DEVICE(S) NEED THEIR FIRMWARE TO BE UPDATED!\n", totals.outdated);
}

void print_address(const device_path& path)
{
    UART_Print("%016llX, 0x%06X,%08X\n", path.sas_address.get(), hashed_address(path.sas_address),
               static_cast<u32>(path.handle));
}

void list_addresses()
{
    UART_Print("\n***** Discovered Devices - Additional Information *****\n");
    UART_Print("Device                   ,WWN              ,WWN hash,  Handle\n");
    for (u32 position = 0; position < MAX_DRIVES; position++) {
        const PALDeviceInfo& device = pal_device(position);
        if (!device.present)
            continue;
        print_device_number(position);
        print_address(device.active());
        for (u8 path : set_bits(device.PathsPresent & ~bit(device.active_path))) {
            UART_Print("     p%u                   ", path);
            print_address(device.Path[path]);
        }
    }
    if (pal_device(CONTROLLER_DEVICE).DevType == DEV_SELF)
        UART_Print("D%03u (Controller)        ,", CONTROLLER_DEVICE);
    UART_Print("%016llX, 0x%06X\n", pal_root(0)->sas_address.get(), hashed_address(wwid_number));
}

void print_version(const version_descriptor& descriptor)
{
    constexpr const char* components[] = {"BPM", "FCM", "HMM", "7SEG", "ISMIC", "PWR", "PSM", "IOM", "FAN"};
    if (descriptor.component == 0)
        return;
    if (descriptor.component > count_of(components)) {
        UART_Print("%30sUnkn  \n", "");
        return;
    }
    UART_Print("%30s%-6s%30s", "", components[descriptor.component - 1], "");
    if (descriptor.flags & VERSION_UNREADABLE)
        UART_Print(" FW ver could not be read!\n");
    else
        UART_Print("%-4.4s%s\n", descriptor.version, descriptor.flags & VERSION_NOT_CURRENT ? ",FW not current " : "");
}

} // namespace

void print_device_number(u32 device)
{
    const drive_parameters& drive = drive_params[device];
    u8 path = pal_device(device).active_path;
    UART_Print("D%03u p%1u|0x%X ", device, path, pal_device(device).PathsPresent);
    if (drive.box_index == NO_BOX)
        UART_Print("[??]");
    else
        UART_Print("[%02u]", drive.box_index);
    print_device_port(device);
    UART_Print(":%02u:%02u,", drive.box_index < MAX_BOXES ? get_box_on_port(device, path) : 0, drive.phys_bay_in_box);
}

void device_info_init()
{
    display_discovered_device_info();
}

void display_discovered_device_info()
{
    list_devices();
    list_addresses();
    display_link_rates();
}

void get_psoc_firmware_versions(u32 sep)
{
    command_means means(nullptr, nullptr, nullptr);
    internal_cmd read = {
        .opcode = SCSI_READ_BUFFER, .param = BUFFER_MODE_VENDOR, .lba = VERSIONS_BUFFER, .length = SECTOR_SIZE};
    if (request_failed(means.run(sep, read)))
        return;

    u32 end = min<u32>(view_as<versions_header>(means.buffer).length, SECTOR_SIZE - sizeof(version_descriptor) + 1);
    for (u32 at = sizeof(versions_header); at < end;) {
        const auto& descriptor = view_as<version_descriptor>(means.buffer + at);
        if (descriptor.type == VERSION_DESCRIPTOR)
            print_version(descriptor);
        at += descriptor.length + 1;
    }
}
