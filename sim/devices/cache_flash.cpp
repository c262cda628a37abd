/*
 * Plays the flash controller on a register array and a single event. A write to the command
 * register runs command(), which changes the stored pages or fills the buffer at once, while
 * raise() leaves the event bits to be seen later. Data words then pass through word_read() or
 * word_written(), which share the buffer, the position and the operation with command(), so the
 * address, transfer and timing registers must be set before they are used. A power cut and the end
 * of a restore enter through backup_taken() and restore_ended(), outside the command flow.
 */
#include "sim/devices/cache_flash.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {
namespace {

// Byte offsets of the registers; the array holds words, so each is divided by 4 to index it.
enum FlashRegister : u32 {
    TRANSFER = 0x000,
    ADDRESS_LOW = 0x004,
    ADDRESS_HIGH = 0x008,
    COMMAND = 0x00C,
    EVENTS = 0x01C,
    ID_1 = 0x020,
    ID_2 = 0x024,
    STATUS = 0x028,
    DATA = 0x030,
    CONTROLLER_STATUS = 0x104,
    CONTROL = 0x100,
    STATUS_SECTOR = 0x118,
    SECTOR_REPORTS = 0x190,
    TIMING = 0x120, // DQS delay of CE1 in bits 0-6, of CE2 in bits 8-14, write delay in bits 16-22
};

enum : u32 {
    EVENT_WRITE_DATA = 1,
    EVENT_READ_DATA = 2,
    EVENT_DONE = 4,
    CONTROLLER_READY = 0x08,
    FLASH_READY = 0x10,
    SECOND_DEVICE = 0x40000000,
    SYNCHRONOUS = 0x00080000, // in a command: the timing mode of the synchronous interface
    DELAY_MASK = 0x7F,
    BACKUP_ENABLED = 0x80000000,
    DAMAGE = 0x5A, // what a sample outside its window does to a byte
};

constexpr u32 STORED_PAGE = FlashDevices::PAGE_BYTES + 128; // with its spare area
constexpr u32 CHUNK = 512;
constexpr u8 GOOD_STATUS = 0xE0;
constexpr u8 FAILED_STATUS = 0xE1;
constexpr u32 BAD_BLOCK_MARK = FlashDevices::PAGE_BYTES;
constexpr u16 PARAMETER_TIMING = 100; // bytes 139-140 of the parameter page

// How many bytes one transfer moves, by the transfer configuration.
u32 transfer_size(u32 configuration)
{
    // A configuration not listed here moves one 32-bit word.
    switch (configuration) {
    case 0x8200:
        return FlashDevices::PAGE_BYTES;
    case 0x1100:
        return 256;
    case 0x1080:
        return 128;
    case 0x1001:
        return 1;
    default:
        return 4;
    }
}

} // namespace

// When the event fires it publishes all the bits gathered by raise() and frees the flash. The
// exchange empties the gathered bits, so that the next firing does not report them again.
FlashController::FlashController(Clock& clock, FlashDevices& devices)
    : devices_(devices), event_(clock, [this] {
          events_ |= std::exchange(pending_events_, 0);
          busy_ = false;
      })
{
}

void FlashController::raise(u32 events, Duration after)
{
    pending_events_ |= events;
    event_.arm_after(after);
}

int FlashController::device() const
{
    return registers_[ADDRESS_HIGH / 4] & SECOND_DEVICE ? 1 : 0;
}

// The row is 19 bits: 12 of block and 7 of page. With 0x00850000 in the low address and 1 in the
// high one it is 0x10085, or 65669, which is page 5 of block 513.
u32 FlashController::row() const
{
    return (registers_[ADDRESS_LOW / 4] >> 16) | (registers_[ADDRESS_HIGH / 4] & 7) << 16;
}

// Creates an absent page as erased on first use, even for a read. The mark of a bad block is put
// only into its first page, so a scan must look at page 0 of the block.
std::vector<u8>& FlashController::page(int which, u32 at)
{
    auto [place, added] = devices_.pages[which].try_emplace(at);
    if (added) {
        place->second.assign(STORED_PAGE, 0xFF);
        if (at % FlashDevices::PAGES == 0 && devices_.bad_blocks[which].contains(at / FlashDevices::PAGES))
            place->second[BAD_BLOCK_MARK] = 0;
    }
    return place->second;
}

u32 FlashController::read(u32 offset)
{
    switch (offset) {
    case EVENTS:
        return events_;
    case CONTROLLER_STATUS:
        return CONTROLLER_READY | (busy_ ? 0u : u32{FLASH_READY});
    case DATA:
        return word_read();
    default:
        return offset / 4 < registers_.size() ? registers_[offset / 4] : 0;
    }
}

void FlashController::write(u32 offset, u32 value)
{
    // Events are cleared by writing ones to them. A command is stored before it runs, and offsets
    // past the array are dropped.
    switch (offset) {
    case EVENTS:
        events_ &= ~value;
        return;
    case DATA:
        word_written(value);
        return;
    default:
        break;
    }
    if (offset / 4 < registers_.size())
        registers_[offset / 4] = value;
    if (offset == COMMAND)
        command(value);
}

// The mode comes from the latest command, but the caller passes the delay as the timing register
// holds it when the data moves. For a program that is the moment of its last word.
bool FlashController::sampled_right(const FlashDevices::Window& window, u32 delay) const
{
    return !synchronous_ || (delay >= window.low && delay <= window.high);
}

void FlashController::command(u32 value)
{
    const u8 opcode = value & 0xFF;
    synchronous_ = (value & SYNCHRONOUS) != 0;
    buffer_.clear();
    position_ = 0;
    operation_ = Operation::None;
    busy_ = true;
    switch (opcode) {
    case 0xFF: // reset
        status_ = GOOD_STATUS;
        raise(EVENT_DONE, STEP_TIME);
        break;
    case 0x70:
        // The result of an erase or a program reaches the status register only through this
        // command; until then it stays in status_.
        registers_[STATUS / 4] = status_;
        raise(EVENT_DONE, STEP_TIME);
        break;
    case 0x90: // the identity at address 20h
        registers_[ID_1 / 4] = 0x464E4F00;
        registers_[ID_2 / 4] = 'I';
        raise(EVENT_DONE, STEP_TIME);
        break;
    case 0xEC: {
        // No operation is set, so the words of this page can be read from the buffer without
        // raising further events.
        buffer_.assign(256, 0);
        std::memcpy(buffer_.data(), "ONFI", 4);
        std::memcpy(&buffer_[139], &PARAMETER_TIMING, 2);
        raise(EVENT_DONE, STEP_TIME);
        break;
    }
    case 0xEF:
        operation_ = Operation::Features;
        raise(EVENT_WRITE_DATA, STEP_TIME);
        break;
    case 0x60: { // the erase gives the row itself
        // Row 65669 stands directly in the low address here, not in its upper half as row()
        // expects; shifted by 7 it gives block 513. The device still comes from the high address.
        const u32 block = (registers_[ADDRESS_LOW / 4] >> 7) & (FlashDevices::BLOCKS - 1);
        const int which = device();
        status_ = devices_.bad_blocks[which].contains(block) ? FAILED_STATUS : GOOD_STATUS;
        if (status_ == GOOD_STATUS) {
            // Dropping the block's 128 rows from the map erases them, since page() makes an absent
            // row anew as 0xFF.
            auto& pages = devices_.pages[which];
            pages.erase(pages.lower_bound(block * FlashDevices::PAGES),
                        pages.lower_bound((block + 1) * FlashDevices::PAGES));
        }
        raise(EVENT_DONE, ERASE_TIME);
        break;
    }
    case 0x80:
        operation_ = Operation::Program;
        raise(EVENT_WRITE_DATA, STEP_TIME);
        break;
    case 0x00: {
        const u32 size = transfer_size(registers_[TRANSFER / 4]);
        // A whole page starts at column 0 whatever the address says. The mask allows columns up to
        // 8188, beyond the 4224 stored bytes, so the copy below limits its start; what lies past
        // the end reads as 0xFF.
        const u32 column = size == FlashDevices::PAGE_BYTES ? 0 : registers_[ADDRESS_LOW / 4] & 0x1FFC;
        const std::vector<u8>& bytes = page(device(), row());
        buffer_.assign(STORED_PAGE, 0xFF);
        std::copy(bytes.begin() + std::min(column, STORED_PAGE), bytes.end(), buffer_.begin());
        buffer_.resize(size);
        // The shift binds before the mask. With 0x2814 in the register, device 0 gets a delay of
        // 20 and device 1 gets 40, both inside their default windows.
        const u32 dqs = registers_[TIMING / 4] >> (8 * device()) & DELAY_MASK;
        if (!sampled_right(devices_.dqs[device()], dqs))
            std::ranges::for_each(buffer_, [](u8& byte) { byte ^= DAMAGE; });
        operation_ = size == FlashDevices::PAGE_BYTES ? Operation::Read : Operation::PartialRead;
        raise(EVENT_READ_DATA, STEP_TIME);
        break;
    }
    default:
        raise(EVENT_DONE, STEP_TIME);
        break;
    }
}

void FlashController::word_written(u32 word)
{
    // The feature's value is taken as one word and discarded; only the completion is played.
    if (operation_ == Operation::Features) {
        operation_ = Operation::None;
        raise(EVENT_DONE, STEP_TIME);
        return;
    }
    if (operation_ != Operation::Program)
        return;
    const u32 size = transfer_size(registers_[TRANSFER / 4]);
    for (u32 byte = 0; byte < 4; byte++)
        buffer_.push_back(static_cast<u8>(word >> (8 * byte)));
    // A 4096-byte program asks for data again after each 512 bytes up to 3584, and the last word
    // starts the programming instead. Shorter transfers ask only once, when the command is given.
    if (buffer_.size() < size) {
        if (buffer_.size() % CHUNK == 0)
            raise(EVENT_WRITE_DATA, STEP_TIME);
        return;
    }
    // Programming only clears bits; a bad block takes nothing.
    const int which = device();
    const bool bad = devices_.bad_blocks[which].contains(row() / FlashDevices::PAGES);
    status_ = bad ? FAILED_STATUS : GOOD_STATUS;
    if (!bad) {
        const bool intact = sampled_right(devices_.write_delay, registers_[TIMING / 4] >> 16 & DELAY_MASK);
        std::vector<u8>& bytes = page(which, row());
        for (size_t at = 0; at < buffer_.size(); at++)
            bytes[at] &= intact ? buffer_[at] : static_cast<u8>(buffer_[at] ^ DAMAGE);
    }
    operation_ = Operation::None;
    // The event that asked for data had already cleared busy_, so it is set again for the flash to
    // read as not ready while it programs.
    busy_ = true;
    raise(EVENT_DONE, PROGRAM_TIME);
}

bool FlashController::backup_enabled() const
{
    return (registers_[CONTROL / 4] & BACKUP_ENABLED) != 0;
}

void FlashController::backup_taken()
{
    constexpr u32 FIRST_STATUS_BLOCK = 4016;
    constexpr u32 LAST_STATUS_BLOCK = 4047;
    constexpr u32 DUMPED_REGISTERS = 0x100; // its registers 0x100-0x1FC open the report
    constexpr u32 RECORDS = 256;
    // Doubling the sector gives an even block: sector 2008 gives 4016 and sector 2023 gives 4046,
    // so that block + 1 is at most 4047.
    const u32 block = registers_[STATUS_SECTOR / 4] * 2;
    if (!backup_enabled() || block < FIRST_STATUS_BLOCK || block > LAST_STATUS_BLOCK)
        return;
    std::vector<u8> report(FlashDevices::PAGE_BYTES, 0xFF);
    std::memcpy(report.data(), &registers_[DUMPED_REGISTERS / 4], RECORDS);
    // Each record takes 16 bytes, its word first and then 12 zeros; the rest of the page after the
    // eight records stays 0xFF and so changes nothing when it is combined below.
    for (size_t record = 0; record < devices_.backup_records.size(); record++) {
        std::memset(&report[RECORDS + 16 * record], 0, 16);
        std::memcpy(&report[RECORDS + 16 * record], &devices_.backup_records[record], 4);
    }
    const std::pair<u32, int> locations[] = {{block, 0}, {block, 1}, {block + 1, 0}, {block + 1, 1}};
    // The first location whose block is good takes the report and ends the search; if all four are
    // bad, no report is left. The bytes are combined by AND as in a program, so a page that was
    // not erased keeps its cleared bits.
    for (auto [at, which] : locations) {
        if (devices_.bad_blocks[which].contains(at))
            continue;
        std::vector<u8>& bytes = page(which, at * FlashDevices::PAGES);
        for (size_t byte = 0; byte < report.size(); byte++)
            bytes[byte] &= report[byte];
        return;
    }
}

u32 FlashController::restore_ended()
{
    for (size_t report = 0; report < devices_.sector_reports.size(); report++)
        registers_[SECTOR_REPORTS / 4 + report] = devices_.sector_reports[report];
    return devices_.restore_uncorrectable;
}

u32 FlashController::word_read()
{
    // The lowest byte comes first. Bytes past the end of the buffer read as zeros, so a one-byte
    // transfer gives a word with only its low byte filled.
    u32 word = 0;
    for (u32 byte = 0; byte < 4 && position_ < buffer_.size(); byte++)
        word |= u32{buffer_[position_++]} << (8 * byte);
    const bool chunked = operation_ == Operation::Read || operation_ == Operation::PartialRead;
    // The end is tested before the chunk boundary because 4096 is also a multiple of 512: the last
    // word must raise the completion and not another data request. Clearing the operation keeps
    // later reads from raising it again.
    if (chunked && position_ >= buffer_.size()) {
        operation_ = Operation::None;
        raise(EVENT_DONE, STEP_TIME);
    } else if (operation_ == Operation::Read && position_ % CHUNK == 0) {
        raise(EVENT_READ_DATA, STEP_TIME);
    }
    return word;
}

} // namespace sim
