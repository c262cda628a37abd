// Finds the boot volumes by the identifiers kept in local NVRAM, and reads the board's factory data.
#include "parse/boot_volumes.h"

#include "bmic/factory_data.h"
#include "hal_norvik/i2c_device.h"
#include "hw/nvram.h"
#include "platform/string.h"
#include "ris/ris.h"
#include "util/checksum.h"

namespace {

bool host_nvram_read;

// An identifier of zeros names no unit.
bool names(const u8* identifier, const unit_config& layout)
{
    return byte_checksum(identifier, UNIT_ID_SIZE) != 0 && vmk_Memcmp(identifier, layout.unique_ID, UNIT_ID_SIZE) == 0;
}

} // namespace

boot_volumes find_internal_boot_vols()
{
    boot_volumes found;
    if (global_ris == nullptr || global_ris->array_config.units_in_use == 0)
        return found;

    for (const u8 unit : units_in_use()) {
        const unit_config& layout = current_layout(unit);
        if (layout.bios_flags & BIOS_HIDDEN)
            continue;
        if (names(local_nvram_contents.primary_boot_unit_id, layout))
            found.primary = unit;
        else if (names(local_nvram_contents.secondary_boot_unit_id, layout))
            found.secondary = unit;
    }
    return found;
}

void read_host_i2c()
{
    if (host_nvram_read)
        return;
    host_nvram_read = true;
    I2C_ReadDevice(I2C_HOST_NVRAM, &host_nvram_contents);
    parse_factory_nvram_data(I2C_HOST_NVRAM, &host_nvram_contents);
}
