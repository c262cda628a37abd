// The memory pools: where they place a block, how they merge and wait, and what they refuse.
#include "log/lockup.h"
#include "os/clock.h"
#include "os/feature_flags.h"
#include "os/memory.h"
#include "os/section.h"
#include "resource/memory_pools.h"
#include "tests/support/inside/firmware_fixture.h"

#include <algorithm>
#include <map>
#include <random>

namespace {

using test::join_tasks;
using test::start_tasks;

// Added to the pool's start at 0x1000 this gives 0x800000, so the pool ends at the end of shared
// RAM. The availability checks below subtract from this number, with 16 bytes gone for a block of
// up to 8.
constexpr u32 SHRAM_BYTES = 0x7FF000;
// 56 * 2048 = 114688 sectors of 512 bytes, the 58720256 bytes that the summary prints for XRRAM.
// The pool's calls count in sectors, while the descriptors count in bytes.
constexpr u32 XRRAM_SECTORS = 56 * 2048;

// The descriptor is what later calls free, so it is returned instead of the address. `owners` is
// the number of XRRAM_Free calls that it takes to give the buffer back.
xrram_desc* take_sectors(u32 sectors, u32 owners = 1)
{
    xrram_desc* desc = nullptr;
    u8* start = XRRAM_Alloc(sectors, &desc, owners);
    EXPECT_EQ(start, desc->start);
    return desc;
}

// First fit over free stretches kept by address, carving from the end of the stretch found; merging on every free.
class PlainFirstFit {
public:
    explicit PlainFirstFit(u64 size) { free_[0] = size; }

    // Has to hold before take(), which uses the stretch it finds without asking whether there was
    // one.
    bool fits(u64 bytes) const
    {
        return std::ranges::any_of(free_, [&](const auto& stretch) { return stretch.second >= bytes; });
    }
    u64 take(u64 bytes)
    {
        // The map is ordered by offset, so the first match is the lowest stretch that is large
        // enough, not the best fitting one.
        auto found = std::ranges::find_if(free_, [&](const auto& stretch) { return stretch.second >= bytes; });
        found->second -= bytes;
        // The length is already reduced here, so start plus length is where the carved piece
        // begins: 1024 bytes from a stretch of 4096 at 0 leave 3072 and answer 3072.
        const u64 offset = found->first + found->second;
        if (found->second == 0)
            free_.erase(found);
        return offset;
    }
    void give(u64 offset, u64 bytes)
    {
        // The stretch above is absorbed first, so that a merge with the one below carries both.
        // Giving back 512 bytes at 1024 between free stretches 0-1023 and 1536-2047 makes 1024
        // bytes here, then one stretch of 2048 at 0.
        auto above = free_.find(offset + bytes);
        if (above != free_.end()) {
            bytes += above->second;
            free_.erase(above);
        }
        // This is the first stretch at or above the offset, so its predecessor is the nearest one
        // below. That one joins only if it ends exactly at the offset.
        auto below = free_.lower_bound(offset);
        if (below != free_.begin() && std::prev(below)->first + std::prev(below)->second == offset) {
            std::prev(below)->second += bytes;
            return;
        }
        free_[offset] = bytes;
    }
    u64 largest() const
    {
        u64 most = 0;
        for (const auto& [offset, bytes] : free_)
            most = std::max(most, bytes);
        return most;
    }

private:
    // Maps a free stretch's offset to its length in bytes. No two stretches touch, since give()
    // joins neighbours and take() shortens a stretch from its end.
    std::map<u64, u64> free_;
};

// Every test begins with freshly started pools, and does its allocating in kernel context through
// in_kernel() or expect_lockup().
class MemoryPools : public test::FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        in_kernel(test::start_memory_pools);
    }

    // The work has to end in a lockup, so nothing after the call that locks up is run. Checks in
    // the work must stand before that call; the code is compared once the kernel has stopped.
    void expect_lockup(u32 code, const std::function<void()>& work)
    {
        EXPECT_TRUE(test::ended_in(kernel().run(work), sim::Outcome::Lockup));
        EXPECT_EQ(current_lockup_code, code);
    }
};

INSTANTIATE_ON_EVERY_SCHEDULE(MemoryPools);

TEST_P(MemoryPools, BlocksAreCarvedFromTheTopAndSummedUp)
{
    in_kernel([] {
        // Each block takes 8 bytes more than its size rounded up to 8, and they lie below its
        // data. The first block uses the top 16 bytes with its data at -8, the second the next 16
        // with its data at -24, which makes 32 in all.
        EXPECT_EQ(SHRAM_Alloc(1), SHRAM_START + SHRAM_SIZE - 8);
        EXPECT_EQ(SHRAM_Alloc(8), SHRAM_START + SHRAM_SIZE - 24);
        EXPECT_EQ(MEM_Largest(MEM_SHRAM), SHRAM_BYTES - 32);

        // 57343 sectors and then 1 take half of the 114688 and leave 57344 in one stretch.
        xrram_desc* upper = take_sectors(XRRAM_SECTORS / 2 - 1);
        xrram_desc* lower = take_sectors(1);
        EXPECT_EQ(upper->end, XRRAM_start + XRRAM_SZ);
        EXPECT_EQ(lower->end, upper->start);
        // The two buffers touch, as one ends where the other starts, and that does not count as an
        // overlap.
        EXPECT_FALSE(overlapping_xfer_buffer(*upper, *lower));
        EXPECT_TRUE(overlapping_xfer_buffer(*lower, *lower));
        EXPECT_EQ(MEM_Largest(MEM_XRRAM), 57344);
        MEM_Info();
    });
    // Eight logical requests are reserved at start-up.
    EXPECT_TRUE(logged("LREQ        1036          8       1028    0%\nPREQ        1127          0       1127    0%\n"
                       "Shared Memory Avail 8384480 bytes\n"
                       "XRRAM   58720256   29360128   29360128   50% largest=  29360128 (bytes)\n"));
}

// Three tasks fill their blocks with their own mark and count it again before freeing. A byte that
// two blocks shared would hold the wrong mark for one of them.
TEST_P(MemoryPools, ParallelUsersNeverShareAByteAndAllMergesAgain)
{
    auto user = [](u8 mark) {
        return [mark] {
            struct held {
                std::span<u8> bytes;
                xrram_desc* desc; // null for SHRAM
            };
            std::minstd_rand random(mark);
            std::vector<held> blocks;
            // The first 600 steps mix taking and freeing, with three draws in five taking. After
            // that the loop only frees, until the task holds nothing.
            for (u32 step = 0; step < 600 || !blocks.empty(); step++) {
                if (step < 600 && (blocks.empty() || random() % 5 < 3)) {
                    u32 size = 1 + random() % 8;
                    xrram_desc* desc = random() % 2 != 0 ? take_sectors(size) : nullptr;
                    u8* start = desc != nullptr ? desc->start : static_cast<u8*>(SHRAM_Alloc(size * 13));
                    blocks.push_back({{start, size_t{size} * (desc != nullptr ? 512 : 13)}, desc});
                    std::ranges::fill(blocks.back().bytes, mark);
                    continue;
                }
                // Moves a random block to the end, so that it can be popped without shifting the
                // others and the order of frees differs from the order of allocation.
                std::swap(blocks[random() % blocks.size()], blocks.back());
                auto [bytes, desc] = blocks.back();
                blocks.pop_back();
                ASSERT_EQ(std::ranges::count(bytes, mark), bytes.size());
                desc != nullptr ? XRRAM_Free(desc) : SHRAM_Free(bytes.data());
            }
        };
    };
    in_kernel([&] {
        start_tasks({user(1), user(2), user(3)});
        join_tasks();
        EXPECT_EQ(XRRAM_Largest(), XRRAM_SECTORS);
        // A request for all but the 8 bytes of overhead can be met only if every freed block has
        // merged into one. The data then starts 8 bytes behind the pool's start at 0x1000.
        EXPECT_EQ(SHRAM_Alloc(SHRAM_BYTES - 8), SHRAM_START + 0x1008);
    });
}

// Frees in any order find their place among the free buffers and merge there, so every buffer handed out lies where
// a plain first fit over the same stretches puts it, holes of the right size included.
TEST_P(MemoryPools, BuffersLieWhereAPlainFirstFitPutsThem)
{
    in_kernel([] {
        constexpr u32 KEPT_FREE = 24 * 2048; // sectors at the bottom, so that holes above them come into use
        PlainFirstFit plain(XRRAM_SZ);
        // This buffer is held to the end, in the pool and in the model, and leaves 49152 sectors
        // at the bottom for the random steps.
        take_sectors(XRRAM_SECTORS - KEPT_FREE);
        plain.take((XRRAM_SECTORS - KEPT_FREE) * 512);
        std::minstd_rand random(14);
        std::vector<xrram_desc*> held;
        auto free_one = [&] {
            std::swap(held[random() % held.size()], held.back());
            xrram_desc* desc = held.back();
            held.pop_back();
            // The model reads the offset and size from the descriptor before XRRAM_Free gives the
            // descriptor up.
            plain.give(desc->start - XRRAM_start, desc->size);
            XRRAM_Free(desc);
        };
        for (u32 step = 0; step < 30000; step++) {
            const u32 kind = random() % 20;
            // 14 draws in 20 ask for 1 to 8 sectors, 5 for 9 to 308 and 1 for 301 to 8492, so that
            // small holes and large requests meet.
            const u32 sectors = kind < 14 ? 1 + random() % 8 : kind < 19 ? 9 + random() % 300 : 301 + random() % 8192;
            // A request that does not fit would wait for a free, and no other task is there to
            // make one. The model is therefore asked first, and a buffer is freed instead.
            if (held.empty() || (held.size() < 300 && random() % 2 == 0 && plain.fits(sectors * 512))) {
                xrram_desc* desc = take_sectors(sectors);
                ASSERT_EQ(desc->start - XRRAM_start, plain.take(sectors * 512)) << "step " << step;
                ASSERT_EQ(desc->size, sectors * 512);
                held.push_back(desc);
            } else {
                free_one();
            }
        }
        EXPECT_EQ(XRRAM_Largest() * 512, plain.largest());
        // The audit writes its findings with a ***XRRAM prefix, which the check after the run
        // looks for.
        show_xrram_pool();
        while (!held.empty())
            free_one();
        EXPECT_EQ(XRRAM_Largest(), KEPT_FREE);
    });
    EXPECT_FALSE(logged("***XRRAM"));
}

// After 4095 small blocks, the next request for 8 bytes gets the entire remaining stretch, and the
// free space drops to 0 instead of by 16. Freeing that block has to bring back all of it.
TEST_P(MemoryPools, WithoutASpareDescriptorABufferGoesWhole)
{
    in_kernel([] {
        for (u32 i = 0; i < 4095; i++)
            SHRAM_Alloc(8);
        EXPECT_EQ(SHRAM_Avail(), SHRAM_BYTES - 4095 * 16);
        void* rest = SHRAM_Alloc(8);
        EXPECT_EQ(SHRAM_Avail(), 0);
        SHRAM_Free(rest);
        EXPECT_EQ(SHRAM_Avail(), SHRAM_BYTES - 4095 * 16);
    });
}

TEST_P(MemoryPools, AFreeWakesOnlyTheOldestWaiterAndOnlyWhenItFits)
{
    in_kernel([] {
        // The two halves are taken one after the other and lie side by side at the top, so freeing
        // both makes one stretch of 8 sectors.
        xrram_desc* halves[] = {take_sectors(4), take_sectors(4)};
        xrram_desc* rest = take_sectors(XRRAM_SECTORS - 8);
        shared_flag served[2];
        start_tasks({[&] {
                         section_guard guard;
                         take_sectors(8);
                         EXPECT_TRUE(in_section());
                         served[0] = true;
                     },
                     [&] {
                         // The delay puts this request behind the one for 8 sectors in the queue.
                         OS_sleep(500);
                         take_sectors(2);
                         served[1] = true;
                     }});
        OS_sleep(1000);
        XRRAM_Free(halves[0]);
        OS_sleep(1000);
        // The 4 free sectors would do for the younger waiter's 2, but it may not overtake the
        // older one, which needs 8.
        EXPECT_FALSE(served[0] || served[1]);
        XRRAM_Free(halves[1]);
        OS_sleep(1000);
        // The older waiter takes all 8 sectors, so the younger one goes on waiting until the rest
        // is freed.
        EXPECT_TRUE(served[0] && !served[1]);
        XRRAM_Free(rest);
        join_tasks();
        EXPECT_EQ(alloc_xrram_stall_count, 2);
    });
}

// With both pools used up, an LPRAM request with MEM_NO_WAIT comes back null, while a SHRAM
// request with the same flag waits until the block is freed.
TEST_P(MemoryPools, LpramWaitsOnlyWhenAskedAndShramAlways)
{
    in_kernel([] {
        startup_complete = true;
        void* all_shram = SHRAM_Alloc(SHRAM_BYTES - 8);
        void* last_small = nullptr;
        while (void* block = __mem_alloc(MEM_LPRAM, MEM_NO_WAIT, 1))
            last_small = block;
        // The refused request that ended the loop counts as a stall, although it did not wait.
        EXPECT_EQ(alloc_mem_stall_count, 1);
        start_tasks({[&] {
                         section_guard guard;
                         // The block freed below is the one free block in the pool, so the waiter
                         // must get that very address.
                         EXPECT_EQ(__mem_alloc(MEM_LPRAM, MEM_WAIT, 1), last_small);
                     },
                     [] { EXPECT_NE(__mem_alloc(MEM_SHRAM, MEM_NO_WAIT, 1), nullptr); }});
        OS_sleep(10);
        __mem_free(MEM_LPRAM, last_small);
        __mem_free(MEM_SHRAM, all_shram);
        join_tasks();
    });
}

TEST_P(MemoryPools, AlignedBlocksAreAlignedAndGoBackWhole)
{
    in_kernel([] {
        u32 blocks = dmo_count;
        for (mem_pool pool : {MEM_LPRAM, MEM_SHRAM, MEM_SHARED_BYTES}) {
            // Each pair is the alignment asked for and the one to expect. 12 is no power of two,
            // so it is logged and 8 is used.
            for (auto [asked, given] : {std::pair{8U, 8U}, {12U, 8U}, {64U, 64U}, {4096U, 4096U}}) {
                void* block = mem_alloc_aligned(pool, MEM_NO_WAIT, 100, asked);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % given, 0);
                mem_free_aligned(pool, block);
            }
        }
        // In 32 bits 0xFFFFFFF0 + 64 wraps to 0x30. The request has to fail rather than yield a
        // block of that small size.
        EXPECT_EQ(mem_alloc_aligned(MEM_LPRAM, MEM_NO_WAIT, 0xFFFFFFF0, 64), nullptr);
        // The count and the free space are back at their starting values, so the frees returned
        // any padding too and the refused request kept nothing.
        EXPECT_EQ(dmo_count, blocks);
        EXPECT_EQ(SHRAM_Avail(), SHRAM_BYTES);
    });
    EXPECT_TRUE(logged("Wrong alignment requested size=0x64, align=0xc, pool=1\n"));
}

TEST_P(MemoryPools, TheLastOwnerFreesABufferAndOneMoreLocksUp)
{
    expect_lockup(224, [] {
        xrram_desc* desc = take_sectors(8, 3);
        for (u32 i = 0; i < 3; i++) {
            // Looked at before each free, so it shows that the first and second owner's frees left
            // the buffer taken. The third returns it, and the fourth is the lockup.
            EXPECT_EQ(XRRAM_Avail(), XRRAM_SECTORS - 8);
            XRRAM_Free(desc);
        }
        EXPECT_EQ(XRRAM_Avail(), XRRAM_SECTORS);
        XRRAM_Free(desc);
    });
}

TEST_P(MemoryPools, NoSectorsIsALockup)
{
    // The lockup ends the run inside XRRAM_Alloc, before take_sectors() reads the descriptor.
    expect_lockup(225, [] { take_sectors(0); });
}

TEST_P(MemoryPools, NoBytesIsALockup)
{
    expect_lockup(162, [] { __mem_alloc(MEM_LPRAM, MEM_WAIT, 0); });
    EXPECT_TRUE(logged("FAILED: malloc(0) from 0x0\n"));
}

TEST_P(MemoryPools, AuditPassesASoundPoolAndFindsDamage)
{
    xrram_desc* busy = nullptr;
    in_kernel([&] {
        // The size must be set before XRRAM_Init, which lays the pool out anew: 128 sectors, of
        // which 8 and then 4 are taken from the top. Freeing the 8 leaves free stretches of 8 and
        // 116 sectors around the busy buffer.
        XRRAM_SZ = 64 * 1024; // keeps the listing short
        XRRAM_Init();
        xrram_desc* top = take_sectors(8);
        busy = take_sectors(4);
        XRRAM_Free(top);
        show_xrram_pool();
    });
    EXPECT_TRUE(logged("Total free XRRAM:      63488 bytes,      124 sect, 2 desc\n"
                       "Total busy XRRAM:       2048 bytes,        4 sect, 1 desc\n"));
    EXPECT_FALSE(logged("***XRRAM"));

    in_kernel([&] {
        // Moves the start down by 512 bytes and the computed end up by 512, while the stored end
        // stays. The buffer now reaches into both free neighbours, and the sizes add up to 66560
        // bytes instead of 65536.
        busy->start -= 512;
        busy->size += 1024;
        show_xrram_pool();
    });
    for (const char* finding : {"inconsistent end_addr!", "overlaps busy buf", "original size was 65536 bytes"})
        EXPECT_TRUE(logged(finding)) << finding;
}

TEST_P(MemoryPools, MoveSelfTestFindsNoShufflingAndReturnsItsBuffers)
{
    in_kernel([] {
        u32 blocks = dmo_count;
        MEM_Move_Test();
        // The self-test takes buffers of its own, so the block count and the free space of both
        // pools must be as they were before it.
        EXPECT_EQ(dmo_count, blocks);
        EXPECT_EQ(SHRAM_Avail(), SHRAM_BYTES);
        EXPECT_EQ(XRRAM_Avail(), XRRAM_SECTORS);
    });
    EXPECT_TRUE(logged("\nXRRAM NN0C NN0F NN0C NN0F NN0C NN0F NN0C NN0F NN0C NN0F NN0C NN0F \n"));
    EXPECT_TRUE(logged("MMT: WARNING & 0x08 = DWORD Xlate has no effect on shuffling!\n"));
    EXPECT_FALSE(logged("TRASHED") || logged("dependent on xfer length"));
}

} // namespace
