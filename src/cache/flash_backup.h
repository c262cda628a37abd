// The flash-backed cache module, which copies the cache to flash memory when the power fails.
#pragma once

#include "platform/types.h"

enum fbwc_module_kind : u8 {
    FBWC_NO_MODULE = 0,
    FBWC_FLASH_MODULE = 1, // its own flash ASIC and a capacitor
    FBWC_SUPER_CAPACITOR_MODULE = 2,
};

// The state of the backup power that the cache and the hardware layer share.
struct fbwc_state {
    u8 backup_power_kind; // fbwc_module_kind
    u8 supercap_present;
    u8 backup_failed;
    u8 restore_failed;
    u8 fbwc_error; // the backup power cannot be trusted
    u8 charge_error;
    u8 pic_fw_version;
    u8 module_flags;       // FBWC_MODULE_*
    u8 charge_error_seen;  // FBWC_CHARGE_ERROR_*
    u8 restore_kind;       // FBWC_RESTORE_*
    u8 erase_flash_memory; // FBWC_ERASE_*
    u8 fbwc_status_flags;  // FBWC_STATUS_*
    u8 fbwc_error_flags;   // FBWC_ERROR_*
    u8 optrom_flash_status;
    u8 pic_interrupt_seen;
    u8 pic_state; // FBWC_PIC_*
    u8 reserved[2];
};
static_assert(sizeof(fbwc_state) == 18);

extern fbwc_state fbwc_flash_data;

enum : u8 {
    FBWC_MODULE_POLL_STOPPED = 0x01,
    FBWC_CHARGE_ERROR_REPORTED = 0x01,
    FBWC_BACKUP_FAILURE_REPORTED = 0x02,
    FBWC_RESTORE_FAILURE_REPORTED = 0x04,
    FBWC_RESTORE_FROM_FLASH = 1, // also after a brown-out
    FBWC_RESTORE_BROWN_OUT = 2,
    FBWC_ERASE_NEEDED = 0x01, // the data were restored
    FBWC_ERASE_RUNNING = 0x02,
    FBWC_ERASE_FAILED = 0x04,
    FBWC_ERASE_NOT_CLEARED = 0x08,
    FBWC_ERASE_FINISHED = 0x10,
    FBWC_STATUS_NO_SUPERCAP_AT_RESTORE = 0x04,
    FBWC_STATUS_BACKUP_OR_RESTORE_FAILED = 0x08,
    FBWC_STATUS_FLASH_SUPPORTED = 0x10,
    FBWC_STATUS_FLASH_PRESENT = 0x20,
    FBWC_ERROR_BACKUP_REGION_REFUSED = 0x01,
    FBWC_ERROR_PRESERVATION_REFUSED = 0x02,
    FBWC_ERROR_FLASH_STATUS = 0x04,
    FBWC_ERROR_ERASE_REFUSED = 0x08,
    FBWC_PIC_NOT_RESPONDING = 0x01,
    FBWC_PIC_BOOTLOADER_ERROR = 0x02, // the PIC's reads are not to be trusted
    FBWC_PIC_IN_BOOTLOADER = 0x03,    // also: its firmware update failed
};

// A restored data set is held after a brown-out.
extern u8 fbwcflsh_brnout_restore;

// Tells the module that the coming loss of power is meant.
void fbwcflsh_set_brn_bit();

// Whether the flash memory is there: false only where it is removable and missing.
bool fbwcflsh_flash_memory_present();
bool fbwcflsh_restore_performed_without_supercap_present();
// For platforms with removable flash memory, whose presence the GPIO tells. 1 on a platform that the firmware does
// not know; 0 otherwise.
u32 fbwcflsh_init_transportable_flash_mem_support();
// The GPIO input of the removable flash memory: 0 when it is there.
u32 fbwcflsh_check_flash_memory_present();

// One PIC register, or its id register. Each says what failed.
bool fbwcflsh_read_pic_register(u8 pic_register, u8& value);
bool fbwcflsh_read_id_register(u8& value);

// Lets the PIC go of a held restore; 1 when it is idle afterwards.
u32 fbwcflsh_clear_fcd_brn_bdtf_bits();
// Whether a flash erase is still running; also when its state cannot be read.
bool fbwcflsh_flash_memory_erasing();

// The PIC's firmware update from the image that the host supplied (ROM layout id 15).
// 1 when the image may be installed; with `image_only` only the image is looked at, not the running PIC.
u32 fbwcflsh_validate_flash_fw(u8 image_only);
// 0 when the PIC runs the image's firmware, or a newer one; 1 on failure. `forced` when the PIC sits in its
// bootloader, which then takes any image.
u32 fbwcflsh_program_pic(u8 forced);
// Of the image last validated.
extern u32 new_flashg_version;
extern u32 new_flashg_subversion;

// Whether the module's controller tells of a change of its backup power by an interrupt (never on this board: the
// capacitor's PIC is polled), and whether one came.
bool fbwc_reports_by_interrupt();
bool fbwc_interrupt_seen();

// What the backup power's start-up and poll ask of the cache's side of the module.
void load_cache_nvram();
// True while the PIC runs its application, and when its id cannot be read; false in its bootloader.
bool fbwcflsh_verify_pic_loaded_image();
void fbwcflsh_check_blackout_using_hal_api_status(u32& restore_seen);
// True when the cache NVRAM marks the flash memory missing (while it is not missing now), so that the cache can drop
// its flash-related codes.
bool fbwcflsh_clear_error_flash_mem_present();
// Reads the register, writes the value and reads it back: 1 when the read or the write failed.
u32 fbwcflsh_clear_reg_bit(u8 pic_register, u8 value);
void fbwcflsh_if_flash_not_present_set_flag();
void fbwcflsh_display_fbwc_status(u32 kind, u8 code);
void fbwcflsh_display_all_regs();
void fbwcflsh_display_critical_reg();
void fbwcflsh_display_counters_reg(u32 kind);
void fbwcflsh_display_status();
bool fbwcflsh_check_flash_memory_erase_needed();
u32 fbwcflsh_flash_memory_erase_and_enable_preservation();
u32 fbwcflsh_enable_preservation();

enum : u32 {
    FBWC_SHOW_BACKUP_STATUS = 4,
    FBWC_SHOW_RESTORE_STATUS = 8,
    FBWC_COUNT_BACKUPS = 1,
    FBWC_COUNT_BROWN_OUTS = 2,
    FBWC_COUNT_RESTORES = 1, // a restore follows a backup
    FBWC_COUNT_BACKUP_FAILURES = 3,
    FBWC_COUNT_ALL = 0, // any other kind
};
