// What the server's SMBIOS tables say about the controller. Each look-up maps the tables anew, and so sleeps.
#pragma once

#include "platform/types.h"

#include <optional>

struct physical_range {
    bus_address address;
    u32 size;
};

bool qxtav_smbios_check_cache_module_support();
std::optional<physical_range> qxtav_smbios_get_raid_resources(const char (&signature)[5]);
