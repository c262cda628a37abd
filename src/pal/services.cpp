/*
 * Gives the adapter back-ends one set of calls for registers, memory, timers, locking and tasks,
 * most of them passed straight on to the OS layer. OS status values are reduced to PAL_OK or
 * PAL_FAILED on the way. A back-end can wait by suspending its own task, which another context
 * then resumes by id, or send a whole request to the adapter and have it waited for.
 */
#include "pal/services.h"

#include "core/internal_command.h"
#include "os/address.h"
#include "os/clock.h"
#include "os/kernel_log.h"
#include "os/section.h"
#include "pal/api.h"
#include "pal/callouts.h"
#include "resource/logical_request.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"

namespace {

constexpr u8 ADAPTER_REQUEST_OPCODE = 0xE1;

// The reason for a failure is lost here: every status other than OS_SUCCESS becomes PAL_FAILED.
u32 pal_result(os_status status)
{
    return status == OS_SUCCESS ? PAL_OK : PAL_FAILED;
}

} // namespace

void PAL_API_WriteRegisterDword(void* address, u32 value)
{
    OS_WriteRegisterUlong(address, value);
}

u32 PAL_API_ReadRegisterDword(const void* address)
{
    return OS_ReadRegisterUlong(address);
}

void* PAL_API_GetMemBARVirtAddr(u8 adapter, u32 bar)
{
    return PAL_CO_GetMemBARVirtAddr(adapter, bar);
}

bus_address PAL_API_VirtToPhys(const void* pointer)
{
    return OS_virt_to_phys(pointer);
}

void* PAL_API_GetVirtualRequestBuffer(const scatterlist* pieces, u32 count)
{
    return OS_GetCissBufferVirtAddrBuffer(pieces, count);
}

void PAL_API_FreeVirtualRequestBuffer(void* buffer, bool mapped)
{
    OS_FreeCissBufferVirtAddrBuffer(buffer, mapped);
}

void PAL_API_StallExecution(u32 microseconds)
{
    OS_StallExecution(microseconds);
}

s64 PAL_API_SysTimeGet()
{
    return static_cast<s32>(OS_sys_time_get());
}

u32 PAL_API_TimerCreate(os_timer*& timer, const char* name, os_timer_function function, void* argument, u32 period_ms)
{
    // The allocation does not wait, so it can fail; `timer` is then null and PAL_FAILED is
    // returned.
    timer = mem_alloc_zeroed<os_timer>(MEM_LPRAM, MEM_NO_WAIT);
    if (timer == nullptr)
        return PAL_FAILED;
    // Converts milliseconds to ticks, rounding down. With 100 ticks a second a tick is 10 ms, and
    // 255 ms would give 25 ticks.
    return pal_result(OS_timer_create(timer, name, function, argument, period_ms / (1000 / TICKS_PER_SECOND)));
}

u32 PAL_API_RequestTimerCall(os_timer& timer, u32 delay_us)
{
    return pal_result(OS_RequestTimerCall(&timer, delay_us));
}

u32 PAL_API_TimerDeactivate(os_timer& timer)
{
    return pal_result(OS_timer_deactivate(&timer));
}

void PAL_API_GetGlobalLock()
{
    OS_int_global_disable();
}

void PAL_API_ReleaseGlobalLock()
{
    OS_int_global_enable();
}

bool PAL_API_IsGlobalLockHeld()
{
    return in_section();
}

task_id PAL_CO_GetCurrentTaskId()
{
    return current_task_id();
}

u32 PAL_CO_SuspendCurrentTask(task_id id)
{
    // NO_TASK is refused by itself, since it would pass the comparison if current_task_id also
    // answered NO_TASK.
    if (id == NO_TASK || id != current_task_id())
        return PAL_WRONG_TASK;
    suspend_until_complete();
    return PAL_OK;
}

u32 PAL_CO_ResumeTask(task_id id)
{
    // The unsigned cast lets one comparison catch negative ids too: -1 becomes 0xFFFFFFFF, far
    // above TASK_COUNT.
    bool is_task = static_cast<u32>(id) < TASK_COUNT;
    DEBUG_ASSERT_AS(is_task, "TaskId < num_tasks");
    if (!is_task)
        return PAL_FAILED;
    wake_suspended_task(id);
    return PAL_OK;
}

void PAL_API_DebugPrint(u32 /*level*/, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    OS_DebugPrintList(format, arguments);
    va_end(arguments);
}

u32 PAL_API_GetOCSDControlInfo(void* destination)
{
    return PAL_CO_GetOCSDControlInfo(destination);
}

u32 PAL_CO_SendAdapterRequest(physical_request& request)
{
    request.logical->physical_count = 1;
    // The command goes to the controller's own device on the adapter named by bus_id. It points to
    // the caller's request, which must stay alive until the waiting call returns.
    internal_cmd command = {
        .opcode = ADAPTER_REQUEST_OPCODE,
        .drive = pal_root(request.bus_id)->controller_device,
        .wait = true,
        .length = request.transfer.bytes_to_transfer,
        .logical = request.logical,
        .physical = &request,
    };
    return request_succeeded(internal_command(command)) ? PAL_OK : PAL_FAILED;
}

void PAL_CO_LogEvent() {}

void PAL_API_NoOp() {}
