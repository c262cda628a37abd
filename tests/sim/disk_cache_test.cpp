// The drive's volatile write cache, set against a plain model of it that keeps each block on its own.
#include "sim/devices/disk.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

using sim::BLOCK_SIZE;
using test::Bytes;
using test::copy_of;
using test::pattern;

// Hands out `source` as far as it goes, and keeps what the drive sends.
class ListPort : public sim::DataPort {
public:
    explicit ListPort(Bytes source = {}) : source_(std::move(source)) {}

    void to_host(std::span<const u8> bytes) override { sent.insert(sent.end(), bytes.begin(), bytes.end()); }
    void from_host(std::span<u8> bytes) override
    {
        const size_t length = std::min(bytes.size(), source_.size() - taken_);
        std::copy_n(source_.begin() + static_cast<ptrdiff_t>(taken_), length, bytes.begin());
        taken_ += length;
    }
    void pass_to_host(size_t size) override { sent.resize(sent.size() + size); }
    void pass_from_host(size_t size) override { taken_ = std::min(taken_ + size, source_.size()); }

    Bytes sent;

private:
    Bytes source_;
    size_t taken_ = 0;
};

struct PowerCut {};

// What the drive is meant to do, one block at a time.
class PlainDrive {
public:
    explicit PlainDrive(u64 blocks) : medium_(blocks * BLOCK_SIZE) {}

    void write(u64 block, u32 count, const Bytes& data)
    {
        size_t offset = 0;
        for (u32 i = 0; i < count; i++) {
            std::span<u8> to = medium_span(block + i);
            if (cache_on_) {
                to = cache_[block + i]; // a new block starts as zeros
            } else {
                unreadable_.erase(block + i);
            }
            const size_t length = std::min<size_t>(BLOCK_SIZE, data.size() - std::min(offset, data.size()));
            std::copy_n(data.begin() + static_cast<ptrdiff_t>(std::min(offset, data.size())), length, to.begin());
            offset += BLOCK_SIZE;
        }
    }
    Bytes read(u64 block, u32 count)
    {
        Bytes bytes;
        for (u32 i = 0; i < count; i++) {
            const auto cached = cache_.find(block + i);
            const std::span<const u8> from = cached == cache_.end() ? medium_span(block + i) : cached->second;
            bytes.insert(bytes.end(), from.begin(), from.end());
        }
        return bytes;
    }
    void flush()
    {
        for (const auto& [block, bytes] : cache_) {
            std::ranges::copy(bytes, medium_span(block).begin());
            unreadable_.erase(block);
        }
        cache_.clear();
    }
    void enable_cache(bool enabled)
    {
        if (!enabled)
            flush();
        cache_on_ = enabled;
    }
    void lose_power()
    {
        cache_.clear();
        cache_on_ = true;
    }
    void spoil(u64 block, u64 count)
    {
        for (u64 i = block; i < block + count; i++) {
            cache_.erase(i);
            unreadable_.insert(i);
        }
    }
    std::optional<u64> first_unreadable(u64 block, u64 count) const
    {
        for (u64 i = block; i < block + count; i++) {
            if (unreadable_.contains(i) && !cache_.contains(i))
                return i;
        }
        return std::nullopt;
    }
    const Bytes& medium() const { return medium_; }

private:
    std::span<u8> medium_span(u64 block) { return std::span<u8>(medium_).subspan(block * BLOCK_SIZE, BLOCK_SIZE); }

    Bytes medium_;
    bool cache_on_ = true;
    std::map<u64, std::array<u8, BLOCK_SIZE>> cache_;
    std::set<u64> unreadable_;
};

class DiskCache : public testing::Test {
protected:
    static constexpr u64 BLOCKS = 64;

    explicit DiskCache(u64 blocks = BLOCKS) : blocks_(blocks), disk_{"a", {.blocks = blocks}}, plain_{blocks} {}

    // Writes `count` blocks of data made from `key`, of which the port hands over only `supplied` bytes.
    void write(u64 block, u32 count, u64 key, std::optional<size_t> supplied = std::nullopt)
    {
        Bytes data = pattern(count * BLOCK_SIZE, key);
        data.resize(std::min(data.size(), supplied.value_or(data.size())));
        ListPort port(data);
        disk_.write(block, count, port, power_, random_);
        plain_.write(block, count, data);
    }
    // Reads through the drive and checks every view of it against the plain model.
    void check(u64 block, u32 count)
    {
        ListPort port;
        disk_.read(block, count, port);
        ASSERT_EQ(port.sent, plain_.read(block, count)) << "reading " << count << " blocks at " << block;
        ASSERT_EQ(disk_.first_unreadable(block, count), plain_.first_unreadable(block, count));
        ASSERT_EQ(copy_of(disk_.raw(0, blocks_)), plain_.medium()) << "the medium";
    }

    // Random operations of up to `longest` blocks, checked after each.
    void mix(u64 steps, u64 longest, u64 seed)
    {
        sim::Random choose(seed);
        for (u64 step = 0; step < steps; step++) {
            const u64 block = choose.below(blocks_);
            const auto count = static_cast<u32>(1 + choose.below(std::min(longest, blocks_ - block)));
            const u64 kind = choose.below(100);
            if (kind < 60) {
                const bool short_of_data = choose.below(10) == 0;
                write(block, count, step,
                      short_of_data ? std::optional(choose.below(count * BLOCK_SIZE)) : std::nullopt);
            } else if (kind < 66) {
                disk_.flush();
                plain_.flush();
            } else if (kind < 72) {
                disk_.spoil(block, count);
                plain_.spoil(block, count);
            } else if (kind < 76) {
                disk_.lose_power();
                plain_.lose_power();
            } else if (kind < 80) {
                const bool on = choose.below(2) == 0;
                disk_.enable_write_cache(on);
                plain_.enable_cache(on);
            }
            ASSERT_NO_FATAL_FAILURE(check(block, count)) << "step " << step;
            if (step % 64 == 0) {
                ASSERT_NO_FATAL_FAILURE(check(0, static_cast<u32>(blocks_))) << "step " << step;
            }
        }
    }

    u64 blocks_;
    sim::Disk disk_;
    PlainDrive plain_;
    sim::PowerSupply power_;
    sim::Random random_{7};
};

TEST_F(DiskCache, OverlappingWritesReadBackAndFlushAsTheLastOneLeftThem)
{
    write(10, 8, 1);  // 10..17
    write(14, 8, 2);  // over the tail of the first, and on past it
    write(8, 4, 3);   // before the first, and over its head
    write(12, 2, 4);  // inside what is cached
    write(6, 20, 5);  // over all of it, and the gaps around
    write(12, 1, 6);  // once more, a single block inside
    check(0, BLOCKS); // reads cover cached and uncached blocks alike
    check(11, 3);     // a read that starts and ends inside runs
    EXPECT_EQ(copy_of(disk_.raw(6, 20)), Bytes(20 * BLOCK_SIZE)) << "nothing is durable before the flush";
    disk_.flush();
    plain_.flush();
    check(0, BLOCKS);

    write(30, 4, 7); // an overwrite after the flush goes to the cache again
    disk_.lose_power();
    plain_.lose_power();
    check(0, BLOCKS);
}

TEST_F(DiskCache, SpoilingPartOfARunKeepsTheRestCachedAndAWriteCuresIt)
{
    write(20, 10, 1);
    disk_.spoil(23, 3);
    plain_.spoil(23, 3);
    check(18, 14);
    EXPECT_EQ(disk_.first_unreadable(20, 10), 23u);
    write(24, 1, 2); // cached: reads come from there, but the medium is still bad until the flush
    check(18, 14);
    EXPECT_EQ(disk_.first_unreadable(24, 1), std::nullopt);
    disk_.enable_write_cache(false);
    plain_.enable_cache(false);
    check(18, 14);
    EXPECT_EQ(disk_.first_unreadable(20, 10), 23u) << "only the block written was cured";
    write(22, 4, 3); // written straight through
    check(18, 14);
}

TEST_F(DiskCache, AWriteThatFindsTooLittleDataKeepsWhatItsBlocksHeldOrZeros)
{
    write(40, 4, 1);
    write(38, 8, 2, 5 * BLOCK_SIZE + 100); // the last 3 blocks and a part of one more get nothing
    check(36, 12);
    disk_.flush();
    plain_.flush();
    check(36, 12);
}

TEST_F(DiskCache, AWriteCutShortCachesAPrefixOfWholeBlocksAndTheCutLosesIt)
{
    write(0, 6, 1);
    disk_.flush();
    plain_.flush();
    power_.cut = [] { throw PowerCut{}; };
    power_.cut_at_write = power_.writes + 1;
    sim::Random drawn = random_; // the same draw, to know the prefix
    const u64 kept = drawn.below(9);
    const Bytes data = pattern(8 * BLOCK_SIZE, 2);
    ListPort port(data);
    EXPECT_THROW(disk_.write(2, 8, port, power_, random_), PowerCut);
    plain_.write(2, static_cast<u32>(kept), data);
    check(0, 12); // before the cut, the prefix is in the cache
    disk_.lose_power();
    plain_.lose_power();
    check(0, 12);
}

// Many random operations, checked after each: the cases above in every mixture.
TEST_F(DiskCache, AgreesWithThePlainModelOverRandomOperations)
{
    mix(4000, 16, 12345);
}

// Runs long enough that a flush moves their pages onto the medium rather than copying them.
class LongDiskCache : public DiskCache {
protected:
    static constexpr u64 LONG_BLOCKS = 8192;
    LongDiskCache() : DiskCache(LONG_BLOCKS) {}
};

TEST_F(LongDiskCache, ALongRunFlushesWholeAndLeavesZerosForTheNextWrites)
{
    write(3, 5001, 1); // neither end on a page boundary
    write(5500, 2500, 2);
    check(0, LONG_BLOCKS);
    disk_.flush();
    plain_.flush();
    check(0, LONG_BLOCKS);
    write(1, 4000, 3, 100); // new to the cache again, where the pages were: all but 100 bytes are zeros
    write(6000, 2048, 4, 2048 * BLOCK_SIZE - 700);
    check(0, LONG_BLOCKS);
    disk_.enable_write_cache(false);
    plain_.enable_cache(false);
    check(0, LONG_BLOCKS);
}

TEST_F(LongDiskCache, AgreesWithThePlainModelOverRandomLongOperations)
{
    mix(200, 4096, 54321);
}

} // namespace
