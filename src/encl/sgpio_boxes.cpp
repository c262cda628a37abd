// Backplanes on the adapter's own phys, found through the SGPIO inputs. Each group of four inputs is one box.
#include "core/drive_params.h"
#include "encl/discovery.h"
#include "encl/enclosure.h"
#include "encl/leds.h"
#include "log/log.h"
#include "pal/api.h"
#include "pal/manager.h"
#include "resource/memory_pools.h"
#include "resource/request_status.h"
#include "wire/smp.h"

namespace {

constexpr u8 GROUPS = 2;
constexpr u8 GROUP_BAYS = 4;
constexpr u8 GPIO_INPUT_REGISTERS = 1;

constexpr u8 sas_sgpio_groupid_to_box[] = {4, 4, 3, 3, 2, 2, 1, 1};

enum : u8 {
    INPUT_BAY_EMPTY = 0x1,
    INPUT_NOT_DRIVEN = 0x2,
    INPUT_ID_BIT = 0x4,
};

struct input_group {
    u8 last_drive_first[GROUP_BAYS];

    // The map of the drives whose input has the signal.
    u8 drives_with(u8 signal) const
    {
        u8 drives = 0;
        for (u8 input : last_drive_first)
            drives = drives << 1 | ((input & signal) != 0);
        return drives;
    }
    u8 drives_without(u8 signal) const { return drives_with(signal) ^ (bit(GROUP_BAYS) - 1); }

    u8 bay_count() const { return std::popcount(drives_without(INPUT_NOT_DRIVEN)); }
    bool id_bit(u32 drive) const { return has_bit(drives_with(INPUT_ID_BIT), drive); }
    u8 backplane_id() const { return id_bit(3) << 2 | id_bit(0) << 1 | id_bit(1); }
    bool ascends() const { return id_bit(2); }

    // A backplane with an even id holds the bays 5 to 8 of its cage, one with an odd id the bays 1 to 4.
    u8 bay_of(u32 drive) const
    {
        u8 first = backplane_id() % 2 == 0 ? GROUP_BAYS + 1 : 1;
        return first + (ascends() ? drive : GROUP_BAYS - 1 - drive);
    }
};

struct gpio_inputs {
    smp_response_header header;
    input_group groups[GROUPS];
};
static_assert(sizeof(gpio_inputs) == 12);

bool read_inputs(gpio_inputs& inputs)
{
    constexpr smp_gpio_request frame = {SMP_REQUEST_FRAME, SMP_READ_GPIO, GPIO_INPUT_REGISTERS, 0, GROUPS, {}};
    auto* answer = mem_alloc_zeroed<gpio_inputs>(MEM_SHRAM, MEM_WAIT);
    u8 result = sendsgpio_virtualsmp_request(SMP_READ_GPIO, answer, &frame, sizeof(*answer), true, false);
    inputs = *answer;
    __mem_free(MEM_SHRAM, answer);
    return request_succeeded(result) && inputs.header.result == SMP_ACCEPTED;
}

void set_up_box(u8 index, const input_group& group)
{
    enclosure& box = sas_enclosure[index];
    box.in_use = index != 0 || !(pal_root(0)->flags & ADAPTER_FIRST_SGPIO_GROUP_UNUSED);
    box.external = false;
    box.protocol = BOX_SGPIO;
    box.int_conn = index + 1;
    box.first_bay_index = index * GROUP_BAYS;
    box.drive_present_map = group.drives_without(INPUT_BAY_EMPTY);
    box.bay_count = group.bay_count();
    box.group_id = group.backplane_id();
    box.box_on_port = sas_sgpio_groupid_to_box[box.group_id];
    box.port_id = PALMGR.internal_connectors[index].name;
    box.num_power_supplies = box.num_fans = box.num_temp_sensors = 0;
    box.num_seps = 1;
    if (!group.ascends())
        box.flags |= BOX_BAYS_DESCEND;
    if (u8 slot = get_io_module(index, ANY_IO_MODULE); slot != NO_IO_MODULE) {
        box.io_module[slot].sep_index = SGPIO_DEVICE;
        set_active_sep(index, slot);
    }
    allocate_box_records(box, GROUP_BAYS);
    drive_params[SGPIO_DEVICE].box_index = NO_BOX;
    drive_params[SGPIO_DEVICE].phys_bay_in_box = 0;
}

void place_drives(u8 index, const input_group& group)
{
    const enclosure& box = sas_enclosure[index];
    u64 found = 0;
    for (u32 bay = 0; bay < GROUP_BAYS; bay++) {
        u32 position = box.first_bay_index + bay;
        drive_parameters& drive = drive_params[position];
        if (position >= PALMGR.max_direct_attached || drive.non_disk_device_present)
            continue;
        drive.box_index = index;
        drive.phys_bay_in_box = group.bay_of(bay);
        if (drive.drive_present || pal_device(position).present) {
            drive.drive_installed = true;
            found |= bit(bay);
        }
    }
    if (found != box.drive_present_map)
        UART_Print("initialize_sas_enclosures: box %u, SGPIO drive_present_map 0x%llx\n", index, box.drive_present_map);
}

} // namespace

// The positions of a group without a backplane stay as discovery has left them: in no box.
void detect_sgpio_boxes()
{
    gpio_inputs inputs = {};
    if (!read_inputs(inputs)) {
        UART_Print("initialize_sas_enclosures: Error reading sgpio register!\n");
        return;
    }
    for (u8 index = 0; index < GROUPS; index++) {
        if (inputs.groups[index].bay_count() != 0) {
            set_up_box(index, inputs.groups[index]);
            place_drives(index, inputs.groups[index]);
        }
    }
}
