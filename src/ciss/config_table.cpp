// What the controller tells the host about itself, and what the host asks of it in return.
#include "ciss/config_table.h"

#include "hal_norvik/bridge.h"
#include "hw/board.h"
#include "monitor/sampling.h"
#include "platform/string.h"
#include "resource/io_path.h"
#include "util/bits.h"

ciss_config_table ciss_cfg_tbl;
ciss_config_table* HAL_cfg_table;

bool PerformantMode;
bool TimeoutScaleMode;
bool SAEER_enabled;
bool AlphaHost;
bool unmask_on_chip_sep;

namespace {

constexpr u32 SPEC_VALENCE = 3;
constexpr u32 MAX_COMMANDS = 1024;
constexpr u32 MAX_SG_ELEMENTS_SAS = 255;
constexpr u32 MAX_SG_ELEMENTS_SATA = 32;
constexpr u32 MAX_CACHED_WRITE_BLOCKS = 2048;
constexpr u32 TASK_MANAGEMENT_SUPPORT = 0x0003'03DF;
constexpr u32 MISC_FIRMWARE_SUPPORT = 0xBF;

u32 max_sg_elements(u32 board_id)
{
    if (is_r300e(board_id))
        return MAX_SG_ELEMENTS_SAS;
    return is_r100e(board_id) ? MAX_SG_ELEMENTS_SATA : 0;
}

} // namespace

void build_ciss_config_table()
{
    ciss_config_table& table = ciss_cfg_tbl;
    table = {};
    vmk_Memcpy(table.signature, "CISS", sizeof(table.signature));
    table.spec_valence = SPEC_VALENCE;
    table.transport_supported = CISS_TRANSPORT_SOFTWARE | CISS_TRANSPORT_SIMPLE;
    table.max_commands = MAX_COMMANDS;
    table.bus_types = CISS_BUS_SAS;
    table.Max_SG_Elements = max_sg_elements(GetPCISubsystemID());
    HAL_CO_CISS_ConfigTableInit(table);
}

void HAL_CO_CISS_ConfigTableInit(ciss_config_table& table)
{
    HAL_cfg_table = &table;
    table.coalescing_delay = 0;
    table.coalescing_count = 0;
    table.max_logical_units = MAX_CONFIGURABLE_UNITS;
    table.max_physical_devices = MAX_DRIVES;
    table.max_drives_per_unit = MAX_DRIVES;
    table.max_error_info_length = sizeof(ciss_error_info);
    table.transport_supported |=
        CISS_TRANSPORT_SCALED_TIMEOUTS | CISS_TRANSPORT_DIRECTED_REPLIES | CISS_TRANSPORT_EXTENDED_ERRORS;
    table.driver_support |= CISS_DRIVER_ALWAYS_SET;
    table.task_management_support = TASK_MANAGEMENT_SUPPORT;
    table.misc_firmware_support = MISC_FIRMWARE_SUPPORT;
    table.power_conservation = CISS_POWER_SPARES_SPIN_DOWN | CISS_POWER_SUPPORTED;
    table.emp_fetch_status = CISS_EMP_FETCH_OFF;
    table.emp_polling_interval = 0;
    table.max_cached_write_size = MAX_CACHED_WRITE_BLOCKS;
    HAL_CO_CISS_ConfigTableUpdate();
}

void HAL_CO_CISS_ConfigTableUpdate()
{
    const ciss_config_table& table = *HAL_cfg_table;
    IoPathVars.report_unit_attentions = table.driver_support & CISS_DRIVER_UNIT_ATTENTIONS;
    unmask_on_chip_sep = table.driver_support & CISS_DRIVER_UNMASK_SEP;
    AlphaHost = table.driver_support & CISS_DRIVER_ALPHA_HOST;
    PerformantMode = table.transport_active & CISS_TRANSPORT_PERFORMANT;
    TimeoutScaleMode = table.transport_request & CISS_TRANSPORT_SCALED_TIMEOUTS;
    SAEER_enabled = table.transport_request & CISS_TRANSPORT_EXTENDED_ERRORS;
    periodic_sampling_cfgtable_updated(table.emp_polling_interval);
}

void get_ciss_config_table(void* buffer, u32 length)
{
    vmk_Memcpy(buffer, &ciss_cfg_tbl, min<u32>(length, sizeof(ciss_cfg_tbl)));
}
