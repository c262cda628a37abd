// Start-up: chooses a configuration from the drives' copies and squares it with the drives that are there now.
#pragma once

#include "platform/types.h"

// The signature that the choice went by.
extern u32 configuration_signature;
// Until this is set, changes of state are not saved one by one.
extern bool ris_load_complete;

// Runs in the PARSE task, before any host command. `force` starts without missing members instead of waiting for the
// host's word.
void load_config(bool force);
