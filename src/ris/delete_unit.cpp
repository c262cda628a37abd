// The end of a unit. Its record stays as it was, but for what a later unit of that number must not inherit.
#include "bkgnd/background.h"
#include "bkgnd/erase.h"
#include "bkgnd/expansion.h"
#include "bkgnd/surface.h"
#include "bmic/volume_identity.h"
#include "cache/cache.h"
#include "core/drive_cache.h"
#include "encl/leds.h"
#include "hw/nvram.h"
#include "os/section.h"
#include "parse/sense.h"
#include "platform/string.h"
#include "resource/io_path.h"
#include "ris/queries.h"
#include "ris/tables.h"
#include "ris/unit_state.h"

namespace {

u8 count_configured_drives()
{
    u8 count = 0;
    for (u8 drive = 0; drive < MAX_DRIVES; drive++)
        count += configured(drive);
    return count;
}

} // namespace

void forget_boot_volume(const u8 (&unique_ID)[UNIT_ID_SIZE])
{
    auto forget = [&](u8* boot_id) {
        if (vmk_Memcmp(boot_id, unique_ID, UNIT_ID_SIZE) == 0)
            vmk_Memset(boot_id, 0, UNIT_ID_SIZE);
    };
    forget(local_nvram_contents.primary_boot_unit_id);
    forget(local_nvram_contents.secondary_boot_unit_id);
}

void delete_unit(u8 unit)
{
    logical_unit& record = unit_record(unit);

    // A snapshot that counted the units wrongly would not load again.
    section_guard guard;
    global_ris->array_config.units_in_use--;
    change_volume_state(unit, VOLUME_UNUSED);
    guard.leave();

    sldd[unit].media_exchange_needed = false;
    reset_replacement_map(record.current);
    global_ris->ctlr.cache_failure_map.clear(unit);
    global_ris->array_config.expand_stuff.expand_failure_map.clear(unit);
    forget_boot_volume(record.current.unique_ID);
    record.label_tag = NO_LABEL_TAG;
    vmk_Memset(record.volume_label, 0, sizeof(record.volume_label));

    ClearPendingUAconditions(unit);
    invalidate_cache_for_volume(unit);
    erase_abort(unit, NO_DRIVE, ERASE_ABORT_RECONFIGURED);
}

int ris_delete_unit(u8 unit, u32 signature)
{
    if (!unit_in_use(unit))
        return -1;
    if (expand_pending(unit))
        expand_abort(unit, EXPAND_ABORT_CANCELLED);

    section_guard guard;
    swapped_cables = 0;
    more_swapped_cables = 0;
    delete_unit(unit);
    global_ris->array_config.configured_drives = count_configured_drives();
    ris_track_configuration_change(signature);
    current_layout(unit).cfg_sig = global_ris->array_config.configuration_signature;
    guard.leave();

    configure_drive_cache(ALL_DRIVES, nullptr, nullptr);
    IoPathVars.abnormal_volume_state = false;
    update_last_unit_in_use();
    update_unit_to_array();
    update_dev_tbl_in_ris(ALL_DRIVES);
    save_ris();
    update_drive_leds(ALL_DRIVE_LEDS);
    return 0;
}

void resume_activity()
{
    surface_restart();
    background_resume();
}
