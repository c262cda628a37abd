// The reports on how the devices are reached: their paths, and the rates of the links.
#include "cli/values.h"
#include "core/drive_params.h"
#include "encl/cabling.h"
#include "encl/enclosure.h"
#include "encl/reports.h"
#include "log/log.h"
#include "pal/api.h"
#include "pal/manager.h"

namespace {

constexpr u8 LAST_RATE_CODE = 0xF;
constexpr u32 PHYS_PER_COLUMN = 10;

struct rate_totals {
    u32 by_rate[PHY_RATE_12G + 1];
    u32 future;
    u32 vacant;
    u32 other;

    void count(u8 rate, bool of_expander)
    {
        if (rate <= PHY_RATE_DISABLED || (is_link_up(rate) && rate <= PHY_RATE_12G))
            by_rate[rate]++;
        else if (of_expander && rate > PHY_RATE_12G && rate <= LAST_RATE_CODE)
            future++;
        else
            other++;
    }
};

// `roles` is null for the controller.
void print_rates(const u8* rates, const u8* roles, u32 phys, rate_totals& totals)
{
    for (u32 phy = 0; phy < phys; phy++) {
        if (roles != nullptr && roles[phy] == PHY_ROLE_VACANT) {
            UART_Print("V");
            totals.vacant++;
        } else {
            UART_Print("%X", rates[phy]);
            totals.count(rates[phy], roles != nullptr);
        }
        if ((phy + 1) % PHYS_PER_COLUMN == 0)
            UART_Print(" ");
    }
    UART_Print("\n");
}

// Null for a type that the reports leave out.
const char* type_name(device_type type)
{
    switch (type) {
    case DEV_PARALLEL_SCSI:
        return "PSCSI";
    case DEV_SATA:
        return "SATA";
    case DEV_SAS:
        return "SAS";
    case DEV_EXPANDER:
        return "EXP";
    case DEV_SES:
        return "SES";
    case DEV_CONTROLLER:
        return "CNTRL";
    default:
        return nullptr;
    }
}

void print_path(const PALDeviceInfo& device, u32 number)
{
    const device_path& path = device.Path[number];
    const char* marker = has_bit(device.PathsFailed, number) ? " x " : "   ";
    UART_Print("%sp%u hops=%02u, handle=0x%08llx, ", number == device.active_path ? " * " : marker, number, path.hops,
               path.handle);
    if (path.parent == LINK_TO_CONTROLLER)
        UART_Print("parent=Cntl");
    else if (path.parent == LINK_TO_NOTHING)
        UART_Print("parent=None");
    else
        UART_Print("parent=D%03u", path.parent);
    UART_Print(", parent_handle=0x%08llx, WWN=0x%016llX\n", path.parent_handle, path.sas_address.get());
}

void print_link_of_chain(u32 position, u32 path)
{
    const PALDeviceInfo& device = pal_device(position);
    u8 box = drive_params[position].box_index;
    if (!device.is_expander()) {
        if (const char* name = type_name(device.DevType))
            UART_Print("D%03u %s \n", position, name);
    } else if (u8 slot = box < MAX_BOXES ? get_io_module_index_of_exp(box, position) : NO_IO_MODULE;
               slot != NO_IO_MODULE) {
        UART_Print("Box %02u, IOM%u (D%03u) -> ", get_box_on_port(position, path), slot + 1, position);
    }
}

} // namespace

void display_link_rates()
{
    UART_Print("\n***** Controller and Expander Physical Link Rates *****\n");
    UART_Print(
        "Device                Phy:0123456789 10         20         30         40         50         60         70         80\n");
    rate_totals totals = {};
    for (u32 position : management_positions()) {
        const PALDeviceInfo& device = pal_device(position);
        if (device.present && device.is_expander()) {
            print_device_number(position);
            print_rates(device.link_rate, pal_extension(position).phy_role, device.phy_count, totals);
        }
    }
    UART_Print("D%03u (Controller)        :", CONTROLLER_DEVICE);
    print_rates(PALMGR.link_rate, nullptr, PALMGR.phy_count, totals);

    UART_Print("Adapter supported link rates: Min=0x%X, Max=0x%X\n", pal_root(0)->min_link_rate,
               pal_root(0)->max_link_rate);
    UART_Print("Total        Future     phys = %4u\n", totals.future);
    UART_Print("Total       12 Gbps (B) phys = %4u\n", totals.by_rate[PHY_RATE_12G]);
    UART_Print("Total        6 Gbps (A) phys = %4u\n", totals.by_rate[PHY_RATE_6G]);
    UART_Print("Total        3 Gbps (9) phys = %4u\n", totals.by_rate[PHY_RATE_3G]);
    UART_Print("Total      1.5 Gbps (8) phys = %4u\n", totals.by_rate[PHY_RATE_1_5G]);
    UART_Print("Total      Disabled (1) phys = %4u\n", totals.by_rate[PHY_RATE_DISABLED]);
    UART_Print("Total       Unknown (0) phys = %4u\n", totals.by_rate[PHY_RATE_UNKNOWN]);
    UART_Print("Total        Vacant (V) phys = %4u\n", totals.vacant);
    UART_Print("Total         Other     phys = %4u\n\n", totals.other);
}

void show_pal_device_paths()
{
    UART_Print("DEV TYPE PathsPresent|PathsFailed STATE EXT_STATE\n");
    for (u32 position = 0; position < NO_DEVICE; position++) {
        const PALDeviceInfo& device = pal_device(position);
        const char* name = type_name(device.DevType);
        if (!device.present || name == nullptr)
            continue;
        UART_Print("D%03u %-6s%02X|%02X 0x%08X 0x%08X\n", position, name, device.PathsPresent, device.PathsFailed,
                   u8{device.DevState}, device.extDevState);
        for (u32 path = 0; path < MAX_PATHS; path++)
            print_path(device, path);
    }
}

void show_pal_detailed_device_path_info(u32 device, u32 path)
{
    // From the device towards the controller. A loop of parents ends where it closes.
    u32 chain[MAX_DRIVES];
    u32 length = 0;
    u32 seen = 0;
    const device_path* way = nullptr;
    for (u32 position = device; position <= NO_DEVICE && !has_bit(seen, position); position = way->parent) {
        way = &pal_device(position).Path[length == 0 ? path : 0];
        seen |= bit(position);
        chain[length++] = position;
    }
    if (way == nullptr)
        return;

    u16 port = connector_name(true, way->connector, UNKNOWN_PORT);
    UART_Print("%c%c -> ", PORT_ID_CHARS(port));
    while (length-- > 0)
        print_link_of_chain(chain[length], length == 0 ? path : 0);
}

void cli_show_dev_path_detail(u32 count, const char* const* words)
{
    u64 device = count > 2 ? aton(words[2]) : MAX_DRIVES;
    if (device >= MAX_DRIVES) {
        UART_Print("Usage:  %s %s [device #]\n", words[0], words[1]);
        UART_Print("Note: use at your own risk in ISR context!  The current implementation is recursive!!\n");
        return;
    }
    for (u8 path : set_bits(pal_device(device).PathsPresent))
        show_pal_detailed_device_path_info(device, path);
}
