// The host's view of surface analysis, and its one setting: SENSE_SURFACE and SET_SURFACE_DELAY.
//
// Both run in the PARSE task and complete at once. They read and write the analysis state without a lock: the report
// is a snapshot, taken field by field while the background task may be checking a stretch.
#pragma once

#include "resource/logical_request.h"

command_result bmic_sense_surface_status(logical_request& request);
command_result bmic_set_surface_delay(logical_request& request);
