#include "hal_norvik/battery.h"

#include "cache/flash_backup.h"
#include "hal_norvik/gpio.h"
#include "hal_norvik/i2c.h"
#include "hal_norvik/ram.h"
#include "hal_norvik/tarrock.h"
#include "halapi/cache_memory.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "os/feature_flags.h"
#include "os/section.h"
#include "platform/string.h"
#include "util/bits.h"

u32 HAL_batt_status_broke;
u8 HAL_battery_count;
u8 batt_pic_rev = 0xFF;
u8 battery_count;
u8 min_good_battery_count;
battery_record batteries[BATTERY_COUNT];
fbwc_state fbwc_flash_data;

namespace {

constexpr u32 PIC_TRIES = 3;
constexpr u32 HEALTH_REGISTERS = 3;
constexpr u32 RESTORE_TIME_ABORTED = 0;
constexpr u32 RESTORE_TIME_TIMED_OUT = 0xFFFFFFFF;
constexpr u8 PIC_ASIC_INTERRUPT_SOURCE = 0x05;
constexpr u8 FLASH_MODULE_NOT_CHARGED = 0x40; // of PIC_STATUS_2
constexpr u8 BATTERY_PIC_BLOCK = 8;
constexpr u8 BATTERY_PIC_STATUS = 2;
constexpr u8 BATTERY_PIC_EXTENDED_STATUS = 3;
constexpr u8 BATTERY_PIC_INTERRUPTS = 4;
constexpr u8 BATTERY_PIC_VOLTAGE = 6;
constexpr u8 BATTERY_PIC_CHARGE = 7;
constexpr u8 NVRAM_FLAG_EXTENDED_4 = 0x04;
constexpr u8 NVRAM_FLAG_EXTENDED_3 = 0x08;
// The bits of a battery's extended status that those two flags add.
constexpr u8 EXTENDED_STATUS_BIT_4 = 0x10;
constexpr u8 EXTENDED_STATUS_BIT_3 = 0x08;
constexpr u32 SUPPORTED_SIZES_MIB[] = {64, 128, 256, 512, 1024, 2048};

struct health {
    u8 status_1;
    u8 status_2;
    u8 status_3;
};

batt_status buffered_status;
bool buffered_status_valid;

bool read_pic_once(u8 pic_register, void* buffer, u32 length)
{
    return HAL_API_I2C_Read(I2C_FBWC_REGISTERS, buffer, pic_register, length) == length;
}

bool read_pic(u8 pic_register, void* buffer, u32 length)
{
    for (u32 attempt = 0; attempt < PIC_TRIES; attempt++) {
        if (read_pic_once(pic_register, buffer, length))
            return true;
    }
    return false;
}

bool read_health(health& registers)
{
    u8 bytes[HEALTH_REGISTERS] = {};
    if (!read_pic(PIC_STATUS_1, bytes, sizeof(bytes)))
        return false;
    registers = {bytes[0], bytes[1], bytes[2]};
    return true;
}

bool read_spd_byte(u32 offset, u8& value)
{
    return HAL_API_I2C_Read(I2C_SPD, &value, offset, 1) == 1;
}

// The interrupt path may read the erase state.
void set_erase_state(u8 state)
{
    const section_guard guard;
    fbwc_flash_data.erase_flash_memory = state;
}

bool fbwc_unreachable()
{
    return fbwc_flash_data.fbwc_error && (fbwc_flash_data.pic_state & FBWC_PIC_NOT_RESPONDING);
}

u8 optrom_status_byte(u32 fbwc_status)
{
    constexpr u32 NOT_KEPT = 0x04;
    return static_cast<u8>(fbwc_status & ~NOT_KEPT);
}

void backup_failed(const fbwc_flash_status& flash)
{
    if (fbwcflsh_clear_error_flash_mem_present()) {
        fbwcflsh_clear_reg_bit(PIC_CLEAR_ERRORS, 0x01);
        return;
    }
    sob_alert("  FAILED: FBWC -- Backup Fail: Found BDtF set\n");
    if (flash.backup_status != 0)
        fbwcflsh_display_fbwc_status(FBWC_SHOW_BACKUP_STATUS, flash.backup_status);
    fbwcflsh_display_all_regs();
    fbwc_flash_data.fbwc_status_flags |= FBWC_STATUS_BACKUP_OR_RESTORE_FAILED;
    fbwc_flash_data.backup_failed = 1;
    fbwcflsh_if_flash_not_present_set_flag();
}

// The data were kept through a loss of power: the cache takes them over, and the flash is erased after.
void data_kept(u32& restore_seen)
{
    restore_seen = 1;
    fbwc_flash_data.restore_kind = FBWC_RESTORE_FROM_FLASH;
    set_erase_state(FBWC_ERASE_NEEDED);
}

void brown_out(u32& restore_seen)
{
    UART_Print("FBWC -- Brown Out: Found BRN set\n");
    fbwcflsh_display_critical_reg();
    fbwcflsh_display_counters_reg(FBWC_COUNT_BROWN_OUTS);
    data_kept(restore_seen);
}

void restored(const fbwc_flash_status& flash, u32& restore_seen)
{
    const u32 time = flash.restore_time;
    if (time == RESTORE_TIME_ABORTED || time == RESTORE_TIME_TIMED_OUT) {
        if (time == RESTORE_TIME_ABORTED) {
            sob_alert("  FAILED: FBWC -- Restore Fail: Found FCD set and Restore Time at 0x0\n");
            if (flash.restore_status != 0) {
                sob_alert("      FBWC - The restore operation started but was aborted.\n");
                fbwcflsh_display_fbwc_status(FBWC_SHOW_RESTORE_STATUS, flash.restore_status);
            } else {
                sob_alert("      FBWC - The restore operation did not start.\n");
            }
        } else {
            sob_alert("  FAILED: FBWC -- Restore Fail: Timeout\n");
            if (flash.restore_status != 0)
                fbwcflsh_display_fbwc_status(FBWC_SHOW_RESTORE_STATUS, flash.restore_status);
        }
        fbwcflsh_display_all_regs();
        fbwc_flash_data.fbwc_status_flags |= FBWC_STATUS_BACKUP_OR_RESTORE_FAILED;
        fbwc_flash_data.restore_failed = 1;
        fbwcflsh_if_flash_not_present_set_flag();
        const u8 release = PIC_RESTORED;
        HAL_API_I2C_Write(I2C_FBWC_REGISTERS, &release, PIC_STATUS_1, 1);
        return;
    }
    UART_Print("  FBWC -- Restore FCD bit set\n");
    UART_Print("  FBWC -- Restore Time =  0x%X\n", time);
    if (flash.restore_status != 0)
        fbwcflsh_display_fbwc_status(FBWC_SHOW_RESTORE_STATUS, flash.restore_status);
    fbwcflsh_display_critical_reg();
    fbwcflsh_display_counters_reg(FBWC_COUNT_RESTORES);
    UART_Print("\n");
    data_kept(restore_seen);
    if (!fbwc_flash_data.supercap_present)
        fbwc_flash_data.fbwc_status_flags |= FBWC_STATUS_NO_SUPERCAP_AT_RESTORE;
}

// What the PIC recorded of the last loss of power.
void evaluate_last_power_loss(const health& registers, const fbwc_flash_status& flash, u32& restore_seen)
{
    constexpr u8 OUTCOME_BITS = PIC_BROWN_OUT | PIC_BACKUP_FAILED | PIC_RESTORED;
    constexpr u8 FLASH_BOTH = FBWC_STATUS_FLASH_SUPPORTED | FBWC_STATUS_FLASH_PRESENT;
    const u8 outcome = registers.status_1;
    if ((fbwc_flash_data.fbwc_status_flags & FLASH_BOTH) == FLASH_BOTH && (outcome & OUTCOME_BITS) == 0) {
        fbwcflsh_check_blackout_using_hal_api_status(restore_seen);
        return;
    }
    if ((outcome & (PIC_BACKUP_FAILED | PIC_BROWN_OUT)) == PIC_BACKUP_FAILED)
        backup_failed(flash);
    else if ((outcome & (PIC_BACKUP_FAILED | PIC_BROWN_OUT)) == (PIC_BACKUP_FAILED | PIC_BROWN_OUT))
        brown_out(restore_seen);
    else if (outcome & PIC_RESTORED)
        restored(flash, restore_seen);
    if ((outcome & PIC_DUMP_WORTHY) && !fbwc_flash_data.restore_failed && !fbwc_flash_data.backup_failed)
        fbwcflsh_display_all_regs();
}

// The erase control status of a PIC above PIC_ERASE_CONTROL_FROM; an older one has none, and false is the answer. A
// failed read is told, and then neither the PIC nor an erase that it runs is trusted.
bool read_erase_control(u8& control)
{
    if (fbwc_flash_data.pic_fw_version <= PIC_ERASE_CONTROL_FROM)
        return false;
    if (read_pic(PIC_ERASE_CONTROL, &control, 1))
        return true;
    sob_alert("HAL_API_Batt_GetStatus: Error reading erase control status register.\n");
    fbwc_flash_data.fbwc_error = 1;
    set_erase_state(0);
    return false;
}

// The flash status never sees the erase end: a PIC that has the erase control register tells it there.
u8 erase_status_of(const fbwc_flash_status& flash)
{
    u8 control = 0;
    if (flash.erase_status == FLASH_ERASE_RUNNING && read_erase_control(control) && (control & PIC_ERASE_COMPLETED))
        return FLASH_ERASE_FINISHED;
    return flash.erase_status;
}

// The erase that follows a restore, and the restart of one that is needed.
void follow_erase()
{
    fbwc_state& state = fbwc_flash_data;
    if (state.erase_flash_memory == 0) {
        if (fbwcflsh_check_flash_memory_erase_needed() && state.restore_kind == 0 && !fbwcflsh_brnout_restore &&
            !(state.fbwc_error_flags & FBWC_ERROR_ERASE_REFUSED) &&
            !(state.fbwc_status_flags & FBWC_STATUS_BACKUP_OR_RESTORE_FAILED)) {
            UART_Print("FBWC - Re-starting flash memory erase.\n");
            fbwcflsh_flash_memory_erase_and_enable_preservation();
        }
        return;
    }
    if (!(state.erase_flash_memory & FBWC_ERASE_RUNNING) || (state.erase_flash_memory & 0x20))
        return;
    fbwc_flash_status flash{};
    if (HAL_API_FBWC_Flash_GetStatus(flash) != 0) {
        state.fbwc_error_flags |= FBWC_ERROR_FLASH_STATUS;
        sob_alert("FAILED: FBWC - Error call to HAL_API_FBWC_Flash_GetStatus.\n");
        if (!state.supercap_present)
            set_erase_state(0);
        return;
    }
    const u8 erase_status = erase_status_of(flash);
    switch (erase_status) {
    case FLASH_ERASE_FINISHED:
        set_erase_state(FBWC_ERASE_FINISHED);
        UART_Print("FBWC - Flash memory erase has completed.\n");
        if (fbwcflsh_clear_reg_bit(PIC_STATUS_3, PIC_ERASE_RUNNING) != 0) {
            set_erase_state(FBWC_ERASE_NOT_CLEARED);
            state.fbwc_error = 1;
            sob_alert("FAILED: FBWC - Error clearing Erase bit.\n");
        } else {
            if (state.supercap_present)
                fbwcflsh_enable_preservation();
            set_erase_state(0);
        }
        break;
    case FLASH_ERASE_RUNNING:
    case FLASH_ERASE_VERIFYING:
        break;
    case FLASH_ERASE_FAILED:
        state.fbwc_error = 1;
        set_erase_state(FBWC_ERASE_FAILED);
        sob_alert("FAILED: FBWC - Flash memory erase failed.\n");
        break;
    case FLASH_ERASE_VERIFIED:
        UART_Print("FBWC - Flash memory erase verifcation completed.\n");
        break;
    case FLASH_ERASE_VERIFY_FAILED:
        state.fbwc_error = 1;
        set_erase_state(FBWC_ERASE_FAILED);
        sob_alert("FAILED: FBWC - Flash memory erase verification failed.\n");
        break;
    default:
        UART_Print("FBWC - Flash memory erase status value 0x%X not supported.\n", erase_status);
        break;
    }
}

struct charge_texts {
    const char* error;
    const char* previous;
    const char* recovered;
};

constexpr charge_texts SUPERCAP_CHARGE = {"  FAILED: FBWC - Super-cap charge error!!\n\n",
                                          "  FBWC - Super-cap had a previous charge error.\n",
                                          "  FBWC - Super-cap had a previous charge error. But is OK now\n\n"};
constexpr charge_texts CAPACITOR_CHARGE = {"  Lumarod-- Capacitor charge error!!\n\n",
                                           "  Lumarod-- Capacitor had a previous charge error.\n",
                                           "  Lumarod-- Capacitor had a previous charge error. But is OK now\n\n"};

void check_charge(u8 status_3, const charge_texts& texts, bool alert)
{
    fbwc_state& state = fbwc_flash_data;
    const auto say = [alert](const char* text) { alert ? sob_alert("%s", text) : UART_Print("%s", text); };
    const bool attached = !(status_3 & PIC_DISCONNECTED);
    if ((status_3 & PIC_CHARGE_ERROR) && attached &&
        (!state.charge_error || (state.charge_error_seen & FBWC_CHARGE_ERROR_REPORTED))) {
        say(texts.error);
        state.charge_error_seen &= ~FBWC_CHARGE_ERROR_REPORTED;
        state.charge_error = 1;
    }
    if ((status_3 & PIC_CHARGE_ERROR_LATCHED) && attached && !state.charge_error_seen && !state.charge_error) {
        state.charge_error_seen |= FBWC_CHARGE_ERROR_REPORTED;
        state.charge_error = 1;
        say(texts.previous);
    }
    constexpr u8 CHARGE_BITS = PIC_CHARGE_ERROR | PIC_DISCONNECTED | PIC_CHARGED | PIC_CHARGE_ERROR_LATCHED;
    if ((status_3 & CHARGE_BITS) == PIC_CHARGED && state.charge_error) {
        say(texts.recovered);
        state.charge_error = 0;
    }
}

u32 supercap_status(batt_status& status)
{
    fbwc_state& state = fbwc_flash_data;
    if (fbwc_unreachable())
        return 0;
    health registers{};
    const bool read = read_health(registers);
    if (!read) {
        if (state.supercap_present) {
            sob_alert("FAILED: FBWC - Error Reading Health Status registers. Super-cap last state: present\n");
            sob_alert("         Due to being unable to read status registers, the safe for caching will be set to "
                      "FALSE.\n");
        } else {
            sob_alert(" FAILED: FBWC - Error Reading Health Status registers.\n");
            sob_alert("           Due to being unable to read status registers, the safe for caching will be set "
                      "to FALSE.\n");
        }
        status.safe_for_caching = 0;
        state.pic_state |= FBWC_PIC_NOT_RESPONDING;
        state.fbwc_error = 1;
        if (state.supercap_present)
            return 1;
        follow_erase();
        return 0;
    }

    if (state.supercap_present) {
        if (registers.status_3 & PIC_DISCONNECTED) {
            status.safe_for_caching = 0;
            state.supercap_present = 0;
            sob_alert("  FBWC - Super-cap has been disconnected.\n");
        } else {
            status.safe_for_caching = 1;
        }
        status.charged = (registers.status_3 & PIC_DISCONNECTED) || (registers.status_1 & PIC_NOT_CHARGED) ? 0 : 1;
    }
    status.module = {registers.status_1, registers.status_2, registers.status_3, 0};

    constexpr u8 OUTCOME_BITS = PIC_BROWN_OUT | PIC_BACKUP_FAILED | PIC_RESTORED;
    if ((registers.status_1 & PIC_STATE_MASK) != PIC_STATE_IDLE && !state.fbwc_error &&
        !(registers.status_1 & OUTCOME_BITS)) {
        sob_alert("  FBWC - Write cache non-idle\n");
        sob_alert("  FBWC - State [2:0] 0x%X\n\n", registers.status_1 & PIC_STATE_MASK);
        state.fbwc_error = 1;
    }
    follow_erase();
    if (state.supercap_present)
        check_charge(registers.status_3, SUPERCAP_CHARGE, true);
    return 0;
}

// One register of the flash module; a failure is told once, while no error is latched.
u8 read_flash_module_register(u8 pic_register, const char* failure, bool& read)
{
    u8 value = 0;
    read = read_pic(pic_register, &value, 1);
    if (!read) {
        if (!fbwc_flash_data.fbwc_error)
            UART_Print("%s", failure);
        fbwc_flash_data.fbwc_error = 1;
        value = 0;
    }
    return value;
}

u32 flash_module_status(batt_status& status)
{
    fbwc_state& state = fbwc_flash_data;
    if (state.module_flags & FBWC_MODULE_POLL_STOPPED)
        return 0;
    bool read = false;
    const bool attached = state.supercap_present;
    u8 progress = 0;
    if (attached) {
        progress = read_flash_module_register(PIC_STATUS_3,
                                              " HAL_API_Batt_GetStatus: Error Reading Progress register. Capacitor "
                                              "last state: present\n  Due to being unable to read present state, "
                                              "Capacitor will be set to not present\n",
                                              read);
        if (!read) {
            status.safe_for_caching = 0;
        } else if (progress & PIC_DISCONNECTED) {
            status.safe_for_caching = 0;
            state.supercap_present = 0;
        } else {
            status.safe_for_caching = 1;
        }
    } else {
        progress = read_flash_module_register(
            PIC_STATUS_3, "HAL_API_Batt_GetStatus: Error reading Lumarod progress register\n", read);
    }

    const u8 status_2 =
        read_flash_module_register(PIC_STATUS_2,
                                   attached ? " HAL_API_Batt_GetStatus: Error reading control status 2 register\n"
                                            : "HAL_API_Batt_GetStatus: Error reading control status 2 register\n",
                                   read);
    if (attached)
        status.charged = (progress & PIC_DISCONNECTED) || (status_2 & FLASH_MODULE_NOT_CHARGED) ? 0 : 1;

    const u8 status_1 =
        read_flash_module_register(PIC_STATUS_1,
                                   attached ? " HAL_API_Batt_GetStatus: Error reading control status 1 register\n"
                                            : "HAL_API_Batt_GetStatus: Error reading control status 1 register\n",
                                   read);
    if ((status_1 & PIC_STATE_MASK) != 0 && !state.fbwc_error && !(status_1 & (PIC_BROWN_OUT | PIC_RESTORED))) {
        UART_Print("  Lumarod-- Write cache non-idle\n");
        UART_Print("  Lumarod-- State [2:0] 0x%X\n\n", status_1 & PIC_STATE_MASK);
        state.fbwc_error = 1;
    }

    const u8 asic =
        read_flash_module_register(PIC_ASIC_INTERRUPT_SOURCE,
                                   attached ? " HAL_API_Batt_GetStatus: Error reading ASIC int src register\n"
                                            : "HAL_API_Batt_GetStatus: Error reading asic int src register\n",
                                   read);
    if (asic != 0 && !state.fbwc_error) {
        UART_Print("  Lumarod-- Write Cache Disabled: non-zero ASIC Int Source\n\n");
        display_lumarod_critical_reg();
        state.fbwc_error = 1;
    }

    if (u8 erase = 0; read_erase_control(erase)) {
        if ((state.erase_flash_memory & FBWC_ERASE_RUNNING) && (erase & PIC_ERASE_COMPLETED)) {
            UART_Print("Lumarod: Flash memory erase has completed.\n");
            set_erase_state(0);
        } else if (!(state.erase_flash_memory & FBWC_ERASE_RUNNING) && (erase & PIC_ERASE_RESTART)) {
            UART_Print("Lumarod: Re-starting flash memory erase.\n");
            set_erase_state(FBWC_ERASE_RUNNING);
        }
    }
    if (state.supercap_present)
        check_charge(progress, CAPACITOR_CHARGE, false);
    status.module = {status_1, status_2, progress, asic};
    return 0;
}

const char* batt_stat_str(u8 battery_status)
{
    if (battery_status & 0x80)
        return "GOOD";
    if (battery_status & 0x0C)
        return "BAD_";
    if (battery_status & 0x60)
        return "CHRG";
    return "????";
}

u8 battery_address(const battery_record& battery)
{
    i2c_device_params params{};
    return HAL_API_I2C_GetDeviceParams(battery.handle, params) == 0 ? params.address : 0;
}

// Reads the battery's PIC block; a block that names another device counts as a failed read.
bool read_battery_block(u32 index, battery_record& battery)
{
    const u8 address = battery_address(battery);
    for (u32 left = PIC_TRIES; left-- > 0;) {
        const u32 bytes = HAL_API_I2C_Read(battery.handle, battery.pic, 0, BATTERY_PIC_BLOCK);
        if (bytes == BATTERY_PIC_BLOCK && battery.pic[0] == address)
            return true;
        UART_Print("Battery %u PIC Read Failed, RetryCntDwn=%u, BytesRead=%u\n", index, left, bytes);
    }
    battery.error_flags |= 0x01;
    return false;
}

u32 battery_packs_status(batt_status& status)
{
    const u32 present_map = HAL_API_GPIO_Read(GPIO_BATT_PRESENT_MAP);
    auto& packs = status.packs;
    packs = {};
    const u8 nvram_flags = cache_nvram_contents.cache_nvram_flags;
    for (u32 i = 0; i < BATTERY_COUNT; i++) {
        battery_record& battery = batteries[i];
        if (battery.present && !(present_map & (1u << i))) {
            battery = {};
            if (HAL_battery_count > 0)
                HAL_battery_count--;
        }
        if (!battery.present)
            continue;
        packs.installed_map |= 1u << i;
        packs.extended_status[i] = battery.pic[BATTERY_PIC_EXTENDED_STATUS] |
                                   ((nvram_flags & NVRAM_FLAG_EXTENDED_4) ? EXTENDED_STATUS_BIT_4 : 0) |
                                   ((nvram_flags & NVRAM_FLAG_EXTENDED_3) ? EXTENDED_STATUS_BIT_3 : 0);
    }

    if (min_good_battery_count != 0 && !HAL_batt_status_broke && HAL_API_GPIO_Read(GPIO_BATT_PIC_INT)) {
        bool flagged = false;
        for (u32 i = 0; i < BATTERY_COUNT; i++) {
            battery_record& battery = batteries[i];
            if (!battery.present || !read_battery_block(i, battery))
                continue;
            if (!(battery.pic[BATTERY_PIC_INTERRUPTS] & 0x01))
                continue;
            flagged = true;
            const u8 clear[2] = {static_cast<u8>(battery.pic[BATTERY_PIC_INTERRUPTS] & ~0x01), battery.pic[5]};
            if (HAL_API_I2C_Write(battery.handle, clear, BATTERY_PIC_INTERRUPTS, sizeof(clear)) != sizeof(clear))
                UART_Print("Battery %u PIC Write failed on interrupt clear operation\n", i);
            UART_Print("Battery %u Status: %s, %3u%%, %4u mV, stat=0x%02X, xstat=0x%02X\n", i,
                       batt_stat_str(battery.pic[BATTERY_PIC_STATUS]), battery.pic[BATTERY_PIC_CHARGE],
                       battery.pic[BATTERY_PIC_VOLTAGE] * 7500u / 255u, battery.pic[BATTERY_PIC_STATUS],
                       battery.pic[BATTERY_PIC_EXTENDED_STATUS]);
        }
        if (!flagged)
            UART_Print("PIC interrupt line stuck LOW or a spurious interrupt\n");
    }
    for (u32 i = 0; i < BATTERY_COUNT; i++) {
        const battery_record& battery = batteries[i];
        if (!battery.present)
            continue;
        if (battery.pic[BATTERY_PIC_STATUS] & 0x80)
            packs.good_map |= 1u << i;
        if (min_good_battery_count == 0)
            continue;
        const bool failed = HAL_batt_status_broke || battery.pic[0] != battery_address(battery) ||
                            (battery.pic[BATTERY_PIC_STATUS] & 0x0C) || battery.error_flags != 0;
        if (failed)
            packs.failed_map |= 1u << i;
    }
    status.charged = HAL_API_GPIO_Read(GPIO_BATT_ENABLED);
    status.safe_for_caching = HAL_battery_count >= min_good_battery_count ? 1 : 0;
    return 0;
}

bool size_is_supported(u32 mib)
{
    for (u32 size : SUPPORTED_SIZES_MIB) {
        if (size == mib)
            return true;
    }
    return false;
}

} // namespace

u32 get_DIMM_size()
{
    u8 bus = 0;
    u8 density = 0;
    u8 organisation = 0;
    if (!read_spd_byte(SPD_BUS_WIDTH, bus) || !read_spd_byte(SPD_DENSITY, density) ||
        !read_spd_byte(SPD_ORGANISATION, organisation)) {
        sob_alert("FAILED: I2C read of SPD!!!\n");
        return 0;
    }
    const u32 density_field = density & 0x0F;
    const u32 bus_field = bus & 0x07;
    const u32 device_field = organisation & 0x07;
    const u32 ranks_field = organisation & 0x38;
    bool known = true;
    if (density_field > 6) {
        UART_Print("Unknown DDR module size in SPD memory_density=0x%x\n", density_field);
        known = false;
    }
    if (bus_field > 3) {
        UART_Print("Unknown DDR module memory Bus width in SPD 0x%x\n", bus_field);
        known = false;
    }
    if (device_field > 3) {
        UART_Print("Unknown DDR module device width in SPD 0x%x\n", device_field);
        known = false;
    }
    if ((ranks_field >> 3) > 3) {
        UART_Print("Unknown DDR module number of memory ranks in SPD 0x%x\n", ranks_field);
        known = false;
    }
    u32 size = 0;
    if (known) {
        const u64 density_kbit = u64{256 * 1024} << density_field;
        const u64 bus_bits = u64{8} << bus_field;
        const u64 device_bits = u64{4} << device_field;
        const u64 ranks = (ranks_field >> 3) + 1;
        size = static_cast<u32>(bus_bits * (density_kbit / 8) / device_bits * ranks / 1024);
    }
    UART_Print("DDR SPD: %d MiB (bus width=0x%x, density=0x%x, dev_width=0x%x, mem_ranks=0x%x)\n", size, bus_field,
               density_field, device_field, ranks_field);
    return size;
}

u32 HAL_API_Batt_Init(u32& presence, u32& restore_seen, u8& size_supported)
{
    fbwc_state& state = fbwc_flash_data;
    batt_pic_rev = 0xFF;
    HAL_batt_status_broke = 0;

    const u32 size = get_DIMM_size();
    size_supported = size_is_supported(size) ? 1 : 0;
    if (!size_supported)
        UART_Print("Unknown memory size.. cache_size_MiB=%u\n", size);
    load_cache_nvram();
    HAL_battery_count = 0;
    if (!size_supported)
        return HAL_batt_status_broke;

    fbwc_flash_status flash{};
    const bool flash_status_read = HAL_API_FBWC_Flash_GetStatus(flash) == 0;
    if (!flash_status_read)
        sob_alert("FAILED: HAL_API_Batt_Init: Error call to HAL_API_FBWC_Flash_GetStatus.\n");
    constexpr u32 MODULE_FOUND = 0x01;
    constexpr u32 MODULE_ERROR = 0x100;
    if (flash_status_read && (flash.fbwc_status & MODULE_FOUND)) {
        state.backup_power_kind = FBWC_SUPER_CAPACITOR_MODULE;
        state.optrom_flash_status = optrom_status_byte(flash.fbwc_status);
        if (flash.fbwc_status & MODULE_ERROR)
            state.fbwc_error = 1;
    } else {
        u8 signature = 0;
        const bool read = read_spd_byte(SPD_SIGNATURE, signature);
        if (!read)
            sob_alert("FAILED: HAL_API_Batt_Init - I2C read of SPD signature.\n");
        else if (signature != SPD_SIGNATURE_FLASH_BACKED && signature != SPD_SIGNATURE_FLASH_BACKED_B)
            UART_Print("The SPD signature is 0x%X\n", signature);
        if (!read || (signature != SPD_SIGNATURE_FLASH_BACKED && signature != SPD_SIGNATURE_FLASH_BACKED_B)) {
            presence = BATT_MODULE_NONE;
            HAL_batt_status_broke = 1;
            return 1;
        }
        state.backup_power_kind = FBWC_SUPER_CAPACITOR_MODULE;
        state.optrom_flash_status = optrom_status_byte(flash.fbwc_status);
    }

    presence = BATT_MODULE_DETECTED;
    UART_Print("\nCache module detected\n");
    if (!fbwcflsh_verify_pic_loaded_image()) {
        state.fbwc_error = 1;
        state.pic_state = FBWC_PIC_IN_BOOTLOADER;
        sob_alert("FAILED: FBWC - PIC device stuck in bootloader.\n");
        HAL_batt_status_broke = 1;
        return 1;
    }
    health registers{};
    if (!read_health(registers)) {
        HAL_batt_status_broke |= 1;
        state.fbwc_error = 1;
        state.pic_state = FBWC_PIC_NOT_RESPONDING;
        sob_alert("FAILED: FBWC - PIC device not responding.\n");
        return HAL_batt_status_broke;
    }
    state.supercap_present = (registers.status_3 & PIC_DISCONNECTED) ? 0 : 1;
    evaluate_last_power_loss(registers, flash, restore_seen);
    if (!fbwc_unreachable())
        fbwcflsh_display_status();
    return HAL_batt_status_broke;
}

u32 HAL_API_Batt_GetStatus(u32 kind, batt_status& status)
{
    if (!has_feature(fMorcasEnabled)) {
        UART_Print("Exiting HAL_API_Batt_GetStatus because cache module not up yet\n");
        return 0;
    }
    // I2C cannot run with interrupts off: the last evaluated status serves.
    if (in_section()) {
        if (!buffered_status_valid) {
            UART_Print("BUG! No batt status available yet!\n");
            return 1;
        }
        status = buffered_status;
        return 0;
    }
    u32 result = 0;
    if (kind == BATTERY_FLASH_BACKED && fbwc_flash_data.backup_power_kind == FBWC_SUPER_CAPACITOR_MODULE)
        result = supercap_status(status);
    else if (kind == BATTERY_FLASH_BACKED && fbwc_flash_data.backup_power_kind == FBWC_FLASH_MODULE)
        result = flash_module_status(status);
    else if (kind == BATTERY_PACKS)
        result = battery_packs_status(status);
    else if (kind != BATTERY_FLASH_BACKED) {
        UART_Print("HAL_API_Batt_GetStatus: Unknown battery type 0x%X\n", kind);
        return 0;
    } else {
        return 0;
    }
    const section_guard guard;
    buffered_status = status;
    buffered_status_valid = true;
    return result;
}

void HAL_API_Batt_Set(u32 on)
{
    const section_guard guard;
    HAL_API_GPIO_Write(GPIO_BATT_ENABLE, on);
}

u32 get_battery_type()
{
    const u8 kind = fbwc_flash_data.backup_power_kind;
    return kind == FBWC_FLASH_MODULE || kind == FBWC_SUPER_CAPACITOR_MODULE ? BATTERY_FLASH_BACKED : BATTERY_PACKS;
}

u32 get_backup_ram_size()
{
    constexpr u32 WHOLE_MIB = 8;
    u8 count = 0;
    ram_region_info region;
    HAL_API_RAM_GetMemInfo(0, count, region);
    for (u32 index = 1; index < count; index++) {
        if (HAL_API_RAM_GetMemInfo(static_cast<u8>(index), count, region) != 0 ||
            !(region.flags & (RAM_REGION_BACKED | RAM_REGION_WRITE_CACHE)))
            continue;
        const u64 mib = u64{region.size_kib} * KIB / MIB;
        return static_cast<u32>(mib - mib % WHOLE_MIB);
    }
    return 0;
}

u8 gpio_get_battery_status()
{
    if (memory_module != MEMORY_MODULE_BACKED || fbwc_flash_data.backup_power_kind != FBWC_NO_MODULE)
        return 0;
    const section_guard guard;
    return static_cast<u8>(HAL_API_GPIO_Read(GPIO_BATT_ENABLED));
}

void display_lumarod_critical_reg()
{
    struct wanted {
        u8 pic_register;
        const char* failure;
    };
    constexpr wanted REGISTERS[] = {
        {PIC_STATUS_3, "FAILED: display_lumarod_critical_reg: Error reading progress register\n"},
        {PIC_STATUS_1, "FAILED: display_lumarod_critical_reg: Error reading control status 1 register\n"},
        {PIC_STATUS_2, "FAILED: display_lumarod_critical_reg: Error reading control status 2 register\n"},
        {PIC_ASIC_INTERRUPT_SOURCE, "FAILED: display_lumarod_critical_reg: Error reading ASIC INT Source register\n"},
    };
    u8 values[count_of(REGISTERS)] = {};
    for (u32 i = 0; i < count_of(REGISTERS); i++) {
        if (!read_pic_once(REGISTERS[i].pic_register, &values[i], 1))
            UART_Print("%s", REGISTERS[i].failure);
    }
    UART_Print("  Lumarod Critical Register:\n");
    UART_Print("    Control and Status 1 Register... 0x%X\n", values[1]);
    UART_Print("    Control and Status 2 Register... 0x%X\n", values[2]);
    UART_Print("    Progress Register .............. 0x%X\n", values[0]);
}

void HAL_CO_FBWC_Flash_PIC_Interrupt()
{
    fbwc_flash_data.pic_interrupt_seen = 1;
}

// Nothing on this board raises the PIC's interrupt, so the background task polls the backup power.
bool fbwc_reports_by_interrupt()
{
    return false;
}

bool fbwc_interrupt_seen()
{
    return fbwc_flash_data.pic_interrupt_seen != 0;
}
