#include "hal_norvik/hal.h"

#include "hal_norvik/tarrock.h"
#include "halapi/callouts.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/address.h"
#include "os/feature_flags.h"
#include "os/lock.h"
#include "util/bits.h"

pal_params g_PAL_params[MAX_DISK_ADAPTERS];
u8* tarrock_reg[TARROCK_WINDOW_COUNT];

namespace {

os_mutex i2c_globals_mutex;

void copy_adapter(pal_params& params, const disk_adapter_resources& adapter)
{
    params.register_base = adapter.vaddr;
    params.bar_count = adapter.bar_count;
    params.board_id = adapter.board_id;
    params.msix_vectors = adapter.msix_vectors;
    for (u32 bar = 0; bar < min(adapter.bar_count, ADAPTER_BAR_COUNT); bar++) {
        params.bar_vaddr[bar] = adapter.bar_vaddr[bar];
        params.bar_paddr[bar] = adapter.bar_paddr[bar];
    }
}

} // namespace

bool init_tarrock_regs()
{
    UART_Print("Enter function init_tarrock_regs\n");
    return false;
}

u8 asic_version;

u32 HAL_API_Init(u32& adapter_count, pal_params*& params)
{
    UART_Print("Enter function HAL_API_Init\n");
    HAL_CO_Init(HAL_CO);
    params = g_PAL_params;
    drvr_get_raid_resource_info(raid_resource_inf);
    init_tarrock_regs();

    adapter_count = raid_resource_inf.adapter_count;
    if (adapter_count > MAX_DISK_ADAPTERS)
        LOCKUP(HAL_SHIM_ASSERT_ERROR);
    for (u32 adapter = 0; adapter < adapter_count; adapter++)
        copy_adapter(g_PAL_params[adapter], raid_resource_inf.adapters[adapter]);

    if (OS_mutex_create(&i2c_globals_mutex, "GEN_I2C") != OS_SUCCESS)
        UART_Print("Unable to successfully create mutex!\n");
    if (raid_resource_inf.flags & PLATFORM_CACHE_MODULE_SUPPORTED)
        set_feature(fWriteCacheSupported);
    return 0;
}

void HAL_API_ResetController() {}

void HAL_API_GetBoardID() {}

// While the windows are not mapped, no interrupt is the firmware's.
u32 HAL_LISR(u8 /*vector*/, u32 /*status*/)
{
    return 0;
}

u32 enable_cache_adapter_intr(void* register_base)
{
    u8* base = static_cast<u8*>(register_base);
    const u32 pending = OS_ReadRegisterUlong(base + HOST_INTERRUPT_STATUS);
    OS_WriteRegisterUlong(base + HOST_INTERRUPT_STATUS, pending);
    OS_WriteRegisterUlong(base + HOST_INTERRUPT_MASK, HOST_INTERRUPT_ALL_SOURCES & ~HOST_INTERRUPT_SERVED);
    return pending;
}

void disable_cache_adapter_intr(void* register_base)
{
    OS_WriteRegisterUlong(static_cast<u8*>(register_base) + HOST_INTERRUPT_MASK, HOST_INTERRUPT_ALL_SOURCES);
}
