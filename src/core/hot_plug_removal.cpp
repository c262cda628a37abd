// A device that leaves while the controller runs, or one of its paths that goes. A drive that leaves is failed, which
// ends the commands still queued to it and refuses new ones; its removal is logged, and its bay shown as empty. An
// expander that leaves takes its I/O module with it.
//
// The handlers run in PAL_EVENT, but for handle_device_path_hot_removal, which also runs where a removal is queued.
#include "bkgnd/erase.h"
#include "core/drive_params.h"
#include "core/hot_plug.h"
#include "core/hot_plug_bays.h"
#include "encl/enclosure.h"
#include "encl/leds.h"
#include "encl/ses.h"
#include "log/log.h"
#include "monitor/monitor.h"
#include "os/section.h"
#include "pal/event.h"
#include "pal/manager.h"
#include "pal/positions.h"
#include "pal/queries.h"
#include "parse/event.h"
#include "parse/tape.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "ris/drive_state.h"
#include "ris/queries.h"

namespace {

constexpr u8 NO_EXPANDER_SLOT = MAX_BOX_EXPANDERS;
constexpr u8 NO_MODULE = IO_MODULES;

void log_removal(u32 device, bool non_disk)
{
    PALDeviceInfo& info = pal_device(device);
    const drive_parameters& params = drive_params[device];
    if (non_disk && tape_drive_present(device)) {
        log_event(EVENT_NON_DISK_REMOVED, device, 0, 0, params.phys_bay_in_box);
    } else if (info.is_sas_or_sata()) {
        info.DevFlags &= ~DEV_FLAG_CLEARED_ON_REMOVAL;
        log_event(EVENT_DRIVE_REMOVED, device, configured(device), spared(device), params.position_word());
    }
}

u8 module_of(const enclosure& box, u32 expander)
{
    for (u8 module = 0; module < IO_MODULES; module++) {
        if (box.io_module[module].sep_expander == expander && (box.iom_failed_map & (1u << module)) == 0)
            return module;
    }
    return NO_MODULE;
}

void leave_box(u32 expander, u8 box_index, u32 path)
{
    if (box_index > MAX_BOXES)
        return;
    section_guard guard;
    enclosure& box = sas_enclosure[box_index];
    if (box.num_expanders > 0)
        box.num_expanders--;
    u8 slot = 0;
    while (slot < MAX_BOX_EXPANDERS && box.expander_index[slot] != expander)
        slot++;
    if (slot != NO_EXPANDER_SLOT)
        box.expander_index[slot] = 0;

    const u8 module = module_of(box, expander);
    if (module == NO_MODULE)
        return;
    box.iom_failed_map |= static_cast<u8>(1u << module);
    if ((box.flags & BOX_REPORTED_REMOVED) != 0)
        return;
    const bool whole_box = box.num_iom < 2;
    if (whole_box)
        box.flags |= BOX_REPORTED_REMOVED;
    guard.leave();
    log_event(whole_box ? EVENT_ENCLOSURE_REMOVED : EVENT_IO_MODULE_REMOVED, expander, slot, module, path, 0);
}

void forget_expander(u32 expander, u8 box_index, u32 path)
{
    PAL_API_SavePersistentExpInfo(expander);
    {
        section_guard guard;
        PALDeviceExt& extension = pal_extension(expander);
        if (extension.split != nullptr)
            __mem_free(MEM_LPRAM, extension.split);
        extension.split = nullptr;
    }
    leave_box(expander, box_index, path);
}

} // namespace

void handle_device_hot_removal(u32 device, u32 path)
{
    erase_clear_sanitize_params(device);
    drive_parameters& params = drive_params[device];
    const PALDeviceInfo& info = pal_device(device);
    const u8 box_index = params.box_index;
    const bool non_disk = params.non_disk_device_present;

    log_removal(device, non_disk);
    if (info.is_expander())
        forget_expander(device, box_index, path);
    if (params.drive_present || params.non_disk_device_present) {
        fail_drive(device, nullptr, DRIVE_FAIL_REMOVED);
        vmk_Memset(params.drive_key_name, 0, sizeof(params.drive_key_name));
        vmk_Memset(params.short_drive_key_name, 0, sizeof(params.short_drive_key_name));
    }

    if (info.DevType == DEV_SES)
        ses_handle_sep_enclosure_hotplug(device, SEP_REMOVED);
    else if (!non_disk) {
        mp_add(device, MP_HOT_PLUGS, 1);
        if (info.is_sas_or_sata())
            update_present_map(device, false);
    }
    update_drive_leds(device);
}

void handle_device_path_hot_removal(pal_event& event)
{
    u32 position = NO_DEVICE;
    const u8 path = PAL_API_DevHandleToPath(event.handle, event.adapter, position);
    section_guard guard;
    event.device = position;
    event.path = path;
    event.position_word = drive_params[position].position_word();
    PALMGR.set_flags(MGR_PATH_CHANGED);
}

void handle_device_redundant_path_add(u32 device)
{
    section_guard guard;
    if (drive_params[device].drive_present && configured(device))
        PALMGR.set_flags(MGR_PATH_CHANGED);
}

void handle_device_bae()
{
    UART_Print("BAE occurred\n");
    section_guard guard;
    mp_status |= MP_STATUS_BAE_SEEN;
}
