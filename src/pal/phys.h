// Which device hangs off which phy, what the links run at, and switching the controller's own phys.
#pragma once

#include "pal/root.h"

// These keep the maps in step with the paths, inside the device manager's changes. `path` may be ALL_PATHS.
void PAL_API_UpdateDevPhyToIndex(PALDeviceInfo& device, u32 path);
void PAL_API_UpdateParentPhyToIndex(u32 position, u32 path);
void PAL_API_UpdateChildPhyToIndex(u32 old_position, u32 new_position, u32 path);
void PAL_API_UpdateEndDevLinkRate(u32 position);

enum phy_report : u8 {
    PHY_REPORT_UPDATE = 0,
    PHY_REPORT_VACATED = 22,
};

struct expander_phy_status {
    u8 phy;
    u8 link_rate;
    phy_report report;
    u8 role;
    u16 connector_name;
    phy_connector connector;
};

// The back-ends' reports. A drive is frozen while its link is down.
void PAL_API_UpdateExpanderPhyStatus(u8 adapter, u64 handle, const expander_phy_status& status);
void PAL_API_UpdateAdapterPhyStatus(u8 adapter, u8 phy, u8 link_rate);
void PAL_API_ForwardPhyEvent(u32 position, u8 phy, u8 code);

// Starts a change, from a task. PAL_BUSY while one of the phys is changing already.
u32 PAL_API_SetAdapterPhy(u8 adapter, const phy_control& control);
// The back-end's report that one phy's change has ended.
void PAL_API_SetAdapterPhyState(u8 adapter, u8 phy, bool done);
// PAL_FAILED after ten seconds.
u32 PAL_API_WaitForPhyChangesToComplete();
u32 PAL_API_DisableCtrlPhys(u8 adapter);
