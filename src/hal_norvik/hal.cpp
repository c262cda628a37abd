#include "hal_norvik/hal.h"

#include "encl/discovery.h"
#include "encl/leds.h"
#include "hal_norvik/dma_engine.h"
#include "hal_norvik/i2c.h"
#include "hal_norvik/i2c_engine.h"
#include "hal_norvik/i2c_initiator.h"
#include "hal_norvik/tarrock.h"
#include "hal_norvik/tarrock_errors.h"
#include "halapi/callouts.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/address.h"
#include "os/feature_flags.h"
#include "os/kernel_log.h"
#include "os/lock.h"
#include "project_norvik/start.h"
#include "util/bits.h"

pal_params g_PAL_params[MAX_DISK_ADAPTERS];
os_mutex* g_pI2C_Globals_Mutex;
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
    u8* base = static_cast<u8*>(raid_resource_inf.cache_adapter.reg_vaddr);
    if (base == nullptr) {
        for (u8*& window : tarrock_reg)
            window = nullptr;
        init_tarrock_err_regs();
        return false;
    }

    set_feature(FEATURE_CACHE_ADAPTER);
    DEBUG_ASSERT_IN(!has_feature(fMorcasEnabled), "!sw_raid_feature_flags.flag.fMorcasEnabled", "hal_norvik/hal_misc");
    set_feature(fMorcasEnabled);
    for (u32 window = 0; window < TARROCK_WINDOW_COUNT; window++)
        tarrock_reg[window] = base + window * TARROCK_WINDOW_SIZE;

    u8* status_register = base + HOST_INTERRUPT_STATUS;
    const u32 status = OS_ReadRegisterUlong(status_register);
    if (status & HOST_INTERRUPT_I2C)
        OS_WriteRegisterUlong(status_register, HOST_INTERRUPT_I2C);
    UART_Print("int_status at init: 0x%x.  Updated status=0x%x\n", status, OS_ReadRegisterUlong(status_register));
    init_tarrock_err_regs();
    return true;
}

u8* tarrock_register(u32 offset)
{
    u8* window = tarrock_reg[offset / TARROCK_WINDOW_SIZE % TARROCK_WINDOW_COUNT];
    return window != nullptr ? window + offset % TARROCK_WINDOW_SIZE : nullptr;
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

    if (OS_mutex_create(&i2c_globals_mutex, "GEN_I2C") == OS_SUCCESS)
        g_pI2C_Globals_Mutex = &i2c_globals_mutex;
    else
        UART_Print("Unable to successfully create mutex!\n");
    if (raid_resource_inf.flags & PLATFORM_CACHE_MODULE_SUPPORTED)
        set_feature(fWriteCacheSupported);
    return 0;
}

void HAL_API_ResetController() {}

void HAL_API_GetBoardID() {}

u32 HAL_API_ReInit()
{
    UART_Print("Enter function HAL_API_ReInit\n");
    drvr_get_raid_resource_info(raid_resource_inf);
    init_tarrock_regs();

    if (const u32 result = HAL_API_I2C_ReInit() | I2C_Init(); result != 0)
        UART_Print("FAILED: I2C Initialization (rtn=0x%08x)\n\n", result);
    else
        UART_Print("PASSED: I2C Initialization\n\n");

    if (i2c_initiator[I2C_BACKPLANE_NVRAM_A1] == I2C_INITIATOR_ASIC) {
        initialize_sas_enclosures();
        update_drive_leds(ALL_DRIVE_LEDS);
    }
    return 0;
}

// Inside the section. While the windows are not mapped, no interrupt is the firmware's.
u32 HAL_LISR(u8 vector, u32 status)
{
    u8* status_register = tarrock_register(HOST_INTERRUPT_STATUS);
    if (status_register == nullptr)
        return 0;
    if (status == 0) {
        status = OS_ReadRegisterUlong(status_register);
        if (status & HOST_INTERRUPT_DMA_COMPLETION) {
            OS_WriteRegisterUlong(status_register, HOST_INTERRUPT_DMA_COMPLETION);
            OS_ReadRegisterUlong(status_register);
        }
    }
    if (status & HOST_INTERRUPT_DMA_COMPLETION)
        HAL_DMA_HWInterrupt(vector, status);
    if (status & HOST_INTERRUPT_I2C) {
        OS_WriteRegisterUlong(status_register, HOST_INTERRUPT_I2C);
        OS_ReadRegisterUlong(status_register);
        setTarrockEvent();
    }
    HAL_interrupt_error_handler(vector, status);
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
