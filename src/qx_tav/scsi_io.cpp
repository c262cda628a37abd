// Turns a SCSI command into a command block, and the firmware's answer into a SCSI result.
#include "qx_tav/scsi_io.h"

#include "log/lockup.h"
#include "platform/string.h"
#include "qx_tav/controller.h"
#include "qx_tav/debug.h"
#include "qx_tav/device_table.h"
#include "util/bits.h"

namespace {

// Carries a mid-layer command to the firmware and its result back. Queueing finds the device in
// the table, takes a block from the pool, describes the request and its data in it and submits it.
// Completion copies the sense data, amends the inquiry answer of a directly addressed device where
// needed, translates the status, returns the block and calls the mid-layer's done function. The
// block's scsi_cmd links the two halves, and its list of buffers lets the completion reach the
// data through virtual addresses.
constexpr u8 INQUIRY_VERSION_2 = 0x02;
constexpr u32 LONGEST_AMENDED_INQUIRY = 256;

// Devices that the firmware passes commands to, such as an ATAPI drive, get special care for INQUIRY.
bool is_direct_inquiry(const CommandList_struct& command)
{
    return command.CDB[0] == SCSI_INQUIRY && is_directly_addressed(command.LunAddrBytes);
}

u8 ciss_direction_of(dma_direction direction)
{
    // There is no default case; a value outside the enumeration falls out of the switch to the
    // message and the halt below.
    switch (direction) {
    case DMA_BIDIRECTIONAL:
        return CISS_DIRECTION_BOTH;
    case DMA_TO_DEVICE:
        return CISS_DIRECTION_WRITE;
    case DMA_FROM_DEVICE:
        return CISS_DIRECTION_READ;
    case DMA_NONE:
        return CISS_DIRECTION_NONE;
    }
    printk("qxsrahci: unknown data direction: %d\n", direction);
    QXTAV_BUG();
}

void describe_request(CommandList_struct& ciss, const scsi_cmnd& command)
{
    ciss.ReplyQueue = static_cast<u8>(scsi_get_cmd_ioqueue(&command));
    ciss.CDBLen = command.cmd_len;
    // The copy is limited to the CDB field of the block, so a longer command cannot run over the
    // fields after it.
    vmk_Memcpy(ciss.CDB, command.cmnd, min<size_t>(command.cmd_len, sizeof(ciss.CDB)));
    ciss.Type.type = CISS_TYPE_COMMAND;
    ciss.Type.attribute = CISS_ATTRIBUTE_SIMPLE;
    ciss.Type.direction = ciss_direction_of(command.sc_data_direction);
}

// False when the host cannot map the buffer now. `length_mask` is applied to each segment's length.
bool describe_data(const ctlr_info& h, host_command& block, scsi_cmnd& command, u32 length_mask)
{
    // The block has room for a fixed number of segments, so a longer list stops the system here
    // before add_segment could run past them.
    if (command.sg_count > h.maxsgentries)
        QXTAV_BUG();
    if (command.sg_count == 0) {
        // Without a scatter list the data is one flat buffer. A length of 1 under the even mask
        // becomes 0 and is treated like a command without data, which counts as success.
        const u32 length = command.request_bufflen & length_mask;
        if (length == 0)
            return true;
        const bus_address address = scsi_dma_map_flat(&command);
        add_segment(block, command.request_buffer, address, length);
        // Address 0 means that the mapping failed. The segment has been added by then, but the
        // caller gives the whole block back.
        return address != 0;
    }
    const int count = scsi_dma_map(&command);
    for (int i = 0; i < count; i++) {
        const scatterlist& segment = command.sglist[i];
        // The list holds machine addresses for the controller; the virtual address is kept beside
        // each one because data_byte reads and changes the data after completion.
        add_segment(block, vmk_MachineToVirtual(segment.address), segment.address, segment.length & length_mask);
    }
    // A count of zero or less is a failed mapping here, since an empty list was dealt with above.
    return count > 0;
}

// Null when the data is shorter than that.
u8* data_byte(const host_command& block, u32 offset)
{
    // Walks the segments and takes each one's length off the offset. With segments of 2 and 34
    // bytes, offset 2 is not in the first, becomes 0 and gives the first byte of the second.
    for (u32 i = 0; i < block.ciss.SGList && block.buffers[i]; i++) {
        if (offset < block.sg[i].length)
            return static_cast<u8*>(block.buffers[i]) + offset;
        offset -= block.sg[i].length;
    }
    return nullptr;
}

// How many of the data's bytes the segments hold, up to the length.
u32 bytes_held(const host_command& block, u32 length)
{
    // Stops adding once the length is reached; the last segment may overshoot it, and the minimum
    // at the end takes that back.
    u32 held = 0;
    for (u32 i = 0; i < block.ciss.SGList && block.buffers[i] && held < length; i++)
        held += block.sg[i].length;
    return min(held, length);
}

// An ATAPI drive claims version 0, which the hypervisor does not accept.
bool qxtav_report_scsi_rev2(const host_command& block)
{
    const u32 length = block.scsi_cmd->request_bufflen;
    if (length == 0) {
        QxDebugPrint(0, "%s: buff length empty.", __func__);
        return false;
    }
    if (block.ciss.SGList == 0 || !block.buffers[0]) {
        QxDebugPrint(0, "%s: request buffer is NULL.", __func__);
        return false;
    }
    // Longer answers are left as the drive gave them, and the caller logs that the version was not
    // changed.
    if (length > LONGEST_AMENDED_INQUIRY) {
        QxDebugPrint(0, "%s: request buffer exceeds max capability.", __func__);
        return false;
    }
    const u32 held = bytes_held(block, length);
    // Only logged, as it also happens in normal use: a request for 37 bytes is mapped as 36 by the
    // even mask, and the version byte is still within reach.
    if (held < length)
        QxDebugPrint(0, "%s: Fewer bytes (%d) received than specified in bufflen (%d).", __func__, held, length);
    // The byte is changed in place in the command's own buffer, wherever its segment lies.
    u8* version = data_byte(block, offsetof(inquiry_data, version));
    if (held == 0 || !version) {
        QxDebugPrint(0, "%s: No bytes copied to our buffer.", __func__);
        return false;
    }
    // Only this one bit is tested and set: version 0 becomes 2, while 2, 3 and 6 already have it
    // and stay.
    if (*version & INQUIRY_VERSION_2) {
        QxDebugPrint(0, "%s: SCSI revision in inquiry was already 0x%x", __func__, *version);
    } else {
        *version |= INQUIRY_VERSION_2;
        QxDebugPrint(0, "%s: Changed SCSI revision in Inquiry To: 0x%x", __func__, *version);
    }
    return true;
}

u32 result_of_target_status(const host_command& block)
{
    const u8 status = block.errinfo->ScsiStatus;
    // Reads the command's sense buffer, not the block's, so qxtav_complete_scsi_command must have
    // copied the sense data before it comes here.
    const auto& sense = view_as<fixed_sense_data>(block.scsi_cmd->sense_buffer);
    const u8 key = sense.key & SENSE_KEY_MASK;

    // The firmware reported a target status, yet the status itself says good. The two contradict
    // each other, so the command is answered as if the device were gone.
    if (status == SCSI_STATUS_GOOD) {
        printk("cmd %p SCSI status was 0. Returning no connection.\n", &block);
        return host_result(DID_NO_CONNECT);
    }
    if (status != SCSI_STATUS_CHECK_CONDITION) {
        printk("cmd %p has status 0x%x Sense: 0x%x, ASC: 0x%x, ASCQ: 0x%x, Returning result: 0x%x\n", &block, status,
               key, sense.asc, sense.ascq, status);
    } else if (key == SENSE_ILLEGAL_REQUEST && sense.asc == ASC_UNIT_NOT_SUPPORTED && sense.ascq == 0) {
        // REPORT LUNS is exempt from the message, but the check condition is returned all the
        // same.
        if (block.ciss.CDB[0] != SCSI_REPORT_LUNS)
            printk("cmd %p has check condition\n", &block);
    } else if (key == SENSE_NOT_READY && sense.asc == ASC_NOT_READY && sense.ascq == ASCQ_MANUAL_INTERVENTION) {
        printk("cmd %p has check condition:unit not ready, manual intervention required\n", &block);
    } else if (key == SENSE_ABORTED_COMMAND && !(sense.asc == ASC_MEDIUM_MAY_HAVE_CHANGED && sense.ascq == 0)) {
        printk("cmd %p has check condition: aborted command: ASC: 0x%x, ASCQ: 0x%x\n", &block, sense.asc, sense.ascq);
        // DID_SOFT_ERROR lets the mid-layer retry the command. An aborted command with the
        // medium-change code and qualifier 0 does not come here and keeps its check condition, so
        // that the upper layers see the sense data.
        return host_result(DID_SOFT_ERROR);
    }
    return status;
}

u32 sense_length(const host_command& block)
{
    // The firmware's length may exceed the mid-layer's buffer, so the smaller of the two limits
    // both the copy and the dump.
    return min<u32>(block.errinfo->SenseLen, SCSI_SENSE_BUFFER_SIZE);
}

void report_unknown_status(const host_command& block)
{
    printk("<4>qxtav: cmd %p returned unknown status %x\n", &block, block.errinfo->CommandStatus.get());
    for (u32 i = 0; i < sense_length(block); i++)
        printk("%02x", block.errinfo->SenseInfo[i]);
    printk("\nCDB:");
    for (u8 byte : block.ciss.CDB)
        printk("%02x", byte);
    printk("\n");
}

// Turns the controller's status into a result. Where the device itself answered, its SCSI status
// is passed on; failures of the controller or the transport become a host code.
u32 result_of(const host_command& block)
{
    switch (block.errinfo->CommandStatus) {
    case CISS_SUCCESS:
    case CISS_DATA_UNDERRUN:
        // An underrun is no error by itself: the missing bytes are reported through resid, and the
        // mid-layer judges from that.
        return block.errinfo->ScsiStatus;
    case CISS_TARGET_STATUS:
        return result_of_target_status(block);
    case CISS_DATA_OVERRUN:
        printk("cmd %p has completed with data overrun reported\n", &block);
        return block.errinfo->ScsiStatus;
    case CISS_INVALID_COMMAND:
        printk("qxtav: invalid scsi command\n");
        return host_result(DID_NO_CONNECT);
    case CISS_PROTOCOL_ERROR:
        printk("qxtav: command %p has protocol error\n", &block);
        return host_result(DID_ERROR);
    case CISS_HARDWARE_ERROR:
        printk("<4>qxtav: command %p had hardware error\n", &block);
        return host_result(DID_ERROR);
    case CISS_CONNECTION_LOST:
        printk("<4>qxtav: command %p had connection lost\n", &block);
        return host_result(DID_ERROR);
    case CISS_ABORTED:
        printk("<4>qxtav: command %p was aborted\n", &block);
        return host_result(DID_ABORT);
    case CISS_ABORT_FAILED:
        printk("<4>qxtav: command %p reports abort failed\n", &block);
        return host_result(DID_ERROR);
    case CISS_UNSOLICITED_ABORT:
        printk("<4>qxtav: cmd %p aborted do to an unsolicited abort\n", &block);
        return host_result(DID_RESET);
    case CISS_TIMEOUT:
        printk("<4>qxtav: command %p timedout\n", &block);
        return host_result(DID_TIME_OUT);
    case CISS_UNABORTABLE:
        return host_result(DID_ERROR);
    default:
        report_unknown_status(block);
        return host_result(DID_ERROR);
    }
}

} // namespace

int qxsrahci_scsi_queue_command(scsi_cmnd* command, void (*done)(scsi_cmnd*))
{
    ctlr_info& h = *controller_of(*command->device->host);
    // Tested before a block is taken, so that none is tied up in a command that cannot complete.
    if (firmware_locked_up()) { // nothing would ever answer it
        command->result = host_result(DID_NO_CONNECT);
        done(command);
        return 0;
    }
    host_command* block = nullptr;
    {
        // The lock covers both the look-up and the copy of the address out of the entry, because
        // the pointer is into the device table. Nothing after this scope uses the entry.
        spin_guard guard(h.lock);
        const device_entry* entry = find_entry(devices_of(h), location_of(*command->device));
        if (!entry) {
            command->result = host_result(DID_NO_CONNECT);
            done(command);
            return 0;
        }
        block = alloc_command(h, h.cmd_pool);
        if (!block) {
            printk("qxtav%d: FIFO_FULL\n", h.ctlr);
            // Busy makes the mid-layer send the command again later, so done must not be called on
            // this path.
            return SCSI_MLQUEUE_HOST_BUSY;
        }
        block->ciss.LunAddrBytes = entry->scsi3addr;
        block->scsi_cmd = command;
    }
    command->scsi_done = done;
    command->host_scribble = block;
    describe_request(block->ciss, *command);

    u32 length_mask = ~u32{0};
    // Needs the CDB and the address, so it has to follow describe_request.
    if (is_direct_inquiry(block->ciss)) { // such devices move only even byte counts
        length_mask = ~u32{1};
        // The allocation length in the CDB must agree with the shortened segments: 37 becomes 36
        // in both places.
        view_as<inquiry_cdb>(block->ciss.CDB).allocation &= static_cast<u16>(length_mask);
    }
    if (!describe_data(h, *block, *command, length_mask)) {
        // The block was never submitted, so no completion will return it; it goes back here.
        release_command(h.cmd_pool, *block);
        return SCSI_MLQUEUE_HOST_BUSY;
    }
    qxtav_submit_command(h, *block);
    return 0;
}

void qxtav_complete_scsi_command(ctlr_info& h, host_command& block)
{
    scsi_cmnd& command = *block.scsi_cmd;
    // Comes first because result_of reads the sense data from the command.
    vmk_Memcpy(command.sense_buffer, block.errinfo->SenseInfo, sense_length(block));
    command.resid = block.errinfo->ResidualCnt;

    // In a page of vital product data the same byte is part of the page's length.
    const bool has_version =
        is_direct_inquiry(block.ciss) && !(view_as<inquiry_cdb>(block.ciss.CDB).flags & INQUIRY_VITAL_PRODUCT_DATA);
    if (has_version && !qxtav_report_scsi_rev2(block))
        printk("qxtav: failed to change CD/DVD SCSI revision to 2.\n");

    command.result = result_of(block);
    // Done last with the block, since the amendment and the result both read it. The command
    // belongs to the mid-layer and stays usable for the call below.
    release_command(h.cmd_pool, block);
    command.scsi_done(&command); // the mid-layer's, given with the command
}
