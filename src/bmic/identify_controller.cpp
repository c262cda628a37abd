// ID_CTLR: what the controller is, which drives it sees and what it is busy with. Also the two small answers that
// carry no data: GET_SENSE_DATA and the phy-loss pair.
#include "bkgnd/drive_health.h"
#include "bkgnd/erase.h"
#include "bkgnd/expansion.h"
#include "bkgnd/rebuild.h"
#include "bkgnd/surface.h"
#include "bmic/identify.h"
#include "cache/module.h"
#include "core/drive_params.h"
#include "core/host_copy.h"
#include "diag/diagnostics.h"
#include "encl/enclosure.h"
#include "hal_norvik/bridge.h"
#include "hal_norvik/hal.h"
#include "hal_norvik/ram.h"
#include "hw/board.h"
#include "hw/nvram.h"
#include "log/lockup.h"
#include "monitor/sampling.h"
#include "os/clock.h"
#include "pal/api.h"
#include "pal/manager.h"
#include "platform/string.h"
#include "project_norvik/start.h"
#include "resource/memory_pools.h"
#include "ris/ris.h"
#include "util/version.h"
#include "wire/bmic_identify.h"
#include "wire/ris.h"

namespace {

constexpr u16 PCI_COMMAND_PARITY_RESPONSE = 0x0040;
constexpr u32 SAFE_PARITY_STRIPE_BLOCKS = 4 * 2048;
constexpr u8 INTERFACE_REVISION[4] = {'0', '2', '0', '2'};

// Bit per drive of a map, split into the two u16 words of the reply.
void put_drive_map(le<u16> (&words)[IDENTIFY_DRIVE_MAPS], le<u16> (&extended)[IDENTIFY_DRIVE_MAPS], u32 map)
{
    for (u32 half = 0; half < IDENTIFY_DRIVE_MAPS; half++) {
        words[half] = static_cast<u16>(map >> (16 * half));
        extended[half] = words[half];
    }
}

void fill_drive_maps(identify_controller_reply& reply)
{
    u32 present = 0;
    u32 external = 0;
    u32 other_devices = 0;
    u8 expanders = 0;
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        const drive_parameters& record = drive_params[drive];
        if (record.drive_present || is_drive_params_set_for_sanitizing(drive)) {
            present |= bit(drive);
            if (pal_device(drive).external)
                external |= bit(drive);
        } else if (record.non_disk_device_present) {
            other_devices |= bit(drive);
            expanders += pal_device(drive).DevType == DEV_EXPANDER;
        }
    }
    put_drive_map(reply.present_drives, reply.extended_present_drives, present);
    put_drive_map(reply.external_drives, reply.extended_external_drives, external);
    put_drive_map(reply.non_disk_devices, reply.extended_non_disk_devices, other_devices);
    reply.expander_count = expanders;
}

u16 activity_bits()
{
    u16 bits = 0;
    if (rebuild_needed)
        bits |= ACTIVITY_REBUILD_NEEDED;
    if (rebuild_running)
        bits |= ACTIVITY_REBUILD_RUNNING;
    if (global_ris != nullptr && global_ris->array_config.expand_stuff.expand_queue_length != 0) {
        bits |= ACTIVITY_EXPANSION_QUEUED;
        if (global_ris->array_config.expand_stuff.expand_in_progress)
            bits |= ACTIVITY_EXPANSION_RUNNING;
    }
    if (surface_analysis_needed)
        bits |= ACTIVITY_SURFACE_NEEDED;
    if (surface_analysis_running)
        bits |= ACTIVITY_SURFACE_RUNNING;
    if (mon_perf_needed)
        bits |= ACTIVITY_MON_PERF_NEEDED;
    if (mon_perf_running)
        bits |= ACTIVITY_MON_PERF_RUNNING;
    if (ps.bkgnd_sampling_control != 0)
        bits |= ACTIVITY_SAMPLING;
    return bits;
}

u8 last_lockup_code()
{
    return local_nvram_contents.last_lockup_code != 0 ? local_nvram_contents.last_lockup_code : get_last_lockup();
}

// How the present drives are cabled: more than one path, and paths that every drive has.
u32 path_bits()
{
    bool some_multipath = false;
    bool some_single_path = false;
    u8 common_paths = static_cast<u8>(bit(MAX_PATHS) - 1);
    for (u8 drive : set_bits(present_drives())) {
        const u8 paths = pal_device(drive).PathsPresent & (bit(MAX_PATHS) - 1);
        const u32 count = std::popcount(paths);
        some_multipath |= count >= 2;
        some_single_path |= count == 1;
        common_paths &= paths;
    }
    u32 bits = 0;
    if (some_multipath)
        bits |= CTLR_FLAGS3_SOME_MULTIPATH;
    if (!some_single_path)
        bits |= CTLR_FLAGS3_NO_SINGLE_PATH;
    if (some_multipath && std::popcount(common_paths) >= 2)
        bits |= CTLR_FLAGS3_MULTIPATH_COMMON;
    return bits;
}

u32 yet_more_ctlr_flags(u8 lockup)
{
    u32 flags = CTLR_FLAGS3_BASE | CTLR_FLAGS3_ALWAYS | CTLR_FLAGS3_LOCKUP_REPORTED;
    if (PALMGR.external_connector_count != 0)
        flags |= CTLR_FLAGS3_EXTERNAL_CONNECTOR;
    if (dual_domain_supported)
        flags |= CTLR_FLAGS3_DUAL_DOMAIN;
    if (lockup != 0)
        flags |= CTLR_FLAGS3_LOCKUP_RECORDED;
    return flags | path_bits();
}

void copy_text(char* to, u32 size, const char* text)
{
    if (text != nullptr)
        vmk_Memcpy(to, text, vmk_Strnlen(text, size));
}

void fill_identity(identify_controller_reply& reply, const bridge_info& pci)
{
    if (global_ris != nullptr) {
        reply.configured_logical_drive_count = global_ris->array_config.units_in_use;
        reply.configuration_signature = global_ris->array_config.configuration_signature;
    } else {
        reply.configuration_signature = local_nvram_contents.config_signature.get();
    }
    reply.configured_logical_drive_count_again = reply.configured_logical_drive_count;
    copy_text(reply.firmware_revision, sizeof(reply.firmware_revision), fw_version_string);
    reply.pci_revision = pci.revision_id;
    reply.pci_subsystem = u32{pci.subsystem_id} << 16 | pci.subsystem_vendor_id;
    reply.asic_revision = static_cast<u8>('A' + asic_version);
    reply.firmware_build = fw_build_num;
    copy_text(reply.board_vendor_id, sizeof(reply.board_vendor_id), board_vendor_id());
    copy_text(reply.board_product_id, sizeof(reply.board_product_id), board_product_id());
    copy_text(reply.compile_date, sizeof(reply.compile_date), compile_date_string);
    reply.compile_date_end = ' ';
    copy_text(reply.compile_time, sizeof(reply.compile_time), compile_time_string);
    reply.cpld_revision = static_cast<u8>(cpld_revision());
    reply.active_rom_image = static_cast<u8>(fw_active_image_flag());
    reply.powerup_nvram_flags = powerup_nvram_flags;
}

void fill_state(identify_controller_reply& reply, const bridge_info& pci)
{
    reply.swapped_cables = swapped_cables;
    reply.more_swapped_cables = more_swapped_cables;
    reply.yet_more_swapped_cables = yet_more_swapped_cables;
    reply.ctlr_flags = CTLR_FLAGS_ALWAYS | (diag_data_retention_testing() ? CTLR_FLAG_DATA_RETENTION_TEST : 0);
    reply.parity_error_response = (pci.command & PCI_COMMAND_PARITY_RESPONSE) != 0 ? CTLR_PARITY_ERROR_RESPONSE : 0;
    reply.expand_disable = expand_disable_code | (rebuild_running ? EXPAND_DISABLE_REBUILD_RUNS : 0);
    reply.adapter_count = PALMGR.PALRootCount;
    reply.current_time = OS_time_get();
    fill_drive_maps(reply);
    reply.activity = activity_bits();
    reply.enclosure_count = total_number_of_enclosures(nullptr);

    const u8 lockup = last_lockup_code();
    reply.last_lockup_code = lockup;
    reply.yet_more_ctlr_flags = yet_more_ctlr_flags(lockup);

    u32 capabilities = CTLR_CAPABILITIES_BASE;
    if (board_get_state() == 1)
        capabilities |= CTLR_CAPABILITY_BOARD_STATE_1;
    reply.capabilities = capabilities;
}

void fill_cache_module(identify_controller_reply& reply)
{
    if (!cache_board_present())
        return;
    const u16 size = static_cast<u16>(cache_module_size_MiB());
    reply.cache_module_mib = size;
    reply.cache_module_mib_again = size;
}

void fill_constants(identify_controller_reply& reply)
{
    reply.reserved_45 = 0xFFFF;
    reply.more_ctlr_flags = MORE_CTLR_FLAGS;
    vmk_Memcpy(reply.interface_revision, INTERFACE_REVISION, sizeof(reply.interface_revision));
    reply.reserved_152 = 8;
    reply.reserved_156[0] = 32;
    reply.reserved_156[1] = 32;
    reply.extended_map_offsets[0] = offsetof(identify_controller_reply, extended_present_drives);
    reply.extended_map_offsets[1] = offsetof(identify_controller_reply, extended_external_drives);
    reply.extended_map_offsets[2] = offsetof(identify_controller_reply, extended_non_disk_devices);
    reply.safe_parity_stripe = SAFE_PARITY_STRIPE_BLOCKS / 2048;
    reply.reply_length = sizeof(identify_controller_reply);
    reply.reserved_228 = 0xFFFF;
    reply.reserved_230 = 1024;
    reply.reserved_232 = 2048;
    reply.reserved_236 = 4;
    reply.extended_maps_start = offsetof(identify_controller_reply, extended_present_drives);
}

// Allocates the reply in pool 0, lets `fill` write it, sends it whole and frees it.
template <typename Reply, typename Fill>
command_result answer(logical_request& request, Fill fill)
{
    auto* reply = mem_alloc_zeroed<Reply>(MEM_LPRAM, MEM_WAIT);
    fill(*reply);
    copy_to_host(request, reply, sizeof(Reply));
    __mem_free(MEM_LPRAM, reply);
    return COMMAND_COMPLETE;
}

} // namespace

command_result bmic_identify_controller(logical_request& request)
{
    return answer<identify_controller_reply>(request, [](identify_controller_reply& reply) {
        bridge_info pci{};
        HAL_API_Bridge_GetInfo(pci);
        fill_identity(reply, pci);
        fill_state(reply, pci);
        fill_cache_module(reply);
        fill_constants(reply);
    });
}

command_result bmic_get_request_sense_data(logical_request& request)
{
    return answer<request_sense_data_reply>(request, [](request_sense_data_reply&) {});
}

command_result bmic_set_phy_loss_info(logical_request&)
{
    return COMMAND_COMPLETE;
}

command_result bmic_get_phy_loss_info(logical_request&)
{
    return COMMAND_COMPLETE;
}
