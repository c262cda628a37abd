#include "util/xor_blocks.h"

namespace {

struct xor_job {
    u8* destination;
    const void* const* sources;
    u32 source_count;
    size_t length;
};

using vector_16 [[gnu::vector_size(16)]] = u64;
using vector_32 [[gnu::vector_size(32)]] = u64;
using vector_64 [[gnu::vector_size(64)]] = u64;

// Does as many whole steps of `Lanes` words as fit from `offset` on, and returns where it stopped. A step's sums stay
// in registers while the sources pass by. It is compiled anew inside each caller, for that caller's instruction set.
template <typename Word, u32 Lanes>
[[gnu::always_inline]] inline size_t xor_steps(xor_job job, size_t offset)
{
    constexpr size_t STEP = Lanes * sizeof(Word);
    for (; job.length - offset >= STEP; offset += STEP) {
        Word sums[Lanes];
        const u8* first = static_cast<const u8*>(job.sources[0]) + offset;
#pragma GCC unroll 8
        for (u32 lane = 0; lane < Lanes; lane++)
            __builtin_memcpy(&sums[lane], first + lane * sizeof(Word), sizeof(Word));

        for (u32 source = 1; source < job.source_count; source++) {
            const u8* next = static_cast<const u8*>(job.sources[source]) + offset;
#pragma GCC unroll 8
            for (u32 lane = 0; lane < Lanes; lane++) {
                Word word;
                __builtin_memcpy(&word, next + lane * sizeof(Word), sizeof(Word));
                sums[lane] ^= word;
            }
        }

#pragma GCC unroll 8
        for (u32 lane = 0; lane < Lanes; lane++)
            __builtin_memcpy(job.destination + offset + lane * sizeof(Word), &sums[lane], sizeof(Word));
    }
    return offset;
}

[[gnu::target("avx512f")]] size_t xor_with_avx512(xor_job job)
{
    return xor_steps<vector_64, 4>(job, 0);
}

[[gnu::target("avx2")]] size_t xor_with_avx2(xor_job job)
{
    return xor_steps<vector_32, 4>(job, 0);
}

size_t xor_with_widest_vectors(xor_job job)
{
    if (__builtin_cpu_supports("avx512f"))
        return xor_with_avx512(job);
    if (__builtin_cpu_supports("avx2"))
        return xor_with_avx2(job);
    return xor_steps<vector_16, 8>(job, 0);
}

} // namespace

void xor_blocks(void* destination, const void* const* sources, u32 source_count, size_t length)
{
    const xor_job job = {static_cast<u8*>(destination), sources, source_count, length};
    size_t done = xor_with_widest_vectors(job);
    done = xor_steps<u64, 1>(job, done);
    xor_steps<u8, 1>(job, done);
}
