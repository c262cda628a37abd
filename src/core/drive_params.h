// What the firmware knows about the device at each index: presence, identity, capacity, settings and history.
//
// The records are indexed like the device table and the dispatch records. They change inside the firmware-wide section,
// or in the one task that is bringing the device up.
#pragma once

#include "os/atomic.h"
#include "util/dump.h"
#include "wire/limits.h"
#include "wire/scsi_pages.h"

constexpr u16 QDEPTH_UNKNOWN = 0xFFFF;
constexpr u8 INQUIRY_NO_DEVICE = 0x3F; // the peripheral byte until a device has answered
constexpr u8 NO_CARRIER = 255;
constexpr u32 DRIVE_SERIAL_SIZE = 40;
constexpr u32 DRIVE_INQUIRY_SIZE = 60;
constexpr u32 DRIVE_ERROR_LOG_ENTRIES = 64;
constexpr u32 MONITOR_PARAMETER_COUNT = 64;

// drive_parameters::supported_log_page_flags
enum : u8 {
    HAS_LOG_APPLICATION_CLIENT = 0x01,
    HAS_LOG_SELF_TEST = 0x02,
    HAS_LOG_BACKGROUND_SCAN = 0x04,
    HAS_LOG_EXCEPTIONS = 0x08,
    HAS_LOG_VENDOR_36 = 0x10,
};

// drive_parameters::smart_supported
enum : u8 {
    DRIVE_SMART_SUPPORTED = 0x01,
    DRIVE_SMART_ENABLED = 0x04,
};

// drive_parameters::ext_inq_support_flags
enum : u8 {
    EXT_INQ_CORRECTION_DISABLE = 0x04,
    EXT_INQ_WRITE_UNCORRECTABLE = 0x08,
};

// drive_parameters::ssd_gas_gauge_flags
enum : u8 {
    SSD_REPORTS_WEAR = 0x01,
    SSD_WORN_OUT = 0x02,
    SSD_WEAR_NOT_VALID = 0x04,
    SSD_56_DAYS_LOGGED = 0x08,
    SSD_95_PERCENT_LOGGED = 0x10,
    SSD_98_PERCENT_LOGGED = 0x20,
};

// drive_parameters::bad_drive_fw_flags
enum : u8 {
    BAD_FW_OUTDATED = 0x01,
    BAD_FW_UNSAFE_CACHE = 0x02,
};

// drive_parameters::support_flags
enum : u32 {
    SUPPORTS_WRITE_SAME = 0x1,
    SUPPORTS_UNMAP = 0x2,
};

// drive_parameters::sanitize_state; anything between NONE and HOT_PLUG is a sanitize under way
enum : u8 {
    SANITIZE_NONE = 0,
    SANITIZE_STARTING = 1,
    SANITIZE_RUNNING = 2,
    SANITIZE_RESUMED = 15,
    SANITIZE_HOT_PLUG = 0xFE, // a newly inserted drive is being brought up
    SANITIZE_FAILED = 0xFF,
};

// drive_parameters::authentic_qx_vexcar
enum : u8 {
    CARRIER_AUTHENTIC = 1,
    CARRIER_UNKNOWN = 2,
    CARRIER_NOT_AUTHENTIC = 255,
};

// The monitor parameters that a drive's record holds, in the order of their numbers and at their stored offsets.
struct monitor_counters {
    char serial_number[20];
    char fw_version[8];
    char model[40];
    u32 service_minutes;
    u64 sectors_read;
    u64 sectors_written;
    u32 rd_errs_hard;
    u32 rd_errs_retry_rec;
    u64 rd_errs_ecc_rec;
    u32 wr_errs_hard;
    u32 wr_errs_rec;
    u32 spin_up_cycles;
    u32 reserved_12;
    u32 reallocated_sects;
    u16 timeouts;
    u16 rebuilds;
    u16 rebuild_read_errs;
    u16 rebuild_write_errs;
    u16 remapped_blocks;
    u16 media_failures;
    u32 not_ready_failures;
    u32 bus_faults;
    u32 hot_plugs;
    u16 reserved_23;
    u16 remap_write_errs;
    u16 hardware_errors;
    u16 bad_target_count;
    u16 abort_cmd_failures;
    u16 spin_up_failures;
    u16 slow_spin_up_time;
    u16 reserved_30;
    u32 smart_errors;
    u32 marked_bad_blocks;
};
static_assert(offsetof(monitor_counters, sectors_read) == 72 && offsetof(monitor_counters, timeouts) == 124 &&
              offsetof(monitor_counters, marked_bad_blocks) == 168);

// drive_error_entry::error_type
enum : u8 {
    DRIVE_ERROR_WITH_SENSE = 1,
    DRIVE_ERROR_OTHER = 2,
};

struct drive_error_entry {
    u8 error_type;
    u8 scsi_operation;
    u8 scsi_status;
    u8 cam_status;
    u8 sense_key;
    u8 qualifier;
    u8 sense_code;
    u8 block_valid;
    u32 block;           // its low 32 bits
    u32 reference_time;  // the drive's minutes in service
    u16 additional_info; // bits 32-47 of the block
    u8 fru_code;
    u8 reserved;
};
static_assert(sizeof(drive_error_entry) == 20);

// All zeros is a valid record: see reset_drive_params.
struct drive_parameters {
    // What the send path touches for every command comes first.
    unlocked<u16> qdepth_limit;     // 0: no limit; the scheduler reads it while the drive is set up
    u32 media_error_count;          // this drive's entries in the media error log
    unlocked<u32> last_access_time; // ticks
    u32 medium_rotation_rate;       // revolutions a minute, ROTATION_SOLID_STATE, or 0 when unknown
    bool risHasZeros;               // both copies of the configuration are known to be cleared
    unlocked<bool> drive_present;
    bool offline;
    bool velmor_vendor_id;
    bool velmor_drive;
    bool non_disk_device_present;
    bool write_cache_was_enabled;          // as found at bring-up
    unlocked<bool> write_cache_is_enabled; // the background checks and a drive's bring-up may both set it
    bool write_cache_changeable;
    bool disable_read_ahead;
    u8 box_index; // or NO_BOX
    u8 phys_bay_in_box;
    bool overheated;
    bool previously_overheated;
    u8 current_temp; // degrees Celsius
    u8 max_temp;
    u8 threshold_temp;
    u8 init_failure_reason; // a drive_failure_reason, or why the drive is offline
    u8 supported_log_page_flags;
    u8 smart_supported;
    bool predictive_failure_logged;
    bool predictive_failure_detected;
    bool predictive_failure_save_tray_data;
    u8 predictive_failure_ascq;
    char serial_number[DRIVE_SERIAL_SIZE];
    char serial_number_end; // stays 0, so that a serial number of full length can be printed
    u8 DriveControlLed;
    bool drive_installed;
    u8 bad_drive_model_flags;
    u8 bad_drive_fw_flags;
    char firmware_version[8];
    char min_fw[4];
    unlocked<bool> isDriveSpunDown; // the background task spins spares down while a save looks at them
    u8 ses_array_elem_index;
    u8 physical_block_size_shift_factor;

    u8 sanitize_support;
    u8 sanitize_state;
    u16 sanitize_request;
    u8 sanitize_percent;
    u8 sanitize_poll_stamp;

    u16 wce_queue_depth_limit; // with the drive's write cache on
    u16 wcd_queue_depth_limit; // and with it off
    u16 remembered_len_inf_excpt;
    u8 mp_data_fixes_needed;
    u8 drive_encryption_flags;
    u32 block_size;
    u64 drive_blocks;
    u64 metadata_base; // the first of the last METADATA_BLOCKS blocks
    u32 DriveActivity_OnlineLedState;
    u32 DriveFault_LocateLedState;
    u32 bgms_service_time;
    u32 da_install_transition_time;
    bool inquiry_valid;
    u8 addnl_inq_len;
    u8 inquiry_data[DRIVE_INQUIRY_SIZE];
    u8* addnl_inq_data; // an enclosure processor's further INQUIRY bytes, from pool 0; or null
    char drive_key_name[64];
    char short_drive_key_name[41];
    u8 i2c_device_id; // of the drive's carrier, or NO_CARRIER
    bool do_not_remove_flag;
    u8 authentic_qx_hard_drive;
    u8 authentic_qx_vexcar;
    u8 vc_fw_version;
    u8 vc_bootloader_fw_version;
    u8 vc_carrier_type;
    u8 lun_cnt;
    u8 ext_inq_support_flags;
    u8 ssd_gas_gauge_flags;
    u16 power_on_hours;
    u16 ssd_percentage_used; // hundredths of a percent
    u32 support_flags;
    u8 errors_logged_since_last_mp_save;
    bool array_drive_added; // its array was imported at this start
    u16 hot_plugs;
    u16 global_spin_up_time; // tenths of a second
    u32 mp_save_count;
    u32 last_overheated_check_time;
    u32 last_time_value;

    // Monitor and performance data. Every count is added to both copies; the saved one goes to the drive.
    u8* acl_buffer;
    monitor_counters mp_current;
    monitor_counters mp_saved;
    u16 mp_control[MONITOR_PARAMETER_COUNT];

    u8 error_log_next;
    u32 errors_logged; // ever
    drive_error_entry error_log[DRIVE_ERROR_LOG_ENTRIES];

    // The standard part of inquiry_data.
    ::inquiry_data& inquiry() { return view_as<::inquiry_data>(inquiry_data); }
    const ::inquiry_data& inquiry() const { return view_as<::inquiry_data>(inquiry_data); }

    bool is_solid_state() const { return medium_rotation_rate == ROTATION_SOLID_STATE; }
    bool is_sanitizing() const { return sanitize_state != SANITIZE_NONE && sanitize_state < SANITIZE_HOT_PLUG; }
    // Where the drive is, as events report it.
    u32 position_word() const { return u32{box_index} << 8 | phys_bay_in_box; }
};

// MAX_DRIVES records, taken zeroed at start-up and never freed.
extern drive_parameters* drive_params;

// The console's description of a record.
extern const data_struct_field drive_parms_fields[];

// Makes a record that of an index where no device has been seen.
void reset_drive_params(drive_parameters& drive);

// The map of the drives with drive_present set.
u32 present_drives();
