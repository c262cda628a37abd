// The drive records, and their description for the console.
#include "core/drive_params.h"

#include "platform/string.h"
#include "util/bits.h"

#include <type_traits>

drive_parameters* drive_params;

namespace {

template <typename Field>
constexpr data_struct_field describe(const char* name, size_t offset)
{
    using element = std::remove_extent_t<Field>;
    return {name, sizeof(Field) / u32{sizeof(element)}, sizeof(element), offset, nullptr};
}

} // namespace

#define FIELD(name) describe<decltype(drive_parameters::name)>(#name, offsetof(drive_parameters, name))

constinit const data_struct_field drive_parms_fields[] = {
    FIELD(qdepth_limit),
    FIELD(media_error_count),
    FIELD(last_access_time),
    FIELD(medium_rotation_rate),
    FIELD(risHasZeros),
    FIELD(drive_present),
    FIELD(offline),
    FIELD(velmor_vendor_id),
    FIELD(velmor_drive),
    FIELD(non_disk_device_present),
    FIELD(write_cache_was_enabled),
    FIELD(write_cache_is_enabled),
    FIELD(write_cache_changeable),
    FIELD(disable_read_ahead),
    FIELD(box_index),
    FIELD(phys_bay_in_box),
    FIELD(overheated),
    FIELD(previously_overheated),
    FIELD(current_temp),
    FIELD(max_temp),
    FIELD(threshold_temp),
    FIELD(init_failure_reason),
    FIELD(supported_log_page_flags),
    FIELD(smart_supported),
    FIELD(predictive_failure_logged),
    FIELD(predictive_failure_detected),
    FIELD(predictive_failure_save_tray_data),
    FIELD(predictive_failure_ascq),
    FIELD(serial_number),
    FIELD(DriveControlLed),
    FIELD(drive_installed),
    FIELD(bad_drive_model_flags),
    FIELD(bad_drive_fw_flags),
    FIELD(firmware_version),
    FIELD(min_fw),
    FIELD(isDriveSpunDown),
    FIELD(ses_array_elem_index),
    FIELD(physical_block_size_shift_factor),
    FIELD(wce_queue_depth_limit),
    FIELD(wcd_queue_depth_limit),
    FIELD(remembered_len_inf_excpt),
    FIELD(mp_data_fixes_needed),
    FIELD(DriveActivity_OnlineLedState),
    FIELD(DriveFault_LocateLedState),
    FIELD(bgms_service_time),
    FIELD(inquiry_valid),
    FIELD(addnl_inq_len),
    FIELD(inquiry_data),
    FIELD(drive_key_name),
    FIELD(short_drive_key_name),
    FIELD(i2c_device_id),
    FIELD(do_not_remove_flag),
    FIELD(authentic_qx_hard_drive),
    FIELD(authentic_qx_vexcar),
    FIELD(vc_fw_version),
    FIELD(vc_bootloader_fw_version),
    FIELD(lun_cnt),
    FIELD(ext_inq_support_flags),
    FIELD(ssd_gas_gauge_flags),
    FIELD(power_on_hours),
    FIELD(ssd_percentage_used),
    FIELD(support_flags),
    FIELD(errors_logged_since_last_mp_save),
    FIELD(array_drive_added),
    FIELD(hot_plugs),
    FIELD(global_spin_up_time),
    FIELD(last_overheated_check_time),
    FIELD(last_time_value),
    {},
};

void reset_drive_params(drive_parameters& drive)
{
    vmk_Memset(&drive, 0, sizeof(drive));
    drive.qdepth_limit = QDEPTH_UNKNOWN;
    drive.inquiry().peripheral = INQUIRY_NO_DEVICE;
}

u32 present_drives()
{
    u32 map = 0;
    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        if (drive_params[drive].drive_present)
            map |= bit(drive);
    }
    return map;
}
