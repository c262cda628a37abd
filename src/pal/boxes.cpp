/*
 * Gives the bays of an expander their positions in the device table and the expander its box
 * number. Positions come from the mirror expander, from a saved record in PAL_FEI, or from the
 * running counter in PALMGR. A box number comes from the saved record, from a sibling in the same
 * enclosure, from the internal connector, or from a second counter. A box index other than 0 is
 * final here, so a number restored by PAL_API_AssignPhyToIndex makes PAL_API_AssignBoxIndex return
 * early.
 */
#include "pal/boxes.h"

#include "log/log.h"
#include "pal/positions.h"
#include "pal/queries.h"

namespace {

constexpr u32 PORT_GROUPS = 4;
constexpr u32 PORTS_PER_GROUP = 2;

u64 saved_box_id(const persistent_expander& saved, u32 phy_count)
{
    // With the flag set, the address field holds the box id itself. Otherwise the id is worked out
    // from the expander's address.
    return saved.flags & FEI_HOLDS_BOX_ID ? saved.sas_address.get()
                                          : PAL_API_GenerateBoxID(saved.sas_address, phy_count);
}

// The expander's own record goes before one that only names its box.
persistent_expander* find_saved(u32 position, bool has_mirror)
{
    const PALDeviceInfo& expander = pal_device(position);
    u64 box_id = pal_extension(position).box_id;
    persistent_expander* found = nullptr;
    for (persistent_expander& saved : PAL_FEI) {
        bool same_box = box_id != 0 && !has_mirror && saved_box_id(saved, expander.phy_count) == box_id;
        // An address match replaces whatever was found before, while a box match only fills an
        // empty result. So the expander's own record wins wherever it stands in the table. A box
        // id of 0 matches no record, and an expander with a mirror is matched by address alone.
        if ((saved.flags & FEI_VALID) &&
            (saved.sas_address == expander.Path[0].sas_address || (same_box && found == nullptr)))
            found = &saved;
    }
    return found;
}

bool clashes_with_present_devices(const persistent_expander& saved, u32 phy_count)
{
    for (u32 phy = 0; phy < phy_count; phy++) {
        // Not a drive position. This also passes over LINK_TO_NOTHING, which is 0xFFFF.
        if (saved.persistent_index[phy] >= PALMGR.lowest_mgmt_device)
            continue;
        const PALDeviceInfo& holder = pal_device(saved.persistent_index[phy]);
        if (holder.present && !(holder.DevState & (DEV_STATE_GONE | DEV_STATE_OUT_OF_SERVICE)))
            return true;
    }
    return false;
}

// A record serves once, and one that clashes not at all.
const persistent_expander* take_saved(u32 position, bool has_mirror)
{
    persistent_expander* saved = PALMGR.discovery_complete() ? find_saved(position, has_mirror) : nullptr;
    if (saved == nullptr)
        return nullptr;
    // Spent before the test for clashes, so a record that is turned down is not offered again. The
    // other flags stay readable for the caller.
    saved->flags &= ~FEI_VALID;
    return clashes_with_present_devices(*saved, pal_device(position).phy_count) ? nullptr : saved;
}

void skip_present_devices()
{
    // Searches downward for the highest present device and moves the counter just past it. With
    // the counter at 10, management devices from 26 and drives at 12 and 17, it becomes 18, and
    // that ends the loop. Free positions below are passed over.
    for (u32 position = PALMGR.lowest_mgmt_device; position > PALMGR.next_expander_position; position--) {
        if (pal_device(position - 1).present)
            PALMGR.next_expander_position = static_cast<u16>(position);
    }
}

u16 new_bay_position()
{
    if (PALMGR.next_expander_position < PALMGR.lowest_mgmt_device)
        return PALMGR.next_expander_position++;
    sob_alert("Drive Indices overflow!!\n");
    return LINK_TO_NOTHING;
}

// The lowest port of each group of a split backplane, or NOT_IN_BOX for a group that it does not have.
struct port_groups {
    u8 lowest_port[PORT_GROUPS] = {NOT_IN_BOX, NOT_IN_BOX, NOT_IN_BOX, NOT_IN_BOX};
    bool any = false;
};

port_groups find_port_groups(const split_backplane& split, u32 phy_count)
{
    port_groups groups;
    for (u32 phy = 0; phy < phy_count; phy++) {
        // Ports 2 and 3 both fall in group 1, whose lowest port is then 2 if both occur.
        // NOT_IN_BOX gives 127 and so belongs to no group.
        u32 group = split.port[phy] / PORTS_PER_GROUP;
        if (group < PORT_GROUPS) {
            groups.lowest_port[group] = min(groups.lowest_port[group], split.port[phy]);
            groups.any = true;
        }
    }
    return groups;
}

bool in_same_box(u32 position, u32 other_position)
{
    constexpr u64 ADDRESS_BLOCK = 16;

    u64 box_id = pal_extension(position).box_id;
    if (box_id != 0 && box_id == pal_extension(other_position).box_id)
        return true;

    // Cascaded expanders of one box take neighbouring addresses.
    const PALDeviceInfo& expander = pal_device(position);
    const PALDeviceInfo& other = pal_device(other_position);
    // Unsigned, so an expander nearer to the controller than the other wraps to a huge value and
    // fails the test. Equal depth or one hop deeper passes.
    u32 deeper_by = expander.active().hops - other.active().hops;
    // An expander with 36 phys at an address ending in 0x5F gives 0x3B, rounded down to 0x30. The
    // other must then end in 0x2F, directly below that block.
    u64 first_address = (expander.active().sas_address - expander.phy_count) & ~(ADDRESS_BLOCK - 1);
    return expander.external == other.external && deeper_by <= 1 && first_address == other.active().sas_address + 1;
}

// 0 when there is none.
u8 box_of_sibling(u32 position, u32 lowest)
{
    for (u32 other = LAST_MGMT_DEVICE; other >= lowest; other--) {
        if (other != position && pal_device(other).is_expander() && pal_extension(other).box_index != 0 &&
            in_same_box(position, other))
            return pal_extension(other).box_index;
    }
    return 0;
}

// Every box too many gets MAX_BOXES, which stands for an unknown one.
u8 next_box()
{
    if (PALMGR.next_box_index < MAX_BOXES)
        return PALMGR.next_box_index++;
    sob_error("Exceeded number of supported enclosures!!\n");
    return MAX_BOXES;
}

u8 new_box(u32 position)
{
    const PALDeviceInfo& expander = pal_device(position);
    if (expander.DevFlags & DEV_FLAG_UNSUPPORTED_UPSTREAM)
        sob_alert("Unsupported upstream connection on Expander D%03u\n", position);
    u8 connector = PAL_API_GetDevicePort(position, ACTIVE_PATH);
    // An internal expander directly on the controller takes the fixed number of its connector and
    // uses up none from the counter.
    if (!expander.external && expander.active().hops == 1 && connector != NO_CONNECTOR)
        return PALMGR.internal_connectors[connector].number;
    return next_box();
}

void share_out_groups(split_backplane& split, const port_groups& groups, u8 first_box)
{
    bool first = true;
    for (u8 port : groups.lowest_port) {
        if (port == NOT_IN_BOX)
            continue;
        u8 box = first ? first_box : next_box();
        // MAX_BOXES, the unknown box, would index one past the end of `port_of_box`.
        if (box < MAX_BOXES)
            split.port_of_box[box] = port;
        first = false;
    }
}

} // namespace

u64 PAL_API_GenerateBoxID(u64 sas_address, u32 phy_count)
{
    constexpr u32 DOUBLED_FROM = 16;

    if (phy_count >= MAX_DEVICE_PHYS)
        return 0;
    // The block is the next power of two above the phy count, doubled from 16 phys on. 12 phys
    // give 16 addresses and clear the low 4 bits; 24 phys give 32, doubled to 64, and clear 6.
    u64 addresses = u64{1} << std::bit_width(max(phy_count, 1U));
    if (phy_count >= DOUBLED_FROM)
        addresses *= 2;
    return sas_address & ~(addresses - 1);
}

void PAL_API_AssignPhyToIndex(u32 expander)
{
    PALDeviceExt& extension = pal_extension(expander);
    u32 mirror = PAL_API_GetMirrorExpIndex(expander);
    // Taken even when there is a mirror: the record is then spent, although the positions come
    // from the mirror.
    const persistent_expander* saved = take_saved(expander, mirror != NO_DEVICE);
    if (mirror == NO_DEVICE && saved != nullptr)
        extension.box_index = saved->box_index;
    else if (mirror == NO_DEVICE && PALMGR.discovery_complete())
        skip_present_devices();

    u32 bays = 0;
    for (u32 phy = 0; phy < pal_device(expander).phy_count; phy++) {
        if (extension.phy_role[phy] != PHY_ROLE_BAY)
            continue;
        if (mirror != NO_DEVICE)
            extension.persistent_index[phy] = pal_extension(mirror).persistent_index[phy];
        else if (saved != nullptr)
            extension.persistent_index[phy] = saved->persistent_index[saved->flags & FEI_PACKED ? bays : phy];
        else if (u16 position = new_bay_position(); position != LINK_TO_NOTHING)
            extension.persistent_index[phy] = position;
        else
            continue;
        bays++;
    }
    extension.bay_count += bays;
}

void PAL_API_AssignBoxIndex(u32 expander, bool among_all)
{
    PALDeviceExt& extension = pal_extension(expander);
    if ((pal_device(expander).DevFlags & (DEV_FLAG_SWITCH | DEV_FLAG_ONBOARD)) || extension.box_index != 0)
        return;
    bool is_split = (extension.flags & EXP_SPLIT_CAPABLE) && extension.split != nullptr;
    port_groups groups = is_split ? find_port_groups(*extension.split, pal_device(expander).phy_count) : port_groups{};
    // The index stays 0, so a later call can try again once the ports are known.
    if (is_split && !groups.any)
        return;

    u8 sibling_box = box_of_sibling(expander, among_all ? PALMGR.lowest_mgmt_device : expander);
    extension.box_index = sibling_box != 0 ? sibling_box : new_box(expander);
    if (is_split)
        share_out_groups(*extension.split, groups, extension.box_index);
}
