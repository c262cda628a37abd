// The IOC as a gateway: the backplane's I2C devices and their bus resets, the phys' error counters, the SGPIO function,
// SMP and adapter pass-through, firmware diagnostic buffers and the carrier-authentication record.
//
// The I2C, GPIO, link-error and carrier operations run in firmware tasks and block the calling task until the reply
// handler resumes it; there is one waiter of each kind. They use the first adapter. Recovery resumes every waiter, and
// a waiter that wakes into a recovery fails.
#include "pal_lsi/services.h"

#include "build_settings.h"
#include "hal_norvik/i2c_device.h"
#include "log/log.h"
#include "os/address.h"
#include "os/section.h"
#include "pal/completion.h"
#include "pal/event.h"
#include "pal/services.h"
#include "pal/task_management.h"
#include "pal_lsi/config.h"
#include "pal_lsi/io.h"
#include "platform/string.h"
#include "qx_tav/debug.h"
#include "resource/memory_pools.h"
#include "resource/request_status.h"
#include "wire/adapter_passthrough.h"
#include "wire/bmic.h"
#include "wire/smp.h"

#include <algorithm>

namespace {

constexpr u8 BUS_A = 4;
constexpr u8 BUS_B = 5;
constexpr u8 NO_BUS = 255;
constexpr u8 NOT_MAPPED = 255;
constexpr u8 EEPROM_ADDRESS_1 = 0x50;
constexpr u8 EEPROM_ADDRESS_2 = 0x51;
constexpr u8 FIRST_BAY_ADDRESS = 0x68;
constexpr u8 LAST_BAY_ADDRESS = 0x6F;
constexpr u32 I2C_TRIES = 3;
constexpr u32 MAX_OFFSET_BYTES = 4;
constexpr u8 SGE_OFFSET_BYTES = 0xD6; // the offset to send before a read: no end of list
constexpr u32 SGPIO_RESPONSE_HEADER = sizeof(smp_response_header);
constexpr u8 SGPIO_RX_REGISTERS = 8; // asked of the IOC, from the first: more than its bays fill
constexpr u32 PASSTHRU_MIN_CDB = 13;
constexpr u32 DIAG_MAX_BUFFER = 2u << 20; // the most a diagnostic buffer may ask of SHRAM
constexpr char FW_DIAG_SIGNATURE[8] = {'F', 'w', 'D', 'i', 'a', 'g', ' ', ' '};
constexpr u8 ADAPTER_MODE_CONTROL_HEADER = 2;
constexpr u8 AUTH_BLOCK_BYTES = 33;
constexpr u8 AUTH_HALF = 16;

LsiDevExt* first_adapter()
{
    return DevExtArray[0];
}

task_id current()
{
    return PAL_CO_GetCurrentTaskId();
}

void resume(task_id& waiter)
{
    if (waiter != NO_TASK)
        PAL_CO_ResumeTask(waiter);
}

// A wake-up from the reply drain: false when there was a waiter and it could not be resumed.
bool resumed(task_id waiter)
{
    return waiter == NO_TASK || PAL_CO_ResumeTask(waiter) == PAL_OK;
}

// Waits for the reply that resumes the task; false when it cannot wait or a recovery ended the wait.
bool wait_for_reply(LsiDevExt& ext)
{
    if (ext.recovering())
        return false;
    return PAL_CO_SuspendCurrentTask(current()) == PAL_OK && !ext.recovering();
}

// Clears a waiter on every way out.
struct waiter_guard {
    task_id& waiter;
    explicit waiter_guard(task_id& slot) : waiter(slot) { waiter = current(); }
    ~waiter_guard() { waiter = NO_TASK; }
};

u8* request_frame(LsiDevExt& ext, lsi_service service, u32 bytes)
{
    u8* frame = ext.frame_of(ext.smid_of(service));
    vmk_Memset(frame, 0, bytes);
    return frame;
}

// ---- I2C ----

void FillOffsetBytes(u8* at, u32 offset, u32 bytes)
{
    for (u32 i = 0; i < bytes; i++)
        at[i] = static_cast<u8>(offset >> (8 * (bytes - 1 - i)));
}

u32 I2CReadWrite(u32 handle, u8* data, u32 offset, u32 count, bool write)
{
    LsiDevExt* pointer = first_adapter();
    if (pointer == nullptr || count == 0 || count > LSI_I2C_MAX_TRANSFER)
        return 0;
    LsiDevExt& ext = *pointer;
    waiter_guard waiting(ext.i2c_waiter);
    if (handle >= LSI_I2C_HANDLES || ext.i2c_map[handle].device_index == NOT_MAPPED) {
        UART_Print("PAL Shim I2C device 0x%x can't be mapped\n", handle);
        return 0;
    }
    const LsiI2CMapEntry& entry = ext.i2c_map[handle];
    const u32 offset_bytes = entry.offset_bytes;
    // The offset and the data share the I2C buffer.
    if (offset_bytes == 0 || offset_bytes > MAX_OFFSET_BYTES || offset_bytes + count > LSI_I2C_BUFFER_BYTES) {
        UART_Print("PAL Shim I2C bad Mfg. Page 8 offset for index %d\n", entry.device_index);
        return 0;
    }
    const u64 buffer = block_bus(ext, ext.i2c_data);
    for (u32 attempt = 0; attempt < I2C_TRIES; attempt++) {
        auto& request =
            view_as<mpi_toolbox_istwi_request>(request_frame(ext, SERVICE_I2C, sizeof(mpi_toolbox_istwi_request)));
        request.function = MPI_FUNCTION_TOOLBOX;
        request.tool = MPI_TOOLBOX_ISTWI_READ_WRITE_TOOL;
        request.flags = MPI_TOOL_ISTWI_FLAG_AUTO_RESERVE_RELEASE;
        request.dev_index = entry.device_index;
        FillOffsetBytes(ext.i2c_data, offset, offset_bytes);
        if (write) {
            vmk_Memcpy(ext.i2c_data + offset_bytes, data, count);
            request.action = MPI_TOOL_ISTWI_ACTION_WRITE_DATA;
            request.tx_data_length = static_cast<u16>(offset_bytes + count);
            put_sge(reinterpret_cast<u8*>(&request.sgl[0]), MPI_SGE_FLAGS_ONLY_WRITE, offset_bytes + count, buffer);
        } else {
            request.action = MPI_TOOL_ISTWI_ACTION_SEQUENCE;
            request.tx_data_length = static_cast<u16>(offset_bytes);
            request.rx_data_length = static_cast<u16>(count);
            put_sge(reinterpret_cast<u8*>(&request.sgl[0]), SGE_OFFSET_BYTES, offset_bytes, buffer);
            put_sge(reinterpret_cast<u8*>(&request.sgl[1]), MPI_SGE_FLAGS_ONLY_READ, count, buffer + offset_bytes);
        }
        post_default(ext, ext.smid_of(SERVICE_I2C));
        if (!wait_for_reply(ext)) {
            UART_Print("PAL Shim I2C thread suspend resv/rel failed - task 0x%x\n", current());
            return 0;
        }
        if (ext.toolbox_status == 0 && ext.istwi_status == MPI_ISTWI_STATUS_SUCCESS) {
            if (write)
                return ext.transferred > offset_bytes ? std::min<u32>(ext.transferred - offset_bytes, count) : 0;
            const u32 received = std::min<u32>(ext.transferred, count);
            vmk_Memcpy(data, ext.i2c_data + offset_bytes, received);
            return received;
        }
        const u8 status = ext.istwi_status;
        if (status != MPI_ISTWI_STATUS_BUS_BUSY && status != MPI_ISTWI_STATUS_ARBITRATION_LOST &&
            status != MPI_ISTWI_STATUS_TIMEOUT)
            return 0;
    }
    return 0;
}

// Reads the GPIO page, sets or clears the pin and writes the page back.
bool GpioRMW(LsiDevExt& ext, u32 pin, bool level)
{
    // The pin's value must lie within the page as its buffer holds it.
    const u32 end_of_value = offsetof(mpi_io_unit_page3, gpio_val) + (pin + 1) * sizeof(le<u16>);
    if (pin >= MPI_IO_UNIT_PAGE3_GPIOS || ext.io_unit3_buffer == nullptr || end_of_value > ext.io_unit3_bytes)
        return false;
    SendConfigPageMessage(ext, MPI_CONFIG_ACTION_READ_CURRENT, ext.io_unit3_header, 0, ext.io_unit3_buffer);
    if (!wait_for_reply(ext)) {
        UART_Print("PAL Shim I2C thread GpioRMW suspend1 failed - task 0x%x\n", current());
        return false;
    }
    auto& page = view_as<mpi_io_unit_page3>(ext.io_unit3_buffer);
    const u16 value = page.gpio_val[pin].get();
    page.gpio_val[pin] =
        static_cast<u16>(level ? value | MPI_IOUNITPAGE3_GPIO_SETTING_ON : value & ~MPI_IOUNITPAGE3_GPIO_SETTING_ON);
    SendConfigPageMessage(ext, MPI_CONFIG_ACTION_WRITE_CURRENT, ext.io_unit3_header, 0, ext.io_unit3_buffer);
    if (!wait_for_reply(ext)) {
        UART_Print("PAL Shim I2C thread GpioRMW suspend2 failed - task 0x%x\n", current());
        return false;
    }
    return true;
}

} // namespace

u32 LSI_shim_I2CRead(u32 handle, void* destination, u32 offset, u32 count)
{
    return I2CReadWrite(handle, static_cast<u8*>(destination), offset, count, false);
}

u32 LSI_shim_I2CWrite(u32 handle, const void* source, u32 offset, u32 count)
{
    return I2CReadWrite(handle, static_cast<u8*>(const_cast<void*>(source)), offset, count, true);
}

void LSI_shim_I2CResetBus(u32 bus, u32 hold_ms)
{
    LsiDevExt* pointer = first_adapter();
    if (pointer == nullptr || (bus != BUS_A && bus != BUS_B))
        return;
    LsiDevExt& ext = *pointer;
    const u8 gpio = ext.reset_gpio[bus - BUS_A][0];
    if (gpio == NOT_MAPPED)
        return;
    waiter_guard waiting(ext.i2c_waiter);
    if (!GpioRMW(ext, gpio, true))
        return;
    ext.reset_waiter = current();
    OS_RequestTimerCall(&ext.i2c_reset_timer, hold_ms * 1000);
    if (!wait_for_reply(ext))
        UART_Print("PAL Shim I2C thread reset suspend failed - task 0x%x\n", current());
    ext.reset_waiter = NO_TASK;
    GpioRMW(ext, gpio, false);
}

void I2CResetDelay(void* argument)
{
    LsiDevExt& ext = *static_cast<LsiDevExt*>(argument);
    if (ext.reset_waiter != NO_TASK && PAL_CO_ResumeTask(ext.reset_waiter) != PAL_OK)
        UART_Print("PAL Shim I2C thread reset resume failed - task 0x%x\n", ext.reset_waiter);
}

u32 LSI_shim_I2CGetDeviceParams(u32 handle, void* parameters)
{
    LsiDevExt* ext = first_adapter();
    if (ext == nullptr || handle >= LSI_I2C_HANDLES || ext->i2c_map[handle].device_index == NOT_MAPPED)
        return 1;
    const LsiI2CMapEntry& entry = ext->i2c_map[handle];
    auto& row = *static_cast<i2c_device*>(parameters);
    row = {};
    row.device_handle = handle;
    row.kind = entry.kind == MPI_MAN8_DEVICE_BACKPLANE_EEPROM ? I2C_MEMORY_DEVICE : I2C_REGISTER_DEVICE;
    row.bus = entry.bus == ext->bus_a ? BUS_A : BUS_B;
    row.address = static_cast<u8>(entry.address * 2);
    if (entry.kind == MPI_MAN8_DEVICE_BACKPLANE_EEPROM) {
        row.size = entry.size_code == 0 ? 8192 : 128u << (entry.size_code - 1);
        row.page_size = entry.page_size;
    }
    return 0;
}

void BuildI2CMappingTable(LsiDevExt& ext)
{
    for (LsiI2CMapEntry& entry : ext.i2c_map)
        entry = {.device_index = NOT_MAPPED};
    ext.bus_a = ext.bus_b = NO_BUS;
    if (ext.mfg8_buffer == nullptr)
        return;
    const auto& page = view_as<mpi_manufacturing_page8>(ext.mfg8_buffer);
    // The IOC's count, within what the page and its buffer hold.
    const u32 room =
        ext.mfg8_bytes > offsetof(mpi_manufacturing_page8, entry)
            ? (ext.mfg8_bytes - offsetof(mpi_manufacturing_page8, entry)) / sizeof(mpi_manufacturing8_entry)
            : 0;
    const u32 count = std::min<u32>({page.num_entries, room, MPI_MANUFACTURING_PAGE8_DEVICES});
    u8 buses[2] = {NO_BUS, NO_BUS};
    for (u32 index = 0; index < count; index++) {
        const mpi_manufacturing8_entry& device = page.entry[index];
        if (device.device_kind != MPI_MAN8_DEVICE_BACKPLANE_EEPROM ||
            (device.address != EEPROM_ADDRESS_1 && device.address != EEPROM_ADDRESS_2))
            continue;
        if (device.bus == buses[0] || device.bus == buses[1])
            continue;
        if (buses[0] == NO_BUS)
            buses[0] = device.bus;
        else if (buses[1] == NO_BUS)
            buses[1] = device.bus;
        else
            UART_Print("PAL Shim Mfg Page8 > 2 backplane bus numbers\n");
    }
    if (buses[0] == NO_BUS)
        return;
    ext.bus_a = buses[1] == NO_BUS ? buses[0] : std::min(buses[0], buses[1]);
    ext.bus_b = buses[1] == NO_BUS ? NO_BUS : std::max(buses[0], buses[1]);
    for (u32 index = 0; index < count; index++) {
        const mpi_manufacturing8_entry& device = page.entry[index];
        const bool on_a = device.bus == ext.bus_a;
        const bool on_b = device.bus == ext.bus_b;
        if (!on_a && !on_b)
            continue;
        u32 handle = LSI_I2C_HANDLES;
        if (device.device_kind == MPI_MAN8_DEVICE_BACKPLANE_EEPROM && device.address == EEPROM_ADDRESS_1)
            handle = on_a ? I2C_BACKPLANE_NVRAM_A1 : I2C_BACKPLANE_NVRAM_B1;
        else if (device.device_kind == MPI_MAN8_DEVICE_BACKPLANE_EEPROM && device.address == EEPROM_ADDRESS_2)
            handle = on_a ? I2C_BACKPLANE_NVRAM_A2 : I2C_BACKPLANE_NVRAM_B2;
        else if (device.device_kind == MPI_MAN8_DEVICE_DRIVE_BAY && device.address >= FIRST_BAY_ADDRESS &&
                 device.address <= LAST_BAY_ADDRESS)
            handle = device.address - FIRST_BAY_ADDRESS + (on_a ? I2C_FIRST_BAY_A : I2C_FIRST_BAY_B);
        if (handle >= LSI_I2C_HANDLES)
            continue;
        const u32 flags = device.flags.get();
        const u32 parameter = device.param.get();
        ext.i2c_map[handle] = {
            .speed_khz = static_cast<u16>((flags & MPI_MAN8_FLAGS_BUS_SPEED_400KHZ) ? 400 : 100),
            .address = device.address,
            .bus = device.bus,
            .device_index = static_cast<u8>(index),
            .kind = device.device_kind,
            .offset_bytes =
                static_cast<u8>((flags & MPI_MAN8_FLAGS_OFFSET_BYTES_MASK) >> MPI_MAN8_FLAGS_OFFSET_BYTES_SHIFT),
            .size_code = static_cast<u8>(parameter & MPI_MAN8_EEPROM_SIZE_CODE_MASK),
            .page_size =
                static_cast<u8>((parameter & MPI_MAN8_EEPROM_PAGE_SIZE_MASK) >> MPI_MAN8_EEPROM_PAGE_SIZE_SHIFT),
            .parameter_high = static_cast<u8>(parameter >> MPI_MAN8_EEPROM_PARAM_3_SHIFT),
        };
    }
}

void toolbox_reply(LsiDevExt& ext, const u8* frame)
{
    const auto& reply = view_as<mpi_toolbox_istwi_reply>(frame);
    ext.toolbox_status = reply.ioc_status.get() & MPI_IOCSTATUS_MASK;
    ext.istwi_status = reply.istwi_status;
    ext.transferred =
        reply.action == MPI_TOOL_ISTWI_ACTION_SEQUENCE ? reply.rx_data_count.get() : reply.tx_data_count.get();
    if (!resumed(ext.i2c_waiter))
        UART_Print("PAL Shim I2C thread resume ISR failed - task 0x%x\n", ext.i2c_waiter);
}

void wake_config_waiter(LsiDevExt& ext, u8 page_type, u8 page_number, u8 ext_type)
{
    const u8 type = page_type & MPI_CONFIG_PAGETYPE_MASK;
    if (type == MPI_CONFIG_PAGETYPE_MANUFACTURING && page_number == MPI_MANUFACTURING_PAGE_CARRIER_AUTH) {
        ext.auth_status = ext.config_status;
        if (!resumed(ext.auth_waiter))
            UART_Print("PAL Shim Auth thread resume ISR failed - task 0x%x\n", ext.auth_waiter);
    } else if (type == MPI_CONFIG_PAGETYPE_IO_UNIT && page_number == 3) {
        // Only a bus reset changes the GPIO page.
        if (!resumed(ext.i2c_waiter))
            UART_Print("PAL Shim I2C reset thread resume ISR failed - task 0x%x\n", ext.i2c_waiter);
    } else if (type == MPI_CONFIG_PAGETYPE_EXTENDED && ext_type == MPI_CONFIG_EXTPAGETYPE_SAS_PHY && page_number == 1) {
        ext.link_status = ext.config_status;
        if (!resumed(ext.link_waiter))
            UART_Print("PAL Shim Link Errors thread resume ISR failed - task 0x%x\n", ext.link_waiter);
    }
}

void resume_all_waiters(LsiDevExt& ext)
{
    resume(ext.i2c_waiter);
    resume(ext.auth_waiter);
    resume(ext.link_waiter);
    resume(ext.reset_waiter);
    for (task_id& waiter : ext.auth_ring) {
        resume(waiter);
        waiter = NO_TASK;
    }
    ext.auth_put = ext.auth_take = 0;
}

// ---- Link errors ----

void LSI_shim_CSMIGetLinkErrors(physical_request& request, void* record)
{
    auto& errors = *static_cast<csmi_link_errors*>(record);
    LsiDevExt* pointer = request.bus_id < LSI_MAX_ADAPTERS ? DevExtArray[request.bus_id] : nullptr;
    auto fail = [&] {
        errors.invalid_dword_count = 0;
        errors.running_disparity_error_count = 0;
        errors.loss_of_dword_sync_count = 0;
        errors.phy_reset_problem_count = 0;
        request.driver_status = REQUEST_FAILED;
    };
    if (pointer == nullptr || pointer->ext_buffers[EXT_SAS_PHY_1] == nullptr) {
        fail();
        return;
    }
    LsiDevExt& ext = *pointer;
    waiter_guard waiting(ext.link_waiter);
    SendExtendedConfigPageMessage(ext, MPI_CONFIG_ACTION_READ_CURRENT, ext.ext_headers[EXT_SAS_PHY_1], request.phy,
                                  ext.ext_buffers[EXT_SAS_PHY_1]);
    if (!wait_for_reply(ext)) {
        UART_Print("PAL Shim GetLinkErrors thread suspend failed (read) - task 0x%x\n", current());
        fail();
        return;
    }
    if (ext.link_status != 0) {
        UART_Print("PAL Shim GetLinkErrors thread PHY Error read failed) - status 0x%x\n", ext.link_status);
        fail();
        return;
    }
    const auto& page = view_as<mpi_sas_phy_page1>(ext.ext_buffers[EXT_SAS_PHY_1]);
    errors.invalid_dword_count = page.invalid_dword_count.get();
    errors.running_disparity_error_count = page.running_disparity_error_count.get();
    errors.loss_of_dword_sync_count = page.loss_dword_synch_count.get();
    errors.phy_reset_problem_count = page.phy_reset_problem_count.get();
    if (errors.reset_counts) {
        auto& clear = view_as<mpi_sas_io_unit_control_request>(
            request_frame(ext, SERVICE_EVENTS, sizeof(mpi_sas_io_unit_control_request)));
        clear.function = MPI_FUNCTION_SAS_IO_UNIT_CONTROL;
        clear.operation = MPI_SAS_OP_PHY_CLEAR_ERROR_LOG;
        clear.phy_num = request.phy;
        post_default(ext, ext.smid_of(SERVICE_EVENTS));
    }
    request.driver_status = REQUEST_GOOD;
}

// ---- SGPIO ----

u32 LSI_shim_ScanUpdateSGPIO(PALRoot& root, u64 handle)
{
    LsiDevExt& ext = lsi_of(root);
    // The PAL's table decides whether the SGPIO device is registered: one that a rescan has forgotten is reported
    // again by the reply.
    {
        section_guard guard;
        ext.sgpio_handle = handle;
    }
    auto& request =
        view_as<mpi_smp_passthrough_request>(request_frame(ext, SERVICE_SGPIO, sizeof(mpi_smp_passthrough_request)));
    request.function = MPI_FUNCTION_SMP_PASSTHROUGH;
    request.passthrough_flags = MPI_SMP_PT_REQ_PT_FLAGS_IMMEDIATE;
    request.physical_port = MPI_SMP_PHYSICAL_PORT_ANY;
    request.request_data_length = sizeof(smp_gpio_request);
    request.sas_address = ext.sas_address;
    const smp_gpio_request read = {.frame_type = SMP_REQUEST_FRAME,
                                   .function = SMP_READ_GPIO,
                                   .register_type = MPI_SGPIO_REGISTER_RX,
                                   .register_index = 0,
                                   .register_count = SGPIO_RX_REGISTERS,
                                   .reserved = {}};
    vmk_Memcpy(request.request, &read, sizeof(read));
    post_default(ext, ext.smid_of(SERVICE_SGPIO));
    return PAL_OK;
}

void ProcessScanUpdateSGPIOReply(LsiDevExt& ext, const u8* frame)
{
    const auto& reply = view_as<mpi_smp_passthrough_reply>(frame);
    const u32 length = reply.response_data_length.get();
    const auto& response = view_as<smp_response_header>(reply.response_data);
    const bool good = (reply.ioc_status.get() & MPI_IOCSTATUS_MASK) == 0 && reply.sas_status == 0 &&
                      response.frame_type == SMP_RESPONSE_FRAME && response.function == SMP_READ_GPIO &&
                      response.result == SMP_ACCEPTED && length > SGPIO_RESPONSE_HEADER &&
                      (length & 0xFF) != SGPIO_RESPONSE_HEADER;
    bool present = false;
    if (good) {
        const u32 bytes = std::min<u32>(length - SGPIO_RESPONSE_HEADER,
                                        std::min<u32>(ext.reply_bytes, sizeof(reply)) -
                                            offsetof(mpi_smp_passthrough_reply, response_data) - SGPIO_RESPONSE_HEADER);
        for (u32 i = 0; i < bytes; i++)
            present |= (reply.response_data[SGPIO_RESPONSE_HEADER + i] & MPI_SGPIO_RX_ABSENT) == 0;
    }
    if (present) {
        if (ext.sgpio_handle != NO_HANDLE)
            return;
        PALDeviceDesc& description = ext.description;
        description = {};
        description.DevType = DEV_SGPIO;
        description.sas_address = ext.sas_address;
        description.hops = 1;
        description.phy_count = 1;
        description.PALRootPtr = ext.root;
        description.handle = ext.map_size;
        ext.sgpio_handle = ext.map_size;
        PAL_MGR_SetEvent(
            {.type = PAL_EVENT_ADDED, .adapter = ext.adapter, .handle = ext.sgpio_handle, .description = &description});
        return;
    }
    if (ext.sgpio_handle == NO_HANDLE)
        return;
    PAL_API_SetDeviceState(ext.adapter, ext.sgpio_handle, DEV_STATE_GONE);
    PAL_MGR_SetEvent({.type = PAL_EVENT_REMOVED, .adapter = ext.adapter, .handle = ext.sgpio_handle});
    ext.sgpio_handle = NO_HANDLE;
}

// ---- SMP pass-through ----

u32 SendSmpRequest(LsiDevExt& ext, PALPhyReq& pal, u16 smid)
{
    if (pal.Handle != ext.sgpio_handle || ext.sgpio_handle == NO_HANDLE) {
        UART_Print("PAL Shim: Handle %x is not an SGPIO handle\n", static_cast<u32>(pal.Handle));
        return PAL_FAILED;
    }
    physical_request& physical = *pal.UserCmdPtr;
    u8* frame = ext.frame_of(smid);
    vmk_Memset(frame, 0, ext.frame_bytes);
    auto& request = view_as<mpi_smp_passthrough_request>(frame);
    request.function = MPI_FUNCTION_SMP_PASSTHROUGH;
    request.physical_port = MPI_SMP_PHYSICAL_PORT_ANY;
    request.sas_address = ext.sas_address;
    if (physical.cdb_length != 0) {
        request.passthrough_flags = MPI_SMP_PT_REQ_PT_FLAGS_IMMEDIATE;
        request.request_data_length = physical.cdb_length;
        vmk_Memcpy(request.request, physical.cdb, std::min<u32>(physical.cdb_length, sizeof(physical.cdb)));
    } else {
        const physical_transfer& transfer = physical.transfer;
        request.request_data_length = static_cast<u16>(transfer.sg[0].length.get());
        put_sge(reinterpret_cast<u8*>(&request.sgl[0]), MPI_SMP_SGE_FLAGS_REQUEST, transfer.sg[0].length.get(),
                element_bus(transfer, transfer.sg[0].address.get()));
        put_sge(reinterpret_cast<u8*>(&request.sgl[1]), MPI_SMP_SGE_FLAGS_RESPONSE, transfer.sg[1].length.get(),
                element_bus(transfer, transfer.sg[1].address.get()));
    }
    ext.tracker(smid).request = &pal;
    ext.tracker(smid).taken = false;
    post_default(ext, smid);
    return PAL_OK;
}

void ProcessSMPReply(LsiDevExt& ext, u16 smid, const u8* frame)
{
    PALPhyReq* pal = is_io_smid(ext, smid) ? ext.tracker(smid).request : nullptr;
    if (pal == nullptr || pal == &event_ack_marker) {
        UART_Print("PAL Shim ProcessSMPReply: NULL request ptr\n");
        return;
    }
    judge_smp_reply(ext, view_as<mpi_smp_passthrough_reply>(frame), *pal);
    PAL_HISR(*pal->UserCmdPtr);
}

void judge_smp_reply(const LsiDevExt& ext, const mpi_smp_passthrough_reply& reply, PALPhyReq& pal)
{
    physical_request& physical = *pal.UserCmdPtr;
    const u16 status = reply.ioc_status.get() & MPI_IOCSTATUS_MASK;
    pal.PLErr = status;
    physical.iop_scsi_status = 0;
    const bool good = status == 0 && reply.sas_status == 0;
    const bool immediate = physical.cdb_length != 0;
    if (good && immediate) {
        if (physical.transfer.host_sg_flags != 0) {
            UART_Print("PAL Shim ProcessSMPReply: sg is physical\n");
        } else {
            const u32 available =
                std::min<u32>(ext.reply_bytes, sizeof(reply)) - offsetof(mpi_smp_passthrough_reply, response_data);
            const u32 bytes =
                std::min<u32>({reply.response_data_length.get(), physical.transfer.sg[0].length.get(), available});
            vmk_Memcpy(physical.transfer.buffer(), reply.response_data, bytes);
        }
    }
    // A refused SMP request is no success.
    physical.driver_status = good ? REQUEST_GOOD : REQUEST_FAILED;
    physical.iop_error = good ? IOP_OK : IOP_ADAPTER_ERROR;
    if (reply.ioc_status.get() & MPI_IOCSTATUS_LOG_INFO_AVAILABLE)
        pal.PLErrLog = reply.ioc_log_info.get();
}

// ---- The host's request buffer ----

namespace {

// The host's request buffer as its pieces lie. Each piece is reached through its own address, so that no mapping of
// the whole has to outlive the request until its reply, nor be made where interrupts are off.
struct request_buffer {
    physical_request& physical;

    u8* memory_of(const sg_element& element) const
    {
        if (physical.transfer.host_sg_flags == 0)
            return reinterpret_cast<u8*>(static_cast<uintptr_t>(element.address.get()));
        const scatterlist piece{element.address.get(), element.length.get()};
        return static_cast<u8*>(PAL_API_GetVirtualRequestBuffer(&piece, 1));
    }

    u64 bytes() const
    {
        u64 total = 0;
        for (u32 index = 0; index < physical.transfer.sg_count; index++)
            total += physical.transfer.element(index).length.get();
        return total;
    }

    // The buffer's memory where it is of one piece, else null.
    u8* whole() const { return physical.transfer.sg_count == 1 ? memory_of(physical.transfer.sg[0]) : nullptr; }

    // Moves `length` bytes between the buffer from `offset` on and `memory`; false when the buffer ends first.
    bool move(u64 offset, u8* memory, u64 length, bool to_buffer) const
    {
        for (u32 index = 0; index < physical.transfer.sg_count && length != 0; index++) {
            const sg_element& element = physical.transfer.element(index);
            const u64 bytes = element.length.get();
            if (offset >= bytes) {
                offset -= bytes;
                continue;
            }
            u8* piece = memory_of(element);
            if (piece == nullptr)
                return false;
            const u32 part = static_cast<u32>(std::min(bytes - offset, length));
            if (to_buffer)
                vmk_Memcpy(piece + offset, memory, part);
            else
                vmk_Memcpy(memory, piece + offset, part);
            memory += part;
            length -= part;
            offset = 0;
        }
        return length == 0;
    }
    bool read(u64 offset, void* to, u64 length) const { return move(offset, static_cast<u8*>(to), length, false); }
    bool write(u64 offset, const void* from, u64 length) const
    {
        return move(offset, static_cast<u8*>(const_cast<void*>(from)), length, true);
    }
};

} // namespace

// ---- Firmware diagnostic buffers ----

namespace {

constexpr u8 NO_DIAG_BUFFER = 255; // no kind holds the id

u8 GetFwDiagBufferNumber(const LsiDevExt& ext, u32 unique_id)
{
    for (u32 kind = 0; kind < LSI_DIAG_KINDS; kind++) {
        if (unique_id != 0 && ext.diag[kind].unique_id == unique_id)
            return static_cast<u8>(kind);
    }
    return NO_DIAG_BUFFER;
}

void free_host_buffer(LsiDevExt& ext, LsiDiagBuffer& buffer)
{
    if (buffer.address != 0)
        ext.root->callouts.FreeMemory(MEM_SHRAM, reinterpret_cast<void*>(static_cast<uintptr_t>(buffer.address)));
    const u8 supported = buffer.supported;
    buffer = {};
    buffer.supported = supported;
}

bool PostFwDiagBuffer(LsiDevExt& ext, u8 kind, u16 smid, PALPhyReq* waiting)
{
    LsiDiagBuffer& buffer = ext.diag[kind];
    if (!buffer.supported)
        return false;
    u8* frame = ext.frame_of(smid);
    vmk_Memset(frame, 0, sizeof(mpi_diag_buffer_post_request));
    auto& request = view_as<mpi_diag_buffer_post_request>(frame);
    request.function = MPI_FUNCTION_DIAG_BUFFER_POST;
    request.buffer_type = buffer.buffer_type;
    request.extended_type = buffer.extended_type;
    request.buffer_length = buffer.size;
    if (kind == MPI_DIAG_BUF_TYPE_TRACE)
        vmk_Memcpy(request.product_specific, ext.trace_product_specific, LSI_PRODUCT_SPECIFIC_BYTES);
    request.buffer_address = OS_virt_to_phys(reinterpret_cast<void*>(static_cast<uintptr_t>(buffer.address)));
    buffer.app_released = 0;
    buffer.ioc_released = 0;
    ext.tracker(smid).request = waiting;
    ext.tracker(smid).taken = false;
    post_default(ext, smid);
    return true;
}

void ReleaseFwDiagBuffer(LsiDevExt& ext, u8 kind, u16 smid, PALPhyReq* waiting)
{
    u8* frame = ext.frame_of(smid);
    vmk_Memset(frame, 0, sizeof(mpi_diag_release_request));
    auto& request = view_as<mpi_diag_release_request>(frame);
    request.function = MPI_FUNCTION_DIAG_RELEASE;
    request.buffer_type = ext.diag[kind].buffer_type;
    ext.tracker(smid).request = waiting;
    ext.tracker(smid).taken = false;
    post_default(ext, smid);
}

constexpr u32 DIAG_PENDING = 0xFFFFFFFF; // the reply completes the request

u32 diag_register(LsiDevExt& ext, u8* body, u32 bytes, u16 smid, PALPhyReq& pal)
{
    if (bytes < sizeof(fw_diag_register_request)) {
        UART_Print("PAL Shim: FwDiag Register buffer too small\n");
        return FW_DIAG_INVALID_PARAMETER;
    }
    auto& request = view_as<fw_diag_register_request>(body);
    const u8 kind = request.buffer_type;
    const u32 id = request.unique_id.get();
    if (kind >= LSI_DIAG_KINDS) {
        UART_Print("PAL Shim: FwDiag Register invalid buffer type\n");
        return FW_DIAG_INVALID_PARAMETER;
    }
    // An id names one buffer: it is not taken again, not even by the kind that holds it.
    if (GetFwDiagBufferNumber(ext, id) != NO_DIAG_BUFFER) {
        UART_Print("PAL Shim: FwDiag Register UniqueId already used\n");
        return FW_DIAG_NOT_FOUND;
    }
    LsiDiagBuffer& buffer = ext.diag[kind];
    if (id != 0 && buffer.app_released && buffer.ioc_owned) {
        buffer.unique_id = id;
        return FW_DIAG_GOOD;
    }
    if (buffer.unique_id != 0 || id == 0) {
        UART_Print("PAL Shim: FwDiag Register buffer already registered\n");
        return FW_DIAG_NOT_FOUND;
    }
    if (!buffer.supported) {
        UART_Print("PAL Shim: FwDiag Register buffer not supported\n");
        return FW_DIAG_NO_BUFFER;
    }
    const u32 size = request.requested_buffer_size.get();
    // A size beyond what SHRAM can give would wait for it for ever.
    void* memory = size != 0 && size <= DIAG_MAX_BUFFER ? ext.root->callouts.AllocMemory(MEM_SHRAM, size) : nullptr;
    if (memory == nullptr) {
        UART_Print("PAL Shim: FwDiag Register buffer allocation failed\n");
        return FW_DIAG_NO_BUFFER;
    }
    buffer.address = reinterpret_cast<uintptr_t>(memory);
    buffer.size = size;
    buffer.buffer_type = kind;
    buffer.extended_type = request.extended_type;
    buffer.unique_id = id;
    buffer.unregistering = false;
    if (kind == MPI_DIAG_BUF_TYPE_TRACE)
        vmk_Memcpy(ext.trace_product_specific, request.product_specific, LSI_PRODUCT_SPECIFIC_BYTES);
    PostFwDiagBuffer(ext, kind, smid, &pal);
    return DIAG_PENDING;
}

u32 diag_unregister_or_release(LsiDevExt& ext, u8* body, u32 bytes, u16 smid, PALPhyReq& pal, bool unregister)
{
    if (bytes < sizeof(fw_diag_id_request)) {
        UART_Print(unregister ? "PAL Shim: FwDiag Unregister buffer too small\n"
                              : "PAL Shim: FwDiag Release buffer too small\n");
        return FW_DIAG_INVALID_PARAMETER;
    }
    const u8 kind = GetFwDiagBufferNumber(ext, view_as<fw_diag_id_request>(body).unique_id.get());
    if (kind == NO_DIAG_BUFFER) {
        UART_Print("PAL Shim: FwDiag Unregister/Release UniqueId not found\n");
        return FW_DIAG_NOT_FOUND;
    }
    LsiDiagBuffer& buffer = ext.diag[kind];
    if (buffer.ioc_owned) {
        if (!buffer.supported) {
            UART_Print("PAL Shim: FwDiag Release buffer not enabled\n");
            return FW_DIAG_NOT_ENABLED;
        }
        buffer.unregistering = unregister;
        buffer.app_released = 1;
        ReleaseFwDiagBuffer(ext, kind, smid, &pal);
        return DIAG_PENDING;
    }
    if (unregister) {
        free_host_buffer(ext, buffer);
        return FW_DIAG_GOOD;
    }
    UART_Print("PAL Shim: FwDiag Release buffer already released\n");
    return FW_DIAG_ALREADY_RELEASED;
}

u32 diag_query(LsiDevExt& ext, u8* body, u32 bytes)
{
    if (bytes < sizeof(fw_diag_query_request)) {
        UART_Print("PAL Shim: FwDiag Query buffer too small\n");
        return FW_DIAG_INVALID_PARAMETER;
    }
    auto& request = view_as<fw_diag_query_request>(body);
    u8 kind = NO_DIAG_BUFFER;
    if (request.unique_id.get() != 0) {
        kind = GetFwDiagBufferNumber(ext, request.unique_id.get());
    } else if (request.buffer_type >= LSI_DIAG_KINDS) {
        UART_Print("PAL Shim: FwDiag Query invalid buffer type\n");
        return FW_DIAG_NOT_FOUND;
    } else if (ext.diag[request.buffer_type].unique_id != 0) {
        kind = request.buffer_type;
    }
    if (kind == NO_DIAG_BUFFER) {
        UART_Print("PAL Shim: FwDiag Query UniqueId not found\n");
        return FW_DIAG_NOT_FOUND;
    }
    const LsiDiagBuffer& buffer = ext.diag[kind];
    request.buffer_type = buffer.buffer_type;
    request.extended_type = buffer.extended_type;
    if (kind == MPI_DIAG_BUF_TYPE_TRACE)
        vmk_Memcpy(request.product_specific, ext.trace_product_specific, LSI_PRODUCT_SPECIFIC_BYTES);
    request.total_buffer_size = buffer.size;
    request.unique_id = buffer.unique_id;
    u16 flags = 0;
    if (!buffer.app_released)
        flags |= FW_DIAG_FLAG_APP_OWNED;
    if (buffer.posted || buffer.ioc_owned)
        flags |= FW_DIAG_FLAG_BUFFER_VALID;
    if (buffer.ioc_owned)
        flags |= FW_DIAG_FLAG_FW_BUFFER_ACCESS;
    request.application_flags = flags;
    return FW_DIAG_GOOD;
}

u32 diag_read(LsiDevExt& ext, u8* body, u32 bytes, u16 smid, PALPhyReq& pal)
{
    if (bytes < sizeof(fw_diag_read_request)) {
        UART_Print("PAL Shim: FwDiag Read buffer too small\n");
        return FW_DIAG_INVALID_PARAMETER;
    }
    auto& request = view_as<fw_diag_read_request>(body);
    const u64 offset = request.starting_offset.get();
    const u64 count = request.bytes_to_read.get();
    if (bytes - sizeof(fw_diag_read_request) < count) {
        UART_Print("PAL Shim: FwDiag Read buffer too small\n");
        return FW_DIAG_INVALID_PARAMETER;
    }
    const u8 kind = GetFwDiagBufferNumber(ext, request.unique_id.get());
    if (kind == NO_DIAG_BUFFER) {
        UART_Print("PAL Shim: FwDiag Read UniqueId not found\n");
        return FW_DIAG_NOT_FOUND;
    }
    LsiDiagBuffer& buffer = ext.diag[kind];
    if (offset + count > buffer.size) {
        UART_Print("PAL Shim: FwDiag Read past end of buffer\n");
        return FW_DIAG_INVALID_PARAMETER;
    }
    vmk_Memcpy(body + sizeof(fw_diag_read_request),
               reinterpret_cast<const u8*>(static_cast<uintptr_t>(buffer.address)) + offset, static_cast<u32>(count));
    u32 flags = request.flags.get() & ~FW_DIAG_READ_RELEASED;
    if (buffer.ioc_released)
        flags |= FW_DIAG_READ_RELEASED;
    request.flags = flags;
    if ((request.flags.get() & FW_DIAG_READ_REREGISTER) && !buffer.ioc_owned) {
        if (!PostFwDiagBuffer(ext, kind, smid, &pal)) {
            UART_Print("PAL Shim: FwDiag Reregister buffer post failed\n");
            return FW_DIAG_POST_FAILED;
        }
        return DIAG_PENDING;
    }
    return FW_DIAG_GOOD;
}

u32 errno_form(u32 result)
{
    switch (result) {
    case FW_DIAG_GOOD:
        return 0;
    case FW_DIAG_NO_BUFFER:
        return 12;
    case FW_DIAG_POST_FAILED:
    case FW_DIAG_NOT_ENABLED:
        return 14;
    case FW_DIAG_ALREADY_RELEASED:
        return 1;
    default:
        return 22;
    }
}

// Where a diagnostic request's result goes, once known.
struct diag_target {
    fw_diag_control_header* control; // with the management processor's adapter mode
    fw_diag_request_header* request;
    u8 adapter_mode;
};

// Answers whether the result is a refusal told in the operation field, which the request's status must tell as well;
// the management processor reads its control header's return code whatever the status.
bool put_result(const diag_target& target, u32 result)
{
    if (target.adapter_mode == ADAPTER_MODE_CONTROL_HEADER) {
        if (target.control != nullptr && target.control->header_length.get() == sizeof(fw_diag_control_header) &&
            std::equal(FW_DIAG_SIGNATURE, FW_DIAG_SIGNATURE + 8, target.control->signature))
            target.control->return_code = result;
        return false;
    }
    target.request->operation = errno_form(result);
    return result != FW_DIAG_GOOD;
}

// A refusal that the IOC's reply tells goes where the operation's own refusals go: into the host's request buffer, at
// the place that the slot recorded when the operation was worked on.
void put_reply_result(LsiDevExt& ext, u16 smid, physical_request& physical, u32 result)
{
    const request_buffer buffer{physical};
    u8 head[sizeof(fw_diag_control_header) + sizeof(fw_diag_request_header)] = {};
    const bool has_control = ext.adapter_mode == ADAPTER_MODE_CONTROL_HEADER;
    const u32 bytes = has_control ? sizeof(head) : sizeof(fw_diag_request_header);
    const u64 at = ext.tracker(smid).host_message_offset;
    if (!buffer.read(at, head, bytes))
        return;
    const diag_target target{
        has_control ? &view_as<fw_diag_control_header>(head) : nullptr,
        &view_as<fw_diag_request_header>(head + (has_control ? sizeof(fw_diag_control_header) : 0)), ext.adapter_mode};
    put_result(target, result);
    buffer.write(at, head, bytes);
}

} // namespace

bool PerformFwDiagOperation(LsiDevExt& ext, PALPhyReq& pal, u16 smid, u8* body, u32 bytes, bool* refused)
{
    diag_target target{nullptr, nullptr, ext.adapter_mode};
    if (ext.adapter_mode == ADAPTER_MODE_CONTROL_HEADER) {
        if (bytes < sizeof(fw_diag_control_header))
            return true;
        target.control = &view_as<fw_diag_control_header>(body);
        body += sizeof(fw_diag_control_header);
        bytes -= sizeof(fw_diag_control_header);
    }
    if (bytes < sizeof(fw_diag_request_header))
        return true;
    target.request = &view_as<fw_diag_request_header>(body);
    const u32 operation = target.request->operation.get();
    vmk_Memcpy(target.request->version, "1.0", 4);
    u32 result;
    switch (operation) {
    case FW_DIAG_REGISTER:
        result = diag_register(ext, body, bytes, smid, pal);
        break;
    case FW_DIAG_UNREGISTER:
        result = diag_unregister_or_release(ext, body, bytes, smid, pal, true);
        break;
    case FW_DIAG_QUERY:
        result = diag_query(ext, body, bytes);
        break;
    case FW_DIAG_READ:
        result = diag_read(ext, body, bytes, smid, pal);
        break;
    case FW_DIAG_RELEASE:
        result = diag_unregister_or_release(ext, body, bytes, smid, pal, false);
        break;
    default:
        UART_Print("PAL Shim: FwDiag %#x is an invalid MpiDiagType\n", operation);
        result = FW_DIAG_INVALID_PARAMETER;
        break;
    }
    if (result == DIAG_PENDING)
        return false;
    const bool refusal = put_result(target, result);
    if (refused != nullptr)
        *refused = refusal;
    return true;
}

void HandleFwDiagReply(LsiDevExt& ext, u16 smid, const u8* frame)
{
    const auto& reply = view_as<mpi_diag_buffer_post_reply>(frame);
    const u8 kind = reply.buffer_type;
    if (kind >= LSI_DIAG_KINDS)
        return;
    LsiDiagBuffer& buffer = ext.diag[kind];
    const u16 status = reply.ioc_status.get() & MPI_IOCSTATUS_MASK;
    PALPhyReq* pal = is_io_smid(ext, smid) ? ext.tracker(smid).request : nullptr;
    if (pal == &event_ack_marker)
        pal = nullptr;
    if (reply.function == MPI_FUNCTION_DIAG_BUFFER_POST) {
        if (status == MPI_IOCSTATUS_DIAGNOSTIC_RELEASED) {
            buffer.posted = 1;
            buffer.ioc_owned = 0;
            buffer.app_released = 0;
            // The adapter took the buffer and gave it back at once; the host's request still ends, or it would wait
            // for ever on a slot that the drain has freed.
            if (pal != nullptr) {
                physical_request& physical = *pal->UserCmdPtr;
                physical.driver_status = REQUEST_GOOD;
                physical.iop_error = IOP_OK;
                PAL_HISR(physical);
            }
            return;
        }
        buffer.posted = 1;
        buffer.ioc_owned = 1;
        if (status != 0) {
            buffer.posted = 0;
            buffer.ioc_owned = 0;
            UART_Print("PAL Shim: FW Diag Buffer Post error = %x\n", status);
        }
        if (pal != nullptr && !buffer.app_released) {
            physical_request& physical = *pal->UserCmdPtr;
            physical.driver_status = status == 0 ? REQUEST_GOOD : REQUEST_FAILED;
            physical.iop_error = status == 0 ? IOP_OK : IOP_ADAPTER_ERROR;
            // Else the host would read the operation's own code as the reason.
            if (status != 0)
                put_reply_result(ext, smid, physical, FW_DIAG_POST_FAILED);
            PAL_HISR(physical);
        }
        return;
    }
    if (reply.function != MPI_FUNCTION_DIAG_RELEASE)
        return;
    if (status == 0)
        buffer.ioc_owned = 0;
    if (pal != nullptr) {
        physical_request& physical = *pal->UserCmdPtr;
        const bool failed = status != 0 || buffer.ioc_owned;
        physical.driver_status = failed ? REQUEST_FAILED : REQUEST_GOOD;
        physical.iop_error = failed ? IOP_ADAPTER_ERROR : IOP_OK;
        PAL_HISR(physical);
    }
    if (buffer.unregistering && !buffer.ioc_owned) {
        buffer.unique_id = 0;
        if (buffer.supported)
            free_host_buffer(ext, buffer);
    }
}

void EndLostFwDiagRequest(LsiDevExt& ext, u16 smid, PALPhyReq& request)
{
    physical_request& physical = *request.UserCmdPtr;
    if (request.RequestType != PAL_REQ_TYPE_ADAPTER || physical.cdb_length < PASSTHRU_MIN_CDB)
        return;
    const auto& cdb = view_as<adapter_passthrough_cdb>(physical.cdb);
    // Else the host would read the operation's own code as the reason.
    if (cdb.operation == BMIC_PAL_PASS_THRU && cdb.kind == PASSTHRU_KIND_DIAGNOSTIC)
        put_reply_result(ext, smid, physical, FW_DIAG_POST_FAILED);
}

u32 EndTimedOutAdapRequest(LsiDevExt& ext, PALPhyReq& request)
{
    section_guard guard;
    for (u16 smid = 1; smid <= ext.slots; smid++) {
        LsiRequestTracker& tracker = ext.tracker(smid);
        if (tracker.request != &request)
            continue;
        UART_Print("PAL Shim: adapter request on SMID %u timed out\n", smid);
        EndLostFwDiagRequest(ext, smid, request);
        // A reply that comes after all finds no request, and frees the slot; so does the IOC's reset.
        tracker.request = &event_ack_marker;
        tracker.reply_to_host = false;
        physical_request& physical = *request.UserCmdPtr;
        physical.driver_status = REQUEST_FAILED;
        physical.iop_error = IOP_COMMAND_TIMEOUT;
        guard.leave();
        PAL_HISR(physical);
        return PAL_OK;
    }
    return PAL_UNSUPPORTED;
}

void FwDiagForceReleaseBuffers(LsiDevExt& ext)
{
    for (LsiDiagBuffer& buffer : ext.diag) {
        if (buffer.supported && buffer.posted && buffer.ioc_owned) {
            buffer.ioc_owned = 0;
            buffer.ioc_released = 1;
        }
    }
}

void free_diag_buffers(LsiDevExt& ext)
{
    for (LsiDiagBuffer& buffer : ext.diag) {
        if (buffer.unique_id != 0 || buffer.address != 0)
            free_host_buffer(ext, buffer);
    }
}

// ---- Adapter pass-through ----

namespace {

// Builds the data's elements right after the message: the buffer's elements from `skip` bytes on, `length` of them.
bool BuildIoctlScatterGather(LsiDevExt& ext, u16 smid, physical_request& physical, u32 message_bytes, u64 skip,
                             u32 length, bool to_adapter)
{
    u8* frame = ext.frame_of(smid);
    physical_transfer& transfer = physical.transfer;
    const u8 direction = to_adapter ? MPI_SGE_FLAGS_SIMPLE_WRITE : MPI_SGE_FLAGS_SIMPLE_READ;
    struct piece {
        u64 bus;
        u32 bytes;
    };
    // The pieces of the buffer that hold the data.
    piece pieces[LSI_INLINE_SG];
    u32 count = 0;
    u64 left_to_skip = skip;
    u32 left = length;
    for (u32 index = 0; index < transfer.sg_count && left != 0; index++) {
        const sg_element& element = transfer.element(index);
        u64 bytes = element.length.get();
        u64 start = 0;
        if (left_to_skip >= bytes) {
            left_to_skip -= bytes;
            continue;
        }
        if (count == LSI_INLINE_SG)
            return false;
        start = left_to_skip;
        left_to_skip = 0;
        const u32 used = static_cast<u32>(std::min<u64>(bytes - start, left));
        pieces[count++] = {element_bus(transfer, element.address.get()) + start, used};
        left -= used;
    }
    if (left != 0 || count == 0)
        return false;
    const u32 main = ext.frame_bytes > message_bytes + 12 ? (ext.frame_bytes - message_bytes - 12) / 12 : 0;
    u8* at = frame + message_bytes;
    u8* last = nullptr;
    u32 placed = 0;
    auto place = [&](u32 elements) {
        for (u32 n = 0; n < elements; n++, placed++, at += 12) {
            put_sge(at, direction, pieces[placed].bytes, pieces[placed].bus);
            last = at;
        }
    };
    place(std::min(count, main));
    if (placed < count) {
        view_as<mpi_request_header>(frame).chain_offset = static_cast<u8>((at - frame) / 4);
        for (u32 chain = 0; placed < count; chain++) {
            if (chain >= ext.chains_per_request)
                return false;
            u8* next = ext.sense_of(smid) + LSI_SENSE_BYTES + chain * u32{ext.frame_bytes};
            const u32 remaining = count - placed;
            const bool more = remaining > ext.chain_sges;
            const u32 in_frame = more ? ext.chain_sges : remaining;
            auto& element = view_as<mpi_sge_chain64>(at);
            element = {};
            element.flags = MPI_SGE_FLAGS_CHAIN;
            element.length = static_cast<u16>(12 * (more ? in_frame + 1 : in_frame));
            element.next_chain_offset = static_cast<u8>(more ? 3 * in_frame : 0);
            const u64 address = block_bus(ext, next);
            element.address_low = static_cast<u32>(address);
            element.address_high = static_cast<u32>(address >> 32);
            at = next;
            place(in_frame);
        }
    }
    auto& final = view_as<mpi_sge_simple64>(last);
    final.flags_length = final.flags_length.get() | u32{MPI_SGE_FLAGS_END} << MPI_SGE_FLAGS_SHIFT;
    return true;
}

bool allowed_function(u8 function)
{
    return function == MPI_FUNCTION_IOC_FACTS || function == MPI_FUNCTION_CONFIG ||
           function == MPI_FUNCTION_FW_DOWNLOAD || function == MPI_FUNCTION_FW_UPLOAD;
}

// A diagnostic-buffer operation works on its request in place; a request of several pieces is worked on in a copy,
// which goes back to the host before the operation's reply can be handled (the reply drain waits for the section).
// False when it could not be worked on.
bool diag_operation(LsiDevExt& ext, PALPhyReq& pal, u16 smid, const request_buffer& buffer, u64 offset, u32 bytes,
                    bool& done, bool& refused)
{
    if (u8* whole = buffer.whole()) {
        done = PerformFwDiagOperation(ext, pal, smid, whole + offset, bytes, &refused);
        return true;
    }
    section_guard guard;
    auto* copy = static_cast<u8*>(__mem_alloc(MEM_LPRAM, MEM_NO_WAIT, bytes));
    if (copy == nullptr)
        return false;
    const bool moved = buffer.read(offset, copy, bytes);
    if (moved) {
        done = PerformFwDiagOperation(ext, pal, smid, copy, bytes, &refused);
        buffer.write(offset, copy, bytes);
    }
    __mem_free(MEM_LPRAM, copy);
    return moved;
}

} // namespace

u32 SendAdapRequest(LsiDevExt& ext, PALPhyReq& pal, u16 smid)
{
    physical_request& physical = *pal.UserCmdPtr;
    const auto& cdb = view_as<adapter_passthrough_cdb>(physical.cdb);
    if (physical.cdb_length < PASSTHRU_MIN_CDB || cdb.operation != BMIC_PAL_PASS_THRU ||
        (cdb.kind != PASSTHRU_KIND_MESSAGE && cdb.kind != PASSTHRU_KIND_DIAGNOSTIC)) {
        UART_Print("PAL Shim: SendAdapRequest invalid input parameter\n");
        return PAL_UNSUPPORTED;
    }
    const request_buffer buffer{physical};
    const u64 real_bytes = buffer.bytes();
    if (physical.transfer.sg_count == 0 || real_bytes == 0) {
        UART_Print("PAL Shim: SendAdapRequest NULL virtual request buffer\n");
        return PAL_UNSUPPORTED;
    }
    // The CDB's offset and size are the host's word; the buffer is what there is.
    const u64 offset = cdb.offset.get();
    const u64 size = cdb.buffer_size.get();
    if (size > real_bytes || offset >= size) {
        UART_Print("PAL Shim: SendAdapRequest invalid input parameter\n");
        return PAL_UNSUPPORTED;
    }
    const u32 body_bytes = static_cast<u32>(size - offset);
    if (cdb.kind == PASSTHRU_KIND_DIAGNOSTIC) {
        ext.tracker(smid).host_message_offset = offset; // where a reply's verdict goes
        bool done = true;
        bool refused = false;
        if (!diag_operation(ext, pal, smid, buffer, offset, body_bytes, done, refused)) {
            UART_Print("PAL Shim: SendAdapRequest NULL virtual request buffer\n");
            return PAL_UNSUPPORTED;
        }
        if (!done)
            return PAL_OK;
        free_tracker(ext, ext.tracker(smid));
        // A refusal is no success, as when the IOC refuses a buffer it was given.
        physical.driver_status = refused ? REQUEST_FAILED : REQUEST_GOOD;
        physical.iop_error = refused ? IOP_INVALID_REQUEST : IOP_OK;
        PAL_HISR(physical);
        return PAL_OK;
    }

    adapter_passthrough_header header{};
    if (body_bytes < sizeof(header) || !buffer.read(offset, &header, sizeof(header))) {
        UART_Print("PAL Shim: SendAdapRequest invalid input parameter\n");
        return PAL_UNSUPPORTED;
    }
    const u32 flags = header.flags.get();
    const u64 message_bytes = u64{header.message_dwords.get()} * 4;
    const u64 data_length = header.data_length.get();
    const u64 reply = ext.reply_bytes;
    constexpr u64 HEAD = sizeof(adapter_passthrough_header);
    u64 needed;
    if (flags & PASSTHRU_SPLIT_LENGTHS)
        needed = std::max(reply + (data_length & PASSTHRU_SPLIT_REPLY_LENGTH_MASK),
                          (data_length >> PASSTHRU_SPLIT_DATA_LENGTH_SHIFT) + message_bytes + HEAD);
    else if (flags & PASSTHRU_DATA_TO_ADAPTER)
        needed = std::max(reply, message_bytes + data_length + HEAD);
    else
        needed = std::max(reply + data_length + ((flags & PASSTHRU_BIDIRECTIONAL) ? 255 : 0), message_bytes + HEAD);
    if (body_bytes < needed) {
        UART_Print("PAL Shim: SendAdapRequest buffer size of %d bytes\n", static_cast<int>(body_bytes));
        UART_Print("          needs to be %d bytes.\n", static_cast<int>(needed));
        return PAL_UNSUPPORTED;
    }
    // The message must fit its frame, and leave room for an element behind it.
    const u64 message_offset = offset + sizeof(adapter_passthrough_header);
    u8* frame = ext.frame_of(smid);
    const bool fits =
        message_bytes + sizeof(mpi_sge_simple64) <= ext.frame_bytes && message_bytes >= sizeof(mpi_request_header);
    vmk_Memset(frame, 0, ext.frame_bytes);
    if (fits && !buffer.read(message_offset, frame, message_bytes)) {
        UART_Print("PAL Shim: SendAdapRequest invalid input parameter\n");
        return PAL_UNSUPPORTED;
    }
    if ((flags & (PASSTHRU_BIDIRECTIONAL | PASSTHRU_SPLIT_LENGTHS)) != 0 || !fits ||
        !allowed_function(view_as<mpi_request_header>(frame).function)) {
        UART_Print("PAL Shim: SendAdapRequest bad DIR bits or MPI Function\n");
        return PAL_UNSUPPORTED;
    }
    LsiRequestTracker& tracker = ext.tracker(smid);
    tracker.passthrough_flags |= TRACKER_PASSTHROUGH;
    tracker.reply_to_host = true; // the reply goes over the head and the message
    tracker.host_message_offset = offset;
    tracker.request = &pal;
    tracker.taken = false;

    const bool to_adapter = flags == PASSTHRU_DATA_TO_ADAPTER;
    // Data to the adapter follows the message; data from it lies a reply frame into the buffer, behind the reply.
    const u64 data_start = offset + (to_adapter ? sizeof(adapter_passthrough_header) + message_bytes : reply);
    if (data_length != 0) {
        if (data_start + data_length > size ||
            !BuildIoctlScatterGather(ext, smid, physical, static_cast<u32>(message_bytes), data_start,
                                     static_cast<u32>(data_length), to_adapter)) {
            tracker.passthrough_flags = 0;
            tracker.reply_to_host = false;
            tracker.request = nullptr;
            UART_Print("PAL Shim: SendAdapRequest invalid input parameter\n");
            return PAL_UNSUPPORTED;
        }
    } else {
        BuildZeroLenSGE(ext, frame, static_cast<u32>(message_bytes));
    }
    post_default(ext, smid);
    return PAL_OK;
}

void CheckMpiIoctlReply(LsiDevExt& ext, u16 smid, const u8* frame)
{
    LsiRequestTracker& tracker = ext.tracker(smid);
    PALPhyReq* pal = tracker.request;
    if (pal == nullptr || pal == &event_ack_marker || !tracker.reply_to_host)
        return;
    physical_request& physical = *pal->UserCmdPtr;
    const request_buffer buffer{physical};
    if (frame != nullptr) {
        const u32 bytes = std::min<u32>(u32{view_as<mpi_reply_header>(frame).msg_length} * 4, ext.reply_bytes);
        buffer.write(tracker.host_message_offset, frame, bytes);
    } else {
        const u32 zero = 0;
        buffer.write(tracker.host_message_offset, &zero, sizeof(zero));
    }
    physical.driver_status = REQUEST_GOOD;
    physical.iop_error = IOP_OK;
    tracker.reply_to_host = false;
    PAL_HISR(physical);
}

// ---- Carrier authentication ----

namespace {

u8 integrity_of(const u8* record)
{
    u32 sum = BUILD_CARRIER_AUTH_SEED;
    for (u32 i = 0; i < MPI_CARRIER_AUTH_RECORD_SIZE - 1; i++)
        sum += record[i];
    return static_cast<u8>(sum);
}

// One task runs a carrier operation at a time; the others wait in the ring. False when the caller cannot wait.
bool CheckActiveAuthThread(LsiDevExt& ext)
{
    task_id me = current();
    {
        section_guard guard;
        if (!ext.auth_active) {
            ext.auth_active = true;
            return true;
        }
        if (ext.auth_ring[ext.auth_put] != NO_TASK) {
            UART_Print("PAL Shim Auth thread queue full - task 0x%x\n", me);
            return false;
        }
        ext.auth_ring[ext.auth_put] = me;
        ext.auth_put = static_cast<u8>((ext.auth_put + 1) % LSI_AUTH_RING);
    }
    if (PAL_CO_SuspendCurrentTask(me) != PAL_OK || ext.recovering()) {
        UART_Print("PAL Shim Auth thread suspend Qpost failed - task 0x%x\n", me);
        return false;
    }
    return true;
}

void CheckQueuedAuthThread(LsiDevExt& ext)
{
    section_guard guard;
    for (u32 step = 0; step < LSI_AUTH_RING; step++) {
        task_id& next = ext.auth_ring[ext.auth_take];
        if (next == NO_TASK)
            break;
        const task_id id = next;
        next = NO_TASK;
        ext.auth_take = static_cast<u8>((ext.auth_take + 1) % LSI_AUTH_RING);
        if (PAL_CO_ResumeTask(id) == PAL_OK)
            return; // it is active now
        UART_Print("PAL Shim Auth queued thread resume failed - task 0x%x\n", id);
    }
    ext.auth_active = false;
}

constexpr u8 AUTH_GOOD = 0;
constexpr u8 AUTH_IOC_ERROR = 2;
constexpr u8 AUTH_TASK_FAILURE = 3;
constexpr u8 AUTH_INVALID = 5;

// One request on the carrier page and its reply; the status, or a task failure.
u8 auth_page(LsiDevExt& ext, u8 action, u8* page, const char* suspend_failed)
{
    waiter_guard waiting(ext.auth_waiter);
    SendConfigPageMessage(ext, action, ext.mfg_f1_header, 0, page);
    if (!wait_for_reply(ext)) {
        UART_Print(suspend_failed, current());
        return AUTH_TASK_FAILURE;
    }
    return ext.auth_status == 0 ? AUTH_GOOD : AUTH_IOC_ERROR;
}

// The page is read and written through the pool's free bytes, which must hold both the record and as many bytes as
// the adapter's header of the page says.
u32 auth_page_bytes(const LsiDevExt& ext)
{
    return std::max<u32>(sizeof(mpi_manufacturing_page_f1), u32{ext.mfg_f1_header.length} * 4);
}

u8* auth_buffer(LsiDevExt& ext)
{
    return ext.page_pool_left >= auth_page_bytes(ext) ? ext.page_pool + (LSI_PAGE_POOL_BYTES - ext.page_pool_left)
                                                      : nullptr;
}

// Makes the caller the one running a carrier operation, with the page cleared; else the result that refuses it.
u8 begin_auth(LsiDevExt* ext, u8*& page)
{
    if (ext == nullptr)
        return AUTH_TASK_FAILURE;
    page = auth_buffer(*ext);
    if (page == nullptr || ext->mfg_f1_header.length == 0)
        return AUTH_IOC_ERROR;
    if (!CheckActiveAuthThread(*ext))
        return AUTH_TASK_FAILURE;
    vmk_Memset(page, 0, auth_page_bytes(*ext));
    return AUTH_GOOD;
}

} // namespace

u8 LSI_shim_WriteVexCarAuthenticationData(const void* block)
{
    LsiDevExt* pointer = first_adapter();
    u8* page = nullptr;
    if (const u8 refused = begin_auth(pointer, page); refused != AUTH_GOOD)
        return refused;
    LsiDevExt& ext = *pointer;
    auto& record = view_as<mpi_manufacturing_page_f1>(page);
    record.header = {.page_version = ext.mfg_f1_header.version,
                     .page_length = ext.mfg_f1_header.length,
                     .page_number = ext.mfg_f1_header.number,
                     .page_type = ext.mfg_f1_header.type};
    vmk_Memcpy(record.record, block, AUTH_BLOCK_BYTES);
    record.record[MPI_CARRIER_AUTH_RECORD_SIZE - 1] = integrity_of(record.record);
    u8 result =
        auth_page(ext, MPI_CONFIG_ACTION_WRITE_NVRAM, page, "PAL Shim Write Auth thread suspend failed - task 0x%x\n");
    if (result == AUTH_IOC_ERROR)
        UART_Print("PAL Shim Write Auth data (NVRAM) failed - IOCStatus 0x%x\n", ext.auth_status);
    if (result == AUTH_GOOD) {
        result = auth_page(ext, MPI_CONFIG_ACTION_WRITE_CURRENT, page,
                           "PAL Shim Write Auth thread suspend failed - task 0x%x\n");
        if (result == AUTH_IOC_ERROR)
            UART_Print("PAL Shim Write Auth data (Current) failed - IOCStatus 0x%x\n", ext.auth_status);
    }
    CheckQueuedAuthThread(ext);
    return result;
}

u8 LSI_shim_ValidateAuthenticationData()
{
    LsiDevExt* pointer = first_adapter();
    u8* page = nullptr;
    if (const u8 refused = begin_auth(pointer, page); refused != AUTH_GOOD)
        return refused;
    LsiDevExt& ext = *pointer;
    u8 result =
        auth_page(ext, MPI_CONFIG_ACTION_READ_NVRAM, page, "PAL Shim Read Auth thread suspend failed - task 0x%x\n");
    if (result == AUTH_IOC_ERROR)
        UART_Print("PAL Shim Read Auth data (NVRAM) failed - IOCStatus 0x%x\n", ext.auth_status);
    if (result == AUTH_GOOD) {
        const u8* record = view_as<mpi_manufacturing_page_f1>(page).record;
        const bool erased = std::all_of(record, record + MPI_CARRIER_AUTH_RECORD_SIZE, [](u8 b) { return b == 0xFF; });
        const bool halves_equal = std::equal(record, record + AUTH_HALF, record + AUTH_HALF);
        if (erased || integrity_of(record) != record[MPI_CARRIER_AUTH_RECORD_SIZE - 1] || halves_equal)
            result = AUTH_INVALID;
    }
    CheckQueuedAuthThread(ext);
    return result;
}
