/*
 * Answers questions about the device table by scanning it, without changing an entry. A handle is
 * looked up together with its adapter, and yields a position and a path. Matching decides whether
 * a described device is already known: expanders, and SES devices behind an expander, are compared
 * by address over the management positions, while other devices behind an expander are compared
 * path by path. The phy map, the external side and the board connector follow from how a device is
 * attached, for deeper devices through the parent.
 */
#include "pal/queries.h"

#include "log/log.h"
#include "pal/root.h"

namespace {

u8 path_with_handle(const PALDeviceInfo& device, u64 handle, u8 adapter)
{
    // An absent device offers an empty set of paths, so a handle left behind in a free entry does
    // not match.
    for (u8 path : set_bits(device.present ? device.PathsPresent : 0)) {
        if (device.Path[path].handle == handle && device.Path[path].adapter == adapter)
            return path;
    }
    return NO_PATH;
}

// Compares the address of path 0, which an absent entry may still hold; that is how MATCH_ABSENT
// arises. `position` is set for each answer but MATCH_NONE, which leaves it untouched.
device_match match_management_device(const PALDeviceDesc& description, u32& position)
{
    for (u32 at = LAST_MGMT_DEVICE; at >= PALMGR.lowest_mgmt_device; at--) {
        const PALDeviceInfo& known = pal_device(at);
        if (known.Path[0].sas_address != description.sas_address)
            continue;
        position = at;
        if (!known.present)
            return MATCH_ABSENT;
        if (!(known.DevState & DEV_STATE_GONE))
            return MATCH_PRESENT;
        // The entry is on its way out, but the device may already stand at a temporary position.
        // If it is present there, that position is the answer, and the new path belongs to it.
        if (known.DevFlags & DEV_FLAG_SUPERSEDED) {
            if (pal_device(known.temporary_index).present) {
                position = known.temporary_index;
                return MATCH_PRESENT;
            }
            UART_Print("SES/SAS expander device D%03u temp index D%03u not present\n", at, known.temporary_index);
        }
        return MATCH_LEAVING;
    }
    return MATCH_NONE;
}

// The same phy of the same expander, or the other port of a dual-port drive.
bool leads_to_same_device(const device_path& path, const PALDeviceDesc& description)
{
    // An equal handle means the path itself and not a second one. Both tests below also need the
    // same phys on the parent's side.
    if (path.hops < 2 || path.handle == description.handle || path.parent_phys != description.parent_phys)
        return false;
    if (path.parent < NO_DEVICE &&
        pal_device(path.parent).Path[0].sas_address == pal_device(description.parent).Path[0].sas_address)
        return true;

    constexpr u32 PORT_ADDRESS_BITS = 2;
    // The two ports of a drive may differ in the lowest two address bits: addresses ending in 1
    // and 2 both shift to the same value. The XOR is both port bits only if one side uses port A
    // and the other port B; the same port twice gives 0.
    return path.sas_address >> PORT_ADDRESS_BITS == description.sas_address >> PORT_ADDRESS_BITS &&
           (path.own_phys.first_32() ^ description.own_phys.first_32()) == (bit(PORT_A) | bit(PORT_B));
}

// Both expanders must have the same box_id and phy count, and the candidate must have bays.
// Without zoning the roles are compared too, in one direction: a phy vacant on the candidate is
// skipped, whatever role it has on ours.
bool is_mirror_of(u32 candidate, u32 expander)
{
    const PALDeviceInfo& other = pal_device(candidate);
    const PALDeviceExt& theirs = pal_extension(candidate);
    const PALDeviceExt& ours = pal_extension(expander);
    if (candidate == expander || !other.present || !other.is_expander() || theirs.bay_count == 0 ||
        other.phy_count != pal_device(expander).phy_count || theirs.box_id != ours.box_id)
        return false;
    if (PALMGR.zoning())
        return true;
    for (u32 phy = 0; phy < other.phy_count; phy++) {
        if (theirs.phy_role[phy] != PHY_ROLE_VACANT && theirs.phy_role[phy] != ours.phy_role[phy])
            return false;
    }
    return true;
}

} // namespace

u32 PAL_API_DevHandleToIndex(u64 handle, u8 adapter)
{
    u32 position = NO_DEVICE;
    PAL_API_DevHandleToPath(handle, adapter, position);
    return position;
}

u8 PAL_API_DevHandleToPath(u64 handle, u8 adapter, u32& position)
{
    // The caller's variable is the loop counter, so it ends as NO_DEVICE when no device has the
    // handle.
    for (position = 0; position < NO_DEVICE; position++) {
        u8 path = path_with_handle(pal_device(position), handle, adapter);
        if (path != NO_PATH)
            return path;
    }
    return NO_PATH;
}

u8 PAL_API_ExpHandleToPath(u64 handle, u8 adapter, u32& position)
{
    for (u32 at : management_positions()) {
        u8 path = path_with_handle(pal_device(at), handle, adapter);
        if (pal_device(at).is_expander() && path != NO_PATH) {
            position = at;
            return path;
        }
    }
    position = NO_DEVICE;
    return NO_PATH;
}

u32 PAL_API_GetDeviceHandle(u32 position, u64& handle)
{
    const PALDeviceInfo& device = pal_device(position);
    handle = device.present ? device.active().handle : NO_HANDLE;
    return device.present ? PAL_OK : PAL_NO_SUCH_DEVICE;
}

u32 PAL_API_GetDevCtlrPhyMap(const PALDeviceDesc& description)
{
    // One word holds the phys of all adapters, PHYS_PER_ADAPTER bits each: phy 2 of adapter 1
    // becomes bit PHYS_PER_ADAPTER + 2. A deeper device takes the map of the parent's path it
    // hangs on, and without a usable parent the map is 0.
    if (description.hops == 1)
        return description.parent_phys.first_32() << (PHYS_PER_ADAPTER * description.PALRootPtr->adapter);
    if (description.parent < NO_DEVICE && description.parent_path < MAX_PATHS)
        return pal_device(description.parent).Path[description.parent_path].CtlrPhyMap;
    return 0;
}

bool PAL_API_IsDeviceExternal(const PALDeviceDesc& description)
{
    if (description.DevType == DEV_SGPIO)
        return false;
    if (description.hops <= 1)
        return (PAL_API_GetDevCtlrPhyMap(description) & PALMGR.external_phys) != 0;
    // A deeper device is on the same side as its parent; with no known parent it counts as
    // external.
    return description.parent >= NO_DEVICE || pal_device(description.parent).external;
}

u8 PAL_API_GetDevicePort(u32 position, u32 path)
{
    const PALDeviceInfo& device = pal_device(position);
    if ((device.DevFlags & DEV_FLAG_ONBOARD) || device.DevType == DEV_SGPIO)
        return NO_CONNECTOR;

    const pal_connector* connectors = device.external ? PALMGR.external_connectors : PALMGR.internal_connectors;
    u8 count = device.external ? PALMGR.external_connector_count : PALMGR.internal_connector_count;
    // One shared phy is enough, and the lowest connector number wins.
    for (u8 number = 0; number < count; number++) {
        if (connectors[number].phys & device.Path[device.path_or_active(path)].CtlrPhyMap)
            return number;
    }
    return NO_CONNECTOR;
}

device_match PAL_API_MatchDevice(const PALDeviceDesc& description, u32& position)
{
    bool behind_expander = description.hops >= 2 && description.parent < NO_DEVICE;
    if (description.DevType == DEV_EXPANDER || (description.DevType == DEV_SES && behind_expander))
        return match_management_device(description, position);
    if (!behind_expander)
        return MATCH_NONE;

    // Management positions are searched as well, but an absent entry has no paths to compare.
    for (u32 at = 0; at < NO_DEVICE; at++) {
        const PALDeviceInfo& known = pal_device(at);
        for (u8 path : set_bits(known.present ? known.PathsPresent : 0)) {
            if (leads_to_same_device(known.Path[path], description)) {
                position = at;
                return MATCH_PRESENT;
            }
        }
    }
    return MATCH_NONE;
}

u32 PAL_API_GetMirrorExpIndex(u32 expander)
{
    for (u32 candidate : management_positions()) {
        if (is_mirror_of(candidate, expander))
            return candidate;
    }
    return NO_DEVICE;
}

u32 PAL_API_CheckExpOnboard(u32 /*phys*/, u32 /*hops*/)
{
    return 1;
}

u32 PAL_API_GetParentOE(u32 /*position*/, u32& parent, u32 /*path*/)
{
    parent = NO_DEVICE;
    return PAL_OK;
}
