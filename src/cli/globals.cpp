// The names by which a console user reaches the firmware's counters, switches and main records.
#include "cli/globals.h"

#include "ciss/config_table.h"
#include "core/drive_params.h"
#include "core/schedule.h"
#include "core/stripe_lock.h"
#include "log/lockup.h"
#include "os/memory.h"
#include "pal/manager.h"
#include "parse/event.h"
#include "parse/parse_task.h"
#include "parse/recover.h"
#include "raid/parity.h"
#include "resource/io_path.h"
#include "resource/logical_request.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "ris/ris.h"

u64 cli_calc_result;
u64 cli_scratch_variable_0;
u64 cli_scratch_variable_1;

namespace {

// A constant of the stripe locks, kept where the console can read it.
u32 stripe_lock_structure_count = stripe_lock_structures;

template <typename T>
constexpr named_variable variable(const char* name, T& object)
{
    return {name, &object, sizeof(T)}; // NOLINT(bugprone-sizeof-expression): a named pointer is as wide as a pointer
}

template <typename T>
constexpr named_record record(const char* name, T& object)
{
    return {name, &object, sizeof(T), false};
}

template <typename T>
constexpr named_record reference(const char* name, T*& pointer)
{
    return {name, &pointer, sizeof(T), true};
}

const named_variable variables[] = {
    variable("performant_mode", PerformantMode),
    variable("leds_save", leds_save),
    variable("diags_options", IoPathVars.diags_options),
    variable("lockup_code", current_lockup_code),
    variable("lockup_detail", current_lockup_detail),
    variable("cmds", IoPathVars.cmds),
    variable("logical_io_submitted", IoPathVars.logical_io_submitted),
    variable("logical_io_completed", IoPathVars.logical_io_completed),
    variable("event_notify_request", event_notify_request),
    variable("active_host_read_count", IoPathVars.active_host_read_count),
    variable("active_write_thru_count", IoPathVars.active_write_thru_count),
    variable("physicals_outstanding", IoPathVars.physicals_outstanding),
    variable("driver_disabled", IoPathVars.driver_disabled),
    variable("locked_stripes", locked_stripes),
    variable("locked_stripe_waiting", locked_stripe_waiting),
    variable("stripe_lock_fairness_c1", stripe_lock_fairness_counter1),
    variable("stripe_lock_fairness_c2", stripe_lock_fairness_counter2),
    variable("stripe_lock_structures", stripe_lock_structure_count),
    variable("recover_requests_total", recover_requests_total),
    variable("total_logical_retries", total_logical_retries),
    variable("pms_running", IoPathVars.pms_running),
    variable("parity_mapper_requests", parity_mapper_requests),
    variable("par-degrad-rd-opt-hits", parity_degraded_read_optimization_hits),
    variable("priority_lpr_lock_wait", prioritized_lp_reqs_lock_wait),
    variable("priority_lpr_ca_retry", prioritized_lp_reqs_cache_retry),
    variable("total_flush_lgcl_retries", total_flush_logical_retries),
    variable("alloc_xrram_stall_cnt", alloc_xrram_stall_count),
    variable("alloc_physical_stall_cnt", alloc_physical_stall_count),
    variable("alloc_logical_stall_cnt", alloc_logical_stall_count),
    variable("alloc_logical_stall_c2", alloc_logical_stall_count_2),
    variable("alloc_mem_stall_cnt", alloc_mem_stall_count),
    variable("artificial_failure_mode", IoPathVars.artificial_failure_mode),
    variable("result", cli_calc_result),
    variable("scratch0", cli_scratch_variable_0),
    variable("scratch1", cli_scratch_variable_1),
};

const named_record records[] = {
    reference("global_ris", global_ris),
    record("system_memory", System_Memory),
    record("shared_memory", Shared_Memory),
    record("palmgr", PALMGR),
    reference("drive_params", drive_params),
    reference("logical_pool", IoPathVars.logical_pool),
    reference("physical_pool", IoPathVars.physical_pool),
    reference("last_failed_request", last_failed_request),
    reference("cfg_table", HAL_cfg_table),
};

} // namespace

std::span<const named_variable> global_variables()
{
    return variables;
}

std::span<const named_record> global_pointers()
{
    return records;
}
