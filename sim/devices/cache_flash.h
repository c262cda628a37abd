// The cache adapter's NAND flash controller, with its two ONFI devices behind chip enables 1 and 2.
//
// One command at a time: the controller raises its events (data requested, data ready, command done) later, never
// inside the register write, and moves data a 32-bit word at a time through its data port. Pages are 4096 bytes and a
// spare byte, the factory's bad-block mark; erased flash reads 0xFF. The devices keep their pages across power cuts.
// Faults it can play: factory bad blocks, whose mark reads 0 and which fail an erase or a program.
#pragma once

#include "sim/devices/clock.h"

#include <array>
#include <map>
#include <set>
#include <vector>

namespace sim {

class FlashDevices {
public:
    static constexpr u32 BLOCKS = 4096;
    static constexpr u32 PAGES = 128;
    static constexpr u32 PAGE_BYTES = 4096;

    std::map<u32, std::vector<u8>> pages[2]; // by row; absent pages are erased
    std::set<u32> bad_blocks[2];
};

class FlashController {
public:
    FlashController(Clock& clock, FlashDevices& devices);

    u32 read(u32 offset);
    void write(u32 offset, u32 value);

private:
    static constexpr Duration STEP_TIME = 2us;
    static constexpr Duration PROGRAM_TIME = 200us;
    static constexpr Duration ERASE_TIME = 1ms;

    enum class Operation {
        None,
        Program,
        Read,
        PartialRead,
        Features
    };

    void command(u32 value);
    void raise(u32 events, Duration after);
    int device() const;
    u32 row() const;
    std::vector<u8>& page(int device, u32 row);
    void word_written(u32 word);
    u32 word_read();

    FlashDevices& devices_;
    Event event_;
    u32 pending_events_ = 0;
    std::array<u32, 0x200> registers_{}; // 0x000 to 0x7FC
    u32 events_ = 0;
    bool busy_ = false;
    Operation operation_ = Operation::None;
    std::vector<u8> buffer_;
    size_t position_ = 0;
    u8 status_ = 0xE0;
};

} // namespace sim
