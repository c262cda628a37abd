// The cache adapter's NAND flash controller, with its two ONFI devices behind chip enables 1 and 2.
//
// One command at a time: the controller raises its events (data requested, data ready, command done) later, never
// inside the register write, and moves data a 32-bit word at a time through its data port. Pages are 4096 bytes and a
// spare byte, the factory's bad-block mark; erased flash reads 0xFF. The devices keep their pages across power cuts.
// Faults it can play: factory bad blocks, whose mark reads 0 and which fail an erase or a program.
//
// Timing: in synchronous mode (a command with the timing-mode flag) data is only sampled right when the delays in the
// timing register lie inside the devices' windows: the read strobe (DQS) delay of the device for a read, the write
// delay for a program. Outside its window a read returns damaged bytes and a program stores damaged bytes; the
// asynchronous interface needs no tuning.
//
// Backup and restore: with backup enabled (bit 31 of its control register) a backup at a power cut leaves the
// controller's report in page 0 of the first of four status locations that takes it: the even block of the status
// sector (register 0x118) on CE1, then on CE2, the odd block on CE1, then on CE2. A restore, started at the top level,
// runs for a while and then leaves its error bits and sector reports in the controller's registers.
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

    // The delays, 0-127, at which data moves intact; both ends included.
    struct Window {
        u32 low = 0;
        u32 high = 127;
    };

    std::map<u32, std::vector<u8>> pages[2]; // by row; absent pages are erased
    std::set<u32> bad_blocks[2];
    Window dqs[2] = {{20, 60}, {34, 100}}; // by device
    Window write_delay = {10, 70};

    // What the next backup reports: the words at bytes 256 + 16 n of its status page (the first is also the count of
    // uncorrectable errors).
    std::array<u32, 8> backup_records{};
    // How a restore goes.
    Duration restore_time = std::chrono::milliseconds(300);
    u32 restore_uncorrectable = 0;       // bits of the uncorrectable error register
    std::array<u32, 4> sector_reports{}; // registers 0x190-0x19C
};

class FlashController {
public:
    FlashController(Clock& clock, FlashDevices& devices);

    u32 read(u32 offset);
    void write(u32 offset, u32 value);

    bool backup_enabled() const;
    // The power is cut while the memory is being saved.
    void backup_taken();
    // The results of a restore that has ended.
    u32 restore_ended();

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
    bool sampled_right(const FlashDevices::Window& window, u32 delay) const;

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
    bool synchronous_ = false; // of the command under way
};

} // namespace sim
