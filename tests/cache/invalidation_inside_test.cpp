// Requests that pass the cache: what they leave of the lines of their range, so that nothing the cache keeps is older
// than the drives once they are written.
#include "cache/cache.h"
#include "cache/host_path.h"
#include "cache/lines.h"
#include "tests/support/inside/cache_fixture.h"

#include <gmock/gmock.h>

namespace test {
namespace {

class RangeInvalidation : public CacheTest {
protected:
    void start()
    {
        lay_out_memory(TEST_BACKED_MiB, 0);
        ASSERT_EQ(initialize_cache(0, TEST_BACKED_MiB, 0, 0), 1U);
    }

    // A clean write line of volume 2 at `tag`, holding `valid`, with `usage`.
    u32 line_with(u64 tag, u32 valid, u8 usage)
    {
        const u32 line = 40 + static_cast<u32>(tag);
        cache_table_entry& entry = line_entry(line);
        entry.tag = tag;
        entry.volume = 2;
        entry.V_bits = valid;
        usage_of(line) = usage;
        move_line_to_new_set(line, cache_set_of(2, tag));
        return line;
    }
};
INSTANTIATE_ON_EVERY_SCHEDULE(RangeInvalidation);

// A fill issued before the write may read the drives' old blocks: they must not be valid in the line when it lands.
TEST_P(RangeInvalidation, AWriteOverALineBeingFilledKeepsTheFillFromMakingItsBlocksValid)
{
    in_kernel([this] {
        start();
        const u32 filling = line_with(3, 0, R_Lock);
        const u32 partly = line_with(4, 0xFFFF'0000, R_Lock);
        const u32 plain = line_with(5, ALL_BLOCKS, 0);
        // From block 16 of line 3 to block 7 of line 5.
        logical_request write = cache_request(2, 3 * 32 + 16, 16 + 32 + 8, BMIC_WRITE);
        ASSERT_TRUE(invalidate_cache_for_big_request(write, write.cache.cache_line_count));

        EXPECT_EQ(line_entry(filling).I_bits, 0x0000'FFFFU);
        EXPECT_EQ(line_entry(partly).I_bits, ALL_BLOCKS);
        EXPECT_EQ(line_entry(partly).V_bits, 0U);
        EXPECT_EQ(find_line(2, 4), partly) << "the fill still lands in it";
        EXPECT_EQ(find_line(2, 5), NO_LINE) << "a line without a fill is dropped";
        EXPECT_EQ(line_entry(plain).V_bits, 0U);

        // The read-ahead that fills both lines lands.
        logical_request fill = cache_request(2, 3 * 32, 64, BMIC_READ);
        fill.cache_linked_request = &fill;
        fill.cache.cache_lines[0] = filling;
        fill.cache.cache_lines[1] = partly;
        cache.read_ahead_reqs_pending = 1;
        read_fill_complete(fill);
        EXPECT_EQ(line_entry(filling).V_bits, 0xFFFF'0000U) << "only the blocks that the write left alone";
        EXPECT_EQ(line_entry(partly).V_bits, 0U);

        logical_request read = cache_request(2, 3 * 32 + 16, 8, BMIC_READ);
        check_lines_in_cache(read, 0, 1);
        EXPECT_FALSE(check_all_blocks_valid(read)) << "a read of the written blocks goes to the drives";
        unlock_cache_lines(read, 1);
    });
}

} // namespace
} // namespace test
