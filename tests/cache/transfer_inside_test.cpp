// The end of a host write's transfer into a cache line: the line's status record then holds the dirty blocks whose data
// has landed, and no others.
#include "cache/cache.h"
#include "cache/host_path.h"
#include "cache/lines.h"
#include "cache/transfer.h"
#include "tests/support/inside/cache_fixture.h"

#include <gmock/gmock.h>

namespace test {
namespace {

constexpr u32 BLOCKS_0_TO_7 = 0xFF00'0000;
constexpr u32 BLOCKS_8_TO_15 = 0x00FF'0000;
constexpr u32 BLOCKS_16_TO_23 = 0x0000'FF00;

class TransferEnd : public CacheTest {
protected:
    // The read size is 0 both in the layout and in initialize_cache, so the two agree.
    void start()
    {
        lay_out_memory(TEST_BACKED_MiB, 0);
        ASSERT_EQ(initialize_cache(0, TEST_BACKED_MiB, 0, 0), 1U);
    }
};
INSTANTIATE_ON_EVERY_SCHEDULE(TransferEnd);

TEST_P(TransferEnd, TheRecordHoldsTheDirtyBlocksThatHaveLanded)
{
    in_kernel([this] {
        start();
        struct ending {
            u32 dirty;
            u32 recorded_before;
            u16 transfers_on_line; // this one among them
            u32 recorded_after;
            const char* what;
        };
        // The transfer that ends brings blocks 8..15 of the line.
        for (const ending& e : {
                 ending{BLOCKS_8_TO_15, 0, 1, BLOCKS_8_TO_15, "the line's only dirty blocks"},
                 ending{BLOCKS_8_TO_15, BLOCKS_0_TO_7 | BLOCKS_16_TO_23, 1, BLOCKS_8_TO_15,
                        "blocks cleaned since they were recorded"},
                 ending{BLOCKS_0_TO_7 | BLOCKS_8_TO_15, BLOCKS_0_TO_7, 1, BLOCKS_0_TO_7 | BLOCKS_8_TO_15,
                        "an earlier write that has landed"},
                 ending{BLOCKS_0_TO_7 | BLOCKS_8_TO_15, 0, 2, BLOCKS_8_TO_15, "an earlier write still in flight"},
                 ending{BLOCKS_0_TO_7 | BLOCKS_8_TO_15, BLOCKS_0_TO_7 | BLOCKS_16_TO_23, 1,
                        BLOCKS_0_TO_7 | BLOCKS_8_TO_15, "an earlier write that has landed, and a block cleaned"},
             }) {
            const u32 line = 50;
            cache_table_entry& entry = line_entry(line);
            entry.tag = 7;
            entry.volume = 1;
            entry.D_bits = entry.V_bits = e.dirty;
            // A count of 2 means another transfer is still running, so blocks 0..7, dirty but not
            // yet recorded, must stay out of the record.
            entry.dma_wr_count = e.transfers_on_line;
            usage_of(line) = Dirty_ | DMA_Wr;
            write_status_tag(line);
            write_status_mask(line, e.recorded_before);
            // Tag 7 covers blocks 224..255, so 8 blocks from 232 are blocks 8..15 of the line.
            logical_request write = cache_request(1, 7 * 32 + 8, 8, BMIC_WRITE);
            write.cache.cache_lines[0] = line;
            // The completion is called directly, so the pending count is set by hand.
            cache.dma_requests_pending = 1;

            cache_dma_complete(write);
            EXPECT_EQ(record_of(line).dirty_mask, e.recorded_after) << e.what;
            // DMA_Wr goes only with the line's last transfer: a count of 1 leaves Dirty_ alone, a
            // count of 2 keeps both.
            EXPECT_EQ(usage_of(line), e.transfers_on_line == 1 ? Dirty_ : Dirty_ | DMA_Wr) << e.what;
        }
    });
}

} // namespace
} // namespace test
