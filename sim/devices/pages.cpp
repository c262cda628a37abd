/*
 * Maps the memory behind a drive: anonymous pages, or a file whose contents change with the
 * mapping. Private pages get shortcuts that work on whole pages: clear hands them back to the
 * kernel instead of writing zeros, and take moves them from one mapping to another without
 * copying. The bytes around those pages are left to ordinary fills, or to the caller.
 */
#include "sim/devices/pages.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

namespace sim {
namespace {

// Private pages start on this boundary, so that two of them at the same offset can trade whole page tables.
constexpr size_t TABLE_SPAN = size_t{2} << 20;

std::span<u8> checked(void* start, size_t size, int error, const std::string& what)
{
    if (start == MAP_FAILED)
        throw std::system_error(error, std::generic_category(), "cannot map " + what);
    return {static_cast<u8*>(start), size};
}

size_t page_size()
{
    static const auto size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

size_t round_up(size_t value, size_t unit)
{
    return (value + unit - 1) / unit * unit;
}

constexpr int PRIVATE_FLAGS = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

// Reserves a little more and gives back what lies outside the boundaries.
void* map_aligned_private(size_t size)
{
    const size_t length = round_up(size, page_size());
    // From a base at 5 MiB, a size of 4 MiB starts at 6 MiB: 1 MiB is given back in front and 1
    // MiB behind.
    void* reserved = mmap(nullptr, length + TABLE_SPAN, PROT_READ | PROT_WRITE, PRIVATE_FLAGS, -1, 0);
    if (reserved == MAP_FAILED)
        return MAP_FAILED;
    const auto base = reinterpret_cast<uintptr_t>(reserved);
    const uintptr_t start = round_up(base, TABLE_SPAN);
    if (start != base)
        munmap(reserved, start - base);
    if (const size_t after = base + TABLE_SPAN - start; after != 0)
        munmap(reinterpret_cast<void*>(start + length), after);
    return reinterpret_cast<void*>(start);
}

} // namespace

Pages::Pages(size_t size, Kind kind) : kind_(kind)
{
    const int protection = kind == Inaccessible ? PROT_NONE : PROT_READ | PROT_WRITE;
    const int sharing = kind == Shared ? MAP_SHARED : MAP_PRIVATE;
    void* start = kind == Private ? map_aligned_private(size)
                                  : mmap(nullptr, size, protection, sharing | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    bytes_ = checked(start, size, errno, "memory");
}

Pages::Pages(size_t size, const std::filesystem::path& file) : kind_(Shared)
{
    const auto length = static_cast<off_t>(size);
    const int descriptor = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    void* start = MAP_FAILED;
    // The file is only ever lengthened; a longer one keeps its contents beyond the mapping.
    if (descriptor >= 0 && (lseek(descriptor, 0, SEEK_END) >= length || ftruncate(descriptor, length) == 0))
        start = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    // Saved before close can overwrite it. The mapping stays valid without the descriptor.
    const int error = errno;
    if (descriptor >= 0)
        close(descriptor);
    bytes_ = checked(start, size, error, file.string());
}

// Only advice: a host without such pages keeps the small ones.
void Pages::ask_for_huge_pages()
{
    if (kind_ != Private)
        return;
    huge_ = true;
    (void)madvise(data(), round_up(bytes_.size(), page_size()), MADV_HUGEPAGE);
}

Pages::~Pages()
{
    munmap(bytes_.data(), bytes_.size());
}

// The pages that lie entirely within the range. With 4096-byte pages, 10000 bytes from offset 512
// on hold just one, at 4096; a range without any gives a length of 0.
std::pair<size_t, size_t> Pages::whole_pages(size_t offset, size_t size)
{
    const size_t first = round_up(offset, page_size());
    const size_t end = (offset + size) / page_size() * page_size();
    return first < end ? std::pair{first, end - first} : std::pair{size_t{0}, size_t{0}};
}

void Pages::clear(size_t offset, size_t size)
{
    const size_t end = offset + size;
    // Private anonymous pages read as zeros once given back, but shared ones would show their old
    // contents again, so those are filled by hand. With no whole page, `first` moves to the end
    // and the first fill covers the range.
    auto [first, length] = kind_ == Private ? whole_pages(offset, size) : std::pair{end, size_t{0}};
    if (length == 0)
        first = end;
    else if (madvise(data() + first, length, MADV_DONTNEED) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot give pages back");
    std::fill(data() + offset, data() + first, u8{0});
    std::fill(data() + first + length, data() + end, u8{0});
}

// Moves the whole pages of the range to the same offset here, replacing what was there. An empty
// result means that nothing moved and the caller has to copy; otherwise it copies only the edges
// outside the returned span.
std::span<u8> Pages::take(Pages& from, size_t offset, size_t size)
{
    const auto [first, length] = whole_pages(offset, size);
    if (kind_ != Private || from.kind_ != Private || length == 0 ||
        offset + size > std::min(bytes_.size(), from.bytes_.size()))
        return {};
    u8* const source = from.data() + first;
    if (mremap(source, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, data() + first) == MAP_FAILED)
        return {};
    // The pages have left a hole, which fresh ones fill.
    if (mmap(source, length, PROT_READ | PROT_WRITE, PRIVATE_FLAGS | MAP_FIXED, -1, 0) == MAP_FAILED)
        throw std::system_error(errno, std::generic_category(), "cannot fill the place of moved pages");
    // The fresh mapping does not inherit the advice given for the old pages.
    if (from.huge_)
        (void)madvise(source, length, MADV_HUGEPAGE);
    return bytes_.subspan(first, length);
}

} // namespace sim
