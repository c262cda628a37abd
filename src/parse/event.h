// The controller's event log, and how the host is told of it.
//
// An event goes to the black box, to a ring from which the host collects it with EVENT_NOTIFY, and, unless it is
// unimportant, to the log that the configuration metadata carries over a restart. The section guards all of it.
#pragma once

#include "os/atomic.h"
#include "platform/types.h"
#include "wire/event.h"

struct logical_request;

// A data word of an event. It is wide enough for an address, and is cut to 32 bits where it is stored.
using event_word = uintptr_t;

inline event_word event_address(const void* pointer)
{
    return reinterpret_cast<event_word>(pointer);
}

constexpr u32 EVENT_DATA_WORDS = 5;

struct event_words {
    event_word word[EVENT_DATA_WORDS];
};

// The EVENT_NOTIFY that waits, or null.
extern logical_request* event_notify_request;
// The ticks that it has left, or 0 for no limit. The background task counts it down, inside the section.
extern u32 async_event_timeout;
extern unlocked<u32> pending_events;
extern u32 total_events_logged;

// Before the first event.
void init_event_notifier();

// From any context. A task may be outside the section for a moment, even if it called from inside. An address among
// the data words is used only during the call.
void log_event(event_kind kind, event_word data0 = 0, event_word data1 = 0, event_word data2 = 0, event_word data3 = 0,
               event_word data4 = 0);

// Such an event is not queued twice, and is not stored on the drives.
bool unimportant_event(u16 event_class, u16 subclass);

// Makes the host's next read of the stored log start at its oldest entry.
void get_oldest_event();

// Answers the waiting request with the oldest pending event, if there are both and the caller is a task. Returns 0 when
// it did, else 1.
int event_to_host();
// The background task's poll, which delivers what timers and interrupts have logged.
void check_for_event_to_host();

// Logs the next of a round of test events, with random data.
void auto_generate_event();
