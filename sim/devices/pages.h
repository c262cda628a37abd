// Whole pages from the host that read as zeros and cost nothing until they are touched.
#pragma once

#include "platform/types.h"

#include <filesystem>
#include <span>

namespace sim {

class Pages {
public:
    enum Kind {
        Private,
        Shared,       // can be mapped a second time
        Inaccessible, // only reserves addresses
    };

    // Both throw std::system_error. A file that is shorter is extended with a hole.
    Pages(size_t size, Kind kind);
    Pages(size_t size, const std::filesystem::path& file);
    ~Pages();
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;

    u8* data() const { return bytes_.data(); }
    std::span<u8> bytes() const { return bytes_; }

private:
    std::span<u8> bytes_;
};

} // namespace sim
