// Drive carriers, and the history that each keeps of its drive.
#pragma once

#include "encl/bay_change.h"
#include "platform/types.h"

enum tray_save_reason : u8 {
    TRAY_SAVE_FAILURE = 1,
    TRAY_SAVE_PREDICTION = 2,
    TRAY_SAVE_INSTALLED = 4,
};

void save_vexcar_tray_data(u32 drive, u8 failure_reason, tray_save_reason why, u8 smart_ascq);

// Whether the backplane, and with it the carriers, is managed over I2C.
bool isI2Cbackplane();
// A drive came into a bay of the I2C backplane, or left it.
void i2c_update_enclosure_drive_presentmap(u32 drive, bay_change change);
void init_i2c_enclosure();
// Whether the I2C handle names a drive carrier.
bool validate_vexcar_handle(u32 handle);
// Looks for carriers in the box's bays whose drive never linked.
void check_i2c_drive_install_state(u8 box);
// Puts the image on the carrier of a drive that stays in service. 0 when it could not.
u32 online_vexcar_flash(u32 drive, const u8* image);
