// Flushing: the choice of the blocks of a dirty line, the completion of flush writes that fail and succeed, the reset
// of failed lines, and what the status records in backed memory say throughout; and what a request that passes the
// cache leaves of the lines of its range.
#include "cache/cache.h"
#include "cache/dirty_queue.h"
#include "cache/flush.h"
#include "cache/host_path.h"
#include "cache/lines.h"
#include "tests/support/inside/cache_fixture.h"
#include "tests/support/inside/printed.h"

#include <gmock/gmock.h>

namespace test {
namespace {

// Block 0 of a line is the highest bit of its mask and block 31 the lowest, so the first four
// blocks are the top hexadecimal digit and blocks 8 to 11 the third.
constexpr u32 BLOCKS_0_TO_3 = 0xF000'0000;
constexpr u32 BLOCKS_8_TO_11 = 0x00F0'0000;

class Flushing : public CacheTest {
protected:
    // Starts the cache with a write part and no read part. The tests call it first inside the
    // kernel, before they touch a line.
    void start()
    {
        lay_out_memory(TEST_BACKED_MiB, 0);
        ASSERT_EQ(initialize_cache(0, TEST_BACKED_MiB, 0, 0), 1U);
    }

    // A write line of volume 2 at `tag` with these masks, dirty and recorded as the host path leaves it.
    u32 line_with(u64 tag, u32 dirty, u32 valid)
    {
        // The line is picked by its tag instead of by the allocator, so a second call with the
        // same tag reuses the same entry. I_bits, ND_bits and flags keep what they held; a test
        // that depends on them sets them itself.
        const u32 line = 40 + static_cast<u32>(tag);
        cache_table_entry& entry = line_entry(line);
        entry.tag = tag;
        entry.volume = 2;
        entry.D_bits = dirty;
        entry.V_bits = valid;
        usage_of(line) = dirty != 0 ? Dirty_ : 0;
        move_line_to_new_set(line, cache_set_of(2, tag));
        if (dirty != 0) {
            // A dirty line counts as taken until a good flush gives it back. The tag and the mask
            // go to the status records as well, which later checks read. The line is not put in
            // the dirty queue here; a test that needs it there adds it.
            cache.available_write_lines--;
            write_status_tag(line);
            write_status_mask(line, dirty);
        }
        return line;
    }

    // A flush write of the whole line, as the flush task issues it.
    logical_request flush_of(u32 line, u8 status)
    {
        // Nothing is sent to a drive: the request is built as if it had come back with `status`,
        // and the test hands it to flush_request_complete itself.
        logical_request flush = cache_request(2, line_entry(line).tag * 32, 32, BMIC_WRITE);
        flush.request_type = REQ_CACHE_FLUSH;
        flush.status = status;
        flush.cache.cache_first_line = line;
        flush.cache.cache_lines[0] = line;
        // The state that the completion expects to undo: the line locked for the flush and out of
        // the dirty queue, and the flush counted for the cache and for the volume. Leaving out a
        // count would make the checks for 0 after completion fail.
        usage_of(line) |= F_Lock;
        DirtyQRemove(line);
        cache.flush_write_reqs_pending++;
        cache.unit_info[2].flush_reqs++;
        return flush;
    }
};
INSTANTIATE_ON_EVERY_SCHEDULE(Flushing);

TEST_P(Flushing, TheBlocksOfADirtyLineToWrite)
{
    in_kernel([this] {
        start();
        // The first five fields set up the line and the call, the rest is what must come out:
        // whether a read is wanted, the run of blocks to write, and the dirty mask afterwards,
        // which grows when clean blocks are written along.
        struct choice {
            u32 dirty, valid, invalid;
            u8 flags;
            bool extend_front;
            bool wants_read;
            u32 first, count, dirty_after;
        };
        const u32 split = BLOCKS_0_TO_3 | BLOCKS_8_TO_11;
        // A gap between dirty blocks is written along when its blocks are valid. When they are
        // not, the first run is reported and a read is wanted to fill the gap, unless the line has
        // a read error or invalidated blocks. With blocks 0 to 15 valid and 0 to 3 and 8 to 11
        // dirty, the run is 0 to 15: the gap and the clean tail join. Clean blocks in front join
        // when extend_front is set: dirty 8 to 11 with valid 0 to 11 gives 12 blocks from 0,
        // otherwise 4 from 8.
        for (const choice& c : {
                 choice{ALL_BLOCKS, ALL_BLOCKS, 0, 0, false, false, 0, 32, ALL_BLOCKS},
                 choice{split, ALL_BLOCKS, 0, 0, false, false, 0, 32, ALL_BLOCKS},
                 choice{split, split, 0, 0, false, true, 0, 4, split},
                 choice{split, split, 0, F_Rd_Err, false, false, 0, 4, split},
                 choice{split, split, 1, 0, false, false, 0, 4, split},
                 choice{BLOCKS_8_TO_11, 0xFFF0'0000, 0, 0, true, false, 0, 12, 0xFFF0'0000},
                 choice{BLOCKS_8_TO_11, 0xFFF0'0000, 0, 0, false, false, 8, 4, BLOCKS_8_TO_11},
                 choice{split, 0xFFFF'0000, 0, 0, false, false, 0, 16, 0xFFFF'0000},
             }) {
            const u32 line = line_with(3, c.dirty, c.valid);
            line_entry(line).I_bits = c.invalid;
            line_entry(line).flags = c.flags;
            // 99 is no block number or count of a line, so an output that the call left unset
            // would show.
            u32 first = 99, count = 99;
            EXPECT_EQ(find_dirty_block(line, first, count, true, c.extend_front), c.wants_read) << std::hex << c.dirty;
            EXPECT_EQ(first, c.first) << std::hex << c.dirty << " " << c.valid;
            EXPECT_EQ(count, c.count) << std::hex << c.dirty << " " << c.valid;
            EXPECT_EQ(line_entry(line).D_bits, c.dirty_after) << std::hex << c.dirty << " " << c.valid;
            // No flush completes here, so the line that line_with took from the count is given
            // back by hand before the next case takes it again.
            cache.available_write_lines++;
        }
    });
}

TEST_P(Flushing, AFailedFlushKeepsTheDataAndTheResetQueuesItAgain)
{
    in_kernel([this] {
        start();
        // Read before line_with takes its line, so that the comparison after the good flush proves
        // that the line was given back.
        const u32 available = cache.available_write_lines;
        const u32 line = line_with(5, ALL_BLOCKS, ALL_BLOCKS);
        logical_request failed = flush_of(line, REQUEST_FAILED);
        flush_request_complete(failed);
        // The line trades its dirty state for the stuck one and stays out of the queue, so it is
        // not flushed again on its own. The record in backed memory keeps the full mask, since the
        // drives do not have the data yet.
        EXPECT_EQ(usage_of(line), Stuck_);
        EXPECT_EQ(cache.lines_perm_locked, 1U);
        EXPECT_EQ(DirtyQLength(), 0U);
        EXPECT_EQ(record_of(line).dirty_mask, ALL_BLOCKS) << "the data is still to be written";
        EXPECT_EQ(cache.flush_write_reqs_pending, 0);

        // The reset turns stuck lines back into dirty ones, takes them off the stuck count and
        // queues them, after which a flush can be issued as for any dirty line.
        reset_flush_errors();
        EXPECT_EQ(usage_of(line), Dirty_);
        EXPECT_EQ(cache.lines_perm_locked, 0U);
        EXPECT_EQ(DirtyQLength(), 1U);

        logical_request written = flush_of(line, REQUEST_GOOD);
        flush_request_complete(written);
        EXPECT_EQ(usage_of(line), 0);
        EXPECT_EQ(line_entry(line).D_bits, 0U);
        EXPECT_EQ(cache.available_write_lines, available);
        EXPECT_EQ(record_of(line).dirty_mask, 0U);
        EXPECT_EQ(cache.flush_write_reqs_pending, 0);
        EXPECT_EQ(cache.unit_info[2].flush_reqs, 0);
    });
}

TEST_P(Flushing, BlocksWrittenAgainDuringTheFlushStayDirty)
{
    in_kernel([this] {
        start();
        const u32 line = line_with(6, ALL_BLOCKS, ALL_BLOCKS);
        logical_request flush = flush_of(line, REQUEST_GOOD);
        // Set after the flush was issued, because these blocks are newer than what the flush
        // carries. The completion makes them the new dirty mask in place of an empty one; clearing
        // the whole mask would lose the host's write.
        line_entry(line).ND_bits = BLOCKS_8_TO_11; // a host write landed there meanwhile
        flush_request_complete(flush);
        EXPECT_EQ(line_entry(line).D_bits, BLOCKS_8_TO_11);
        EXPECT_EQ(usage_of(line), Dirty_);
        EXPECT_EQ(DirtyQLength(), 1U) << "queued again";
        EXPECT_EQ(record_of(line).dirty_mask, BLOCKS_8_TO_11);
        EXPECT_EQ(line_entry(line).ND_bits, 0U);
    });
}

TEST_P(Flushing, OnlyTheFirstFiveFailuresAreShown)
{
    in_kernel([this] {
        start();
        const u32 line = line_with(7, ALL_BLOCKS, ALL_BLOCKS);
        std::string shown;
        for (u32 i = 0; i < 6; i++) {
            logical_request flush = flush_of(line, REQUEST_FAILED);
            // Each failure leaves the line stuck, so the state of a line in flush is restored by
            // hand. This lets the same line fail six times without a reset in between.
            usage_of(line) = F_Lock | Dirty_;
            shown += printed_by([&] { flush_request_complete(flush); });
        }
        EXPECT_EQ(shown, "flush request failed, U02 LBA=0xE0 count=0x20 st=0x4\n"
                         "flush request failed, U02 LBA=0xE0 count=0x20 st=0x4\n"
                         "flush request failed, U02 LBA=0xE0 count=0x20 st=0x4\n"
                         "flush request failed, U02 LBA=0xE0 count=0x20 st=0x4\n"
                         "flush request failed, U02 LBA=0xE0 count=0x20 st=0x4\n"
                         "(not displaying additional flush errors)\n");
        EXPECT_EQ(cache.flush_fatal_error_count, 6U);
    });
}

TEST_P(Flushing, MoreThanHalfTheWriteLinesStuckForceWriteThrough)
{
    in_kernel([this] {
        start();
        // Exactly half is not yet enough. The one failure below adds the line that passes the
        // limit, so the test also fixes where the limit lies.
        cache.lines_perm_locked = cache.num_write_cache_lines / 2;
        const u32 line = line_with(8, ALL_BLOCKS, ALL_BLOCKS);
        logical_request flush = flush_of(line, REQUEST_FAILED);
        flush_request_complete(flush);
        EXPECT_EQ(cache.force_write_through & WRITE_THROUGH_STUCK_LINES, WRITE_THROUGH_STUCK_LINES);
    });
}

TEST_P(Flushing, TheRangeOfARequestIsInvalidatedWhereItIsClean)
{
    in_kernel([this] {
        start();
        const u32 clean = line_with(9, 0, ALL_BLOCKS);
        const u32 partly = line_with(10, 0, ALL_BLOCKS);
        logical_request write = cache_request(2, 9 * 32, 32 + 8, BMIC_WRITE);
        // The lookup fills in the request's lines and locks them, which flush_dirty_blocks builds
        // on. The locks are released before the sets are checked.
        check_lines_in_cache(write, 0, write.cache.cache_line_count);
        EXPECT_EQ(flush_dirty_blocks(write, true, false), FLUSH_DONE);
        unlock_cache_lines(write, 2);
        EXPECT_EQ(find_line(2, 9), NO_LINE) << "a line left without valid blocks leaves its set";
        EXPECT_EQ(line_entry(clean).V_bits, 0U);
        EXPECT_EQ(line_entry(partly).V_bits, 0x00FF'FFFFU);
        EXPECT_EQ(find_line(2, 10), partly);
    });
}

TEST_P(Flushing, ARequestThatMustNotWaitIsToldWhichLineIsDirty)
{
    in_kernel([this] {
        start();
        const u32 line = line_with(11, BLOCKS_0_TO_3, ALL_BLOCKS);
        DirtyQAddSimple(line);
        // Blocks 0 to 7 of the line overlap the dirty blocks 0 to 3, so the request has to wait
        // and learns the line to wait for. The second request covers blocks 8 to 15 of the same
        // line and passes.
        logical_request read = cache_request(2, 11 * 32, 8, BMIC_READ);
        check_lines_in_cache(read, 0, 1);
        EXPECT_EQ(flush_dirty_blocks(read, false, false), FLUSH_MUST_WAIT);
        EXPECT_EQ(read.cache.cache_blocking_line, line);
        logical_request past = cache_request(2, 11 * 32 + 8, 8, BMIC_READ);
        check_lines_in_cache(past, 0, 1);
        EXPECT_EQ(flush_dirty_blocks(past, false, false), FLUSH_DONE) << "no dirty block in its range";
        // A host transfer into the line holds up even the request that has no dirty block in its
        // range: here the state of the line decides, not the blocks.
        usage_of(line) |= DMA_Wr;
        EXPECT_EQ(flush_dirty_blocks(past, false, false), FLUSH_HOST_TRANSFER);
    });
}

TEST_P(Flushing, ARequestMeetsAStuckLineAgainOnlyOnce)
{
    in_kernel([this] {
        start();
        const u32 line = line_with(12, BLOCKS_0_TO_3, ALL_BLOCKS);
        usage_of(line) = Stuck_;
        cache.lines_perm_locked = 1;
        logical_request read = cache_request(2, 12 * 32, 8, BMIC_READ);
        check_lines_in_cache(read, 0, 1);
        // The first meeting gives the line another chance: it is reset to dirty and queued, and
        // the request waits for that flush.
        EXPECT_EQ(flush_dirty_blocks(read, false, false), FLUSH_MUST_WAIT) << "reset, and queued again";
        EXPECT_EQ(usage_of(line) & (Dirty_ | Stuck_), Dirty_);
        EXPECT_EQ(DirtyQLength(), 1U);

        // Its flush failed again while the request was parked for it: the request is not parked a second time.
        DirtyQRemove(line);
        // Overwrites the state as a second failed flush would leave it, with the lock that the
        // request's own lookup took. The retry reason marks the request as having waited for a
        // flush already. Without that mark it would reset the line and wait again for as long as
        // the flush kept failing.
        usage_of(line) = Stuck_ | Locked;
        cache.lines_perm_locked = 1;
        read.cache_retry_reasons |= 1U << WAIT_FLUSH;
        EXPECT_EQ(flush_dirty_blocks(read, false, false), FLUSH_STUCK);
        EXPECT_TRUE(usage_of(line) & Stuck_);
    });
}

// A fill issued before the write may read the drives' old blocks: they must not be valid in the line when it lands.
TEST_P(Flushing, AWriteOverALineBeingFilledKeepsTheFillFromMakingItsBlocksValid)
{
    in_kernel([this] {
        start();
        const u32 filling = line_with(3, 0, 0);
        const u32 partly = line_with(4, 0, 0xFFFF'0000);
        const u32 plain = line_with(5, 0, ALL_BLOCKS);
        // R_Lock marks a line with a fill under way. Such a line cannot be dropped, as the fill
        // will still write into it, so the invalidation has to leave a note in I_bits instead.
        usage_of(filling) = usage_of(partly) = R_Lock;
        // From block 16 of line 3 to block 7 of line 5.
        logical_request write = cache_request(2, 3 * 32 + 16, 16 + 32 + 8, BMIC_WRITE);
        ASSERT_TRUE(invalidate_cache_for_big_request(write, write.cache.cache_line_count));

        // The write begins at block 16 of this line, so the lower half of the mask is noted. The
        // next line is covered whole: all its blocks are noted and the valid ones are taken away.
        EXPECT_EQ(line_entry(filling).I_bits, 0x0000'FFFFU);
        EXPECT_EQ(line_entry(partly).I_bits, ALL_BLOCKS);
        EXPECT_EQ(line_entry(partly).V_bits, 0U);
        EXPECT_EQ(find_line(2, 4), partly) << "the fill still lands in it";
        EXPECT_EQ(find_line(2, 5), NO_LINE) << "a line without a fill is dropped";
        // The write touches blocks 0 to 7 of this line, yet the whole line goes. The path for big
        // requests differs here from flush_dirty_blocks, which keeps the blocks outside the range.
        EXPECT_EQ(line_entry(plain).V_bits, 0U);

        // The read-ahead that fills both lines lands.
        logical_request fill = cache_request(2, 3 * 32, 64, BMIC_READ);
        fill.cache_linked_request = &fill;
        fill.cache.cache_lines[0] = filling;
        fill.cache.cache_lines[1] = partly;
        cache.read_ahead_reqs_pending = 1;
        read_fill_complete(fill);
        // The fill brought all 32 blocks, and the completion leaves out those in I_bits: all ones
        // without 0x0000FFFF is 0xFFFF0000. The other line had every block noted, so the fill
        // makes none of them valid.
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
