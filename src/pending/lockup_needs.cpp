// Stand-in: what the lockup handler sees of a board without NVRAM devices and without a configuration.
//
// The definitions are weak, so that each gives way as soon as the real one is part of the build.
#include "hal_norvik/i2c.h"
#include "hal_norvik/timer.h"
#include "hw/nvram.h"
#include "os/clock.h"

[[gnu::weak]] bool i2c_init_complete;
[[gnu::weak]] local_nvram_image local_nvram_contents;
[[gnu::weak]] cache_nvram_image cache_nvram_contents;
[[gnu::weak]] bool cache_nvram_contents_updated;

[[gnu::weak]] u32 I2C_WriteDevice(u32 /*index*/, void* /*image*/)
{
    return 0;
}

[[gnu::weak]] u32 HAL_API_Timer_ReadLPTimer()
{
    return OS_LP_Timer();
}
