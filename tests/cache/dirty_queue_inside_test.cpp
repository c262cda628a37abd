// The dirty-line queue: its trees and simple lists, the elevator, and the ring of prioritised lines.
#include "cache/cache.h"
#include "cache/dirty_queue.h"
#include "cache/host_path.h"
#include "cache/lines.h"
#include "ris/ris.h"
#include "tests/support/inside/cache_fixture.h"

#include <gmock/gmock.h>

#include <memory>
#include <random>
#include <set>

namespace test {
namespace {

// Checks in which order dirty lines leave the queue and that a line is counted once, under every
// schedule the fixture offers. start() builds a write-only cache with volumes 0 and 1, and
// dirty_line() prepares a line without queueing it. The tests then queue lines in the sorted tree,
// the simple list or the priority ring, and ask DirtyQNext for the next one. DirtyQNext only names
// a line and leaves it queued, so a test that wants to drain the queue removes each line itself.
// The elevator's position is the global dirtyQlastTag, which the tests set by hand.
class DirtyQueue : public CacheTest {
protected:
    void TearDown() override
    {
        // The global pointer goes first, as ris_ is freed only when the fixture is destroyed.
        global_ris = nullptr;
        CacheTest::TearDown();
    }

    // From a context: a cache of write lines only, and a configuration with volumes 0 and 1.
    void start()
    {
        lay_out_memory(TEST_BACKED_MiB, 0);
        ris_ = std::make_unique<ris_image>();
        global_ris = ris_.get();
        // Leaves volumes 0 and 1 as the only ones in use.
        for (u8 unit = 2; unit < MAX_UNITS; unit++)
            current_layout(unit).volume_state = VOLUME_UNUSED;
        global_ris->ctlr.more_cache_cfg_flags = MCCF_IGNORE_BUSY_DRIVES;
        ASSERT_EQ(initialize_cache(0, TEST_BACKED_MiB, 0, 0), 1U);
        // The last volume that gets a turn. Tests about a single volume set it to 0, which has to
        // come after start().
        cache.last_pwrite_configured_unit = 1;
        cache.dq_flush_unit = 0;
    }

    // A dirty line of the volume holding `tag`.
    u32 dirty_line(u8 volume, u64 tag)
    {
        // Each call takes a new line, so two lines may carry the same tag. The caller still has to
        // put the line on a queue.
        const u32 line = next_line_++;
        cache_table_entry& entry = line_entry(line);
        entry.tag = tag;
        entry.volume = volume;
        entry.D_bits = entry.V_bits = ALL_BLOCKS;
        usage_of(line) = Dirty_;
        return line;
    }

    u32 next_line_ = 16;
    std::unique_ptr<ris_image> ris_;
};
INSTANTIATE_ON_EVERY_SCHEDULE(DirtyQueue);

TEST_P(DirtyQueue, ALineIsInOnePlaceAndCountedOnce)
{
    in_kernel([this] {
        start();
        const u32 a = dirty_line(0, 5), b = dirty_line(0, 6);
        // Returns 1 when the line was added and 0 when it was already in the tree.
        // DirtyQCheckLinePresent answers 1 for the tree, 2 for the simple list and 0 for neither.
        EXPECT_EQ(DirtyQAdd(a), 1U);
        EXPECT_EQ(DirtyQAdd(a), 0U);
        EXPECT_EQ(DirtyQLength(), 1U);
        EXPECT_EQ(DirtyQCheckLinePresent(a), 1U);

        DirtyQAddSimple(a);
        EXPECT_EQ(DirtyQCheckLinePresent(a), 2U) << "moved from the tree to the simple list";
        DirtyQAddSimple(b);
        DirtyQAddSimple(a);
        EXPECT_EQ(cache.unit_info[0].simple_dq_head, b) << "appending again moves a line to the tail";
        EXPECT_EQ(cache.unit_info[0].simple_dq_tail, a);
        EXPECT_EQ(DirtyQLength(), 2U);

        DirtyQAdd(dirty_line(0, 9));
        // Three lines were queued: a and b on the list, tag 9 in the tree. Removing a leaves two,
        // and removing it once more must not lower the count again.
        DirtyQRemove(a);
        EXPECT_EQ(DirtyQCheckLinePresent(a), 0U);
        EXPECT_EQ(cache.unit_info[0].sorted_dq_len, 1U) << "the tree is left alone";
        EXPECT_EQ(DirtyQLength(), 2U);
        DirtyQRemove(a);
        EXPECT_EQ(DirtyQLength(), 2U);
    });
}

TEST_P(DirtyQueue, TheElevatorGoesUpAndWrapsAround)
{
    in_kernel([this] {
        start();
        cache.last_pwrite_configured_unit = 0;
        const u32 l10 = dirty_line(0, 10), l20 = dirty_line(0, 20), l30 = dirty_line(0, 30);
        for (u32 line : {l20, l30, l10})
            DirtyQAdd(line);
        // A value DirtyQNext would not give, to show that it writes 0 itself for a line from the
        // elevator.
        u8 priority = 9;
        // The search takes the first tag above the position, not the position itself: 20 gives 30,
        // and from 30 nothing is higher, so it wraps to 10.
        dirtyQlastTag[0] = 20;
        EXPECT_EQ(DirtyQNext(priority), l30);
        EXPECT_EQ(priority, 0);
        dirtyQlastTag[0] = 30;
        EXPECT_EQ(DirtyQNext(priority), l10);
    });
}

TEST_P(DirtyQueue, ABusyLineMovesThePositionPastItsStripe)
{
    in_kernel([this] {
        start();
        cache.last_pwrite_configured_unit = 0;
        // With stripes of 8 lines the busy tag 17 lies in 16 to 23. The position moves to 23, the
        // stripe's last tag, so the search goes on from 24 and finds 30. It stays at 23, as
        // serving a line does not move it.
        cache.unit_info[0].stripe_lines = 8;
        const u32 busy = dirty_line(0, 17), after = dirty_line(0, 30);
        DirtyQAdd(busy);
        DirtyQAdd(after);
        usage_of(busy) |= Locked;
        dirtyQlastTag[0] = 16;
        u8 priority = 0;
        EXPECT_EQ(DirtyQNext(priority), after);
        EXPECT_EQ(dirtyQlastTag[0], 23U);

        // Added to the flag from start(), not put in its place. The position now moves only to the
        // busy line's own tag, 17.
        global_ris->ctlr.more_cache_cfg_flags |= MCCF_ADVANCE_BY_LINES_FLUSHED;
        dirtyQlastTag[0] = 16;
        EXPECT_EQ(DirtyQNext(priority), after);
        EXPECT_EQ(dirtyQlastTag[0], 17U);
    });
}

TEST_P(DirtyQueue, VolumesTakeTurns)
{
    in_kernel([this] {
        start();
        const u32 v0 = dirty_line(0, 1), v1 = dirty_line(1, 1);
        DirtyQAdd(v0);
        DirtyQAdd(v1);
        u8 priority = 0;
        // The turn passes on with each line served: from volume 0 to 1, and from 1, the last
        // configured, back to 0.
        EXPECT_EQ(DirtyQNext(priority), v0);
        EXPECT_EQ(cache.dq_flush_unit, 1U);
        EXPECT_EQ(DirtyQNext(priority), v1);
        EXPECT_EQ(cache.dq_flush_unit, 0U);
    });
}

TEST_P(DirtyQueue, ThePriorityRingComesFirstAndHoldsAtMost511)
{
    in_kernel([this] {
        start();
        const u32 plain = dirty_line(0, 1), wanted = dirty_line(1, 7);
        DirtyQAdd(plain);
        DirtyQAdd(wanted);
        // The turn is volume 0's, so without the ring the elevator would serve plain first. The
        // priority comes back as 1 for a line from the ring.
        DirtyQPrioritize(wanted);
        u8 priority = 0;
        EXPECT_EQ(DirtyQNext(priority), wanted);
        EXPECT_EQ(priority, 1);

        // Locked: counted as busy, the elevator serves, and the entry stays the oldest.
        usage_of(wanted) |= Locked;
        EXPECT_EQ(DirtyQNext(priority), plain);
        EXPECT_EQ(priority, 0);
        EXPECT_EQ(cache.priority_flush_line_busy, 1U);
        EXPECT_EQ(cache.dq_priority_ring[cache.dq_priority_out], wanted);

        // Clean again: the entry is dropped.
        usage_of(wanted) = 0;
        EXPECT_EQ(DirtyQNextPriorityLine(priority), NO_LINE);
        // Equal in and out positions mean an empty ring.
        EXPECT_EQ(cache.dq_priority_in, cache.dq_priority_out);

        const u32 other = dirty_line(1, 8);
        for (u32 i = 0; i < 511; i++)
            DirtyQPrioritize(other);
        const u32 in = cache.dq_priority_in;
        const u32 last = dirty_line(1, 9);
        DirtyQPrioritize(last);
        EXPECT_EQ(cache.dq_priority_in, in) << "a full ring records nothing";
        // The line is marked as priority even though the full ring had no room for it.
        EXPECT_TRUE(line_entry(last).flags & Priority);

        // The lines named other and last were never added to the queue, so these two removals
        // leave it empty while the ring is still full.
        DirtyQRemove(plain);
        DirtyQRemove(wanted);
        EXPECT_FALSE(DirtyQPriorityLinesWaiting()) << "entries, but no line queued";
    });
}

// Lines inserted and removed at random come out of the elevator in the order of their tags, and the counts agree.
TEST_P(DirtyQueue, TheTreeKeepsOrderThroughAnyMix)
{
    in_kernel([this] {
        start();
        cache.last_pwrite_configured_unit = 0;
        // A fixed seed, so a failure can be repeated.
        std::minstd_rand random(7);
        std::set<std::pair<u64, u32>> expected;
        std::vector<u32> lines;
        for (u32 i = 0; i < 300; i++) {
            const u32 line = dirty_line(0, random() % 1000);
            lines.push_back(line);
            DirtyQAdd(line);
            expected.insert({line_entry(line).tag, line});
        }
        for (u32 i = 0; i < 150; i++) {
            // May pick a line that is already gone. Removing it again changes nothing in the
            // queue, and neither does the erase in the expected set.
            const u32 line = lines[random() % lines.size()];
            if (i % 3 == 0) {
                DirtyQAddSimple(line); // on the list now, and served from there only once the tree is empty
                DirtyQRemove(line);
            } else {
                DirtyQRemove(line);
            }
            expected.erase({line_entry(line).tag, line});
        }
        ASSERT_EQ(DirtyQLength(), expected.size());
        // Equal to the total length as well, so nothing was left behind on the simple list.
        ASSERT_EQ(cache.unit_info[0].sorted_dq_len, expected.size());

        dirtyQlastTag[0] = NO_TAG; // wraps to the smallest tag
        u8 priority = 0;
        for (const auto& [tag, line] : expected) {
            const u32 next = DirtyQNext(priority);
            ASSERT_NE(next, NO_LINE);
            // Only the tags are compared: with 300 lines over 1000 tags some can share one, and
            // their order among themselves is left open.
            EXPECT_EQ(line_entry(next).tag, tag);
            DirtyQRemove(next);
            // One below the tag just served, as the search looks strictly above the position and
            // would otherwise pass over a second line with the same tag. Tag 0 has nothing below
            // it, so the wrap-around value is used.
            dirtyQlastTag[0] = tag == 0 ? NO_TAG : tag - 1;
        }
        EXPECT_EQ(DirtyQLength(), 0U);
        EXPECT_EQ(DirtyQNext(priority), NO_LINE);
    });
}

TEST_P(DirtyQueue, SimpleListsAreSortedIntoTheTreeWhenTheVolumeIsHeldBack)
{
    in_kernel([this] {
        start();
        cache.last_pwrite_configured_unit = 0;
        // Appended with the higher tag first, so that list order (40, 3) and tree order (3, 40)
        // give different answers.
        const u32 a = dirty_line(0, 40), b = dirty_line(0, 3);
        DirtyQAddSimple(a);
        DirtyQAddSimple(b);
        // Not held back and nothing busy: the head is served from the list as it stands.
        u8 priority = 0;
        EXPECT_EQ(DirtyQNext(priority), a);
        // The head busy: the list goes into the tree, and the elevator finds the other line.
        usage_of(a) |= Locked;
        // From position 0 the tree offers tag 3 first, which is b. Both lines remain queued, hence
        // a tree length of 2.
        dirtyQlastTag[0] = 0;
        EXPECT_EQ(DirtyQNext(priority), b);
        EXPECT_EQ(cache.unit_info[0].simple_dq_len, 0U);
        EXPECT_EQ(cache.unit_info[0].sorted_dq_len, 2U);
    });
}

} // namespace
} // namespace test
