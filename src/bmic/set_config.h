// SET_CONFIG: creates, changes and deletes a logical unit. Runs in the PARSE task, and completes at once.
#pragma once

#include "resource/logical_request.h"

command_result bmic_set_configuration(logical_request& request);
