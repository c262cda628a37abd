// The host's cache commands: SET CACHE turns the host's buffer into a cache configuration for the cache to apply,
// SENSE CACHE has the cache report itself, and FLUSH CACHE writes the write cache and the drives' caches out, around
// a pause of the services that would send I/O of their own, and may spin the drives down for a power action.
#include "bmic/controller_parameters.h"
#include "cache/configuration.h"
#include "core/host_copy.h"
#include "core/internal_command.h"
#include "core/spin_up.h"
#include "diag/diagnostics.h"
#include "hal_norvik/i2c.h"
#include "log/log.h"
#include "monitor/sampling.h"
#include "platform/string.h"
#include "project_norvik/start.h"
#include "resource/memory_pools.h"
#include "resource/request_status.h"
#include "ris/ris.h"
#include "services/services.h"
#include "wire/bmic.h"
#include "wire/bmic_cache.h"

namespace {

constexpr u32 IO_SERVICES = 1; // the stop class of the services that send I/O of their own
constexpr u32 SERVICES_RESTART_DELAY_MS = 60000;
constexpr u8 DRIVE_SYNC_WORST_GOOD = 2;
constexpr u8 FLUSH_KEEP_DISABLED = 1; // the highest flush_cache_request::disable_flag

bool known_cache_type(logical_request& request)
{
    // The cache type takes the unit's place in the command block; only 0 is known.
    const u8 type = view_as<bmic_cdb>(request.cdb).unit;
    if (type == 0)
        return true;
    sob_passfail(1, "Unknown cache type (%u)\n", type);
    request.status = REQUEST_FAILED;
    return false;
}

// The command fails with this line on the serial output. Answers false, for the checks that end so.
bool refuse(logical_request& request, const char* reason)
{
    sob_passfail(1, "%s", reason);
    request.status = REQUEST_FAILED;
    return false;
}

// The host's header and map, checked against the buffer that holds them.
bool convert(logical_request& request, const u8* data, u32 length, cache_configuration& configuration)
{
    if (length < sizeof(cache_config_header)) {
        sob_passfail(1, "Set Cache Configuration: Buffer shorter than its header (%u)\n", length);
        request.status = REQUEST_FAILED;
        return false;
    }
    cache_config_header header;
    vmk_Memcpy(&header, data, sizeof(header));
    const ris_controller& ctlr = global_ris->ctlr;
    const u32 filled = header.header_length;
    configuration = {
        .mbytes_for_read_cache = header.mbytes_for_read_cache,
        .mbytes_for_write_cache = header.mbytes_for_write_cache,
        .disable_flag = header.disable_flag,
        .cache_cfg_flags = filled >= CACHE_HEADER_WITH_CFG_FLAGS ? header.cache_cfg_flags : ctlr.cache_cfg_flags,
        .more_cache_cfg_flags =
            filled >= CACHE_HEADER_WITH_MORE_CFG_FLAGS ? u32{header.more_cache_cfg_flags} : ctlr.more_cache_cfg_flags,
        .word_11 = header.word_11,
        .word_13 = header.word_13,
        .dword_16 = header.dword_16,
    };
    const u32 map_offset = header.extended_map_offset;
    if (map_offset == 0) {
        configuration.disabled_map_low = header.disabled_map;
        return true;
    }
    // The map is taken whole, so it must lie in the buffer, whatever size the header gives it.
    const u64 map_bytes = header.extended_map_bits / 8 > CACHE_EXTENDED_MAP_BYTES ? header.extended_map_bits / 8
                                                                                  : CACHE_EXTENDED_MAP_BYTES;
    if (map_offset + map_bytes > length)
        return refuse(request, "Set Cache Configuration: Offset to ECDU map is invalid\n");
    le<u32> words[2];
    vmk_Memcpy(words, data + map_offset, sizeof(words));
    configuration.extended_map = true;
    configuration.disabled_map_low = words[0];
    configuration.disabled_map_high = words[1];
    return true;
}

} // namespace

command_result bmic_set_cache_configuration(logical_request& request)
{
    if (global_ris == nullptr) {
        refuse(request, "Set Cache Configuration: No RIS\n");
        return COMMAND_COMPLETE;
    }
    if (diag_data_retention_testing()) {
        refuse(request, "Set Cache Configuration: Diag Data Retention Testing\n");
        return COMMAND_COMPLETE;
    }
    if (!known_cache_type(request))
        return COMMAND_COMPLETE;
    const u32 length = host_data_length(request);
    if (request.sg_count == 0 || length == 0) {
        refuse(request, "Set Cache Configuration: No S/G information\n");
        return COMMAND_COMPLETE;
    }
    u8* data = static_cast<u8*>(__mem_alloc(MEM_LPRAM, MEM_NO_WAIT, length));
    if (data == nullptr) {
        sob_passfail(1, "Set Cache Configuration: unable to allocate buffer (%u)\n", length);
        request.status = REQUEST_FAILED;
        return COMMAND_COMPLETE;
    }
    vmk_Memset(data, 0, length);
    copy_from_host(request, data, length);
    cache_configuration configuration{};
    if (convert(request, data, length, configuration)) {
        const u32 result = cache_set_configuration(configuration);
        if (result != 0) {
            sob_passfail(1, "Set Cache Configuration: unsuccessful\n");
            request.status = static_cast<u8>(result);
        }
    }
    __mem_free(MEM_LPRAM, data);
    return COMMAND_COMPLETE;
}

command_result bmic_sense_cache_status(logical_request& request)
{
    if (known_cache_type(request))
        bmic_sense_cache_status_onboard(request);
    return COMMAND_COMPLETE;
}

command_result bmic_flush_dirty_cache_buffers(logical_request& request)
{
    flush_cache_request flush{};
    copy_from_host(request, &flush, sizeof(flush));
    if (flush.disable_flag > FLUSH_KEEP_DISABLED) {
        request.status = REQUEST_INVALID;
        return COMMAND_COMPLETE;
    }
    const u32 stopped = services_stop_all(IO_SERVICES);
    periodic_sampling_flush_received();
    process_deferred_i2c_writes();

    if (flush_write_cache(flush.disable_flag) == CACHE_FLUSH_FAILED)
        request.status = REQUEST_FAILED;
    if (synchronize_drive_cache(ALL_DRIVES, nullptr, 0, 0) > DRIVE_SYNC_WORST_GOOD)
        request.status = REQUEST_FAILED;

    periodic_sampling_flush_completed(flush.system_power_action);
    services_restart(stopped, SERVICES_RESTART_DELAY_MS);
    if (flush.system_power_action != POWER_ACTION_NONE) {
        UART_Print("System Power Action specified, spa=0x%02X, df=0x%02X\n", flush.system_power_action,
                   flush.disable_flag);
        if (flush.system_power_action == POWER_ACTION_SPIN_DOWN_A ||
            flush.system_power_action == POWER_ACTION_SPIN_DOWN_B)
            spin_down_drives();
    }
    perform_power_action(flush.system_power_action);
    return COMMAND_COMPLETE;
}
