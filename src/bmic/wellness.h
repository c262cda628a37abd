// What the host tells the controller about itself through its wellness records.
#pragma once

#include "wire/ciss.h"

// bios_drive_entry::flags
enum : u8 {
    BIOS_DRIVE_VALID = 0x01,
    BIOS_DRIVE_TAPE_OR_CD = 0x02,
};

constexpr u32 BIOS_DRIVE_ENTRIES = 9;

// Which CISS LUN the host's BIOS knows under which drive number.
struct bios_drive_entry {
    u8 flags;
    u8 bios_drive_number;
    ciss_lun_address lun;
};
static_assert(sizeof(bios_drive_entry) == 10);

extern bios_drive_entry bios_drive_map[BIOS_DRIVE_ENTRIES];
extern bool bios_drive_map_valid; // the host has sent its map; entries that it did not send stay invalid
