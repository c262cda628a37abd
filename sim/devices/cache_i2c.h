// The cache adapter's I2C master, its single-byte engine, and the devices on its buses.
//
// The byte engine runs one command at a time and ends each with one interrupt, a refused address included; a stop ends
// with none, and lets the bus go idle a little later. The lines read 3 while idle and 2 after an acknowledged address.
// An EEPROM keeps a write in its page, wrapping at the page's end as the parts do, and refuses its address while it
// writes; its bytes belong to the cache module and outlive the power. Faults it can play: an absent device, which
// refuses its address; a write across a page, which wraps.
#pragma once

#include "sim/devices/clock.h"
#include "wire/cache_adapter.h"

#include <functional>
#include <span>
#include <vector>

namespace sim {

// A device on a bus, as the master sees it: bytes after its write address, bytes before its read address.
class I2cDevice {
public:
    virtual ~I2cDevice() = default;

    virtual u8 address() const = 0;
    // Whether it acknowledges its address now.
    virtual bool answers() const { return true; }
    virtual void begin_write() = 0;
    virtual void receive(u8 byte) = 0;
    virtual void begin_read() {}
    virtual u8 transmit() = 0;
    virtual void stop() {}
};

// A serial EEPROM: a one- or two-byte offset, pages, and a write cycle after each page.
class Eeprom final : public I2cDevice {
public:
    Eeprom(Clock& clock, u8 address, std::span<u8> bytes, u32 page, u32 offset_bytes, u32 writable_from = 0);

    u8 address() const override { return address_; }
    bool answers() const override { return clock_.now() >= busy_until_; }
    void begin_write() override;
    void receive(u8 byte) override;
    u8 transmit() override;
    void stop() override;

private:
    static constexpr Duration WRITE_CYCLE = 500us;

    Clock& clock_;
    u8 address_;
    std::span<u8> bytes_;
    u32 page_;
    u32 offset_bytes_;
    u32 writable_from_;
    u32 pointer_ = 0;
    u32 offset_bytes_seen_ = 0;
    u32 written_ = 0;
    std::vector<std::pair<u32, u8>> pending_;
    Time busy_until_{};
};

// A device of byte registers behind a one-byte pointer, which the byte engine and the single-byte engine both reach.
class RegisterDevice : public I2cDevice {
public:
    u8 address() const override { return address_; }
    void begin_write() override { pointer_known_ = false; }
    void receive(u8 byte) override;
    u8 transmit() override { return read(pointer_++); }

    virtual u8 read(u8 reg) = 0;
    virtual void write(u8 reg, u8 value) = 0;

protected:
    explicit RegisterDevice(u8 address) : address_(address) {}

private:
    u8 address_;
    u8 pointer_ = 0;
    bool pointer_known_ = false;
};

class I2cEngine {
public:
    struct Surroundings {
        Clock& clock;
        std::function<void()> interrupt;           // the engine's host interrupt source
        std::function<int()> bus;                  // selected bus, or -1 while all are held in reset
        std::function<I2cDevice*(int, u8)> device; // on a bus, by address
    };

    explicit I2cEngine(Surroundings surroundings);

    u32 read(u32 offset);
    void write(u32 offset, u32 value);
    // The ASIC's reset of the block.
    void reset();

private:
    static constexpr Duration COMMAND_TIME = 90us; // nine bits at 100 kHz
    static constexpr Duration STOP_TIME = 10us;
    static constexpr Duration BTE_TIME = 300us;

    void command(u8 code, u8 byte);
    void finish_command();
    void finish_stop();
    void start_bte();
    void finish_bte();
    I2cDevice* find(u8 address) const;

    Surroundings surroundings_;
    Event command_;
    Event stop_;
    Event bte_;

    u16 status_ = 0;
    u8 lines_ = I2C_LINES_IDLE;
    u8 received_ = 0;
    u8 pending_code_ = 0;
    u8 pending_byte_ = 0;
    I2cDevice* addressed_ = nullptr;
    bool reading_ = false;
    std::array<u32, 4> engine_words_{}; // the firmware's engine: +8 and +12 as written

    u32 bte_word_ = 0;    // BTE_REGISTER and BTE_DATA
    u32 bte_control_ = 0; // BTE_DIRECTION and BTE_READING
    u8 bte_status_ = 0;
    u8 bte_address_ = 0;
};

} // namespace sim
