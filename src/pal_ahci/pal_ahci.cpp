// The back-end's memory, its operation slots, and the bays' LEDs.
#include "pal_ahci/pal_ahci.h"

#include "log/log.h"
#include "os/kernel_log.h"
#include "os/section.h"
#include "pal/api.h"
#include "pal/task_management.h"
#include "pal_ahci/engine.h"
#include "pal_ahci/interrupt.h"
#include "pal_ahci/port.h"
#include "pal_ahci/recovery.h"
#include "platform/string.h"
#include "qx_tav/debug.h"
#include "resource/memory_pools.h"

namespace {

// A command list and a received-FIS area, with room to align them.
constexpr u32 DMA_BYTES_PER_PORT = 2 * AHCI_COMMAND_LIST_ALIGNMENT + sizeof(ahci_received_fis);

// Either of the two low bits counts as a fault.
constexpr u8 LED_STATE_FAULT = 0x03;
constexpr u8 LED_STATE_LOCATE = 0x08;
// Bounds the wait for the message buffer, so that a controller that never finishes a transmission
// cannot hang the caller.
constexpr u32 LED_TRANSMIT_POLLS = 100'000;

AhciPalInfo& ahci_numbered(u8 adapter)
{
    return ahci_of(*pal_root(adapter));
}

// All ports share one message buffer. A message for which it does not come free is dropped.
void transmit_leds(AhciPalInfo& adapter, u8 port, u16 leds)
{
    const u32 location = adapter.read(AHCI_EM_LOC);
    // The size field counts 32-bit words. The message is cast to a u64 and so has 8 bytes, which
    // means the field must read 2.
    DEBUG_ASSERT_AS((location & EM_LOC_SIZE_MASK) * sizeof(u32) == sizeof(ahci_led_message),
                    "(EM_Loc.Value.SZ * 4) == sizeof(AHCI_LED_MESSAGE)");
    const ahci_led_message message = {.message_size = sizeof(u32), .port = port, .leds = leds};
    const u64 words = std::bit_cast<u64>(message);
    // The offset is in 32-bit words too: 0x100 there means byte 0x400 from the start of the
    // controller's registers.
    const u32 buffer = (location >> EM_LOC_OFFSET_SHIFT) * sizeof(u32);

    for (u32 poll = 0; poll < LED_TRANSMIT_POLLS; poll++) {
        // The guard is released between polls, so that waiting does not hold up the ports. The
        // test and the three writes share one guard, or two senders could mix their words in the
        // buffer.
        section_guard guard;
        if (adapter.read(AHCI_EM_CTL) & EM_CTL_TRANSMIT)
            continue;
        adapter.write(buffer, static_cast<u32>(words));
        adapter.write(buffer + sizeof(u32), static_cast<u32>(words >> 32));
        // Written last, because it hands the buffer to the controller, which must find both words
        // in place.
        adapter.write(AHCI_EM_CTL, EM_CTL_TRANSMIT);
        return;
    }
}

void PAL_AHCI_InitDriveLEDs(AhciPalInfo& adapter)
{
    if ((adapter.read(AHCI_CAP) & CAP_ENCLOSURE_MANAGEMENT) == 0)
        return;
    QxDebugPrint(1, "%s   System supports Enclosure Management\n", AHCI_NAME);
    // PAL_AHCI_SetDriveLED sends nothing until this is set, so a controller without enclosure
    // management is never sent a message.
    adapter.has_enclosure_management = true;
    adapter.write(AHCI_EM_CTL, EM_CTL_ACTIVITY_BY_HARDWARE);
    for (u8 port : set_bits(adapter.implemented))
        transmit_leds(adapter, port, 0);
}

void PAL_AHCI_SetDriveLED(PALRoot& root, u8 port, u8 state)
{
    AhciPalInfo& adapter = ahci_of(root);
    // A fault wins over a locate request: state 0x09 lights the fault LED, 0x08 the locate LED,
    // and 0x04 turns both off.
    if (adapter.port(port) != nullptr && adapter.has_enclosure_management)
        transmit_leds(adapter, port,
                      state & LED_STATE_FAULT    ? LED_FAULT_ON
                      : state & LED_STATE_LOCATE ? LED_LOCATE_ON
                                                 : 0);
}

u32 PAL_AHCI_AbortTaskSet(u8 adapter, u64 handle, u16 /*lun*/)
{
    QxDebugPrint(1, "%s:  PAL_AHCI_AbortTaskSet not applicable to SATA devices.\n", AHCI_NAME);
    // No command is touched. The device is still moved to the state that marks the abort as done,
    // and the caller gets PAL_OK.
    PAL_API_SetDeviceState(adapter, handle, TM_ABORT_SET_DONE);
    return PAL_OK;
}

u32 PAL_AHCI_ShutdownAdapter(u8 adapter)
{
    // Turns off the controller's interrupt output and nothing else: the ports and the records of
    // their commands stay as they are.
    AhciDisableInterrupts(ahci_numbered(adapter));
    return PAL_OK;
}

// Waits for the timers' functions, so the caller is outside the section.
u32 PAL_AHCI_DisableAdapter(u8 adapter)
{
    // This timer's routine can arm the ComResetTimer, so it is stopped first. In the other order,
    // the ComResetTimer could be armed again after it was deactivated.
    OS_timer_deactivate(&ahci_numbered(adapter).CommandListTimer);
    OS_timer_deactivate(&ahci_numbered(adapter).ComResetTimer);
    return PAL_AHCI_ShutdownAdapter(adapter);
}

u32 PAL_AHCI_EnableAdapter(u8 adapter)
{
    section_guard guard;
    // Reuses the memory that PAL_AHCI_Init obtained and allocates nothing, so it needs an earlier
    // successful start. Commands still recorded are forgotten without being reported.
    AhciInitHbaRegisters(ahci_numbered(adapter));
    AhciStartHba(ahci_numbered(adapter));
    return PAL_OK;
}

// Each says so at level 0, which reaches the kernel log, and gives the caller the result it expects.
#define NOT_IMPLEMENTED(operation, result)                                                                             \
    QxDebugPrint(0, "%s:  " operation " not implemented.\n", AHCI_NAME);                                               \
    return result

// What a SATA controller has no means for.
void fill_missing_operations(PALRootOps& ops)
{
    // The macro ends in a return without its semicolon, so it can only stand as the last thing in
    // a function's body.
    ops.AbortTask = [](u8, u64, u16, PALPhyReq*) -> u32 { NOT_IMPLEMENTED("PAL_AHCI_AbortTask", PAL_OK); };
    ops.ResetLU = [](u8, u64, u16) -> u32 { NOT_IMPLEMENTED("PAL_AHCI_ResetLU", PAL_FAILED); };
    ops.ResetAllPorts = [](u8) -> u32 { NOT_IMPLEMENTED("PAL_AHCI_ResetAllPorts", PAL_FAILED); };
    ops.ResetChip = [](u8) -> u32 { NOT_IMPLEMENTED("PAL_AHCI_SoftResetChip", PAL_FAILED); };
    ops.ScanPort = [](PALRoot&) -> u32 { NOT_IMPLEMENTED("PAL_AHCI_ScanPort", PAL_FAILED); };
    ops.ScanUpdateSGPIO = [](PALRoot&, u64) -> u32 { NOT_IMPLEMENTED("PAL_AHCI_ScanUpdateSGPIO", PAL_OK); };
    ops.DumpAdapterInfo = [](u8) -> u32 { NOT_IMPLEMENTED("PAL_AHCI_DumpAdapterInfo", PAL_FAILED); };
    ops.OneSecTimer = [](u8) -> u32 { NOT_IMPLEMENTED("PAL_AHCI_OneSecTimer", PAL_OK); };
    ops.PLEventHandler = [](u8) -> u32 { NOT_IMPLEMENTED("PAL_AHCI_PLEventHandler", PAL_OK); };
    ops.SetAdapterPhy = [](u8, const phy_control&) -> u32 { NOT_IMPLEMENTED("PAL_AHCI_PALSetAdapterPhy", PAL_OK); };
    // The result is left empty because these slots return nothing, and the macro then ends in a
    // plain return.
    ops.CSMIGetPhyInfo = [](physical_request&, void*) { NOT_IMPLEMENTED("PAL_AHCI_CSMIGetPhyInfo", ); };
    ops.CSMIGetLinkErrors = [](physical_request&, void*) { NOT_IMPLEMENTED("PAL_AHCI_CSMIGetLinkErrors", ); };
    // Succeeds without a log line, unlike the slots above.
    ops.RemoveDevHandle = [](PALRoot&, u64) { return PAL_OK; };
}

#undef NOT_IMPLEMENTED

// One for each slot of each possible port, and one for each port's NCQ recovery, which runs in an interrupt.
bool take_command_buffers(AhciPalInfo& adapter)
{
    // With 32 ports of 32 slots and 6 ports implemented, this is 1024 + 6 = 1030 buffers of 0x580
    // bytes, or 1,450,240 bytes. The two loops below hand out exactly this many, so the count and
    // the loops must change together.
    const u32 count = AHCI_COMMAND_BUFFERS + std::popcount(adapter.implemented);
    auto* buffers =
        static_cast<u8*>(adapter.PALRootPtr->callouts.AllocMemory(MEM_SHRAM, count * AHCI_COMMAND_BUFFER_SIZE));
    if (buffers == nullptr)
        return false;
    for (void*& entry : adapter.FreeAHCICommandList) {
        entry = buffers;
        buffers += AHCI_COMMAND_BUFFER_SIZE;
    }
    // The list starts full, with the index just past its last entry.
    adapter.FreeAHCICommandListIndex = AHCI_COMMAND_BUFFERS;
    for (u8 port : set_bits(adapter.implemented)) {
        adapter.ports[port].log_buffer = buffers;
        buffers += AHCI_COMMAND_BUFFER_SIZE;
    }
    return true;
}

u32 PAL_AHCI_Init(PALRoot& root)
{
    root.backend = root.callouts.AllocMemory(MEM_LPRAM, sizeof(AhciPalInfo));
    if (root.backend == nullptr) {
        UART_Print("Pal Init: Unable to allocate PAL INFO.\n");
        return PAL_FAILED;
    }
    // The zeros carry meaning: they make each port one without commands, and they leave dma_base
    // null for the test below.
    vmk_Memset(root.backend, 0, sizeof(AhciPalInfo));
    AhciPalInfo& adapter = ahci_of(root);
    // Set before the registers are looked up, because AhciInitHbaRegisters finds the adapter's
    // number through it.
    adapter.PALRootPtr = &root;
    AhciInitHbaRegisters(adapter);

    // Needs the port mask that AhciInitHbaRegisters has just read. A controller with no
    // implemented port skips the allocation, keeps a null dma_base and fails like one that is out
    // of memory.
    if (const u32 ports = std::popcount(adapter.implemented))
        adapter.dma_base = static_cast<u8*>(root.callouts.AllocMemory(MEM_SHRAM, ports * DMA_BYTES_PER_PORT));
    if (adapter.dma_base == nullptr) {
        UART_Print("Pal Init: Unable to allocate AHCI dma mem.\n");
        return PAL_FAILED;
    }
    // Both timers must exist before AhciStartHba, which arms the CommandListTimer for a port whose
    // drive is not ready yet.
    OS_timer_create(&adapter.ComResetTimer, "ComReset", ComResetTimerRoutine, &adapter);
    OS_timer_create(&adapter.CommandListTimer, "CommandListTimer", CommandListTimerRoutine, &adapter);
    AhciStartHba(adapter);
    PAL_AHCI_InitDriveLEDs(adapter);
    PAL_AHCI_ConfigureLPM(adapter);

    if (!take_command_buffers(adapter)) {
        UART_Print("Pal Init: Unable to allocate AHCI command list.\n");
        return PAL_FAILED;
    }
    return PAL_OK;
}

} // namespace

u32 PALInit_AHCI(PALRoot& root)
{
    QxDebugPrint(1, "%s   tav: PALInit: DEBUGPRINT version: At start\n", AHCI_NAME);
    PALRootOps& ops = root.ops;
    ops.AllocRequest = PAL_AHCI_AllocRequest;
    ops.SendRequest = PAL_AHCI_SendRequest;
    ops.HwInterrupt = PAL_AHCI_HwInterrupt;
    ops.ScanDevice = PAL_AHCI_ScanDevice;
    ops.AbortTaskSet = PAL_AHCI_AbortTaskSet;
    ops.ResetDevice = PAL_AHCI_ResetTarget;
    ops.ShutdownAdapter = PAL_AHCI_ShutdownAdapter;
    ops.DisableAdapter = PAL_AHCI_DisableAdapter;
    ops.EnableAdapter = PAL_AHCI_EnableAdapter;
    ops.SetDriveLED = PAL_AHCI_SetDriveLED;
    fill_missing_operations(ops);
    // The slots stay filled even if this fails. PAL_AHCI_ScanDevice therefore checks for a null
    // backend, which is what a failed first allocation leaves.
    return PAL_AHCI_Init(root);
}
