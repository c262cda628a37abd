// The pool of envelopes, the list of new commands, and the way back to the host. Nothing here allocates or waits.
#include "ciss/transport.h"

#include "ciss/config_table.h"
#include "hal_norvik/timer.h"
#include "log/log.h"
#include "monitor/sampling.h"
#include "monitor/statistics.h"
#include "os/atomic.h"
#include "parse/sense.h"
#include "platform/string.h"
#include "qx_tav/callouts.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "util/bits.h"

namespace {

constexpr u32 LISTBUFF_ALIGNMENT = 32;

// A stack, under the list lock.
listbuff* free_listbuff_pool[LISTBUFF_COUNT];
u32 listbuff_pool_index;

// When the count of outstanding commands last rose from 0.
u32 logical_io_start_time;

ciss_error_info* host_error_info(const CommandList_struct& command)
{
    return static_cast<ciss_error_info*>(OS_GetCissBufferVirtAddr(command.Tag, CISS_BUFFER_ERROR, 0));
}

// False when there is no envelope for the command.
bool queue_in_envelope(CommandList_struct& command, bool& pool_corrupt)
{
    const spinlock_guard guard(IoPathVars.list_lock);
    pool_corrupt = listbuff_pool_index > LISTBUFF_COUNT;
    if (pool_corrupt || listbuff_pool_index == 0)
        return false;

    listbuff& envelope = *free_listbuff_pool[--listbuff_pool_index];
    envelope.command = &command;
    envelope.host_address = reinterpret_cast<uintptr_t>(&command);
    HAL_CO_CISS_NewCommand(envelope);
    return true;
}

void abort_unqueued(CommandList_struct& command)
{
    if (ciss_error_info* info = host_error_info(command))
        info->CommandStatus = CISS_UNSOLICITED_ABORT;
    ciss_cmd_completion(&command);
}

void log_bad_request(const CommandList_struct& command)
{
    const auto* cdb = &view_as<be<u32>>(command.CDB);
    const auto& lun = view_as<ciss_lun_words>(&command.LunAddrBytes);
    UART_Print("BadReq:CDB0-15=0x%08X%08X%08X%08X,LUN=0x%08X%08X\n", cdb[0].get(), cdb[1].get(), cdb[2].get(),
               cdb[3].get(), lun.second.get(), lun.first.get());
}

} // namespace

u32 HAL_API_CISS_Init()
{
    constexpr u32 size = LISTBUFF_COUNT * sizeof(listbuff);
    void* memory = mem_alloc_aligned(MEM_LPRAM, MEM_WAIT, size, LISTBUFF_ALIGNMENT);
    auto* envelopes = static_cast<listbuff*>(vmk_Memset(memory, 0, size));
    for (u32 i = 0; i < LISTBUFF_COUNT; i++)
        free_listbuff_pool[i] = &envelopes[i];
    listbuff_pool_index = LISTBUFF_COUNT;
    OS_InitializeSpinLock(IoPathVars.list_lock);

    build_ciss_config_table();
    return 0;
}

void CISS_NewCommand(CommandList_struct* command)
{
    if (IoPathVars.diags_options & DIAG_COMPLETE_AT_ONCE) {
        ciss_cmd_completion(command);
        return;
    }
    bool pool_corrupt = false;
    if (queue_in_envelope(*command, pool_corrupt))
        return;
    if (pool_corrupt) {
        UART_Print("tav: HAL_CO_CISS_NewCommand: listbuff_pool_index is greater than %d, calling BUG_ON!!!\n",
                   LISTBUFF_COUNT);
    }
    abort_unqueued(*command);
}

void HAL_CO_CISS_NewCommand(listbuff& envelope)
{
    envelope.flags = 0;
    envelope.uncounted = false;
    envelope.sampled = IoPathVars.pms_running;
    if (envelope.sampled) {
        envelope.start_time = HAL_API_Timer_ReadLPTimer();
        pms_note_outstanding_commands(atomic_read(&IoPathVars.cmds));
    }
    if (OS_AtomicDwordIncrement(&IoPathVars.cmds) == 1)
        logical_io_start_time = HAL_API_Timer_ReadLPTimer();

    const bool was_empty = IoPathVars.cmd_request_q.empty();
    IoPathVars.cmd_request_q.push_back(envelope);
    if (was_empty && !IoPathVars.parse_awake) {
        IoPathVars.parse_awake = true;
        OS_event_flags_set(OS_EVENT_PARSE);
    }
}

void notify_completion(listbuff& envelope)
{
    if (envelope.sampled && IoPathVars.pms_running)
        pms_calculate_cmdlist_latency(envelope);
    if (envelope.flags != 0)
        notify_completed_with_error(envelope);
    if (!envelope.uncounted)
        OS_AtomicDwordIncrement(&IoPathVars.logical_io_completed);

    if (&envelope == emp_cmd_parent)
        period_sampling_command_complete(envelope);
    else
        HAL_API_CISS_ReturnCompletion(envelope);

    if (OS_AtomicDwordDecrement(&IoPathVars.cmds) == 0 && IoPathVars.pms_running)
        pms_add_busy_time(HAL_API_Timer_ReadLPTimer() - logical_io_start_time);
}

void notify_completed_with_error(listbuff& envelope)
{
    ciss_error_info& info = envelope.error_info;
    if (info.CommandStatus != CISS_SUCCESS)
        return;
    if (envelope.flags & (REQUEST_INVALID | REQUEST_REJECTED)) {
        info.CommandStatus = CISS_INVALID_COMMAND;
        if (envelope.flags & REQUEST_INVALID)
            log_bad_request(*envelope.command);
    } else if (envelope.flags & REQUEST_FAILED) {
        set_check_condition(info, SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR);
    }
}

void copy_error_info_out(void* to, const listbuff& envelope, u32 length)
{
    if (to == nullptr || length == 0)
        return;
    vmk_Memcpy(to, &envelope.error_info, min<u32>(length, sizeof(envelope.error_info)));
    static_assert(offsetof(ciss_error_info, ScsiStatus) == 0);
    *static_cast<u8*>(to) = static_cast<u8>(envelope.error_info.ScsiStatus << 1);
}

u32 HAL_API_CISS_ReturnCompletion(listbuff& envelope)
{
    CommandList_struct& command = *envelope.command;
    if (envelope.error_info.CommandStatus != CISS_SUCCESS) {
        copy_error_info_out(host_error_info(command), envelope,
                            min<u32>(command.ErrorLength, CISS_ERROR_BYTES_RETURNED));
        command.Tag |= CISS_TAG_ERROR;
    }
    {
        const spinlock_guard guard(IoPathVars.list_lock);
        free_listbuff_pool[listbuff_pool_index++] = &envelope;
    }
    ciss_cmd_completion(&command);
    return 0;
}

void HAL_CO_CISS_ReturnCompletion(CommandList_struct* command)
{
    ciss_cmd_completion(command);
}
