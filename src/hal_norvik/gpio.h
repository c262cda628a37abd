// The cache adapter's general-purpose pins: backup power, backplane detection, and the choice of the I2C bus.
#pragma once

#include "platform/types.h"

enum gpio_request : u32 {
    GPIO_CPLD = 0,
    GPIO_BATT_ENABLE = 1,
    GPIO_BATT_ENABLED = 2,
    GPIO_BATT_PRESENT_MAP = 3,
    GPIO_BATT_PIC_INT = 4,
    GPIO_WRITE_LUMAROD = 5,
    GPIO_READ_LUMAROD = 6,
    GPIO_BBC_PLL_ENABLE = 7,
    GPIO_BACKPLANE_TYPE = 8,
    GPIO_WRITE_CPLD = 9,
    GPIO_READ_CPLD = 10,
    GPIO_FLASH_MEM_PRESENT = 11,
};

// The answers to GPIO_BACKPLANE_TYPE.
enum : u32 {
    BACKPLANE_UNREACHABLE = 0,
    BACKPLANE_I2C = 3,
};

// Without a cache adapter the pins read 0 and a write does nothing. A write returns the output pins.
u32 HAL_API_GPIO_Read(u32 request);
u32 HAL_API_GPIO_Write(u32 request, u32 value);
u32 gpio_get_data();

// For the cache adapter's I2C engine, under its mutex.
void gpio_init();
void select_i2c_bus(u8 bus);
// Resets all buses; `bus` is only reported. Sleeps.
u32 reset_i2c_bus(u8 bus, u32 milliseconds);

// The board has neither LEDs nor a CPLD.
void HAL_API_LEDs_Write(u32 leds);
u32 HAL_API_CPLD_GetRevision();
