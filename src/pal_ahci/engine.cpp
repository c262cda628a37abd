// Choosing slots, and the rule for what may be with the controller at the same time.
#include "pal_ahci/engine.h"

#include "os/kernel_log.h"
#include "os/section.h"
#include "pal/completion.h"
#include "pal_ahci/answers.h"
#include "pal_ahci/port.h"
#include "pal_ahci/sense.h"
#include "pal_ahci/translate.h"
#include "qx_tav/debug.h"

namespace {

// The first of `slots` after the controller's current one, going round. There must be one.
u32 next_of(u32 slots, u32 port_command)
{
    const u32 first = (current_slot(port_command) + 1) % AHCI_SLOTS;
    return (first + std::countr_zero(std::rotr(slots, static_cast<int>(first)))) % AHCI_SLOTS;
}

// Notes a pending slot as issued, unless it has to wait for the NCQ commands to drain.
bool admit(PortInfo& port, u32 slot)
{
    PortInfoState& state = port.state;
    const CmdSlotInfo& entry = port.slots[slot];
    if (!entry.queued && state.queued != 0) {
        state.ulAhciPortFlags |= AHCI_PORT_FLAG_WAIT_NON_QUEUED;
        return false;
    }
    state.pending &= ~bit(slot);
    state.ulAhciPortFlags |= entry.port_flags;
    if (entry.queued)
        state.queued |= bit(slot);
    return true;
}

void hand_over(const PortInfo& port, u32 slots)
{
    if (const u32 queued = slots & port.state.queued)
        port.write(PxSACT, queued);
    if (slots != 0)
        port.write(PxCI, slots);
}

void SubmitRequest(PortInfo& port, u32 slot, u32 port_command)
{
    port.state.in_use |= bit(slot);
    port.state.pending |= bit(slot);
    if (port.state.ulAhciPortFlags != 0)
        return;
    if ((port_command & PORT_CMD_START) == 0) {
        // Starting clears the interrupt status, so one that waits is served first.
        if (port.read(PxIS) == 0)
            StartCommandListProcessing(port);
    } else if (admit(port, slot)) {
        hand_over(port, bit(slot));
    }
}

// False when the request has ended already.
bool send_to_port(PortInfo& port, physical_request& request)
{
    const u32 free_slots = ~(port.state.in_use | port.state.borrowed);
    if (free_slots == 0) {
        QxDebugPrint(0, "%s:  Ran out of AHCI command slots.\n", AHCI_NAME);
        request.iop_scsi_status = IOP_STATUS_TASK_SET_FULL;
        return fail_request(request, IOP_DEVICE_STATUS);
    }
    if (!port.link_is_up())
        return fail_request(request, IOP_SELECTION_TIMEOUT);

    const u32 port_command = port.read(PxCMD);
    const u32 slot = next_of(free_slots, port_command);
    if (!translate_request(port, slot, request))
        return false;
    SubmitRequest(port, slot, port_command);
    return true;
}

// A drive's whole queue may end in this way, each report sending the next; the outermost call reports them all.
void report_answered(AhciPalInfo& adapter, PALPhyReq& request)
{
    request.pal_next_request = nullptr;
    (adapter.first_answered != nullptr ? adapter.last_answered->pal_next_request : adapter.first_answered) = &request;
    adapter.last_answered = &request;
    if (adapter.reporting_answered)
        return;

    adapter.reporting_answered = true;
    while (PALPhyReq* answered = adapter.first_answered) {
        adapter.first_answered = answered->pal_next_request;
        answered->pal_next_request = nullptr;
        PAL_AHCI_QueueCompletion(adapter, *answered->UserCmdPtr);
    }
    adapter.reporting_answered = false;
}

void PAL_AHCI_CompleteRequest(PortInfo& port, u32 slot)
{
    const CmdSlotInfo entry = vacate_slot(port, slot);
    finish_translation(port, *entry.pCommand, *entry.pPhysical);
    PAL_AHCI_QueueCompletion(*port.adapter, *entry.pPhysical);
}

} // namespace

void* PAL_AHCI_AllocRequest(void* backend)
{
    auto& adapter = *static_cast<AhciPalInfo*>(backend);
    return adapter.FreeAHCICommandListIndex == 0 ? nullptr
                                                 : adapter.FreeAHCICommandList[--adapter.FreeAHCICommandListIndex];
}

u32 PAL_AHCI_SendRequest(PALRoot& root, PALPhyReq& request)
{
    AhciPalInfo& adapter = ahci_of(root);
    physical_request& physical = *request.UserCmdPtr;
    // The slot builder clears what of the buffer the command uses: its table, and its data area when it has one.
    DEBUG_ASSERT_AS(physical.iop != nullptr, "pCommand");

    // A drive's position in the device table is its port. The positions from NO_DEVICE up are never a drive's.
    PortInfo* port = physical.actual_drive < NO_DEVICE ? adapter.port(physical.actual_drive) : nullptr;
    const bool sent = port != nullptr ? send_to_port(*port, physical) : fail_request(physical, IOP_SELECTION_TIMEOUT);
    if (!sent)
        report_answered(adapter, request);
    return PAL_OK;
}

void SubmitPendingRequests(PortInfo& port)
{
    if (port.state.pending == 0)
        return;
    const u32 port_command = port.read(PxCMD);
    u32 batch = 0;
    while (port.state.pending != 0 && port.state.ulAhciPortFlags == 0) {
        const u32 slot = next_of(port.state.pending, port_command);
        if (admit(port, slot))
            batch |= bit(slot);
    }
    hand_over(port, batch);
}

void complete_finished_slots(PortInfo& port)
{
    const PortInfoState& state = port.state;
    const u32 running = (port.read(PxCI) & ~state.queued) | (port.read(PxSACT) & state.queued);
    for (u8 slot : set_bits(state.issued() & ~running)) {
        if (has_bit(state.issued(), slot)) // unless an earlier report has had the port reset
            PAL_AHCI_CompleteRequest(port, slot);
    }
}

CmdSlotInfo vacate_slot(PortInfo& port, u32 slot)
{
    port.state.in_use &= ~bit(slot);
    port.state.pending &= ~bit(slot);
    port.state.queued &= ~bit(slot);
    return port.slots[slot];
}

void PAL_AHCI_QueueCompletion(AhciPalInfo& adapter, physical_request& request)
{
    adapter.FreeAHCICommandList[adapter.FreeAHCICommandListIndex++] = request.iop;
    PAL_HISR(request);
}

void PAL_AHCI_FailAllRequests(PortInfo& port, u8 iop_error, void (*restart)(PortInfo&))
{
    section_guard guard;
    QxDebugPrint(0, "%s:  PAL_AHCI_FailAllRequests...\n", AHCI_NAME);

    const u32 slots = port.state.in_use;
    physical_request* requests[AHCI_SLOTS];
    for (u8 slot : set_bits(slots))
        requests[slot] = port.slots[slot].pPhysical;
    port.state = {};
    if (restart != nullptr)
        restart(port);

    for (u8 slot : set_bits(slots)) {
        fail_request(*requests[slot], iop_error);
        PAL_AHCI_QueueCompletion(*port.adapter, *requests[slot]);
    }
}
