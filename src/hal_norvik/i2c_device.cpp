/*
 * Holds the table of I2C devices and translates between handles, bus addresses, log names and the
 * parameters shown to callers. The rows are built at compile time by small constexpr builders, one
 * for each sort of device, and on_backplane then adds the bus and the defer slot. A row's position
 * is its handle, and the engine refuses a handle whose row names another, so the rows have to stay
 * in handle order. The table is also live state: presence and the flashing marks change at run
 * time, and the engine and the deferral code go by them.
 */
#include "hal_norvik/i2c_device.h"

#include "log/log.h"
#include "wire/cache_adapter.h"

namespace {

constexpr u8 MAIN_BUS = 0;
constexpr u8 BUS_A = 1;
constexpr u8 BUS_B = 2;
constexpr u32 SMALL_DEVICE_SIZE = I2C_SMALL_EEPROM_SIZE;

// Keeps the place of a handle whose device has neither bus nor address. Discovery on the adapter's
// engine passes it over, since its bus is not 0. Four rows share the address 0xFF, so a look-up by
// it finds no single device.
constexpr i2c_device absent(u32 handle, i2c_device_kind kind, u32 size, u32 page_size)
{
    return {.device_handle = handle,
            .kind = kind,
            .bus = I2C_NOT_FITTED,
            .address = I2C_NOT_FITTED,
            .size = size,
            .page_size = page_size,
            .two_byte_offset = true};
}

constexpr i2c_device large_eeprom(u32 handle, u8 address)
{
    return {.device_handle = handle,
            .address = address,
            .size = I2C_LARGE_EEPROM_SIZE,
            .page_size = I2C_LARGE_EEPROM_PAGE,
            .two_byte_offset = true};
}

// The bus stays at its default of 0 unless on_backplane changes it. A write below min_write_offset
// is only warned about by the engine, not refused.
constexpr i2c_device small_eeprom(u32 handle, u8 address, u32 min_write_offset = 0)
{
    return {.device_handle = handle,
            .address = address,
            .size = SMALL_DEVICE_SIZE,
            .min_write_offset = min_write_offset,
            .page_size = I2C_SMALL_EEPROM_PAGE};
}

// For register devices the engine cuts writes to page_size without aligning them to page
// boundaries, and does not check them against size.
constexpr i2c_device registers(u32 handle, u8 address, u32 size, u32 page_size)
{
    return {.device_handle = handle,
            .kind = I2C_REGISTER_DEVICE,
            .bus = MAIN_BUS,
            .address = address,
            .size = size,
            .page_size = page_size};
}

constexpr i2c_device on_backplane(i2c_device device, u8 bus, u8 defer_slot)
{
    device.bus = bus;
    device.defer_slot = defer_slot;
    return device;
}

// Bays count from 1. The two sides' bays of one number share a defer slot.
constexpr i2c_device bay(u8 bus, u8 number)
{
    // Bay 3 of side B is handle 19 + 3 - 1 = 21, lies 4 above the first bay's address, and uses
    // defer slot 3. Addresses go up in twos because the lowest bit is the read/write bit.
    const u32 handle = (bus == BUS_A ? I2C_FIRST_BAY_A : I2C_FIRST_BAY_B) + number - 1;
    const u8 address = I2C_ADDRESS_FIRST_BAY + 2 * (number - 1);
    return on_backplane(registers(handle, address, SMALL_DEVICE_SIZE, SMALL_DEVICE_SIZE), bus, number);
}

} // namespace

// clang-format off
constinit i2c_device i2c_params2[I2C_HANDLE_COUNT] = {
    absent(I2C_RESERVED, I2C_REGISTER_DEVICE, 0, 1),
    large_eeprom(I2C_BOOTSTRAP, I2C_ADDRESS_BOOTSTRAP),
    absent(I2C_HOST_NVRAM, I2C_MEMORY_DEVICE, 256, 8),
    small_eeprom(I2C_CACHE_NVRAM, I2C_ADDRESS_CACHE_NVRAM),
    small_eeprom(I2C_SPD, I2C_ADDRESS_SPD, SPD_WRITABLE_FROM),
    absent(I2C_ASIC_TEMP_SENSOR, I2C_REGISTER_DEVICE, 32, 1),
    absent(I2C_BOARD_TEMP_SENSOR, I2C_REGISTER_DEVICE, 32, 1),
    large_eeprom(I2C_LOCAL_NVRAM, I2C_ADDRESS_LOCAL_NVRAM),
    registers(I2C_FBWC_REGISTERS, I2C_ADDRESS_PIC, PIC_REGISTER_COUNT, 32),
    on_backplane(small_eeprom(I2C_BACKPLANE_NVRAM_A1, I2C_ADDRESS_BACKPLANE_NVRAM_1), BUS_A, 0),
    on_backplane(small_eeprom(I2C_BACKPLANE_NVRAM_A2, I2C_ADDRESS_BACKPLANE_NVRAM_2), BUS_A, 0),
    bay(BUS_A, 1), bay(BUS_A, 2), bay(BUS_A, 3), bay(BUS_A, 4),
    bay(BUS_A, 5), bay(BUS_A, 6), bay(BUS_A, 7), bay(BUS_A, 8),
    bay(BUS_B, 1), bay(BUS_B, 2), bay(BUS_B, 3), bay(BUS_B, 4),
    bay(BUS_B, 5), bay(BUS_B, 6), bay(BUS_B, 7), bay(BUS_B, 8),
    on_backplane(small_eeprom(I2C_BACKPLANE_NVRAM_B1, I2C_ADDRESS_BACKPLANE_NVRAM_1), BUS_B, 9),
    on_backplane(small_eeprom(I2C_BACKPLANE_NVRAM_B2, I2C_ADDRESS_BACKPLANE_NVRAM_2), BUS_B, 9),
    small_eeprom(I2C_DDR_VREF_ASIC, I2C_ADDRESS_DDR_VREF_ASIC),
    small_eeprom(I2C_DDR_VREF_DRAM, I2C_ADDRESS_DDR_VREF_DRAM),
    registers(I2C_CACHE_SENSOR, I2C_ADDRESS_SENSOR, 256, 1),
};

// Indexed by handle, so the order has to follow i2c_params2.
const char* const i2c_handles[I2C_HANDLE_COUNT - 1] = {
    "reserved", "bootstrap", "host_nvram", "cache_nvram", "spd_info", "asic_temp_sensor", "board_temp_sensor",
    "local_nvram", "fbwc_registers", "hd_NVRAM_A1", "hd_NVRAM_A2",
    "hd_bay_1_A", "hd_bay_2_A", "hd_bay_3_A", "hd_bay_4_A", "hd_bay_5_A", "hd_bay_6_A", "hd_bay_7_A", "hd_bay_8_A",
    "hd_bay_1_B", "hd_bay_2_B", "hd_bay_3_B", "hd_bay_4_B", "hd_bay_5_B", "hd_bay_6_B", "hd_bay_7_B", "hd_bay_8_B",
    "hd_NVRAM_B1", "hd_NVRAM_B2", "ddr_vref_asic", "ddr_vref_dram",
};
// clang-format on

const char* handle_to_ascii(u32 handle)
{
    // Each name is padded to 13 characters, which keeps the log's columns in line.
    switch (handle) {
    case I2C_BOOTSTRAP:
        return "Bootstrap:   ";
    case I2C_CACHE_NVRAM:
        return "Cache/MFG:   ";
    case I2C_SPD:
        return "SPD i2c:     ";
    case I2C_LOCAL_NVRAM:
        return "Local nvram: ";
    case I2C_FBWC_REGISTERS:
        return "Flash/PIC:   ";
    case I2C_DDR_VREF_ASIC:
    case I2C_DDR_VREF_DRAM:
        return "DDR Pot.:    ";
    case I2C_CACHE_SENSOR:
        return "Cache Sensor:";
    default:
        return is_backplane_handle(handle) ? "SnA:         " : "Unknown:     ";
    }
}

void move_i2c_device_params(i2c_device_params& params, const i2c_device& device)
{
    // The two enums number the kinds differently: memory is 0 in the table but 2 for callers, so a
    // cast would not do.
    params.access_kind = device.kind == I2C_MEMORY_DEVICE ? I2C_ACCESS_MEMORY : I2C_ACCESS_REGISTER;
    params.bus = device.bus;
    params.address = device.address;
    params.offset_width = device.two_byte_offset ? 2 : 1;
    params.size = device.size;
    params.page_size = device.page_size;
}

// Addresses repeat across the backplanes. Bay 1 of side A and bay 1 of side B have the same one,
// so looking it up gives 2 matches and handle 0. No match gives handle 0 as well, so only a result
// of 1 makes the handle usable.
u32 get_i2c_handle_from_address(u8 address, u32& handle)
{
    u32 matches = 0;
    for (const i2c_device& device : i2c_params2) {
        if (device.address == address) {
            handle = device.device_handle;
            matches++;
        }
    }
    if (matches != 1) {
        UART_Print("i2c_err: Found %d matches!!\n", matches);
        handle = I2C_RESERVED;
    }
    return matches;
}
