// The cache module's temperature sensor chip: one internal diode and two external ones, one byte a register, reached
// by its bus address.
#include "hal_norvik/i2c.h"
#include "log/log.h"
#include "services/sensors.h"
#include "wire/cache_adapter.h"

namespace {

constexpr u8 CONFIGURATION_AT_START = 0x47;
constexpr u8 LAST_PRODUCT_ID = 0x3F;
constexpr u8 BELOW_ZERO = 0x80;

s32 read_register(const sensor_device& device, u8 number, u8& value)
{
    const s32 result = HAL_API_I2C_Direct_Read(device.address, device.register_offset + number, 1, &value);
    return result < 0 ? result : 0;
}

s32 write_register(const sensor_device& device, u8 number, u8 value)
{
    const s32 result = HAL_API_I2C_Direct_Write(device.address, device.register_offset + number, 1, &value);
    return result < 0 ? result : 0;
}

bool emc_1053_present(const sensor_device& device)
{
    u8 maker = 0;
    u8 product = 0;
    if (read_register(device, SENSOR_MAKER, maker) != 0 || maker != SENSOR_MAKER_ID)
        return false;
    if (read_register(device, SENSOR_PRODUCT, product) != 0)
        return false;
    if (product < SENSOR_PRODUCT_ID || product > LAST_PRODUCT_ID) {
        sob_warning("Unsupported EMC 1053 revision.  Product ID: 0x%X\n", product);
        return false;
    }
    return true;
}

void start_emc_1053(const sensor_device& device, u32 /*dead_threshold*/)
{
    write_register(device, SENSOR_CONFIGURATION_WRITE, CONFIGURATION_AT_START);
}

// A one-shot conversion, then the channel's register. Below zero reads as 0.
s32 read_channel(const sensor_device& device, u8 channel, u32& reading)
{
    if (const s32 result = write_register(device, SENSOR_ONE_SHOT, 0); result != 0)
        return result;
    u8 value = 0;
    if (const s32 result = read_register(device, channel, value); result != 0)
        return result;
    reading = (value & BELOW_ZERO) ? 0 : value;
    return 0;
}

s32 emc_1053i_read(const sensor_device& device, u32& reading)
{
    return read_channel(device, SENSOR_INTERNAL, reading);
}

s32 emc_1053e1_read(const sensor_device& device, u32& reading)
{
    return read_channel(device, SENSOR_EXTERNAL_1, reading);
}

s32 emc_1053e2_read(const sensor_device& device, u32& reading)
{
    return read_channel(device, SENSOR_EXTERNAL_2, reading);
}

void emc_1053_print_config(const sensor_device& device)
{
    u8 status = 0;
    u8 configuration = 0;
    u8 configuration_2 = 0;
    s32 result = read_register(device, SENSOR_STATUS, status);
    if (result == 0)
        result = read_register(device, SENSOR_CONFIGURATION, configuration);
    if (result == 0)
        result = read_register(device, SENSOR_CONFIGURATION_2, configuration_2);
    if (result != 0) {
        UART_Print("EMC 1053 (%p) Configuration read failed %u\n", static_cast<const void*>(&device),
                   static_cast<u32>(result));
        return;
    }
    UART_Print("EMC 1053 (%p) Status 0x%02X Config 1 0x%02X Config 2 0x%02X\n", static_cast<const void*>(&device),
               status, configuration, configuration_2);
}

} // namespace

const sensor_api emc_1053_int_api = {"emc_1053_int", SENSOR_CLASS_TEMPERATURE, emc_1053_present,
                                     start_emc_1053, emc_1053i_read,           emc_1053_print_config};
const sensor_api emc_1053_ext1_api = {"emc_1053_ext1", SENSOR_CLASS_TEMPERATURE, emc_1053_present,
                                      start_emc_1053,  emc_1053e1_read,          emc_1053_print_config};
const sensor_api emc_1053_ext2_api = {"emc_1053_ext2", SENSOR_CLASS_TEMPERATURE, emc_1053_present,
                                      start_emc_1053,  emc_1053e2_read,          emc_1053_print_config};
