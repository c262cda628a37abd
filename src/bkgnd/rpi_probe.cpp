// The capability probe at a drive's bring-up: whether the drive zeroes by UNMAP or by WRITE SAME, asked of a SAS drive
// by its list of commands and of a SATA drive by its ATA information, and allowed only on qualified drives.
#include "bkgnd/rpi.h"
#include "build_settings.h"
#include "core/drive_params.h"
#include "core/hot_plug.h"
#include "core/internal_command.h"
#include "log/log.h"
#include "os/task_id.h"
#include "pal/manager.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "wire/scsi_pages.h"

namespace {

constexpr u32 UNMAP_MAX_QUALIFIED = 10;
constexpr u32 WRITE_SAME_MAX_QUALIFIED = 120;
static_assert(count_of(BUILD_RPI_UNMAP_DRIVES) <= UNMAP_MAX_QUALIFIED + 1, "too many drives qualified for UNMAP");
static_assert(count_of(BUILD_RPI_WRITE_SAME_DRIVES) <= WRITE_SAME_MAX_QUALIFIED + 1,
              "too many drives qualified for WRITE SAME");
struct report_opcodes_cdb {
    u8 opcode;
    u8 service_action;
    u8 options; // 0: every command
    u8 requested_opcode;
    be<u16> requested_service_action;
    be<u32> allocation;
    u8 reserved;
    u8 control;
};
static_assert(sizeof(report_opcodes_cdb) == 12 && offsetof(report_opcodes_cdb, allocation) == 6);

// The answer: a header with the list's length, then one descriptor per command.
constexpr u32 OPCODE_LIST_HEADER = 4;
constexpr u32 OPCODE_DESCRIPTOR_SIZE = 8;

// IDENTIFY DEVICE words of a SATA drive, as the ATA information page carries them.
constexpr u32 WORD_ADDITIONAL_SUPPORT = 69;
constexpr u16 READS_ZEROS_AFTER_TRIM = 0x0020;
constexpr u16 DETERMINISTIC_AFTER_TRIM = 0x4000;
constexpr u32 WORD_DATA_SET_MANAGEMENT = 169;
constexpr u16 TRIM_SUPPORTED = 0x0001;
constexpr u32 WORD_SCT_COMMANDS = 206;
constexpr u16 SCT_SUPPORTED = 0x0001;
constexpr u16 SCT_WRITE_SAME = 0x0004;
// ---- The capability probe

struct probe_means {
    physical_request& physical;
    logical_request& logical;
    u8* buffer;
    u32 size;
};

u8 probe(const probe_means& means, u32 drive, internal_cmd command)
{
    means.physical.request_type = PHYSICAL_SCSI;
    vmk_Memset(means.buffer, 0, means.size);
    command.drive = static_cast<u16>(drive);
    command.buffer = means.buffer;
    command.logical = &means.logical;
    command.physical = &means.physical;
    const u8 result = run_internal_command(command);
    return result;
}

bool answered(u8 result, const physical_request& request)
{
    return result <= (REQUEST_NOTE | REQUEST_RECOVERED) ||
           (result == REQUEST_FAILED && request.iop_error == IOP_DATA_UNDERRUN);
}

u8 report_opcodes(const probe_means& means, u32 drive, u32 length)
{
    view_as<report_opcodes_cdb>(means.physical.cdb) = {
        SCSI_MAINTENANCE_IN, SERVICE_REPORT_SUPPORTED_OPCODES, 0, 0, 0, length, 0, 0};
    return probe(means, drive, {.opcode = SCSI_MAINTENANCE_IN, .length = length});
}

struct capabilities {
    bool write_same;
    bool unmap;
};

capabilities probe_sas_drive(const probe_means& means, u32 drive)
{
    capabilities found{};
    if (!answered(report_opcodes(means, drive, OPCODE_LIST_HEADER), means.physical))
        return found;
    // The drive says how long its list is; the buffer holds what it holds.
    const u64 claimed = u64{view_as<be<u32>>(means.buffer).get()} + OPCODE_LIST_HEADER;
    const u32 length = static_cast<u32>(min<u64>(claimed, means.size));
    if (!answered(report_opcodes(means, drive, length), means.physical))
        return found;

    for (u32 at = OPCODE_LIST_HEADER; at + OPCODE_DESCRIPTOR_SIZE <= length; at += OPCODE_DESCRIPTOR_SIZE) {
        const u8 opcode = means.buffer[at];
        found.write_same |= opcode == SCSI_WRITE_SAME_10 || opcode == SCSI_WRITE_SAME_16;
        found.unmap |= opcode == SCSI_UNMAP;
    }
    if (!found.unmap)
        return found;

    const u8 result = probe(
        means, drive,
        {.opcode = SCSI_SERVICE_ACTION_IN_16, .param = SERVICE_READ_CAPACITY_16, .length = sizeof(capacity16_data)});
    // Zeroing by UNMAP is only as good as the drive's promise that unmapped blocks read as zeros.
    if (result > REQUEST_FAILED ||
        (view_as<capacity16_data>(means.buffer).lowest_aligned_block & CAPACITY_UNMAPPED_READ_ZEROS) == 0)
        found.unmap = false;
    return found;
}

u16 identify_word(const u8* page, u32 word)
{
    const auto* words = reinterpret_cast<const le<u16>*>(page + offsetof(vpd_ata_information, identify));
    return words[word];
}

capabilities probe_sata_drive(const probe_means& means, u32 drive)
{
    const u8 result = probe(
        means, drive, {.opcode = SCSI_INQUIRY, .param = VPD_ATA_INFORMATION, .length = sizeof(vpd_ata_information)});
    const auto& header = view_as<vpd_header>(means.buffer);
    if (request_failed(result) || header.length.get() == 0) {
        UART_Print("Inquiry to SATA drive D%03u for VPD page to get ATA info failed.\n", drive);
        return {};
    }
    const u16 sct = identify_word(means.buffer, WORD_SCT_COMMANDS);
    const u16 trim = identify_word(means.buffer, WORD_DATA_SET_MANAGEMENT);
    const u16 after_trim = identify_word(means.buffer, WORD_ADDITIONAL_SUPPORT);
    constexpr u16 SCT_WRITE_SAME_USABLE = SCT_SUPPORTED | SCT_WRITE_SAME;
    constexpr u16 TRIM_READS_ZEROS = READS_ZEROS_AFTER_TRIM | DETERMINISTIC_AFTER_TRIM;
    return {.write_same = (sct & SCT_WRITE_SAME_USABLE) == SCT_WRITE_SAME_USABLE,
            .unmap = (trim & TRIM_SUPPORTED) != 0 && (after_trim & TRIM_READS_ZEROS) == TRIM_READS_ZEROS};
}

bool qualified(u32 drive, const qualified_drive* list)
{
    const inquiry_data& identity = drive_params[drive].inquiry();
    for (const qualified_drive* row = list; row->product != nullptr; row++) {
        const size_t prefix = vmk_Strlen(row->product);
        if (prefix <= sizeof(identity.product) && vmk_Memcmp(identity.product, row->product, prefix) == 0 &&
            vmk_Memcmp(identity.revision, row->min_revision, sizeof(identity.revision)) >= 0)
            return true;
    }
    return false;
}

void judge_capabilities(u32 drive, const probe_means& means)
{
    const capabilities found =
        pal_device(drive).DevType == DEV_SAS ? probe_sas_drive(means, drive) : probe_sata_drive(means, drive);
    u32& support = drive_params[drive].support_flags;
    if (found.unmap && qualified(drive, BUILD_RPI_UNMAP_DRIVES))
        support |= SUPPORTS_UNMAP;
    else if (found.write_same && qualified(drive, BUILD_RPI_WRITE_SAME_DRIVES))
        support |= SUPPORTS_WRITE_SAME;
}

constexpr u32 PROBE_BUFFER_SECTORS = HOT_PLUG_BUFFER_SECTORS;
} // namespace

// ---- Bring-up

void RPI_check_drive_capability(u32 drive)
{
    if (drive >= MAX_DRIVES || !drive_params[drive].drive_present)
        return;
    drive_params[drive].support_flags &= ~(SUPPORTS_WRITE_SAME | SUPPORTS_UNMAP);
    // A hot plug never waits for a pool: it has a request and a buffer of its own, once they are reserved.
    if (current_task_id() == PAL_EVENT_TASK && hot_request != nullptr && hot_plug_buffer != nullptr) {
        sanitize_physical(*hot_request);
        judge_capabilities(
            drive, {*hot_request, get_thread_logical(), hot_plug_buffer, HOT_PLUG_BUFFER_SECTORS * SECTOR_SIZE});
        sanitize_physical(*hot_request);
        return;
    }
    xrram_desc* desc = nullptr;
    u8* buffer = XRRAM_Alloc(PROBE_BUFFER_SECTORS, &desc, 1);
    physical_request& request = alloc_physical_request();
    judge_capabilities(drive, {request, get_thread_logical(), buffer, PROBE_BUFFER_SECTORS * SECTOR_SIZE});
    free_physical_request(request);
    XRRAM_Free(desc);
}
