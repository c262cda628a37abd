// When a drive's write cache may be on, and the commands that make it so.
#include "core/drive_cache.h"

#include "bkgnd/erase.h"
#include "bkgnd/rebuild.h"
#include "core/dispatch.h"
#include "core/drive_bringup.h"
#include "core/drive_params.h"
#include "core/mode_page.h"
#include "os/atomic.h"
#include "os/section.h"
#include "resource/io_path.h"
#include "ris/queries.h"

namespace {

bool holds_only_units_to_be_erased(u32 drive)
{
    bool holds_any = false;
    for (u8 unit : units_in_use()) {
        if (!drive_in_unit(drive, unit) && !drive_in_old_unit(drive, unit))
            continue;
        if (!erase_pending(unit))
            return false;
        holds_any = true;
    }
    return holds_any;
}

bool holds_good_data(u32 drive)
{
    for (u8 unit : units_in_use()) {
        if ((drive_in_unit(drive, unit) && drive_state_unlocked(current_layout(unit), drive) == DRIVE_OK) ||
            (drive_in_old_unit(drive, unit) && drive_state_unlocked(pre_expansion_layout(unit), drive) == DRIVE_OK))
            return true;
    }
    return false;
}

void configure_caches_of(u32 drive, const command_means& means)
{
    drive_parameters& record = drive_params[drive];
    if (!request_succeeded(means.run_twice(drive, mode_sense(MODE_PAGE_CACHING))))
        return;

    u8& flags = sensed_page(means).flags;
    const u8 before = flags;
    flags &= ~(CACHING_WRITE_ENABLED | CACHING_READ_DISABLED);
    if (record.write_cache_changeable && (record.bad_drive_fw_flags & BAD_FW_UNSAFE_CACHE) == 0 &&
        safe_to_enable_drive_cache(drive))
        flags |= CACHING_WRITE_ENABLED;
    if (record.disable_read_ahead)
        flags |= CACHING_READ_DISABLED;

    // As long as the cache may be on it counts as on, so that it is flushed.
    record.write_cache_is_enabled = ((before | flags) & CACHING_WRITE_ENABLED) != 0;
    if (flags != before && request_succeeded(select_sensed_page(means, drive, false)))
        record.write_cache_is_enabled = (flags & CACHING_WRITE_ENABLED) != 0;
    configure_queue_depth(drive);
}

} // namespace

bool safe_to_enable_drive_cache(u32 drive)
{
    if ((IoPathVars.diags_options & DIAG_TOGGLE_DRIVE_CACHE) != 0)
        return !drive_params[drive].write_cache_is_enabled;

    const u8 wishes = global_ris != nullptr ? global_ris->ctlr.drive_cfg_flags : 0;
    if ((wishes & (DCF_DRIVE_CACHE_ON | DCF_DRIVE_CACHE_OFF)) != 0)
        return (wishes & DCF_DRIVE_CACHE_ON) != 0;
    if (erase_is_overwriting(drive) || holds_only_units_to_be_erased(drive))
        return true;

    section_guard guard;
    return rebuild_running && drive_being_rebuilt(drive) && !holds_good_data(drive);
}

void configure_drive_cache(u32 drive, physical_request* request, void* buffer)
{
    if (drive < MAX_DRIVES && !drive_params[drive].drive_present) {
        pdd[drive].reconfigure_cache = false;
        return;
    }

    const command_means means(request, &get_thread_logical(), request != nullptr ? buffer : nullptr);
    for (u8 each : set_bits(drive == ALL_DRIVES ? UINT32_MAX : bit(drive))) {
        pdd[each].reconfigure_cache = false;
        if (global_ris != nullptr && drive_params[each].drive_present)
            configure_caches_of(each, means);
    }
}

void withdraw_unsafe_drive_caches(u32 drives)
{
    for (u8 drive : set_bits(drives)) {
        const drive_parameters& record = drive_params[drive];
        if (record.drive_present && record.write_cache_is_enabled && !safe_to_enable_drive_cache(drive))
            configure_drive_cache(drive, nullptr, nullptr);
    }
}
