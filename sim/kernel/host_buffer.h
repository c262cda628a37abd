// A buffer of the host for a SCSI command. Its segments lie apart, in bus addresses and in pointers, and alternately
// above and below 4 GiB, so that a driver which takes them for one piece goes wrong at once.
#pragma once

#include "platform/dma.h"
#include "sim/devices/pages.h"

#include <memory>
#include <vector>

namespace sim {

class AddressSpace;

// Needs a kernel to be made, and is of no use to a later one.
class HostBuffer {
public:
    struct Shape {
        u32 segment_size = PAGE_SIZE;
        u32 first_offset = 0; // of the buffer in its first segment, which is shorter by as much
    };

    HostBuffer(size_t size, Shape shape);
    explicit HostBuffer(size_t size) : HostBuffer(size, Shape{}) {}
    ~HostBuffer();

    size_t size() const { return size_; }
    std::span<const scatterlist> segments() const { return segments_; }
    std::span<u8> segment_bytes(size_t index) const { return {pointers_[index], segments_[index].length}; }

    void fill(std::span<const u8> bytes);
    std::vector<u8> contents() const;

private:
    size_t size_;
    std::weak_ptr<AddressSpace> space_;
    std::unique_ptr<Pages> pages_;
    std::vector<scatterlist> segments_;
    std::vector<u8*> pointers_;
};

} // namespace sim
