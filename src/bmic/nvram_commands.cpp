// The NVRAMs as the management tools see them: the local, factory and cache NVRAMs read whole, the factory NVRAM
// written whole, and a pass-through to a bounded range of any NVRAM, of which only the backplanes' may be written.
#include "bmic/controller_parameters.h"
#include "build_settings.h"
#include "core/host_copy.h"
#include "hal_norvik/bridge.h"
#include "hal_norvik/i2c.h"
#include "hal_norvik/i2c_device.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "resource/request_status.h"
#include "wire/bmic.h"

namespace {

// The pass-through's command block: the selector, the write flag and the offset in the block number.
constexpr u32 SELECTOR_SHIFT = 24;
constexpr u32 SELECTOR_MASK = 0xFF;
constexpr u64 WRITE_FLAG = 1U << 16;
constexpr u32 OFFSET_MASK = 0xFFFF;

enum : u32 {
    SELECT_LOCAL = 0,
    SELECT_FACTORY = 1,
    SELECT_CACHE = 2,
    SELECT_FURTHER = 3,
    SELECT_BACKPLANE_A = 4,
    SELECT_BACKPLANE_B = 5,
};

struct nvram_image {
    u32 index;
    u32 size;
};

bool nvram_image_of(u8 command, nvram_image& image)
{
    switch (command) {
    case BMIC_SENSE_LOCAL_NVRAM:
        image = {I2C_LOCAL_NVRAM, NVRAM_SIZE_LOCAL};
        return true;
    case BMIC_SENSE_FACTORY_NVRAM:
        image = {I2C_HOST_NVRAM, NVRAM_SIZE_HOST};
        return true;
    case BMIC_SENSE_CACHE_NVRAM:
        image = {I2C_CACHE_NVRAM, NVRAM_SIZE_CACHE};
        return true;
    default:
        return false;
    }
}

bool answers_one_byte(u32 handle)
{
    u8 byte = 0;
    return HAL_API_I2C_Read(handle, &byte, 0, 1) == 1;
}

// A backplane's NVRAM: the first that answers of the two for this selector.
u32 backplane_nvram(u32 selector)
{
    const bool swapped = (GetPCISubsystemID() >> 16) == BUILD_BACKPLANE_SWAP_SUBSYSTEM;
    u32 first = I2C_BACKPLANE_NVRAM_A1;
    u32 second = I2C_BACKPLANE_NVRAM_A2;
    if (selector == SELECT_BACKPLANE_A && swapped) {
        first = I2C_BACKPLANE_NVRAM_B1;
        second = I2C_BACKPLANE_NVRAM_B2;
    } else if (selector == SELECT_BACKPLANE_B && !swapped) {
        first = I2C_BACKPLANE_NVRAM_B2;
        second = I2C_BACKPLANE_NVRAM_B1;
    } else if (selector == SELECT_BACKPLANE_B) {
        first = I2C_BACKPLANE_NVRAM_A2;
        second = I2C_BACKPLANE_NVRAM_A1;
    }
    return answers_one_byte(first) ? first : second;
}

// The device of a selector, or I2C_NO_HANDLE for one that is not known.
u32 passthru_device(u32 selector)
{
    switch (selector) {
    case SELECT_LOCAL:
        return I2C_LOCAL_NVRAM;
    case SELECT_FACTORY:
        return I2C_HOST_NVRAM;
    case SELECT_CACHE:
        return I2C_CACHE_NVRAM;
    case SELECT_FURTHER:
        return I2C_BOOTSTRAP;
    case SELECT_BACKPLANE_A:
    case SELECT_BACKPLANE_B:
        return backplane_nvram(selector);
    default:
        return I2C_NO_HANDLE;
    }
}

void passthru_write(logical_request& request, u32 device, u32 offset, u32 length)
{
    u8* buffer = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_WAIT, length));
    copy_from_host(request, buffer, length);
    if (HAL_API_I2C_Write(device, buffer, offset, length) != length) {
        UART_Print("Unable to write to dev_id %u\n", device);
        request.status = REQUEST_SHORT_TRANSFER;
    }
    __mem_free(MEM_SHRAM, buffer);
}

void passthru_read(logical_request& request, u32 selector, u32 device, u32 offset, u32 length)
{
    u8* buffer = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_WAIT, length));
    vmk_Memset(buffer, 0, length);
    const bool raw = selector == SELECT_BACKPLANE_A || selector == SELECT_BACKPLANE_B;
    const u32 read = raw ? HAL_API_I2C_Read(device, buffer, offset, length) : I2C_Read(device, buffer, offset, length);
    if (read != length) {
        UART_Print("Unable to read from dev_id %u\n", device);
        request.status = REQUEST_SHORT_TRANSFER;
    } else {
        copy_to_host(request, buffer, length);
    }
    __mem_free(MEM_SHRAM, buffer);
}

} // namespace

command_result bmic_SenseNVRAM(logical_request& request)
{
    nvram_image image{};
    if (!nvram_image_of(request.command, image)) {
        request.status = REQUEST_INVALID;
        return COMMAND_COMPLETE;
    }
    // A read that fails answers the failure, never memory that the device did not fill.
    u8* buffer = static_cast<u8*>(__mem_alloc(MEM_LPRAM, MEM_WAIT, image.size));
    vmk_Memset(buffer, 0, image.size);
    if (I2C_Read(image.index, buffer, 0, image.size) != image.size)
        request.status = REQUEST_SHORT_TRANSFER;
    else
        copy_to_host(request, buffer, image.size);
    __mem_free(MEM_LPRAM, buffer);
    return COMMAND_COMPLETE;
}

command_result bmic_SetNVRAM(logical_request& request)
{
    if (request.command != BMIC_SET_FACTORY_NVRAM) {
        request.status = REQUEST_INVALID;
        return COMMAND_COMPLETE;
    }
    u8* buffer = static_cast<u8*>(__mem_alloc(MEM_LPRAM, MEM_WAIT, NVRAM_SIZE_HOST));
    vmk_Memset(buffer, 0, NVRAM_SIZE_HOST);
    copy_from_host(request, buffer, NVRAM_SIZE_HOST);
    // A board without a factory NVRAM refuses the write, and the host is told so.
    if (I2C_Write(I2C_HOST_NVRAM, buffer, 0, NVRAM_SIZE_HOST) != NVRAM_SIZE_HOST)
        request.status = REQUEST_SHORT_TRANSFER;
    __mem_free(MEM_LPRAM, buffer);
    return COMMAND_COMPLETE;
}

command_result bmic_i2c_nvram_passthru(logical_request& request)
{
    const u64 block = request.block;
    const u32 selector = static_cast<u32>(block >> SELECTOR_SHIFT) & SELECTOR_MASK;
    const bool is_write = (block & WRITE_FLAG) != 0;
    const u32 offset = static_cast<u32>(block) & OFFSET_MASK;
    UART_Print("i2c_nvram_passthru: block = 0x%016llx block_count = %u\n", static_cast<unsigned long long>(block),
               request.block_count);
    UART_Print("dev_id  = %u\n", selector);
    UART_Print("iswrite = %u\n", is_write ? 1u : 0u);
    UART_Print("offset  = %u\n", offset);
    const u32 sg_length = host_data_length(request);
    const u32 length = request.block_count < sg_length ? request.block_count : sg_length;
    UART_Print("length  = %u\n", length);

    const u32 device = passthru_device(selector);
    const bool protected_nvram = selector <= SELECT_FURTHER;
    if (device == I2C_NO_HANDLE || (protected_nvram && (!I2C_IsNVRAM(device) || is_write))) {
        request.status = REQUEST_INVALID;
        return COMMAND_COMPLETE;
    }
    if (length == 0 || u64{offset} + length > I2C_NVRAMSize(device)) {
        request.status = REQUEST_INVALID;
        return COMMAND_COMPLETE;
    }
    if (is_write)
        passthru_write(request, device, offset, length);
    else
        passthru_read(request, selector, device, offset, length);
    return COMMAND_COMPLETE;
}
