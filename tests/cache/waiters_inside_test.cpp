// Requests parked on a line until a completion signals it, and the inline waiter.
#include "cache/cache.h"
#include "cache/host_path.h"
#include "cache/lines.h"
#include "cache/transfer.h"
#include "tests/support/inside/cache_fixture.h"
#include "wire/ris.h"

#include <gmock/gmock.h>

namespace test {
namespace {

// Checks how requests get from parked to ready. queue_cache_retry parks a request under its
// reason, or makes it ready at once when its line is no longer busy; signal_waiting_requests then
// releases those that a completion concerns. The queues link the request objects themselves, so a
// request must outlive its stay in them.
class Waiters : public CacheTest {
protected:
    void start()
    {
        lay_out_memory(TEST_BACKED_MiB, 0);
        ASSERT_EQ(initialize_cache(0, TEST_BACKED_MiB, 0, 0), 1U);
    }

    // The block comes from the line's tag, so a tag that matters is set before this call: tag 5
    // gives block 160. The request is only built here; queue_cache_retry parks it.
    logical_request parked_on(u32 line, u8 unit)
    {
        logical_request request = cache_request(unit, line_entry(line).tag * 32, 8, BMIC_READ);
        request.layout = &layout_;
        request.cache.cache_blocking_line = line;
        return request;
    }

    unit_config layout_{};
};
INSTANTIATE_ON_EVERY_SCHEDULE(Waiters);

TEST_P(Waiters, EveryRequestParkedOnAFilledLineBecomesReady)
{
    in_kernel([this] {
        start();
        const u32 line = 30, other = 31;
        line_entry(line).tag = 5;
        line_entry(other).tag = 6;
        // R_Lock keeps both lines busy; without it the requests would become ready at once instead
        // of parking.
        usage_of(line) = usage_of(other) = R_Lock;
        logical_request first = parked_on(line, 0), second = parked_on(line, 1), elsewhere = parked_on(other, 0);
        queue_cache_retry(first, WAIT_FILL);
        queue_cache_retry(second, WAIT_FILL);
        queue_cache_retry(elsewhere, WAIT_FILL);
        // Two requests wait on this line, while the cache-wide count for the reason takes in the
        // one on the other line too.
        EXPECT_EQ(line_entry(line).waiters[WAIT_FILL], 2);
        EXPECT_EQ(cache.retry_counts[WAIT_FILL], 3);
        EXPECT_TRUE(cache.task_wait_status & parked_bit(WAIT_FILL));
        EXPECT_EQ(first.cache_retry_reasons & (1U << WAIT_FILL), 1U << WAIT_FILL);

        cache.signal_lines[0] = line;
        // This slot is not set again before the second signal, so each signal names a single line.
        cache.signal_lines[1] = NO_LINE;
        signal_waiting_requests(SIGNAL_FILLED);
        EXPECT_EQ(cache.ready_queue_depth, 2U);
        EXPECT_EQ(cache.ready_queue.head, &first);
        EXPECT_EQ(first.next_retry, &second);
        EXPECT_EQ(line_entry(line).waiters[WAIT_FILL], 0);
        EXPECT_EQ(cache.retry_counts[WAIT_FILL], 1);
        EXPECT_TRUE(cache.task_wait_status & parked_bit(WAIT_FILL)) << "one is still parked";
        EXPECT_TRUE(cache_retries_ready());

        cache.signal_lines[0] = other;
        signal_waiting_requests(SIGNAL_FILLED);
        // Nothing was taken from the ready queue, so the third request joins the first two; with
        // none left parked, the reason's bit clears.
        EXPECT_EQ(cache.ready_queue_depth, 3U);
        EXPECT_FALSE(cache.task_wait_status & parked_bit(WAIT_FILL));
    });
}

TEST_P(Waiters, WritesWaitingForSpaceKeepTheirTurnWhenParkedAgain)
{
    in_kernel([this] {
        start();
        cache.available_write_lines = 0;
        logical_request a = parked_on(40, 3), b = parked_on(41, 3);
        queue_cache_retry(a, WAIT_WRITE_SPACE);
        queue_cache_retry(b, WAIT_WRITE_SPACE);
        EXPECT_EQ(cache.unit_info[3].retry_q.head, &a);
        EXPECT_TRUE(cache_retry_waits_for_flush());
        // `a` was taken, re-executed and parked again: it goes back to the head.
        cache.unit_info[3].retry_q.pop_front();
        // The flag marks a request that already had its turn; without it, a request joins at the
        // tail, as `b` did behind `a`.
        a.request_type |= REQ_CACHE_RETRY;
        queue_cache_retry(a, WAIT_WRITE_SPACE);
        EXPECT_EQ(cache.unit_info[3].retry_q.head, &a);
        EXPECT_EQ(a.next_retry, &b);
        // Room: the write-space queues may be served.
        signal_waiting_requests(SIGNAL_WRITE_SPACE);
        EXPECT_TRUE(cache.retries_ready & RETRIES_WRITE_SPACE);
    });
}

// The host path looks at a line outside the stay in the section in which it parks: a completion in between signals
// nobody, so the request must not wait for it.
TEST_P(Waiters, ARequestWhoseLineIsNoLongerBusyIsReadyAtOnce)
{
    in_kernel([this] {
        start();
        struct late_case {
            waiter_kind reason;
            u8 usage_now;
        };
        // Each usage lacks the state that its reason waits for; a wait for a flush is over whether
        // the usage is 0 or Stuck_.
        for (const late_case c :
             {late_case{WAIT_FILL, Dirty_}, {WAIT_HOST_WRITE, Dirty_}, {WAIT_FLUSH, 0}, {WAIT_FLUSH, Stuck_}}) {
            const u32 line = 50;
            usage_of(line) = c.usage_now;
            logical_request request = parked_on(line, 0);
            const u32 depth = cache.ready_queue_depth;
            queue_cache_retry(request, c.reason);
            EXPECT_EQ(cache.ready_queue_depth, depth + 1) << int{c.reason};
            EXPECT_EQ(line_entry(line).waiters[c.reason], 0);
            EXPECT_TRUE(cache.retry_lists[c.reason].empty());
            EXPECT_TRUE(cache_retries_ready());
            // The queue holds the address of a request local to this pass, so it must be taken out
            // before the pass ends.
            cache.ready_queue.pop_front();
        }
    });
}

} // namespace
} // namespace test
