/*
 * Answers the calls that the flash-backed module's code makes to the bus, flash controller, board,
 * clock and log from one shared `Bench`. A test calls `reset()`, sets result fields and registers
 * through `the()`, runs the code under test, then reads back the counters, lists and log text that
 * these functions left. PIC traffic goes to the simulated firmware first and falls back to the
 * plain register bank. Because the bench and the module's globals outlive a test, a case that
 * skips `reset()` starts from what the last one left.
 */
#include "tests/cache/pic_bench.h"

#include "cache/flash_backup.h"
#include "hal_norvik/battery.h"
#include "hal_norvik/gpio.h"
#include "hal_norvik/i2c.h"
#include "hal_norvik/i2c_device.h"
#include "hal_norvik/timer.h"
#include "hw/bootstrap.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/section.h"
#include "util/dump.h"
#include "util/rom_layout.h"

#include <cstdarg>
#include <cstdio>

namespace bench {
namespace {

Bench bench_;

void append(const char* prefix, const char* format, va_list arguments)
{
    // Longer messages are cut to 511 characters, for `vsnprintf` keeps the last byte for the
    // terminator.
    char text[512];
    std::vsnprintf(text, sizeof(text), format, arguments);
    bench_.log += prefix;
    bench_.log += text;
}

} // namespace

Bench& the()
{
    return bench_;
}

void reset()
{
    bench_ = Bench{};
    // These two follow the assignment above because it zeroes the whole register bank.
    bench_.registers[PIC_STATUS_1] = PIC_STATE_IDLE;
    bench_.registers[PIC_STATUS_3] = PIC_CHARGED;
    fbwc_flash_data = {};
    fbwcflsh_brnout_restore = 0;
    cache_nvram_contents = {};
    batt_pic_rev = 0xFF;
    new_flashg_version = 0;
    new_flashg_subversion = 0;
}

} // namespace bench

using bench::bench_;

// ---- The PIC, as registers behind a pointer that each byte moves on ----

u32 HAL_API_I2C_Read(u32 handle, void* buffer, u32 offset, u32 length)
{
    // An absent PIC answers before the failure counters are looked at, so it uses none of them up.
    // Zero bytes moved is how a failure is reported.
    if (handle != I2C_FBWC_REGISTERS || bench_.pic_absent)
        return 0;
    // With `failing_reads` at 2, two reads return 0 and the third delivers its bytes.
    if (bench_.failing_reads > 0) {
        bench_.failing_reads--;
        return 0;
    }
    u8* bytes = static_cast<u8*>(buffer);
    for (u32 i = 0; i < length; i++) {
        // Register numbers wrap at the end of the bank: two bytes read from the last register give
        // that one and then register 0.
        const u8 reg = static_cast<u8>((offset + i) % PIC_REGISTER_COUNT);
        const auto firmware = bench_.firmware.read(reg);
        bytes[i] = firmware ? *firmware : bench_.registers[reg];
    }
    return length;
}

u32 HAL_API_I2C_Write(u32 handle, const void* buffer, u32 offset, u32 length)
{
    if (handle != I2C_FBWC_REGISTERS || bench_.pic_absent)
        return 0;
    // A write refused here reaches neither the firmware nor `writes`, so tests find only the
    // transfers that succeeded there.
    if (bench_.failing_writes > 0) {
        bench_.failing_writes--;
        return 0;
    }
    const u8* bytes = static_cast<const u8*>(buffer);
    std::vector<u8> write{static_cast<u8>(offset)};
    for (u32 i = 0; i < length; i++) {
        const u8 reg = static_cast<u8>((offset + i) % PIC_REGISTER_COUNT);
        write.push_back(bytes[i]);
        // A byte that the firmware takes leaves the register bank alone, though it is already part
        // of the recorded write.
        if (bench_.firmware.write(reg, bytes[i]))
            continue;
        // With the register at 0xC1, writing 0x88 first clears 0x80, giving 0x41, then sets 0x08,
        // giving 0x49. Other bits of the written byte have no effect.
        if (reg == PIC_STATUS_1) // 0x80 lets go of the record of the last loss of power; 0x08 sets BRN
            bench_.registers[reg] = static_cast<u8>((bench_.registers[reg] & ~(bytes[i] & 0xC0)) | (bytes[i] & 0x08));
        else
            bench_.registers[reg] = bytes[i];
    }
    // Called once after the last byte, so the firmware sees the transfer as a whole.
    bench_.firmware.end_of_write();
    bench_.writes.push_back(write);
    return length;
}

void I2C_Dev_State_Update(u32 handle, const void* /*flash_data*/, u32 /*flash_offset*/, bool flash_in_progress)
{
    if (handle == I2C_FBWC_REGISTERS)
        bench_.flashing_marked = flash_in_progress;
}

// ---- The flash controller, the GPIO, the board ----

u32 HAL_API_FBWC_Flash_GetStatus(fbwc_flash_status& status)
{
    status = bench_.flash;
    return bench_.flash_status_result;
}

u32 HAL_API_FBWC_Flash_SetCacheRegionForBackup(u32 offset, u32 end_mib)
{
    // Recorded even when `region_result` reports a failure, so a test can count refused attempts
    // too.
    bench_.regions.emplace_back(offset, end_mib);
    return bench_.region_result;
}

u32 HAL_API_FBWC_Flash_EnablePreservation()
{
    return bench_.preservation_result;
}

u32 HAL_API_FBWC_Flash_StartErase(u32 /*unused*/)
{
    bench_.erases++;
    return bench_.erase_result;
}

u32 HAL_API_GPIO_Read(u32 request)
{
    return request == GPIO_FLASH_MEM_PRESENT ? bench_.flash_gpio : 0;
}

u32 getPlatformId()
{
    return bench_.platform;
}

u32 get_backup_ram_size()
{
    return bench_.backup_mib;
}

u8 batt_pic_rev;
fbwc_state fbwc_flash_data;
cache_nvram_image cache_nvram_contents;

u32 I2C_WriteDevice(u32 index, void* /*image*/)
{
    if (index == I2C_CACHE_NVRAM)
        bench_.cache_nvram_writes++;
    return NVRAM_SIZE_CACHE;
}

u8* ROM_layout_get_pointer(u32 id)
{
    // Pointer and size hang on the same condition, so the caller sees either a whole image or
    // none.
    return id == RLOT_ID_FLASH_PIC_FW && bench_.has_image ? bench_.image.data() : nullptr;
}

u32 ROM_layout_get_size(u32 id)
{
    return id == RLOT_ID_FLASH_PIC_FW && bench_.has_image ? static_cast<u32>(bench_.image.size()) : ROM_SIZE_UNKNOWN;
}

// ---- Time and the section: a task outside the section, whose waits pass at once ----

os_status OS_sleep(u32 ticks)
{
    // Nothing waits here; the ticks are added up, so a test can tell how long the code meant to
    // sleep.
    bench_.sleeps += ticks;
    return 0;
}

u32 HAL_API_Timer_Delay(u32 /*microseconds*/)
{
    return 0;
}

u32 OS_interrupt_status_get()
{
    return 1;
}

bool enter_section_if_outside()
{
    return false;
}

void OS_int_global_disable() {}
void OS_int_global_enable() {}

// ---- The log ----

int UART_Print(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    bench::append("", format, arguments);
    va_end(arguments);
    return 0;
}

int sob_alert(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    bench::append("ALERT: ", format, arguments);
    va_end(arguments);
    return 0;
}

int sob_info(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    bench::append("INFO: ", format, arguments);
    va_end(arguments);
    return 0;
}

bool dump_hex(const void* data, u32 length, u32 /*flags*/)
{
    const u8* bytes = static_cast<const u8*>(data);
    for (u32 i = 0; i < length; i++) {
        // Two digits, a space and the terminator fill the four bytes exactly: 0x0A becomes "0A ".
        char text[4];
        std::snprintf(text, sizeof(text), "%02X ", bytes[i]);
        bench_.log += text;
    }
    bench_.log += "\n";
    return false;
}
