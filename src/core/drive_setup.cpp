// The second pass of the bring-up: a spinning drive's capacity, the settings that the firmware insists on, and what the
// drive can do. A page that the drive does not have is passed over.
#include "bkgnd/drive_health.h"
#include "bkgnd/rpi.h"
#include "core/drive_bringup.h"
#include "core/drive_params.h"
#include "core/mode_page.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/task_id.h"
#include "pal/manager.h"
#include "resource/io_path.h"
#include "ris/ris.h"
#include "wire/ata_pass_through.h"

namespace {

constexpr u32 SANITIZE_PAUSE_TICKS = 50;
constexpr u16 USUAL_QUEUE_DEPTH = 32;
constexpr u16 DEEPEST_SAS_QUEUE = 64;
constexpr u32 PHY_CONTROL_ANSWER_SIZE = 39;
constexpr u8 CAPACITY_OF_WHOLE_MEDIUM = 1; // as `param`
constexpr u8 TLR_ON = 1;                   // as `param`

// The maker's own page, in which a drive names its best queue depths. 0 leaves a depth open.
constexpr u8 VPD_QUEUE_DEPTHS = 0xD0;
struct queue_depth_page {
    vpd_header header;
    u8 reserved[16];
    be<u16> without_cache;
    be<u16> with_cache;
    u8 reserved_2[8];
};
static_assert(sizeof(queue_depth_page) == 32);

struct supported_log_pages {
    log_page_header header;
    u8 pages[256];
};

constexpr struct {
    u8 page;
    u8 flag;
} KNOWN_LOG_PAGES[] = {
    {LOG_PAGE_APPLICATION_CLIENT, HAS_LOG_APPLICATION_CLIENT},
    {LOG_PAGE_SELF_TEST, HAS_LOG_SELF_TEST},
    {LOG_PAGE_BACKGROUND_SCAN, HAS_LOG_BACKGROUND_SCAN},
    {LOG_PAGE_EXCEPTIONS, HAS_LOG_EXCEPTIONS},
    {LOG_PAGE_SSD_WEAR, HAS_LOG_VENDOR_36},
};

bool is_sas(u32 drive)
{
    return pal_device(drive).DevType == DEV_SAS;
}

bool speaks_scsi(u32 drive)
{
    return is_sas(drive) || pal_device(drive).DevType == DEV_PARALLEL_SCSI;
}

bool sense_page(u32 drive, const command_means& means, u8 page)
{
    return request_succeeded(means.run_twice(drive, mode_sense(page)));
}

// ---- Capacity. These answer whether the pass goes on. ----

bool reject_format(u32 drive, const char* label)
{
    drive_params[drive].non_disk_device_present = true;
    return reject_drive(drive, DRIVE_FAIL_BLOCK_SIZE, label);
}

bool adopt_long_capacity(u32 drive, const capacity16_data& capacity)
{
    drive_parameters& record = drive_params[drive];
    record.drive_blocks = capacity.last_block + 1;
    record.block_size = capacity.block_length;
    record.physical_block_size_shift_factor = capacity.exponents & CAPACITY_EXPONENT_MASK;

    const u32 alignment = capacity.lowest_aligned_block & CAPACITY_ALIGNMENT_MASK;
    if (alignment == 0)
        return true;
    sob_error("READ_CAPACITY_16: D%03u physical block alignment 0x%08X != 0\n", drive, alignment);
    return reject_format(drive, "INVALID PBLOCK ALIGNMENT");
}

bool read_capacity(u32 drive, const command_means& means)
{
    u8 result = means.run_twice(
        drive, {.opcode = SCSI_READ_CAPACITY_10, .param = CAPACITY_OF_WHOLE_MEDIUM, .length = sizeof(capacity10_data)});
    if (!request_succeeded(result))
        return reject_drive(drive, DRIVE_FAIL_READ_CAPACITY, "READ_CAPACITY FAILED");
    const auto short_form = view_as<capacity10_data>(means.buffer);

    result = means.run_twice_if_known(
        drive,
        {.opcode = SCSI_SERVICE_ACTION_IN_16, .param = SERVICE_READ_CAPACITY_16, .length = sizeof(capacity16_data)});
    if (request_succeeded(result))
        return adopt_long_capacity(drive, view_as<capacity16_data>(means.buffer));
    if (short_form.last_block == CAPACITY_NEEDS_16 && !means.last_was_illegal_request())
        return reject_drive(drive, DRIVE_FAIL_READ_CAPACITY, "READ_CAPACITY_16 FAILED");

    drive_parameters& record = drive_params[drive];
    record.drive_blocks = u64{short_form.last_block} + 1;
    record.block_size = short_form.block_length;
    record.physical_block_size_shift_factor = 0;
    return true;
}

bool place_metadata(u32 drive)
{
    drive_parameters& record = drive_params[drive];
    if (record.block_size != SECTOR_SIZE)
        return reject_format(drive, "INVALID BLOCK SIZE");
    if (record.drive_blocks < METADATA_BLOCKS)
        return reject_drive(drive, DRIVE_FAIL_READ_CAPACITY);
    record.metadata_base = record.drive_blocks - METADATA_BLOCKS;
    return true;
}

// ---- Mode pages ----

// Has the drive report a predicted failure as a recovered error.
bool set_up_failure_prediction(u32 drive, const command_means& means)
{
    drive_parameters& record = drive_params[drive];
    mode_page_start& page = sensed_page(means);
    if (!request_succeeded(means.run_twice_if_known(drive, mode_sense(MODE_VALUES_CHANGEABLE | MODE_PAGE_EXCEPTIONS))))
        return has_sense_data(means.physical) || reject_drive(drive, DRIVE_FAIL_EXCEPTIONS_PAGE);
    if ((page.flags & EXCEPTIONS_DISABLED) == 0)
        return true;

    record.smart_supported = DRIVE_SMART_SUPPORTED;
    if (!sense_page(drive, means, MODE_VALUES_SAVED | MODE_PAGE_EXCEPTIONS) || (page.flags & EXCEPTIONS_DISABLED) != 0)
        return true;
    record.smart_supported |= DRIVE_SMART_ENABLED;
    if ((page.more_flags & EXCEPTIONS_METHOD_MASK) != EXCEPTIONS_AS_RECOVERED_ERROR && !nvram_dumb_hba_mode()) {
        page.more_flags = (page.more_flags & ~EXCEPTIONS_METHOD_MASK) | EXCEPTIONS_AS_RECOVERED_ERROR;
        select_sensed_page(means, drive, true);
    }
    return true;
}

void switch_write_cache_off(u32 drive, const command_means& means)
{
    drive_parameters& record = drive_params[drive];
    mode_page_start& page = sensed_page(means);
    const u8 values = is_sas(drive) ? MODE_VALUES_SAVED : MODE_VALUES_CURRENT;
    if (!sense_page(drive, means, values | MODE_PAGE_CACHING) || (page.flags & CACHING_WRITE_ENABLED) == 0)
        return;

    record.write_cache_was_enabled = true;
    if (nvram_dumb_hba_mode())
        return;
    page.flags &= ~CACHING_WRITE_ENABLED;
    // A cache that stays on must be known to be on, or it would never be flushed.
    record.write_cache_is_enabled = !request_succeeded(select_sensed_page(means, drive, is_sas(drive)));
}

void set_up_scsi_drive(u32 drive, const command_means& means)
{
    drive_parameters& record = drive_params[drive];
    mode_page_start& page = sensed_page(means);
    if (record.velmor_vendor_id && sense_page(drive, means, MODE_VALUES_DEFAULT | MODE_PAGE_CACHING) &&
        (page.flags & CACHING_WRITE_ENABLED) != 0)
        record.write_cache_changeable = true;

    if (sense_page(drive, means, MODE_VALUES_SAVED | MODE_PAGE_ERROR_RECOVERY) &&
        (page.flags & RECOVERY_POST_ERROR) == 0 && !nvram_dumb_hba_mode()) {
        page.flags |= RECOVERY_POST_ERROR;
        select_sensed_page(means, drive, true);
    }
}

// Fixed-format sense data cannot name a block beyond 32 bits.
void ask_for_descriptor_sense(u32 drive, const command_means& means)
{
    mode_page_start& page = sensed_page(means);
    if (!request_succeeded(means.run_twice_if_known(drive, mode_sense(MODE_PAGE_CONTROL)))) {
        sob_error("Mode Sense - Control mode page.\n");
    } else if ((page.flags & CONTROL_DESCRIPTOR_SENSE) == 0) {
        page.flags |= CONTROL_DESCRIPTOR_SENSE;
        if (!request_succeeded(select_sensed_page(means, drive, is_sas(drive))) && means.last_was_illegal_request())
            sob_error("Mode select: Control mode page - Setting D_SENSE bit. \n");
    }
}

// ---- SAS drives ----

void read_rotation_rate(u32 drive, const command_means& means)
{
    u32& rate = drive_params[drive].medium_rotation_rate;
    const internal_cmd characteristics = vpd_inquiry(VPD_BLOCK_CHARACTERISTICS, sizeof(vpd_block_characteristics));
    if (request_succeeded(means.run_twice_if_known(drive, characteristics)))
        rate = view_as<vpd_block_characteristics>(means.buffer).rotation_rate;
    else if (request_succeeded(means.run_twice_if_known(drive, mode_sense(MODE_PAGE_GEOMETRY))))
        rate = sensed_page<mode_geometry_page>(means).rotation_rate;
    else
        UART_Print("Can't get RPM for SAS drive D%03u\n", drive);
}

void set_up_sas_port(u32 drive, const command_means& means)
{
    const u8 result = means.run_twice(drive, {.opcode = SCSI_MODE_SENSE_6,
                                              .subpage = MODE_SUBPAGE_PHY_CONTROL,
                                              .param = MODE_PAGE_PROTOCOL_PORT,
                                              .length = PHY_CONTROL_ANSWER_SIZE});
    const u8 phys = sensed_page<mode_phy_control_page>(means).phy_count;
    if (!request_succeeded(result) || phys == 0)
        return;
    pal_device(drive).phy_count = min<u32>(phys, MAX_DEVICE_PHYS);

    mode_page_start& page = sensed_page(means);
    const bool read =
        sense_page(drive, means, MODE_PAGE_PROTOCOL_PORT) || means.physical.iop_error == IOP_DATA_UNDERRUN;
    if (read && (page.flags & PROTOCOL_PORT_READY_LED) == 0) {
        page.flags |= PROTOCOL_PORT_READY_LED;
        select_sensed_page(means, drive, true);
    }
}

void read_sas_queue_depths(u32 drive, const command_means& means)
{
    drive_parameters& record = drive_params[drive];
    record.wcd_queue_depth_limit = DEEPEST_SAS_QUEUE;
    record.wce_queue_depth_limit = DEEPEST_SAS_QUEUE / 2;

    const u8 result = means.run_twice(drive, vpd_inquiry(VPD_QUEUE_DEPTHS, sizeof(queue_depth_page)));
    const auto& page = view_as<queue_depth_page>(means.buffer);
    const auto credible = [](u16 depth) { return depth != 0 && depth <= DEEPEST_SAS_QUEUE; };
    if (!request_succeeded(result) || sizeof(page.header) + page.header.length < sizeof(page) ||
        !credible(page.without_cache))
        return;
    record.wcd_queue_depth_limit = page.without_cache;
    record.wce_queue_depth_limit = credible(page.with_cache) ? page.with_cache.get() : page.without_cache / 2;
}

// ---- Logs ----

void read_supported_logs(u32 drive, const command_means& means)
{
    drive_parameters& record = drive_params[drive];
    const u8 result = means.run_twice(drive, {.opcode = SCSI_LOG_SENSE,
                                              .param = LOG_VALUES_CUMULATIVE | LOG_PAGE_SUPPORTED,
                                              .length = sizeof(supported_log_pages)});
    const auto& list = view_as<supported_log_pages>(means.buffer);
    if (!request_succeeded(result) || list.header.page != LOG_PAGE_SUPPORTED)
        return;

    for (u8 page : std::span(list.pages, min<u32>(list.header.length, count_of(list.pages)))) {
        for (const auto& known : KNOWN_LOG_PAGES)
            record.supported_log_page_flags |= known.page == page ? known.flag : 0;
    }
    if ((record.supported_log_page_flags & HAS_LOG_VENDOR_36) != 0 && is_sas(drive) && record.is_solid_state())
        record.ssd_gas_gauge_flags |= SSD_REPORTS_WEAR;
}

void probe_sata_wear_log(u32 drive, const command_means& means)
{
    physical_request& request = means.physical;
    request.request_type = PHYSICAL_ATA_PASS_THROUGH;
    view_as<ata_pass_through16_cdb>(request.cdb) = {
        .opcode = SCSI_ATA_PASS_THROUGH_16,
        .protocol = PASS_THROUGH_PIO_IN,
        .transfer = PASS_THROUGH_FROM_DEVICE | PASS_THROUGH_BLOCKS_IN_COUNT,
        .count = 1,
        .address = {{.low = ATA_LOG_SSD_WEAR}},
        .command = ATA_READ_LOG_EXT,
    };
    const u8 result = run_internal_command({
        .opcode = SCSI_ATA_PASS_THROUGH_16,
        .drive = static_cast<u16>(drive),
        .buffer = means.buffer,
        .length = SECTOR_SIZE,
        .physical = &request,
    });
    if (!request_failed(result))
        drive_params[drive].ssd_gas_gauge_flags |= SSD_REPORTS_WEAR;
    sanitize_physical(request);
}

void learn_capabilities(u32 drive, const command_means& means)
{
    if (is_sas(drive))
        read_rotation_rate(drive, means);
    RPI_check_drive_capability(drive);
    if (is_sas(drive)) {
        set_up_sas_port(drive, means);
        read_sas_queue_depths(drive, means);
    }
    read_supported_logs(drive, means);
    if (pal_device(drive).DevType == DEV_SATA && drive_params[drive].is_solid_state())
        probe_sata_wear_log(drive, means);
    if ((drive_params[drive].ssd_gas_gauge_flags & SSD_REPORTS_WEAR) != 0)
        check_ssd_drive_usage(drive);
}

} // namespace

void get_drive_params_post_spinup(u32 drive, physical_request& request, void* buffer)
{
    const u8 sanitize = drive_params[drive].sanitize_state;
    if (nvram_passive_hba_mode() && current_task_id() == BKGND_TASK)
        return configure_queue_depth(drive);
    if (sanitize == SANITIZE_STARTING || sanitize == SANITIZE_RUNNING || sanitize == SANITIZE_RESUMED) {
        OS_sleep(SANITIZE_PAUSE_TICKS);
        return configure_queue_depth(drive);
    }

    const command_means means(&request, &get_thread_logical(), buffer);
    if (!read_capacity(drive, means) || !place_metadata(drive))
        return;
    if (speaks_scsi(drive) && !set_up_failure_prediction(drive, means))
        return;
    switch_write_cache_off(drive, means);
    if (speaks_scsi(drive))
        set_up_scsi_drive(drive, means);
    if (drive_params[drive].drive_blocks > UINT32_MAX)
        ask_for_descriptor_sense(drive, means);

    learn_capabilities(drive, means);
    configure_queue_depth(drive);
    build_drive_key_name(drive);
}

void configure_queue_depth(u32 drive)
{
    drive_parameters& record = drive_params[drive];
    const u16 own = record.write_cache_is_enabled ? record.wce_queue_depth_limit : record.wcd_queue_depth_limit;
    const u16 limit = own != 0 ? own : QDEPTH_UNKNOWN;
    const u16 configured = IoPathVars.max_drive_queue_depth;

    if (configured == 0 || configured > UINT8_MAX)
        record.qdepth_limit = record.drive_present ? min(limit, USUAL_QUEUE_DEPTH) : limit;
    else
        record.qdepth_limit =
            (IoPathVars.diags_options & DIAG_FORCE_QUEUE_DEPTH) != 0 ? configured : min(limit, configured);
}

void enable_TLR(u32 drive)
{
    const command_means means(nullptr, nullptr, nullptr);
    mode_page_start& page = sensed_page(means);
    clear_ua_condition(drive, means.physical, means.buffer);
    if (!request_succeeded(means.run_twice_if_known(drive, mode_sense(MODE_PAGE_PROTOCOL_UNIT))) || page.flags == 0 ||
        (page.flags & PROTOCOL_UNIT_TRANSPORT_RETRIES) != 0)
        return;

    if (drive_params[drive].velmor_drive &&
        request_succeeded(means.run_twice(drive, {.opcode = INTERNAL_ENABLE_TLR, .param = TLR_ON})))
        return;
    page.flags |= PROTOCOL_UNIT_TRANSPORT_RETRIES;
    select_sensed_page(means, drive, false);
}
