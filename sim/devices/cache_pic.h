// The backup-power PIC's firmware and its bootloader, as the PIC's registers show them.
//
// The application runs until the PIC's bootloader-entry register receives the unlock byte and the key of the build
// settings, the key's last byte being the version that is to be installed; anything else written there starts the
// sequence again. The bootloader takes one Intel HEX record, converted to bytes, in each write of its program-data
// register, which then reads "accepted" when the record's length and checksum are sound and "refused" otherwise. The
// program-done register starts the new firmware once an end record has been taken and no record was refused; else the
// PIC stays in its bootloader. The firmware, its version and the program it holds belong to the module and outlive
// the power, a bootloader that was entered included.
#pragma once

#include "wire/cache_adapter.h"

#include <map>
#include <optional>
#include <vector>

namespace sim {

class PicFirmware {
public:
    u8 version = 20;
    u8 subversion = 3;
    bool in_bootloader = false;
    // What the last update wrote, by address in the first 64 KiB.
    std::map<u16, u8> program;
    u32 records_taken = 0;

    // The registers the firmware owns; nullopt for the others, which the PIC serves itself.
    std::optional<u8> read(u8 reg) const;
    // Whether the write was the firmware's.
    bool write(u8 reg, u8 value);
    // The end of a write on the bus: a program-data write is one record.
    void end_of_write();
    void power_up();

private:
    void take_record();

    std::vector<u8> entry_;  // the bytes received so far of the entry sequence
    std::vector<u8> record_; // of the program-data write under way
    bool receiving_record_ = false;
    u8 record_status_ = 0;
    u8 done_status_ = 0;
    u8 new_version_ = 0;
    bool end_taken_ = false;
    bool refused_ = false;
};

} // namespace sim
