#include "sim/devices/cache_memory.h"

#include "sim/devices/random.h"

#include <cstring>
#include <functional>
#include <stdexcept>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

namespace sim {
namespace {

constexpr size_t PAGE = 4096;

void* checked(void* start, const char* what)
{
    if (start == MAP_FAILED)
        throw std::system_error(errno, std::generic_category(), what);
    return start;
}

bool all_zero(const u8* bytes, size_t size)
{
    return bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0;
}

} // namespace

// One chunk's worth of bytes in a file of its own, mapped privately wherever the chunk recurs.
struct CacheMemory::Chunk {
    explicit Chunk(const std::function<void(u8*)>& make) : fd(memfd_create("cache memory chunk", MFD_CLOEXEC))
    {
        if (fd < 0 || ftruncate(fd, CHUNK) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot make a chunk of cache memory");
        auto* bytes =
            static_cast<u8*>(checked(mmap(nullptr, CHUNK, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), "chunk"));
        make(bytes);
        munmap(bytes, CHUNK);
    }
    ~Chunk() { close(fd); }

    int fd;
};

CacheMemory::CacheMemory(size_t size, u64 seed) : seed_(seed)
{
    if (size % CHUNK != 0)
        throw std::invalid_argument("cache memory comes in whole chunks");
    void* start = checked(mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0),
                          "cannot reserve cache memory");
    bytes_ = {static_cast<u8*>(start), size};
    scramble();
}

CacheMemory::~CacheMemory()
{
    munmap(bytes_.data(), bytes_.size());
}

// Garbage has the key (seed, ~seed), which no fill can ask for with the same chunk twice.
const CacheMemory::Chunk& CacheMemory::chunk_of(u64 low, u64 high)
{
    auto& place = chunks_[{low, high}];
    if (!place) {
        place = std::make_unique<Chunk>([&](u8* bytes) {
            if (low == seed_ && high == ~seed_) {
                Random random(seed_ | 1);
                for (size_t at = 0; at < CHUNK; at += sizeof(u64)) {
                    const u64 word = random.next() | 1; // never a zero word
                    std::memcpy(bytes + at, &word, sizeof(word));
                }
            } else {
                for (size_t at = 0; at < CHUNK; at += 2 * sizeof(u64)) {
                    std::memcpy(bytes + at, &low, sizeof(low));
                    std::memcpy(bytes + at + sizeof(low), &high, sizeof(high));
                }
            }
        });
    }
    return *place;
}

void CacheMemory::map_chunk(size_t chunk, const Chunk* backing)
{
    void* at = bytes_.data() + chunk * CHUNK;
    constexpr int PROTECTION = PROT_READ | PROT_WRITE;
    if (backing)
        checked(mmap(at, CHUNK, PROTECTION, MAP_PRIVATE | MAP_FIXED, backing->fd, 0), "cannot map cache memory");
    else
        checked(mmap(at, CHUNK, PROTECTION, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0),
                "cannot map cache memory");
}

void CacheMemory::fill(size_t offset, size_t size, u64 low, u64 high)
{
    if (offset > bytes_.size() || size > bytes_.size() - offset)
        throw std::out_of_range("a fill beyond the cache memory");
    const size_t end = offset + size;
    auto store = [&](size_t from, size_t to) {
        for (size_t at = from; at < to; at++) {
            const size_t in_unit = at % 16;
            const u64 word = in_unit < 8 ? low : high;
            bytes_[at] = static_cast<u8>(word >> (8 * (in_unit % 8)));
        }
    };
    size_t first_whole = (offset + CHUNK - 1) / CHUNK * CHUNK;
    if (first_whole >= end) {
        store(offset, end);
        return;
    }
    store(offset, first_whole);
    const Chunk* backing = low == 0 && high == 0 ? nullptr : &chunk_of(low, high);
    size_t at = first_whole;
    for (; at + CHUNK <= end; at += CHUNK)
        map_chunk(at / CHUNK, backing);
    store(at, end);
}

void CacheMemory::scramble()
{
    const Chunk& garbage = chunk_of(seed_, ~seed_);
    for (size_t chunk = 0; chunk < bytes_.size() / CHUNK; chunk++)
        map_chunk(chunk, &garbage);
}

void CacheMemory::copy_from(const CacheMemory& image)
{
    if (image.bytes_.size() != bytes_.size())
        throw std::invalid_argument("a cache memory image of another size");
    const Chunk& garbage = chunk_of(seed_, ~seed_);
    auto* pattern =
        static_cast<const u8*>(checked(mmap(nullptr, CHUNK, PROT_READ, MAP_SHARED, garbage.fd, 0), "chunk"));
    for (size_t chunk = 0; chunk < bytes_.size() / CHUNK; chunk++) {
        const u8* from = image.bytes_.data() + chunk * CHUNK;
        if (all_zero(from, CHUNK)) {
            map_chunk(chunk, nullptr);
            continue;
        }
        map_chunk(chunk, &garbage);
        for (size_t page = 0; page < CHUNK; page += PAGE) {
            if (std::memcmp(from + page, pattern + page, PAGE) != 0)
                std::memcpy(bytes_.data() + chunk * CHUNK + page, from + page, PAGE);
        }
    }
    munmap(const_cast<u8*>(pattern), CHUNK);
}

} // namespace sim
