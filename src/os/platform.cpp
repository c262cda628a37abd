// What the host driver and start-up have found out about the platform.
#include "os/feature_flags.h"
#include "os/platform_resources.h"
#include "os/section.h"

platform_resources drvr_raid_resource_inf;
platform_resources raid_resource_inf;

unlocked<u16> sw_raid_feature_flags;
bool found_sas_adapter;
shared_flag startup_complete;

void set_feature(feature_flag feature, bool on)
{
    section_guard guard;
    if (on)
        sw_raid_feature_flags |= feature;
    else
        sw_raid_feature_flags &= static_cast<u16>(~feature);
}
