#include "core/hot_plug_bays.h"

#include "core/drive_params.h"
#include "encl/carrier.h"
#include "encl/leds.h"
#include "encl/ses.h"
#include "pal/manager.h"

namespace {

// The boards of this controller report no bay of a directly attached drive through SES.
constexpr bool SES_REPORTS_DIRECT_BAYS = false;

} // namespace

bool directly_attached(const PALDeviceInfo& device)
{
    return (device.DevFlags & (DEV_FLAG_DIRECT | DEV_FLAG_BEHIND_ONBOARD)) != 0;
}

void update_present_map(u32 drive, bool arrived)
{
    const bay_change change = arrived ? BAY_FILLED : BAY_EMPTIED;
    const bool ses_may_hear = !arrived || !PALMGR.zoning();
    drive_parameters& params = drive_params[drive];
    const bool through_ses =
        !directly_attached(pal_device(drive)) || (params.box_index != NO_BOX && SES_REPORTS_DIRECT_BAYS);
    if (through_ses) {
        if (ses_may_hear)
            ses_update_enclosure_drive_presentmap(drive, change);
    } else if (params.box_index == NO_BOX) {
        params.drive_installed = arrived;
    } else if (isI2Cbackplane()) {
        i2c_update_enclosure_drive_presentmap(drive, change);
    } else {
        sgpio_update_enclosure_drive_presentmap(drive, change);
    }
}
