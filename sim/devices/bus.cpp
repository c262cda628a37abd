// A two-level page table, so that translating an address costs the same whatever is attached.
#include "sim/devices/bus.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sim {
namespace {

// Visits each page the range touches, even partly, by the address at which the page begins. With 4
// KiB pages, 0x1000 bytes at 0x1800 touch two: 0x1000 and 0x2000.
template <typename Visit>
void for_each_page(bus_address address, size_t size, Visit visit)
{
    for (bus_address page = address - address % PAGE_SIZE; page < address + size; page += PAGE_SIZE)
        visit(page);
}

[[noreturn]] void refuse_dma(bus_address address)
{
    std::ostringstream text;
    text << "DMA to unmapped memory at 0x" << std::hex << address;
    throw std::runtime_error(text.str());
}

// Copies with stores that bypass the processor's caches, so that the destination is not read into them first; a
// fence makes the bytes visible to whatever looks next, as a plain copy's are.
void copy_past_caches(u8* to, const u8* from, size_t size)
{
#if !defined(__SSE2__)
    std::memcpy(to, from, size);
#else
    constexpr size_t VECTOR = sizeof(__m128i);
    // Streaming stores need a destination aligned to 16 bytes, so a plain copy covers what comes
    // before. A destination 5 past a boundary gives 11 bytes; the outer remainder turns 16 into 0
    // when it is already aligned.
    const size_t head = std::min(size, (VECTOR - reinterpret_cast<uintptr_t>(to) % VECTOR) % VECTOR);
    std::memcpy(to, from, head);
    size_t done = head;
    // Streams whole groups of 64 bytes. With 200 bytes and a head of 11, `done` goes 11, 75, 139,
    // and the last 61 bytes are left to the plain copy below.
    for (; done + 4 * VECTOR <= size; done += 4 * VECTOR) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + VECTOR));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 2 * VECTOR));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 3 * VECTOR));
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + done), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + done + VECTOR), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + done + 2 * VECTOR), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + done + 3 * VECTOR), d);
    }
    // Streaming stores are weakly ordered: without the fence, a later store that announces the
    // data could be seen before the data.
    _mm_sfence();
    std::memcpy(to + done, from + done, size - done);
#endif
}

} // namespace

void Bus::attach(bus_address address, std::span<u8> memory)
{
    // Storing a page anew also sets its openings to zero. The first page's pointer may lie before
    // the memory's start, by the offset of `address` in its page, so it is computed as an integer.
    for_each_page(address, memory.size(), [&](bus_address page) {
        auto& table = tables_.at(page / PAGE_SIZE / PAGES_PER_TABLE);
        if (!table)
            table = std::make_unique<Table>();
        *find(page) = {reinterpret_cast<u8*>(reinterpret_cast<uintptr_t>(memory.data()) + (page - address))};
    });
}

void Bus::detach(bus_address address, size_t size)
{
    // `find` is not checked for null here, so the range must have been attached. The openings go
    // with the memory.
    for_each_page(address, size, [&](bus_address page) { *find(page) = {}; });
}

bool Bus::is_vacant(bus_address address, size_t size) const
{
    bool vacant = true;
    for_each_page(address, size, [&](bus_address page) { vacant = vacant && !pointer_to(page); });
    return vacant;
}

void Bus::open_for_dma(bus_address address, size_t size)
{
    // Two buffers may share a page: opened for both it counts 2, and closing one leaves it open
    // for the other.
    for_each_page(address, size, [&](bus_address page) { find(page)->openings++; });
}

void Bus::close_for_dma(bus_address address, size_t size)
{
    // The count is unsigned, so each close must match an earlier open of the same pages.
    for_each_page(address, size, [&](bus_address page) { find(page)->openings--; });
}

u8* Bus::pointer_to(bus_address address) const
{
    const Page* page = find(address);
    // Ignores the openings. The pointer holds to the end of its page, as the next page may lie
    // elsewhere in the host.
    return page && page->memory ? page->memory + address % PAGE_SIZE : nullptr;
}

void Bus::read(bus_address address, std::span<u8> to) const
{
    for (size_t done = 0; done < to.size();) {
        // `dma_run` throws rather than return an empty run, so each round advances. A refusal
        // midway leaves the earlier runs already copied.
        std::span<u8> run = dma_run(address + done, to.size() - done);
        std::memcpy(&to[done], run.data(), run.size());
        done += run.size();
    }
}

void Bus::read_into_device(bus_address address, std::span<u8> to) const
{
    for (size_t done = 0; done < to.size();) {
        std::span<u8> run = dma_run(address + done, to.size() - done);
        copy_past_caches(&to[done], run.data(), run.size());
        done += run.size();
    }
}

void Bus::write(bus_address address, std::span<const u8> from) const
{
    for (size_t done = 0; done < from.size();) {
        std::span<u8> run = dma_run(address + done, from.size() - done);
        std::memcpy(run.data(), &from[done], run.size());
        done += run.size();
    }
}

u32 Bus::read_word(bus_address address) const
{
    std::span<u8> run = dma_run(address, sizeof(u32));
    // The run is short when the word crosses into a page that does not adjoin it in the host.
    // `atomic_ref` needs an aligned object, which the bus address shows because memory has the
    // same offset in its page on both sides.
    if (run.size() < sizeof(u32) || address % alignof(u32) != 0)
        throw std::logic_error("a word read that is not one aligned word");
    return std::atomic_ref<u32>(*reinterpret_cast<u32*>(run.data())).load();
}

void Bus::read_words(bus_address address, std::span<u32> into) const
{
    const size_t size = into.size_bytes();
    std::span<u8> run = dma_run(address, size);
    // A range in several pieces is translated word by word; a misaligned one also comes here, and
    // `read_word` throws for it. Each word is read indivisibly, not the list as a whole.
    if (run.size() < size || address % alignof(u32) != 0) {
        for (size_t index = 0; index < into.size(); index++)
            into[index] = read_word(address + index * sizeof(u32));
        return;
    }
    for (size_t index = 0; index < into.size(); index++)
        into[index] = std::atomic_ref<u32>(*reinterpret_cast<u32*>(run.data() + index * sizeof(u32))).load();
}

void Bus::write_word64(bus_address address, u64 value) const
{
    std::span<u8> run = dma_run(address, sizeof(u64));
    if (run.size() < sizeof(u64) || address % alignof(u64) != 0)
        throw std::logic_error("a word write that is not one aligned word");
    std::atomic_ref<u64>(*reinterpret_cast<u64*>(run.data())).store(value);
}

Bus::Page* Bus::find(bus_address address) const
{
    if (address >= SIZE)
        return nullptr;
    // Page number 10000 is entry 1808 of table 2. A page never attached in an existing table gives
    // an entry with null memory, not a null result.
    Table* table = tables_[address / PAGE_SIZE / PAGES_PER_TABLE].get();
    return table ? &(*table)[address / PAGE_SIZE % PAGES_PER_TABLE] : nullptr;
}

std::span<u8> Bus::open_run(bus_address address, size_t size) const
{
    const Page* page = find(address);
    if (!page || page->openings == 0 || size == 0)
        return {};
    return dma_run(address, size);
}

// As much of the range as lies in one piece in the host's memory.
std::span<u8> Bus::dma_run(bus_address address, size_t size) const
{
    const Page* page = find(address);
    if (!page || page->openings == 0)
        refuse_dma(address);
    u8* start = page->memory + address % PAGE_SIZE;
    size_t length = PAGE_SIZE - address % PAGE_SIZE;
    // Grows the run while the next page is open and follows directly in the host. With 4 KiB
    // pages, 0x1200 bytes at 0x1F00 start with 0x100, then 0x1100; if the third page lies
    // elsewhere, the run ends there.
    while (length < size && (page = find(address + length)) && page->openings > 0 && page->memory == start + length)
        length += PAGE_SIZE;
    return {start, std::min(length, size)};
}

} // namespace sim
