/*
 * Plays the I2C master as two engines over the same devices. The byte engine takes a code and a
 * byte, holds them until its event fires, and then calls the device that the last start selected;
 * that selection lasts until a stop, a new start or a reset. The single-byte engine does a whole
 * register access in one event and leaves the selection alone. Both look devices up through
 * find(), so a device that does not answer at that moment counts as absent.
 */
#include "sim/devices/cache_i2c.h"

namespace sim {
namespace {

// Only this engine's registers are decoded; other offsets, apart from the single-byte engine's
// two, read 0 and ignore writes.
constexpr u32 ENGINE_BASE = I2C_FIRMWARE_ENGINE * I2C_ENGINE_SPACING;

// Picks a byte by its register offset, lowest byte first: an offset ending in 2 gives bits 16-23.
u8 byte_of(u32 word, u32 offset)
{
    return static_cast<u8>(word >> (8 * (offset % 4)));
}

} // namespace

// ---- EEPROM ----

Eeprom::Eeprom(Clock& clock, u8 address, std::span<u8> bytes, u32 page, u32 offset_bytes, u32 writable_from)
    : clock_(clock), address_(address), bytes_(bytes), page_(page), offset_bytes_(offset_bytes),
      writable_from_(writable_from)
{
    pending_.reserve(page_); // a page's worth, so that the bytes of a write cost no allocation
}

// Data bytes that no stop has ended are dropped here. The pointer stays until new offset bytes
// replace it.
void Eeprom::begin_write()
{
    offset_bytes_seen_ = 0;
    written_ = 0;
    pending_.clear();
}

void Eeprom::receive(u8 byte)
{
    if (offset_bytes_seen_ < offset_bytes_) {
        // The first byte replaces the old pointer and a second shifts in below it: 0x01 then 0x20
        // give 0x120. The remainder keeps the pointer inside the memory, which transmit() relies
        // on and which needs a memory that is not empty.
        pointer_ = (offset_bytes_seen_ == 0 ? 0 : pointer_ << 8) | byte;
        pointer_ %= bytes_.size();
        offset_bytes_seen_++;
        return;
    }
    // Within the page the address wraps: a write across its end lands at its start.
    const u32 page_start = pointer_ - pointer_ % page_;
    // With 16-byte pages and a pointer of 0x1E, three bytes go to 0x1E, 0x1F and 0x10. The memory
    // must be a whole number of pages, or the last one would reach past its end.
    pending_.emplace_back(page_start + (pointer_ % page_ + written_) % page_, byte);
    written_++;
}

u8 Eeprom::transmit()
{
    const u8 byte = bytes_[pointer_];
    // Reading runs on through the page ends and wraps only at the end of the memory.
    pointer_ = (pointer_ + 1) % bytes_.size();
    return byte;
}

void Eeprom::stop()
{
    // A write that carried only an offset starts no write cycle, so the device can be read
    // straight after it.
    if (pending_.empty())
        return;
    // Bytes are stored in the order they came, so if more than a page was sent the later ones win.
    // Those below the writable start are dropped, yet the write cycle still runs.
    for (auto [at, byte] : pending_) {
        if (at >= writable_from_)
            bytes_[at] = byte;
    }
    const u32 last = pending_.back().first;
    // The pointer moves to the byte after the last one, within the page: after 0x1F in a 16-byte
    // page it is 0x10.
    pointer_ = last - last % page_ + (last % page_ + 1) % page_;
    pending_.clear();
    busy_until_ = clock_.now() + WRITE_CYCLE;
}

// ---- Register devices ----

void RegisterDevice::receive(u8 byte)
{
    // The first byte after a write start is the register number. The pointer then steps with each
    // byte, from 255 to 0, and a following read goes on from it.
    if (!pointer_known_) {
        pointer_ = byte;
        pointer_known_ = true;
        return;
    }
    write(pointer_++, byte);
}

// ---- The engine ----

I2cEngine::I2cEngine(Surroundings surroundings)
    : surroundings_(std::move(surroundings)), command_(surroundings_.clock, [this] { finish_command(); }),
      stop_(surroundings_.clock, [this] { finish_stop(); }), bte_(surroundings_.clock, [this] { finish_bte(); })
{
}

// Work under way is cancelled and raises no interrupt. The addressed device gets no stop, so the
// reset itself does not store the bytes an EEPROM has collected.
void I2cEngine::reset()
{
    command_.cancel();
    stop_.cancel();
    bte_.cancel();
    status_ = 0;
    lines_ = I2C_LINES_IDLE;
    addressed_ = nullptr;
    bte_status_ = 0;
}

I2cDevice* I2cEngine::find(u8 address) const
{
    const int bus = surroundings_.bus();
    if (bus < 0)
        return nullptr;
    // The lowest bit is the transfer direction, so 0xA0 and 0xA1 name the same device.
    I2cDevice* device = surroundings_.device(bus, address & 0xFE);
    return device && device->answers() ? device : nullptr;
}

u32 I2cEngine::read(u32 offset)
{
    switch (offset) {
    case ENGINE_BASE + I2C_STATUS:
        return status_ | u32{received_} << 16;
    case ENGINE_BASE + I2C_COMMAND:
        return 0;
    case ENGINE_BASE + I2C_LINES:
        return (engine_words_[2] & ~0xFFu) | lines_;
    case ENGINE_BASE + I2C_CLOCK_DIVISOR:
        return engine_words_[3];
    case BTE_REGISTER:
        return bte_word_;
    case BTE_STATUS:
        // Busy comes from the event itself, so it ends exactly when the access does.
        return bte_status_ | (bte_.armed() ? BTE_BUSY : 0) | bte_control_ << 16;
    default:
        return 0;
    }
}

void I2cEngine::write(u32 offset, u32 value)
{
    switch (offset) {
    case ENGINE_BASE + I2C_STATUS:
        if (byte_of(value, I2C_CLEAR_ERRORS) == 0)
            status_ &= static_cast<u16>(~I2C_ERROR_BITS);
        break;
    case ENGINE_BASE + I2C_COMMAND:
        command(static_cast<u8>(value), static_cast<u8>(value >> 8));
        break;
    case ENGINE_BASE + I2C_LINES:
    case ENGINE_BASE + I2C_CLOCK_DIVISOR:
        engine_words_[(offset - ENGINE_BASE) / 4] = value;
        break;
    case BTE_REGISTER:
        bte_word_ = value & 0xFFFF;
        break;
    case BTE_STATUS:
        // Ones written to the low byte clear those status bits. A zero device address only does
        // this and sets the control bits, without starting an access.
        bte_status_ &= static_cast<u8>(~value);
        bte_control_ = value >> 16;
        bte_address_ = byte_of(value, BTE_ADDRESS);
        if (bte_address_ != 0 && !bte_.armed())
            start_bte();
        break;
    default:
        break;
    }
}

void I2cEngine::command(u8 code, u8 byte)
{
    if (code == I2C_CMD_STOP) {
        // The device sees the stop at once, so an EEPROM's write cycle counts from here; only the
        // bus status and lines wait for the event.
        if (addressed_)
            addressed_->stop();
        addressed_ = nullptr;
        reading_ = false;
        status_ = (status_ | I2C_BUS_BUSY) & static_cast<u16>(~(I2C_ACKNOWLEDGE | I2C_START_CMD));
        stop_.arm_after(STOP_TIME);
        return;
    }
    pending_code_ = code;
    pending_byte_ = byte;
    status_ |= I2C_BUS_BUSY | I2C_LOCAL_MASTER_ACT;
    command_.arm_after(COMMAND_TIME);
}

void I2cEngine::finish_command()
{
    bool acknowledged = false;
    switch (pending_code_) {
    case I2C_CMD_START_WRITE:
    case I2C_CMD_PROBE:
        addressed_ = find(pending_byte_);
        reading_ = false;
        acknowledged = addressed_ != nullptr;
        // A probe selects the device but does not call begin_write(), so what the device has
        // collected is left as it was.
        if (addressed_ && pending_code_ == I2C_CMD_START_WRITE)
            addressed_->begin_write();
        break;
    case I2C_CMD_START_READ: {
        I2cDevice* device = find(pending_byte_);
        // A read start may follow a write to the same device, which is how an offset is set before
        // reading. It is refused while another device is still selected.
        acknowledged = device != nullptr && (!addressed_ || device == addressed_);
        addressed_ = device;
        reading_ = acknowledged;
        if (acknowledged)
            device->begin_read();
        break;
    }
    case I2C_CMD_SEND:
        acknowledged = addressed_ && !reading_;
        if (acknowledged)
            addressed_->receive(pending_byte_);
        break;
    case I2C_CMD_RECEIVE:
    case I2C_CMD_RECEIVE_LAST:
        acknowledged = addressed_ && reading_;
        // A refused read delivers 0xFF.
        received_ = acknowledged ? addressed_->transmit() : 0xFF;
        break;
    default:
        break;
    }
    status_ = static_cast<u16>((status_ & ~(I2C_ACKNOWLEDGE | I2C_READ_WRITE)) | I2C_START_CMD |
                               (acknowledged ? I2C_ACKNOWLEDGE : 0) | (reading_ ? I2C_READ_WRITE : 0));
    lines_ = addressed_ ? I2C_LINES_ADDRESSED : I2C_LINES_IDLE;
    // Raised last, so that a handler finds the status, the lines and the received byte already in
    // place.
    surroundings_.interrupt();
}

void I2cEngine::finish_stop()
{
    status_ &= static_cast<u16>(~(I2C_BUS_BUSY | I2C_LOCAL_MASTER_ACT | I2C_START_CMD | I2C_READ_WRITE));
    lines_ = I2C_LINES_IDLE;
}

void I2cEngine::start_bte()
{
    bte_status_ &= static_cast<u8>(~(BTE_DONE | BTE_ERROR | BTE_NOT_ACKNOWLEDGED));
    bte_.arm_after(BTE_TIME);
}

void I2cEngine::finish_bte()
{
    // Only register devices can be reached this way; an EEPROM fails the cast and is reported as
    // not acknowledging, like an absent device.
    auto* device = dynamic_cast<RegisterDevice*>(find(bte_address_));
    const u8 reg = byte_of(bte_word_, BTE_REGISTER);
    bte_address_ = 0;
    if (!device) {
        bte_status_ |= BTE_DONE | BTE_NOT_ACKNOWLEDGED;
    } else {
        // The control bits were stored shifted down by 16 and go back up here, so that the offset
        // picks the right byte. A read replaces only the low byte of the word.
        if (byte_of(bte_control_ << 16, BTE_READING) == 1)
            bte_word_ = (bte_word_ & 0xFF00) | device->read(reg);
        else
            device->write(reg, byte_of(bte_word_, BTE_DATA));
        bte_status_ |= BTE_DONE;
    }
    surroundings_.interrupt();
}

} // namespace sim
