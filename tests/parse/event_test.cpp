// The controller's events as the maker's management tools collect them, through the pass-through of a loaded module.
#include "platform/time.h"
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"
#include "wire/bmic.h"
#include "wire/event.h"

#include <cstring>

namespace {

using namespace std::chrono_literals;

// The whole struct goes out as the command block, so a field that a caller leaves unset in its
// zeroed cdb reaches the controller as zero. data_in is the number of bytes wanted back, 0 for a
// cancel.
sim::PassthruCommand bmic_to_controller(const bmic_cdb& cdb, u32 data_in)
{
    const auto* bytes = reinterpret_cast<const u8*>(&cdb);
    return {.cdb = {bytes, bytes + sizeof(cdb)}, .data_in = data_in};
}

// EVENT_NOTIFY in a BMIC read of the controller, with its control word in the block field.
sim::PassthruCommand event_notify(u32 notify_flags)
{
    bmic_cdb cdb{};
    cdb.opcode = SCSI_BMIC_DATA_IN;
    cdb.block = notify_flags;
    cdb.command = BMIC_EVENT_NOTIFY;
    // The length in the command and the room given to the pass-through come from the same size;
    // change both together.
    cdb.count = sizeof(event_notify_reply);
    return bmic_to_controller(cdb, sizeof(event_notify_reply));
}

sim::PassthruCommand event_cancel()
{
    bmic_cdb cdb{};
    cdb.opcode = SCSI_BMIC_DATA_OUT;
    cdb.command = BMIC_EVENT_CANCEL;
    return bmic_to_controller(cdb, 0);
}

// The checks here do not stop the test: after a failed or short answer the caller gets a zeroed
// record, and its own expectations fail as well.
event_record event_in(const sim::PassthruAnswer& answer)
{
    event_record record{};
    EXPECT_EQ(answer.error, 0);
    EXPECT_EQ(answer.command_status, CISS_SUCCESS);
    if (answer.data.size() >= sizeof(record))
        std::memcpy(&record, answer.data.data(), sizeof(record));
    return record;
}

class HostEvents : public test::MachineTest {};

TEST_F(HostEvents, ANotifyIsAnsweredAtOnceOrWhenItsTimeRunsOut)
{
    machine_.insert(0, "a");
    machine_.insert(1, "b");
    ASSERT_DONE(machine_.on());
    ASSERT_DONE(machine_.run([&] {
        sim::Management tools(machine_.kernel());

        const event_record now = event_in(tools.passthru(event_notify(NOTIFY_NO_WAIT)));
        EXPECT_EQ(now.kind(), EVENT_NONE);
        EXPECT_STREQ(now.message, "No events to report.");
        EXPECT_NE(now.sequence, 0);

        const sim::Time asked = machine_.now();
        // A timeout of two steps. The first step may fall soon after the request, so the wait can
        // be little more than one second, hence the bounds of 1s and 3s.
        const event_record later = event_in(tools.passthru(event_notify(2 << NOTIFY_TIMEOUT_SHIFT)));
        EXPECT_EQ(later.kind(), EVENT_NOTIFIER_TIMEOUT);
        EXPECT_STREQ(later.message, "Event timeout reached; no events to report.");
        EXPECT_GT(later.sequence, now.sequence);
        // The background task counts the time down in steps of a second.
        EXPECT_GT(machine_.now() - asked, 1s);
        EXPECT_LT(machine_.now() - asked, 3s);

        // Blank drives hold no stored log.
        const event_record stored = event_in(tools.passthru(event_notify(NOTIFY_FROM_OLDEST)));
        EXPECT_STREQ(stored.message, "No events to report.");
        // The text is the same as for the notify without waiting, whose sequence was not zero; the
        // zero sequence and timestamp tell the two answers apart.
        EXPECT_EQ(stored.sequence, 0);
        EXPECT_EQ(stored.timestamp, 0);
    }));
    ASSERT_DONE(machine_.off());
}

TEST_F(HostEvents, AWaitWithoutLimitEndsWithItsCancel)
{
    machine_.insert(0, "a");
    ASSERT_DONE(machine_.on());
    ASSERT_DONE(machine_.run([&] {
        sim::Management tools(machine_.kernel());
        EXPECT_NE(tools.passthru(event_cancel()).command_status, CISS_SUCCESS); // none waits

        event_record waited{};
        sim::PassthruAnswer second;
        sim::PassthruAnswer cancel;
        test::run_in_parallel({
            [&] { waited = event_in(tools.passthru(event_notify(0))); },
            [&] {
                // The first task's notify must be waiting before this one goes on. Were the cancel
                // to come first, it would find nothing to end, and the wait without limit would
                // never return.
                sleep_ticks(10 * HZ);
                // NOTIFY_NO_WAIT does not get round the waiting notify. This must precede the
                // cancel, which frees the place.
                second = tools.passthru(event_notify(NOTIFY_NO_WAIT));
                cancel = tools.passthru(event_cancel());
            },
        });
        EXPECT_NE(second.command_status, CISS_SUCCESS); // one waits already
        EXPECT_EQ(cancel.command_status, CISS_SUCCESS);
        EXPECT_EQ(waited.kind(), EVENT_NOTIFIER_DISABLED);
        EXPECT_STREQ(waited.message, "Event Notifier Disabled.");
    }));
    ASSERT_DONE(machine_.off());
}

} // namespace
