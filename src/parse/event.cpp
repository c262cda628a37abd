// The controller's event log: the ring of events that the host has yet to collect, the log that the configuration
// carries over a restart, and the EVENT_NOTIFY request that waits for the next event.
//
// The section guards the ring, its counters, the waiting request, its time-out and the stored log. An event is decoded
// once, when it is logged, so that a waiting request is answered by a copy. Logging allocates nothing and never waits,
// but it may answer the waiting request, and leaves the section for that copy.
#include "parse/event.h"

#include "ciss/config_table.h"
#include "core/completion.h"
#include "core/host_copy.h"
#include "log/lockup.h"
#include "log/log.h"
#include "log/serial_output.h"
#include "monitor/black_box.h"
#include "os/atomic.h"
#include "os/clock.h"
#include "os/date_time.h"
#include "os/section.h"
#include "os/task_id.h"
#include "parse/event_notify.h"
#include "parse/event_texts.h"
#include "parse/sense.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "ris/ris.h"

logical_request* event_notify_request;
u32 async_event_timeout;
unlocked<u32> pending_events;
u32 total_events_logged;

namespace {

constexpr u32 EVENT_RING_NODES = 300;
// With more pending than this, only the overflow event still finds a place.
constexpr u32 PENDING_EVENTS_LIMIT = EVENT_RING_NODES - 2;
// A stored event asks for a save of the configuration once the last save is more than an hour old.
constexpr u32 EVENT_SAVE_INTERVAL = 360001;
constexpr u32 SERIAL_LINE_BUFFER = 80;

struct event_node {
    event_record record;
    event_node* next;
};
static_assert(sizeof(event_node) * EVENT_RING_NODES == 60000);

event_node* event_data;
event_node* event_pointer;   // the oldest pending event
event_node* next_free_event; // null while the ring is full
bool last_event_was_overflow;
bool event_buffer_busy; // external_event_buffer is on its way to the host
event_notify_reply external_event_buffer;
u16 ris_host_event_ptr; // the host's next read of the stored log
bool init_event_notifier_done;

u32 uptime_seconds()
{
    return OS_time_get() / TICKS_PER_SECOND;
}

u16 next_log_index(u32 index)
{
    return static_cast<u16>((index + 1) % RIS_EVENT_LOG_ENTRIES);
}

// The image may come from a drive or from a host's configuration. An index beyond the log starts it again at entry 0,
// so that nothing is written or read outside it.
ris_event_log& stored_log()
{
    ris_event_log& log = global_ris->event_log;
    if (log.next_index >= RIS_EVENT_LOG_ENTRIES) {
        sob_warning("Event log index %u out of range; the log starts again at entry 0\n", log.next_index);
        log.next_index = 0;
    }
    if (log.count > RIS_EVENT_LOG_ENTRIES)
        log.count = RIS_EVENT_LOG_ENTRIES;
    return log;
}

// Once the log has wrapped, its oldest entry is the one after the next to be written; that one is never read back.
u16 oldest_log_entry()
{
    if (global_ris == nullptr)
        return 0;
    const ris_event_log& log = stored_log();
    return log.count == RIS_EVENT_LOG_ENTRIES ? next_log_index(log.next_index) : 0;
}

bool already_pending(event_kind kind, u16 first_word)
{
    const event_node* node = event_pointer;
    for (u32 i = 0; i < pending_events; i++, node = node->next) {
        const event_record& pending = node->record;
        if (pending.kind() == kind && view_as<le<u16>>(pending.detail_data) == first_word)
            return true;
    }
    return false;
}

void stamp(event_record& record, event_kind kind)
{
    record.set_kind(kind);
    record.date = rtc_ymd;
    record.time_of_day = rtc_hms;
}

void queue_event(event_kind kind, const event_words& data)
{
    event_node* node = next_free_event;
    if (node == nullptr)
        return;
    event_record& record = node->record;
    record = {};
    record.timestamp = uptime_seconds();

    if (pending_events <= PENDING_EVENTS_LIMIT) {
        if (unimportant_event(kind.event_class, kind.subclass) && already_pending(kind, static_cast<u16>(data.word[0])))
            return;
        pending_events++;
        record.sequence = ++total_events_logged;
        stamp(record, kind);
        fill_detail(record, kind, data, false);
        next_free_event = node->next;
        last_event_was_overflow = false;
    } else if (!last_event_was_overflow) {
        pending_events++;
        stamp(record, EVENT_QUEUE_OVERFLOW);
        fill_detail(record, EVENT_QUEUE_OVERFLOW, {}, false);
        next_free_event = nullptr;
        last_event_was_overflow = true;
    }
}

void store_event(event_kind kind, const event_words& data)
{
    ris_event_log& log = stored_log();
    ris_event_entry& entry = log.entries[log.next_index];
    entry.event_class = kind.event_class;
    entry.subclass = kind.subclass;
    entry.detail = kind.detail;
    for (u32 i = 0; i < EVENT_DATA_WORDS; i++)
        entry.data[i] = static_cast<u32>(data.word[i]);
    entry.date = rtc_ymd;
    entry.time_of_day = rtc_hms;
    entry.timestamp = uptime_seconds();
    entry.sequence = total_events_logged;

    log.next_index = next_log_index(log.next_index);
    if (log.count < RIS_EVENT_LOG_ENTRIES)
        log.count++;
    // The host's unread position is never the entry to be written next.
    if (log.next_index == ris_host_event_ptr)
        ris_host_event_ptr = next_log_index(ris_host_event_ptr);
    if (OS_time_get() - last_save_ris_time >= EVENT_SAVE_INTERVAL)
        save_ris_needed = true;
}

// ---- EVENT_NOTIFY ----

// The reply from the stored log: its entry at the host's read position, or "No events to report.".
void read_stored_event(event_record& reply, bool from_oldest)
{
    if (from_oldest)
        ris_host_event_ptr = oldest_log_entry();
    if (global_ris == nullptr || ris_host_event_ptr == stored_log().next_index) {
        fill_detail(reply, EVENT_NONE, {}, true);
        return;
    }
    const ris_event_entry& entry = global_ris->event_log.entries[ris_host_event_ptr];
    reply.timestamp = entry.timestamp;
    reply.sequence = entry.sequence;
    const event_kind kind = {entry.event_class, entry.subclass, entry.detail};
    reply.set_kind(kind);
    reply.date = entry.date;
    reply.time_of_day = entry.time_of_day;
    event_words data{};
    for (u32 i = 0; i < EVENT_DATA_WORDS; i++)
        data.word[i] = entry.data[i];
    fill_detail(reply, kind, data, true);
    ris_host_event_ptr = next_log_index(ris_host_event_ptr);
}

command_result read_event_log(logical_request& request, u32 notify_flags)
{
    auto* reply = static_cast<event_notify_reply*>(__mem_alloc(MEM_LPRAM, MEM_WAIT, sizeof(event_notify_reply)));
    *reply = {};
    {
        const section_guard guard;
        read_stored_event(reply->event, notify_flags & NOTIFY_FROM_OLDEST);
    }
    copy_to_host(request, reply, sizeof(*reply));
    __mem_free(MEM_LPRAM, reply);
    return COMMAND_COMPLETE;
}

// A line of the firmware's log, as an event only for the host. True when it answered the waiting request.
bool deliver_serial_output()
{
    if (!sob_data_available(SOB_READER_HOST))
        return false;
    auto* line = static_cast<char*>(__mem_alloc(MEM_LPRAM, MEM_NO_WAIT, SERIAL_LINE_BUFFER));
    if (line == nullptr)
        return false;
    const u32 length = sob_consume_message(SOB_READER_HOST, line, SERIAL_LINE_BUFFER - 1);
    if (length != 0)
        log_event(EVENT_SERIAL_OUTPUT.unrecorded(), event_address(line), length);
    __mem_free(MEM_LPRAM, line);
    return length != 0;
}

void discard_pending_events()
{
    if (next_free_event == nullptr)
        next_free_event = event_pointer;
    event_pointer = next_free_event;
    pending_events = 0;
}

command_result wait_for_event(logical_request& request, u32 notify_flags)
{
    const section_guard guard;
    if (event_notify_request != nullptr || event_buffer_busy)
        return finish_command(request, REQUEST_FAILED);

    // A wait may last for ever; it is no host I/O that a quiesce should wait for.
    event_notify_request = &request;
    if (request.parent != nullptr)
        request.parent->uncounted = true;
    OS_AtomicDwordDecrement(&IoPathVars.logical_io_submitted);
    async_event_timeout = 0;

    if (pending_events == 0 && notify_flags & NOTIFY_SERIAL_OUTPUT && deliver_serial_output())
        return COMMAND_PENDING;
    if (notify_flags & NOTIFY_DISCARD_PENDING)
        discard_pending_events();
    if (event_to_host() != 0) {
        if (notify_flags & NOTIFY_NO_WAIT)
            log_event(EVENT_NONE);
        else
            async_event_timeout = (notify_flags >> NOTIFY_TIMEOUT_SHIFT) * TICKS_PER_SECOND;
    }
    return COMMAND_PENDING;
}

} // namespace

void init_event_notifier()
{
    event_data = static_cast<event_node*>(SHRAM_Alloc(sizeof(event_node) * EVENT_RING_NODES));
    for (u32 i = 0; i < EVENT_RING_NODES; i++) {
        event_data[i].record = {};
        event_data[i].next = &event_data[(i + 1) % EVENT_RING_NODES];
    }
    const section_guard guard;
    event_pointer = next_free_event = event_data;
    pending_events = 0;
    init_bb_event_data();
    ris_host_event_ptr = oldest_log_entry();
    init_event_notifier_done = true;
}

void log_event(event_kind kind, event_word data0, event_word data1, event_word data2, event_word data3,
               event_word data4)
{
    section_guard guard;
    if (!init_event_notifier_done) {
        lockup_save_ints_enabled();
        UART_Print("ASSERT: function=%s, file=parse/event, line=%u: init_event_notifier_done\n", __func__, __LINE__);
        HAL_CO_LockUp(LU_ASSERTION_ERROR, 0);
    }

    const bool recorded = !(kind.event_class & EVENT_NO_RECORD);
    kind.event_class &= static_cast<u16>(~EVENT_NO_RECORD);
    const event_words data = {{data0, data1, data2, data3, data4}};
    if (recorded)
        log_bb_event(kind, data0, data1, data2, data3, data4);

    queue_event(kind, data);
    if (global_ris != nullptr && recorded && !unimportant_event(kind.event_class, kind.subclass))
        store_event(kind, data);
    ciss_cfg_tbl.event_notify |= 1U << kind.event_class % 32;
    event_to_host();
}

bool unimportant_event(u16 event_class, u16 subclass)
{
    return event_class == EVENT_CLASS_NOTIFIER ||
           (event_class == EVENT_CLASS_HARDWARE && (subclass == 4 || subclass == 5)) ||
           (event_class == EVENT_CLASS_DRIVE && subclass == 1);
}

void get_oldest_event()
{
    const section_guard guard;
    ris_host_event_ptr = oldest_log_entry();
}

int event_to_host()
{
    if (current_task_id() == NO_TASK)
        return 1;
    section_guard guard;
    if (event_notify_request == nullptr || event_buffer_busy || pending_events == 0)
        return 1;

    event_node* node = event_pointer;
    if (next_free_event == nullptr)
        next_free_event = node;
    event_pointer = node->next;
    logical_request& request = *event_notify_request;
    event_notify_request = nullptr;
    async_event_timeout = 0;
    event_buffer_busy = true;
    pending_events--;
    external_event_buffer = {};
    external_event_buffer.event = node->record;

    // The node may be reused at once: the event is in the buffer, which event_buffer_busy keeps.
    const section_pause pause;
    copy_to_host(request, &external_event_buffer, sizeof(external_event_buffer));
    event_buffer_busy = false;
    logical_request_complete(request);
    return 0;
}

void check_for_event_to_host()
{
    if (pending_events != 0 && event_notify_request != nullptr)
        event_to_host();
}

command_result bmic_notify_on_event(logical_request& request)
{
    const u32 notify_flags = static_cast<u32>(request.block);
    if (notify_flags & (NOTIFY_READ_LOG | NOTIFY_FROM_OLDEST))
        return read_event_log(request, notify_flags);
    return wait_for_event(request, notify_flags);
}

command_result bmic_cancel_event_notify(logical_request& request)
{
    const section_guard guard;
    if (event_notify_request == nullptr)
        return finish_command(request, REQUEST_FAILED);
    if (event_to_host() != 0)
        log_event(EVENT_NOTIFIER_DISABLED);
    return COMMAND_COMPLETE;
}
