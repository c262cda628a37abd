// Which initiator serves which handle, and which devices answer.
#include "hal_norvik/bridge.h"
#include "hal_norvik/i2c_engine.h"
#include "hal_norvik/i2c_initiator.h"
#include "hal_norvik/tarrock.h"
#include "hw/board.h"
#include "log/log.h"
#include "os/kernel_log.h"
#include "pal/manager.h"
#include "pal/root.h"
#include "util/bits.h"

namespace {

constexpr u32 ASIC_HANDLES[] = {I2C_BOOTSTRAP,      I2C_CACHE_NVRAM,   I2C_SPD,           I2C_LOCAL_NVRAM,
                                I2C_FBWC_REGISTERS, I2C_DDR_VREF_ASIC, I2C_DDR_VREF_DRAM, I2C_CACHE_SENSOR};

constexpr u32 DEVICE_START_SIZE = 255;
constexpr u32 SENSOR_START_SIZE = 10;

// Where each kind of device keeps its version.
enum version_byte : u32 {
    BACKPLANE_TYPE = 0,
    BACKPLANE_REVISION = 1,
    CARRIER_FIRMWARE = 2,
    CARRIER_LOADER = 12,
    PIC_MAJOR = 14,
    PIC_MINOR = 36,
    SPD_SIGNATURE = 96,
};

u32 pal_device_params(u32 handle, i2c_device& device)
{
    return PALMGR.PALRootPtr[0]->ops.I2CGetDeviceParams(handle, &device);
}

void adopt_pal_operations(i2c_operations& operations, const PALRootOps& slots)
{
    if (slots.I2CRead != nullptr)
        operations.read = slots.I2CRead;
    if (slots.I2CWrite != nullptr)
        operations.write = slots.I2CWrite;
    if (slots.I2CResetBus != nullptr)
        operations.reset_bus = slots.I2CResetBus;
    if (slots.I2CGetDeviceParams != nullptr)
        operations.get_device_params = pal_device_params;
}

i2c_initiator_id backplane_initiator()
{
    if (is_r100e(GetPCISubsystemID()))
        return I2C_INITIATOR_ASIC;
    if (is_r300e(GetPCISubsystemID()))
        return I2C_INITIATOR_PAL;
    UART_Print("I2C init:  Unrecognized I2C initiator.\n");
    return I2C_INITIATOR_NONE;
}

void assign_initiators()
{
    const i2c_initiator_id backplane = backplane_initiator();
    for (u32 handle = 0; handle < I2C_HANDLE_COUNT; handle++)
        i2c_initiator[handle] = is_backplane_handle(handle) ? backplane : I2C_INITIATOR_NONE;
    for (u32 handle : ASIC_HANDLES)
        i2c_initiator[handle] = I2C_INITIATOR_ASIC;
}

bool create_mutexes()
{
    for (os_mutex& mutex : i2c_initiator_mutex) {
        if (OS_mutex_create(&mutex, "GEN_I2C") != OS_SUCCESS) {
            UART_Print("I2C initialization failure.\n");
            return false;
        }
    }
    return true;
}

constexpr i2c_operations ASIC_OPERATIONS = {
    .read = trk_i2c_api_read,
    .write = trk_i2c_api_write,
    .get_device_params = trk_i2c_get_device_params,
    .reset_bus = trk_i2c_reset_bus,
};

// The engine's result, or 1 when its mutex cannot be taken.
u32 init_asic_engine()
{
    initiator_guard guard(I2C_INITIATOR_ASIC);
    return guard.held() ? trk_i2c_init() : 1;
}

void read_device_start(const i2c_device& device, u8 (&bytes)[DEVICE_START_SIZE])
{
    const u32 handle = device.device_handle;
    const bool bytewise = handle == I2C_CACHE_SENSOR;
    const u32 total = bytewise ? SENSOR_START_SIZE : min(device.size, DEVICE_START_SIZE);
    const u32 requestLength = bytewise ? 1 : total;
    for (u32 at = 0; at < total; at += requestLength) {
        const u32 returnLength = i2c_functions[i2c_initiator[handle]].read(handle, bytes + at, at, requestLength);
        DEBUG_ASSERT(returnLength == requestLength);
    }
}

void note_version(i2c_device& device, const u8* bytes)
{
    const u32 handle = device.device_handle;
    char* text = device.version;
    constexpr size_t SIZE = sizeof(device.version);
    if (handle == I2C_FBWC_REGISTERS && bytes[PIC_MINOR] != 0)
        vmk_Snprintf(text, SIZE, "%02d.%02d", bytes[PIC_MAJOR], bytes[PIC_MINOR]);
    else if (handle == I2C_FBWC_REGISTERS)
        vmk_Snprintf(text, SIZE, "%03d", bytes[PIC_MAJOR]);
    else if (handle == I2C_SPD)
        vmk_Snprintf(text, SIZE, "%03d", bytes[SPD_SIGNATURE]);
    else if (is_backplane_nvram_handle(handle))
        vmk_Snprintf(text, SIZE, "%02d-%02d", bytes[BACKPLANE_TYPE], bytes[BACKPLANE_REVISION]);
    else if (is_bay_handle(handle))
        vmk_Snprintf(text, SIZE, "%02d-%02d", bytes[CARRIER_FIRMWARE], bytes[CARRIER_LOADER]);
    else
        vmk_Snprintf(text, SIZE, "N/A");
}

} // namespace

u32 HAL_API_I2C_Init()
{
    DEBUG_ASSERT(PALMGR.PALRootCount == 1);
    DEBUG_ASSERT(PALMGR.PALRootPtr[0]);

    for (i2c_operations& operations : i2c_functions)
        operations = {};
    if (tarrock_reg[TARROCK_I2C] != nullptr)
        i2c_functions[I2C_INITIATOR_ASIC] = ASIC_OPERATIONS;
    if (PALMGR.PALRootPtr[0] != nullptr)
        adopt_pal_operations(i2c_functions[I2C_INITIATOR_PAL], PALMGR.PALRootPtr[0]->ops);
    assign_initiators();
    if (create_mutexes() && init_asic_engine() == 0)
        return 0;

    UART_Print("I2C initialization failure .. disabling I2C.\n");
    for (i2c_initiator_id& initiator : i2c_initiator)
        initiator = I2C_INITIATOR_NONE;
    return 1;
}

u32 HAL_API_I2C_ReInit()
{
    initiator_guard guard(I2C_INITIATOR_ASIC);
    i2c_functions[I2C_INITIATOR_ASIC] = ASIC_OPERATIONS;
    return guard.held() ? trk_i2c_init() : 1;
}

void HAL_API_I2C_Reset_Functions()
{
    initiator_guard guard(I2C_INITIATOR_ASIC);
    i2c_functions[I2C_INITIATOR_ASIC] = {};
}

u32 HAL_API_I2C_ReDiscover()
{
    {
        initiator_guard guard(I2C_INITIATOR_ASIC);
        if (guard.held() && tarrock_reg[TARROCK_I2C] != nullptr)
            discover_trk_i2c_devices();
        else if (guard.held())
            UART_Print("HAL I2C bus not detected. \n");
    }
    if (i2c_initiator[I2C_BACKPLANE_NVRAM_A1] == I2C_INITIATOR_PAL) {
        initiator_guard guard(I2C_INITIATOR_PAL);
        if (guard.held())
            discover_pal_i2c_devices();
    }
    return 0;
}

void print_i2c_info(i2c_device& device)
{
    u8 bytes[DEVICE_START_SIZE] = {};
    read_device_start(device, bytes);
    note_version(device, bytes);
    UART_Print("%s Hdl= %02d. Addr= 0x%2x. V= %s. Data= 0x %02x %02x %02x %02x %02x %02x %02x %02x\n",
               handle_to_ascii(device.device_handle), device.device_handle, device.address, device.version, bytes[0],
               bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
}

bool detect_pal_i2c_device(const i2c_device& device)
{
    u8 byte = 0;
    return i2c_functions[I2C_INITIATOR_PAL].read(device.device_handle, &byte, 0, sizeof(byte)) == sizeof(byte);
}

void discover_pal_i2c_devices()
{
    if (i2c_initiator[I2C_BACKPLANE_NVRAM_A1] != I2C_INITIATOR_PAL)
        return;

    UART_Print("Including SnA discovery on LSI:\n");
    u32 count = 0;
    for (i2c_device& device : i2c_params2) {
        if (is_backplane_handle(device.device_handle) && detect_pal_i2c_device(device)) {
            device.present = true;
            print_i2c_info(device);
            count++;
        }
    }
    UART_Print("%d total i2c devices were discovered on PAL i2c bus\n", count);
}
