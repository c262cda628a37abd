// The host's commands for the controller's events: wait for the next one, or read the stored log, and give up waiting.
#pragma once

#include "resource/logical_request.h"

// EVENT_NOTIFY answers at once from the stored log, or waits for the next event with COMMAND_PENDING.
command_result bmic_notify_on_event(logical_request& request);
// EVENT_CANCEL ends the wait of an EVENT_NOTIFY, which is answered "Event Notifier Disabled.".
command_result bmic_cancel_event_notify(logical_request& request);
