// The read path's choice between reading from the drives as asked and filling lines ahead of the host.
#include "cache/cache.h"
#include "cache/host_path.h"
#include "cache/host_path_internal.h"
#include "cache/lines.h"
#include "resource/logical_request.h"
#include "tests/support/inside/cache_fixture.h"
#include "wire/ris.h"

#include <gmock/gmock.h>

namespace test {
namespace {

constexpr u8 VOLUME = 2;

class ReadAhead : public CacheTest {
protected:
    void start()
    {
        lay_out_memory(TEST_BACKED_MiB, TEST_READ_MiB);
        ASSERT_EQ(initialize_cache(TEST_READ_MiB, TEST_BACKED_MiB, 0, 0), 1U);
        layout_.volume_state = VOLUME_OK;
        layout_.distribution_factor = 32;
        layout_.logical_blocks = 1 << 20;
    }

    unit_config layout_{};
};
INSTANTIATE_ON_EVERY_SCHEDULE(ReadAhead);

// A stream that has reached its read-ahead threshold is read into lines ahead of it; the drives' retry of a read that
// failed is not, for a bad block in the span ahead would fail it again.
TEST_P(ReadAhead, AStreamIsFilledAheadButARetriedReadIsReadAsAsked)
{
    in_kernel([this] {
        start();
        // A read that ended in line 0 has left a virtual line there at the stream's threshold.
        logical_request before = cache_request(VOLUME, 0, 8, BMIC_READ);
        create_virt_entry_after_this_lreq(before);

        logical_request retried = cache_request(VOLUME, 8, 8, BMIC_READ);
        retried.request_type = REQ_RETRIED;
        EXPECT_EQ(cache_process_host_request(retried, layout_), 0);
        EXPECT_EQ(retried.block, 8U);
        EXPECT_EQ(retried.block_count, 8U);
        EXPECT_FALSE(retried.request_type & REQ_CACHE_FILL);
        EXPECT_EQ(cache.read_ahead_reqs_pending, 0U);

        logical_request first = cache_request(VOLUME, 8, 8, BMIC_READ);
        EXPECT_EQ(cache_process_host_request(first, layout_), 0);
        EXPECT_TRUE(first.request_type & REQ_CACHE_FILL) << "the same read, the first time, fills ahead";
        EXPECT_EQ(first.block, 0U);
        EXPECT_GT(first.block_count, 32U);
        EXPECT_EQ(cache.read_ahead_reqs_pending, 1U);
    });
}

} // namespace
} // namespace test
