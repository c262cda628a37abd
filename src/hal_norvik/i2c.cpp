// The requests: from a handle to its initiator, past the deferred writes and a firmware flash in progress.
#include "hal_norvik/i2c_engine.h"
#include "hal_norvik/i2c_initiator.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/kernel_log.h"
#include "os/section.h"
#include "platform/string.h"

bool i2c_init_complete;
i2c_initiator_id i2c_initiator[I2C_HANDLE_COUNT];
constinit i2c_operations i2c_functions[I2C_INITIATOR_COUNT];
os_mutex i2c_initiator_mutex[I2C_INITIATOR_COUNT];

namespace {

constexpr u32 I2C_NOT_FOUND = 1;
constexpr u32 FLASH_POLLS = 150;
constexpr u32 FLASH_POLL_TICKS = 11;
constexpr u32 FLASH_SETTLE_TICKS = 501;

bool check_handle(u32 handle)
{
    if (handle >= I2C_HANDLE_COUNT && handle != I2C_NO_HANDLE)
        UART_Print("i2c_err: handle %d too large\n", handle);
    return handle < I2C_HANDLE_COUNT;
}

i2c_device device_now(u32 handle)
{
    section_guard guard;
    return i2c_params2[handle];
}

// False when the flash does not end in time.
bool wait_out_flash(u32 handle, const char* request)
{
    UART_Print("i2c %s request made while pic flash in progress.  Attempting to wait it out...\n", request);
    for (u32 poll = 0; poll < FLASH_POLLS; poll++) {
        OS_sleep(FLASH_POLL_TICKS);
        if (!device_now(handle).flash_in_progress) {
            OS_sleep(FLASH_SETTLE_TICKS);
            UART_Print("PIC flash finished, proceeding with read...\n");
            return true;
        }
    }
    UART_Print("Rejecting i2c request because PIC Flash didn't complete within 15 seconds!\n");
    return false;
}

s32 direct_result(u32 count)
{
    return count == 0 ? -1 : static_cast<s32>(count);
}

} // namespace

u32 I2C_ReadStub(u32, void*, u32, u32)
{
    return 0;
}

u32 I2C_WriteStub(u32, const void*, u32, u32)
{
    return 0;
}

u32 I2C_GetDeviceParamsStub(u32, i2c_device&)
{
    return I2C_NOT_FOUND;
}

void I2C_ResetBusStub(u32, u32) {}

initiator_guard::initiator_guard(i2c_initiator_id initiator)
    : mutex_(i2c_initiator_mutex[initiator]), held_(OS_mutex_get(&mutex_, OS_WAIT_FOREVER) == OS_SUCCESS)
{
    DEBUG_ASSERT_AS(held_, "osReturn == OS_SUCCESS");
}

initiator_guard::~initiator_guard()
{
    if (held_) {
        const os_status osReturn = OS_mutex_put(&mutex_);
        DEBUG_ASSERT(osReturn == OS_SUCCESS);
    }
}

u32 read_through_initiator(u32 handle, void* buffer, u32 offset, u32 length)
{
    const i2c_initiator_id initiator = i2c_initiator[handle];
    initiator_guard guard(initiator);
    return guard.held() ? i2c_functions[initiator].read(handle, buffer, offset, length) : 0;
}

u32 write_through_initiator(u32 handle, const void* buffer, u32 offset, u32 length)
{
    const i2c_initiator_id initiator = i2c_initiator[handle];
    initiator_guard guard(initiator);
    return guard.held() ? i2c_functions[initiator].write(handle, buffer, offset, length) : 0;
}

u32 HAL_API_I2C_Read(u32 handle, void* buffer, u32 offset, u32 length)
{
    if (!check_handle(handle))
        return 0;
    if (in_section()) {
        UART_Print("DONT CALL I2C READ WITH INTS DISABLED!\n");
        return 0;
    }

    // A deferred write of the device's image stays pending: a read does not carry it out.
    carry_out_backplane_writes();
    const i2c_device device = device_now(handle);
    if (device.flash_in_progress && offset != device.flash_offset && !wait_out_flash(handle, "read")) {
        vmk_Memset(buffer, 0, length);
        return 0;
    }
    return read_through_initiator(handle, buffer, offset, length);
}

u32 HAL_API_I2C_Write(u32 handle, const void* buffer, u32 offset, u32 length)
{
    if (!check_handle(handle))
        return 0;
    if (in_section())
        return defer_i2c_write(handle, buffer, offset, length) ? length : 0;

    carry_out_backplane_writes();
    forget_deferred_image_write(handle);
    const i2c_device device = device_now(handle);
    const bool part_of_flash = buffer == device.flash_data && offset == device.flash_offset;
    if (device.flash_in_progress && !part_of_flash && !wait_out_flash(handle, "write"))
        return 0;
    return write_through_initiator(handle, buffer, offset, length);
}

bool i2c_handle_is_served(u32 handle)
{
    return handle < I2C_HANDLE_COUNT && i2c_functions[i2c_initiator[handle]].write != I2C_WriteStub;
}

u32 i2c_write_by_polling(u32 handle, const void* buffer, u32 offset, u32 length)
{
    if (!check_handle(handle))
        return 0;
    os_mutex& mutex = i2c_initiator_mutex[I2C_INITIATOR_ASIC];
    const bool engine = in_section() && i2c_initiator[handle] == I2C_INITIATOR_ASIC;
    if (!engine || i2c_params2[handle].flash_in_progress)
        return HAL_API_I2C_Write(handle, buffer, offset, length);
    // A task that holds the engine cannot finish while the section is held for ever; a deferred write would never
    // be carried out.
    const bool held = OS_mutex_get(&mutex, OS_NO_WAIT) == OS_SUCCESS;
    if (!held)
        seize_trk_i2c_engine();
    const u32 written = i2c_functions[I2C_INITIATOR_ASIC].write(handle, buffer, offset, length);
    if (held)
        OS_mutex_put(&mutex);
    return written;
}

s32 HAL_API_I2C_Direct_Read(u8 address, u32 offset, u32 length, void* buffer)
{
    u32 handle = I2C_RESERVED;
    if (get_i2c_handle_from_address(address, handle) != 1)
        return -1;
    return direct_result(HAL_API_I2C_Read(handle, buffer, offset, length));
}

s32 HAL_API_I2C_Direct_Write(u8 address, u32 offset, u32 length, const void* buffer)
{
    u32 handle = I2C_RESERVED;
    if (get_i2c_handle_from_address(address, handle) != 1)
        return -1;
    return direct_result(HAL_API_I2C_Write(handle, buffer, offset, length));
}

u32 HAL_API_I2C_GetDeviceParams(u32 handle, i2c_device_params& params)
{
    if (handle >= I2C_HANDLE_COUNT)
        return I2C_NOT_FOUND;
    i2c_device device;
    const u32 result = i2c_functions[i2c_initiator[handle]].get_device_params(handle, device);
    if (result == 0)
        move_i2c_device_params(params, device);
    return result;
}

u32 HAL_API_I2C_Reset_Bus(u32 bus, u32 milliseconds)
{
    if (i2c_writes_are_pending())
        process_deferred_i2c_writes();
    for (u8 initiator = 0; initiator < I2C_INITIATOR_COUNT; initiator++) {
        initiator_guard guard(static_cast<i2c_initiator_id>(initiator));
        if (guard.held())
            i2c_functions[initiator].reset_bus(bus, milliseconds);
    }
    return 0;
}

void I2C_Dev_State_Update(u32 handle, const void* flash_data, u32 flash_offset, bool flash_in_progress)
{
    if (!check_handle(handle))
        return;
    if (flash_data != nullptr || flash_offset != 0)
        DEBUG_ASSERT(flash_in_progress);

    section_guard guard;
    i2c_device& device = i2c_params2[handle];
    if (flash_in_progress != device.flash_in_progress)
        UART_Print(flash_in_progress ? "%s Setting flash flag at %dsec.\n" : "%s Clearing flash flag at %dsec.\n",
                   handle_to_ascii(handle), OS_time_get() / TICKS_PER_SECOND);
    device.flash_in_progress = flash_in_progress;
    device.flash_data = flash_data;
    device.flash_offset = flash_offset;
}
