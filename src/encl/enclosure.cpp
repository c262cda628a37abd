#include "encl/enclosure.h"

#include "log/log.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"

enclosure sas_enclosure[MAX_BOXES + 1];
physical_request* led_physical;
u32 ps_outstanding_alarm_bits[MAX_BOXES];

namespace {

void count_box(const enclosure& box, enclosure_summary& summary)
{
    box_counts& counts = box.external ? summary.external : summary.internal;
    if (box.num_iom == IO_MODULES) {
        counts.dual_module++;
        (box.external ? summary.external_dual_port : summary.internal_dual_port) = box.port_id;
    } else if (box.num_iom == 0) {
        counts.without_module++;
    } else if (box.flags & BOX_SUPPORTS_TWO_MODULES) {
        counts.single_of_two++;
    } else {
        counts.single_module++;
    }
}

void show_module(const enclosure_module& module, u32 slot)
{
    UART_Print("  IO module %u: state=%u sep=D%03u sep_expander=D%03u\n", slot + 1, module.state, module.sep_index,
               module.sep_expander);
    for (u32 i = 0; i < MAX_MODULE_EXPANDERS; i++) {
        if (module.exp_index[i] != NO_EXPANDER)
            UART_Print("    expander D%03u%s\n", module.exp_index[i],
                       module.exp_link_status[i].flags & EXP_LINK_ERROR ? "   LINK_ERROR" : "");
    }
}

void show_box(const enclosure& box, u32 index)
{
    UART_Print("Box %u: port=%c%c box_on_port=%u hops=%u external=%u protocol=%u type=%u flags=0x%04X\n", index,
               PORT_ID_CHARS(box.port_id), box.box_on_port, box.num_hops, box.external, box.protocol, box.type,
               box.flags);
    UART_Print("  bays=%u distinct=%u first=D%03u first_phy=%u present=0x%llX installed=0x%llX not_linked=0x%llX\n",
               box.bay_count, box.distinct_bay_count, box.first_bay_index, box.first_bay_phy_index,
               box.drive_present_map, box.drive_install_map, box.not_linked_map);
    UART_Print("  seps=%u power_supplies=%u fans=%u temp_sensors=%u expanders=%u int_conn=%u group_id=%u\n",
               box.num_seps, box.num_power_supplies, box.num_fans, box.num_temp_sensors, box.num_expanders,
               box.int_conn, box.group_id);
    UART_Print("  modules=%u present=0x%X failed=0x%X errors=0x%X active=%u active_sep=D%03u\n", box.num_iom,
               box.io_module_present_map, box.iom_failed_map, box.iom_error_map, box.active_iom, box.active_sep);
    for (u32 slot = 0; slot < IO_MODULES && box.protocol == BOX_SES; slot++)
        show_module(box.io_module[slot], slot);
}

} // namespace

void encl_init()
{
    led_physical = &alloc_physical_startup();
}

u8 total_number_of_enclosures(enclosure_summary* summary)
{
    enclosure_summary counted = {};
    u8 total = 0;
    for (u32 index = 0; index < MAX_BOXES; index++) {
        if (sas_enclosure[index].in_use) {
            count_box(sas_enclosure[index], counted);
            total++;
        }
    }
    if (summary != nullptr)
        *summary = counted;
    return total;
}

bool is_int_drive_backplane_attached()
{
    for (u32 index = 0; index < MAX_BOXES; index++) {
        if (sas_enclosure[index].in_use)
            return !sas_enclosure[index].external;
    }
    return false;
}

u8 get_io_module(u8 box, u8 slot)
{
    enclosure& record = sas_enclosure[box];
    u8 claimed = slot < IO_MODULES ? slot : static_cast<u8>(std::countr_one(record.io_module_present_map));
    if (claimed >= IO_MODULES || has_bit(record.io_module_present_map, claimed)) {
        UART_Print("get_io_module: Failed. Box %u, io_module_present_map 0x%X, module_index %u\n", box,
                   record.io_module_present_map, slot);
        return NO_IO_MODULE;
    }
    record.io_module_present_map |= bit(claimed);
    record.num_iom++;
    return claimed;
}

void set_active_sep(u8 box, u8 slot)
{
    enclosure& record = sas_enclosure[box];
    if (slot != record.active_iom && has_bit(record.io_module_present_map, slot)) {
        record.active_iom = slot;
        record.active_sep = record.io_module[slot].sep_index;
    }
}

u8 get_io_module_index(u8 box, u32 sep)
{
    u8 slot = 0;
    while (slot < IO_MODULES && sas_enclosure[box].io_module[slot].sep_index != sep)
        slot++;
    return slot;
}

u8 get_io_module_index_of_exp(u8 box, u32 expander)
{
    for (u8 slot = 0; slot < IO_MODULES && expander != NO_EXPANDER; slot++) {
        for (u16 listed : sas_enclosure[box].io_module[slot].exp_index) {
            if (listed == expander)
                return slot;
        }
    }
    return NO_IO_MODULE;
}

void allocate_box_records(enclosure& box, u32 bays)
{
    if (box.enclosure_status == nullptr)
        box.enclosure_status = mem_alloc_zeroed<environment_status>(MEM_SHRAM, MEM_WAIT);
    if (box.bay_device_map == nullptr && bays != 0)
        box.bay_device_map = mem_alloc_zeroed<u16>(MEM_SHRAM, MEM_WAIT, bays);
}

void show_box_info()
{
    for (u32 index = 0; index < MAX_BOXES; index++) {
        if (sas_enclosure[index].in_use)
            show_box(sas_enclosure[index], index);
    }
}
