// An expander that arrives while the controller runs: its phys are read, and it joins the box that it forms. A box
// counts its expanders as they come, and is marked as new each time the count completes a set.
//
// Runs in PAL_EVENT. The expander's SMP reads wait; the box and phy bookkeeping is done inside the section.
#include "core/drive_params.h"
#include "core/expander.h"
#include "core/hot_plug.h"
#include "encl/discovery.h"
#include "encl/enclosure.h"
#include "os/section.h"
#include "pal/boxes.h"
#include "pal/manager.h"

namespace {

// A switch expander forms no box and gives no positions.
void set_aside_switch(u32 expander)
{
    PALDeviceInfo& device = pal_device(expander);
    if ((device.DevFlags & DEV_FLAG_SWITCH) == 0)
        return;
    section_guard guard;
    pal_extension(expander).bay_count = 0;
    for (u32 phy = 0; phy < device.phy_count && phy < MAX_DEVICE_PHYS; phy++)
        device.phy_to_index[phy] = LINK_TO_NOTHING;
}

// Under zoning, a phy of the parent that was vacant until now means that its phys must be read again.
void rediscover_parent(u32 expander)
{
    const device_path& path = pal_device(expander).active();
    const u16 parent = path.parent;
    if (parent > LAST_MGMT_DEVICE || !pal_device(parent).is_expander() || pal_device(parent).phy_count == 0)
        return;
    for (u32 phy = 0; phy < pal_device(parent).phy_count && phy < MAX_DEVICE_PHYS; phy++) {
        if (path.parent_phys.has(phy) && pal_extension(parent).phy_role[phy] == PHY_ROLE_VACANT) {
            GetExpanderDiscoverParams(parent);
            return;
        }
    }
}

void join_box(u32 expander, u8 box_index)
{
    if (box_index > MAX_BOXES)
        return;
    section_guard guard;
    enclosure& box = sas_enclosure[box_index];
    box.num_expanders++;
    const u8 per_box = pal_extension(expander).expanders_per_box;
    if (per_box <= 1 || box.num_expanders % per_box == 0)
        box.flags |= BOX_HOT_ADDED;
    for (u16& entry : box.expander_index) {
        if (entry == 0) {
            entry = static_cast<u16>(expander);
            return;
        }
    }
}

} // namespace

void handle_expander_hot_plug(u32 expander)
{
    reset_drive_params(drive_params[expander]);
    PAL_CO_GetExpanderParams(expander);
    set_aside_switch(expander);
    if (PALMGR.zoning())
        rediscover_parent(expander);
    if (!pal_device(expander).present)
        return;

    drive_parameters& params = drive_params[expander];
    params.non_disk_device_present = true;
    PAL_API_AssignBoxIndex(expander, true);
    params.box_index = pal_extension(expander).box_index;
    if ((pal_device(expander).DevFlags & DEV_FLAG_SWITCH) != 0) {
        pal_extension(expander).box_index = NO_BOX;
        params.box_index = NO_BOX;
        params.phys_bay_in_box = 0;
        return;
    }
    join_box(expander, params.box_index);
}
