// The BMIC commands that tell the management tools what the controller is and what hangs off it.
//
// Each builds its whole reply in pool 0, copies it to the host and completes at once. They run in the PARSE task and
// read the device table, the boxes and the drive records without a lock: a reply is a snapshot.
#pragma once

#include "resource/logical_request.h"

command_result bmic_identify_controller(logical_request& request);
command_result bmic_get_request_sense_data(logical_request& request);
command_result bmic_identify_physical_drive(logical_request& request);
command_result bmic_sense_bus_parameters(logical_request& request);
command_result bmic_sense_subsystem_info(logical_request& request);
command_result bmic_set_phy_loss_info(logical_request& request);
command_result bmic_get_phy_loss_info(logical_request& request);

// The name word of the controller connector that path `path` of the device leaves by (first character in the high
// byte), 0 when the board has no such connector. On a blade board an external device is named by the onboard
// expander's port that it hangs off.
u16 device_path_connector_name(u32 device, u32 path);
