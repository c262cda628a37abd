// The recovery of non-queued, NCQ and PACKET commands, and the device reset.
#include "pal_ahci/recovery.h"

#include "os/kernel_log.h"
#include "os/section.h"
#include "pal/api.h"
#include "pal/queries.h"
#include "pal/task_management.h"
#include "pal_ahci/engine.h"
#include "pal_ahci/port.h"
#include "pal_ahci/sense.h"
#include "pal_ahci/slot_builder.h"
#include "pal_ahci/translate.h"
#include "qx_tav/debug.h"

namespace {

constexpr u32 LOG_SLOT = 0;

// Stopping the port drops its commands, so they are pending again. The holds that they had set come back with them.
void stop_and_take_back(PortInfo& port)
{
    port.clear(PxCMD, PORT_CMD_START);
    port.state.pending = port.state.in_use;
    port.state.queued = 0;
    port.state.ulAhciPortFlags &= ~(AHCI_PORT_FLAG_WAIT_NON_QUEUED | AHCI_PORT_FLAG_SMART_PENDING);
}

void restart_and_read_log(PortInfo& port)
{
    port.state.ulAhciPortFlags |= AHCI_PORT_FLAG_NCQ_ERR_RECOVERY;
    StartCommandListProcessing(port);
    if (port.is_started())
        NCQ_ErrSubmitReadLog(port);
    else
        port.state.read_log_pending = port.state.start_deferred;
}

void QueuedErrorRecovery(PortInfo& port)
{
    stop_and_take_back(port);
    restart_and_read_log(port);
}

ata_failure failure_in_registers(const PortInfo& port)
{
    const u32 task_file = port.read(PxTFD);
    return {static_cast<u8>(task_file), static_cast<u8>(task_file >> TFD_ERROR_SHIFT),
            port.received_fis->result.address.block()};
}

// False when the port does not run, so that the command fails with what the registers said.
bool request_atapi_sense(PortInfo& port, u32 slot, physical_request& request)
{
    if (!port.is_started() || !SubmitATAPISense(port, slot, request))
        return false;
    port.state.in_use |= bit(slot);
    port.write(PxCI, bit(slot));
    return true;
}

void NonQueuedErrorRecovery(PortInfo& port, u32 slot)
{
    u8& flags = port.state.ulAhciPortFlags;
    physical_request* failed = has_bit(port.state.issued(), slot) ? vacate_slot(port, slot).pPhysical : nullptr;
    const ata_failure failure = failure_in_registers(port);
    const bool wants_sense = failed != nullptr && port.atapi && !(flags & AHCI_PORT_FLAG_ATAPI_SENSE);
    if (failed != nullptr && port.received_fis->result.address.signature() == ATA_ATAPI_SIGNATURE &&
        !(failure.error & (ATA_ERROR_UNCORRECTABLE | ATA_ERROR_ID_NOT_FOUND))) // then it is part of a block's number
        port.atapi = true;

    stop_and_take_back(port);
    flags = wants_sense ? AHCI_PORT_FLAG_ATAPI_SENSE : 0;
    StartCommandListProcessing(port);
    if (failed == nullptr || (wants_sense && request_atapi_sense(port, slot, *failed)))
        return;

    flags &= ~AHCI_PORT_FLAG_ATAPI_SENSE;
    PAL_AHCI_SatHandleError(port, failure, *failed);
    PAL_AHCI_QueueCompletion(*port.adapter, *failed);
}

// What ended before the error is good. Whatever those reports send waits for the recovery.
void complete_before_recovery(PortInfo& port)
{
    port.state.ulAhciPortFlags |= AHCI_PORT_FLAG_NCQ_ERR_RECOVERY;
    complete_finished_slots(port);
}

} // namespace

void recover_port(PortInfo& port)
{
    if (port.state.ulAhciPortFlags & AHCI_PORT_FLAG_READ_LOG) {
        QxDebugPrint(0, "%s:  Read Log EXT failed during NCQ error recover.\n", AHCI_NAME);
        port.clear(PxCMD, PORT_CMD_START); // or it would stay halted under the next commands
        return PAL_AHCI_FailAllRequests(port, IOP_SELECTION_TIMEOUT);
    }
    complete_before_recovery(port);

    const PortInfoState& state = port.state;
    const u32 slot = current_slot(port.read(PxCMD));
    if (state.queued == 0 || has_bit(state.issued() & ~state.queued, slot))
        NonQueuedErrorRecovery(port, slot);
    else
        QueuedErrorRecovery(port);
}

void NCQ_ErrSubmitReadLog(PortInfo& port)
{
    port.state.saved_header = port.command_list[LOG_SLOT];
    slot_builder builder(port, LOG_SLOT, port.log_buffer);
    builder.fis.command = ATA_READ_LOG_EXT;
    builder.fis.address.low = ATA_LOG_NCQ_ERROR;
    builder.fis.count = 1;
    // Without the log the port stays held, until a request's time-out has it reset.
    if (!builder.with_own_data())
        return;
    port.state.ulAhciPortFlags |= AHCI_PORT_FLAG_READ_LOG;
    port.write(PxCI, bit(LOG_SLOT));

    // A command that is built in the borrowed slot meanwhile would take the header from under the read.
    port.state.borrowed = bit(LOG_SLOT);
}

void NCQ_ErrCompleteReadLog(PortInfo& port)
{
    const ahci_command& command = command_in(port.log_buffer);
    DEBUG_ASSERT_AS(command.CommandTable.CFIS.command == ATA_READ_LOG_EXT,
                    "ATA_READ_LOG_EXT == pCommand->CommandTable.CFIS.Command");
    if (command.CommandTable.CFIS.command != ATA_READ_LOG_EXT)
        return;
    DEBUG_ASSERT_AS(port.state.ulAhciPortFlags & AHCI_PORT_FLAG_NCQ_ERR_RECOVERY,
                    "pPortInfo->PortInfoState.ulAhciPortFlags & AHCI_PORT_FLAG_NCQ_ERR_RECOVERY");
    const auto& log = view_as<ncq_error_log>(command_in(port.log_buffer).data);
    const bool names_a_tag = (log.tag & NCQ_LOG_NOT_QUEUED) == 0;
    const u32 tag = log.tag & NCQ_LOG_TAG_MASK;
    DEBUG_ASSERT_AS(names_a_tag, "!(pNcqErrorLog->NQ)");

    port.command_list[LOG_SLOT] = port.state.saved_header;
    port.state.borrowed = 0;
    if (names_a_tag && has_bit(port.state.in_use, tag)) {
        physical_request& failed = *vacate_slot(port, tag).pPhysical;
        PAL_AHCI_SatHandleError(port, {log.status, log.error, log.address.block(), true}, failed);
        PAL_AHCI_QueueCompletion(*port.adapter, failed);
    }
    port.state.ulAhciPortFlags &= ~(AHCI_PORT_FLAG_NCQ_ERR_RECOVERY | AHCI_PORT_FLAG_READ_LOG);
    SubmitPendingRequests(port);
}

// Sends the drive nothing: stopping the port is all the reset there is.
u32 PAL_AHCI_ResetTarget(u8 adapter, u64 handle)
{
    section_guard guard;
    // "No device" and the controller have no port: the reset is refused before anything changes.
    const u32 index = PAL_API_DevHandleToIndex(handle, adapter);
    PortInfo* port = index < NO_DEVICE ? ahci_of(*pal_root(adapter)).port(index) : nullptr;
    if (port == nullptr)
        return PAL_FAILED;

    const u8 log_flags = port->state.ulAhciPortFlags & (AHCI_PORT_FLAG_NCQ_ERR_RECOVERY | AHCI_PORT_FLAG_READ_LOG);
    const bool log_is_unread = log_flags == AHCI_PORT_FLAG_NCQ_ERR_RECOVERY;
    port->clear(PxCMD, PORT_CMD_START);
    PAL_AHCI_FailAllRequests(*port, port->link_is_up() ? IOP_DEVICE_RESET : IOP_SELECTION_TIMEOUT,
                             log_is_unread ? restart_and_read_log : StartCommandListProcessing);
    PAL_API_SetDeviceState(adapter, handle, TM_RESET_DONE);
    return PAL_OK;
}
