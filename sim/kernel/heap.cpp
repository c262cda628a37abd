// The allocators of platform/memory.h. Each block is one of the host's, so that AddressSanitizer guards it.
#include "sim/kernel/heap.h"

#include "platform/memory.h"
#include "sim/kernel/scheduler.h"

#include <cstring>
#include <sys/mman.h>

namespace sim {
namespace {

constexpr u8 UNCLEARED_PATTERN = 0xA5;
constexpr size_t LARGE_PAGE = size_t{2} << 20;
constexpr const char* KIND_NAMES[] = {"heap", "vmalloc", "coherent"};

} // namespace

Heap::~Heap()
{
    for (const auto& [block, description] : blocks_)
        std::free(block);
}

void* Heap::allocate(Kind kind, size_t size, bool cleared)
{
    KernelLock lock;
    if (refuses_request() || (kind == Small && size > limit_ - small_bytes_))
        return nullptr;
    void* block = nullptr;
    if (size >= LARGE_PAGE / 2 && kind != Small && !cleared) {
        // A table that the module walks at random, such as the cache's line table, on large pages where the host has
        // them. Its pattern touches every page at once, so they cost no more memory than small ones; cleared blocks
        // keep the small pages that cost nothing until touched.
        if (posix_memalign(&block, LARGE_PAGE, size) != 0)
            block = nullptr;
        else
            (void)madvise(block, size / PAGE_SIZE * PAGE_SIZE, MADV_HUGEPAGE);
    } else if (kind != Coherent)
        block = std::calloc(std::max<size_t>(size, 1), 1);
    else if (posix_memalign(&block, PAGE_SIZE, size) != 0)
        block = nullptr;
    if (!block)
        return nullptr;
    if (!cleared)
        std::memset(block, UNCLEARED_PATTERN, size);
    blocks_[block] = {kind, size};
    small_bytes_ += kind == Small ? size : 0;
    return block;
}

void Heap::free(Kind kind, void* block)
{
    if (!block)
        return;
    KernelLock lock;
    auto found = blocks_.find(block);
    if (found == blocks_.end() || found->second.kind != kind)
        fault("a double free, or a free of what is no %s block", KIND_NAMES[kind]);
    small_bytes_ -= kind == Small ? found->second.size : 0;
    blocks_.erase(found);
    std::free(block);
}

void Heap::report(Leftovers& leftovers) const
{
    for (const auto& [block, description] : blocks_)
        leftovers.push_back(std::to_string(description.size) + " bytes of " + KIND_NAMES[description.kind] + " memory");
}

} // namespace sim

using sim::Heap;

namespace {

void* allocate_small(size_t size, allocation_mode mode, bool cleared)
{
    if (mode == GFP_KERNEL)
        sim::might_sleep("kmalloc");
    return Heap::instance().allocate(Heap::Small, size, cleared);
}

void* allocate_large(size_t size, bool cleared)
{
    sim::might_sleep("vmalloc");
    return Heap::instance().allocate(Heap::Large, size, cleared);
}

} // namespace

void* kmalloc(size_t size, allocation_mode mode)
{
    return allocate_small(size, mode, false);
}

void* kzalloc(size_t size, allocation_mode mode)
{
    return allocate_small(size, mode, true);
}

void kfree(void* block)
{
    Heap::instance().free(Heap::Small, block);
}

void* vmalloc(size_t size)
{
    return allocate_large(size, false);
}

void* vzalloc(size_t size)
{
    return allocate_large(size, true);
}

void vfree(void* block)
{
    sim::might_sleep("vfree");
    Heap::instance().free(Heap::Large, block);
}
