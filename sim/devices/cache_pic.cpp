/*
 * Models a PIC's firmware registers as a small state machine driven by single-byte writes. A
 * complete entry sequence switches to the bootloader and resets the update; there a program-data
 * write opens a record that collects the bytes that follow until `end_of_write` has it checked and
 * stored. The finish command returns to the application if an end record was taken and none was
 * refused.
 */
#include "sim/devices/cache_pic.h"

#include "build_settings.h"

#include <numeric>

namespace sim {
namespace {

constexpr u8 RECORD_DATA = 0x00;
constexpr u8 RECORD_END = 0x01;
constexpr u32 RECORD_OVERHEAD = 5; // count, two address bytes, type, checksum

} // namespace

std::optional<u8> PicFirmware::read(u8 reg) const
{
    switch (reg) {
    case PIC_RUNNING_IMAGE:
        return in_bootloader ? PIC_BOOTLOADER : PIC_APPLICATION;
    case PIC_FIRMWARE_MAJOR:
        return version;
    case PIC_FIRMWARE_MINOR:
        return subversion;
    case PIC_PROGRAM_DATA:
        return in_bootloader ? record_status_ : u8{0};
    case PIC_PROGRAM_DONE:
        return done_status_;
    default:
        return std::nullopt;
    }
}

bool PicFirmware::write(u8 reg, u8 value)
{
    // While a record is open, each byte belongs to it whatever `reg` says.
    if (receiving_record_) {
        record_.push_back(value);
        return true;
    }
    switch (reg) {
    case PIC_BOOTLOADER_ENTRY: {
        entry_.push_back(value);
        const std::vector<u8> expected = [] {
            std::vector<u8> bytes{BUILD_PIC_UNLOCK};
            bytes.insert(bytes.end(), BUILD_PIC_KEY, BUILD_PIC_KEY + PIC_KEY_SIZE - 1);
            return bytes;
        }();
        const size_t at = entry_.size() - 1;
        // The version byte comes after the expected bytes and may have any value, so it is not
        // compared. The sequence is complete at one byte more than `expected`.
        if (at < expected.size() && entry_[at] != expected[at]) {
            // A wrong byte starts the sequence again; it may itself be the unlock byte.
            entry_.clear();
            if (value == BUILD_PIC_UNLOCK)
                entry_.push_back(value);
        } else if (entry_.size() == expected.size() + 1) {
            new_version_ = value;
            entry_.clear();
            in_bootloader = true;
            program.clear();
            records_taken = 0;
            end_taken_ = false;
            // Only a new entry sequence clears this flag, so one refused record rules out
            // finishing until the bootloader is entered afresh.
            refused_ = false;
            record_status_ = 0;
            done_status_ = 0;
        }
        return true;
    }
    case PIC_PROGRAM_DATA:
        if (!in_bootloader)
            return true;
        receiving_record_ = true;
        record_ = {value};
        return true;
    case PIC_PROGRAM_DONE:
        if (!in_bootloader || value != PIC_PROGRAM_FINISH)
            return true;
        if (end_taken_ && !refused_) {
            done_status_ = PIC_RECORD_ACCEPTED;
            in_bootloader = false;
            version = new_version_;
            subversion = 0;
        } else {
            done_status_ = PIC_RECORD_REFUSED;
        }
        return true;
    case PIC_RUNNING_IMAGE:
    case PIC_FIRMWARE_MAJOR:
    case PIC_FIRMWARE_MINOR:
        return true; // read only
    default:
        return false;
    }
}

void PicFirmware::end_of_write()
{
    if (!receiving_record_)
        return;
    receiving_record_ = false;
    take_record();
}

void PicFirmware::take_record()
{
    // The size is tested first, so an empty record is not indexed. The sum is kept in a u8 and
    // wraps: the end record 00 00 00 01 FF has 0 + 5 bytes and sums to 0x100, which is 0.
    const bool sound = record_.size() >= RECORD_OVERHEAD && record_.size() == record_[0] + RECORD_OVERHEAD &&
                       std::accumulate(record_.begin(), record_.end(), u8{0}) == 0;
    if (!sound) {
        refused_ = true;
        record_status_ = PIC_RECORD_REFUSED;
        return;
    }
    record_status_ = PIC_RECORD_ACCEPTED;
    records_taken++;
    // The address is big-endian, and the cast below wraps it within 16 bits. Records of other
    // types count as taken but store nothing.
    const u16 address = static_cast<u16>(record_[1] << 8 | record_[2]);
    if (record_[3] == RECORD_DATA) {
        for (u32 i = 0; i < record_[0]; i++)
            program[static_cast<u16>(address + i)] = record_[4 + i];
    } else if (record_[3] == RECORD_END) {
        end_taken_ = true;
    }
}

void PicFirmware::power_up()
{
    // A half-received entry sequence or record is dropped, while the bootloader state, the program
    // and the end and refusal flags are kept.
    entry_.clear();
    record_.clear();
    receiving_record_ = false;
    record_status_ = 0;
    done_status_ = 0;
}

} // namespace sim
