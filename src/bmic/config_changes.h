// The configuration commands other than SET_CONFIG. They run in the PARSE task, and complete at once.
#pragma once

struct logical_request;

bool bmic_accept_media_exchange(logical_request& request);
bool bmic_fail_physical_drive(logical_request& request);
bool bmic_label_logical_volume(logical_request& request);
bool bmic_bypass_volume_state(logical_request& request);
bool bmic_split_or_resync_mirrored_volumes(logical_request& request);
bool bmic_reorder_logical_volumes(logical_request& request);
