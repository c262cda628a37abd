/*
 * Lets a returning drive get back the position it had. What a free position still remembers in
 * drive_params is compared with a newly added drive, and a match moves the drive's table entry
 * first and its record after it. Expanders that leave are saved apart, in PAL_FEI, where a running
 * stamp shows which entry is the oldest.
 */
#include "pal/positions.h"

#include "core/drive_params.h"
#include "os/section.h"
#include "pal/manager.h"
#include "pal/phys.h"
#include "platform/string.h"

persistent_expander PAL_FEI[64];
u32 PAL_FEI_UpdateCntr;

namespace {

bool remembers(const drive_parameters& place, const drive_parameters& drive)
{
    if (drive.phys_bay_in_box != 0)
        return place.position_word() == drive.position_word();
    return vmk_Memcmp(place.serial_number, drive.serial_number, DRIVE_SERIAL_SIZE) == 0;
}

} // namespace

// An entry without FEI_VALID is taken at once. With every entry valid the smallest stamp loses, so
// of the stamps 7, 3 and 9 the one stamped 3 is overwritten.
persistent_expander& next_persistent_expander()
{
    persistent_expander* oldest = &PAL_FEI[0];
    for (persistent_expander& saved : PAL_FEI) {
        if (!(saved.flags & FEI_VALID))
            return saved;
        if (saved.update_stamp < oldest->update_stamp)
            oldest = &saved;
    }
    return *oldest;
}

void PAL_API_SavePersistentExpInfo(u32 expander)
{
    section_guard guard;
    const PALDeviceExt& extension = pal_extension(expander);
    persistent_expander& saved = next_persistent_expander();
    saved.sas_address = pal_device(expander).Path[0].sas_address;
    saved.box_index = extension.box_index;
    vmk_Memcpy(saved.persistent_index, extension.persistent_index, sizeof(saved.persistent_index));
    saved.update_stamp = PAL_FEI_UpdateCntr++;
    saved.flags = FEI_VALID;
}

void move_device_entry(u32 from, u32 to)
{
    PAL_MGR_RemoveDevice(to, ALL_PATHS, on_removal::KEEP_IDENTITY);
    pal_device(to) = pal_device(from);
    // The plain copy brings `present` along, so the count is raised here by 1, or by 0 for an
    // absent entry.
    PALMGR.device_count += pal_device(to).present;
    pal_device(from).DevState &= ~DEV_STATE_FROZEN; // a freeze moves along, and stays counted
    PAL_MGR_RemoveDevice(from, ALL_PATHS, on_removal::FORGET_IDENTITY);
    PAL_API_UpdateParentPhyToIndex(to, ALL_PATHS);
}

void PAL_MGR_MoveDevice(u32 from, u32 to)
{
    move_device_entry(from, to);
    drive_params[to] = drive_params[from];
    drive_params[from] = {};
}

u32 PAL_MGR_MoveHotAddedDevToPersistentPos(u32 position)
{
    section_guard guard;
    if (pal_device(position).DevFlags & DEV_FLAG_PERSISTENT)
        return position;
    for (u32 target = 0; target <= LAST_MGMT_DEVICE; target++) {
        if (target != position && !pal_device(target).present &&
            remembers(drive_params[target], drive_params[position])) {
            PAL_MGR_MoveDevice(position, target);
            return target;
        }
    }
    // A move has already entered the drive in its parent's map, through move_device_entry. A drive
    // that stays gets that done here when zoning is on.
    if (PALMGR.zoning())
        PAL_API_UpdateParentPhyToIndex(position, ALL_PATHS);
    return position;
}
