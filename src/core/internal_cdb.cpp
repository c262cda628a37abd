// One case for each command that the firmware sends of its own accord.
#include "core/internal_cdb.h"

#include "hal_norvik/dma.h"
#include "halapi/cache_memory.h"
#include "log/lockup.h"
#include "pal/manager.h"
#include "resource/physical_request.h"
#include "scsi/command_table.h"
#include "util/bits.h"
#include "wire/ata_pass_through.h"
#include "wire/scsi_pages.h"
#include "wire/smp.h"

namespace {

// Turns an internal command into the CDB, the scatter list and the transfer flags of its physical
// request. build_internal_cdb first lets build_common_part enter what the opcode alone decides,
// then offers the command to three switches in turn; the one that knows the opcode completes or
// corrects those entries. The setters write straight into the request, so a later one overrides an
// earlier one. header_of_answer serves the way back: it tells where an answer of variable length
// states its size, from which the sender works out how much to ask for.
constexpr u8 REQUEST_SENSE_LENGTH = 18;
constexpr u8 DIAGNOSTIC_PAGE_VALID = 0x01;
constexpr u8 LOG_SELECT_RESET = 0x01;
constexpr u8 DEFECTS_BOTH_LISTS_BY_SECTOR = 0x1D;
constexpr u8 SERVICE_READ_LONG_16 = 0x11;
// A SATA drive has no long sectors; it can only be told to make a sector unreadable.
constexpr u8 WRITE_LONG_FLAG_UNCORRECTABLE = WRITE_LONG_NO_CORRECTION | WRITE_LONG_UNCORRECTABLE;

bool is_sata(const internal_cmd& command)
{
    return pal_device(command.drive).DevType == DEV_SATA;
}

bool is_ses(const internal_cmd& command)
{
    return pal_device(command.drive).DevType == DEV_SES;
}

// build_page_command and header_of_answer both go by this, so that the length is looked for in the
// page format that was asked for: with a subpage it starts at byte 14, without one it is byte 13.
bool asks_for_subpage(const internal_cmd& command)
{
    return (command.param & MODE_PAGE_CODE_MASK) == MODE_PAGE_PROTOCOL_PORT && command.subpage != 0 &&
           command.subpage != MODE_ALL_SUBPAGES;
}

// A view and not a copy: what is written through it lands in the request, and assigning a whole
// layout replaces the opcode byte too.
template <typename Layout>
Layout& cdb_as(const internal_cmd& command)
{
    return view_as<Layout>(command.physical->cdb);
}

// With length 0 the element is still written but not counted, so send_pass adds no bytes for it.
void set_data(const internal_cmd& command, u32 length)
{
    physical_transfer& transfer = command.physical->transfer;
    transfer.sg[0] = {dma_address(command.buffer), length, 0};
    transfer.sg_count = length != 0;
}

// Takes back the element and the direction that build_common_part has entered, and so has to run
// after it.
void set_no_data(const internal_cmd& command)
{
    command.physical->transfer.flags = 0;
    command.physical->transfer.sg_count = 0;
}

// In the 10-byte or the 16-byte form, as the opcode's group has it.
void set_range(const internal_cmd& command, u8 flags, u64 block, u32 count)
{
    // The 10-byte form keeps 32 bits of the block and 16 bits of the count; a count of 65536 would
    // go out as 0. A caller with larger numbers has to choose the 16-byte opcode.
    if (scsi_opcode_to_CDB_length(command.opcode) == sizeof(rw16_cdb))
        cdb_as<rw16_cdb>(command) = {command.opcode, flags, block, count, 0, 0};
    else
        cdb_as<rw10_cdb>(command) = {command.opcode, flags, static_cast<u32>(block), 0, static_cast<u16>(count), 0};
}

// INQUIRY and the two diagnostic commands share this shape.
void set_page_and_length(const internal_cmd& command, u8 flags, u8 page, u32 length)
{
    cdb_as<inquiry_cdb>(command) = {command.opcode, flags, page, static_cast<u16>(length), 0};
}

void set_page10(const internal_cmd& command, u8 flags, u8 page, u32 length)
{
    cdb_as<page10_cdb>(command) = {command.opcode, flags, page, 0, {}, static_cast<u16>(length), 0};
}

// The function code and the request's own length must already be in the physical request; the
// frame type is all that is added to the CDB here. The data element describes the response, hence
// the inbound direction.
void build_smp_frame(const internal_cmd& command)
{
    physical_request& request = *command.physical;
    physical_transfer& transfer = request.transfer;
    auto& frame = cdb_as<smp_request_header>(command);

    frame.frame_type = SMP_REQUEST_FRAME;
    transfer.flags = TRANSFER_IN;
    set_data(command, command.length);
    // Here the request frame itself lies at the start of the buffer: element 0 sends it and
    // element 1 receives the response further back. The buffer therefore has to hold
    // SMP_RESPONSE_OFFSET plus command.length bytes.
    if ((command.param & PARAM_FRAME_IN_BUFFER) != 0) {
        transfer.sg[0].length = request.cdb_length;
        transfer.sg[1] = {dma_address(command.buffer) + SMP_RESPONSE_OFFSET, command.length, 0};
        transfer.sg_count = 2;
    }

    // This has to follow the step above, which still reads the length that the caller gave.
    if (frame.function == SMP_READ_GPIO)
        request.cdb_length = SMP_READ_GPIO_LENGTH;
    else if (frame.function == SMP_WRITE_GPIO)
        request.cdb_length = SMP_WRITE_GPIO_LENGTH;
}

// Enters the defaults that the builders after it rely on. Where the command table gives no length
// or no direction for an opcode, the values already in the request stay, so that a caller or a
// later builder can supply them.
void build_common_part(const internal_cmd& command, u32 length)
{
    physical_request& request = *command.physical;
    // A command for an enclosure processor travels under its own opcode.
    if (request.cdb[0] != SCSI_BMIC_DATA_IN && request.cdb[0] != SCSI_BMIC_DATA_OUT)
        request.cdb[0] = command.opcode;
    set_data(command, length);
    if (const u8 cdb_length = scsi_opcode_to_CDB_length(command.opcode))
        request.cdb_length = cdb_length;
    if (scsi_opcode_to_data_direction(command.opcode) != DIRECTION_NOT_GIVEN)
        request.transfer.flags = scsi_opcode_to_smgr_flags(command.opcode);
}

// Turns the MODE SENSE answer in the buffer into the parameters of MODE SELECT.
void build_mode_select(const internal_cmd& command)
{
    // The buffer is changed in place, so the caller's copy of the answer is gone afterwards. Of
    // the block descriptor just the block length is kept, and the saveable bit is cleared because
    // it has a meaning in the answer but is reserved in what is sent back.
    auto& data = view_as<mode_answer<mode_page_start>>(command.buffer);
    data.header = {0, 0, 0, sizeof(mode_block_descriptor)};
    data.descriptor = {0, 0, data.descriptor.block_length};
    data.page.code &= ~MODE_PAGE_SAVEABLE;

    // Everything before the page's flags, 14 bytes, plus the length the page states: a page of 18
    // bytes gives 32. The data element is set again so that the transfer and the CDB name the same
    // number.
    const u32 length = min<u32>(command.length, offsetof(mode_answer<mode_page_start>, page.flags) + data.page.length);
    set_data(command, length);
    cdb_as<page6_cdb>(command).flags = command.param | MODE_SELECT_PAGE_FORMAT;
    cdb_as<page6_cdb>(command).length = length;
}

void build_start_stop(const internal_cmd& command)
{
    // The bits are translated one by one because param also carries keep bits for the logical
    // request, which must not reach the drive. Without PARAM_START the command stops the drive.
    auto& cdb = cdb_as<start_stop_cdb>(command);
    cdb.flags = (command.param & PARAM_IMMEDIATE) != 0 ? START_STOP_IMMEDIATE : 0;
    cdb.action = (command.param & PARAM_START) != 0 ? START_STOP_START : 0;
}

void build_read(const internal_cmd& command)
{
    // Lengths are in bytes and blocks in sectors; a remainder would be dropped, so the length has
    // to be a whole number of sectors.
    set_range(command, 0, command.lba, command.length / SECTOR_SIZE);
    if ((command.param & PARAM_XOR_READ) == 0)
        return;

    // The second element is no part of the read: it tells the completion where the data is to be XORed.
    physical_request& request = *command.physical;
    // The remainder keeps the shift below the width of a u32, beyond which it would be undefined:
    // with a shift of 36 a multiplier of 3 becomes 0x30. The mask then decides which bits of the
    // window come from the multiplier and which from the address.
    const u32 multiplier = u32{command.xor_multiplier} << (xor_multiplier_shift % 32);
    const u32 window = (wcxc_xor_address & ~xor_multiplier_shift_mask) | (multiplier & xor_multiplier_shift_mask);
    // sg_count stays as set_data left it, so send_pass does not add the second element to the
    // bytes to transfer.
    request.xor_multiply_count = 1;
    request.transfer.sg[1] = {request.parity_buffer_address, command.length, window};
    request.transfer.flags = TRANSFER_IN | TRANSFER_FOR_XOR;
}

void build_write(const internal_cmd& command)
{
    // A repeat count in param writes the same buffer several times in a row with one command; 0
    // means an ordinary write.
    const u32 repeats = command.param & PARAM_REPEAT_MASK;
    if (repeats == 0)
        return set_range(command, 0, command.lba, command.length / SECTOR_SIZE);

    physical_transfer& transfer = command.physical->transfer;
    const bool with_prefix = (command.param & PARAM_WITH_PREFIX) != 0;
    // Drops the single element of build_common_part before the list is built anew. The list grows
    // by one element for each repeat, or by two with a prefix, and has to have room for them.
    transfer.sg_count = 0;
    for (u32 i = 0; i < repeats; i++) {
        if (with_prefix)
            transfer.sg[transfer.sg_count++] = {command.prefix_buffer, command.prefix_length, 0};
        transfer.sg[transfer.sg_count++] = {dma_address(command.buffer), command.length, 0};
    }
    // Prefix and data together must fill whole sectors, as the division comes before the
    // multiplication. Four repeats of one prefix sector and seven data sectors make 8 elements and
    // a count of 4 * 8 = 32.
    const u32 bytes = command.length + (with_prefix ? command.prefix_length : 0);
    set_range(command, 0, command.lba, repeats * (bytes / SECTOR_SIZE));
}

void build_write_long(const internal_cmd& command, u8 flags, bool is_write_long)
{
    // For a SATA drive the count is 0 and the flags alone carry the order. Other drives get the
    // length in bytes, as a long block is not a multiple of the sector size.
    if (is_write_long && is_sata(command))
        set_range(command, flags | WRITE_LONG_FLAG_UNCORRECTABLE, command.lba, 0);
    else
        set_range(command, flags, command.lba, static_cast<u16>(command.length));
}

// A service action other than these two gets no further fields, yet the opcode still counts as
// known.
void build_service_action_in(const internal_cmd& command)
{
    if (command.param == SERVICE_READ_CAPACITY_16)
        set_range(command, command.param, 0, command.length);
    else if (command.param == SERVICE_READ_LONG_16)
        set_range(command, command.param, command.lba, static_cast<u16>(command.length));
}

// Reads the direction from the CDB, which must therefore be filled in by now; internal_command
// clears that of a PHYSICAL_SCSI request. The 12-byte layout also serves the 16-byte command,
// since both keep this bit in the same byte.
void set_ata_direction(const internal_cmd& command)
{
    const bool from_device = (cdb_as<ata_pass_through12_cdb>(command).transfer & PASS_THROUGH_FROM_DEVICE) != 0;
    command.physical->transfer.flags = from_device ? TRANSFER_IN : TRANSFER_OUT;
    if (command.length == 0)
        set_no_data(command);
}

// Each of these three answers whether the opcode is one of its own.
bool build_block_command(const internal_cmd& command)
{
    // These builders use command.length and not the length of the pass: header_of_answer knows
    // none of these opcodes, so they go out in one pass of full length.
    switch (command.opcode) {
    case SCSI_READ_10:
    case SCSI_READ_16:
        build_read(command);
        return true;
    case SCSI_WRITE_10:
    case SCSI_WRITE_16:
        build_write(command);
        return true;
    case SCSI_VERIFY_10:
    case SCSI_VERIFY_16:
        // The length says how much the drive is to check by itself; no data crosses the link.
        set_no_data(command);
        set_range(command, 0, command.lba, command.length / SECTOR_SIZE);
        return true;
    case SCSI_SYNCHRONIZE_CACHE_10:
    case SCSI_SYNCHRONIZE_CACHE_16:
        set_no_data(command); // the length is that of the range
        set_range(command, command.param, command.lba, command.length / SECTOR_SIZE);
        return true;
    case SCSI_READ_LONG_10:
        set_range(command, 0, command.lba, command.length);
        return true;
    case SCSI_WRITE_LONG_10:
        build_write_long(command, command.length == 0 ? command.param : 0, true);
        return true;
    case SCSI_SERVICE_ACTION_OUT_16:
        // param may hold flag bits beside the service action, so it is compared under a mask.
        build_write_long(command, command.param, (command.param & SERVICE_WRITE_LONG_16) == SERVICE_WRITE_LONG_16);
        return true;
    case SCSI_SERVICE_ACTION_IN_16:
        build_service_action_in(command);
        return true;
    case SCSI_READ_CAPACITY_10:
        cdb_as<capacity10_cdb>(command).partial = command.param == 0 ? CAPACITY_PARTIAL_MEDIUM : 0;
        return true;
    case SCSI_REASSIGN_BLOCKS:
    case SCSI_SANITIZE:
        cdb_as<page6_cdb>(command).flags = command.param;
        return true;
    default:
        return false;
    }
}

// The length here is that of the pass, which may be shorter than command.length while the size of
// the answer is still being learnt.
bool build_page_command(const internal_cmd& command, u32 length)
{
    auto& short_cdb = cdb_as<page6_cdb>(command);
    switch (command.opcode) {
    case SCSI_REQUEST_SENSE:
        // Sense data is capped at 18 bytes, and the element is set again to match: a buffer of 256
        // asks for 18, one of 4 still asks for 4.
        short_cdb.length = min<u32>(length, REQUEST_SENSE_LENGTH);
        set_data(command, short_cdb.length);
        return true;
    case SCSI_INQUIRY:
        // A param of 0 means the standard inquiry data, so page 0 of the vital product data cannot
        // be asked for this way.
        set_page_and_length(command, command.param != 0 ? INQUIRY_VITAL_PRODUCT_DATA : 0, command.param, length);
        return true;
    case SCSI_MODE_SENSE_6:
        short_cdb.page = command.param;
        short_cdb.subpage = asks_for_subpage(command) ? command.subpage : 0;
        // The CDB has one byte for this length; without the cap 256 would turn into 0.
        short_cdb.length = min<u32>(length, UINT8_MAX);
        return true;
    case SCSI_MODE_SELECT_6:
        build_mode_select(command);
        return true;
    case SCSI_RECEIVE_DIAGNOSTIC:
        set_page_and_length(command, DIAGNOSTIC_PAGE_VALID, command.param, length);
        return true;
    case SCSI_SEND_DIAGNOSTIC:
        // SEND DIAGNOSTIC is among the opcodes that honour keep bits, so this one is removed
        // before param becomes CDB flags.
        set_page_and_length(command, command.param & ~PARAM_KEEP_REQUEST_TYPE, 0, length);
        return true;
    case SCSI_READ_DEFECT_DATA_10:
        set_page10(command, 0, DEFECTS_BOTH_LISTS_BY_SECTOR, length);
        return true;
    case SCSI_LOG_SELECT:
        set_page10(command, LOG_SELECT_RESET, command.param, length);
        return true;
    case SCSI_LOG_SENSE:
        set_page10(command, 0, command.param, length);
        return true;
    case SCSI_READ_BUFFER:
    case SCSI_WRITE_BUFFER:
        // For an enclosure processor, lba fills the four bytes that hold buffer ID and offset;
        // other devices get 0 there.
        set_range(command, command.param, is_ses(command) ? command.lba : 0, length);
        return true;
    case SCSI_REPORT_LUNS:
        cdb_as<rw12_cdb>(command).count = length;
        return true;
    case SCSI_MAINTENANCE_OUT:
        short_cdb.flags = command.param;
        cdb_as<rw12_cdb>(command).count = length;
        return true;
    default:
        return false;
    }
}

bool build_other_command(const internal_cmd& command)
{
    physical_request& request = *command.physical;
    switch (command.opcode) {
    case SCSI_TEST_UNIT_READY:
    case SCSI_REZERO_UNIT:
    case SCSI_MAINTENANCE_IN:
        return true;
    case SCSI_START_STOP_UNIT:
        build_start_stop(command);
        return true;
    case SCSI_BMIC_DATA_IN:
    case SCSI_BMIC_DATA_OUT:
        cdb_as<bmic_cdb>(command).unit = command.param;
        cdb_as<bmic_cdb>(command).command = command.bmic_command;
        cdb_as<bmic_cdb>(command).count = command.length;
        return true;
    case SCSI_ATA_PASS_THROUGH_12:
    case SCSI_ATA_PASS_THROUGH_16:
        set_ata_direction(command);
        return true;
    case INTERNAL_ENABLE_TLR:
        request.cdb_length = sizeof(page6_cdb);
        cdb_as<page6_cdb>(command).flags = command.param;
        set_no_data(command);
        return true;
    case SCSI_QX_ADAPTER_COMMAND:
        request.cdb_length = SCSI_CDB_SIZE;
        return true;
    case SCSI_QX_SEP_PASS_THRU_10:
        request.cdb_length = sizeof(bmic_cdb);
        // The direction follows the opcode that the caller put into the CDB, which
        // build_common_part leaves alone for this reason.
        request.transfer.flags = request.cdb[0] == SCSI_BMIC_DATA_OUT ? TRANSFER_OUT : TRANSFER_IN;
        return true;
    default:
        return false;
    }
}

} // namespace

// An empty header makes the sender ask for the full length at once. For standard inquiry data with
// 31 in byte 4, the whole answer is 4 + 1 + 31 = 36 bytes.
answer_header header_of_answer(const internal_cmd& command)
{
    constexpr answer_header page_header = {.size = 4, .offset = 2, .width = 2};
    switch (command.opcode) {
    case SCSI_INQUIRY:
        if (command.param == 0)
            return {.size = 5, .offset = 4, .width = 1};
        // The ATA information page is longer than one byte can state, so its length is read from
        // two bytes.
        return command.param == VPD_ATA_INFORMATION ? page_header : answer_header{.size = 4, .offset = 3, .width = 1};
    case SCSI_MODE_SENSE_6: // the page's own length, behind the header and one block descriptor
        if (asks_for_subpage(command))
            return {.size = 16, .offset = 14, .width = 2};
        return {.size = 14, .offset = 13, .width = 1};
    case SCSI_RECEIVE_DIAGNOSTIC:
        return is_ses(command) ? answer_header{} : page_header;
    case SCSI_READ_DEFECT_DATA_10:
    case SCSI_LOG_SENSE:
        return page_header;
    case SCSI_REPORT_LUNS:
        // The list length leaves out the header's last four bytes, hence the addend: two LUNs
        // report 16, and the answer is 0 + 4 + 16 + 4 = 24 bytes.
        return {.size = 16, .offset = 0, .width = 4, .addend = 4};
    default:
        return {};
    }
}

void build_internal_cdb(const internal_cmd& command, u32 length)
{
    const physical_kind kind = command.physical->request_type;
    if (kind == PHYSICAL_SMP && command.opcode == INTERNAL_SMP_FRAME)
        return build_smp_frame(command);

    // An adapter request keeps the transfer its caller prepared. For the others the common part
    // has to come first, or it would overwrite what the builders below set.
    if (kind != PHYSICAL_ADAPTER)
        build_common_part(command, length);
    if (!build_block_command(command) && !build_page_command(command, length) && !build_other_command(command))
        LOCKUP(LU_BAD_SCSI_OPCODE);
}
