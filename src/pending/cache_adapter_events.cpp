// Stand-in: a controller that does not drive the cache adapter's memory controller or I2C engine. Their interrupts
// are dropped, and I2C starts again as it started the first time.
#include "hal_norvik/i2c.h"
#include "hal_norvik/ram.h"

void HAL_RAM_MCInterrupt(u8 /*vector*/, u32 /*status*/) {}

void setTarrockEvent() {}

u32 HAL_API_I2C_ReInit()
{
    return HAL_API_I2C_Init();
}
