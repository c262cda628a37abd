// The controller parameters: the settings kept in the configuration's controller section, in the local and cache
// NVRAMs and in running variables, read and written as one buffer.
//
// SET_CTLR_PARAMS changes them inside the section, so that the I/O path never sees half a set; it saves the
// configuration only when a value of it really changed, which a copy taken first tells.
#include "bmic/controller_parameters.h"

#include "bkgnd/surface.h"
#include "core/drive_bringup.h"
#include "core/drive_cache.h"
#include "core/drive_params.h"
#include "core/host_copy.h"
#include "diag/diagnostics.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "monitor/monitor.h"
#include "os/section.h"
#include "pal/manager.h"
#include "platform/string.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "resource/request_status.h"
#include "ris/drive_state.h"
#include "ris/offload.h"
#include "ris/ris.h"
#include "ris/spares.h"
#include "wire/bmic_cache.h"
#include "wire/nvram.h"

u8 BurstDisable;
u8 CoalesceMax;
u32 CoalesceDelay;

namespace {

constexpr u8 NO_CONFIGURATION = REQUEST_RECOVERED; // the command still goes on

void put_ris_fields(controller_parameters& buffer, const ris_controller& ctlr)
{
    buffer.ris_1070 = ctlr.host_byte_a;
    buffer.misc_cfg_flags = ctlr.misc_cfg_flags;
    buffer.rebuild_priority = ctlr.rebuild_priority;
    buffer.expand_priority = ctlr.expand_priority;
    vmk_Memcpy(buffer.ris_1020, ctlr.host_parameters, sizeof(buffer.ris_1020));
    buffer.ris_1088 = ctlr.host_word;
    buffer.post_prompt_timeout = ctlr.post_prompt_timeout;
    buffer.auto_drive_slamming = ctlr.auto_drive_slamming;
    buffer.drive_cfg_flags = ctlr.drive_cfg_flags;
    buffer.more_cfg_flags = ctlr.more_cfg_flags;
}

// Inside the section: the buffer's fields into the configuration.
void take_ris_fields(ris_controller& ctlr, const controller_parameters& buffer)
{
    ctlr.host_byte_a = buffer.ris_1070;
    ctlr.validate_command_lists = IoPathVars.validate_command_lists ? 1 : 0;
    ctlr.misc_cfg_flags = buffer.misc_cfg_flags;
    ctlr.max_drive_queue_depth = IoPathVars.max_drive_queue_depth;
    ctlr.elevator_limit = static_cast<u16>(IoPathVars.elevator_limit);
    ctlr.disable_elevator = IoPathVars.disable_elevator ? 1 : 0;
    ctlr.rebuild_priority = buffer.rebuild_priority;
    ctlr.expand_priority = buffer.expand_priority;
    ctlr.host_byte_b = buffer.ris_1080;
    ctlr.host_word = buffer.ris_1088;
    ctlr.post_prompt_timeout = buffer.post_prompt_timeout;
    ctlr.auto_drive_slamming = buffer.auto_drive_slamming;
    ctlr.device_path_selection_method = buffer.device_path_selection_method;
    ctlr.drive_cfg_flags = buffer.drive_cfg_flags;
    ctlr.more_cfg_flags = buffer.more_cfg_flags;
    static_assert(sizeof(ctlr.host_parameters) == sizeof(buffer.ris_1020));
    vmk_Memcpy(ctlr.host_parameters, buffer.ris_1020, sizeof(ctlr.host_parameters));
}

void take_running_values(const controller_parameters& buffer)
{
    IoPathVars.validate_command_lists = buffer.validate_command_lists != 0;
    IoPathVars.max_drive_queue_depth = buffer.max_drive_queue_depth;
    IoPathVars.elevator_limit = buffer.elevator_limit;
    IoPathVars.disable_elevator = buffer.disable_elevator != 0;
    CoalesceMax = buffer.coalesce_max;
    CoalesceDelay = buffer.coalesce_delay;
    if (buffer.host_prefetch_disabled != BurstDisable)
        UART_Print("Host Prefetch is STILL %s (cannot be changed in this version)\n",
                   BurstDisable ? "DISABLED" : "ENABLED");
}

// Inside the section: the NVRAM images from the buffer, written as the section allows.
void take_nvram_fields(const controller_parameters& buffer)
{
    local_nvram_image& local = local_nvram_contents;
    vmk_Memcpy(local.more_controller_parameters, buffer.nvram_399, sizeof(buffer.nvram_399));
    vmk_Memcpy(local.primary_boot_unit_id, buffer.primary_boot_unit_id, sizeof(local.primary_boot_unit_id));
    vmk_Memcpy(local.secondary_boot_unit_id, buffer.secondary_boot_unit_id, sizeof(local.secondary_boot_unit_id));
    local.controller_parameter = buffer.nvram_331;
    local.nvram_flags = buffer.nvram_flags;
    local.more_nvram_flags = buffer.more_nvram_flags;
    // The back-end's BAE events go on to the event task only while drives are handed to the host.
    if (buffer.nvram_flags & NVRAM_FLAGS_DRIVES_EXPOSED)
        PALMGR.event_options |= MGR_REPORT_BAE;
    else
        PALMGR.event_options &= ~MGR_REPORT_BAE;
    I2C_WriteDevice(I2C_LOCAL_NVRAM, &local_nvram_contents);
    cache_nvram_contents.cache_nvram_flags = buffer.cache_nvram_flags;
    I2C_WriteDevice(I2C_CACHE_NVRAM, &cache_nvram_contents);
}

void fail_drives_with_smart_trips()
{
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        if (drive_params[drive].drive_present && mp_get(drive, MP_SMART_ERRORS) != 0)
            fail_drive(drive, nullptr, DRIVE_FAIL_PREDICTIVE);
    }
}

} // namespace

void build_controller_parameter_buffer(controller_parameters& buffer)
{
    buffer = {};
    if (global_ris != nullptr)
        put_ris_fields(buffer, global_ris->ctlr);
    buffer.validate_command_lists = IoPathVars.validate_command_lists ? 1 : 0;
    buffer.max_drive_queue_depth = IoPathVars.max_drive_queue_depth;
    buffer.elevator_limit = static_cast<u16>(IoPathVars.elevator_limit);
    buffer.disable_elevator = IoPathVars.disable_elevator ? 1 : 0;
    buffer.host_prefetch_disabled = BurstDisable;
    const local_nvram_image& local = local_nvram_contents;
    buffer.nvram_331 = local.controller_parameter;
    buffer.nvram_flags = local.nvram_flags;
    buffer.cache_nvram_flags = cache_nvram_contents.cache_nvram_flags;
    buffer.coalesce_max = CoalesceMax;
    buffer.coalesce_delay = CoalesceDelay;
    static_assert(sizeof(buffer.nvram_399) == sizeof(local.more_controller_parameters));
    vmk_Memcpy(buffer.nvram_399, local.more_controller_parameters, sizeof(buffer.nvram_399));
    vmk_Memcpy(buffer.primary_boot_unit_id, local.primary_boot_unit_id, sizeof(buffer.primary_boot_unit_id));
    vmk_Memcpy(buffer.secondary_boot_unit_id, local.secondary_boot_unit_id, sizeof(buffer.secondary_boot_unit_id));
    buffer.buffer_length = sizeof(controller_parameters);
    buffer.more_nvram_flags = local.more_nvram_flags;
}

command_result bmic_sense_controller_parameters(logical_request& request)
{
    auto* buffer = mem_alloc_zeroed<controller_parameters>(MEM_LPRAM, MEM_WAIT);
    build_controller_parameter_buffer(*buffer);
    if (diag_data_retention_testing())
        buffer->drive_cfg_flags |= DCF_RETENTION_TEST;
    copy_to_host(request, buffer, sizeof(*buffer));
    __mem_free(MEM_LPRAM, buffer);
    return COMMAND_COMPLETE;
}

command_result bmic_set_controller_parameters(logical_request& request)
{
    const bool had_spare_for_predictive =
        global_ris != nullptr && (global_ris->ctlr.drive_cfg_flags & DCF_SPARE_ON_PREDICTION);
    if (global_ris == nullptr)
        request.status = NO_CONFIGURATION;

    auto* buffer = mem_alloc_zeroed<controller_parameters>(MEM_LPRAM, MEM_WAIT);
    build_controller_parameter_buffer(*buffer);
    copy_from_host(request, buffer, sizeof(*buffer));
    take_running_values(*buffer);

    bool ris_changed = false;
    {
        const section_guard guard;
        if (global_ris != nullptr) {
            // Without room for the copy, the configuration is taken as changed and saved.
            auto* before = static_cast<ris_image*>(__mem_alloc(MEM_SHRAM, MEM_NO_WAIT, sizeof(ris_image)));
            if (before != nullptr)
                vmk_Memcpy(before, global_ris, sizeof(ris_image));
            take_ris_fields(global_ris->ctlr, *buffer);
            PALMGR.path_selection_method = buffer->device_path_selection_method;
            if (buffer->force_scan_complete)
                surface_force_scan_complete();
            ris_changed = before == nullptr || vmk_Memcmp(before, global_ris, sizeof(ris_image)) != 0;
            if (before != nullptr)
                __mem_free(MEM_SHRAM, before);
        }
        take_nvram_fields(*buffer);
        for (u32 drive = 0; drive < MAX_DRIVES; drive++)
            configure_queue_depth(drive);
    }

    if (buffer->drive_cfg_flags & DCF_FAIL_ON_PREDICTION)
        fail_drives_with_smart_trips();
    if (buffer->nvram_flags & NVRAM_FLAG_DUMB_HBA)
        dumb_hba_mode_start(request);
    if (ris_changed) {
        for (u32 drive = 0; drive < MAX_DRIVES; drive++)
            configure_drive_cache(drive, nullptr, nullptr);
        if (!had_spare_for_predictive && (buffer->drive_cfg_flags & DCF_SPARE_ON_PREDICTION)) {
            for (u8 unit = 0; unit < MAX_UNITS; unit++)
                activate_spare_needed(unit);
        }
        save_ris();
    }
    __mem_free(MEM_LPRAM, buffer);
    return COMMAND_COMPLETE;
}
