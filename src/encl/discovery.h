// Finding the enclosures after a scan, and the box and bay of every drive. Only tasks may call these.
#pragma once

#include "platform/types.h"

struct enclosure;

void initialize_sas_enclosures();
// The backplanes that are driven over SGPIO.
void detect_sgpio_boxes();
// For expanders without a working enclosure processor. 1 when the expander has no box.
u32 initialize_encl_without_mgmt(u32 expander);

// Works out a box's first bay and its number of distinct bays from its expanders.
void survey_bays(enclosure& box);
// Orders the expanders of each I/O module from the controller outward.
void update_io_module_exp_info(u8 box);
// Gives the positions behind the box's expanders their box and bay.
void ses_update_drive_bay_info(u8 box);

// Asks an expander anew what its phys are connected to. An index above 29 is every expander.
void GetExpanderDiscoverParams(u32 expander);
