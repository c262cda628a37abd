// A port's errors, completions and link changes, in that order.
#include "pal_ahci/interrupt.h"

#include "log/log.h"
#include "os/clock.h"
#include "os/kernel_log.h"
#include "os/section.h"
#include "pal/event.h"
#include "pal/manager.h"
#include "pal/phys.h"
#include "pal/task_management.h"
#include "pal_ahci/engine.h"
#include "pal_ahci/port.h"
#include "pal_ahci/recovery.h"
#include "qx_tav/debug.h"

namespace {

// These bits stop the port's command processing and lead to recover_port. The other members of
// ERRORS are logged, and of those PORT_IRQ_OVERFLOW alone also stops the port. A bit moved between
// these masks changes both how it is served and which write to PxIS clears it.
constexpr u32 FATAL_ERRORS =
    PORT_IRQ_TASK_FILE_ERROR | PORT_IRQ_HOST_BUS_FATAL | PORT_IRQ_HOST_BUS_DATA | PORT_IRQ_INTERFACE_FATAL;
constexpr u32 ERRORS = FATAL_ERRORS | PORT_IRQ_INTERFACE_NON_FATAL | PORT_IRQ_OVERFLOW | PORT_IRQ_WRONG_MULTIPLIER;
constexpr u32 COMPLETIONS =
    PORT_IRQ_REGISTER_FIS | PORT_IRQ_PIO_SETUP | PORT_IRQ_DMA_SETUP | PORT_IRQ_DEVICE_BITS | PORT_IRQ_UNKNOWN_FIS;
constexpr u32 LINK_CHANGES = PORT_IRQ_COLD_PRESENCE | PORT_IRQ_PHY_READY_CHANGE | PORT_IRQ_MECHANICAL_PRESENCE |
                             PORT_IRQ_CONNECT_CHANGE | PORT_IRQ_DESCRIPTOR_PROCESSED;

// The low 16 bits of a hot-added handle hold the port number, and the time lies above them.
constexpr u32 HANDLE_TIME_SHIFT = 16;

u8 get_cv_link_rate(u32 link_status)
{
    constexpr u8 RATES[] = {PHY_RATE_UNKNOWN, PHY_RATE_1_5G, PHY_RATE_3G, PHY_RATE_6G};
    // The shift binds before the mask. A speed field of 3 gives PHY_RATE_6G; 0, or a value past
    // the table, gives PHY_RATE_UNKNOWN.
    const u32 speed = link_status >> SSTS_SPEED_SHIFT & SSTS_SPEED_MASK;
    return RATES[speed < count_of(RATES) ? speed : 0];
}

u8 adapter_number(const PortInfo& port)
{
    return port.adapter->PALRootPtr->adapter;
}

void report_link_rate(const PortInfo& port)
{
    PAL_API_UpdateAdapterPhyStatus(adapter_number(port), port.number, get_cv_link_rate(port.read(PxSSTS)));
}

PALDeviceDesc attach(PortInfo& port, u32 handle)
{
    port.attached = true;
    port.handle = handle;
    PALDeviceDesc description = {
        .DevType = DEV_SATA, .hops = 1, .phy_count = 1, .PALRootPtr = port.adapter->PALRootPtr, .handle = handle};
    description.own_phys.set(PORT_A);
    description.parent_phys.set(port.number);
    return description;
}

void HotAddDevice(PortInfo& port)
{
    // Forgetting the state also drops start_deferred and com_reset_wait. With either of them set,
    // StartCommandListProcessing would return without starting the port for the new drive.
    stop_and_forget(port);
    StartCommandListProcessing(port);
    UART_Print("Device hot added in port %d\n", port.number);
    // The time tells it from the drive that was here before.
    PALDeviceDesc description = attach(port, port.number | OS_LP_Timer() << HANDLE_TIME_SHIFT);
    PAL_MGR_SetEvent({PAL_EVENT_ADDED, adapter_number(port), port.handle, &description});
}

// Whether the port still runs, so that its completions count.
bool serve_errors(PortInfo& port, u32 status)
{
    if (status & FATAL_ERRORS) {
        QxDebugPrint(0, "%s: Fatal Error Interrupt Occured Port %d.  Interrupt status: %x.\n", AHCI_NAME, port.number,
                     status);
        // Cleared before the recovery, which may issue commands of its own: clearing afterwards
        // could wipe out their completion. The completion bits go too, because recover_port itself
        // collects what has finished.
        port.write(PxIS, ERRORS | COMPLETIONS);
        recover_port(port);
        return false;
    }
    QxDebugPrint(0, "%s: Non-Fatal Error Interrupt Occured Port %d.  Interrupt status: %x.\n", AHCI_NAME, port.number,
                 status);
    // Without an overflow the port keeps running, so the completion bits stay set for
    // serve_completions.
    if ((status & PORT_IRQ_OVERFLOW) == 0) {
        port.write(PxIS, ERRORS);
        return true;
    }
    port.write(PxIS, ERRORS | COMPLETIONS);
    // Makes retry_start choose a COMRESET even when the port looks idle and its link is up.
    port.state.overflow_restart = true;
    port.clear(PxCMD, PORT_CMD_START);
    defer_start(port);
    return false;
}

void serve_completions(PortInfo& port)
{
    PortInfoState& state = port.state;
    // Acknowledged before the slots are looked at. A command that ends in between raises its bit
    // again, whereas a later write would erase that news.
    port.write(PxIS, COMPLETIONS);
    if (state.overflow_restart) // its issue bits were cleared by the stop, not by the drive
        return;
    if ((state.ulAhciPortFlags & AHCI_PORT_FLAG_READ_LOG) == 0)
        complete_finished_slots(port);
    else if (port.read(PxCI) == 0)
        NCQ_ErrCompleteReadLog(port);

    // The hold ends once no NCQ command is with the controller. An ATAPI port keeps it until
    // nothing at all is issued.
    if (state.queued == 0 && !(port.atapi && state.issued() != 0))
        state.ulAhciPortFlags &= ~AHCI_PORT_FLAG_WAIT_NON_QUEUED;
    if (state.ulAhciPortFlags != 0 || state.pending == 0)
        return;
    if (port.is_started())
        SubmitPendingRequests(port);
    else
        StartCommandListProcessing(port);
}

void serve_link_changes(PortInfo& port, u32 status)
{
    port.write(PxIS, LINK_CHANGES);
    if (status & PORT_IRQ_PHY_READY_CHANGE) {
        report_link_rate(port);
        if (port.attached && !port.device_detected())
            HotRemoveDevice(port);
        // In AHCI this interrupt bit mirrors a bit of PxSERR, so the write to PxIS above does not
        // clear it. Without this write the interrupt would stay raised.
        port.write(PxSERR, SERR_PHY_READY_CHANGE);
    }
    if (status & PORT_IRQ_CONNECT_CHANGE) {
        // A COMRESET makes a drive announce itself again, so a port that is already attached is
        // not added twice.
        if (!port.attached && port.device_detected())
            HotAddDevice(port);
        port.write(PxSERR, SERR_EXCHANGED);
    }
}

void AhciPalPortCompleteCommand(PortInfo& port)
{
    const u32 status = port.read(PxIS);
    const bool runs = (status & ERRORS) == 0 || serve_errors(port, status);
    if (runs && (status & COMPLETIONS))
        serve_completions(port);
    // Served even when an error has stopped the port, since a drive that was pulled can raise both
    // at once.
    if (status & LINK_CHANGES)
        serve_link_changes(port, status);
    DEBUG_ASSERT_AS((status & ~(ERRORS | COMPLETIONS | LINK_CHANGES)) == 0, "!ulIS");
}

void serve_ports(AhciPalInfo& adapter, u32 ports)
{
    for (u8 number : set_bits(ports)) {
        if (PortInfo* port = adapter.port(number))
            AhciPalPortCompleteCommand(*port);
        // Cleared after the port's own PxIS, since a port that still has an enabled status bit set
        // would raise this one again. Bits of ports that are not implemented are cleared as well.
        adapter.write(AHCI_IS, bit(number));
    }
}

} // namespace

void HotRemoveDevice(PortInfo& port)
{
    UART_Print("Device hot removed in port %d\n", port.number);
    PAL_API_SetDeviceState(adapter_number(port), port.handle, DEV_STATE_GONE);
    PAL_MGR_SetEvent({PAL_EVENT_REMOVED, adapter_number(port), port.handle});
    PAL_AHCI_FailAllRequests(port, IOP_ABORTED);
    // From here on a connect change may add a drive again, which serve_link_changes does for an
    // unattached port only.
    port.attached = false;
    port.clear(PxCMD, PORT_CMD_START);
}

u32 PAL_AHCI_HwInterrupt(PALRoot& root, u8 /*queue*/)
{
    AhciPalInfo& adapter = ahci_of(root);
    const u32 ports = adapter.read(AHCI_IS);
    serve_ports(adapter, ports);
    return ports != 0;
}

void AhciPalPortDpcComplete(AhciPalInfo& adapter, u32 status, u32 vector)
{
    section_guard guard;
    QxDebugPrint(10, "%s:     AhciPalPortDpcComplete. ulIS=0x%x. ulMsiVector=%d.\n", AHCI_NAME, status, vector);
    // An MSI vector ignores the status passed in and reads the register afresh.
    serve_ports(adapter, vector == PAL_LEGACY_QUEUE ? status : adapter.read(AHCI_IS));
    if (vector == PAL_LEGACY_QUEUE)
        AhciEnableInterrupts(adapter);
}

u32 PAL_AHCI_ScanDevice(PALRoot& root)
{
    if (root.backend == nullptr)
        return PAL_FAILED;
    AhciPalInfo& adapter = ahci_of(root);
    for (u8 number : set_bits(adapter.implemented)) {
        // Taken anew for each port, so that interrupts and timers can get in between two ports.
        section_guard guard;
        PortInfo& port = adapter.ports[number];
        if (!port.device_detected())
            continue;
        report_link_rate(port);
        // A drive found by the scan has the bare port number as its handle: port 2 gives 2. One
        // that is hot added carries the time as well.
        PALDeviceDesc description = attach(port, number);
        PAL_MGR_AddDevice(description);
    }
    return PAL_OK;
}
