// The backup power of the cache memory: the module's SPD, the super-capacitor's PIC and the battery packs.
#pragma once

#include "platform/types.h"

enum : u32 {
    BATT_MODULE_DETECTED = 1,
    BATT_MODULE_NONE = 2,
};

enum battery_kind : u32 {
    BATTERY_PACKS = 0,
    BATTERY_FLASH_BACKED = 1,
};

// The last evaluated status; the record ends in either form.
struct batt_status {
    u32 safe_for_caching;
    u32 charged;
    union {
        struct {
            u8 control_status_1;
            u8 control_status_2;
            u8 control_status_3; // or the flash module's progress
            u8 asic_interrupt_source;
        } module;
        struct {
            u32 installed_map;
            u32 good_map;
            u32 failed_map;
            u8 extended_status[3];
        } packs;
    };
};
static_assert(sizeof(batt_status) == 24);

// Decides which backup power is fitted and evaluates the PIC's record of the last power loss. Returns the
// hardware-broken flag.
u32 HAL_API_Batt_Init(u32& presence, u32& restore_seen, u8& size_supported);
// 0, or 1 when the PIC cannot be read or, inside the section, no status was evaluated yet. A caller zeroes the
// record first: before the adapter is up the call leaves it untouched. Hardware is read only outside the section.
u32 HAL_API_Batt_GetStatus(u32 kind, batt_status& status);
void HAL_API_Batt_Set(u32 on);
u32 get_battery_type();
u32 get_backup_ram_size();
u32 get_DIMM_size();
u8 gpio_get_battery_status();
void display_lumarod_critical_reg();
void HAL_CO_FBWC_Flash_PIC_Interrupt();

extern u32 HAL_batt_status_broke;
extern u8 HAL_battery_count;
extern u8 batt_pic_rev;
extern u8 battery_count;
extern u8 min_good_battery_count;

constexpr u32 BATTERY_COUNT = 3;

struct battery_record {
    u32 present;
    u32 handle;
    u32 error_flags; // bit 0: the PIC block could not be read
    u8 pic[8];
};

// No part of the system fills them.
extern battery_record batteries[BATTERY_COUNT];
