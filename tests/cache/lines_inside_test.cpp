// The line table: the geometry of lines and sets, the split of the memory into parts, and the allocation of lines.
#include "cache/cache.h"
#include "cache/host_path.h"
#include "cache/lines.h"
#include "tests/support/inside/cache_fixture.h"

#include <gmock/gmock.h>

namespace test {
namespace {

TEST(CacheGeometry, LinesSpannedSetsAndBlockMasks)
{
    // The lines spanned are the offset in the first line plus the count, divided by 32 and rounded
    // up. Block 31 with 2 blocks gives 33 and so 2 lines; block 30 with 2052 blocks gives 2082 and
    // so 66. An exact fit adds no line: 65 * 32 blocks from block 64 are 65 lines.
    struct span_case {
        u64 block;
        u32 count;
        u32 lines;
        u8 offset;
    };
    for (const span_case& c : {span_case{31, 2, 2, 31},
                               {0, 32, 1, 0},
                               {1, 32, 2, 1},
                               {0, 1, 1, 0},
                               {30, 64 * 32 + 4, 66, 30},
                               {64, 65 * 32, 65, 0}}) {
        logical_request request = cache_request(0, c.block, c.count, BMIC_READ);
        EXPECT_EQ(request.cache.cache_line_count, c.lines) << c.block << "+" << c.count;
        EXPECT_EQ(request.cache.cache_block_offset, c.offset);
        EXPECT_EQ(request.cache.cache_tag, c.block / 32);
    }
    // The values agree with volume * 0x100 + tag, wrapped at 0x8000: 0x100 + 0x7F00 and 0x8000
    // both come to set 0, and volume 2 with tag 5 to 0x205. Lines of different volumes can thus
    // share a set.
    EXPECT_EQ(cache_set_of(1, 0x7F00), 0);
    EXPECT_EQ(cache_set_of(0, 0x8000), 0);
    EXPECT_EQ(cache_set_of(2, 5), 0x205);
    EXPECT_EQ(block_mask(0, 1), 0x8000'0000U);
    EXPECT_EQ(block_mask(31, 1), 0x0000'0001U);
    EXPECT_EQ(block_mask(4, 8), 0x0FF0'0000U);
    EXPECT_EQ(block_mask(0, 32), 0xFFFF'FFFFU);
}

TEST(CacheGeometry, TheMaskOfARequestInEachOfItsLines)
{
    const logical_request request = cache_request(0, 28, 40, BMIC_WRITE); // blocks 28..67: three lines
    // Each mask is relative to its own line. The first holds the last four blocks, 28 to 31, as
    // the lowest digit; the middle one is full; the last holds blocks 64 to 67, which are blocks 0
    // to 3 of that line.
    EXPECT_EQ(request_mask_in_line(request, 0), 0x0000'000FU);
    EXPECT_EQ(request_mask_in_line(request, 1), 0xFFFF'FFFFU);
    EXPECT_EQ(request_mask_in_line(request, 2), 0xF000'0000U);
    const logical_request inside = cache_request(0, 4, 8, BMIC_WRITE);
    EXPECT_EQ(request_mask_in_line(inside, 0), 0x0FF0'0000U);
}

class CacheLines : public CacheTest {};
INSTANTIATE_ON_EVERY_SCHEDULE(CacheLines);

TEST_P(CacheLines, TheSplitOfTheMemoryIntoParts)
{
    in_kernel([this] {
        lay_out_memory();
        // The arguments are the MiB of the read part, the MiB of the write part, and two masks
        // that switch volumes off. A refusal answers 0. Each of these four calls breaks one rule.
        EXPECT_EQ(initialize_cache(1, 2, 0, 0), 0U) << "a read part of 1 MiB is refused";
        EXPECT_EQ(initialize_cache(0, 2, ~0U, ~0U), 0U) << "every volume off";
        EXPECT_EQ(initialize_cache(0, TEST_BACKED_MiB + 1, 0, 0), 0U) << "more write lines than backed memory";
        EXPECT_EQ(initialize_cache(TEST_READ_MiB + 1, 0, 0, 0), 0U) << "more read lines than read memory";

        ASSERT_EQ(initialize_cache(0, 2, 0, 0), 1U);
        // A MiB holds 64 lines of 32 blocks, so 2 MiB make 128. The reserved lines at the front
        // count as lines but not as available ones, and they stay locked so that the allocator
        // passes over them.
        EXPECT_EQ(cache.num_write_cache_lines, 128U);
        EXPECT_EQ(cache.available_write_lines, 128U - reserved_lines());
        EXPECT_FALSE(cache.read_part_present);
        EXPECT_EQ(cache.force_write_through, 0);
        for (u32 line = 0; line < reserved_lines(); line++)
            EXPECT_EQ(usage_of(line), Locked) << line;
        EXPECT_EQ(usage_of(reserved_lines()), 0);

        ASSERT_EQ(initialize_cache(TEST_READ_MiB, 0, 1, 0), 1U);
        EXPECT_EQ(cache.force_write_through, WRITE_THROUGH_NO_WRITE_PART);
        EXPECT_EQ(cache.read_line_first, 0U);
        EXPECT_TRUE(cache.unit_info[0].cache_disabled);
        EXPECT_FALSE(cache.unit_info[1].cache_disabled);
        // Virtual lines are numbered after the real ones, so comparing a line with
        // virtual_line_first tells the two kinds apart. There are 128 of them in this layout.
        EXPECT_EQ(cache.virtual_line_first, TEST_REAL_LINES);
        EXPECT_EQ(cache.virtual_line_last, TEST_REAL_LINES + 127);
    });
}

TEST_P(CacheLines, TheFlushLimitRowsFollowTheWriteLines)
{
    in_kernel([this] {
        lay_out_memory(64, 0);
        ASSERT_EQ(initialize_cache(0, 64, 0, 0), 1U);
        // 64 MiB at 64 lines each are 4096 lines, and 4096 >> 9 = 8. The shift turns a number of
        // lines into a row, so it has to grow with the write part.
        EXPECT_EQ(cache.flush_limit_shift, 9) << "4096 lines";
        EXPECT_EQ(cache.num_write_cache_lines >> cache.flush_limit_shift, 8U);
    });
}

TEST_P(CacheLines, TheReadPartEndsOneLineBeforeTheLastRealLine)
{
    in_kernel([this] {
        lay_out_memory();
        ASSERT_EQ(initialize_cache(TEST_READ_MiB, TEST_BACKED_MiB, 0, 0), 1U);
        // The write part takes the lines from 0, and the read part follows it. The last real line
        // has the number TEST_REAL_LINES - 1 and is left out. Both ends belong to the part, hence
        // the + 1 in the count.
        EXPECT_EQ(cache.read_line_first, TEST_BACKED_MiB * 64);
        EXPECT_EQ(cache.read_line_last, TEST_REAL_LINES - 2);
        EXPECT_EQ(cache.available_read_lines, cache.read_line_last - cache.read_line_first + 1);
    });
}

// Allocates write lines for a request and answers the result.
u8 allocate(logical_request& request, line_kind kind)
{
    // The lookup has to come first: it enters the lines already present into the request, and the
    // allocation then supplies the positions that are still empty. The lines stay locked until the
    // caller unlocks them.
    check_lines_in_cache(request, 0, request.cache.cache_line_count);
    return cache_allocate_lines(request, COUNT_PRESENT, request.cache.cache_line_count, kind);
}

std::vector<u8> usage_bytes()
{
    // A copy of the usage of all lines, so that comparing two copies shows a lock or state left
    // behind on any line, not just on those of the request.
    return {cache.cache_usage, cache.cache_usage + cache.total_cache_lines};
}

TEST_P(CacheLines, WriteLinesAreAssignedInSetsAndChained)
{
    in_kernel([this] {
        lay_out_memory();
        ASSERT_EQ(initialize_cache(0, TEST_BACKED_MiB, 0, 0), 1U);
        logical_request request = cache_request(3, 100 * 32 + 5, 3 * 32, BMIC_WRITE); // four lines
        ASSERT_EQ(allocate(request, LINES_WRITE), ALLOCATED);
        for (u32 position = 0; position < 4; position++) {
            const u32 line = request.cache.cache_lines[position];
            ASSERT_TRUE(is_write_line(line));
            EXPECT_GE(line, reserved_lines());
            EXPECT_EQ(find_line(3, 100 + position), line);
            EXPECT_EQ(usage_of(line), Locked);
            // seq_prev and seq_next link the lines of neighbouring tags in block order. The first
            // line has no predecessor, as tag 99 is not in the cache, and the last has no
            // successor until tag 104 is written.
            EXPECT_EQ(line_entry(line).seq_prev, position == 0 ? NO_LINE : request.cache.cache_lines[position - 1]);
        }
        EXPECT_EQ(line_entry(request.cache.cache_lines[3]).seq_next, NO_LINE);
        unlock_cache_lines(request, 4);

        // The next write of the stream continues the chain.
        logical_request next = cache_request(3, 104 * 32, 32, BMIC_WRITE);
        // The new line joins the chain although it belongs to another request, and the link is
        // made from both sides.
        ASSERT_EQ(allocate(next, LINES_WRITE), ALLOCATED);
        EXPECT_EQ(line_entry(next.cache.cache_lines[0]).seq_prev, request.cache.cache_lines[3]);
        EXPECT_EQ(line_entry(request.cache.cache_lines[3]).seq_next, next.cache.cache_lines[0]);
        // Found again, and not given a second line.
        logical_request again = cache_request(3, 100 * 32 + 5, 32, BMIC_WRITE);
        // Offset 5 plus 32 blocks reaches into the second line, so two lines are looked up and
        // both are found.
        EXPECT_EQ(check_lines_in_cache(again, 0, again.cache.cache_line_count), 2U);
        EXPECT_EQ(again.cache.cache_lines[0], request.cache.cache_lines[0]);
    });
}

TEST_P(CacheLines, MoreLinesThanAreAvailableChangeNothing)
{
    in_kernel([this] {
        lay_out_memory(2, 0);
        ASSERT_EQ(initialize_cache(0, 2, 0, 0), 1U);
        // One fewer than the four lines that the request needs. The allocation refuses before it
        // takes any, so the three that could be had are not left locked.
        cache.available_write_lines = 3;
        const std::vector<u8> before = usage_bytes();
        logical_request request = cache_request(0, 0, 4 * 32, BMIC_WRITE);
        EXPECT_EQ(allocate(request, LINES_WRITE), NO_LINES);
        EXPECT_EQ(usage_bytes(), before);
    });
}

TEST_P(CacheLines, AWriteOverAReadLineInTransferGivesBackWhatItTook)
{
    in_kernel([this] {
        lay_out_memory();
        ASSERT_EQ(initialize_cache(TEST_READ_MiB, TEST_BACKED_MiB, 0, 0), 1U);
        logical_request read = cache_request(1, 64 * 32, 2 * 32, BMIC_READ);
        cache.available_write_lines = 0; // so that the read lines come from the read part
        ASSERT_EQ(allocate(read, LINES_READ), ALLOCATED);
        // Put back to the value it has after the start, so that the write below fails because of
        // the busy line and not for want of write lines.
        cache.available_write_lines = cache.num_write_cache_lines - reserved_lines();
        const u32 second = read.cache.cache_lines[1];
        ASSERT_FALSE(is_write_line(second));
        unlock_cache_lines(read, 2);
        // The second read line is in transfer to the host, so it cannot be exchanged for a write
        // line. The snapshot below is taken with this state in it.
        usage_of(second) = DMA_Rd;

        const std::vector<u8> before = usage_bytes();
        // Tags 63 to 65: the first is not in the cache, the second has an idle read line that can
        // be replaced, and the third has the busy one, where the allocation stops.
        logical_request write = cache_request(1, 63 * 32, 3 * 32, BMIC_WRITE); // an empty line, then the two
        EXPECT_EQ(allocate(write, LINES_WRITE), NO_LINES);
        unlock_cache_lines(write, 3);
        // The positions before the busy line keep their new lines; the line taken for it is idle again.
        EXPECT_TRUE(is_write_line(write.cache.cache_lines[0]));
        EXPECT_TRUE(is_write_line(write.cache.cache_lines[1]));
        EXPECT_EQ(write.cache.cache_lines[2], second);
        // Compared after unlocking, when the two new write lines are idle like the lines they came
        // from. A lock left on the line taken for the third position would show here.
        EXPECT_EQ(usage_bytes(), before);
    });
}

TEST_P(CacheLines, TheLeastRecentlyUsedIdleReadLineIsEvicted)
{
    in_kernel([this] {
        lay_out_memory();
        ASSERT_EQ(initialize_cache(TEST_READ_MiB, TEST_BACKED_MiB, 0, 0), 1U);
        cache.available_write_lines = 0;
        const u32 oldest = cache.read_lru;
        const u32 next = line_entry(oldest).lru_next;
        const u32 third = line_entry(next).lru_next;
        // The two oldest lines are made unusable in different ways, one dirty and one locked. The
        // search from the old end must step over both and take the third.
        usage_of(oldest) = Dirty_;
        usage_of(next) = Locked;
        logical_request read = cache_request(0, 0, 32, BMIC_READ);
        ASSERT_EQ(allocate(read, LINES_READ), ALLOCATED);
        EXPECT_EQ(read.cache.cache_lines[0], third);
        EXPECT_EQ(cache.read_mru, third);
        // The lines stepped over keep their places at the old end, while the line taken moves to
        // the recent end. They are the first candidates again once they are idle.
        EXPECT_EQ(cache.read_lru, oldest);
    });
}

TEST_P(CacheLines, WithoutAReadPartReadLinesComeFromTheWritePart)
{
    in_kernel([this] {
        lay_out_memory(4, 0);
        ASSERT_EQ(initialize_cache(0, 4, 0, 0), 1U);
        // The count of available write lines is left alone here, unlike in the tests with a read
        // part, because the write part is the one source of lines.
        logical_request read = cache_request(0, 0, 2 * 32, BMIC_READ);
        ASSERT_EQ(allocate(read, LINES_READ), ALLOCATED);
        EXPECT_TRUE(is_write_line(read.cache.cache_lines[0]));
        EXPECT_TRUE(is_write_line(read.cache.cache_lines[1]));
    });
}

TEST_P(CacheLines, VirtualLinesRecordReadsWithoutMemory)
{
    in_kernel([this] {
        lay_out_memory();
        ASSERT_EQ(initialize_cache(TEST_READ_MiB, TEST_BACKED_MiB, 0, 0), 1U);
        logical_request read = cache_request(2, 10 * 32, 32, BMIC_READ);
        // A virtual line has an entry in the table but no data behind it. It enters its set and
        // the head of its own recency list like a real one, which records that these blocks were
        // read.
        ASSERT_EQ(allocate(read, LINES_VIRTUAL), ALLOCATED);
        const u32 line = read.cache.cache_lines[0];
        EXPECT_GE(line, cache.virtual_line_first);
        EXPECT_EQ(cache.virtual_mru, line);
        unlock_cache_lines(read, 1);
        // A real allocation replaces the virtual line.
        logical_request fill = cache_request(2, 10 * 32, 32, BMIC_READ);
        ASSERT_EQ(allocate(fill, LINES_READ), ALLOCATED);
        EXPECT_LT(fill.cache.cache_lines[0], cache.virtual_line_first);
        // The virtual line gives up its tag when the real line takes over. If both kept it, a
        // lookup of the same tag could find the line that has no data.
        EXPECT_EQ(line_entry(line).tag, NO_TAG);
        EXPECT_EQ(find_line(2, 10), fill.cache.cache_lines[0]);
    });
}

} // namespace
} // namespace test
