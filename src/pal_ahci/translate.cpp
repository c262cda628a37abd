// One builder for each SCSI command that a SATA drive is given. Each answers whether there is a command to issue.
#include "pal_ahci/translate.h"

#include "pal/manager.h"
#include "pal_ahci/answers.h"
#include "pal_ahci/sense.h"
#include "pal_ahci/slot_builder.h"
#include "platform/print.h"
#include "platform/string.h"
#include "qx_tav/debug.h"
#include "wire/ata_pass_through.h"
#include "wire/scsi_pages.h"

namespace {

constexpr u8 DEVICE_FOR_IDENTIFY = 0x20;
constexpr u8 DEVICE_FOR_MICROCODE = 0xF0;
constexpr u32 ATA_SIGNATURE_SHIFT = 8; // the SMART key and a packet's byte count lie there too
constexpr u8 ATAPI_SENSE_ALLOCATION = 64;
// The top three bits of an opcode are its group, and the group gives the length of the CDB.
constexpr u32 OPCODE_GROUP_SHIFT = 5;
constexpr u8 GROUP_OF_16_BYTE_CDBS = 4;

struct extent {
    u64 block;
    u32 count;

    bool fits_ata() const { return block >> 48 == 0 && count >> 16 == 0; }
};

bool has_16_byte_cdb(u8 opcode)
{
    return opcode >> OPCODE_GROUP_SHIFT == GROUP_OF_16_BYTE_CDBS;
}

// Of a command in the shape of READ(10) or READ(16).
extent extent_of(const physical_request& request)
{
    if (!has_16_byte_cdb(request.cdb[0])) {
        const auto& cdb = view_as<rw10_cdb>(request.cdb);
        return {cdb.block, cdb.count};
    }
    const auto& cdb = view_as<rw16_cdb>(request.cdb);
    return {cdb.block, cdb.count};
}

u8 flags_of(const physical_request& request)
{
    return view_as<rw10_cdb>(request.cdb).flags;
}

bool refuse(physical_request& request)
{
    QxDebugPrint(0, "%s:  Unable to create ATA command.\n", AHCI_NAME);
    return reject_request(request);
}

// A slot that could not be built fails its request, without sense data.
bool unless_failed(bool built, physical_request& request)
{
    return built || fail_request(request, IOP_OK);
}

bool plain_command(slot_builder& builder, physical_request& request, ata_command command)
{
    builder.fis.command = command;
    return unless_failed(builder.without_data(), request);
}

bool SubmitATAIdentify(slot_builder& builder, physical_request& request)
{
    builder.fis.command = builder.port.atapi ? ATA_PACKET_IDENTIFY : ATA_IDENTIFY;
    builder.fis.address.device = DEVICE_FOR_IDENTIFY;
    return unless_failed(builder.with_own_data(), request);
}

bool read_or_write(slot_builder& builder, physical_request& request, bool is_write)
{
    if (flags_of(request) & CDB_FORCE_UNIT_ACCESS)
        return reject_request(request);
    const extent range = extent_of(request);
    if (range.count == 0 || !range.fits_ata())
        return refuse(request);

    ata_command_fis& fis = builder.fis;
    fis.address = ata_address::of(range.block, ATA_DEVICE_LBA);
    if (pal_device(request.actual_drive).DevFlags & DEV_FLAG_NCQ) {
        builder.port.slots[builder.slot].queued = true;
        builder.header_flags = HEADER_FIS_WORDS | (is_write ? HEADER_WRITE : 0);
        fis.command = is_write ? ATA_WRITE_FPDMA_QUEUED : ATA_READ_FPDMA_QUEUED;
        fis.count = static_cast<u16>(builder.slot << NCQ_TAG_SHIFT);
        fis.features = static_cast<u8>(range.count);
        fis.features_high = static_cast<u8>(range.count >> 8);
    } else {
        fis.command = is_write ? ATA_WRITE_DMA_EXT : ATA_READ_DMA_EXT;
        fis.count = static_cast<u16>(range.count);
    }
    return unless_failed(builder.with_data_of(request.transfer), request);
}

bool SubmitATAReadVerifySectors(slot_builder& builder, physical_request& request)
{
    const extent range = extent_of(request);
    if (range.count == 0 || !range.fits_ata())
        return refuse(request);
    builder.fis.address = ata_address::of(range.block, ATA_DEVICE_LBA);
    builder.fis.count = static_cast<u16>(range.count);
    return plain_command(builder, request, ATA_READ_VERIFY_SECTORS_EXT);
}

// WRITE LONG serves only to mark one block unreadable.
bool SubmitATAWriteUncorrectableExt(slot_builder& builder, physical_request& request)
{
    const u8 flags = flags_of(request);
    const extent range = extent_of(request);
    const bool marks_one_block = (flags & WRITE_LONG_UNCORRECTABLE) && !(flags & WRITE_LONG_PHYSICAL_BLOCK);
    if (!marks_one_block || range.count != 0 || !range.fits_ata())
        return refuse(request);
    builder.fis.features = flags & WRITE_LONG_NO_CORRECTION ? ATA_UNCORRECTABLE_FLAGGED : ATA_UNCORRECTABLE_PSEUDO;
    builder.fis.address = ata_address::of(range.block, ATA_DEVICE_LBA);
    builder.fis.count = 1;
    return plain_command(builder, request, ATA_WRITE_UNCORRECTABLE_EXT);
}

bool AhciHandleServiceActionOut(slot_builder& builder, physical_request& request)
{
    if ((flags_of(request) & SERVICE_ACTION_MASK) != SERVICE_WRITE_LONG_16)
        return reject_request(request);
    return SubmitATAWriteUncorrectableExt(builder, request);
}

bool AhciHandleReadCapacity10(slot_builder& builder, physical_request& request)
{
    const auto& cdb = view_as<capacity10_cdb>(request.cdb);
    if (cdb.block != 0 || (cdb.partial & CAPACITY_PARTIAL_MEDIUM))
        return reject_request(request);
    return SubmitATAIdentify(builder, request);
}

bool AhciHandleReadCapacity16(slot_builder& builder, physical_request& request)
{
    const auto& cdb = view_as<capacity16_cdb>(request.cdb);
    if ((cdb.service_action & SERVICE_ACTION_MASK) != SERVICE_READ_CAPACITY_16 || cdb.block != 0 ||
        (cdb.partial & CAPACITY_PARTIAL_MEDIUM))
        return reject_request(request);
    return SubmitATAIdentify(builder, request);
}

bool AhciHandleModeSense(slot_builder& builder, physical_request& request)
{
    const auto& cdb = view_as<page6_cdb>(request.cdb);
    if ((cdb.flags & MODE_SENSE_NO_DESCRIPTOR) || (cdb.page != MODE_PAGE_CACHING && cdb.page != MODE_PAGE_CONTROL))
        return reject_request(request);
    if (cdb.page == MODE_PAGE_CACHING)
        return SubmitATAIdentify(builder, request);
    AhciHandleModeSenseControlPage(builder.port, request);
    return false;
}

bool SubmitATASetFeatures(slot_builder& builder, physical_request& request, u8 feature)
{
    builder.fis.features = feature;
    return plain_command(builder, request, ATA_SET_FEATURES);
}

bool AhciHandleModeSelect(slot_builder& builder, physical_request& request)
{
    const auto& cdb = view_as<page6_cdb>(request.cdb);
    const std::span<const u8> list = first_element(request);
    if (!(cdb.flags & MODE_SELECT_PAGE_FORMAT) || cdb.length == 0 || list.size() <= MODE_FLAGS_OFFSET)
        return reject_request(request);

    mode_answer<mode_page_start> parameters = {};
    vmk_Memcpy(&parameters, list.data(), min(list.size(), sizeof(parameters)));
    const mode_page_start& page = parameters.page;
    if (parameters.header.medium_type != 0 || (page.code != MODE_PAGE_CACHING && page.code != MODE_PAGE_CONTROL))
        return reject_request(request);
    if (page.code == MODE_PAGE_CACHING) {
        const bool enable = page.flags & CACHING_WRITE_ENABLED;
        return SubmitATASetFeatures(builder, request,
                                    enable ? ATA_FEATURE_ENABLE_WRITE_CACHE : ATA_FEATURE_DISABLE_WRITE_CACHE);
    }
    if (page.flags & CONTROL_DESCRIPTOR_SENSE)
        builder.port.descriptor_sense = true;
    return false;
}

// Its answer lies in the received FIS, so nothing may follow it until that has been read.
bool SumbitATASmartReturnStatus(slot_builder& builder, physical_request& request)
{
    builder.port.slots[builder.slot].port_flags = AHCI_PORT_FLAG_SMART_PENDING;
    builder.fis.features = ATA_SMART_RETURN_STATUS;
    builder.fis.address.low = u32{ATA_SMART_KEY} << ATA_SIGNATURE_SHIFT;
    return plain_command(builder, request, ATA_SMART);
}

bool AhciHandleLogSense(slot_builder& builder, physical_request& request)
{
    switch (view_as<page10_cdb>(request.cdb).page) {
    case LOG_VALUES_CUMULATIVE | LOG_PAGE_EXCEPTIONS:
        return SumbitATASmartReturnStatus(builder, request);
    case LOG_VALUES_CUMULATIVE | LOG_PAGE_SUPPORTED:
        answer_supported_log_pages(request);
        return false;
    default:
        return reject_request(request);
    }
}

bool SubmitATADownloadMicrocode(slot_builder& builder, physical_request& request, const write_buffer_cdb& cdb)
{
    const u32 blocks = max(cdb.length / ATA_SECTOR_SIZE, 1u);
    ata_command_fis& fis = builder.fis;
    fis.count = static_cast<u8>(blocks);
    if ((cdb.mode & WRITE_BUFFER_MODE_MASK) == WRITE_BUFFER_MICROCODE) {
        fis.command = ATA_DOWNLOAD_MICROCODE;
        fis.features = ATA_MICROCODE_WHOLE;
        fis.address = ata_address::of(blocks >> 8, DEVICE_FOR_MICROCODE);
    } else {
        fis.command = ATA_DOWNLOAD_MICROCODE_DMA;
        fis.features = ATA_MICROCODE_WITH_OFFSETS;
        fis.address = ata_address::of(cdb.offset / ATA_SECTOR_SIZE << 8 | blocks >> 8, 0);
    }
    if (builder.with_data_of(request.transfer))
        return true;
    QxDebugPrint(0, "%s:  Unable to create PRDT entry.\n", AHCI_NAME);
    printk("<4>SubmitATADownloadMicrocode: Unable to create PRDT entry.\n");
    return fail_request(request, IOP_OK);
}

bool AhciHandleATADownloadMicrocode(slot_builder& builder, physical_request& request)
{
    const auto& cdb = view_as<write_buffer_cdb>(request.cdb);
    const u8 mode = cdb.mode & WRITE_BUFFER_MODE_MASK;
    if (cdb.buffer_id != 0)
        printk("<4>HandleATADownloadMicrocode: buff_id != 0 [0x%x]\n", cdb.buffer_id);
    else if (cdb.length % ATA_SECTOR_SIZE != 0)
        printk("<4>HandleATADownloadMicrocode: invalid buffer length [0x%x].\n", cdb.length.get());
    else if (mode != WRITE_BUFFER_MICROCODE && mode != WRITE_BUFFER_MICROCODE_AT_OFFSET)
        printk("<4>HandleATADownloadMicrocode: mode[0x%x] is not supported\n", mode);
    else if (mode == WRITE_BUFFER_MICROCODE_AT_OFFSET && cdb.offset % ATA_SECTOR_SIZE != 0)
        printk("<4>HandleATADownloadMicrocode: Invalid buffer offset [0x%x]\n", cdb.offset.get());
    else
        return SubmitATADownloadMicrocode(builder, request, cdb);
    return reject_request(request);
}

// Only PIO, with the length in blocks in the count field.
bool pass_through(slot_builder& builder, physical_request& request, u8 protocol, u8 transfer)
{
    const bool is_from_device = transfer & PASS_THROUGH_FROM_DEVICE;
    const bool protocol_fits = protocol == PASS_THROUGH_PIO_IN || (protocol == PASS_THROUGH_PIO_OUT && !is_from_device);
    const bool length_fits = (transfer & ~PASS_THROUGH_FROM_DEVICE) == PASS_THROUGH_BLOCKS_IN_COUNT;
    return (protocol_fits && length_fits && builder.with_data_of(request.transfer)) || refuse(request);
}

bool SubmitATAPassthru16(slot_builder& builder, physical_request& request)
{
    const auto& cdb = view_as<ata_pass_through16_cdb>(request.cdb);
    builder.fis.command = cdb.command;
    builder.fis.features = cdb.features;
    builder.fis.features_high = cdb.features_high;
    builder.fis.count = cdb.count.get();
    builder.fis.address = ata_address::of(cdb.block(), cdb.device);
    return pass_through(builder, request, cdb.protocol, cdb.transfer);
}

bool SubmitATAPassthru12(slot_builder& builder, physical_request& request)
{
    const auto& cdb = view_as<ata_pass_through12_cdb>(request.cdb);
    builder.fis.command = cdb.command;
    builder.fis.features = cdb.features;
    builder.fis.count = cdb.count;
    builder.fis.address = ata_address::of(cdb.block, cdb.device);
    return pass_through(builder, request, cdb.protocol, cdb.transfer);
}

// The device takes all of the command area, whatever the length of the CDB in it.
void make_packet(slot_builder& builder, u32 bytes)
{
    vmk_Memset(builder.command.CommandTable.ACMD, 0, sizeof(builder.command.CommandTable.ACMD));
    builder.header_flags |= HEADER_ATAPI;
    builder.fis.command = ATA_PACKET;
    builder.fis.features = bytes != 0 ? ATA_PACKET_DMA : 0;
    builder.fis.address.low = bytes << ATA_SIGNATURE_SHIFT;
}

bool SubmitATAPIRequest(slot_builder& builder, physical_request& request)
{
    const u32 bytes = request.transfer.sg_count != 0 ? request.transfer.bytes_to_transfer : 0;
    make_packet(builder, bytes);
    vmk_Memcpy(builder.command.CommandTable.ACMD, request.cdb, SCSI_CDB_SIZE);
    builder.port.slots[builder.slot].port_flags = AHCI_PORT_FLAG_WAIT_NON_QUEUED;
    if (bytes != 0 ? builder.with_data_of(request.transfer) : builder.without_data())
        return true;
    QxDebugPrint(0, "%s:  Rejecting BAD ATAPI request 0x%x.\n", AHCI_NAME, request.cdb[0]);
    return reject_request(request);
}

bool translate_for_disk(slot_builder& builder, physical_request& request)
{
    switch (request.cdb[0]) {
    case SCSI_READ_10:
    case SCSI_READ_16:
        return read_or_write(builder, request, false);
    case SCSI_WRITE_10:
    case SCSI_WRITE_16:
        return read_or_write(builder, request, true);
    case SCSI_VERIFY_10:
    case SCSI_VERIFY_16:
        return SubmitATAReadVerifySectors(builder, request);
    case SCSI_SYNCHRONIZE_CACHE_10:
    case SCSI_SYNCHRONIZE_CACHE_16:
        return plain_command(builder, request, ATA_FLUSH_EXT);
    case SCSI_TEST_UNIT_READY:
        return plain_command(builder, request, ATA_CHECK_POWER_MODE);
    case SCSI_REQUEST_SENSE:
        return request.originator_code == ORIG_INTERNAL_COMMAND ? false : reject_request(request);
    case SCSI_START_STOP_UNIT:
        return false;
    case SCSI_INQUIRY:
        return SubmitATAIdentify(builder, request);
    case SCSI_READ_CAPACITY_10:
        return AhciHandleReadCapacity10(builder, request);
    case SCSI_SERVICE_ACTION_IN_16:
        return AhciHandleReadCapacity16(builder, request);
    case SCSI_MODE_SENSE_6:
        return AhciHandleModeSense(builder, request);
    case SCSI_MODE_SELECT_6:
        return AhciHandleModeSelect(builder, request);
    case SCSI_LOG_SENSE:
        return AhciHandleLogSense(builder, request);
    case SCSI_WRITE_LONG_10:
        return SubmitATAWriteUncorrectableExt(builder, request);
    case SCSI_SERVICE_ACTION_OUT_16:
        return AhciHandleServiceActionOut(builder, request);
    case SCSI_WRITE_BUFFER:
        return AhciHandleATADownloadMicrocode(builder, request);
    case SCSI_ATA_PASS_THROUGH_16:
        return SubmitATAPassthru16(builder, request);
    case SCSI_ATA_PASS_THROUGH_12:
        return SubmitATAPassthru12(builder, request);
    default:
        QxDebugPrint(0, "%s:  Unrecognized SCSI cmd received in SAT layer. Opcode: %x.\n", AHCI_NAME, request.cdb[0]);
        return reject_request(request);
    }
}

slot_builder open_slot(PortInfo& port, u32 slot, physical_request& request)
{
    port.slots[slot] = {.pPhysical = &request, .pCommand = &command_in(request.iop)};
    return {port, slot, request.iop};
}

} // namespace

bool translate_request(PortInfo& port, u32 slot, physical_request& request)
{
    slot_builder builder = open_slot(port, slot, request);
    if (request.transfer.flags & TRANSFER_OUT)
        builder.header_flags |= HEADER_WRITE;
    return port.atapi ? SubmitATAPIRequest(builder, request) : translate_for_disk(builder, request);
}

bool SubmitATAPISense(PortInfo& port, u32 slot, physical_request& request)
{
    slot_builder builder = open_slot(port, slot, request);
    make_packet(builder, ATAPI_SENSE_ALLOCATION);
    view_as<page6_cdb>(builder.command.CommandTable.ACMD) = {.opcode = SCSI_REQUEST_SENSE,
                                                             .length = ATAPI_SENSE_ALLOCATION};
    return unless_failed(builder.with_own_data(), request);
}

bool IsGESNPoll(const u8* cdb)
{
    constexpr u8 POLLED = 1;
    constexpr u8 ONE_EVENT = 8;
    const auto& command = view_as<page10_cdb>(cdb);
    return command.opcode == SCSI_GET_EVENT_STATUS && command.flags == POLLED &&
           static_cast<u8>(command.length) == ONE_EVENT;
}
