// Stand-in: a controller without hot plug. It brings up no drive inserted after start-up, and a drive that leaves is
// failed, as it must be whatever else a removal does: that ends the commands still queued to it, which nothing else
// would, and refuses new ones. A drive put back stays failed until the next start. No requests or buffers are reserved
// for the handlers, since none of them sends a command.
#include "core/hot_plug.h"

#include "core/drive_params.h"
#include "platform/string.h"
#include "ris/drive_state.h"
#include "wire/ris.h"

logical_request* hot_logical;
physical_request* hot_request;
u8* hot_plug_buffer;

void handle_device_hot_plug(u32 /*device*/) {}

void handle_device_hot_removal(u32 device, u32 /*path*/)
{
    drive_parameters& drive = drive_params[device];
    if (!drive.drive_present && !drive.non_disk_device_present)
        return;
    fail_drive(device, nullptr, DRIVE_FAIL_REMOVED);
    vmk_Memset(drive.drive_key_name, 0, sizeof(drive.drive_key_name));
    vmk_Memset(drive.short_drive_key_name, 0, sizeof(drive.short_drive_key_name));
}

void handle_device_redundant_path_add(u32 /*device*/) {}

void handle_device_path_hot_removal(pal_event& /*event*/) {}

void handle_device_bae() {}
