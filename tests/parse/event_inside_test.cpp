// The event log: what an event becomes, how the ring and the stored log fill and wrap, and how the host collects it.
#include "ciss/config_table.h"
#include "core/completion.h"
#include "core/drive_params.h"
#include "encl/enclosure.h"
#include "log/lockup.h"
#include "log/log.h"
#include "log/serial_output.h"
#include "os/clock.h"
#include "os/date_time.h"
#include "os/section.h"
#include "pal/manager.h"
#include "parse/event.h"
#include "parse/event_notify.h"
#include "parse/event_texts.h"
#include "resource/logical_request.h"
#include "ris/ris.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/printed.h"

#include <atomic>
#include <cstring>
#include <string>

namespace {

using test::join_tasks;
using test::start_tasks;

// The firmware's global pointers are aimed at these. The tests count on finding them zeroed: the
// first one, for example, expects exactly two stored entries after logging two events.
drive_parameters drives[MAX_DRIVES];
ris_image image;
PALDeviceInfo devices[MAX_DRIVES];
PALDeviceExt extension;

// An address where nothing is mapped: following it would end the test.
constexpr u32 NOWHERE = 0xDEAD'0000;

// What the host sees of one command.
struct host_command {
    event_notify_reply reply;
    bool completed = false;
    // A value that stands for "no status yet", so that a test does not mistake a command without
    // an answer for one that succeeded.
    u8 status = 0xEE;

    const event_record& event() const { return reply.event; }
    std::string message() const { return reply.event.message; }
    // The offset counts from the start of the whole reply, so it can also reach the part behind
    // the event record.
    u8 byte(u32 offset) const { return reinterpret_cast<const u8*>(&reply)[offset]; }
};

// For a notify that waits, this runs when an event, a cancel or the background poll completes it.
// The argument is the host_command that send() stored, which therefore has to live until then.
callback_result note_completion(void* argument, u8 status)
{
    auto& command = *static_cast<host_command*>(argument);
    command.completed = true;
    command.status = status;
    return CALLBACK_DONE;
}

// From a task, as the dispatcher does: the handler, then the completion if it is due.
host_command& send(host_command& command, u8 opcode, u32 flags = 0)
{
    logical_request& request = alloc_logical_request();
    request.command = opcode;
    request.unit = CONTROLLER_UNIT;
    request.block = flags;
    // One element covers the whole reply, so the handler writes its answer straight into the
    // host_command.
    request.sg_count = 1;
    request.sg[0].address = reinterpret_cast<uintptr_t>(&command.reply);
    request.sg[0].length = sizeof(command.reply);
    request.callback = note_completion;
    request.callback_argument = &command;
    // Any opcode other than BMIC_EVENT_NOTIFY is handled as a cancel.
    const command_result result =
        opcode == BMIC_EVENT_NOTIFY ? bmic_notify_on_event(request) : bmic_cancel_event_notify(request);
    // COMMAND_COMPLETE leaves the completion to the caller. With another result the request stays
    // with the event code, which completes it later, and command.completed is still false on
    // return.
    if (result == COMMAND_COMPLETE)
        logical_request_complete(request);
    return command;
}

// Only for calls that are answered at once, since the command is a local that must not be left
// waiting. Passing 0 instead of the default is fine when an event is pending or when the notify is
// going to be refused.
host_command collect(u32 flags = NOTIFY_NO_WAIT)
{
    host_command command;
    send(command, BMIC_EVENT_NOTIFY, flags);
    EXPECT_TRUE(command.completed);
    return command;
}

u32 stored_count()
{
    // Reads through global_ris, so the test must have pointed it at an image first.
    return global_ris->event_log.count;
}

class EventLog : public test::FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        in_kernel([] {
            // The pools, the drive table and the notifier have to be there before the first
            // log_event(); without this start an event ends in a lockup, as the last test shows.
            test::start_memory_pools();
            drive_params = drives;
            init_event_notifier();
        });
    }

    void as_task(std::function<void()> body)
    {
        in_kernel([&] {
            // The body runs as a task because log_event() hands an event to a waiting notify at
            // once from there, while from outside a task it merely queues it. Joining keeps
            // whatever the body captured alive until it is done.
            start_tasks({body});
            join_tasks();
        });
    }
};

INSTANTIATE_ON_EVERY_SCHEDULE(EventLog);

TEST_P(EventLog, AnEventIsDecodedQueuedStoredAndAnnounced)
{
    // The tests that look at the stored log set this; the others work on the ring alone.
    global_ris = &image;
    sas_enclosure[0].in_use = true;
    // The two characters of a port name are packed with the first in the high byte, and come out
    // in reading order: '1' at offset 18 of the reply and 'I' at 19.
    sas_enclosure[0].port_id = '1' << 8 | 'I';
    sas_enclosure[0].box_on_port = 1;
    drives[3].box_index = 0;
    drives[3].phys_bay_in_box = 5;
    std::strcpy(drives[3].serial_number, "  XY12");
    as_task([] {
        log_event(EVENT_DRIVE_FAILED, 3, 0x13, 1, 0, drives[3].position_word());
        EXPECT_EQ(pending_events, 1);
        host_command command = collect(0);
        EXPECT_EQ(command.status, REQUEST_GOOD);
        EXPECT_EQ(command.event().kind(), EVENT_DRIVE_FAILED);
        EXPECT_EQ(command.event().sequence, 1);
        EXPECT_EQ(command.message(), "Physical drive failure, Port=1I Box=1 Bay=5 reason=0x13");
        // device, reason, configured, spare, device byte, bay, box, port, box on port
        const u8 fields[] = {3, 0, 0x13, 1, 0, 3, 5, 0, '1', 'I', 1};
        // The detail starts at offset 10. The device takes two bytes, low byte first, so drive 3
        // is the pair 3, 0; the rest are single bytes up to the box on port at offset 20.
        for (u32 i = 0; i < sizeof(fields); i++)
            EXPECT_EQ(command.byte(10 + i), fields[i]) << "offset " << 10 + i;
        // The reply is larger than the record, and the remainder has to reach the host as zeros.
        for (u32 offset = sizeof(event_record); offset < sizeof(event_notify_reply); offset++)
            ASSERT_EQ(command.byte(offset), 0);
        EXPECT_EQ(pending_events, 0);
        EXPECT_EQ(command.event().date, 0); // the clock is not set yet
        EXPECT_EQ(command.event().time_of_day, 0);

        // Century, year, month, day, hour, minute and second, so 20 and 14 make 2014. The time of
        // day is in seconds: 01:04:07 is 3600 + 240 + 7 = 3847.
        set_rtc(20, 14, 6, 13, 1, 4, 7);
        log_event(EVENT_MEDIA_EXCHANGED, 2);
        host_command dated = collect();
        EXPECT_EQ(dated.event().date, 2014U << 16 | 6 << 8 | 13);
        EXPECT_EQ(dated.event().time_of_day, 3600 + 4 * 60 + 7);
    });
    EXPECT_EQ(image.event_log.entries[1].date, 2014U << 16 | 6 << 8 | 13);
    // Entry 0 is the drive failure with its data words kept as logged: the reason 0x13 in word 1,
    // and in word 4 the position, 0x0005 for bay 5 of box 0.
    const ris_event_entry& entry = image.event_log.entries[0];
    EXPECT_EQ(stored_count(), 2);
    EXPECT_EQ(image.event_log.next_index, 2);
    EXPECT_EQ(entry.event_class, 4);
    EXPECT_EQ(entry.data[1], 0x13);
    EXPECT_EQ(entry.data[4], 0x0005);
    EXPECT_EQ(entry.sequence, 1);
    // The shift binds tighter than the mask, so this tests the single bit of the drive class in
    // the table that the host can read.
    EXPECT_TRUE(ciss_cfg_tbl.event_notify & 1U << EVENT_CLASS_DRIVE);
}

TEST_P(EventLog, AnUnimportantEventIsQueuedOnceAndNeverStored)
{
    global_ris = &image;
    as_task([] {
        log_event(EVENT_CACHE_ENABLED, 0, 7);
        // This is taken as a repeat although its second word differs: the kind and the first word,
        // here the unit, decide. Unit 1 below is therefore queued.
        log_event(EVENT_CACHE_ENABLED, 0, 8);
        EXPECT_EQ(pending_events, 1);
        log_event(EVENT_CACHE_ENABLED, 1);
        EXPECT_EQ(pending_events, 2);

        EXPECT_EQ(collect().message(), "Cache enabled");
        // Unit 0 is accepted again because its earlier event has been collected and no longer
        // waits in the ring.
        log_event(EVENT_CACHE_ENABLED, 0);
        EXPECT_EQ(pending_events, 2);
        EXPECT_EQ(collect().byte(10), 1);
        // The sequence numbers are 1 for unit 0, 2 for unit 1 and 3 for unit 0 again, so the
        // dropped repeat used none.
        EXPECT_EQ(collect().event().sequence, 3);
    });
    EXPECT_EQ(stored_count(), 0);
}

TEST_P(EventLog, AFullRingQueuesOneOverflowAndTakesEventsAgainOnceTwoAreCollected)
{
    as_task([] {
        // These fill 299 of the 300 places. The next event finds only the last one free, which
        // goes to the overflow record instead, so the count of logged events stays at 299 and unit
        // 299 is lost.
        for (u32 unit = 0; unit < 299; unit++)
            log_event(EVENT_MEDIA_EXCHANGED, unit);
        log_event(EVENT_MEDIA_EXCHANGED, 299);
        EXPECT_EQ(pending_events, 300);
        log_event(EVENT_MEDIA_EXCHANGED, 300);
        EXPECT_EQ(pending_events, 300);
        EXPECT_EQ(total_events_logged, 299);

        // Collecting one leaves 299 pending and a single free place, which is not enough to take
        // events again. The second collect leaves 298, so unit 302 is accepted and makes 299.
        EXPECT_EQ(collect().event().sequence, 1);
        log_event(EVENT_MEDIA_EXCHANGED, 301); // still dropped
        EXPECT_EQ(pending_events, 299);
        EXPECT_EQ(collect().event().sequence, 2);
        log_event(EVENT_MEDIA_EXCHANGED, 302);
        EXPECT_EQ(pending_events, 299);

        for (u32 sequence = 3; sequence <= 299; sequence++)
            ASSERT_EQ(collect().event().sequence, sequence);
        // The overflow record comes at the point where events were lost and carries sequence 0.
        // Units 299, 300 and 301 leave no gap: unit 302 follows 299 with number 300, so this
        // record alone tells the host of the loss.
        host_command overflow = collect();
        EXPECT_EQ(overflow.event().kind(), EVENT_QUEUE_OVERFLOW);
        EXPECT_EQ(overflow.event().sequence, 0);
        EXPECT_EQ(overflow.message(), "Event queue overflow.");
        host_command last = collect();
        EXPECT_EQ(last.event().sequence, 300);
        EXPECT_EQ(last.message(), "Media exchanged detected, logical drive 302");
        EXPECT_EQ(pending_events, 0);
    });
}

TEST_P(EventLog, TheStoredLogWrapsAndIsReadBackFromItsOldestEntry)
{
    global_ris = &image;
    as_task([] {
        for (u32 unit = 0; unit < 129; unit++)
            log_event(EVENT_MEDIA_EXCHANGED, unit);
        // The log holds 128 entries. Units 0 to 127 fill it, and unit 128 replaces the one in slot
        // 0, after which the count stays where it is.
        EXPECT_EQ(stored_count(), 128);
        EXPECT_EQ(image.event_log.next_index, 1);
        EXPECT_EQ(image.event_log.entries[0].data[0], 128);
        // Its read position was 1, the slot to be written next, so it moved on.
        EXPECT_EQ(collect(NOTIFY_READ_LOG).message(), "Media exchanged detected, logical drive 2");

        for (u32 unit = 129; unit < 133; unit++)
            log_event(EVENT_MEDIA_EXCHANGED, unit);
        ASSERT_EQ(image.event_log.next_index, 5);
        // Slots 0 to 4 now hold units 128 to 132 and slot 5 is written next, so reading begins one
        // past it, with unit 6 in slot 6. Units count from 0 and sequences from 1, hence sequence
        // 7.
        host_command first = collect(NOTIFY_FROM_OLDEST);
        EXPECT_EQ(first.message(), "Media exchanged detected, logical drive 6");
        EXPECT_EQ(first.event().sequence, 7);
        // These 126 reads run to the end of the ring and on through slots 0 to 4, and stop at unit
        // 132, the newest.
        for (u32 unit = 7; unit < 133; unit++)
            ASSERT_EQ(collect(NOTIFY_READ_LOG).event().sequence, unit + 1);

        // Asking twice shows that the end of the log is a lasting state: a further read does not
        // start over with the oldest entry.
        for (u32 again = 0; again < 2; again++) {
            host_command none = collect(NOTIFY_READ_LOG);
            EXPECT_EQ(none.message(), "No events to report.");
            EXPECT_EQ(none.event().kind(), EVENT_NONE);
            EXPECT_EQ(none.event().sequence, 0);
            EXPECT_EQ(none.event().timestamp, 0);
        }
    });
}

TEST_P(EventLog, ANotifyWaitsForTheNextEventOrItsCancel)
{
    as_task([] {
        host_command waiting;
        send(waiting, BMIC_EVENT_NOTIFY);
        EXPECT_FALSE(waiting.completed);
        // The second notify is refused and completed at once, and the first one goes on waiting
        // undisturbed.
        EXPECT_EQ(collect(0).status, REQUEST_FAILED); // one waits already
        log_event(EVENT_MEDIA_EXCHANGED, 4);
        EXPECT_TRUE(waiting.completed);
        EXPECT_EQ(waiting.message(), "Media exchanged detected, logical drive 4");

        host_command limited;
        // The upper bits of the flags carry a time limit, and the 3 given here becomes 300 in the
        // event code's own counter.
        send(limited, BMIC_EVENT_NOTIFY, 3 << NOTIFY_TIMEOUT_SHIFT);
        EXPECT_EQ(async_event_timeout, 300);
        host_command cancel;
        // A cancel completes two requests: itself with a good status, and the waiting notify with
        // a record saying that the notifier is disabled. Without a waiting notify it fails.
        send(cancel, BMIC_EVENT_CANCEL);
        EXPECT_EQ(cancel.status, REQUEST_GOOD);
        EXPECT_EQ(limited.message(), "Event Notifier Disabled.");
        EXPECT_EQ(limited.event().kind(), EVENT_NOTIFIER_DISABLED);
        host_command idle_cancel;
        EXPECT_EQ(send(idle_cancel, BMIC_EVENT_CANCEL).status, REQUEST_FAILED);

        host_command now = collect(NOTIFY_NO_WAIT);
        EXPECT_EQ(now.message(), "No events to report.");
        // Without an event the ring's answer carries the number of events logged so far, unlike
        // the end of the stored log, which gives 0.
        EXPECT_EQ(now.event().sequence, total_events_logged);
        EXPECT_GT(now.event().sequence, waiting.event().sequence);

        log_event(EVENT_MEDIA_EXCHANGED, 5);
        log_event(EVENT_MEDIA_EXCHANGED, 6);
        // The two pending events are thrown away before the request is answered, so it finds
        // nothing. Events logged afterwards are queued as usual.
        EXPECT_EQ(collect(NOTIFY_DISCARD_PENDING | NOTIFY_NO_WAIT).message(), "No events to report.");
        EXPECT_EQ(pending_events, 0);
        log_event(EVENT_MEDIA_EXCHANGED, 7);
        EXPECT_EQ(collect().message(), "Media exchanged detected, logical drive 7");
    });
}

TEST_P(EventLog, WhatATimerLogsReachesTheHostThroughTheBackgroundPoll)
{
    in_kernel([] {
        // The two sides take turns through this: the task sends its notify and sets 1, the code
        // outside logs the event and sets 2, and then the task polls. Sleeping while waiting lets
        // the other side run.
        std::atomic<int> stage = 0;
        host_command waiting;
        start_tasks({[&] {
            send(waiting, BMIC_EVENT_NOTIFY);
            stage = 1;
            while (stage != 2)
                OS_sleep(1);
            EXPECT_FALSE(waiting.completed);
            check_for_event_to_host();
            EXPECT_TRUE(waiting.completed);
        }});
        while (stage != 1)
            OS_sleep(1);
        // Logged outside a task, so the event is just queued and the notify still waits. The poll
        // in the task is what delivers it.
        log_event(EVENT_MEDIA_EXCHANGED, 9);
        EXPECT_EQ(pending_events, 1);
        stage = 2;
        join_tasks();
        EXPECT_EQ(waiting.message(), "Media exchanged detected, logical drive 9");
    });
}

TEST_P(EventLog, ALineOfTheFirmwaresLogIsDeliveredWhenNoEventIsPending)
{
    global_ris = &image;
    as_task([] {
        test::printed_by([] {}); // nothing unread before the line
        UART_Print("Spinning up D003\n");
        host_command line = collect(NOTIFY_SERIAL_OUTPUT);
        EXPECT_EQ(line.event().kind(), EVENT_SERIAL_OUTPUT);
        EXPECT_EQ(line.message(), "Spinning up D003\r\n");

        // A pending event goes first, even with NOTIFY_SERIAL_OUTPUT set and a line of text
        // waiting.
        log_event(EVENT_MEDIA_EXCHANGED, 1);
        UART_Print("not this one\n");
        EXPECT_EQ(collect(NOTIFY_SERIAL_OUTPUT).event().kind(), EVENT_MEDIA_EXCHANGED);
    });
    // The event alone was stored; the line delivered as an event was not.
    EXPECT_EQ(stored_count(), 1);
}

TEST_P(EventLog, ADamagedStoredLogIsBoundedAndItsAddressesAreNotFollowed)
{
    global_ris = &image;
    ris_event_log& log = image.event_log;
    log.next_index = 500;
    log.count = 900;
    as_task([] { log_event(EVENT_MEDIA_EXCHANGED, 7); });
    // An index of 500 is outside the 128 entries, so writing restarts at slot 0, where the event
    // lands, and the index moves to 1. The count of 900 is cut to 128.
    EXPECT_EQ(log.next_index, 1);
    EXPECT_EQ(log.count, 128);
    EXPECT_EQ(log.entries[0].data[0], 7);
    EXPECT_TRUE(logged("Event log index 500 out of range"));

    // As a drive might give them back: kinds whose data words were addresses when they were logged.
    log.entries[1] = {.event_class = 5, .subclass = 1, .data = {2, NOWHERE, 0, 0x100, 0x28000008}};
    log.entries[2] = {.event_class = 4, .subclass = 1, .detail = 1, .data = {NOWHERE, NOWHERE + 16}};
    log.entries[3] = {.event_class = 11, .data = {NOWHERE, 40}};
    log.next_index = 4;
    // With a count of 4 the log is not full, so its oldest entry is in slot 0, the event logged
    // just above.
    log.count = 4;
    as_task([] {
        EXPECT_EQ(collect(NOTIFY_FROM_OLDEST).message(), "Media exchanged detected, logical drive 7");
        host_command fatal = collect(NOTIFY_READ_LOG);
        EXPECT_EQ(fatal.message(), "Fatal drive error, Port=?? Box=0 Bay=0");
        // No drive is named because the request at that address is not read. What lies in the
        // words themselves still comes through, such as the 0x28 in the top byte of the last one.
        // The model, version and text below stay empty for the same reason.
        EXPECT_EQ(fatal.byte(20), NO_FATAL_DRIVE);
        EXPECT_EQ(fatal.byte(18), 0x28); // the command
        EXPECT_EQ(collect(NOTIFY_READ_LOG).message(), "Drive firmware update req., model  (min. ver=)");
        host_command text = collect(NOTIFY_READ_LOG);
        EXPECT_EQ(text.event().kind(), EVENT_SERIAL_OUTPUT);
        EXPECT_EQ(text.message(), "");
    });
}

TEST_P(EventLog, TestEventsGoRoundTheCatalogueAndGiveBackTheirRequests)
{
    // Each triple is class, subclass and detail. The first 39 are distinct and the last repeats
    // the first, which shows the generator starting over.
    const event_kind round[] = {
        {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}, {1, 2, 0}, {1, 2, 1}, {1, 3, 0}, {1, 3, 1}, {2, 2, 0}, {2, 2, 1},
        {2, 2, 2}, {2, 4, 0}, {2, 4, 1}, {2, 5, 0}, {3, 0, 0}, {3, 0, 1}, {3, 0, 2}, {3, 1, 0}, {3, 1, 2}, {3, 2, 0},
        {3, 2, 2}, {3, 3, 0}, {3, 3, 1}, {3, 4, 0}, {3, 4, 1}, {3, 4, 2}, {4, 0, 0}, {4, 0, 1}, {4, 1, 0}, {5, 0, 0},
        {5, 0, 1}, {5, 0, 2}, {5, 0, 3}, {5, 1, 0}, {5, 1, 1}, {5, 2, 1}, {5, 2, 0}, {1, 5, 0}, {1, 5, 1}, {1, 0, 0},
    };
    as_task([&] {
        const u32 requests = logical_requests_available();
        for (u32 i = 0; i < std::size(round); i++)
            auto_generate_event();
        // Some test events are built around a request, as the fatal drive error is, and each has
        // to be given back. All 40 events fit in the ring, so none is lost before it is collected.
        EXPECT_EQ(logical_requests_available(), requests);
        for (const event_kind kind : round) {
            host_command event = collect();
            ASSERT_EQ(event.event().kind(), kind) << event.message();
            if (kind == EVENT_FATAL_DRIVE_ERROR) {
                EXPECT_EQ(event.byte(20), 0); // the failed drive, read from the request while it was logged
            }
            if (kind.event_class == EVENT_CLASS_HOT_PLUG && kind.subclass == 0) {
                EXPECT_LT(event.byte(10), 32); // the drive
            }
        }
    });
}

struct text_case {
    event_kind kind;
    event_words data;
    // Passed on to fill_detail(). When set, an event gets only what its own words give: the
    // enclosure event, for one, then comes without the serial number it otherwise shows.
    bool decoding_again;
    const char* message;
    std::vector<std::pair<u32, u8>> bytes; // offset in the record, value; none for a kind without detail fields
};

void expect_decoded(const text_case& example)
{
    event_record record{};
    fill_detail(record, example.kind, example.data, example.decoding_again);
    EXPECT_EQ(std::string(record.message), example.message);
    const auto* raw = reinterpret_cast<const u8*>(&record);
    for (auto [offset, value] : example.bytes)
        EXPECT_EQ(raw[offset], value) << example.message << " at " << offset;
    // An empty list is itself a check: a kind that has no detail fields must leave all of them at
    // zero.
    if (example.bytes.empty()) {
        for (u8 byte : record.detail_data)
            ASSERT_EQ(byte, 0) << example.message;
    }
}

TEST_P(EventLog, EachKindSaysWhatItsDataWordsMean)
{
    std::strcpy(drives[3].serial_number, " XY12");
    drives[3].drive_present = true;
    drives[3].box_index = 1;
    drives[3].phys_bay_in_box = 6;
    sas_enclosure[1].in_use = true;
    sas_enclosure[1].port_id = '3' << 8 | 'I';
    sas_enclosure[1].box_on_port = 2;
    // A block range ends at start + count - 1. The rebuild words 1 and 0x10 are the high and low
    // half of the start, 0x100000010, and 0x20 blocks from there end at 0x10000002F. With an
    // unknown position the bay is the drive number plus one, so drive 3 gives bay 4, although its
    // entry in the table says 6.
    const text_case cases[] = {
        {EVENT_DRIVE_INSERTED,
         {{40}},
         false,
         "Hot-plug drive inserted, Port=?? Box=0 Bay=0 SN=                    ",
         {{14, 40}}},
        {EVENT_DRIVE_INSERTED,
         {{3, 1, 0, EVENT_POSITION_UNKNOWN}},
         false,
         "Hot-plug drive inserted, Port=?? Box=0 Bay=4 SN=                XY12",
         {{12, 1}, {15, 4}, {16, 255}}},
        {EVENT_DRIVE_REMOVED,
         {{3, 1, 0, EVENT_POSITION_UNKNOWN}},
         true,
         "Hot-plug drive removed, Port=?? Box=0 Bay=4",
         {{18, '?'}, {19, '?'}}},
        {EVENT_DRIVE_FAILURE_IMMINENT,
         {{3, 5, 0, 0, EVENT_POSITION_UNKNOWN}},
         false,
         "Drive failure imminent, Port=?? Box=0 Bay=4 reason=0x05",
         {{15, 3}, {16, 4}, {17, 0}}},
        {EVENT_REBUILD_UNREADABLE,
         {{2, 1, 0x10, 0x20}},
         false,
         "Rebuild URE, LDrv=2 LBA=0x100000010-0x10000002F",
         {{12, 0x10}, {16, 1}, {20, 0x20}}},
        {EVENT_PREVIOUS_LOCKUP,
         {{0x1AB, 0xCAFE}},
         false,
         "Previous Firmware Lockup Detected, Lockup Code=171 Detail=0x0000CAFE",
         {{10, 0xAB}, {11, 0xFE}, {12, 0xCA}}},
        {EVENT_CONTROLLER_TEMPERATURE_WARNING,
         {{2, 1, 3, 55, 60}},
         false,
         "Controller temperature warning, Controller=2 Sensor=1:3 Temp=55 Limit=60",
         {{14, 3}, {15, 55}, {16, 60}}},
        {EVENT_UNSUPPORTED_CABLING,
         {{NO_BOX, '2' << 8 | 'E', 1}},
         false,
         "Unsupported Redundant Cabling detected, Port=2E",
         {{10, 255}, {12, '2'}, {13, 'E'}, {14, 1}}},
        {EVENT_REBUILD_READ_ERROR,
         {{4, 3, 40}},
         false,
         "Rebuild abort - read err, LDrv=4 Port=3I Box=2 Bay=6",
         {{12, 3}, {13, 40}, {14, 3}, {15, 40}, {20, 6}, {21, 1}, {22, 2}, {23, '3'}, {24, 'I'}, {28, '?'}}},
        {EVENT_FIXED_DATA_DRIVE,
         {{1, 0, 0, 0, 3}},
         false,
         "Fixed inconsistent data drive, Port=3I Box=2 Bay=6",
         {{24, 3}, {26, 6}, {27, 1}, {28, 2}, {29, '3'}, {30, 'I'}}},
        {EVENT_SURFACE_UNREADABLE,
         {{1, 0, 0x1000, 8, NO_DRIVE}},
         false,
         "Surface Scan URE, LDrv=1 LBA=0x000001000-0x000001007",
         {{13, 0x10}, {20, 8}, {24, NO_DRIVE}, {26, 0}, {29, '?'}}},
        {{2, 9, 3}, {{7}}, false, "", {}},
        {{9, 1, 1}, {{1, 2, 3, 4, 5}}, false, "", {}},
    };
    as_task([&] {
        for (const text_case& example : cases)
            expect_decoded(example);
    });
    // Comes from the case of kind 2, 9, 3, which has no text; the drive shown is its first data
    // word.
    EXPECT_TRUE(logged("Invalid event Cls:2 Sub:9 Det:3 Drv:7\n"));
}

// An expander at 28 in box 0, reached through the controller's port "1I", with drive 5 in bay 9 on its phy 3 and
// drive 6 on its phy 4, which is cabled to another connector. Its enclosure processor is 27.
void build_expander_table()
{
    PALMGR.devices = devices;
    PALMGR.table_size = MAX_DRIVES;
    // All devices share one extension, so what is set below for the expander's phys and connectors
    // is found for any device.
    for (PALDeviceExt*& record : PALMGR.extensions)
        record = &extension;
    PALMGR.internal_connector_count = 2;
    PALMGR.internal_connectors[0] = {.phys = 0xF, .name = '1' << 8 | 'I'};
    PALMGR.internal_connectors[1] = {.phys = 0xF0, .name = '2' << 8 | 'I'};

    // Gives a device a single path, number 0. The parent is the index of the device one step
    // nearer to the controller.
    auto place = [](u32 index, device_type type, u8 connector, u16 hops, u16 parent, u64 address) {
        PALDeviceInfo& device = devices[index];
        device.present = true;
        device.DevType = type;
        device.PathsPresent = 1;
        device.Path[0].connector = connector;
        device.Path[0].hops = hops;
        device.Path[0].parent = parent;
        device.Path[0].sas_address = address;
    };
    place(28, DEV_EXPANDER, 0, 1, LINK_TO_CONTROLLER, 0x5000'1234'0000'0028);
    place(5, DEV_SATA, 0, 2, 28, 0x5000'1234'0000'0005);
    // Its parent is expander 28 like that of drive 5, but its path runs over connector 1 while the
    // expander's runs over connector 0. This is the mismatch that the test provokes.
    place(6, DEV_SATA, 1, 2, 28, 0x5000'1234'0000'0006);
    // The links are kept in both directions: each drive names the expander as its parent, and the
    // expander's phys lead back to the drives, with phy 0 going up to the controller.
    devices[28].phy_to_index[0] = LINK_TO_CONTROLLER;
    devices[28].phy_to_index[3] = 5;
    devices[28].phy_to_index[4] = 6;
    extension.phy_role[3] = extension.phy_role[4] = PHY_ROLE_BAY;
    extension.connector[0] = {.type = 0, .element_index = 1, .bay = 2};
    extension.connector[3] = {.type = CONNECTOR_TYPE_DRIVE_BAY, .element_index = 7, .bay = 9};

    enclosure& box = sas_enclosure[0];
    box.in_use = true;
    box.port_id = '1' << 8 | 'I';
    box.box_on_port = 1;
    box.expander_index[0] = 28;
    box.io_module[0].exp_index[0] = 28;
    box.active_sep = 27;
    std::strcpy(drives[27].serial_number, "SEP27");
    for (u32 index : {5, 6, 27, 28})
        drives[index].box_index = 0;
    drives[5].phys_bay_in_box = 9;
}

TEST_P(EventLog, ExpanderAndEnclosureEventsDescribeWhatTheDeviceTableHolds)
{
    build_expander_table();
    // In the first case 28 is the expander and 3 its phy, which leads to drive 5, seen at offsets
    // 16 and 34. The SAS address of that drive is written high byte first, from 0x50 at offset 42
    // to 0x05 at offset 49.
    const text_case cases[] = {
        {EVENT_EXPANDER_PHY_ERRORS,
         {{0, 28, 3, 10, 20}},
         false,
         "Expander Phy Err Thresh Exceeded, Port=1I Box=1 IO Mod=1 Bay=9",
         {{10, '1'},      {11, 'I'}, {12, 0}, {13, 1}, {14, 1}, {15, 3},   {16, 5},    {18, 10},
          {22, 20},       {34, 5},   {35, 0}, {36, 1}, {37, 2}, {38, 255}, {42, 0x50}, {49, 0x05},
          {50, DEV_SATA}, {51, 255}, {52, 0}, {53, 1}, {55, 0}, {56, 9}}},
        {EVENT_EXPANDER_LINK_UP,
         {{0, 28, 3}},
         false,
         "Expander Link Up, Port=1I Box=1 Exp=1 Phy=3 Port on module=9",
         {{38, 9}}},
        {EVENT_ENCLOSURE_ADDED,
         {{28, 0xA, 0xB, 0, 0x01020304}},
         false,
         "Enclosure added, Port=1I, storage system 1 - SEP27",
         {{10, 0},
          {11, 1},
          {12, '1'},
          {13, 'I'},
          {14, 0xA},
          {15, 0xB},
          {16, 1},
          {17, 2},
          {18, 0x50},
          {25, 0x28},
          {26, 28},
          {28, 0xFE},
          {29, 0xFF},
          {30, 1},
          {33, 4}}},
        {EVENT_ENCLOSURE_ADDED, {{28, 0, 0, 0}}, true, "Enclosure added, Port=1I, storage system 1 - ", {{11, 1}}},
    };
    as_task([&] {
        for (const text_case& example : cases)
            expect_decoded(example);

        // Drive 6 shares no path with the expander: it is named, but not described.
        event_record record{};
        fill_detail(record, EVENT_EXPANDER_PHY_ERRORS, {{0, 28, 4}}, false);
        // The expected offsets count from the start of the record and detail_data begins at 10,
        // hence the subtraction.
        EXPECT_EQ(record.detail_data[16 - 10], 6);
        for (u32 offset = 42; offset <= 56; offset++)
            EXPECT_EQ(record.detail_data[offset - 10], 0) << offset;
    });
    EXPECT_TRUE(logged("fill_attached_phy_error_info: attached device path invalid (006, 028)\n"));
}

class EventLogBeforeStart : public test::FirmwareTest {};

INSTANTIATE_ON_EVERY_SCHEDULE(EventLogBeforeStart);

TEST_P(EventLogBeforeStart, AnEventBeforeTheLogExistsIsALockup)
{
    // The run is expected to end in a lockup, so its outcome is taken from run() and compared. The
    // plain fixture is used because EventLog would have started the notifier.
    EXPECT_TRUE(test::ended_in(kernel().run([] { log_event(EVENT_MEDIA_EXCHANGED, 1); }), sim::Outcome::Lockup));
    EXPECT_EQ(current_lockup_code, LU_ASSERTION_ERROR);
    // The text stops before the line number, so that moving code within the event source does not
    // break the test.
    EXPECT_TRUE(logged("ASSERT: function=log_event, file=parse/event, line="));
}

} // namespace
