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

    // Private memory asks the host for pages of 2 MiB where it can, which spares a large image that is read all over
    // most of the misses in the processor's address translation. It costs memory: a page is whole once touched.
    void ask_for_huge_pages();

    // The range reads as zeros afterwards. Of private memory, the whole pages inside go back to the host instead.
    void clear(size_t offset, size_t size);
    // Puts the pages of `from` that lie wholly inside the range at the same place here, without copying, and leaves
    // zeros behind in `from`. Both must be private. Says where the pages now lie: empty when none were moved.
    std::span<u8> take(Pages& from, size_t offset, size_t size);

private:
    // The whole pages inside the range, as offsets; empty when there are none.
    static std::pair<size_t, size_t> whole_pages(size_t offset, size_t size);

    std::span<u8> bytes_;
    Kind kind_; // a file's pages are shared
    bool huge_ = false;
};

} // namespace sim
