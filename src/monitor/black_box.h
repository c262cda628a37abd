// The black box: what the controller collects about itself for the server's management processor.
#pragma once

#include "platform/types.h"
#include "wire/event.h"

// At start-up, before the first print.
void init_bb_sob_data();

// Gets every piece of the log, inside the section.
void bb_sob_put_data(u32 length, const char* text);

// Builds the list of events kept for the management processor; with the event log, before the first event.
void init_bb_event_data();
// Every event that is to be recorded, inside the section, without the no-record flag.
void log_bb_event(event_kind kind, uintptr_t data0, uintptr_t data1, uintptr_t data2, uintptr_t data3, uintptr_t data4);
