// The SAS addresses by which the hypervisor's SAS transport class knows the controller and its targets.
#pragma once

#include "platform/scsi.h"

struct ctlr_info;

extern const sas_function_template qxtav_transport_functions;

// Asks the firmware for them again, and so sleeps. What was learnt before a failure stays.
bool qxtav_set_sas_info(ctlr_info& h);
