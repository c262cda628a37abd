/*
 * Keeps a large memory as a map of extents that say what each range contains, and gives a 2 MiB
 * unit real pages only once its bytes are needed. A touch of an inaccessible unit raises SIGSEGV;
 * the handler searches a global table for the memory that owns the address, which renders the unit
 * from its extents and moves it into place, and the access runs again. The other methods take the
 * same spin lock and use a made unit's pages or a described unit's extents. A new description
 * enters the extents first, because the pages are then dropped or rewritten to match it.
 */
#include "sim/devices/cache_memory.h"

#include "sim/devices/random.h"
#include "wire/cache_adapter.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <signal.h>
#include <stdexcept>
#include <sys/mman.h>
#include <system_error>

namespace sim {
namespace {

constexpr size_t STREAM_UNIT = 16;

void* checked(void* start, const char* what)
{
    // mmap reports failure as MAP_FAILED, which is not nullptr, and leaves the reason in errno.
    if (start == MAP_FAILED)
        throw std::system_error(errno, std::generic_category(), what);
    return start;
}

// An anonymous mapping of `size` bytes that starts on a unit's boundary, so that each unit can lie on one large page;
// nullptr when the host refuses. Safe in a fault handler.
void* reserve_aligned(size_t size, int protection, int flags)
{
    constexpr size_t ALIGNMENT = CacheMemory::UNIT;
    // One unit more than asked for leaves room to move the start up to a boundary. With a start of
    // 0x301000 the aligned address is 0x400000: 0xff000 bytes are given back in front and 0x101000
    // behind, together the extra 2 MiB.
    void* wide = mmap(nullptr, size + ALIGNMENT, protection, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
    if (wide == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(wide);
    const uintptr_t aligned = (start + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
    if (aligned != start)
        munmap(wide, aligned - start);
    if (const size_t tail = start + ALIGNMENT - aligned; tail != 0)
        munmap(reinterpret_cast<void*>(aligned + size), tail);
    return reinterpret_cast<void*>(aligned);
}

s64 modulo_16(s64 value)
{
    // The remainder of a negative value is negative in C++, hence the second step: -3 gives -3,
    // then 13. Origins before the memory's start make such values possible.
    return ((value % 16) + 16) % 16;
}

// The sequence's step is linear over GF(2), so any number of steps is a product of these powers of its matrix: power k
// holds, for each bit of the state, what 2^k steps make of that bit alone.
class Jumps {
public:
    // `ahead` uses the position of each set bit of its step count as a power, so the count must
    // stay below 2^48. One step covers 16 bytes, which makes that a distance of 2^52 bytes.
    static constexpr int POWERS = 48;

    Jumps()
    {
        for (int bit = 0; bit < 128; bit++)
            columns_[0][bit] = lfsr_step(bit_state(bit));
        // Applying power k - 1 twice takes 2^(k-1) + 2^(k-1) = 2^k steps. Each row is built from
        // the one before it, so the rows must be filled in ascending order.
        for (int power = 1; power < POWERS; power++) {
            for (int bit = 0; bit < 128; bit++)
                columns_[power][bit] = apply(power - 1, apply(power - 1, bit_state(bit)));
        }
    }

    lfsr_state ahead(lfsr_state state, u64 steps) const
    {
        // The set bits of `steps` choose the powers: 5 is binary 101, so powers 0 and 2 are
        // applied, for 1 + 4 steps. Zero steps return the state unchanged.
        for (int power = 0; steps != 0; power++, steps >>= 1) {
            if (steps & 1)
                state = apply(power, state);
        }
        return state;
    }

private:
    static lfsr_state bit_state(int bit)
    {
        return bit < 64 ? lfsr_state{u64{1} << bit, 0} : lfsr_state{0, u64{1} << (bit - 64)};
    }

    lfsr_state apply(int power, lfsr_state state) const
    {
        // By linearity the result is the XOR of the columns that belong to the bits set in the
        // state, 0 to 63 for `low` and 64 to 127 for `high`. A zero state has no such bits and
        // stays zero, which `normal` relies on.
        lfsr_state result{0, 0};
        const auto& columns = columns_[power];
        for (int bit = 0; bit < 64; bit++) {
            if ((state.low >> bit) & 1) {
                result.low ^= columns[bit].low;
                result.high ^= columns[bit].high;
            }
            if ((state.high >> bit) & 1) {
                result.low ^= columns[64 + bit].low;
                result.high ^= columns[64 + bit].high;
            }
        }
        return result;
    }

    std::array<std::array<lfsr_state, 128>, POWERS> columns_{};
};

const Jumps& jumps()
{
    // Built once, on the first call. The constructor of a memory makes that call, so the table
    // already exists when the fault handler has to render a sequence.
    static const Jumps table;
    return table;
}

using Kind = CacheMemory::Content::Kind;

// A sequence that stays zero is the zero pattern, and its complement all ones: one content, one description.
CacheMemory::Content normal(CacheMemory::Content content)
{
    if (content.kind == Kind::Lfsr && content.low == 0 && content.high == 0)
        content = CacheMemory::Content::pattern(content.inverted ? ~u64{0} : 0, content.inverted ? ~u64{0} : 0,
                                                content.origin);
    // A pattern repeats every 16 bytes, so only its origin's remainder matters: origins 35 and 3
    // describe the same bytes. Reducing them lets `same` recognise equal neighbours.
    if (content.kind == Kind::Pattern)
        content.origin = modulo_16(content.origin);
    // Garbage depends on the offset alone, so its other fields are reset and cannot keep two
    // garbage extents apart.
    if (content.kind == Kind::Garbage)
        content = {};
    return content;
}

bool same(const CacheMemory::Content& a, const CacheMemory::Content& b)
{
    // Compares fields, not bytes, so both sides should have gone through `normal`. Two sequences
    // described from different origins count as different even where their bytes agree; they then
    // merely stay two extents.
    return a.kind == b.kind && a.inverted == b.inverted && a.origin == b.origin && a.low == b.low && a.high == b.high;
}

// Every memory, so that a fault finds its own; a memory takes a place for its lifetime.
constexpr size_t MOST_MEMORIES = 32;
// The handler reads this table without any lock, hence the atomic pointers. A null entry is a free
// place.
std::array<std::atomic<CacheMemory*>, MOST_MEMORIES> memories{};
struct sigaction previous_action {};

void on_fault(int signal, siginfo_t* info, void* context)
{
    // Returning from the handler runs the faulting instruction again, this time with the unit's
    // pages in place.
    if (CacheMemory::make_on_fault(info->si_addr))
        return;
    // Not ours: as though this handler had never been there.
    if (previous_action.sa_flags & SA_SIGINFO) {
        previous_action.sa_sigaction(signal, info, context);
    } else if (previous_action.sa_handler != SIG_IGN && previous_action.sa_handler != SIG_DFL) {
        previous_action.sa_handler(signal);
    } else {
        // An ignored SIGSEGV ends up here as well: returning without a change would repeat the
        // same fault forever.
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigaction(signal, &plain, nullptr); // the access runs again, and the default action ends the process
    }
}

void install_fault_handler()
{
    static std::once_flag once;
    // If sigaction fails, the exception leaves the flag unset, and the next memory constructed
    // tries again. Installing the handler twice would make it its own `previous_action`, and a
    // foreign fault would then recurse.
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_fault;
        // SA_SIGINFO supplies the fault's address. Without SA_NODEFER, SIGSEGV stays blocked while
        // the handler runs, so a fault inside `make` ends the process instead of nesting.
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGSEGV, &action, &previous_action) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot catch faults of the cache memory");
    });
}

} // namespace

void CacheMemory::Content::render(s64 at, std::span<u8> into) const
{
    if (kind == Kind::Pattern) {
        u8 unit[2 * STREAM_UNIT];
        std::memcpy(unit, &low, sizeof(low));
        std::memcpy(unit + 8, &high, sizeof(high));
        std::memcpy(unit + STREAM_UNIT, unit, STREAM_UNIT);
        // Only the first copy starts inside the 16 bytes; the later ones begin at phase 0. With
        // `at` - `origin` = 37 the phase is 5, and the first copy takes at most 11 bytes.
        const size_t phase = modulo_16(at - origin);
        for (size_t done = 0; done < into.size();) {
            const size_t take = std::min(STREAM_UNIT - (done == 0 ? phase : 0), into.size() - done);
            std::memcpy(into.data() + done, unit + (done == 0 ? phase : 0), take);
            done += take;
        }
        return;
    }
    // `at` must not lie before `origin`: the difference is taken as unsigned, and the sequence is
    // only run forwards. A distance of 37 means 2 steps ahead and 5 bytes into that state.
    const u64 position = static_cast<u64>(at - origin);
    lfsr_state state = jumps().ahead({low, high}, position / STREAM_UNIT);
    size_t phase = position % STREAM_UNIT;
    for (size_t done = 0; done < into.size();) {
        u64 words[2] = {state.low, state.high};
        // The complement is applied to a copy. The state itself must stay as it is, since the next
        // step is computed from it.
        if (inverted) {
            words[0] = ~words[0];
            words[1] = ~words[1];
        }
        const size_t take = std::min(STREAM_UNIT - phase, into.size() - done);
        std::memcpy(into.data() + done, reinterpret_cast<const u8*>(words) + phase, take);
        done += take;
        phase = 0;
        state = lfsr_step(state);
    }
}

// The lock: a spin, since the fault handler takes it too.
class CacheMemory::Guard {
public:
    explicit Guard(const CacheMemory& memory) : flag_(memory.lock_)
    {
        // Acquire here pairs with release in the destructor, so the next holder sees the flags,
        // extents and pages that the last one left. The lock is not recursive: a thread that holds
        // it and touches a described unit of the same memory would spin in the fault handler
        // forever.
        while (flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Guard() { flag_.clear(std::memory_order_release); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    std::atomic_flag& flag_;
};

CacheMemory::CacheMemory(size_t size, u64 seed) : garbage_(CHUNK / sizeof(u64)), made_(size / UNIT)
{
    if (size % CHUNK != 0 || size == 0)
        throw std::invalid_argument("cache memory comes in whole chunks");
    // Table and handler come before the mapping, since any touch of the inaccessible pages depends
    // on both.
    jumps();
    install_fault_handler();
    Random random(seed | 1);
    for (u64& word : garbage_)
        word = random.next() | 1; // never a zero word
    // PROT_NONE makes the first access to each unit fault, and MAP_NORESERVE keeps the untouched
    // range from being charged as swap space.
    bytes_ = {static_cast<u8*>(reserve_aligned(size, PROT_NONE, MAP_NORESERVE)), size};
    if (bytes_.data() == nullptr)
        throw std::system_error(errno, std::generic_category(), "cannot reserve cache memory");
    void* start = bytes_.data();
    // The extent at offset 0 must exist from the start: lookups step back from `upper_bound` and
    // rely on finding an entry there.
    extents_[0] = Content{};
    for (auto& place : memories) {
        CacheMemory* empty = nullptr;
        // Entering the table comes last, because from then on the handler may call `fault` on this
        // object.
        if (place.compare_exchange_strong(empty, this))
            return;
    }
    // The destructor does not run for a constructor that throws, so the mapping is released by
    // hand.
    munmap(start, size);
    throw std::runtime_error("too many cache memories at once");
}

CacheMemory::~CacheMemory()
{
    for (auto& place : memories) {
        CacheMemory* self = this;
        // Leaves the table before unmapping, so that a later fault at these addresses is no longer
        // taken for this memory's. The exchange changes only the place that holds this object.
        place.compare_exchange_strong(self, nullptr);
    }
    munmap(bytes_.data(), bytes_.size());
}

bool CacheMemory::make_on_fault(const void* address)
{
    for (auto& place : memories) {
        CacheMemory* memory = place.load(std::memory_order_acquire);
        if (memory && memory->fault(address))
            return true;
    }
    return false;
}

bool CacheMemory::fault(const void* address)
{
    const auto at = reinterpret_cast<uintptr_t>(address);
    const auto start = reinterpret_cast<uintptr_t>(bytes_.data());
    // Checked before the lock is taken, so a fault that belongs elsewhere does not wait for this
    // memory. Subtracting `start` avoids forming an end address.
    if (at < start || at - start >= bytes_.size())
        return false;
    Guard guard(*this);
    const size_t unit = (at - start) / UNIT;
    if (!made_[unit])
        make(unit);
    return true; // made meanwhile by another: the access runs again
}

void CacheMemory::check_range(size_t offset, size_t size) const
{
    // Written as a subtraction because `offset + size` could wrap around and pass. An empty range
    // right at the end is allowed.
    if (offset > bytes_.size() || size > bytes_.size() - offset)
        throw std::out_of_range("an access beyond the cache memory");
}

void CacheMemory::render(size_t offset, std::span<u8> into) const
{
    // Finds the extent that covers `offset`, the last one that starts at or before it. With
    // extents at 0, 4096 and 8192, rendering 200 bytes from 4000 takes 96 from the first and 104
    // from the second.
    auto extent = std::prev(extents_.upper_bound(offset));
    for (size_t done = 0; done < into.size(); extent++) {
        const size_t at = offset + done;
        const size_t end = std::next(extent) == extents_.end() ? bytes_.size() : std::next(extent)->first;
        const size_t take = std::min(end - at, into.size() - done);
        const Content& content = extent->second;
        if (content.kind == Kind::Garbage) {
            const auto* garbage = reinterpret_cast<const u8*>(garbage_.data());
            for (size_t piece = 0; piece < take;) {
                // Garbage is placed by its offset in the memory, not by its extent's start, so
                // splitting an extent leaves its bytes unchanged.
                const size_t in_chunk = (at + piece) % CHUNK;
                const size_t length = std::min(CHUNK - in_chunk, take - piece);
                std::memcpy(into.data() + done + piece, garbage + in_chunk, length);
                piece += length;
            }
        } else {
            content.render(static_cast<s64>(at), into.subspan(done, take));
        }
        done += take;
    }
}

// The unit's bytes are put together apart and then moved into place in one step, so that an access from another
// thread either faults or finds them whole.
void CacheMemory::make(size_t unit, const u8* from)
{
    void* apart = reserve_aligned(UNIT, PROT_READ | PROT_WRITE, 0);
    if (apart == nullptr)
        abort(); // in a fault handler: nothing better is left
    // One large page where the host has them: a random access then costs no walk through the host's page tables.
    (void)madvise(apart, UNIT, MADV_HUGEPAGE);
    auto* bytes = static_cast<u8*>(apart);
    // `from` replaces the rendering when another memory's unit is copied. Either way the bytes go
    // to the separate mapping, so nothing here touches the inaccessible pages.
    if (from)
        std::memcpy(bytes, from, UNIT);
    else
        render(unit * UNIT, {bytes, UNIT});
    // MREMAP_FIXED replaces the inaccessible pages at the target, and `apart` is no longer mapped
    // at its old address, so there is nothing to unmap.
    if (mremap(apart, UNIT, UNIT, MREMAP_MAYMOVE | MREMAP_FIXED, bytes_.data() + unit * UNIT) == MAP_FAILED)
        abort();
    made_[unit] = 1;
}

void CacheMemory::forget(size_t first_unit, size_t count)
{
    // mmap refuses a length of zero.
    if (count == 0)
        return;
    // Mapping over the units drops their pages and makes them inaccessible again in one call. The
    // old bytes are gone, so the extents must say what the units hold before the lock is released.
    checked(mmap(bytes_.data() + first_unit * UNIT, count * UNIT, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0),
            "cannot map cache memory");
    std::fill_n(made_.begin() + static_cast<std::ptrdiff_t>(first_unit), count, 0);
}

void CacheMemory::set_extent(size_t offset, size_t size, const Content& content)
{
    const size_t end = offset + size;
    // The extent that reaches past the end goes on after it.
    auto after = std::prev(extents_.upper_bound(end));
    // With one extent A at 0, placing B on 4096 to 8192 first adds A again at 8192. This must
    // precede the erase, which may remove the extent that A is copied from.
    if (end < bytes_.size() && after->first != end)
        extents_[end] = after->second;
    extents_.erase(extents_.lower_bound(offset), extents_.lower_bound(end));
    auto placed = extents_.insert_or_assign(offset, content).first;
    // Neighbours that say the same become one.
    if (auto next = std::next(placed); next != extents_.end() && same(next->second, content))
        extents_.erase(next);
    // The previous extent then simply reaches further. Placing A again on 4096 to 8192 removes the
    // entries at 8192 and 4096 and leaves the single one at 0.
    if (placed != extents_.begin() && same(std::prev(placed)->second, content))
        extents_.erase(placed);
}

void CacheMemory::read(size_t offset, std::span<u8> into) const
{
    check_range(offset, into.size());
    Guard guard(*this);
    for (size_t done = 0; done < into.size();) {
        const size_t at = offset + done;
        // Each piece ends at a unit's boundary at the latest, because made and described units may
        // alternate.
        const size_t take = std::min(UNIT - at % UNIT, into.size() - done);
        if (made_[at / UNIT])
            std::memcpy(into.data() + done, bytes_.data() + at, take);
        else
            render(at, into.subspan(done, take));
        done += take;
    }
}

void CacheMemory::write(size_t offset, std::span<const u8> from)
{
    check_range(offset, from.size());
    Guard guard(*this);
    for (size_t done = 0; done < from.size();) {
        const size_t at = offset + done;
        const size_t take = std::min(UNIT - at % UNIT, from.size() - done);
        // The whole unit is made even if the write covers only part of it, since a made unit's
        // pages must hold all its bytes.
        if (!made_[at / UNIT])
            make(at / UNIT);
        std::memcpy(bytes_.data() + at, from.data() + done, take);
        done += take;
    }
}

void CacheMemory::write_in_place(size_t offset, size_t size, const std::function<void(std::span<u8>)>& fill)
{
    check_range(offset, size);
    Guard guard(*this);
    for (size_t done = 0; done < size;) {
        const size_t at = offset + done;
        const size_t take = std::min(UNIT - at % UNIT, size - done);
        if (!made_[at / UNIT])
            make(at / UNIT);
        fill(bytes_.subspan(at, take));
        done += take;
    }
}

void CacheMemory::read_in_place(size_t offset, size_t size, std::span<u8> room,
                                const std::function<void(std::span<const u8>)>& use) const
{
    check_range(offset, size);
    // With no room, `take` would be 0 for a described unit and the loop would not advance.
    if (size != 0 && room.empty())
        throw std::invalid_argument("a read in place without room to render");
    Guard guard(*this);
    for (size_t done = 0; done < size;) {
        const size_t at = offset + done;
        size_t take = std::min(UNIT - at % UNIT, size - done);
        if (made_[at / UNIT]) {
            use(bytes_.subspan(at, take));
        } else {
            take = std::min(take, room.size());
            render(at, room.first(take));
            use(room.first(take));
        }
        done += take;
    }
}

void CacheMemory::describe(size_t offset, size_t size, const Content& given)
{
    check_range(offset, size);
    if (size == 0)
        return;
    const Content content = normal(given);
    Guard guard(*this);
    // Must come before the pages are dealt with: dropped units are later rendered from these
    // extents, and `in_part` renders from them right away.
    set_extent(offset, size, content);
    // Units wholly inside are described now; a unit reached in part keeps its bytes, and takes the content's.
    const size_t first_whole = (offset + UNIT - 1) / UNIT;
    // Rounds down where the first unit rounds up. For 1 MiB to 5 MiB the whole units run from 1 up
    // to 2, so unit 1 is dropped, and the parts 1 to 2 MiB and 4 to 5 MiB are rewritten if their
    // units are made.
    const size_t end_whole = (offset + size) / UNIT;
    if (first_whole < end_whole)
        forget(first_whole, end_whole - first_whole);
    auto in_part = [&](size_t from, size_t to) {
        // The test for an empty part comes first, because at the memory's end `from / UNIT` would
        // index past the flags. A described unit needs nothing more, as the extents already cover
        // it.
        if (from < to && made_[from / UNIT]) {
            std::vector<u8> bytes(to - from);
            render(from, bytes);
            std::memcpy(bytes_.data() + from, bytes.data(), bytes.size());
        }
    };
    // No whole unit lies inside, so the range touches one unit or two. From 1 MiB to 3 MiB it is
    // two: 1 to 2 MiB in unit 0, and 2 to 3 MiB in unit 1.
    if (first_whole >= end_whole) {
        in_part(offset, std::min(offset + size, (offset / UNIT + 1) * UNIT));
        if ((offset + size - 1) / UNIT != offset / UNIT)
            in_part((offset + size) / UNIT * UNIT, offset + size);
    } else {
        in_part(offset, first_whole * UNIT);
        in_part(end_whole * UNIT, offset + size);
    }
}

bool CacheMemory::bytes_hold(const u8* bytes, size_t offset, size_t size, const Content& content) const
{
    constexpr size_t PIECE = 4096;
    u8 expected[PIECE];
    for (size_t done = 0; done < size;) {
        const size_t take = std::min(PIECE, size - done);
        content.render(static_cast<s64>(offset + done), {expected, take});
        if (std::memcmp(bytes + done, expected, take) != 0)
            return false;
        done += take;
    }
    return true;
}

// Two descriptions that say the same need no bytes; where they differ, the bytes decide, and differ soon.
bool CacheMemory::extents_hold(size_t offset, size_t size, const Content& content) const
{
    auto extent = std::prev(extents_.upper_bound(offset));
    for (size_t done = 0; done < size; extent++) {
        const size_t at = offset + done;
        const size_t end = std::next(extent) == extents_.end() ? bytes_.size() : std::next(extent)->first;
        const size_t take = std::min(end - at, size - done);
        const Content& here = extent->second;
        // Origins a multiple of 16 apart put the 16-byte steps of both contents on the same
        // offsets; only then can their states be compared directly.
        const bool in_step = here.kind == content.kind && here.inverted == content.inverted &&
                             modulo_16(here.origin - content.origin) == 0;
        bool equal = false;
        if (in_step && here.kind == Kind::Pattern) {
            equal = here.low == content.low && here.high == content.high;
            if (!equal && take >= 2 * STREAM_UNIT) {
                // Both repeat every 16 bytes: the first 16 settle it.
                std::vector<u8> bytes(STREAM_UNIT);
                here.render(static_cast<s64>(at), bytes);
                equal = bytes_hold(bytes.data(), at, STREAM_UNIT, content);
            }
        } else if (in_step && here.kind == Kind::Lfsr) {
            // Both states at the later origin.
            const s64 later = std::max(here.origin, content.origin);
            const lfsr_state mine = jumps().ahead({here.low, here.high}, static_cast<u64>(later - here.origin) / 16);
            const lfsr_state wanted =
                jumps().ahead({content.low, content.high}, static_cast<u64>(later - content.origin) / 16);
            equal = mine.low == wanted.low && mine.high == wanted.high;
        }
        if (!equal) {
            // Garbage, differing kinds and shifted origins are settled here by rendering at most
            // 64 KiB at a time and stopping at the first piece that differs.
            std::vector<u8> bytes(std::min<size_t>(take, 1 << 16));
            for (size_t piece = 0; piece < take;) {
                const size_t length = std::min(bytes.size(), take - piece);
                render(at + piece, {bytes.data(), length});
                if (!bytes_hold(bytes.data(), at + piece, length, content))
                    return false;
                piece += length;
            }
        }
        done += take;
    }
    return true;
}

bool CacheMemory::holds(size_t offset, size_t size, const Content& given) const
{
    check_range(offset, size);
    if (given.kind == Kind::Garbage)
        throw std::invalid_argument("a check against garbage");
    const Content content = normal(given);
    Guard guard(*this);
    for (size_t done = 0; done < size;) {
        // A run of units that are all made, or all described.
        const size_t at = offset + done;
        const bool made = made_[at / UNIT];
        size_t take = std::min(UNIT - at % UNIT, size - done);
        // After the first piece `at + take` lies on a unit's boundary, so each round adds one unit
        // or what is left of the range.
        while (done + take < size && made_[(at + take) / UNIT] == made)
            take += std::min(UNIT, size - done - take);
        const bool equal = made ? bytes_hold(bytes_.data() + at, at, take, content) : extents_hold(at, take, content);
        if (!equal)
            return false;
        done += take;
    }
    return true;
}

void CacheMemory::scramble()
{
    Guard guard(*this);
    forget(0, units());
    extents_.clear();
    extents_[0] = Content{};
}

void CacheMemory::copy_from(const CacheMemory& image)
{
    // Copying from itself is refused too, as the second guard would wait for the lock that the
    // first one holds.
    if (image.bytes_.size() != bytes_.size() || &image == this)
        throw std::invalid_argument("a cache memory image of another size");
    Guard guard(*this);
    Guard image_guard(image);
    forget(0, units());
    extents_ = image.extents_;
    for (size_t unit = 0; unit < units(); unit++) {
        // Only made units are copied byte for byte; the others are covered by the copied extents
        // and cost no pages.
        if (image.made_[unit])
            make(unit, image.bytes_.data() + unit * UNIT);
    }
}

size_t CacheMemory::units_made() const
{
    Guard guard(*this);
    // Counting ones works because `make` stores exactly 1 and `forget` 0.
    return static_cast<size_t>(std::count(made_.begin(), made_.end(), 1));
}

} // namespace sim
