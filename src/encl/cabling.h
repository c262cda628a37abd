// Where a box hangs: the name of its port, its place along that port, and cabling that is not supported.
#pragma once

#include "platform/types.h"

// The name of a controller connector, or `otherwise` when the board has no such connector.
u16 connector_name(bool external, u32 connector, u16 otherwise);
// Behind a switch expander, the name of the switch's port that leads to the device. Else that of the connector.
u16 GetSSPortID(u32 device, u32 connector);

// 1 for the box nearest to the controller; 0 for a device in none, and for a loop in the table.
u8 get_box_on_port(u32 device, u32 path);
// Both, for any device. `path` may be ACTIVE_PATH.
void get_dev_nobox_portid(u32 device, u32 path, u8& box_on_port, u16& port_id);

// From tasks. The second does the first, and then logs the faults that it finds.
void update_box_on_port();
void update_box_cabling_status();
