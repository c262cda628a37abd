// The cache adapter's pins as the firmware's numbered requests.
#include "hal_norvik/gpio.h"
#include "tests/hal_norvik/cache_adapter_fixture.h"

namespace test {
namespace {

using Pins = CacheAdapterTest;

TEST_F(Pins, TheBackplaneIsReachableUnlessItsEngineIsAnAbsentAdapter)
{
    // The battery pin's bit stays set for the whole test, so the later 0 comes from the missing
    // register window and not from a cleared bit.
    reg(GPIO_INPUTS) = GPIO_INPUT_PIC_INTERRUPT;
    inside([] {
        i2c_initiator[I2C_BACKPLANE_NVRAM_A1] = I2C_INITIATOR_ASIC;
        EXPECT_EQ(HAL_API_GPIO_Read(GPIO_BACKPLANE_TYPE), u32{BACKPLANE_I2C});
        EXPECT_EQ(HAL_API_GPIO_Read(GPIO_BATT_PIC_INT), 1u);
        u8* pins = tarrock_reg[TARROCK_TOP];
        tarrock_reg[TARROCK_TOP] = nullptr;
        EXPECT_EQ(HAL_API_GPIO_Read(GPIO_BACKPLANE_TYPE), u32{BACKPLANE_UNREACHABLE});
        EXPECT_EQ(HAL_API_GPIO_Read(GPIO_BATT_PIC_INT), 0u);
        // The window is still null here: with the other engine chosen, the backplane type no
        // longer depends on it.
        i2c_initiator[I2C_BACKPLANE_NVRAM_A1] = I2C_INITIATOR_PAL;
        EXPECT_EQ(HAL_API_GPIO_Read(GPIO_BACKPLANE_TYPE), u32{BACKPLANE_I2C});
        tarrock_reg[TARROCK_TOP] = pins;
    });
}

} // namespace
} // namespace test
