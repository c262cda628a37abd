#include "hal_norvik/gpio.h"

#include "hal_norvik/i2c.h"
#include "hal_norvik/tarrock.h"
#include "log/log.h"
#include "os/address.h"
#include "os/clock.h"
#include "util/bits.h"

namespace {

constexpr u32 BUS_SELECTED[] = {GPIO_BUS_0, GPIO_BUS_1, GPIO_BUS_2};
constexpr u32 BUS_SETTLE_MICROSECONDS = 1;

bool has_pins()
{
    return tarrock_reg[TARROCK_TOP] != nullptr;
}

u32 read_register(gpio_register offset)
{
    return has_pins() ? OS_ReadRegisterUlong(tarrock_reg[TARROCK_TOP] + offset) : 0;
}

void write_register(gpio_register offset, u32 value)
{
    if (has_pins())
        OS_WriteRegisterUlong(tarrock_reg[TARROCK_TOP] + offset, value);
}

void switch_to_bus(u8 bus)
{
    write_register(GPIO_BUS_CONTROL, BUS_SELECTED[bus]);
    OS_StallExecution(BUS_SETTLE_MICROSECONDS);
}

bool backplane_is_on_asic()
{
    return i2c_initiator[I2C_BACKPLANE_NVRAM_A1] == I2C_INITIATOR_ASIC;
}

} // namespace

u32 HAL_API_GPIO_Read(u32 request)
{
    switch (request) {
    case GPIO_BATT_ENABLED:
    case GPIO_BATT_PRESENT_MAP:
        return 0;
    case GPIO_BATT_PIC_INT:
        return gpio_get_data() & GPIO_INPUT_PIC_INTERRUPT;
    case GPIO_BACKPLANE_TYPE:
        return backplane_is_on_asic() && !has_pins() ? BACKPLANE_UNREACHABLE : BACKPLANE_I2C;
    default:
        UART_Print("Unknown GPIO request %d\n", request);
        return 0;
    }
}

u32 HAL_API_GPIO_Write(u32 request, u32 value)
{
    if (request != GPIO_BATT_ENABLE) {
        UART_Print("Unknown GPIO write request %d\n", request);
        return 0;
    }
    const u32 other_pins = read_register(GPIO_OUTPUTS) & ~GPIO_OUTPUT_BACKUP_POWER;
    write_register(GPIO_OUTPUTS, other_pins | (has_bit(value, 0) ? u32{GPIO_OUTPUT_BACKUP_POWER} : 0u));
    return read_register(GPIO_OUTPUTS);
}

u32 gpio_get_data()
{
    return read_register(GPIO_INPUTS);
}

void gpio_init()
{
    write_register(GPIO_PIN_CONFIG, GPIO_PIN_CONFIG_AT_START);
    write_register(GPIO_AUXILIARY, 0);
    write_register(GPIO_BUS_CONTROL, BUS_SELECTED[0]);
    if (!backplane_is_on_asic())
        return;
    if (gpio_get_data() & GPIO_INPUT_BACKPLANE_PRESENT)
        UART_Print("i2c backplane detected on patsburg\n");
    else
        UART_Print("i2c backplane not actually detected on patsburg\n");
}

void select_i2c_bus(u8 bus)
{
    switch_to_bus(0);
    if (bus >= count_of(BUS_SELECTED))
        UART_Print("Unexpected bus for SnA i2c device!\n");
    else if (bus != 0)
        switch_to_bus(bus);
}

u32 reset_i2c_bus(u8 bus, u32 milliseconds)
{
    constexpr u32 MILLISECONDS_PER_TICK = 1000 / TICKS_PER_SECOND;
    UART_Print("reset i2c bus %d\n", bus);
    switch_to_bus(0);
    write_register(GPIO_BUS_CONTROL, GPIO_BUSES_IN_RESET);
    OS_sleep(milliseconds / MILLISECONDS_PER_TICK + 1);
    switch_to_bus(0);
    return 0;
}

void HAL_API_LEDs_Write(u32) {}

u32 HAL_API_CPLD_GetRevision()
{
    return 0;
}
