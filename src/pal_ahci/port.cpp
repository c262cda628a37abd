// The registers of start-up, and the two timers that bring a stalled port back.
#include "pal_ahci/port.h"

#include "os/clock.h"
#include "os/section.h"
#include "pal/services.h"
#include "pal_ahci/engine.h"
#include "pal_ahci/interrupt.h"
#include "pal_ahci/recovery.h"
#include "qx_tav/debug.h"

namespace {

// Used for both waits: from a deferred start to its retry, and from a COMRESET to its judgement.
constexpr u32 RETRY_DELAY_US = 500'000;
constexpr u32 COMRESET_STALL_US = 999;
// With the stall that holds the reset, AhciComReset busy-waits for at most 3 * 999 = 2,997
// microseconds. The timer routine calls it inside the section, so a higher count holds up all
// ports for longer.
constexpr u32 COMRESET_POLLS = 2;

// PxIS can also show causes that are left out here, such as an unknown FIS, so the masks in
// interrupt.cpp cover more bits than these.
constexpr u32 ENABLED_INTERRUPTS = PORT_IRQ_REGISTER_FIS | PORT_IRQ_PIO_SETUP | PORT_IRQ_DMA_SETUP |
                                   PORT_IRQ_DEVICE_BITS | PORT_IRQ_CONNECT_CHANGE | PORT_IRQ_PHY_READY_CHANGE |
                                   PORT_IRQ_OVERFLOW | PORT_IRQ_INTERFACE_NON_FATAL | PORT_IRQ_INTERFACE_FATAL |
                                   PORT_IRQ_HOST_BUS_DATA | PORT_IRQ_HOST_BUS_FATAL | PORT_IRQ_TASK_FILE_ERROR;

bool device_is_busy(const PortInfo& port)
{
    return (port.read(PxTFD) & (ATA_STATUS_BUSY | ATA_STATUS_DATA_REQUEST)) != 0;
}

bool is_idle(const PortInfo& port)
{
    // After the start bit is cleared, the controller may take a while to stop its command list.
    // AHCI forbids setting the bit again before that, or while the drive shows busy or data
    // request.
    return !device_is_busy(port) && (port.read(PxCMD) & PORT_CMD_LIST_RUNNING) == 0;
}

void receive_unless(const PortInfo& port, u32 command_bits)
{
    // Does nothing if reception is already on or if one of the given bits is set. With 0 as the
    // argument, only reception itself counts.
    if ((port.read(PxCMD) & (command_bits | PORT_CMD_FIS_RECEIVE)) == 0)
        port.set(PxCMD, PORT_CMD_FIS_RECEIVE);
}

void clear_status(const PortInfo& port)
{
    // PxSERR goes first, because the link-change bits of PxIS mirror it and would otherwise remain
    // set.
    port.write(PxSERR, ALL_STATUS_BITS);
    port.write(PxIS, ALL_STATUS_BITS);
}

void write_address(const PortInfo& port, ahci_port_register low, ahci_port_register high, const void* memory)
{
    // The controller reads and writes this memory by DMA, so it needs the physical address.
    // 0x1'2345'6400 is split into 0x2345'6400 and 0x1.
    const bus_address address = OS_GetPhysicalAddress(memory);
    port.write(low, static_cast<u32>(address));
    port.write(high, static_cast<u32>(address >> 32));
}

void AhciComReset(const PortInfo& port)
{
    port.set(PxSCTL, SCTL_COMRESET);
    OS_StallExecution(COMRESET_STALL_US);
    port.clear(PxSCTL, SCTL_COMRESET);
    // Ends early once a device shows up. Finding none is not reported, so callers look at the link
    // themselves.
    for (u32 poll = 0; poll < COMRESET_POLLS && !port.device_detected(); poll++)
        OS_StallExecution(COMRESET_STALL_US);
    // The reset itself raises error and link-change bits, which are dropped here.
    port.write(PxSERR, ALL_STATUS_BITS);
}

void bring_up(PortInfo& port)
{
    // The two addresses may only change while the port is stopped, and reception may only start
    // once they are written.
    stop_and_forget(port);
    write_address(port, PxCLB, PxCLBU, port.command_list);
    write_address(port, PxFB, PxFBU, port.received_fis);
    clear_status(port);
    port.adapter->write(AHCI_IS, bit(port.number));
    port.set(PxCMD, PORT_CMD_FIS_RECEIVE);
    port.write(PxIE, ENABLED_INTERRUPTS);
    // An empty port keeps reception and its interrupts on, so that a drive put in later is
    // noticed.
    if (!port.device_detected())
        return;
    // A drive that is still busy would block the start, so it is reset first. If that does not
    // help, the start below is deferred.
    if (device_is_busy(port))
        AhciComReset(port);
    StartCommandListProcessing(port);
}

// The COMRESET has lost the drive's commands; the firmware sends them again.
void restart_after_com_reset(PortInfo& port)
{
    // Started before the failures are reported, because a report may send the next request from
    // inside the call. Failing the requests also clears the port's state, and with it any wait for
    // a timer.
    port.set(PxCMD, PORT_CMD_START);
    PAL_AHCI_FailAllRequests(port, IOP_BUS_RESET);
}

void escalate_to_com_reset(PortInfo& port, bool link_was_up)
{
    port.clear(PxCMD, PORT_CMD_FIS_RECEIVE);
    AhciComReset(port);
    receive_unless(port, PORT_CMD_START);
    // An idle port is believed at once only if its link was up before the reset. Otherwise the
    // link gets the full wait to settle.
    if (link_was_up && is_idle(port)) {
        QxDebugPrint(0, "%s   COM Reset has immediately cleared the problem.\n", AHCI_NAME);
        return restart_after_com_reset(port);
    }
    // start_deferred stays set as well. Until the port is judged, StartCommandListProcessing
    // leaves it to the timers.
    port.state.com_reset_wait = true;
    QxDebugPrint(0, "%s   First COM Reset did not immediately clear problem.  Waiting 500msec...\n", AHCI_NAME);
}

void retry_start(PortInfo& port)
{
    PortInfoState& state = port.state;
    receive_unless(port, PORT_CMD_START);
    const bool link_is_up = port.link_is_up();
    // A port that already runs needs only its link. A stopped one must also be idle and not
    // stopped by an overflow: after an overflow this is false even with an idle drive, and the
    // COMRESET follows.
    const bool can_run = link_is_up && (port.is_started() || (is_idle(port) && !state.overflow_restart));
    if (!can_run)
        return escalate_to_com_reset(port, link_is_up);

    port.set(PxCMD, PORT_CMD_START);
    SubmitPendingRequests(port);
    // The recovery flag holds the pending commands back during the submission above, so the log's
    // read goes out by itself.
    if (state.read_log_pending)
        NCQ_ErrSubmitReadLog(port);
    state.read_log_pending = state.start_deferred = state.com_reset_wait = state.overflow_restart = false;
}

void judge_com_reset(PortInfo& port)
{
    // Tests the running list and not the start bit, since reception must not be switched while the
    // controller still works through the list.
    receive_unless(port, PORT_CMD_LIST_RUNNING);
    if (port.link_is_up() && is_idle(port))
        return restart_after_com_reset(port);
    // With no device on the link at all, the drive has left. A start or a COMRESET may have cleared its link change
    // before the interrupt was served, and without the removal the port would never take a drive put in its place.
    if (port.attached && !port.device_detected())
        return HotRemoveDevice(port);

    QxDebugPrint(0, "%s   !! Port COM Reset did not clear problem.  Failing all requests with selection timeout\n",
                 AHCI_NAME);
    QxDebugPrint(0, "%s       TFD: %x,  SSTS: %x,  CMD: %x\n", AHCI_NAME, port.read(PxTFD), port.read(PxSSTS),
                 port.read(PxCMD));
    // This clears com_reset_wait too, so a later command can try to start the port again.
    PAL_AHCI_FailAllRequests(port, IOP_SELECTION_TIMEOUT);
}

} // namespace

void AhciInitHbaRegisters(AhciPalInfo& adapter)
{
    adapter.abar = static_cast<u8*>(PAL_API_GetMemBARVirtAddr(adapter.PALRootPtr->adapter, 0));
    adapter.implemented = adapter.read(AHCI_PI);
    for (u8 number : set_bits(adapter.implemented)) {
        PortInfo& port = adapter.ports[number];
        port.adapter = &adapter;
        port.number = number;
        // In the AHCI layout, the registers of port 2 begin at 0x100 + 2 * 0x80 = 0x200.
        port.registers = adapter.abar + AHCI_PORT_BASE + number * AHCI_PORT_SPACING;
    }
}

void AhciStartHba(AhciPalInfo& adapter)
{
    // With an alignment of 1024, 0x10234 becomes 0x10400. Rounding costs at most 1023 bytes, which
    // the spare alignment in DMA_BYTES_PER_PORT covers.
    const uintptr_t base = round_up(reinterpret_cast<uintptr_t>(adapter.dma_base), AHCI_COMMAND_LIST_ALIGNMENT);
    auto* command_list = reinterpret_cast<ahci_command_header*>(base);
    auto* received_fis =
        reinterpret_cast<ahci_received_fis*>(command_list + std::popcount(adapter.implemented) * AHCI_SLOTS);

    // AHCI mode has to be on before the ports' registers are used.
    if (const u32 control = adapter.read(AHCI_GHC); (control & GHC_AHCI_ENABLE) == 0)
        adapter.write(AHCI_GHC, control | GHC_AHCI_ENABLE);
    for (u8 number : set_bits(adapter.implemented)) {
        PortInfo& port = adapter.ports[number];
        // Areas are handed out in the order of the implemented ports, not by port number: with
        // ports 0 and 4, port 4 gets the second list.
        port.command_list = command_list;
        port.received_fis = received_fis++;
        command_list += AHCI_SLOTS;
        bring_up(port);
    }
    // Comes last, so that no interrupt is served for a port whose memory is not set up yet.
    AhciEnableInterrupts(adapter);
}

void AhciEnableInterrupts(AhciPalInfo& adapter)
{
    adapter.write(AHCI_GHC, GHC_AHCI_ENABLE | GHC_INTERRUPTS);
}

void AhciDisableInterrupts(AhciPalInfo& adapter)
{
    // Writes the AHCI bit again, because a plain zero would also switch AHCI mode off.
    adapter.write(AHCI_GHC, GHC_AHCI_ENABLE);
}

// A link that sleeps would hide a drive's removal.
void PAL_AHCI_ConfigureLPM(AhciPalInfo& adapter)
{
    for (u8 number : set_bits(adapter.implemented)) {
        const PortInfo& port = adapter.ports[number];
        const u32 command = port.read(PxCMD);
        // Only ports whose drives can be pulled are changed; the others keep their power saving.
        if ((command & (PORT_CMD_HOT_PLUG | PORT_CMD_EXTERNAL)) == 0)
            continue;
        if ((adapter.read(AHCI_CAP) & CAP_AGGRESSIVE_LINK_POWER) && (command & PORT_CMD_AGGRESSIVE_LINK_POWER))
            port.clear(PxCMD, PORT_CMD_AGGRESSIVE_LINK_POWER);
        port.set(PxSCTL, SCTL_NO_POWER_SAVING);
    }
}

void stop_and_forget(PortInfo& port)
{
    constexpr u32 ENGINES = PORT_CMD_START | PORT_CMD_FIS_RECEIVE;
    if (port.read(PxCMD) & (ENGINES | PORT_CMD_FIS_RUNNING | PORT_CMD_LIST_RUNNING))
        port.clear(PxCMD, ENGINES);
    // The requests are dropped from the records without being reported, so a caller that still
    // owes them an answer must fail them first.
    port.state = {};
}

void StartCommandListProcessing(PortInfo& port)
{
    if (port.is_started()) {
        QxDebugPrint(0, "%s:  StartCommandListProcessing called for running command list.\n", AHCI_NAME);
        return SubmitPendingRequests(port);
    }
    // A timer already has the port. Pending commands stay recorded and go out when it restarts the
    // port.
    if (port.state.start_deferred || port.state.com_reset_wait)
        return;

    // Reception comes before the idle test, since the drive's status reaches PxTFD through a
    // received FIS.
    receive_unless(port, 0);
    // A link change that the interrupt has not yet served stays: a drive pulled while the port was stopped (a reset
    // of its device, say) would otherwise stay attached, and its bay would never take the drive put in its place.
    port.write(PxSERR, ALL_STATUS_BITS & ~(SERR_PHY_READY_CHANGE | SERR_EXCHANGED));
    port.write(PxIS, ALL_STATUS_BITS);
    if (!port.link_is_up() || !is_idle(port))
        return defer_start(port);
    port.set(PxCMD, PORT_CMD_START);
    SubmitPendingRequests(port);
}

void defer_start(PortInfo& port)
{
    port.state.start_deferred = true;
    OS_RequestTimerCall(&port.adapter->CommandListTimer, RETRY_DELAY_US);
}

void CommandListTimerRoutine(void* argument)
{
    auto& adapter = *static_cast<AhciPalInfo*>(argument);
    section_guard guard;
    // One ComResetTimer serves all ports, so it is armed once after the loop if a port needs it.
    bool any_waits = false;
    for (u8 number : set_bits(adapter.implemented)) {
        PortInfo& port = adapter.ports[number];
        if (port.state.start_deferred) {
            retry_start(port);
            any_waits |= port.state.com_reset_wait;
        }
    }
    if (any_waits)
        OS_RequestTimerCall(&adapter.ComResetTimer, RETRY_DELAY_US);
}

void ComResetTimerRoutine(void* argument)
{
    auto& adapter = *static_cast<AhciPalInfo*>(argument);
    QxDebugPrint(4, "%s   Enter function: ComResetTimer()\n", AHCI_NAME);
    section_guard guard;
    for (u8 number : set_bits(adapter.implemented)) {
        // Whichever way the judgement goes, it fails the port's requests, which clears this flag,
        // so a port is judged once for each wait.
        if (adapter.ports[number].state.com_reset_wait)
            judge_com_reset(adapter.ports[number]);
    }
}
