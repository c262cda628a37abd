// Drive carriers, and the history that each keeps of its drive.
#pragma once

#include "platform/types.h"

enum tray_save_reason : u8 {
    TRAY_SAVE_FAILURE = 1,
    TRAY_SAVE_PREDICTION = 2,
    TRAY_SAVE_INSTALLED = 4,
};

void save_vexcar_tray_data(u32 drive, u8 failure_reason, tray_save_reason why, u8 smart_ascq);

// Whether the backplane, and with it the carriers, is managed over I2C.
bool isI2Cbackplane();
void init_i2c_enclosure();
