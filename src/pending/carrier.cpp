// Stand-in: a controller without drive carriers. No backplane is managed over I2C, and no carrier keeps a
// history.
#include "encl/carrier.h"

void save_vexcar_tray_data(u32 /*drive*/, u8 /*failure_reason*/, tray_save_reason /*why*/, u8 /*smart_ascq*/) {}

bool isI2Cbackplane()
{
    return false;
}

void init_i2c_enclosure() {}

// No backplane is managed over I2C, so no carrier or bay is looked up for a drive that comes or goes.
void i2c_update_enclosure_drive_presentmap(u32 /*drive*/, bay_change /*change*/) {}

// No carrier is managed, so none can take an image.
u32 online_vexcar_flash(u32 /*drive*/, const u8* /*image*/)
{
    return 0;
}

// No backplane is managed over I2C, so no handle names a carrier.
bool validate_vexcar_handle(u32 /*handle*/)
{
    return false;
}

// No carrier is managed, so none can be found without its drive.
void check_i2c_drive_install_state(u8 /*box*/) {}
