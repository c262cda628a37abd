/*
 * Times plain loops under Google Benchmark: cached reads, a copy and two XORs. register_yardsticks
 * hands the functions over and must run before the benchmarks are started. Each function prepares
 * its data ahead of the KeepRunning loop, so that set-up stays out of the timing, and an iteration
 * is one whole pass, from which the rates are reckoned. The two XOR rows build the same XorBuffers
 * and so can be compared.
 */
#include "bench/yardsticks.h"

#include "util/xor_blocks.h"

#include <benchmark/benchmark.h>
#include <isa-l/raid.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <unistd.h>

namespace bench {
namespace {

constexpr u32 PAGE = 4096;
constexpr u32 COPY_SIZE = 128 << 10;

// A file of PASS_BYTES that the page cache holds whole, gone when it is closed.
class CachedFile {
public:
    CachedFile()
    {
        const std::filesystem::path path = std::filesystem::temp_directory_path() / "qxbench-pread-XXXXXX";
        std::string name = path.string();
        descriptor_ = mkstemp(name.data());
        if (descriptor_ < 0)
            return;
        // The open descriptor keeps the nameless file alive, so it vanishes at close, also when
        // the program dies early.
        unlink(name.c_str());
        std::vector<u8> chunk(1 << 20);
        for (u64 done = 0; done < PASS_BYTES; done += chunk.size()) {
            std::memset(chunk.data(), static_cast<int>(done >> 20), chunk.size());
            if (pwrite(descriptor_, chunk.data(), chunk.size(), static_cast<off_t>(done)) !=
                static_cast<ssize_t>(chunk.size())) {
                // A write that fails or falls short leaves -1, which pread_4k reports and which
                // keeps the destructor from closing twice.
                close(descriptor_);
                descriptor_ = -1;
                return;
            }
        }
    }
    ~CachedFile()
    {
        if (descriptor_ >= 0)
            close(descriptor_);
    }
    CachedFile(const CachedFile&) = delete;
    CachedFile& operator=(const CachedFile&) = delete;

    int descriptor() const { return descriptor_; }

private:
    int descriptor_ = -1;
};

void pread_4k(benchmark::State& state)
{
    const CachedFile file;
    if (file.descriptor() < 0)
        return state.SkipWithError("cannot make the file");
    constexpr u64 reads = PASS_BYTES / PAGE;
    std::vector<off_t> offsets(reads);
    std::mt19937_64 random(0);
    // Whole pages below PASS_BYTES: a draw of 65537 leaves 1 out of 65536 pages, hence offset
    // 4096. The fixed seed gives the same offsets in every run, and a page may come up twice.
    for (off_t& offset : offsets)
        offset = static_cast<off_t>(random() % reads * PAGE);
    alignas(PAGE) static u8 buffer[PAGE];
    while (state.KeepRunning()) {
        for (const off_t offset : offsets) {
            if (pread(file.descriptor(), buffer, PAGE, offset) != PAGE)
                return state.SkipWithError("a read came back short");
            benchmark::DoNotOptimize(buffer);
        }
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations() * reads));
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * PASS_BYTES));
}

// Through the whole of a large source into one buffer, as a sequential read fills a host buffer again and again.
void memcpy_128k(benchmark::State& state)
{
    std::vector<u8> source(PASS_BYTES);
    // One byte in each page takes the low byte of the page's number, so page 257 gets 1.
    for (u64 at = 0; at < source.size(); at += PAGE)
        source[at] = static_cast<u8>(at >> 12);
    std::vector<u8> target(COPY_SIZE);
    while (state.KeepRunning()) {
        for (u64 at = 0; at < PASS_BYTES; at += COPY_SIZE) {
            std::memcpy(target.data(), source.data() + at, COPY_SIZE);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations() * (PASS_BYTES / COPY_SIZE)));
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * PASS_BYTES));
}

void isal_xor(benchmark::State& state)
{
    XorBuffers buffers;
    // Rounds down: 268435456 / 98304 gives 2730 rows, 65536 bytes short of PASS_BYTES. The bytes
    // processed are therefore reckoned from the rows.
    constexpr u64 rows = PASS_BYTES / (u64{XOR_SOURCES} * XOR_LENGTH);
    while (state.KeepRunning()) {
        for (u64 row = 0; row < rows; row++) {
            // xor_gen counts the parity among its vectors and writes to the last one, so the
            // number passed is 4.
            if (xor_gen(static_cast<int>(buffers.vectors.size()), static_cast<int>(XOR_LENGTH),
                        buffers.vectors.data()) != 0)
                return state.SkipWithError("xor_gen refused");
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * rows * XOR_SOURCES * XOR_LENGTH));
}

// The module's own XOR, on the buffers and sizes of `isal_xor`.
void module_xor(benchmark::State& state)
{
    XorBuffers buffers;
    constexpr u64 rows = PASS_BYTES / (u64{XOR_SOURCES} * XOR_LENGTH);
    while (state.KeepRunning()) {
        for (u64 row = 0; row < rows; row++) {
            // Here the target is passed apart, and the count covers the 3 sources alone.
            xor_blocks(buffers.vectors[XOR_SOURCES], buffers.vectors.data(), XOR_SOURCES, XOR_LENGTH);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * rows * XOR_SOURCES * XOR_LENGTH));
}

} // namespace

XorBuffers::XorBuffers()
{
    for (u32 index = 0; index <= XOR_SOURCES; index++) {
        // aligned_alloc wants a size that is a multiple of the alignment; 32768 is 512 times 64.
        void* vector = std::aligned_alloc(64, XOR_LENGTH);
        // Gives the buffers 0x11, 0x22, 0x33 and 0x44, and touches their memory before any timing
        // starts.
        std::memset(vector, static_cast<int>(0x11 * (index + 1)), XOR_LENGTH);
        vectors.push_back(vector);
    }
}

XorBuffers::~XorBuffers()
{
    for (void* vector : vectors)
        std::free(vector);
}

void register_yardsticks()
{
    // Real time makes the rates follow the wall clock instead of CPU time.
    benchmark::RegisterBenchmark("pread_4k", pread_4k)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("memcpy_128k", memcpy_128k)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("isal_xor", isal_xor)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("xor", module_xor)->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace bench
