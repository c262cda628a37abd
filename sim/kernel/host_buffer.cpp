/*
 * Builds a host buffer as a scatter list over one shared allocation, and copies bytes into it and
 * out of it in segment order. The constructor gives every segment a place in the address space,
 * and the destructor takes them out again if that space still exists. segments_ and pointers_ run
 * in parallel, index by index, and the copying relies on that.
 */
#include "sim/kernel/host_buffer.h"

#include "sim/kernel/address_space.h"
#include "sim/kernel/scheduler.h"

#include <algorithm>
#include <sanitizer/asan_interface.h>

namespace sim {

HostBuffer::HostBuffer(size_t size, Shape shape) : size_(size), space_(AddressSpace::instance().weak_from_this())
{
    // With segments of 4096 bytes, an offset of 512 and a size of 8192 this gives 3 segments, of
    // 3584, 4096 and 512 bytes.
    const size_t count = size == 0 ? 0 : (shape.first_offset + size - 1) / shape.segment_size + 1;
    // One page more than the quotient, so that a poisoned gap follows a segment even when its size
    // is a whole number of pages.
    const size_t pitch = (shape.segment_size / PAGE_SIZE + 1) * PAGE_SIZE;
    pages_ = std::make_unique<Pages>(std::max<size_t>(count, 1) * pitch, Pages::Shared);
    ASAN_POISON_MEMORY_REGION(pages_->data(), pages_->bytes().size());

    KernelLock lock;
    for (size_t index = 0, left = size; index < count; index++) {
        const u32 offset = index == 0 ? shape.first_offset : 0;
        const auto length = static_cast<u32>(std::min<size_t>(left, shape.segment_size - offset));
        u8* pointer = pages_->data() + (count - 1 - index) * pitch + offset;
        ASAN_UNPOISON_MEMORY_REGION(pointer, length);
        segments_.push_back({AddressSpace::instance().place({pointer, length}, index % 2 == 0), length});
        pointers_.push_back(pointer);
        left -= length;
    }
}

HostBuffer::~HostBuffer()
{
    ASAN_UNPOISON_MEMORY_REGION(pages_->data(), pages_->bytes().size());
    if (auto space = space_.lock()) {
        KernelLock lock;
        for (const scatterlist& segment : segments_)
            space->remove(segment.address);
    }
}

void HostBuffer::fill(std::span<const u8> bytes)
{
    for (size_t index = 0; index < segments_.size() && !bytes.empty(); index++) {
        const size_t length = std::min<size_t>(segments_[index].length, bytes.size());
        std::copy_n(bytes.begin(), length, pointers_[index]);
        bytes = bytes.subspan(length);
    }
}

std::vector<u8> HostBuffer::contents() const
{
    std::vector<u8> bytes;
    bytes.reserve(size_);
    for (size_t index = 0; index < segments_.size(); index++)
        bytes.insert(bytes.end(), pointers_[index], pointers_[index] + segments_[index].length);
    return bytes;
}

} // namespace sim
