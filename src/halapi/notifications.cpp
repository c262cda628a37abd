// The call-outs by which the hardware layer passes news up to the firmware.
#include "cache/flash_backup.h"
#include "cli/console.h"
#include "hal_norvik/gpio.h"
#include "halapi/callouts.h"

namespace {

// As in a PCI function's power management register.
constexpr u32 POWER_STATE_MASK = 0x3;
constexpr u32 POWER_STATE_D3 = 0x3;

} // namespace

u32 HAL_CO_PowerStateChange(u32 state)
{
    if ((state & POWER_STATE_MASK) == POWER_STATE_D3 &&
        fbwc_flash_data.backup_power_kind == FBWC_SUPER_CAPACITOR_MODULE && HAL_API_GPIO_Read(GPIO_BATT_ENABLED) == 0)
        fbwcflsh_set_brn_bit();
    return 0;
}

u32 HAL_CO_CLI_PassThrough(const char* text)
{
    return cli_pass_through_vendor(text);
}
