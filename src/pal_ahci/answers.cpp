// INQUIRY data, capacities, mode pages and log pages of a SATA drive.
#include "pal_ahci/answers.h"

#include "os/kernel_log.h"
#include "pal/services.h"
#include "pal_ahci/sense.h"
#include "platform/string.h"
#include "qx_tav/debug.h"

namespace {

constexpr u32 CONTROL_PAGE_ALLOCATION = 37; // the most that is accepted
constexpr u8 CACHING_ANSWER_LENGTH = 0x24;  // as its header has it
constexpr u8 ASCQ_GENERAL_DRIVE_FAILURE = 0x10;

// Copies as much as fits: the smaller of the buffer and the answer. An empty buffer is skipped, so
// a request without data never hands its null pointer to the copy.
template <typename Answer>
void copy_out(std::span<u8> buffer, const Answer& answer)
{
    if (!buffer.empty())
        vmk_Memcpy(buffer.data(), &answer, min(buffer.size(), sizeof(answer)));
}

// Also says whether the allocation was too short or too long.
template <typename Answer>
void answer_with_residual(physical_request& request, const Answer& answer)
{
    // The error is set after the copy, so a short buffer still receives the start of the answer.
    // With an answer of 36 bytes, a buffer of 255 reports an underrun with a residual of 219, one
    // of 20 gets 20 bytes and an overrun, and one of exactly 36 leaves iop_error alone.
    const std::span<u8> buffer = first_element(request);
    copy_out(buffer, answer);
    if (buffer.size() < sizeof(answer)) {
        request.iop_error = IOP_DATA_OVERRUN;
    } else if (buffer.size() > sizeof(answer)) {
        request.iop_error = IOP_DATA_UNDERRUN;
        request.iop_residual = static_cast<u32>(buffer.size() - sizeof(answer));
    }
}

// For answers that are useless when cut, such as a capacity: a buffer that is too short gets no
// bytes at all. A longer one still gets its residual.
template <typename Answer>
void answer_whole_or_fail(physical_request& request, const Answer& answer)
{
    if (first_element(request).size() < sizeof(answer))
        fail_request(request, IOP_DATA_OVERRUN);
    else
        answer_with_residual(request, answer);
}

void answer_standard_inquiry(physical_request& request, const ata_identify_data& identify)
{
    constexpr u8 SPC_3 = 5;
    constexpr u8 STANDARD_FORMAT = 2;
    constexpr u8 ADDITIONAL_LENGTH = 0x38;
    inquiry_data data = {.version = SPC_3, .response_format = STANDARD_FORMAT, .additional_length = ADDITIONAL_LENGTH};
    vmk_Memcpy(data.vendor, "ATA     ", sizeof(data.vendor));
    copy_ata_text(data.product, identify.model, sizeof(data.product));

    // The revision field holds only half of the drive's firmware text, and the second half is
    // preferred. "AB12CD34" gives "CD34", while "AB12" followed by four spaces gives "AB12".
    // Blanks read the same in ATA's swapped byte order, so the raw text can be tested.
    const char* second_half = identify.firmware_revision + sizeof(data.revision);
    const bool is_blank = vmk_Memcmp(second_half, "    ", sizeof(data.revision)) == 0;
    copy_ata_text(data.revision, is_blank ? identify.firmware_revision : second_half, sizeof(data.revision));
    answer_with_residual(request, data);
}

void answer_serial_number(physical_request& request, const ata_identify_data& identify)
{
    struct {
        vpd_header header;
        char text[sizeof(identify.serial_number)];
    } page = {{.page = VPD_SERIAL_NUMBER, .length = sizeof(page.text)}};
    copy_ata_text(page.text, identify.serial_number, sizeof(page.text));

    // Room for the header is enough. The header carries the full text length even when the text is
    // cut, so the caller can see how much to ask for.
    const std::span<u8> buffer = first_element(request);
    if (buffer.size() < sizeof(vpd_header))
        request.iop_error = IOP_DATA_OVERRUN;
    else
        copy_out(buffer, page);
}

void answer_ata_information(physical_request& request, const ata_identify_data& identify)
{
    constexpr u16 LENGTH = sizeof(vpd_ata_information) - sizeof(vpd_header);
    const std::span<u8> buffer = first_element(request);
    // A buffer of exactly the header's size is let through, so that a caller can read the page
    // length first and then ask again with enough room.
    if (buffer.size() < LENGTH && buffer.size() != sizeof(vpd_header)) {
        request.iop_error = IOP_DATA_OVERRUN;
        return;
    }
    vpd_ata_information page = {{.page = VPD_ATA_INFORMATION, .length = LENGTH}, {}, "QX", "AHCI CV", "1.0"};
    page.command = ATA_IDENTIFY;
    page.identify = identify;
    copy_out(buffer, page);
}

// Any set bit in the flags byte counts as a request for a vital product data page. Without one,
// the page code must be zero. Combinations not handled here are rejected.
void CompleteATAInquiry(physical_request& request, const ata_identify_data& identify)
{
    const auto& cdb = view_as<inquiry_cdb>(request.cdb);
    DEBUG_ASSERT_AS(request.transfer.sg_count == 1, "pSrb->SgList->NumberOfElements == 1");
    if (cdb.flags == 0 && cdb.page == 0)
        return answer_standard_inquiry(request, identify);
    if (cdb.flags != 0 && cdb.page == VPD_SERIAL_NUMBER)
        return answer_serial_number(request, identify);
    if (cdb.flags != 0 && cdb.page == VPD_ATA_INFORMATION)
        return answer_ata_information(request, identify);
    if (cdb.flags != 0)
        QxDebugPrint(0, "%s:  Unhandled Inquiry Page Code in Scsi to ATA Translation layer.\n", AHCI_NAME);
    reject_request(request);
}

// The drive reports a count of blocks, while SCSI wants the address of the last one, hence the
// subtraction. The 48-bit count is used only when the drive has that feature enabled.
u64 last_block(const ata_identify_data& identify)
{
    return (identify.set2_enabled & IDENTIFY_SET2_48_BIT ? identify.blocks_48_bit.get()
                                                         : identify.blocks_28_bit.get()) -
           1;
}

void CompleteATAReadCapacity(physical_request& request, const ata_identify_data& identify)
{
    // Decided on the count, not on the last address: 0xFFFFFFFF blocks give 0xFFFFFFFE, while
    // 0x100000000 blocks give the marker that sends the caller to the 16-byte command.
    const u32 last = identify.blocks_48_bit >> 32 != 0 ? CAPACITY_NEEDS_16 : static_cast<u32>(last_block(identify));
    answer_whole_or_fail(request, capacity10_data{last, ATA_SECTOR_SIZE});
}

void CompleteATAReadCapacity16(physical_request& request, const ata_identify_data& identify)
{
    // The drive gives its logical block size in 16-bit words, so 2048 becomes 4096 bytes. Zero
    // means that it gave none, and the usual sector size stands.
    const u32 words = identify.words_per_block;
    capacity16_data data = {last_block(identify), words != 0 ? words * 2 : ATA_SECTOR_SIZE};
    data.exponents = identify.sector_sizes & IDENTIFY_SECTOR_EXPONENT_MASK;
    if (const u32 offset = identify.alignment & IDENTIFY_ALIGNMENT_MASK) {
        // Turns the offset of block 0 within its physical block into the first block that starts
        // one. With an exponent of 3 there are 8 logical blocks to a physical one, so an offset of
        // 1 gives block 7.
        const u32 per_physical_block = 1u << data.exponents;
        data.lowest_aligned_block = (per_physical_block - offset % per_physical_block) & CAPACITY_ALIGNMENT_MASK;
    }
    answer_whole_or_fail(request, data);
}

void CompleteATAModeSense(physical_request& request, const ata_identify_data& identify)
{
    const std::span<u8> buffer = first_element(request);
    DEBUG_ASSERT_AS(buffer.size() >= MODE_FLAGS_OFFSET, "ulAllocationLength >= 14");
    // The whole buffer is cleared, even when the request then fails, so bytes beyond the answer
    // read as zero.
    if (!buffer.empty())
        vmk_Memset(buffer.data(), 0, buffer.size());
    if (buffer.size() < MODE_FLAGS_OFFSET) {
        fail_request(request, IOP_DATA_OVERRUN);
        return;
    }
    mode_answer<mode_caching_page> answer = {};
    answer.header = {.data_length = CACHING_ANSWER_LENGTH, .descriptor_length = sizeof(answer.descriptor)};
    answer.descriptor.block_length = ATA_SECTOR_SIZE;
    answer.page.start = {MODE_PAGE_CACHING, sizeof(answer.page) - offsetof(mode_page_start, flags)};
    if (identify.set1_enabled & IDENTIFY_SET1_WRITE_CACHE)
        answer.page.start.flags = CACHING_WRITE_ENABLED;
    copy_out(buffer, answer);
}

void CompleteLogSense(PortInfo& port, physical_request& request)
{
    // Cleared before the verdict is looked at, so that the rejecting path clears it too.
    // SubmitRequest and SubmitPendingRequests issue nothing while any port flag is set.
    port.state.ulAhciPortFlags &= ~AHCI_PORT_FLAG_SMART_PENDING;
    struct {
        log_page_header header;
        be<u16> parameter;
        u8 parameter_flags;
        u8 parameter_length;
        u8 asc;
        u8 ascq;
        u8 reserved[6];
    } page = {.header = {.page = LOG_PAGE_EXCEPTIONS, .length = sizeof(page) - sizeof(page.header)}};
    // Counts from the additional sense code to the end, 8 bytes. The header's length also takes in
    // the 4 bytes of parameter code, flags and length, which makes 12.
    page.parameter_length = sizeof(page) - offsetof(decltype(page), asc);

    // SMART RETURN STATUS transfers no data; its verdict comes back in the address registers. An
    // unchanged key means that no threshold was exceeded, and the sense codes then stay zero.
    const u16 verdict = port.received_fis->result.address.signature();
    if (verdict == ATA_SMART_THRESHOLD_EXCEEDED) {
        page.asc = ASC_FAILURE_PREDICTED;
        page.ascq = ASCQ_GENERAL_DRIVE_FAILURE;
    } else if (verdict != ATA_SMART_KEY) {
        QxDebugPrint(0, "%s:  Complete Log Sense unsupported response in Received FIS.\n", AHCI_NAME);
        reject_request(request);
        return;
    }
    copy_out(first_element(request), page);
}

// The command's data area holds the sense data fetched from the device. It is copied into the
// request, which then ends with a check condition.
void CompleteATAPISense(PortInfo& port, const ahci_command& command, physical_request& request)
{
    port.state.ulAhciPortFlags &= ~AHCI_PORT_FLAG_ATAPI_SENSE;
    request.iop_sense.fixed = view_as<fixed_sense_data>(command.data);
    set_check_condition(request);
}

} // namespace

std::span<u8> first_element(physical_request& request)
{
    const physical_transfer& transfer = request.transfer;
    if (transfer.sg_count == 0 || transfer.sg[0].length == 0)
        return {};
    // Only the first element is described, whatever the count. With host_sg_flags set, its address
    // must first be turned into a virtual one; if that yields null, the span is empty and callers
    // see a request without data.
    const scatterlist piece = {.address = transfer.sg[0].address, .length = transfer.sg[0].length};
    void* start = transfer.host_sg_flags != 0 ? PAL_API_GetVirtualRequestBuffer(&piece, 1) : transfer.buffer();
    return {static_cast<u8*>(start), start != nullptr ? piece.length : 0};
}

void AhciHandleModeSenseControlPage(const PortInfo& port, physical_request& request)
{
    const std::span<u8> buffer = first_element(request);
    if (buffer.empty() || request.transfer.sg_count != 1 || buffer.size() > CONTROL_PAGE_ALLOCATION) {
        reject_request(request);
        return;
    }
    mode_answer<mode_control_page> answer = {};
    // The length byte does not count itself, hence the subtraction.
    answer.header = {.data_length = sizeof(answer) - 1, .descriptor_length = sizeof(answer.descriptor)};
    answer.page.start = {MODE_PAGE_CONTROL, sizeof(answer.page) - offsetof(mode_page_start, flags)};
    if (port.descriptor_sense)
        answer.page.start.flags = CONTROL_DESCRIPTOR_SENSE;
    copy_out(buffer, answer);
}

void answer_supported_log_pages(physical_request& request)
{
    // The list is sent at its full 256 entries, of which only the first is set; the rest are zero.
    const struct {
        log_page_header header;
        u8 pages[256];
    } page = {{.page = LOG_PAGE_SUPPORTED, .length = sizeof(page.pages)}, {LOG_PAGE_EXCEPTIONS}};
    copy_out(first_element(request), page);
}

// PAL_AHCI_CompleteRequest calls this before it queues the completion, which puts request.iop back
// on the free list.
void finish_translation(PortInfo& port, const ahci_command& command, physical_request& request)
{
    // Tested ahead of the packet check, which returns without touching the request and would lose
    // the sense data.
    if (port.state.ulAhciPortFlags & AHCI_PORT_FLAG_ATAPI_SENSE)
        return CompleteATAPISense(port, command, request);
    // A packet device speaks SCSI itself, so its data needs no translation.
    if (command.CommandTable.CFIS.command == ATA_PACKET)
        return;

    // Just a view of the data area, meaningful only in the cases that pass it on. The log page
    // takes its answer from the received FIS instead.
    const auto& identify = view_as<ata_identify_data>(command.data);
    switch (request.cdb[0]) {
    case SCSI_INQUIRY:
        return CompleteATAInquiry(request, identify);
    case SCSI_READ_CAPACITY_10:
        return CompleteATAReadCapacity(request, identify);
    case SCSI_SERVICE_ACTION_IN_16:
        return CompleteATAReadCapacity16(request, identify);
    case SCSI_MODE_SENSE_6:
        return CompleteATAModeSense(request, identify);
    case SCSI_LOG_SENSE:
        return CompleteLogSense(port, request);
    default:
        return;
    }
}
