// SET_CONFIG: creates, changes and deletes a logical unit. Runs in the PARSE task, and completes at once.
#pragma once

struct logical_request;

bool bmic_set_configuration(logical_request& request);
