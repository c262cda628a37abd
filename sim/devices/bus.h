// The machine's one physical address space: which memory lies where, and which of it a device may reach.
#pragma once

#include "platform/memory.h"

#include <array>
#include <memory>
#include <span>
#include <vector>

namespace sim {

class Bus {
public:
    static constexpr bus_address SIZE = bus_address{1} << 40;

    // Puts the pages that hold `memory` at `address`, which has the same offset in its page as the memory.
    void attach(bus_address address, std::span<u8> memory);
    void detach(bus_address address, size_t size);
    bool is_vacant(bus_address address, size_t size) const;

    // Counted: a page is open to devices while it has been opened more often than closed.
    void open_for_dma(bus_address address, size_t size);
    void close_for_dma(bus_address address, size_t size);

    // As the processor sees it: null where no memory lies.
    u8* pointer_to(bus_address address) const;

    // As a device sees it. These throw std::runtime_error for memory that is not open to devices.
    void read(bus_address address, std::span<u8> to) const;
    void write(bus_address address, std::span<const u8> from) const;
    // As `read`, into a device's own memory (a drive's medium, an adapter's memory), which the processors' caches do
    // not hold: the bytes go past them instead of displacing what the processors work on.
    void read_into_device(bus_address address, std::span<u8> to) const;

    // One aligned little-endian word, indivisibly, as a device's bus cycle takes or puts it: for the words that the
    // processor may change or poll while the device works.
    u32 read_word(bus_address address) const;
    // Consecutive aligned words, each as `read_word` takes it.
    void read_words(bus_address address, std::span<u32> into) const;
    void write_word64(bus_address address, u64 value) const;

    // As a device sees it: as much of the range as lies in one piece of the host's memory from its start, or nothing
    // where its first page is not open to devices.
    std::span<u8> open_run(bus_address address, size_t size) const;

    template <typename Layout>
    Layout read(bus_address address) const
    {
        Layout layout;
        read(address, {reinterpret_cast<u8*>(&layout), sizeof(layout)});
        return layout;
    }

    template <typename Layout>
    void write_layout(bus_address address, const Layout& layout) const
    {
        write(address, {reinterpret_cast<const u8*>(&layout), sizeof(layout)});
    }

private:
    struct Page {
        u8* memory = nullptr;
        u32 openings = 0;
    };
    static constexpr size_t PAGES_PER_TABLE = 4096;
    using Table = std::array<Page, PAGES_PER_TABLE>;

    Page* find(bus_address address) const;
    std::span<u8> dma_run(bus_address address, size_t size) const;

    std::vector<std::unique_ptr<Table>> tables_{SIZE / PAGE_SIZE / PAGES_PER_TABLE};
};

} // namespace sim
