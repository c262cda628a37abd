// What the server's firmware leaves behind: memory set aside for the controller, and the SMBIOS tables that tell of it.
#pragma once

#include "platform/types.h"

#include <optional>

namespace sim {

class AddressSpace;

struct ServerFirmware {
    struct Region {
        bus_address start;
        u32 size;
    };

    bool has_tables = true;
    std::optional<Region> transfer_buffer = Region{0x1'4000'0000, 64 << 20}; // "$XFB"
    std::optional<Region> cache_memory;                                      // "$RAC"
    bool supports_cache_module = false;
};

void install(const ServerFirmware& firmware, AddressSpace& space);

} // namespace sim
