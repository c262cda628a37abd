#include "encl/discovery.h"

#include "core/drive_params.h"
#include "encl/cabling.h"
#include "encl/carrier.h"
#include "encl/enclosure.h"
#include "encl/ses.h"
#include "log/log.h"
#include "os/section.h"
#include "pal/queries.h"
#include "parse/event.h"
#include "ris/queries.h"

namespace {

constexpr u8 BAYS_OF_LARGE_BOX = 35;

struct ses_page_header {
    u8 page;
    u8 flags;
    be<u16> length; // of what follows it
    be<u32> generation;
};

// The start of a descriptor of the additional element status page.
struct sas_slot_descriptor {
    u8 kind;
    u8 length; // of what follows it
    u8 reserved_2;
    u8 element_index;
    u8 phy_count;
    u8 descriptor_type;
    u8 reserved_6;
    u8 slot;
};

bool describes_slot(const sas_slot_descriptor& descriptor, u8 bay)
{
    constexpr u8 KIND_MASK = 0x9F;
    constexpr u8 VALID_INDEXED_SAS = 0x16;
    constexpr u8 TYPE_MASK = 0xC0; // 0 is a device slot
    return (descriptor.kind & KIND_MASK) == VALID_INDEXED_SAS && descriptor.length > 3 &&
           (descriptor.descriptor_type & TYPE_MASK) == 0 && descriptor.slot == bay;
}

u8 element_of_bay(const enclosure& box, const enclosure_module& module, u8 bay)
{
    const u8* page = module.ses_pages.addl_status_page;
    if (box.protocol != BOX_SES || page == nullptr)
        return bay;
    u32 end = offsetof(ses_page_header, generation) + view_as<ses_page_header>(page).length;
    u32 at = sizeof(ses_page_header);
    for (u32 seen = 0; seen < box.bay_count && at + sizeof(sas_slot_descriptor) <= end; seen++) {
        const auto& descriptor = view_as<sas_slot_descriptor>(page + at);
        if (describes_slot(descriptor, bay))
            return descriptor.element_index;
        at += offsetof(sas_slot_descriptor, reserved_2) + descriptor.length;
    }
    return bay;
}

void place_in_bay(u32 position, u8 index, const enclosure_module& module, u8 bay)
{
    enclosure& box = sas_enclosure[index];
    drive_parameters& drive = drive_params[position];
    drive.box_index = index;
    drive.phys_bay_in_box = bay;
    drive.ses_array_elem_index = element_of_bay(box, module, bay);
    if (!drive.drive_present && !(pal_device(position).present && !drive.non_disk_device_present))
        return;
    drive.drive_installed = true;
    if (u32 element = drive.ses_array_elem_index - 1; element < 64)
        box.drive_present_map |= u64{1} << element;
}

void take_out_of_boxes(u32 position)
{
    drive_params[position].box_index = NO_BOX;
    drive_params[position].phys_bay_in_box = 0;
}

// Answers the first expander that joined, preferring the box's own to a shared one; NO_DEVICE for none.
u32 gather_expanders(u8 index)
{
    enclosure& box = sas_enclosure[index];
    u32 reference = NO_DEVICE;
    box.num_expanders = 0;
    for (u16 position = LAST_MGMT_DEVICE; position >= PALMGR.lowest_mgmt_device; position--) {
        const PALDeviceExt& extension = pal_extension(position);
        bool forms_box = !(pal_device(position).DevFlags & DEV_FLAG_ONBOARD);
        bool own = forms_box && extension.box_index == index;
        bool shared = !own && (extension.flags & EXP_SPLIT_CAPABLE) && extension.split != nullptr &&
                      extension.split->port_of_box[index] != NOT_IN_BOX;
        if (!pal_device(position).is_expander() || !(own || shared))
            continue;
        if (box.num_expanders == MAX_BOX_EXPANDERS) {
            UART_Print("More than %u expanders found in enclosure %u!!!\n", MAX_BOX_EXPANDERS, index);
            break;
        }
        box.expander_index[box.num_expanders++] = position;
        if (own)
            drive_params[position].box_index = index;
        if (own && reference == NO_DEVICE)
            reference = position;
        if (shared && forms_box)
            box.flags |= BOX_SHARES_EXPANDER;
    }
    return reference == NO_DEVICE && box.num_expanders != 0 ? box.expander_index[0] : reference;
}

u32 find_processor(u32 expander)
{
    for (u32 position = LAST_MGMT_DEVICE; position >= PALMGR.lowest_mgmt_device; position--) {
        u32 parent = pal_device(position).active().parent;
        if (pal_device(position).DevType == DEV_SES && drive_params[position].non_disk_device_present &&
            parent < NO_DEVICE && pal_device(parent).active().sas_address == pal_device(expander).active().sas_address)
            return position;
    }
    return NO_DEVICE;
}

bool start_processors(u8 index)
{
    const enclosure& box = sas_enclosure[index];
    bool any_started = false;
    for (u32 i = 0; i < box.num_expanders; i++) {
        if (u32 sep = find_processor(box.expander_index[i]); sep != NO_DEVICE)
            any_started |= ses_initialize(index, sep) == 0;
    }
    return any_started && box.active_iom != NO_IO_MODULE;
}

void set_up_unmanaged(u8 index, u32 expander)
{
    enclosure& box = sas_enclosure[index];
    if (u8 slot = get_io_module(index, ANY_IO_MODULE); slot != NO_IO_MODULE) {
        box.io_module[slot].state = 0;
        box.io_module[slot].sep_expander = static_cast<u16>(expander);
        box.io_module[slot].sep_index = NO_DEVICE;
    }
    box.in_use = true;
    box.protocol = BOX_UNMANAGED;
    box.num_seps = 0;
    box.external = pal_device(expander).external;
    box.bay_count = 0;
    if (pal_device(expander).DevFlags & DEV_FLAG_UNSUPPORTED_UPSTREAM) {
        box.flags |= BOX_WITHOUT_BAYS;
        return;
    }
    for (u16 member : box.expander_index)
        box.bay_count += member != NO_EXPANDER ? pal_extension(member).bay_count : 0;
    survey_bays(box);
    allocate_box_records(box, box.bay_count);
}

void discover_box(u8 index)
{
    u32 reference = gather_expanders(index);
    if (reference == NO_DEVICE)
        return;
    bool has_bays = !(pal_device(reference).DevFlags & DEV_FLAG_UNSUPPORTED_UPSTREAM);
    if (!has_bays || !start_processors(index)) {
        UART_Print("initialize_sas_enclosures: enclosure %u has non operational SEP\n", index);
        set_up_unmanaged(index, reference);
    }
    if (has_bays) {
        update_io_module_exp_info(index);
        ses_update_drive_bay_info(index);
    }
}

void check_carrier(u32 position)
{
    if (position >= PALMGR.max_direct_attached)
        ses_check_authentication(position);
    const drive_parameters& drive = drive_params[position];
    if (drive.authentic_qx_vexcar == CARRIER_UNKNOWN || drive.authentic_qx_vexcar == CARRIER_NOT_AUTHENTIC)
        log_event(EVENT_DRIVE_NOT_AUTHENTIC, position, drive.authentic_qx_vexcar, configured(position),
                  spared(position), drive.position_word());
    else
        save_vexcar_tray_data(position, 0, TRAY_SAVE_INSTALLED, 0);
}

// How many hops further out a neighbour of `current` is than it; 0 for an expander that is no neighbour.
int hops_beyond(u32 candidate, u32 current)
{
    const PALDeviceInfo& device = pal_device(candidate);
    for (u32 phy = 0; phy < device.phy_count && candidate != NO_EXPANDER; phy++) {
        if (device.phy_to_index[phy] != current)
            continue;
        if (pal_device(current).PathsPresent == 0) {
            UART_Print("\npath too large\n\n");
            return 0;
        }
        u8 path = *set_bits(pal_device(current).PathsPresent);
        return device.Path[path].hops - pal_device(current).Path[path].hops;
    }
    return 0;
}

} // namespace

void initialize_sas_enclosures()
{
    for (u32 index = 0; index < MAX_BOXES; index++)
        sas_enclosure[index].active_iom = NO_IO_MODULE;
    for (u32 position = 0; position < PALMGR.max_direct_attached; position++)
        take_out_of_boxes(position);

    // The adapter's interrupts add and remove devices meanwhile, inside the section.
    bool sgpio = false;
    {
        const section_guard guard;
        sgpio = pal_device(SGPIO_DEVICE).DevType == DEV_SGPIO;
    }
    if (isI2Cbackplane())
        init_i2c_enclosure();
    else if (sgpio)
        detect_sgpio_boxes();
    {
        const section_guard guard;
        for (u32 position = 0; position < NO_DEVICE; position++) {
            const PALDeviceInfo& device = pal_device(position);
            if (device.present && device.external && (device.DevFlags & DEV_FLAG_DIRECT))
                take_out_of_boxes(position);
        }
    }
    for (u8 index = 0; index < MAX_BOXES; index++) {
        if (!sas_enclosure[index].in_use)
            discover_box(index);
    }
    for (u32 position = 0; position < PALMGR.max_direct_attached; position++) {
        drive_parameters& drive = drive_params[position];
        drive.drive_installed |= drive.drive_present && drive.box_index == NO_BOX;
    }

    sas_enclosure[MAX_BOXES].port_id = UNKNOWN_PORT;
    update_box_cabling_status();
    for (u8 index = 0; index < MAX_BOXES; index++) {
        if (sas_enclosure[index].protocol == BOX_SES)
            ses_initial_check_status_page(index);
    }
    for (u32 position = 0; position < MAX_DRIVES; position++) {
        if (drive_params[position].drive_installed)
            check_carrier(position);
    }
}

u32 initialize_encl_without_mgmt(u32 expander)
{
    u8 index = pal_extension(expander).box_index;
    if (index >= MAX_BOXES)
        return 1;
    set_up_unmanaged(index, expander);
    return 0;
}

void survey_bays(enclosure& box)
{
    u32 first_position = NO_DEVICE;
    u32 counted = 0;
    box.distinct_bay_count = 0;
    for (u16 expander : box.expander_index) {
        if (expander == NO_EXPANDER || !pal_device(expander).present)
            continue;
        const PALDeviceExt& extension = pal_extension(expander);
        u32 phy = 0;
        while (phy < pal_device(expander).phy_count && extension.persistent_index[phy] >= PALMGR.lowest_mgmt_device)
            phy++;
        if (phy < pal_device(expander).phy_count && extension.persistent_index[phy] < first_position) {
            first_position = extension.persistent_index[phy];
            box.first_bay_index = static_cast<u8>(first_position);
            box.first_bay_phy_index = static_cast<u8>(phy);
        }
        if (!has_bit(counted, PAL_API_GetMirrorExpIndex(expander)))
            box.distinct_bay_count += extension.bay_count;
        counted |= bit(expander);
    }
    if (box.bay_count == BAYS_OF_LARGE_BOX)
        box.type = BOX_TYPE_35_BAYS;
}

void update_io_module_exp_info(u8 box)
{
    enclosure& record = sas_enclosure[box];
    for (u8 slot : set_bits(record.io_module_present_map)) {
        enclosure_module& module = record.io_module[slot];
        u16 current = module.sep_expander;
        for (u16 candidate : record.expander_index) {
            if (hops_beyond(candidate, current) < 0)
                current = candidate;
        }

        for (u16& listed : module.exp_index)
            listed = NO_EXPANDER;
        u32 count = 0;
        module.exp_index[count++] = current;
        for (u16 candidate : record.expander_index) {
            if (count < MAX_MODULE_EXPANDERS && hops_beyond(candidate, current) > 0)
                module.exp_index[count++] = current = candidate;
        }
    }
}

void ses_update_drive_bay_info(u8 box)
{
    const enclosure& record = sas_enclosure[box];
    if (!record.in_use || (record.protocol != BOX_UNMANAGED && record.protocol != BOX_SES))
        return;
    // A box without management has one module, which is not active.
    u8 slot = record.active_iom != NO_IO_MODULE ? record.active_iom : *set_bits(record.io_module_present_map);
    if (slot >= IO_MODULES)
        return;

    for (u16 expander : record.io_module[slot].exp_index) {
        const PALDeviceExt& extension = pal_extension(expander);
        for (u32 phy = 0; expander != NO_EXPANDER && phy < pal_device(expander).phy_count; phy++) {
            if (extension.persistent_index[phy] < PALMGR.lowest_mgmt_device)
                place_in_bay(extension.persistent_index[phy], box, record.io_module[slot],
                             extension.connector[phy].bay);
        }
    }
}
