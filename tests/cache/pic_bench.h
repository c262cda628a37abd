// What the cache's control of the flash-backed module calls beyond itself, played by the test: the backup-power PIC
// on the I2C bus (the device model's firmware and bootloader, over a bank of registers that the test sets), the flash
// controller's status, the GPIO, the cache NVRAM and the log, gathered as text.
#pragma once

#include "hal_norvik/ram.h"
#include "sim/devices/cache_pic.h"

#include <array>
#include <string>
#include <vector>

namespace bench {

struct Bench {
    sim::PicFirmware firmware;
    std::array<u8, PIC_REGISTER_COUNT> registers{};
    u32 failing_reads = 0;  // so many reads of the PIC fail before the next succeeds
    u32 failing_writes = 0; // and writes
    bool pic_absent = false;
    std::vector<std::vector<u8>> writes; // every write to the PIC: the register, then the bytes

    fbwc_flash_status flash{};
    u32 flash_status_result = 0;
    u32 region_result = 0;
    u32 preservation_result = 0;
    u32 erase_result = 0;
    std::vector<std::pair<u32, u32>> regions; // the backup regions handed over
    u32 erases = 0;

    u32 platform = 255;
    u32 flash_gpio = 1;
    u32 backup_mib = 512;
    u32 cache_nvram_writes = 0;
    u32 sleeps = 0; // ticks
    bool flashing_marked = false;

    std::vector<u8> image; // the host's image behind the ROM layout
    bool has_image = false;

    std::string log;
};

Bench& the();
// A fresh bench and fresh module state.
void reset();

} // namespace bench
