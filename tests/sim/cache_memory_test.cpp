// The cache adapter's memory as descriptions, held against a plain memory that does every fill and write byte by byte.
#include "sim/devices/cache_memory.h"
#include "tests/support/lfsr.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using Content = sim::CacheMemory::Content;
using test::lfsr_bytes;

constexpr size_t UNIT = sim::CacheMemory::UNIT;
constexpr size_t SIZE = 16 * UNIT;

// The plain memory: a vector, and the same operations done on its bytes.
struct Plain {
    std::vector<u8> bytes;

    void pattern(size_t offset, size_t size, u64 low, u64 high, s64 origin)
    {
        u8 unit[16];
        std::memcpy(unit, &low, 8);
        std::memcpy(unit + 8, &high, 8);
        for (size_t at = offset; at < offset + size; at++)
            bytes[at] = unit[((static_cast<s64>(at) - origin) % 16 + 16) % 16];
    }

    // The sequence from `seed` starts `before` bytes ahead of `offset`.
    void lfsr(size_t offset, size_t size, u64 low, u64 high, bool inverted, size_t before)
    {
        const std::vector<u8> stream = lfsr_bytes(low, high, before + size, inverted);
        std::memcpy(&bytes[offset], &stream[before], size);
    }
};

class LazyCacheMemory : public testing::Test {
protected:
    LazyCacheMemory() : memory_(SIZE, 77)
    {
        // A plain copy of the garbage, read through the processor's road.
        plain_.bytes.assign(memory_.bytes().begin(), memory_.bytes().end());
        sim::CacheMemory fresh(SIZE, 77);
        fresh_units_ = fresh.units_made();
    }

    void expect_same(const char* where)
    {
        std::vector<u8> read(SIZE);
        memory_.read(0, read);
        EXPECT_TRUE(read == plain_.bytes) << where << ": read";
        EXPECT_EQ(std::memcmp(memory_.bytes().data(), plain_.bytes.data(), SIZE), 0) << where << ": bytes";
    }

    sim::CacheMemory memory_;
    Plain plain_;
    size_t fresh_units_ = 0;
};

TEST_F(LazyCacheMemory, GarbageIsNeverAZeroWordAndRepeatsEveryChunk)
{
    EXPECT_EQ(fresh_units_, 0u) << "a new memory made its bytes";
    for (size_t at = 0; at < SIZE; at += 8) {
        u64 word = 0;
        std::memcpy(&word, &plain_.bytes[at], 8);
        ASSERT_NE(word, 0u) << at;
    }
    EXPECT_EQ(std::memcmp(&plain_.bytes[0], &plain_.bytes[sim::CacheMemory::CHUNK], sim::CacheMemory::CHUNK), 0);
    sim::CacheMemory other_seed(SIZE, 78);
    EXPECT_NE(std::memcmp(other_seed.bytes().data(), plain_.bytes.data(), 4096), 0);
}

// Fills, writes and reads at odd places, across the edges of extents and units, by both roads.
TEST_F(LazyCacheMemory, MixedFillsAndPartialWritesReadAsAPlainMemory)
{
    std::mt19937_64 chance(5);
    auto random_range = [&](size_t most) {
        const size_t size = 1 + chance() % most;
        return std::pair{static_cast<size_t>(chance() % (SIZE - size)), size};
    };
    for (int step = 0; step < 120; step++) {
        const auto [offset, size] = random_range(step % 3 == 0 ? 3 * UNIT : 40000);
        switch (step % 6) {
        case 0: { // a pattern whose units start anywhere
            const u64 low = chance(), high = chance();
            const s64 origin = static_cast<s64>(offset) - static_cast<s64>(chance() % 32);
            memory_.describe(offset, size, Content::pattern(low, high, origin));
            plain_.pattern(offset, size, low, high, origin);
            break;
        }
        case 1:
        case 3: { // the sequence, from odd states and in both forms, entered part of the way through
            const u64 low = chance() | 1, high = chance() >> (step % 60);
            const bool inverted = step % 4 == 1;
            const size_t before = chance() % 50;
            memory_.describe(offset, size,
                             Content::lfsr(low, high, inverted, static_cast<s64>(offset) - static_cast<s64>(before)));
            plain_.lfsr(offset, size, low, high, inverted, before);
            break;
        }
        case 2: { // a piecemeal write through the engine's road
            std::vector<u8> data(std::min<size_t>(size, 9000));
            for (u8& byte : data)
                byte = static_cast<u8>(chance());
            memory_.write(offset, data);
            std::memcpy(&plain_.bytes[offset], data.data(), data.size());
            break;
        }
        case 4: { // one through the processor's
            const size_t at = chance() % SIZE;
            memory_.bytes()[at] ^= 0x5A;
            plain_.bytes[at] ^= 0x5A;
            break;
        }
        case 5: { // reads across whatever lies there
            // In place first, rendering described units a little at a time, which makes none of them.
            const size_t made = memory_.units_made();
            std::vector<u8> in_place;
            std::vector<u8> room(4099);
            memory_.read_in_place(offset, size, room, [&in_place](std::span<const u8> piece) {
                in_place.insert(in_place.end(), piece.begin(), piece.end());
            });
            ASSERT_EQ(memory_.units_made(), made) << "step " << step;
            ASSERT_EQ(in_place.size(), size) << "step " << step;
            ASSERT_EQ(std::memcmp(in_place.data(), &plain_.bytes[offset], size), 0) << "step " << step;
            std::vector<u8> read(size);
            memory_.read(offset, read);
            ASSERT_EQ(std::memcmp(read.data(), &plain_.bytes[offset], size), 0) << "step " << step;
            ASSERT_EQ(std::memcmp(memory_.bytes().data() + offset, &plain_.bytes[offset], size), 0) << "step " << step;
            break;
        }
        }
    }
    expect_same("after the mix");
    memory_.zero(0, SIZE);
    std::fill(plain_.bytes.begin(), plain_.bytes.end(), 0);
    EXPECT_EQ(memory_.units_made(), 0u) << "a whole clear keeps bytes";
    expect_same("after the clear");
}

// The memory test of a clean start: sequence fills in blocks, their checks, a clear in steps and its check.
TEST_F(LazyCacheMemory, AWholeSequenceFillCheckAndClearMakeNoBytes)
{
    constexpr size_t BLOCK = SIZE / 4;
    struct Seed {
        u64 low, high;
    };
    const Seed seeds[] = {{1, 0}, {0, 0x8000000000000000}, {0xFFFFFFFFFFFFFFFF, 3}, {0x123456789, 0xABCDEF}};
    for (bool inverted : {false, true}) {
        SCOPED_TRACE(inverted);
        for (size_t block = 0; block < SIZE / BLOCK; block++) {
            const s64 at = static_cast<s64>(block * BLOCK);
            memory_.describe(block * BLOCK, BLOCK, Content::lfsr(seeds[block].low, seeds[block].high, inverted, at));
        }
        for (size_t block = 0; block < SIZE / BLOCK; block++) {
            const s64 at = static_cast<s64>(block * BLOCK);
            EXPECT_TRUE(
                memory_.holds(block * BLOCK, BLOCK, Content::lfsr(seeds[block].low, seeds[block].high, inverted, at)));
            EXPECT_FALSE(
                memory_.holds(block * BLOCK, BLOCK, Content::lfsr(seeds[block].low, seeds[block].high, !inverted, at)));
            const Seed other = seeds[(block + 1) % 4];
            EXPECT_FALSE(memory_.holds(block * BLOCK, BLOCK, Content::lfsr(other.low, other.high, inverted, at)));
            // A check that starts inside the block, from the state the sequence has there.
            const std::vector<u8> stream = lfsr_bytes(seeds[block].low, seeds[block].high, 4096 + 16, inverted);
            u64 words[2];
            std::memcpy(words, &stream[4096], 16);
            if (inverted) {
                words[0] = ~words[0];
                words[1] = ~words[1];
            }
            EXPECT_TRUE(
                memory_.holds(block * BLOCK + 4096, 8192, Content::lfsr(words[0], words[1], inverted, at + 4096)));
        }
        EXPECT_EQ(memory_.units_made(), 0u);
        for (size_t block = 0; block < SIZE / BLOCK; block++)
            plain_.lfsr(block * BLOCK, BLOCK, seeds[block].low, seeds[block].high, inverted, 0);
        std::vector<u8> read(SIZE);
        memory_.read(0, read);
        EXPECT_TRUE(read == plain_.bytes);
        EXPECT_EQ(memory_.units_made(), 0u) << "a read through the engine made bytes";
    }
    for (size_t step = 0; step < SIZE; step += 1 << 20)
        memory_.zero(step, 1 << 20);
    EXPECT_TRUE(memory_.holds(0, SIZE, Content::pattern(0, 0, 0)));
    EXPECT_EQ(memory_.units_made(), 0u);

    // One changed byte, through the processor or the engine, fails the zero check of its range only.
    for (size_t at : {size_t{0}, UNIT - 1, 5 * UNIT + 12345, SIZE - 1}) {
        SCOPED_TRACE(at);
        memory_.bytes()[at] = 1;
        EXPECT_FALSE(memory_.holds(0, SIZE, Content::pattern(0, 0, 0)));
        EXPECT_FALSE(memory_.holds(at, 1, Content::pattern(0, 0, 0)));
        const size_t next = at / UNIT * UNIT + UNIT;
        if (next < SIZE) {
            EXPECT_TRUE(memory_.holds(next, SIZE - next, Content::pattern(0, 0, 0)));
        }
        const u8 zero = 0;
        memory_.write(at, {&zero, 1});
        EXPECT_TRUE(memory_.holds(0, SIZE, Content::pattern(0, 0, 0)));
    }
    // The sequence of a zero state is the zero pattern; its complement all ones.
    EXPECT_TRUE(memory_.holds(100, 5000, Content::lfsr(0, 0, false, 7)));
    EXPECT_FALSE(memory_.holds(100, 5000, Content::lfsr(0, 0, true, 7)));
}

TEST_F(LazyCacheMemory, AnImageCarriesWhatWasWrittenAndGarbageReplacesWhatWasLost)
{
    memory_.describe(3 * UNIT + 5, 2 * UNIT, Content::lfsr(0xDEAD, 0xBEEF, true, 3 * UNIT));
    plain_.lfsr(3 * UNIT + 5, 2 * UNIT, 0xDEAD, 0xBEEF, true, 5);
    memory_.fill(UNIT, 7000, 0x1111, 0x2222);
    plain_.pattern(UNIT, 7000, 0x1111, 0x2222, 0);
    const std::vector<u8> mark(3000, 0xA5);
    std::memcpy(memory_.bytes().data() + 4 * UNIT - 1000, mark.data(), mark.size());
    std::memcpy(&plain_.bytes[4 * UNIT - 1000], mark.data(), mark.size());

    sim::CacheMemory restored(SIZE, 77);
    restored.copy_from(memory_);
    std::vector<u8> read(SIZE);
    restored.read(0, read);
    EXPECT_TRUE(read == plain_.bytes);
    EXPECT_EQ(std::memcmp(restored.bytes().data(), plain_.bytes.data(), SIZE), 0);

    sim::CacheMemory garbage(SIZE, 77);
    const std::vector<u8> lost(garbage.bytes().begin(), garbage.bytes().end());
    restored.scramble();
    EXPECT_EQ(restored.units_made(), 0u);
    EXPECT_EQ(std::memcmp(restored.bytes().data(), lost.data(), SIZE), 0);
    EXPECT_EQ(std::memcmp(memory_.bytes().data(), plain_.bytes.data(), SIZE), 0) << "the image changed";
}

// A clean start's memory test runs over all of it, and leaves made no more than the firmware touched since.
class CleanStart : public test::MachineTest {
protected:
    CleanStart() : MachineTest({.board = sim::Board::SataCache}) {}
};

TEST_F(CleanStart, TestsTheWholeMemoryWithoutMakingItsBytes)
{
    machine_.insert(0, "a");
    ASSERT_DONE(machine_.on());
    EXPECT_NE(machine_.serial_output().find("PASSED: Cache Mem Test\n"), std::string::npos);
    const sim::CacheMemory& memory = machine_.cache_adapter().memory();
    EXPECT_LT(memory.units_made() * UNIT, size_t{16} << 20);
    // What the start left is what it wrote: its metadata area's header at the start, zeros beyond it.
    EXPECT_TRUE(memory.holds(64 << 20, memory.size() - (64 << 20), Content::pattern(0, 0, 0)));
}

} // namespace
