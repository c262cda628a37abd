// The bays that hot plug and hot removal tell about a drive.
#pragma once

#include "platform/types.h"

struct PALDeviceInfo;

// On a controller phy, or behind an expander that forms no enclosure.
bool directly_attached(const PALDeviceInfo& device);

// Tells the drive's enclosure, of whatever kind, that the drive came or went. Under zoning the enclosure processor
// learns of an arrival only once the expander has been read again.
void update_present_map(u32 drive, bool arrived);
