// The IOC from reset to the operational state, and back there after a fault.
//
// Bring-up, re-enable and the recovery steps wait by polling: the reply interrupt stays masked until
// InternalLSImpiHWInitialize unmasks it at their end. The watchdog and recovery run in timer context, one step a call.
#include "pal_lsi/ioc.h"

#include "log/log.h"
#include "os/address.h"
#include "os/clock.h"
#include "os/section.h"
#include "pal/api.h"
#include "pal/callouts.h"
#include "pal/completion.h"
#include "pal/event.h"
#include "pal/manager.h"
#include "pal_lsi/config.h"
#include "pal_lsi/io.h"
#include "pal_lsi/services.h"
#include "pal_lsi/task_mgmt.h"
#include "pal_lsi/topology.h"
#include "platform/string.h"
#include "qx_tav/debug.h"
#include "resource/memory_pools.h"
#include "util/bits.h"

#include <algorithm>

// Indexed by adapter number. lsi_bring_up fills an entry before it touches the hardware, so an
// entry is also there after a failed bring-up; an entry no bring-up has reached is null.
LsiDevExt* DevExtArray[LSI_MAX_ADAPTERS];

namespace {

// Poll counts, not times: the handshake and reset waits multiply them by STALL_US.
constexpr u32 DOORBELL_POLLS = 60'000;
constexpr u32 RESPONSE_POLLS = 120'000;
constexpr u32 LONG_POLLS = 600'000;
// 202 rounds of 100 ms give a starting IOC about 20 seconds, not counting the time the resets
// themselves take.
constexpr u32 READY_ROUNDS = 202;
constexpr u32 READY_ROUND_US = 100'000;
// Used with a stall of 1000 us, so up to 60 seconds for the Ready state after a reset.
constexpr u32 READY_POLLS = 60'000;
constexpr u32 MAPPING_PASSES = 120'000;
constexpr u32 RECOVERY_US = 100'000;
// What a PCI register read yields when the device no longer answers.
constexpr u32 ALL_ONES = 0xFFFFFFFF;
// host_memory_bytes adds this much to the block so that take_host_memory can round the start up
// and still have room for all regions.
constexpr u32 BLOCK_ALIGNMENT = 128;

// Recovery's limits, in watchdog calls of 100 ms.
constexpr u16 RECOVERY_READY_TICKS = 300;
constexpr u16 RECOVERY_OPERATIONAL_TICKS = 100;
// At least 60 seconds; each of these calls may also spend time polling the reply queue.
constexpr u16 RECOVERY_MAP_TICKS = 600;

constexpr u32 MASK_ALL_INTERRUPTS = MPI_HIM_ALL;

// Every flag tests as set in such a value, so the waits look for it before they believe a bit they
// read.
bool is_dead(u32 value)
{
    return value == ALL_ONES;
}

void clear_interrupt_status(LsiDevExt& ext)
{
    // Acknowledges the IOC's doorbell signal. Without it the next SymWaitForDoorBell would return
    // at once on the old signal.
    ext.write(MPI_HOST_INTERRUPT_STATUS, 0);
}

void lock_diagnostic_register(LsiDevExt& ext)
{
    // A value outside the key sequence closes the diagnostic register to writes again.
    ext.write(MPI_WRITE_SEQUENCE, 0);
}

bool EnableDiagnosticRegister(LsiDevExt& ext)
{
    // The flush drops a partly written sequence, then the keys go out in their fixed order.
    // Success is judged by reading the write-enable bit back, and a second attempt follows a
    // failed one.
    for (u32 attempt = 0; attempt < 2; attempt++) {
        ext.write(MPI_WRITE_SEQUENCE, MPI_WRITE_SEQUENCE_FLUSH);
        for (u32 key : MPI_WRITE_SEQUENCE_KEY)
            ext.write(MPI_WRITE_SEQUENCE, key);
        OS_StallExecution(900);
        if (ext.read(MPI_HOST_DIAGNOSTIC) & MPI_DIAG_WRITE_ENABLE)
            return true;
        UART_Print("PAL Shim: Diag Register Write Sequence failed\n");
    }
    return false;
}

void queue_device_events(LsiDevExt& ext, pal_event_type type)
{
    // The event carries the index into the map, not the IOC's device handle. An entry with handle
    // 0 holds no device at present and is passed over.
    for (u32 index = 0; index < ext.map_size; index++) {
        if (ext.map[index].dev_handle != 0)
            PAL_MGR_SetEvent({.type = type, .adapter = ext.adapter, .handle = index});
    }
}

void freeze_for_recovery(LsiDevExt& ext)
{
    queue_device_events(ext, PAL_EVENT_FREEZE);
    // Remembered so that the last step of recovery sends the matching unfreeze.
    ext.devices_frozen = true;
}

void mask_interrupts(LsiDevExt& ext)
{
    ext.write(MPI_HOST_INTERRUPT_MASK, ext.read(MPI_HOST_INTERRUPT_MASK) | MASK_ALL_INTERRUPTS);
}

// A message unit reset when the IOC replays its events after one, else a diagnostic reset.
void reset_ioc(LsiDevExt& ext)
{
    if (ext.capabilities & MPI_IOCCAP_EVENT_REPLAY)
        IssueReset(ext, MPI_DOORBELL_MESSAGE_UNIT_RESET);
    else
        KickStart(ext);
}

bool wait_for_state(LsiDevExt& ext, u32 state, u32 polls, u32 stall_us)
{
    // A dead read does not end the wait: a device in the middle of a reset may answer again, so
    // polling goes on until the state is seen or the polls run out.
    return poll_until(polls, stall_us, [&] {
        const u32 doorbell = ext.read(MPI_DOORBELL);
        return !is_dead(doorbell) && ioc_state(doorbell) == state;
    });
}

// ---- Sizing ----

u16 round_up_16(u32 value)
{
    // 33 becomes 48 and 32 stays 32. The value must not exceed 65520, or the rounded result no
    // longer fits 16 bits.
    return static_cast<u16>((value + 15) / 16 * 16);
}

// ---- Bring-up ----

u32 drain_while_topology_runs(LsiDevExt& ext, u32 passes)
{
    // Topology work moves on through replies and events, and the reply interrupt is masked here,
    // so each poll drains queue 0 itself before it looks at the flag.
    const bool ended = poll_until(passes, STALL_US, [&] {
        PollLSIshimDPC(ext);
        return !ext.topology_running;
    });
    return ended ? 1 : 0;
}

void InternalLSImpiHWInitialize(LsiDevExt& ext)
{
    ClearResetHistoryBit(ext);
    BuildI2CMappingTable(ext);
    // Clears the reply mask bit alone and leaves the other mask bits as they are. This comes after
    // the polling steps, so that the interrupt and a poll loop do not drain the same queue.
    ext.write(MPI_HOST_INTERRUPT_MASK, ext.read(MPI_HOST_INTERRUPT_MASK) & ~MPI_HIM_REPLY);
    // The first bring-up alone clears busy here. Recovery and LSI_shim_EnableAdapter set busy on
    // later runs and clear it themselves.
    if (!ext.initialised) {
        ext.initialised = true;
        ext.busy = false;
    }
}

bool reach_ready(LsiDevExt& ext)
{
    // A doorbell in use means a handshake was begun and not finished. A new one cannot start over
    // it, so a diagnostic reset ends it first.
    if (ext.read(MPI_DOORBELL) & MPI_DOORBELL_USED)
        KickStart(ext);
    // Each round acts on the state it finds and then waits 100 ms. The outcome of an action shows
    // in the state the next round reads.
    for (u32 round = 0; round < READY_ROUNDS; round++) {
        const u32 doorbell = ext.read(MPI_DOORBELL);
        const u32 state = ioc_state(doorbell);
        if (!is_dead(doorbell) && state == MPI_IOC_STATE_READY)
            return true;
        if (is_dead(doorbell) || state == MPI_IOC_STATE_RESET) {
            // wait
        } else if (state == MPI_IOC_STATE_OPERATIONAL) {
            // An IOC left running, for example by earlier boot code, must go back to Ready before
            // it takes a new IOC Init. The result is not looked at, since the next round reads the
            // state.
            reset_ioc(ext);
        } else if (KickStart(ext) == 0) {
            UART_Print("PAL Shim: Init Hard Reset failed\n");
            return false;
        }
        // 100 stalls of 1000 us make the 100 ms of READY_ROUND_US.
        for (u32 stall = 0; stall < 100; stall++)
            OS_StallExecution(1000);
    }
    UART_Print("PAL Shim: F/W Ready timeout\n");
    return false;
}

// Partition, the IOC up, and the devices it announces mapped; once more when the map was too full for them.
bool bring_to_operational(LsiDevExt& ext)
{
    // A turn is repeated for two reasons: a drive that left its identify unanswered, or a full
    // map. The IOC is reset before each repeat, so every turn starts again from partitioned memory
    // and a fresh IOC Init.
    for (;;) {
        LsiMpiPartitionMemory(ext);
        // On failure the memory block is given back here and its pointer cleared; the caller has
        // nothing left to free.
        if (BringIOCToOperationalState(ext) == 0) {
            UART_Print("PAL Shim: Port Enable failure\n");
            ext.root->callouts.FreeMemory(MEM_SHRAM, ext.block);
            ext.block = nullptr;
            return false;
        }
        if (drain_while_topology_runs(ext, MAPPING_PASSES) == 0) {
            UART_Print("PAL Shim Init: mapping event process timeout\n");
            // A SATA drive that never answers holds up every device behind it: the IOC is reset, which forgets the
            // request, and the devices are mapped again without that drive.
            const bool again = note_unanswered_identify(ext);
            end_topology_processing(ext);
            if (again) {
                reset_ioc(ext);
                wait_for_state(ext, MPI_IOC_STATE_READY, READY_POLLS, 1000);
                continue;
            }
            // Mapping timed out with no drive to leave out. Bring-up still succeeds with the
            // devices mapped so far, but MapSODChecks is not run on that unfinished map.
            ext.sod_mapping_done = true;
            return true;
        }
        ext.sod_mapping_done = true;
        MapSODChecks(ext);
        // bring_up_repeated limits this to one repeat: if the map is full again on the next turn,
        // the adapter runs with what fits.
        if (!ext.map_full || ext.bring_up_repeated)
            return true;
        ext.bring_up_repeated = true;
        ext.map_full = false;
        ext.sod_mapping_done = false;
        reset_ioc(ext);
        wait_for_state(ext, MPI_IOC_STATE_READY, READY_POLLS, 1000);
    }
}

void fail_bring_up(LsiDevExt& ext)
{
    // With shut_down set, DoShutdownAdapter returns at once and never touches the registers, whose
    // pointer may still be null at this point.
    ext.shut_down = true;
    ext.stopped = true;
}

// ---- Recovery ----

void rearm(LsiDevExt& ext)
{
    // The timer fires once per request, so each path through WatchdogTimer must end here or the
    // watching stops.
    OS_RequestTimerCall(&ext.watchdog, ext.recovering() ? RECOVERY_US : WATCHDOG_US);
}

// Takes recovery back to its first wait from whichever step failed. KickStart does not wait for
// Ready while recovering; the RECOVERY_WAIT_READY step does that over later watchdog calls.
void recover_by_reset(LsiDevExt& ext, const char* message)
{
    UART_Print("%s", message);
    KickStart(ext);
    ext.recovery_state = RECOVERY_WAIT_READY;
    ext.recovery_ticks = 0;
}

// A step that is done falls through to the next, and one that must wait for the IOC leaves the
// switch and is entered again at the next watchdog call. A failed step starts over with a reset,
// and the number of such rounds has no limit.
void SynchronizeRestartRecovery(LsiDevExt& ext)
{
    // Held for the whole step, including the handshakes and polls inside it, so no request can be
    // posted while queues and trackers are being rebuilt.
    section_guard guard;
    ext.busy = true;
    switch (ext.recovery_state) {
    case RECOVERY_WAIT_READY: {
        const u32 doorbell = ext.read(MPI_DOORBELL);
        if (is_dead(doorbell) || ioc_state(doorbell) != MPI_IOC_STATE_READY) {
            // 300 calls of 100 ms are 30 seconds without Ready. Another reset follows and the
            // count starts again in the same state.
            if (++ext.recovery_ticks >= RECOVERY_READY_TICKS) {
                UART_Print("PAL Shim: Recovery - F/W Ready timeout\n");
                KickStart(ext);
                ext.recovery_ticks = 0;
            }
            break;
        }
        ext.recovery_state = RECOVERY_INIT;
        [[fallthrough]];
    }
    case RECOVERY_INIT:
        mask_interrupts(ext);
        // This must run before LsiMpiPartitionMemory, which clears the request pointer of every
        // tracker. In the other order the commands in flight would never be completed.
        CompleteAllRequests(ext);
        ext.recovery_ticks = 0;
        // The queues have to be empty and their indices zero when IOC Init hands them to the IOC.
        // Devices already in the map keep their entries.
        LsiMpiPartitionMemory(ext);
        if (SendIOCInitMessage(ext) == 0) {
            recover_by_reset(ext, "PAL Shim: Recovery - Send IOCInit failed\n");
            break;
        }
        ext.recovery_state = RECOVERY_WAIT_OPERATIONAL;
        break;
    case RECOVERY_WAIT_OPERATIONAL: {
        const u32 doorbell = ext.read(MPI_DOORBELL);
        if (is_dead(doorbell) || ioc_state(doorbell) != MPI_IOC_STATE_OPERATIONAL) {
            if (++ext.recovery_ticks >= RECOVERY_OPERATIONAL_TICKS)
                recover_by_reset(ext, "PAL Shim: Recovery - F/W Operational timeout\n");
            break;
        }
        // Ports are enabled one after another, and this counts those that are done.
        ext.recovery_port = 0;
        ext.recovery_state = RECOVERY_PORT_ENABLE;
        [[fallthrough]];
    }
    case RECOVERY_PORT_ENABLE:
        // With several ports this state is entered once for each. The reply queue, SAS pages and
        // events belong to the whole IOC and are set up before the first port alone.
        if (ext.recovery_port == 0) {
            InitReplyFreeQueue(ext);
            ReadAndSetSASPages(ext);
            if (EnableDisableEvents(ext, true) == 0) {
                KickStart(ext);
                ext.recovery_state = RECOVERY_WAIT_READY;
                ext.recovery_ticks = 0;
                break;
            }
        }
        // Set before the request is posted, so that a quick reply cannot have its result
        // overwritten.
        ext.port_enable_wait = true;
        {
            auto& request = view_as<mpi_port_enable_request>(ext.frame_of(ext.smid_of(SERVICE_TASKS)));
            request = {};
            request.function = MPI_FUNCTION_PORT_ENABLE;
            post_default(ext, ext.smid_of(SERVICE_TASKS));
        }
        ext.recovery_ticks = 0;
        ext.recovery_state = RECOVERY_PORT_ENABLE_WAIT;
        break;
    case RECOVERY_PORT_ENABLE_WAIT:
        // The reply interrupt is masked during recovery, so the port enable reply is seen only if
        // the queue is drained here.
        LSI_shim_DPC(ext, 0);
        if (ext.port_enable_wait) {
            // With the 600000 that IssueIOCFacts stores in poll_limit this is 3000 calls of 100
            // ms, or five minutes.
            if (++ext.recovery_ticks >= ext.poll_limit / 200)
                recover_by_reset(ext, "PAL Shim: Recovery - Port Enable timeout\n");
            break;
        }
        if (ext.port_enable_status != 0) {
            recover_by_reset(ext, "PAL Shim: Recovery - PortEnable Reply failed\n");
            break;
        }
        ext.recovery_ticks = 0;
        // With two ports the first reply raises the count to 1 and leads back to
        // RECOVERY_PORT_ENABLE; the second raises it to 2 and mapping begins.
        if (++ext.recovery_port < ext.ports) {
            ext.recovery_state = RECOVERY_PORT_ENABLE;
            break;
        }
        ext.recovery_state = RECOVERY_MAP;
        [[fallthrough]];
    case RECOVERY_MAP:
        if (ext.topology_running) {
            // Drains until a pass finds no reply. If the topology work is still not finished, the
            // state is kept and the next watchdog call goes on with it.
            poll_until(MAPPING_PASSES, STALL_US, [&] { return LSI_shim_DPC(ext, 0) == 0; });
            if (ext.topology_running) {
                if (++ext.recovery_ticks >= RECOVERY_MAP_TICKS) {
                    note_unanswered_identify(ext); // the next round leaves that drive out
                    recover_by_reset(ext, "PAL Shim: Recovery - Map Complete timeout\n");
                }
                break;
            }
        }
        ext.recovery_state = RECOVERY_FINISH;
        [[fallthrough]];
    case RECOVERY_FINISH:
        // Reached only after topology work has ended, since the checks need the complete set of
        // devices the IOC announced.
        MapSODChecks(ext);
        InternalLSImpiHWInitialize(ext);
        ext.shut_down = false;
        ext.recovery_state = RECOVERY_NONE;
        // Unfreezing comes last, when replies interrupt again and the adapter no longer counts as
        // recovering, so that commands sent again can complete. The events go to the devices in
        // the map as it is now.
        if (ext.devices_frozen) {
            queue_device_events(ext, PAL_EVENT_UNFREEZE);
            ext.devices_frozen = false;
        }
        break;
    default:
        break;
    }
    ext.busy = false;
}

} // namespace

// ---- Registers ----

u32 LsiDevExt::read(u32 offset) const
{
    return OS_ReadRegisterUlong(registers + offset);
}

void LsiDevExt::write(u32 offset, u32 value) const
{
    OS_WriteRegisterUlong(registers + offset, value);
}

// The upper half is the same for the whole block and is kept in base_high, so the block must lie
// within one 4 GB range of bus addresses.
u32 LsiDevExt::bus_low(const void* pointer) const
{
    return static_cast<u32>(block_bus(*this, pointer));
}

u32 ioc_state(u32 doorbell)
{
    return mpi_doorbell_state(doorbell);
}

// ---- The handshake ----

u32 SymWaitForDoorBell(LsiDevExt& ext, u32 limit)
{
    bool dead = false;
    // A dead read ends the wait early but counts as a failure, so the caller does not sit out the
    // whole limit on a device that is gone.
    const bool seen = poll_until(limit, STALL_US, [&] {
        const u32 status = ext.read(MPI_HOST_INTERRUPT_STATUS);
        dead = is_dead(status);
        return dead || (status & MPI_HIS_IOC2SYS_DOORBELL) != 0;
    });
    return seen && !dead ? 1 : 0;
}

u32 SymWaitForResponse(LsiDevExt& ext)
{
    bool dead = false;
    // The bit stays set until the IOC has taken the host's last doorbell write; its clearing is
    // the go-ahead for the next word.
    const bool cleared = poll_until(RESPONSE_POLLS, STALL_US, [&] {
        const u32 status = ext.read(MPI_HOST_INTERRUPT_STATUS);
        dead = is_dead(status);
        return dead || (status & MPI_HIS_SYS2IOC_DOORBELL) == 0;
    });
    return cleared && !dead ? 1 : 0;
}

u32 SendMessageViaHandShake(LsiDevExt& ext, u32 dwords)
{
    // A signal left from earlier would be mistaken for the IOC's answer to the announcement that
    // follows.
    clear_interrupt_status(ext);
    ext.write(MPI_DOORBELL,
              u32{MPI_DOORBELL_HANDSHAKE} << MPI_DOORBELL_FUNCTION_SHIFT | dwords << MPI_DOORBELL_DWORDS_SHIFT);
    if (SymWaitForDoorBell(ext, DOORBELL_POLLS) == 0)
        return 0;
    // The IOC has signalled, but the handshake is open only if it also marks the doorbell as used.
    // Otherwise the signal was for something else and no words are sent.
    if ((ext.read(MPI_DOORBELL) & MPI_DOORBELL_USED) == 0)
        return 0;
    clear_interrupt_status(ext);
    if (SymWaitForResponse(ext) == 0)
        return 0;
    // The doorbell holds a single word, so each one must be acknowledged before the next
    // overwrites it. The caller has already laid out the whole request in handshake_request.
    for (u32 word = 0; word < dwords; word++) {
        ext.write(MPI_DOORBELL, ext.handshake_request[word].get());
        if (SymWaitForResponse(ext) == 0)
            return 0;
    }
    return 1;
}

u32 ReceiveDataViaHandshake(LsiDevExt& ext, u32 word_limit)
{
    // The limit counts 16-bit words and is cut to the reply buffer, so a long reply cannot write
    // past its end.
    const u32 limit = std::min<u32>(word_limit, u32{sizeof(ext.handshake_reply) / sizeof(ext.handshake_reply[0])});
    auto take_word = [&](u32& value) {
        if (SymWaitForDoorBell(ext, DOORBELL_POLLS) == 0)
            return false;
        // The reply arrives 16 bits at a time in the low half of the doorbell; the upper bits
        // carry state and flags.
        value = ext.read(MPI_DOORBELL) & MPI_DOORBELL_DATA_MASK;
        clear_interrupt_status(ext);
        return true;
    };
    // Fields that a short reply does not reach then read as zero rather than as leftovers of the
    // previous reply.
    for (auto& word : ext.handshake_reply)
        word = 0;
    u32 value = 0;
    // The length of the reply stands in its first two words, so these are read before the total is
    // known.
    for (u32 word = 0; word < 2; word++) {
        if (!take_word(value))
            return 0;
        if (word < limit)
            ext.handshake_reply[word] = static_cast<u16>(value);
    }
    const auto& header = view_as<mpi_default_reply>(ext.handshake_reply);
    // The length is in 32-bit words. A value of 7 means 14 doorbell words, of which 12 are still
    // to come.
    const u32 total = u32{header.msg_length} * 2;
    u32 words = 2;
    for (; words < total; words++) {
        if (!take_word(value))
            return 0;
        // Words beyond the limit are still read and acknowledged, since the IOC ends the handshake
        // only after its last word.
        if (words < limit)
            ext.handshake_reply[words] = static_cast<u16>(value);
    }
    // One more signal follows the last word and closes the handshake. It is cleared too, so the
    // next message starts without it.
    if (SymWaitForDoorBell(ext, DOORBELL_POLLS) == 0)
        return 0;
    clear_interrupt_status(ext);
    // A stated length of zero fails here: two words were read and the total is 0. The IOC's own
    // status must also report success.
    return words == total && (header.ioc_status.get() & MPI_IOCSTATUS_MASK) == 0 ? 1 : 0;
}

// ---- Resets ----

u32 IssueReset(LsiDevExt& ext, u32 function)
{
    ext.write(MPI_DOORBELL, function << MPI_DOORBELL_FUNCTION_SHIFT);
    // Success means that the IOC took the request, not that the reset is over. Callers that need
    // the Ready state wait for it themselves.
    return SymWaitForResponse(ext);
}

u32 KickStart(LsiDevExt& ext)
{
    const u32 doorbell = ext.read(MPI_DOORBELL);
    if (is_dead(doorbell))
        return 0;
    // A reset during recovery loses what the devices have in flight, so their queues are frozen
    // first. Callers that begin a recovery therefore set recovery_state before they call this.
    if (ext.recovering())
        freeze_for_recovery(ext);
    if (ioc_state(doorbell) == MPI_IOC_STATE_FAULT)
        UART_Print("PAL Shim: F/W Fault - Code %04x\n", doorbell & MPI_DOORBELL_DATA_MASK);

    // Stays set until SendIOCInitMessage clears it. Outside recovery the watchdog meanwhile just
    // rearms, as an IOC under reset would look like one that failed.
    ext.reset_in_progress = true;
    EnableDiagnosticRegister(ext);
    // Read before the reset, because the value is needed to restore the register afterwards in
    // host boot mode.
    const u32 hcb_size = ext.read(MPI_HCB_SIZE);
    ext.write(MPI_HOST_DIAGNOSTIC, ext.read(MPI_HOST_DIAGNOSTIC) | MPI_DIAG_RESET_ADAPTER);
    OS_StallExecution(50'000);

    u32 diagnostic = 0;
    bool dead = false;
    // The IOC clears the reset bit itself once the reset is done. A dead read ends the loop at
    // once and is told apart from a timeout below.
    const bool done = poll_until(LONG_POLLS, STALL_US, [&] {
        diagnostic = ext.read(MPI_HOST_DIAGNOSTIC);
        dead = is_dead(diagnostic);
        return dead || (diagnostic & MPI_DIAG_RESET_ADAPTER) == 0;
    });
    if (dead)
        return 0;
    if (!done) {
        UART_Print("PAL Shim: ResetAdapter timeout\n");
        return 0;
    }
    // In this mode the IOC boots from host memory. The boot device must be selected again and the
    // window enabled again before the IOC is let go, or it would find no firmware there.
    if (diagnostic & MPI_DIAG_HCB_MODE) {
        diagnostic = (diagnostic & ~MPI_DIAG_BOOT_DEVICE_MASK) | MPI_DIAG_BOOT_DEVICE_HCDW;
        ext.write(MPI_HOST_DIAGNOSTIC, diagnostic);
        ext.write(MPI_HCB_SIZE, hcb_size | MPI_HCB_SIZE_ENABLE);
    }
    // Lets the IOC's processor start; until then it may be held in reset. The register is locked
    // only after this last write.
    ext.write(MPI_HOST_DIAGNOSTIC, ext.read(MPI_HOST_DIAGNOSTIC) & ~MPI_DIAG_HOLD_IOC_RESET);
    lock_diagnostic_register(ext);
    FwDiagForceReleaseBuffers(ext);

    // During recovery and after a shutdown the caller does its own waiting or needs none. Staying
    // here could hold the timer context for up to a minute.
    if (ext.shut_down || ext.recovering())
        return 1;
    if (!wait_for_state(ext, MPI_IOC_STATE_READY, READY_POLLS, 1000)) {
        UART_Print("PAL Shim: Adapter reset never reached Ready state\n");
        return 0;
    }
    return 1;
}

// The diagnostic register ignores writes while locked, so the bit is cleared between an unlock and
// a lock.
void ClearResetHistoryBit(LsiDevExt& ext)
{
    EnableDiagnosticRegister(ext);
    ext.write(MPI_HOST_DIAGNOSTIC, ext.read(MPI_HOST_DIAGNOSTIC) & ~MPI_DIAG_RESET_HISTORY);
    lock_diagnostic_register(ext);
}

// ---- Facts ----

u32 IssueIOCFacts(LsiDevExt& ext)
{
    auto& request = view_as<mpi_ioc_facts_request>(ext.handshake_request);
    vmk_Memset(ext.handshake_request, 0, sizeof(ext.handshake_request));
    request.header.function = MPI_FUNCTION_IOC_FACTS;
    const u32 dwords = sizeof(mpi_ioc_facts_request) / 4;
    // 32 is the limit in 16-bit words, or 64 bytes of the reply.
    if (SendMessageViaHandShake(ext, dwords) == 0 || ReceiveDataViaHandshake(ext, 32) == 0) {
        UART_Print("PAL Shim: IOCFacts failed\n");
        return 0;
    }
    const auto& reply = view_as<mpi_ioc_facts_reply>(ext.handshake_reply);
    if ((reply.protocol_flags.get() & MPI_PROTOCOL_SCSI_INITIATOR) == 0) {
        UART_Print("PAL Shim: IOCFacts failed\n");
        return 0;
    }
    ext.msg_version = reply.msg_version.get();
    ext.capabilities = reply.ioc_capabilities.get();
    ext.fw_version = reply.fw_version.get();
    ext.ports = reply.number_of_ports;
    ext.max_targets = reply.max_targets.get();
    ext.max_enclosures = static_cast<u16>(reply.max_enclosures.get() + 1);
    ext.max_expanders = reply.max_sas_expanders.get();
    ext.high_priority_credit = reply.high_priority_credit.get();
    ext.max_dev_handle = reply.max_dev_handle.get();
    ext.max_post_depth = reply.max_reply_descriptor_post_queue_depth.get();
    ext.max_chain_depth = reply.max_chain_depth;
    // An IOC that reports 0 entries is given 63; otherwise the highest index is kept, so 128
    // entries become 127.
    ext.max_persistent = reply.max_persistent_entries.get() == 0 ? 63 : reply.max_persistent_entries.get() - 1;
    ext.request_credit = reply.request_credit.get();
    // Both frame sizes are reported in 32-bit words: 32 words become a request frame of 128 bytes.
    ext.frame_bytes = static_cast<u16>(reply.ioc_request_frame_size.get() * 4);
    ext.reply_bytes = static_cast<u16>(reply.reply_frame_size * 4);
    if (ext.capabilities & MPI_IOCCAP_TASK_SET_FULL_HANDLING)
        ext.task_set_full_capable = true;
    const u32 kinds[LSI_DIAG_KINDS] = {MPI_IOCCAP_DIAG_TRACE_BUFFER, MPI_IOCCAP_SNAPSHOT_BUFFER,
                                       MPI_IOCCAP_EXTENDED_BUFFER};
    for (u32 kind = 0; kind < LSI_DIAG_KINDS; kind++) {
        if (ext.capabilities & kinds[kind])
            ext.diag[kind].supported = 1;
    }
    ext.multi_queue = true;
    ext.max_msix = reply.max_msix_vectors;
    // A provisional value: size_queues replaces it with the number the caller asked for, within
    // its limit.
    ext.queues = reply.max_msix_vectors;
    ext.poll_limit = LONG_POLLS;
    return 1;
}

u32 IssuePortFacts(LsiDevExt& ext, u8 port)
{
    vmk_Memset(ext.handshake_request, 0, sizeof(ext.handshake_request));
    auto& request = view_as<mpi_port_facts_request>(ext.handshake_request);
    request.function = MPI_FUNCTION_PORT_FACTS;
    request.port_number = port;
    // The contents of the reply are not kept. The step shows that the port answers, and bring-up
    // fails if one does not.
    if (SendMessageViaHandShake(ext, sizeof(mpi_port_facts_request) / 4) == 0 ||
        ReceiveDataViaHandshake(ext, 14) == 0) {
        UART_Print("PAL Shim: PortFacts failed\n");
        return 0;
    }
    return 1;
}

// ---- Sizing and partition ----

bool size_queues(LsiDevExt& ext, u8 requested_queues)
{
    // What the IOC says is taken only within what its frames and this back-end can hold.
    if (ext.frame_bytes < MPI_SCSI_IO_SGL_BYTE_OFFSET + 2 * sizeof(mpi_sge_simple64) ||
        ext.reply_bytes < sizeof(mpi_default_reply) || ext.request_credit <= LSI_SLOT_RESERVE ||
        ext.max_chain_depth == 0 || ext.max_post_depth < 16)
        return false;

    ext.frame_words = ext.frame_bytes / 4;
    // The reserve leaves credit for requests outside the SCSI I/O slots. The check above makes
    // sure that the subtraction cannot go below 1.
    ext.slots = static_cast<u16>(std::min<u32>(ext.request_credit - LSI_SLOT_RESERVE, LSI_MAX_SCSI_SLOTS));
    ext.map_size = static_cast<u16>(std::min<u32>(ext.max_targets, LSI_MAX_TARGETS));
    ext.enclosure_size = ext.max_enclosures;
    ext.topology_lists = static_cast<u16>(std::max<u32>(ext.max_expanders, LSI_MIN_TOPOLOGY_LISTS));

    ext.queues = std::min<u8>(requested_queues, LSI_MAX_QUEUES);
    // A request for 0 or 1 queues ends in single-queue mode, with exactly one reply queue.
    if (ext.queues < 2) {
        ext.queues = 1;
        ext.multi_queue = false;
    }

    // An element takes 12 bytes. A frame of 128 bytes holds (128 - 108) / 12 = 1 element beside
    // the chain element, and a chain frame holds (128 - 12) / 12 = 9.
    ext.main_sges = static_cast<u16>((ext.frame_bytes - 108) / 12);
    ext.chain_sges = static_cast<u16>((ext.frame_bytes - 12) / 12);
    // Counted in 32-bit words, three to an element. With one element in the main frame this is
    // word 27, or byte 108, right behind that element.
    ext.chain_offset = 24 + 3u * ext.main_sges;
    const u32 rest = ext.main_sges < LSI_INLINE_SG ? LSI_INLINE_SG - ext.main_sges : 0;
    // At least one chain is kept even when everything fits the main frame. With 20 elements left
    // over and 9 to a chain the result is 20 / 9 + 1 = 3, cut to the depth the IOC allows.
    ext.chains_per_request = static_cast<u16>(std::min<u32>(rest / ext.chain_sges + 1, ext.max_chain_depth));

    u32 slots = ext.slots;
    // For 1000 slots: 1032 reply frames, a free queue of 1040, and a post queue of 2033 rounded up
    // to 2048. The free queue is always deeper than the number of frames, so a full queue is not
    // mistaken for an empty one.
    u32 frames = slots % 16 == 0 ? slots + 31 : slots + 32;
    u32 free_depth = frames / 16 * 16 + 16;
    u32 post = round_up_16(frames + slots + 1);
    if (post > ext.max_post_depth) {
        // A cut comes off slots and reply frames alike, so half the excess is enough. With the
        // 2048 above and a limit of 1920 the cut is 64, leaving 936 slots and 968 frames, whose
        // 1905 entries fit.
        const u32 cut = round_up_16((post - ext.max_post_depth) / 2);
        // A cut as large as the slot count would leave no slot at all, so sizing fails instead.
        if (cut >= slots)
            return false;
        slots -= cut;
        frames -= cut;
        free_depth -= cut;
        post = ext.max_post_depth;
    }
    ext.slots = static_cast<u16>(slots);
    ext.reply_frames = static_cast<u16>(frames);
    ext.reply_free_depth = static_cast<u16>(free_depth);
    ext.post_depth = static_cast<u16>(post);
    if (ext.multi_queue)
        UART_Print("PAL Shim Init: NUMA Enabled\n");
    // Each request owns one stretch that holds its chain frames and its sense buffer together.
    ext.sense_chain_bytes = u32{ext.chains_per_request} * ext.frame_bytes + LSI_SENSE_BYTES;
    return true;
}

namespace {

struct partition_sizes {
    size_t frames, sense_chain, reply_free, post, replies, ring, trackers, identify, map, enclosures, removals,
        topology, i2c;
};

// The single source of the region sizes for both host_memory_bytes and LsiMpiPartitionMemory. A
// new region must be added here, to the sum of the one and to the carving of the other, or the
// carving runs past the block.
partition_sizes sizes_of(const LsiDevExt& ext)
{
    // The service slots follow the SCSI I/O slots, and both kinds have a frame, a sense and chain
    // stretch and a tracker.
    const u32 all = u32{ext.slots} + LSI_SERVICE_SLOTS;
    const u32 queues = ext.multi_queue ? ext.queues : 1;
    return {
        .frames = all * ext.frame_bytes,
        .sense_chain = all * ext.sense_chain_bytes,
        .reply_free = u32{ext.reply_free_depth} * 4,
        .post = queues * u32{ext.post_depth} * sizeof(mpi_reply_descriptor),
        .replies = u32{ext.reply_frames} * ext.reply_bytes,
        .ring = u32{ext.slots} * sizeof(LsiRequestTracker*),
        .trackers = (all + 1) * sizeof(LsiRequestTracker),
        .identify = LSI_IDENTIFY_BYTES,
        .map = u32{ext.map_size} * sizeof(LsiMapEntry),
        .enclosures = u32{ext.enclosure_size} * sizeof(LsiEnclosureEntry),
        .removals = u32{ext.map_size} * sizeof(LsiRemovalEntry),
        .topology = u32{ext.topology_lists} * sizeof(LsiTopoList),
        .i2c = LSI_I2C_BUFFER_BYTES,
    };
}

// Each region starts on an 8-byte boundary, so that its records are aligned.
u32 aligned(size_t bytes)
{
    // 13 bytes take up 16, and 16 stay 16.
    return static_cast<u32>((bytes + 7) / 8 * 8);
}

} // namespace

u32 host_memory_bytes(const LsiDevExt& ext)
{
    const partition_sizes s = sizes_of(ext);
    const u32 regions = aligned(s.frames) + aligned(s.sense_chain) + aligned(s.reply_free) + aligned(s.post) +
                        aligned(s.replies) + aligned(s.ring) + aligned(s.trackers) + aligned(s.identify) +
                        aligned(s.map) + aligned(s.enclosures) + aligned(s.removals) + aligned(s.topology) +
                        aligned(s.i2c);
    // The 4 bytes cover the rounding of the page pool's start, and the last term covers the
    // rounding of the block's start in take_host_memory.
    return regions + LSI_PAGE_POOL_BYTES + 4 + BLOCK_ALIGNMENT;
}

// Runs at bring-up and again after each IOC reset, over the same block and with the same sizes, so
// each region lands at the same address every time. Queues, trackers and task management state
// start afresh; the device map, the enclosures and the page pool survive.
void LsiMpiPartitionMemory(LsiDevExt& ext)
{
    const partition_sizes s = sizes_of(ext);
    const u32 all = u32{ext.slots} + LSI_SERVICE_SLOTS;
    u8* next = ext.base;
    // Hands out the next region and moves on by its aligned size. Nothing is checked against the
    // end of the block, so the regions taken must be those that host_memory_bytes counted.
    auto take = [&](u32 bytes) {
        u8* region = next;
        next += aligned(bytes);
        return region;
    };

    ext.frames = take(s.frames);
    ext.sense_chain = take(s.sense_chain);
    ext.reply_free = reinterpret_cast<le<u32>*>(take(s.reply_free));
    vmk_Memset(ext.reply_free, 0, s.reply_free);
    ext.post_queue = reinterpret_cast<mpi_reply_descriptor*>(take(s.post));
    // All ones is the pattern of an unused reply descriptor. Zeros would look like replies that
    // have already arrived.
    vmk_Memset(ext.post_queue, 0xFF, s.post);
    for (u16& index : ext.post_index)
        index = 0;
    ext.replies = take(s.replies);
    ext.replies_low = ext.bus_low(ext.replies);

    ext.ring = reinterpret_cast<LsiRequestTracker**>(take(s.ring));
    ext.trackers = reinterpret_cast<LsiRequestTracker*>(take(s.trackers));
    // SMIDs start at 1, which is why the tracker array has one entry more than there are slots,
    // while ring index 0 holds SMID 1.
    for (u32 smid = 1; smid <= all; smid++) {
        LsiRequestTracker& tracker = ext.trackers[smid];
        tracker = {.frame = reinterpret_cast<uintptr_t>(ext.frame_of(static_cast<u16>(smid))),
                   .request = nullptr,
                   .smid = static_cast<u16>(smid)};
        // Service SMIDs stay out of the ring, so ordinary I/O can never use them up.
        if (smid <= ext.slots)
            ext.ring[smid - 1] = &tracker;
    }
    // Take and put both at 0 stand for a full ring here, as every SCSI slot has just been placed
    // in it.
    ext.ring_take = 0;
    ext.ring_put = 0;
    ext.identify = take(s.identify);

    ext.map = reinterpret_cast<LsiMapEntry*>(take(s.map));
    ext.enclosures = reinterpret_cast<LsiEnclosureEntry*>(take(s.enclosures));
    ext.removals = reinterpret_cast<LsiRemovalEntry*>(take(s.removals));
    ext.topology = reinterpret_cast<LsiTopoList*>(take(s.topology));
    // On later runs a device keeps its entry and so its index, which is the handle used in PAL
    // events. Clearing the seen mark lets the new round of events show which devices are still
    // there.
    if (!ext.partitioned) {
        for (u32 index = 0; index < ext.map_size; index++)
            ClearMapEntry(ext.map[index]);
        vmk_Memset(ext.enclosures, 0, s.enclosures);
    } else {
        for (u32 index = 0; index < ext.map_size; index++)
            ext.map[index].seen = 0;
    }
    vmk_Memset(ext.removals, 0, s.removals);
    vmk_Memset(ext.topology, 0, s.topology);
    ext.i2c_data = take(s.i2c);

    // Set up once, because pages handed out from the pool before a reset remain in use after it.
    if (!ext.partitioned) {
        ext.page_pool = reinterpret_cast<u8*>(round_up(reinterpret_cast<uintptr_t>(next), 4));
        ext.page_pool_left = LSI_PAGE_POOL_BYTES;
        ext.partitioned = true;
    }

    ext.tm_in_flight = 0;
    ext.tm_timeout = 0;
    ext.tm_put = 0;
    ext.tm_take = 0;
    ext.tm_current = {};
    for (LsiResetRequest& entry : ext.tm_ring)
        entry = {};
    // 255 stands for no device, as 0 is a valid index.
    for (LsiI2CMapEntry& entry : ext.i2c_map)
        entry = {.device_index = 255};
    for (auto& gpio : ext.reset_gpio)
        gpio[0] = gpio[1] = 255;
    for (task_id& waiter : ext.auth_ring)
        waiter = NO_TASK;
    ext.auth_put = 0;
    ext.auth_take = 0;
    ext.i2c_waiter = NO_TASK;
    ext.auth_waiter = NO_TASK;
    ext.link_waiter = NO_TASK;
    ext.topo_write = 0;
    ext.topo_read = 0;
    ext.enclosure_count = 0;
    // The IOC answers nothing it held before its reset: a topology pass still running would wait for ever.
    end_topology_processing(ext);
}

bool take_host_memory(LsiDevExt& ext)
{
    const u32 bytes = host_memory_bytes(ext);
    ext.block = static_cast<u8*>(ext.root->callouts.AllocMemory(MEM_SHRAM, bytes));
    if (ext.block == nullptr) {
        UART_Print("PAL Shim: Init alloc_memory failed\n");
        return false;
    }
    // The aligned start is used for carving, while the original pointer is kept in block because
    // the memory must be freed by it.
    ext.base = reinterpret_cast<u8*>(round_up(reinterpret_cast<uintptr_t>(ext.block), BLOCK_ALIGNMENT));
    ext.block_bytes = bytes - BLOCK_ALIGNMENT;
    // The address is translated once for the whole block, and block addresses are derived from it,
    // so the block must be physically contiguous.
    const bus_address bus = OS_virt_to_phys(ext.base);
    ext.base_low = static_cast<u32>(bus);
    ext.base_high = static_cast<u32>(bus >> 32);
    return true;
}

// ---- To the operational state ----

u32 SendIOCInitMessage(LsiDevExt& ext)
{
    vmk_Memset(ext.handshake_request, 0, sizeof(ext.handshake_request));
    auto& request = view_as<mpi_ioc_init_request>(ext.handshake_request);
    request.who_init = MPI_WHOINIT_HOST_DRIVER;
    request.function = MPI_FUNCTION_IOC_INIT;
    request.msg_version = MPI_MSG_VERSION;
    request.header_version = MPI_HEADER_VERSION;
    if (ext.multi_queue && ext.max_msix != 0)
        request.host_msix_vectors = ext.max_msix;
    request.system_request_frame_size = static_cast<u16>(ext.frame_bytes / 4);
    request.reply_descriptor_post_queue_depth = ext.post_depth;
    request.reply_free_queue_depth = ext.reply_free_depth;
    // The upper address half is given once for all sense buffers and once for all reply frames;
    // later messages carry just the low 32 bits.
    request.sense_buffer_address_high = ext.base_high;
    request.system_reply_address_high = ext.base_high;
    // The IOC finds a frame at base + SMID * frame size. With SMIDs starting at 1, the base is
    // moved back by one frame so that SMID 1 meets the first real one.
    request.system_request_frame_base_address = block_bus(ext, ext.frames) - ext.frame_bytes;
    request.reply_descriptor_post_queue_address = block_bus(ext, ext.post_queue);
    request.reply_free_queue_address = block_bus(ext, ext.reply_free);
    request.time_stamp = OS_sys_time_get() * 1000;

    const u32 sent = SendMessageViaHandShake(ext, sizeof(mpi_ioc_init_request) / 4);
    const u32 received = sent != 0 ? ReceiveDataViaHandshake(ext, 10) : 0;
    // Cleared on failure as well, so that the watchdog goes back to checking the adapter and can
    // start a recovery.
    ext.reset_in_progress = false;
    ext.reply_free_index = 0;
    if (received == 0) {
        UART_Print("PAL Shim: IOCInit failed\n");
        return 0;
    }
    return 1;
}

void InitReplyFreeQueue(LsiDevExt& ext)
{
    // Each entry is the low bus address of one reply frame: with 128-byte frames, entry 2 is
    // replies_low + 256.
    for (u32 frame = 0; frame < ext.reply_frames; frame++)
        ext.reply_free[frame] = ext.replies_low + frame * u32{ext.reply_bytes};
    // The index points just past the last entry filled and hands all the frames to the IOC. It
    // must follow IOC Init, which tells the IOC where the queue lies.
    ext.write(MPI_REPLY_FREE_HOST_INDEX, ext.reply_frames);
    ext.reply_free_index = ext.reply_frames;
}

u32 SendPortEnables(LsiDevExt& ext)
{
    // One service frame serves every port in turn, so the reply for one port must be in before the
    // frame is written for the next.
    const u16 smid = ext.smid_of(SERVICE_TASKS);
    for (u8 port = 0; port < ext.ports; port++) {
        // Set before the post, as in recovery, so that the reply's result is not overwritten.
        ext.port_enable_wait = true;
        auto& request = view_as<mpi_port_enable_request>(ext.frame_of(smid));
        request = {};
        request.function = MPI_FUNCTION_PORT_ENABLE;
        post_default(ext, smid);
        const bool replied = poll_until(ext.poll_limit, STALL_US, [&] {
            PollLSIshimDPC(ext);
            return !ext.port_enable_wait;
        });
        if (!replied || ext.port_enable_status != 0)
            return 0;
    }
    return 1;
}

u32 BringIOCToOperationalState(LsiDevExt& ext)
{
    if (SendIOCInitMessage(ext) == 0)
        return 0;
    InitReplyFreeQueue(ext);
    ReadAndSetSASPages(ext);
    // Events must be on before the ports are enabled, because port enable starts the discovery
    // whose events fill the device map.
    if (EnableDisableEvents(ext, true) == 0)
        return 0;
    return SendPortEnables(ext);
}

void FreezeUnfreezeDeviceQueues(LsiDevExt& ext, bool freeze)
{
    queue_device_events(ext, freeze ? PAL_EVENT_FREEZE : PAL_EVENT_UNFREEZE);
    ext.devices_frozen = freeze;
}

// Queue 0 is the only one drained by polling, so replies awaited with the interrupt masked must
// arrive there.
void PollLSIshimDPC(LsiDevExt& ext)
{
    LSI_shim_DPC(ext, 0);
}

void CompleteAllRequests(LsiDevExt& ext)
{
    // Covers the SCSI I/O slots but not the service slots. The slots are not put back in the free
    // ring here: the partitioning that follows in recovery rebuilds it.
    for (u16 smid = 1; smid <= ext.slots; smid++) {
        LsiRequestTracker& tracker = ext.tracker(smid);
        // The request is taken out of the tracker before it is completed, so nothing run by the
        // completion finds it there a second time.
        PALPhyReq* request = tracker.request;
        tracker.request = nullptr;
        tracker.taken = false;
        tracker.passthrough_flags = 0;
        tracker.reply_to_host = false;
        // An acknowledge of an event holds the slot without a request.
        if (request == nullptr || request == &event_ack_marker)
            continue;
        // The reset lost the command, not the drive: it ends as a bus reset, to be sent again, like the commands
        // that a reset of an AHCI port loses. As a protocol error it would blame the drive, whose reset the
        // recovering adapter refuses, and so fail a sound drive.
        physical_request& physical = *request->UserCmdPtr;
        physical.driver_status = REQUEST_FAILED;
        physical.iop_error = IOP_BUS_RESET;
        EndLostFwDiagRequest(ext, smid, *request);
        PAL_HISR(physical);
    }
    // Task management requests and waiting tasks go last; the partitioning that follows would
    // otherwise wipe their rings and waiter fields without an answer.
    return_all_reset_requests(ext);
    resume_all_waiters(ext);
}

// ---- The watchdog ----

void WatchdogTimer(void* argument)
{
    LsiDevExt& ext = *static_cast<LsiDevExt*>(argument);
    if (!ext.recovering()) {
        if (ext.shut_down || ext.reset_in_progress) {
            rearm(ext);
            return;
        }
        bool expired = false;
        {
            section_guard guard;
            // The limit is counted in watchdog calls: at 1 this call brings it to 0. It expires
            // only if a task management request is still in flight, so a leftover count does no
            // harm.
            if (ext.tm_timeout != 0 && --ext.tm_timeout == 0 && ext.tm_in_flight != 0) {
                UART_Print("PAL Shim: WD Timer - TM timeout\n");
                expired = true;
            } else if (topology_stalled(ext)) {
                UART_Print("PAL Shim: WD Timer - Topology timeout\n");
                expired = true;
            }
            if (expired) {
                // Set before KickStart, which then freezes the devices and returns without waiting
                // for Ready.
                ext.recovery_state = RECOVERY_WAIT_READY;
                KickStart(ext);
            }
        }
        if (!expired) {
            const u32 doorbell = ext.read(MPI_DOORBELL);
            if (!is_dead(doorbell) && ioc_state(doorbell) == MPI_IOC_STATE_OPERATIONAL) {
                rearm(ext);
                return;
            }
            // The IOC has left the operational state, so its interrupts are masked before recovery
            // touches the queues.
            ext.write(MPI_HOST_INTERRUPT_MASK, ext.read(MPI_HOST_INTERRUPT_MASK) | MASK_ALL_INTERRUPTS);
            section_guard guard;
            ext.recovery_state = RECOVERY_WAIT_READY;
            // A faulted IOC stays faulted until it is reset. In any other state the devices are
            // just frozen, and RECOVERY_WAIT_READY resets the IOC if Ready does not come within 30
            // seconds.
            if (!is_dead(doorbell) && ioc_state(doorbell) == MPI_IOC_STATE_FAULT)
                KickStart(ext);
            else
                freeze_for_recovery(ext);
        }
        ext.recovery_ticks = 0;
    }
    // The first recovery step runs in the same call that found the failure, and the timer is then
    // set to the shorter recovery period.
    SynchronizeRestartRecovery(ext);
    rearm(ext);
}

// ---- Shutdown and re-enable ----

namespace {

void DoShutdownAdapter(LsiDevExt& ext)
{
    if (ext.shut_down)
        return;
    mask_interrupts(ext);
    ext.stopped = true;
    if (ext.capabilities & MPI_IOCCAP_EVENT_REPLAY)
        IssueReset(ext, MPI_DOORBELL_MESSAGE_UNIT_RESET);
    else
        KickStart(ext);
    // A bring-up that failed or was never completed may not have set up the timers, and stopping
    // is limited to timers that exist.
    if (ext.watchdog.created)
        OS_timer_deactivate(&ext.watchdog);
    if (ext.i2c_reset_timer.created)
        OS_timer_deactivate(&ext.i2c_reset_timer);
    // Set after the reset, since KickStart would otherwise skip its wait for Ready. From here on a
    // second shutdown does nothing.
    ext.shut_down = true;
}

LsiDevExt* numbered(u8 adapter)
{
    return adapter < LSI_MAX_ADAPTERS ? DevExtArray[adapter] : nullptr;
}

} // namespace

u32 LSI_shim_ShutdownAdapter(u8 adapter)
{
    // The diagnostic buffers are freed after the IOC has been reset, because a running IOC could
    // still write to them.
    const u32 result = LSI_shim_DisableAdapter(adapter);
    if (result == PAL_OK)
        free_diag_buffers(*numbered(adapter));
    return result;
}

u32 LSI_shim_DisableAdapter(u8 adapter)
{
    LsiDevExt* ext = numbered(adapter);
    if (ext == nullptr)
        return PAL_UNSUPPORTED;
    DoShutdownAdapter(*ext);
    return PAL_OK;
}

u32 LSI_shim_EnableAdapter(u8 adapter)
{
    LsiDevExt* ext_pointer = numbered(adapter);
    if (ext_pointer == nullptr)
        return PAL_UNSUPPORTED;
    LsiDevExt& ext = *ext_pointer;
    // The mapping may have changed while the adapter was disabled. If none is reported, the
    // previous pointer stays in use.
    auto* registers = static_cast<u8*>(PAL_CO_GetMemBARVirtAddr(ext.adapter, 0));
    if (registers != nullptr)
        ext.registers = registers;
    ext.stopped = false;
    ext.busy = true;
    const u32 doorbell = ext.read(MPI_DOORBELL);
    // A doorbell of 0 shows an IOC still in its reset state, which cannot take a message unit
    // reset, so it gets the diagnostic reset.
    if ((ext.capabilities & MPI_IOCCAP_EVENT_REPLAY) && doorbell != 0)
        IssueReset(ext, MPI_DOORBELL_MESSAGE_UNIT_RESET);
    else
        KickStart(ext);
    // As long as bring-up waits: an IOC that does not come back is left to the watchdog's recovery.
    wait_for_state(ext, MPI_IOC_STATE_READY, READY_ROUNDS * READY_ROUND_US / STALL_US, STALL_US);
    LsiMpiPartitionMemory(ext);
    if (SendIOCInitMessage(ext) != 0) {
        InitReplyFreeQueue(ext);
        ReadAndSetSASPages(ext);
        if (EnableDisableEvents(ext, true) != 0 && SendPortEnables(ext) != 0) {
            drain_while_topology_runs(ext, MAPPING_PASSES);
            MapSODChecks(ext);
        } else {
            // An IOC that announces nothing would have every drive counted as one that left: it is taken back by
            // recovery, as after a fault, which resets it until it does.
            section_guard guard;
            // Set before the reset for the same reason as in the watchdog: KickStart then freezes
            // the devices and leaves the wait for Ready to recovery.
            ext.recovery_state = RECOVERY_WAIT_READY;
            ext.recovery_ticks = 0;
            KickStart(ext);
        }
    }
    // An IOC that did not come up is left to the watchdog's recovery, which maps the devices once it is back.
    InternalLSImpiHWInitialize(ext);
    // Must be cleared before the watchdog is armed, which otherwise would just rearm and never
    // start a recovery.
    ext.shut_down = false;
    ext.busy = false;
    return OS_RequestTimerCall(&ext.watchdog, WATCHDOG_US) == OS_SUCCESS ? PAL_OK : PAL_FAILED;
}

// ---- Versions ----

namespace {

char* FieldToStr(u8 field, char* at, char* end)
{
    char digits[4];
    u32 count = 0;
    u32 value = field;
    // Digits come out lowest first and are copied back in reverse. A field below 10 gets a leading
    // zero, so 7 becomes "07", while 123 keeps its three digits.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (count < 2)
        digits[count++] = '0';
    // Stops at the end given, so a short buffer cuts the text rather than overflowing.
    while (count > 0 && at < end)
        *at++ = digits[--count];
    return at;
}

} // namespace

void VersionToStr(u32 version, char* text, u32 size)
{
    // With no room even for the terminator the buffer is left untouched.
    if (size == 0)
        return;
    char* at = text;
    char* end = text + size - 1;
    for (int field = 3; field >= 0; field--) {
        at = FieldToStr(static_cast<u8>(version >> (8 * field)), at, end);
        if (field != 0 && at < end)
            *at++ = '.';
    }
    *at = '\0';
}

void SetPALRootElements(LsiDevExt& ext, PALRoot& root)
{
    root.revision = ext.pci_revision;
    VersionToStr(ext.fw_version, root.revision_text, sizeof(root.revision_text));
    VersionToStr(ext.bios_version, root.bios_version_text, sizeof(root.bios_version_text));
    root.sas_address = ext.sas_address;
}

// ---- Bring-up ----

u32 lsi_bring_up(PALRoot& root)
{
    UART_Print("PAL Shim Init: %s\n", driver_version);
    auto* ext_pointer = static_cast<LsiDevExt*>(root.callouts.AllocMemory(MEM_LPRAM, sizeof(LsiDevExt)));
    if (ext_pointer == nullptr || root.adapter >= LSI_MAX_ADAPTERS)
        return PAL_FAILED;
    LsiDevExt& ext = *ext_pointer;
    // Zero is the starting value for most of the state. The fields set below are those for which
    // zero would name a real task, handle or bus.
    vmk_Memset(&ext, 0, sizeof(ext));
    root.backend = &ext;
    DevExtArray[root.adapter] = &ext;
    ext.root = &root;
    ext.adapter = root.adapter;
    ext.adapter_mode = PALMGR.adapter_mode;
    ext.sgpio_handle = NO_HANDLE;
    ext.i2c_waiter = ext.auth_waiter = ext.link_waiter = ext.reset_waiter = NO_TASK;
    ext.bus_a = ext.bus_b = 255;
    // Stays set through the whole bring-up; InternalLSImpiHWInitialize clears it at the end.
    ext.busy = true;

    ext.registers = static_cast<u8*>(PAL_CO_GetMemBARVirtAddr(root.adapter, 0));
    if (ext.registers == nullptr) {
        UART_Print("PAL Shim: GetMemBARVirtAddr failed\n");
        fail_bring_up(ext);
        return PAL_FAILED;
    }
    // The order is fixed: the handshake needs a Ready IOC, the port loop needs the port count from
    // the facts, the sizing needs the limits from the facts, and the memory needs the sizes.
    if (!reach_ready(ext) || IssueIOCFacts(ext) == 0) {
        fail_bring_up(ext);
        return PAL_FAILED;
    }
    for (u8 port = 0; port < ext.ports; port++) {
        if (IssuePortFacts(ext, port) == 0) {
            fail_bring_up(ext);
            return PAL_FAILED;
        }
    }
    if (!size_queues(ext, root.requested_queues)) {
        UART_Print("PAL Shim: IOCFacts failed\n");
        fail_bring_up(ext);
        return PAL_FAILED;
    }
    // If the second call fails, it has already freed the block that the first one took.
    if (!take_host_memory(ext) || !bring_to_operational(ext)) {
        fail_bring_up(ext);
        return PAL_FAILED;
    }
    InternalLSImpiHWInitialize(ext);
    SetPALRootElements(ext, root);
    UART_Print("PAL Shim Init: completed\n");
    return PAL_OK;
}
