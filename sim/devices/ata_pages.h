// The 512-byte pages in which a SATA drive describes itself.
#pragma once

#include "sim/devices/disk.h"
#include "wire/ata.h"

#include <numeric>

namespace sim {

// Of the drive's logical block size, which may hold several of the medium's blocks.
u64 logical_blocks(const Disk& disk);
ata_identify_data identify_data(const Disk& disk);
ata_smart_page smart_values(const Disk& disk);
ata_smart_page smart_thresholds(const Disk& disk);
ata_sct_status sct_status(const Disk& disk);

// The page with its last byte set so that all its bytes add up to 0.
template <typename Page>
Page with_checksum(Page page)
{
    const auto* bytes = reinterpret_cast<const u8*>(&page);
    page.checksum = static_cast<u8>(-std::accumulate(bytes, bytes + sizeof(page) - 1, 0));
    return page;
}

} // namespace sim
