// The cache adapter's memory: 512 MiB that cost the host only what differs from a few repeated chunks.
//
// Memory that comes up without its contents holds garbage, never zeros: every chunk maps the same seeded bytes, copied
// only where written. A fill of whole chunks with one 128-bit pattern maps a chunk of that pattern in the same way, and
// zeros map nothing at all, so that filling, checking and clearing all of it stays cheap.
#pragma once

#include "platform/types.h"

#include <map>
#include <memory>
#include <span>

namespace sim {

class CacheMemory {
public:
    static constexpr size_t CHUNK = size_t{2} << 20;

    // Garbage from the seed. Throws std::system_error.
    CacheMemory(size_t size, u64 seed);
    ~CacheMemory();
    CacheMemory(const CacheMemory&) = delete;
    CacheMemory& operator=(const CacheMemory&) = delete;

    std::span<u8> bytes() const { return bytes_; }

    // Both keep to the memory; a range need not be whole chunks.
    void fill(size_t offset, size_t size, u64 low, u64 high);
    void zero(size_t offset, size_t size) { fill(offset, size, 0, 0); }
    // Garbage where it was lost, as at a power-up that restored nothing.
    void scramble();
    // Makes this memory hold what `image` holds, the same size, touching only what differs from garbage.
    void copy_from(const CacheMemory& image);

private:
    struct Chunk;
    const Chunk& chunk_of(u64 low, u64 high);
    void map_chunk(size_t chunk, const Chunk* backing);

    std::span<u8> bytes_;
    u64 seed_;
    std::map<std::pair<u64, u64>, std::unique_ptr<Chunk>> chunks_; // by pattern; garbage under the seed
};

} // namespace sim
