// The first pass of the bring-up: who a device is. Also the names and checks that follow from that.
#include "bkgnd/erase.h"
#include "build_settings.h"
#include "core/drive_bringup.h"
#include "core/drive_params.h"
#include "core/mode_page.h"
#include "core/product_list.h"
#include "log/log.h"
#include "pal/manager.h"
#include "parse/event.h"
#include "parse/tape.h"
#include "platform/string.h"
#include "wire/ris.h"

namespace {

constexpr u32 LONG_INQUIRY_SIZE = 100;
constexpr u32 INQUIRY_HEADER_SIZE = 5; // what `additional_length` leaves out
constexpr u8 SHORTEST_ADDITIONAL_LENGTH = 3;
constexpr u8 FIRST_EXTERNAL_BOX = 2;
constexpr char MAKER_VENDOR_ID[] = "VELMOR  ";
constexpr char MAKER_VENDOR_PREFIX[] = "QX";
constexpr char UNKNOWN_BACKPLANE[] = "Unknown";

// An enclosure processor's own byte of its INQUIRY data.
constexpr u32 SEP_FEATURE_BYTE = 52;
constexpr u8 SEP_HAS_SERIAL_OUTPUT = 0x01;
constexpr u8 SEP_NOT_TO_BE_POLLED = 0x02;

constexpr u16 SATA_DEPTH_WITHOUT_NCQ = 2;
constexpr u16 LEAST_CREDIBLE_NCQ_DEPTH = 4;
constexpr u16 SLOWEST_ROTATION_RATE = 0x0401;
constexpr u16 ROTATION_RATE_RESERVED = 0xFFFF;

struct serial_number_page {
    vpd_header header;
    char serial_number[DRIVE_SERIAL_SIZE];

    u8 length() const { return static_cast<u8>(header.length.get()); }
};

bool firmware_event_logged[count_of(BUILD_OUTDATED_FIRMWARE)];

void forget_identity(drive_parameters& record)
{
    vmk_Memset(record.serial_number, 0, sizeof(record.serial_number));
    vmk_Memset(record.firmware_version, 0, sizeof(record.firmware_version));
    vmk_Memset(record.inquiry_data, 0, sizeof(record.inquiry_data));
    record.inquiry().peripheral = INQUIRY_NO_DEVICE;
    record.inquiry_valid = record.non_disk_device_present = record.write_cache_was_enabled = false;
    record.velmor_vendor_id = record.velmor_drive = false;
    record.predictive_failure_logged = record.predictive_failure_detected = false;
    record.predictive_failure_save_tray_data = false;
    record.init_failure_reason = DRIVE_FAIL_NONE;
    record.ssd_gas_gauge_flags = record.supported_log_page_flags = record.smart_supported = record.lun_cnt = 0;
    record.remembered_len_inf_excpt = 0;
    record.qdepth_limit = QDEPTH_UNKNOWN;
}

bool is_processor_of_external_box(u32 drive)
{
    const device_path& path = pal_device(drive).active();
    if (pal_device(drive).DevType != DEV_SES || path.hops < 2 || path.parent >= MAX_DRIVES)
        return false;
    const PALDeviceInfo& parent = pal_device(path.parent);
    const u8 box = pal_extension(path.parent).box_index;
    return parent.is_expander() && (parent.DevFlags & (DEV_FLAG_SWITCH | DEV_FLAG_ONBOARD)) == 0 &&
           box >= FIRST_EXTERNAL_BOX && box < MAX_BOXES;
}

void keep_additional_data(drive_parameters& record, const u8* data, u32 length)
{
    if (record.addnl_inq_data != nullptr)
        __mem_free(MEM_LPRAM, record.addnl_inq_data);
    record.addnl_inq_data = static_cast<u8*>(vmk_Memcpy(__mem_alloc(MEM_LPRAM, MEM_WAIT, length), data, length));
    record.addnl_inq_len = length;
}

// This and the next three answer whether the pass goes on.
bool read_inquiry_data(u32 drive, const command_means& means)
{
    drive_parameters& record = drive_params[drive];
    const u32 asked = is_processor_of_external_box(drive) ? LONG_INQUIRY_SIZE : DRIVE_INQUIRY_SIZE;
    if (!request_succeeded(means.run_twice(drive, {.opcode = SCSI_INQUIRY, .length = asked})))
        return reject_drive(drive, DRIVE_FAIL_INQUIRY, "INQUIRY FAILED");

    const auto& answer = view_as<inquiry_data>(means.buffer);
    if (answer.additional_length >= SHORTEST_ADDITIONAL_LENGTH) {
        record.velmor_vendor_id = vmk_Memcmp(answer.vendor, MAKER_VENDOR_ID, sizeof(answer.vendor)) == 0 ||
                                  vmk_Memcmp(answer.vendor, MAKER_VENDOR_PREFIX, sizeof(MAKER_VENDOR_PREFIX) - 1) == 0;
        vmk_Memcpy(record.inquiry_data, means.buffer, DRIVE_INQUIRY_SIZE);
        record.inquiry_valid = true;
        const u32 received = min(asked, INQUIRY_HEADER_SIZE + answer.additional_length);
        if (received > DRIVE_INQUIRY_SIZE)
            keep_additional_data(record, means.buffer + DRIVE_INQUIRY_SIZE, received - DRIVE_INQUIRY_SIZE);
    }
    record.velmor_drive = record.velmor_vendor_id;
    record.inquiry().peripheral = answer.peripheral;
    return true;
}

bool read_serial_number(u32 drive, const command_means& means)
{
    const u8 result = means.run_twice(drive, vpd_inquiry(VPD_SERIAL_NUMBER, sizeof(serial_number_page)));
    const auto& page = view_as<serial_number_page>(means.buffer);
    if (!request_succeeded(result) || page.length() == 0)
        return false;
    vmk_Memcpy(drive_params[drive].serial_number, page.serial_number, min<u32>(page.length(), DRIVE_SERIAL_SIZE));
    return true;
}

void put_in_no_box(drive_parameters& record)
{
    record.box_index = NO_BOX;
    record.phys_bay_in_box = 0;
}

bool identify_processor(u32 drive, const command_means& means)
{
    drive_parameters& record = drive_params[drive];
    const PALDeviceInfo& device = pal_device(drive);
    record.qdepth_limit = record.wce_queue_depth_limit = record.wcd_queue_depth_limit = 1;
    check_sep_sob_support(drive, means.buffer);
    if ((device.DevFlags & DEV_FLAG_BEHIND_ONBOARD) != 0 || device.active().hops == 1)
        put_in_no_box(record);

    const auto& product = record.inquiry().product;
    if (product_listed(BUILD_BACKPLANE_PROCESSORS, product) || product_listed(UNKNOWN_BACKPLANE, product) ||
        read_serial_number(drive, means))
        return true;
    UART_Print("D%03u - Inquiry to SEP for VPD page to get serial # failed.\n", drive);
    record.init_failure_reason = DRIVE_FAIL_VPD_PAGE;
    return view_as<serial_number_page>(means.buffer).length() == 0;
}

bool identify_tape(u32 drive, const command_means& means)
{
    const PALDeviceInfo& device = pal_device(drive);
    enable_TLR(drive);
    get_tape_drive_params(drive, means.physical, means.buffer);
    put_in_no_box(drive_params[drive]);
    if ((device.DevFlags & DEV_FLAG_DIRECT) != 0) {
        UART_Print("Direct attached SEQUENTIAL_DEVICE drive = %X\n", drive);
        if (device.active().CtlrPhyMap == 0)
            UART_Print("PALMGR.PALDeviceInfo[drive].Path[p].CtlrPhyMap == 0\n");
    }

    if (!request_succeeded(means.run_twice(drive, {.opcode = SCSI_REPORT_LUNS, .length = BRINGUP_BUFFER_SIZE}))) {
        UART_Print("Report LUNs to device, D%03u failed\n", drive);
        return false;
    }
    const u16 list_length = view_as<lun_list_header>(means.buffer).length;
    drive_params[drive].lun_cnt = min<u32>(list_length / LUN_ADDRESS_SIZE, UINT8_MAX);
    return true;
}

bool identify_other_device(u32 drive, const command_means& means)
{
    drive_parameters& record = drive_params[drive];
    record.drive_present = false;
    record.non_disk_device_present = true;
    record.lun_cnt = 1;

    const u8 type = record.inquiry().peripheral;
    if (type == TYPE_PROCESSOR || type == TYPE_ENCLOSURE)
        return identify_processor(drive, means);
    return (type != TYPE_TAPE && type != TYPE_OPTICAL) || identify_tape(drive, means);
}

void adopt_identify_data(u32 drive, const ata_identify_data& identify)
{
    drive_parameters& record = drive_params[drive];
    PALDeviceInfo& device = pal_device(drive);

    if ((identify.sata_capabilities & IDENTIFY_SATA_NCQ) != 0)
        device.DevFlags |= DEV_FLAG_NCQ;
    if ((device.DevFlags & DEV_FLAG_NCQ) != 0) {
        const u16 depth = identify.queue_depth;
        record.wcd_queue_depth_limit =
            depth >= LEAST_CREDIBLE_NCQ_DEPTH && depth <= ATA_QUEUE_DEPTH ? depth : ATA_QUEUE_DEPTH;
        record.wce_queue_depth_limit = record.wcd_queue_depth_limit / 2;
    }
    copy_ata_text(record.firmware_version, identify.firmware_revision, sizeof(record.firmware_version));

    if ((identify.set2_supported & identify.set2_enabled & IDENTIFY_SET2_48_BIT) != 0)
        device.DevFlags |= DEV_FLAG_LBA48;
    else
        UART_Print("SATA drive D%03u in 28-bit addressing mode\n", drive);
    if ((identify.set1_supported & IDENTIFY_SET1_SMART) != 0)
        record.smart_supported |= DRIVE_SMART_SUPPORTED;
    if ((identify.set1_enabled & IDENTIFY_SET1_SMART) != 0)
        record.smart_supported |= DRIVE_SMART_ENABLED;
    record.write_cache_changeable = (identify.set1_supported & IDENTIFY_SET1_WRITE_CACHE) != 0;

    const u16 rate = identify.rotation_rate;
    const bool known =
        rate == IDENTIFY_SOLID_STATE || (rate >= SLOWEST_ROTATION_RATE && rate != ROTATION_RATE_RESERVED);
    record.medium_rotation_rate = known ? rate : 0;
}

bool identify_sata_drive(u32 drive, const command_means& means)
{
    drive_parameters& record = drive_params[drive];
    record.velmor_vendor_id = record.velmor_drive = true;
    record.wce_queue_depth_limit = record.wcd_queue_depth_limit = SATA_DEPTH_WITHOUT_NCQ;

    const u8 result = means.run_twice(drive, vpd_inquiry(VPD_ATA_INFORMATION, sizeof(vpd_ata_information)));
    const auto& page = view_as<vpd_ata_information>(means.buffer);
    if (!request_succeeded(result) || page.header.length == 0) {
        UART_Print("Inquiry to SATA drive D%03u for VPD page to get ATA info failed.\n", drive);
        return reject_drive(drive, DRIVE_FAIL_VPD_PAGE);
    }
    vmk_Memcpy(pal_device(drive).identity, page.signature, sizeof(page.signature));
    adopt_identify_data(drive, page.identify);
    return true;
}

bool identify_sas_drive(u32 drive, const command_means& means)
{
    const u8 result = means.run_twice(drive, vpd_inquiry(VPD_EXTENDED_INQUIRY, sizeof(vpd_extended_inquiry)));
    const u8 features = request_succeeded(result) ? view_as<vpd_extended_inquiry>(means.buffer).write_features : 0;
    drive_params[drive].ext_inq_support_flags = features & (EXT_INQ_CORRECTION_DISABLE | EXT_INQ_WRITE_UNCORRECTABLE);

    if (!request_failed(erase_sense_sanitize_support_SAS(means.physical, means.logical, means.buffer, drive)))
        return true;
    UART_Print("GDP TestUnitReady failed D%03u\n", drive);
    return reject_drive(drive, DRIVE_FAIL_SANITIZE_PROBE);
}

bool identify_disk(u32 drive, const command_means& means)
{
    if (!read_serial_number(drive, means))
        return reject_drive(drive, DRIVE_FAIL_VPD_PAGE);
    if (pal_device(drive).DevType == DEV_SATA)
        return identify_sata_drive(drive, means);
    return pal_device(drive).DevType != DEV_SAS || identify_sas_drive(drive, means);
}

void replace_all(char* text, char unwanted, char wanted)
{
    for (; *text != '\0'; text++)
        *text = *text == unwanted ? wanted : *text;
}

} // namespace

bool reject_drive(u32 drive, u8 reason, const char* label)
{
    drive_parameters& record = drive_params[drive];
    record.drive_present = false;
    record.init_failure_reason = reason;
    if (label != nullptr)
        vmk_Strncpy(record.serial_number, label, sizeof(record.serial_number));
    return false;
}

void get_drive_params_pre_spinup(u32 drive, physical_request* request, void* buffer)
{
    forget_identity(drive_params[drive]);
    if (request == nullptr)
        return;

    const command_means means(request, &get_thread_logical(), buffer);
    if (!read_inquiry_data(drive, means))
        return;
    const bool is_disk = drive_params[drive].inquiry().peripheral == TYPE_DISK;
    if (!(is_disk ? identify_disk(drive, means) : identify_other_device(drive, means)))
        return;
    check_device_fw_update_needed(drive);
    configure_queue_depth(drive);
}

void check_device_fw_update_needed(u32 drive)
{
    drive_parameters& record = drive_params[drive];
    record.bad_drive_model_flags = record.bad_drive_fw_flags = 0;
    if (!record.drive_present && !record.non_disk_device_present)
        return;

    u32 index = 0;
    while (BUILD_OUTDATED_FIRMWARE[index].model != nullptr &&
           !product_listed(BUILD_OUTDATED_FIRMWARE[index].model, record.inquiry().product))
        index++;
    const outdated_firmware& row = BUILD_OUTDATED_FIRMWARE[index];
    if (row.model == nullptr)
        return;

    record.bad_drive_model_flags = row.model_flags;
    vmk_Memcpy(record.min_fw, row.first_good, sizeof(record.min_fw));
    if (vmk_Memcmp(record.inquiry().revision, row.first_good, sizeof(record.min_fw)) >= 0)
        return;

    record.bad_drive_fw_flags = row.firmware_flags | BAD_FW_OUTDATED;
    if (!firmware_event_logged[index])
        log_event(EVENT_DRIVE_FIRMWARE_OLD, event_address(row.model), event_address(row.first_good), drive,
                  record.position_word());
    firmware_event_logged[index] = true;
}

void build_drive_key_name(u32 drive)
{
    constexpr u64 GIGABYTE = 1'000'000'000;
    constexpr u64 MOST_GIGABYTES = 999'999;
    constexpr u32 RPM_PER_K = 995; // so that 14,950 still counts as 15K

    drive_parameters& record = drive_params[drive];
    vmk_Memset(record.drive_key_name, 0, sizeof(record.drive_key_name));
    vmk_Memset(record.short_drive_key_name, 0, sizeof(record.short_drive_key_name));
    if ((record.inquiry().peripheral & PERIPHERAL_QUALIFIER_MASK) != 0)
        return;

    char product[sizeof(record.inquiry().product) + 1];
    vmk_Snprintf(product, sizeof(product), "%-16.16s", record.inquiry().product);
    replace_all(product, ' ', '_');
    char size[sizeof("999999")];
    const u64 gigabytes = min(record.drive_blocks * record.block_size / GIGABYTE, MOST_GIGABYTES);
    vmk_Snprintf(size, sizeof(size), "%06llu", gigabytes);
    for (char* digit = size; *digit == '0'; digit++)
        *digit = '_';
    const char* serial = record.serial_number;
    while (*serial == ' ')
        serial++;

    vmk_Snprintf(record.drive_key_name, sizeof(record.drive_key_name), "QX_%s_%s_%sGB_%02uK_%s_%-20.20s",
                 record.is_solid_state() ? "SSD" : "HDD", pal_device(drive).DevType == DEV_SAS ? "SAS_" : "SATA", size,
                 record.medium_rotation_rate / RPM_PER_K, product, serial);
    vmk_Snprintf(record.short_drive_key_name, sizeof(record.short_drive_key_name), "QX_%s_%-20.20s", product, serial);
}

bool is_switch_exp_upstream(u32 device)
{
    // Bounded, in case the parents form a loop.
    for (u32 hop = 0; hop < MAX_DRIVES; hop++) {
        device = pal_device(device).active().parent;
        if (device > LAST_MGMT_DEVICE)
            break;
        if ((pal_device(device).DevFlags & DEV_FLAG_SWITCH) != 0)
            return true;
    }
    return false;
}

void check_sep_sob_support(u32 device, const u8* inquiry)
{
    const u8 features = inquiry[SEP_FEATURE_BYTE] & (SEP_HAS_SERIAL_OUTPUT | SEP_NOT_TO_BE_POLLED);
    if (features == SEP_HAS_SERIAL_OUTPUT && !is_switch_exp_upstream(device))
        pal_device(device).DevFlags |= DEV_FLAG_POLL_STATUS;
}
