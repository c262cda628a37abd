// The cache adapter's memory: 512 MiB that cost the host only what was written piecemeal.
//
// The memory is described by extents: garbage of the seed (what memory holds that lost its contents: never zeros, the
// same 2 MiB over and over), a repeated 128-bit pattern, or the engine's LFSR sequence from a state. A fill of a range
// only changes the description; a check against a pattern or a sequence compares descriptions where it can. The bytes
// that a description stands for are made, a unit at a time, only when something reaches them piecemeal: a read or write
// through `bytes()` (the processor's window, a device's DMA, a test) touches a unit that is kept inaccessible until
// then, and the fault puts the unit's bytes in place before the access goes on. Whoever reads, by whichever road, sees
// exactly the bytes that a plain memory would hold.
//
// Invariant: a unit is either made (its pages hold its bytes, readable and writable) or described (its pages are
// inaccessible, and the extents that cover it say what it holds). The lock guards both, and nothing that holds it
// touches a described unit's pages.
#pragma once

#include "platform/types.h"

#include <atomic>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace sim {

class CacheMemory {
public:
    static constexpr size_t CHUNK = size_t{2} << 20; // garbage repeats after this many bytes
    static constexpr size_t UNIT = CHUNK;            // made at once, on one large page where the host has them

    // What a range holds, as a description.
    struct Content {
        enum class Kind : u8 {
            Garbage,
            Pattern, // `low`, `high` from `origin` on, 16 bytes a unit
            Lfsr,    // the engine's sequence, whose state at `origin` is (`low`, `high`); complemented when inverted
        };
        Kind kind = Kind::Garbage;
        bool inverted = false;
        s64 origin = 0; // an offset in the memory, at or before the range it describes; may lie before the memory
        u64 low = 0;
        u64 high = 0;

        static Content pattern(u64 low, u64 high, s64 origin) { return {Kind::Pattern, false, origin, low, high}; }
        static Content lfsr(u64 low, u64 high, bool inverted, s64 origin)
        {
            return {Kind::Lfsr, inverted, origin, low, high};
        }
        // The bytes of a pattern or sequence from offset `at` on; not for garbage.
        void render(s64 at, std::span<u8> into) const;
    };

    // Garbage from the seed. Throws std::system_error.
    CacheMemory(size_t size, u64 seed);
    ~CacheMemory();
    CacheMemory(const CacheMemory&) = delete;
    CacheMemory& operator=(const CacheMemory&) = delete;

    // A unit's bytes are made when first touched.
    std::span<u8> bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }

    // These keep to the memory and make no unit but those that a write reaches in part. Throw std::out_of_range.
    void read(size_t offset, std::span<u8> into) const;
    void write(size_t offset, std::span<const u8> from);
    // As `write`, with the bytes put in place by `fill`, which is given the range's bytes a piece at a time, in order,
    // and must set every byte of each piece. It runs with the lock held, and so must not reach this memory.
    void write_in_place(size_t offset, size_t size, const std::function<void(std::span<u8>)>& fill);
    // The bytes that `read` would give, handed to `use` a piece at a time, in order, and made nowhere: a made unit's
    // where they lie, a described unit's rendered into `room`, at most its size at a time. `use` runs with the lock
    // held, and so must not reach this memory; nor may `room` lie in it.
    void read_in_place(size_t offset, size_t size, std::span<u8> room,
                       const std::function<void(std::span<const u8>)>& use) const;
    void describe(size_t offset, size_t size, const Content& content);
    // Whether every byte of the range is what the content says.
    bool holds(size_t offset, size_t size, const Content& content) const;

    // A pattern whose units start at offset 0 of the memory.
    void fill(size_t offset, size_t size, u64 low, u64 high) { describe(offset, size, Content::pattern(low, high, 0)); }
    void zero(size_t offset, size_t size) { fill(offset, size, 0, 0); }
    // Garbage everywhere, as at a power-up that restored nothing.
    void scramble();
    // Makes this memory hold what `image` holds, the same size.
    void copy_from(const CacheMemory& image);

    // How many units are made now; the rest cost the host nothing.
    size_t units_made() const;

    // Called for a fault at `address`: false when it is not a described unit of a memory.
    static bool make_on_fault(const void* address);

private:
    class Guard;

    size_t units() const { return bytes_.size() / UNIT; }
    void check_range(size_t offset, size_t size) const;
    // Both with the lock held.
    void render(size_t offset, std::span<u8> into) const; // from the extents alone
    void make(size_t unit, const u8* from = nullptr);     // from the extents, or a copy of `from`
    void forget(size_t first_unit, size_t count);
    bool extents_hold(size_t offset, size_t size, const Content& content) const;
    bool bytes_hold(const u8* bytes, size_t offset, size_t size, const Content& content) const;
    void set_extent(size_t offset, size_t size, const Content& content);
    bool fault(const void* address);

    std::span<u8> bytes_;
    std::vector<u64> garbage_;          // one chunk's worth
    std::map<size_t, Content> extents_; // each reaches to the next; they cover the memory
    std::vector<u8> made_;              // a flag per unit
    mutable std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
};

} // namespace sim
