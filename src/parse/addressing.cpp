// How commands name a physical device.
#include "parse/addressing.h"

u16 extract_drive_from_block(const logical_request& request)
{
    const u8 low = static_cast<u8>(request.block >> BMIC_DRIVE_SHIFT);
    return static_cast<u16>(view_as<bmic_cdb>(request.cdb).drive_high << 8 | low);
}

u32 extract_drive_from_lun_address(const ciss_lun_address& address)
{
    return static_cast<u32>((address.device_high & LUN_BUS_MASK) << 8 | address.device_low) - LUN_DEVICE_BIAS;
}

void set_lun_address(ciss_lun_address& address, u16 drive)
{
    const u32 biased = drive + LUN_DEVICE_BIAS;
    address.device_low = static_cast<u8>(biased);
    address.device_high = biased >> 8 & LUN_BUS_MASK;
}
