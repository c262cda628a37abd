// The cache's side of the flash-backed cache module: the PIC that watches the super-capacitor and has the adapter save
// the memory to flash at a power cut, and the adapter's record of that backup and of the restore at power-up.
//
// It reads, shows and clears the PIC's health registers, sets the BRN bit before a meant loss of power, tells what
// happened at the last loss of power, hands the backup region to the flash controller and starts its erases. Failures
// land in `fbwc_flash_data`, from which the cache's status policy takes its codes. All PIC accesses sleep or
// busy-wait: none is made inside the section.
#include "cache/flash_backup.h"

#include "cache/pic_access.h"
#include "hal_norvik/battery.h"
#include "hal_norvik/gpio.h"
#include "hal_norvik/ram.h"
#include "hw/bootstrap.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/section.h"
#include "util/dump.h"

u8 fbwcflsh_brnout_restore;

namespace {

constexpr u32 CRITICAL_REGISTERS = 3;
constexpr u32 COUNTER_BYTES = 6; // backups, backup failures, brown-outs
constexpr u32 BRN_TRIES = 2;
constexpr u32 IDLE_POLLS = 200;
constexpr u8 CLEAR_FCD_BRN_BDTF = PIC_RESTORED;

constexpr u8 PLATFORMS_WITH_REMOVABLE_FLASH[] = {33, 34, 40, 41};
constexpr u32 PLATFORM_UNKNOWN = 255;

constexpr u8 FLASH_BOTH = FBWC_STATUS_FLASH_SUPPORTED | FBWC_STATUS_FLASH_PRESENT;

struct status_name {
    u8 code;
    const char* text;
};

constexpr status_name BACKUP_NAMES[] = {
    {0, "Backup Success"},
    {1, "Backup failure ecc error"},
    {2, "Backup failure timeout error"},
    {3, "Backup failure metadata update failed"},
    {4, "Backup failure metadata error"},
    {5, "Backup failure insufficient blocks"},
    {6, "Backup failure energy source depleted"},
    {255, "Backup failure unknown hardware error"},
};

constexpr status_name RESTORE_NAMES[] = {
    {0, "Restore Success"},
    {1, "Restore failure ecc error"},
    {2, "Restore failure timeout error"},
    {3, "Restore failure metadata error"},
    {4, "Restore failure force bad blocks"},
    {255, "Restore failure unknown hardware error"},
};

template <u32 N>
const char* name_of(const status_name (&names)[N], u8 code)
{
    for (const status_name& name : names) {
        if (name.code == code)
            return name.text;
    }
    return "Unkwown error code";
}

// The interrupt path may read the erase state.
void set_erase_state(u8 state)
{
    const section_guard guard;
    fbwc_flash_data.erase_flash_memory = state;
}

void fatal_error(u8 cause)
{
    fbwc_flash_data.fbwc_error_flags |= cause;
    fbwc_flash_data.fbwc_error = 1;
}

bool removable_flash_present()
{
    return (fbwc_flash_data.fbwc_status_flags & FLASH_BOTH) == FLASH_BOTH;
}

void print_supercap_condition(const u8 (&registers)[CRITICAL_REGISTERS])
{
    const u8 status_2 = registers[PIC_STATUS_2];
    const u8 status_3 = registers[PIC_STATUS_3];
    if (status_3 & PIC_DISCONNECTED) {
        UART_Print("    Super-cap not attached\n");
        return;
    }
    UART_Print("    Super-cap is attached\n");
    if (status_3 & PIC_CHARGED)
        UART_Print("    Super-cap is charged\n");
    else if (status_3 & PIC_CHARGING)
        UART_Print("    Super-cap charge is low. Super-cap is charging.\n");
    else if ((status_2 & PIC_CAPACITOR_FAULT_MASK) == PIC_CAPACITOR_OPEN)
        UART_Print("    Super-cap  open circuit has been detected.\n");
    else if (status_2 >= PIC_VOLTAGE_OUT_OF_SPEC_FIRST && status_2 <= PIC_VOLTAGE_OUT_OF_SPEC_LAST)
        UART_Print("    Super-cap  voltage out of spec.\n");
    else if ((status_2 & PIC_CAPACITOR_FAULT_MASK) == PIC_CAPACITOR_SHORT)
        UART_Print("    Super-cap short circuit has been detected.\n");
    else
        UART_Print("    Super-cap not reporting problems.\n");
}

void print_pic_version()
{
    u8 version = 0;
    if (!pic_read(PIC_FIRMWARE_MAJOR, &version, 1)) {
        sob_alert("  FAILED: Reading revision register to determine the PIC Revision.\n");
        return;
    }
    batt_pic_rev = version;
    fbwc_flash_data.pic_fw_version = version;
    UART_Print("  PIC running firmware version %02u", version);
    if ((version & 1) == 0)
        return;
    u8 subversion = 0;
    if (pic_read(PIC_FIRMWARE_MINOR, &subversion, 1)) {
        UART_Print(", subversion %02u\n", subversion);
    } else {
        UART_Print("\n");
        sob_alert("  FAILED: Reading subversion register.\n");
    }
}

// What a restore at this power-up leaves: the data are held until the cache lets them go, then the flash is erased.
void restore_occurred(u32 restore_time, u32& restore_seen)
{
    UART_Print("FBWC -- Restore occurred.\n");
    UART_Print("FBWC -- Restore Time =  0x%X\n", restore_time);
    fbwcflsh_display_critical_reg();
    UART_Print("\n");
    restore_seen = 1;
    fbwc_state& state = fbwc_flash_data;
    state.restore_kind = FBWC_RESTORE_FROM_FLASH;
    set_erase_state(FBWC_ERASE_NEEDED);
    state.fbwc_status_flags &= static_cast<u8>(~FBWC_STATUS_BACKUP_OR_RESTORE_FAILED);
    if (!state.supercap_present)
        state.fbwc_status_flags |= FBWC_STATUS_NO_SUPERCAP_AT_RESTORE;
}

void restore_failed(u8 restore_status)
{
    fbwcflsh_display_fbwc_status(FBWC_SHOW_RESTORE_STATUS, restore_status);
    fbwcflsh_display_all_regs();
    fbwc_flash_data.restore_failed = 1;
    fbwc_flash_data.fbwc_status_flags |= FBWC_STATUS_BACKUP_OR_RESTORE_FAILED;
    fbwcflsh_clear_reg_bit(PIC_STATUS_1, CLEAR_FCD_BRN_BDTF);
}

} // namespace

bool fbwcflsh_flash_memory_present()
{
    return (fbwc_flash_data.fbwc_status_flags & FLASH_BOTH) != FBWC_STATUS_FLASH_SUPPORTED;
}

bool fbwcflsh_restore_performed_without_supercap_present()
{
    return (fbwc_flash_data.fbwc_status_flags & FBWC_STATUS_NO_SUPERCAP_AT_RESTORE) != 0;
}

bool fbwcflsh_clear_error_flash_mem_present()
{
    if (!fbwcflsh_flash_memory_present())
        return false;
    return (cache_nvram_contents.cache_nvram_flags & CACHE_NVRAM_FLAG_FLASH_MISSING) != 0;
}

void fbwcflsh_if_flash_not_present_set_flag()
{
    if (fbwcflsh_flash_memory_present() || (cache_nvram_contents.cache_nvram_flags & CACHE_NVRAM_FLAG_FLASH_MISSING))
        return;
    cache_nvram_contents.cache_nvram_flags |= CACHE_NVRAM_FLAG_FLASH_MISSING;
    I2C_WriteDevice(I2C_CACHE_NVRAM, &cache_nvram_contents);
}

u32 fbwcflsh_init_transportable_flash_mem_support()
{
    const u32 platform = getPlatformId();
    if (platform == PLATFORM_UNKNOWN)
        return 1;
    for (u8 removable : PLATFORMS_WITH_REMOVABLE_FLASH) {
        if (platform != removable)
            continue;
        fbwc_flash_data.fbwc_status_flags |= FBWC_STATUS_FLASH_SUPPORTED;
        if (HAL_API_GPIO_Read(GPIO_FLASH_MEM_PRESENT) == 0)
            fbwc_flash_data.fbwc_status_flags |= FBWC_STATUS_FLASH_PRESENT;
    }
    return 0;
}

u32 fbwcflsh_check_flash_memory_present()
{
    const u32 input = HAL_API_GPIO_Read(GPIO_FLASH_MEM_PRESENT);
    if (input == 0)
        fbwc_flash_data.fbwc_status_flags |= FBWC_STATUS_FLASH_PRESENT;
    return input;
}

void fbwcflsh_display_fbwc_status(u32 kind, u8 code)
{
    if (kind == FBWC_SHOW_BACKUP_STATUS)
        sob_alert("  FBWC - backup_status = 0x%X [%s]\n", code, name_of(BACKUP_NAMES, code));
    else if (kind == FBWC_SHOW_RESTORE_STATUS)
        sob_alert("  FBWC - restore_status = 0x%X [%s]\n", code, name_of(RESTORE_NAMES, code));
    else
        UART_Print("fbwcflsh_display_fbwc_status: Unsupported status type: 0x%X\n", kind);
}

bool fbwcflsh_read_pic_register(u8 pic_register, u8& value)
{
    if (pic_read(pic_register, &value, 1))
        return true;
    sob_alert("FAILED: FBWC - Error could not read  register 0x%X. I2C read failure!\n", pic_register);
    return false;
}

bool fbwcflsh_read_id_register(u8& value)
{
    if (pic_read(PIC_RUNNING_IMAGE, &value, 1))
        return true;
    sob_alert("FAILED: FBWC - Error could not read id register. I2C read failure!\n");
    return false;
}

void fbwcflsh_display_all_regs()
{
    u8 registers[PIC_HEALTH_REGISTERS] = {};
    if (!pic_read(PIC_STATUS_1, registers, sizeof(registers))) {
        sob_alert("  FAILED: fbwcflsh_display_all_regs: Error reading Health registers\n");
        return;
    }
    UART_Print("\n");
    sob_info("   Health Registers offset 0x00 to 0x27:\n");
    dump_hex(registers, sizeof(registers), 0);
    UART_Print("\n");
}

void fbwcflsh_display_critical_reg()
{
    u8 registers[CRITICAL_REGISTERS] = {};
    if (!pic_read(PIC_STATUS_1, registers, sizeof(registers))) {
        sob_alert("  FAILED: display_lumarod_critical_reg: Error reading Health registers.\n");
        return;
    }
    UART_Print("  Critical Register:\n");
    UART_Print("    Control and Status 1 Register... 0x%X\n", registers[PIC_STATUS_1]);
    UART_Print("    Control and Status 2 Register... 0x%X\n", registers[PIC_STATUS_2]);
    UART_Print("    Control and Status 3 Register... 0x%X\n", registers[PIC_STATUS_3]);
}

void fbwcflsh_display_counters_reg(u32 kind)
{
    u8 counters[COUNTER_BYTES] = {};
    if (!pic_read(PIC_BACKUP_COUNT, counters, sizeof(counters))) {
        sob_alert("  FAILED: fbwcflsh_display_total_backups_and_brn: Error reading Health register(s)\n");
        return;
    }
    const u8* backups = &counters[PIC_BACKUP_COUNT - PIC_BACKUP_COUNT];
    const u8* failures = &counters[PIC_BACKUP_FAILURE_COUNT - PIC_BACKUP_COUNT];
    const u8* brown_outs = &counters[PIC_BROWN_OUT_COUNT - PIC_BACKUP_COUNT];
    switch (kind) {
    case FBWC_COUNT_BACKUPS:
        UART_Print("    \nTotal Number of Backups... 0x%X%02X\n", backups[0], backups[1]);
        break;
    case FBWC_COUNT_BROWN_OUTS:
        UART_Print("    \nTotal Number of Brownouts... 0x%X%02X\n", brown_outs[0], brown_outs[1]);
        break;
    case FBWC_COUNT_BACKUP_FAILURES:
        UART_Print("    \nTotal Number of Backup Failures... 0x%X%02X\n", failures[0], failures[1]);
        break;
    default:
        UART_Print("    \nTotal Number of Backups... 0x%X%02X\n", backups[0], backups[1]);
        UART_Print("    Total Number of Backup Failures... 0x%X%02X\n", failures[0], failures[1]);
        UART_Print("    Total Number of Brownouts... 0x%X%02X\n", brown_outs[0], brown_outs[1]);
        break;
    }
}

void fbwcflsh_display_status()
{
    UART_Print("  Super-cap Status:\n");
    u8 registers[CRITICAL_REGISTERS] = {};
    if (pic_read(PIC_STATUS_1, registers, sizeof(registers)))
        print_supercap_condition(registers);
    else
        sob_alert("    FAILED: Reading Health register to determine the Super-cap status.\n");
    print_pic_version();
    UART_Print(fbwcflsh_flash_memory_present() ? "\n  Flash Memory is present\n" : "\n  Flash Memory is Not present\n");
    UART_Print("\n\n");
}

void fbwcflsh_set_brn_bit()
{
    const u8 value = PIC_SET_BRN;
    for (u32 attempt = 0; attempt < BRN_TRIES; attempt++) {
        if (pic_write(PIC_STATUS_1, &value, 1, 1)) {
            UART_Print("FBWC - BRN bit has been set.\n");
            return;
        }
        sob_alert("FAILED: FBWC write to set BRN bit.\n");
    }
}

u32 fbwcflsh_clear_reg_bit(u8 pic_register, u8 value)
{
    u8 current = 0;
    if (!pic_read(pic_register, &current, 1)) {
        sob_alert("  FAILED: fbwcflsh_clear_reg_bit: Error reading Health register offset 0x%X\n", pic_register);
        return 1;
    }
    if (!pic_write(pic_register, &value, 1)) {
        sob_alert("  FAILED: fbwcflsh_clear_reg_bit: Error writing Health register offset 0x%X, value 0x%X \n",
                  pic_register, value);
        return 1;
    }
    if (!pic_read(pic_register, &current, 1))
        sob_alert("  FAILED: fbwcflsh_clear_reg_bit: Error reading Health register offset 0x%X\n", pic_register);
    return 0;
}

u32 fbwcflsh_clear_fcd_brn_bdtf_bits()
{
    const u8 clear = CLEAR_FCD_BRN_BDTF;
    if (!pic_write(PIC_STATUS_1, &clear, 1)) {
        sob_alert("FAILED: lmrd_clear_brnout_restore: Error writing control status 1 register FCD & BRN bit\n");
        return 0;
    }
    u8 registers[CRITICAL_REGISTERS] = {};
    if (!pic_read(PIC_STATUS_1, registers, sizeof(registers))) {
        sob_alert("  FAILED: fbwcflsh_clear_fcd_brn_bdtf_bits: Error reading Health register(s).\n");
        return 0;
    }
    u8 status_1 = registers[PIC_STATUS_1];
    for (u32 poll = 0; poll < IDLE_POLLS; poll++) {
        if ((status_1 & PIC_STATE_MASK) == PIC_STATE_IDLE)
            return 1;
        OS_sleep(1);
        if (!pic_read(PIC_STATUS_1, &status_1, 1)) {
            sob_alert("FAILED: fbwcflsh_clear_fcd_brn_bdtf_bits: Error reading control status 1 register\n");
            return 0;
        }
    }
    sob_alert("FAILED: fbwcflsh_clear_fcd_brn_bdtf_bits: PIC Write cache non-idle timed out ...\n");
    return 0;
}

u32 fbwcflsh_enable_preservation()
{
    // The flash controller's calls wait on the I2C engine and the flash.
    const section_pause outside;
    const u32 size = get_backup_ram_size();
    if (HAL_API_FBWC_Flash_SetCacheRegionForBackup(0, size) != 0) {
        fatal_error(FBWC_ERROR_BACKUP_REGION_REFUSED);
        sob_alert("FAILED: FBWC - %s: Failed to set cache memory region to backup. (0x%x, %d)\n",
                  "fbwcflsh_enable_preservation", 0, size);
        return 1;
    }
    if (HAL_API_FBWC_Flash_EnablePreservation() != 0) {
        fatal_error(FBWC_ERROR_PRESERVATION_REFUSED);
        sob_alert("FAILED: FBWC - fbwcflsh_enable_preservation: Preservation Enabled failure.\n");
        return 1;
    }
    return 0;
}

u32 fbwcflsh_flash_memory_erase_and_enable_preservation()
{
    if (HAL_API_FBWC_Flash_StartErase(0) != 0) {
        fatal_error(FBWC_ERROR_ERASE_REFUSED);
        sob_alert("FAILED: fbwcflsh_flash_memory_erase_and_enable_preservation:  HAL_API_FBWC_Flash_StartErase "
                  "failed.\n");
    } else {
        set_erase_state(FBWC_ERASE_RUNNING);
        UART_Print("FBWC -  Flash memory erase has started.\n");
    }
    return 0;
}

bool fbwcflsh_flash_memory_erasing()
{
    fbwc_flash_status flash{};
    if (HAL_API_FBWC_Flash_GetStatus(flash) != 0) {
        sob_alert("FAILED: fbwcflsh_flash_memory_erasing: Error call to HAL_API_FBWC_Flash_GetStatus.\n");
        fbwc_flash_data.fbwc_error_flags |= FBWC_ERROR_FLASH_STATUS;
        return true;
    }
    return flash.erase_status == FLASH_ERASE_RUNNING;
}

bool fbwcflsh_check_flash_memory_erase_needed()
{
    u8 status_3 = 0;
    if (!fbwcflsh_read_pic_register(PIC_STATUS_3, status_3) || (status_3 & PIC_ERASE_RUNNING))
        return fbwcflsh_flash_memory_present();
    if (!removable_flash_present())
        return false;
    fbwc_flash_status flash{};
    if (HAL_API_FBWC_Flash_GetStatus(flash) != 0)
        return true;
    return (flash.flags & FLASH_STATUS_ERASE_VALID) && (flash.fbwc_status & FLASH_ERASE_NEEDED);
}

void fbwcflsh_check_blackout_using_hal_api_status(u32& restore_seen)
{
    fbwc_flash_status flash{};
    if (HAL_API_FBWC_Flash_GetStatus(flash) != 0) {
        fatal_error(FBWC_ERROR_FLASH_STATUS);
        sob_alert("FAILED: FBWC - Error call to HAL_API_FBWC_Flash_GetStatus.\n");
        return;
    }
    if ((flash.flags & FLASH_STATUS_BACKED_UP) && flash.backup_status != 0) {
        sob_alert("  FAILED: FBWC -- Using HAL API - Backup Fail: \n");
        fbwcflsh_display_fbwc_status(FBWC_SHOW_BACKUP_STATUS, flash.backup_status);
        fbwcflsh_display_all_regs();
        fbwc_flash_data.fbwc_status_flags |= FBWC_STATUS_BACKUP_OR_RESTORE_FAILED;
        fbwc_flash_data.backup_failed = 1;
        return;
    }
    if (!(flash.flags & FLASH_STATUS_RESTORED))
        return;
    const u32 time = flash.restore_time;
    const u8 result = flash.restore_status;
    if (time == FLASH_RESTORE_TIMED_OUT) {
        if (result == 0) {
            restore_occurred(time, restore_seen);
        } else {
            sob_alert("  FAILED: FBWC -- Using HAL API - Restore Fail: Timeout\n");
            restore_failed(result);
        }
    } else if (time == FLASH_RESTORE_NOT_STARTED) {
        if (result != 0) {
            sob_alert("  FAILED: FBWC -- Using HAL API - Restore Fail: Restore Time at 0x0 and restore_status not "
                      "zero.\n");
            sob_alert("      FBWC - The restore operation started but was aborted.\n");
            restore_failed(result);
        }
    } else if (result == 0) {
        restore_occurred(time, restore_seen);
    }
}

bool fbwcflsh_verify_pic_loaded_image()
{
    u8 id = 0;
    if (!fbwcflsh_read_id_register(id)) {
        sob_alert("FAILED: FBWC - fbwcflsh_verify_pic_loaded_image: Could not read ID.\n");
        return true;
    }
    if (id == PIC_APPLICATION)
        return true;
    if (id == PIC_BOOTLOADER || id == PIC_BOOTLOADER_T)
        UART_Print("FBWC - fbwcflsh_verify_pic_loaded_image: PIC image id 0x%X\n", id);
    else
        UART_Print("FBWC - fbwcflsh_verify_pic_loaded_image - Image ID is not recognized 0x%X", id);
    return false;
}
