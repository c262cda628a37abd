// The controller reset, the pass-through to an adapter of the physical layer, component firmware flashing, the
// diagnostic option word, and the staging buffer that the host fills in numbered chunks.
#include "bmic/maintenance.h"

#include "bkgnd/background.h"
#include "cache/flash_backup.h"
#include "cache/records.h"
#include "cache/status_policy.h"
#include "core/completion.h"
#include "core/drive_params.h"
#include "core/elevator.h"
#include "core/host_copy.h"
#include "core/scatter_gather.h"
#include "core/stripe_lock.h"
#include "encl/carrier.h"
#include "hal_norvik/battery.h"
#include "hal_norvik/gpio.h"
#include "hal_norvik/hal.h"
#include "hal_norvik/i2c.h"
#include "hal_norvik/i2c_device.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/feature_flags.h"
#include "os/section.h"
#include "pal/api.h"
#include "pal/manager.h"
#include "parse/addressing.h"
#include "parse/parse_task.h"
#include "parse/sense.h"
#include "platform/string.h"
#include "resource/io_path.h"
#include "resource/listbuff.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "ris/unit_state.h"
#include "util/rom_layout.h"
#include "wire/bmic.h"

u8 reset_command_pending;

namespace {

// local_nvram_image::reset_flags
constexpr u8 RESET_FROM_HOST = 0x01;

// The flash module's soft-reset register, whose bit 0 tells it that the controller resets.
constexpr u32 FPGA_SOFT_RESET_REGISTER = 42;
constexpr u8 FPGA_SOFT_RESET = 0x01;

// Of each battery's PIC: the register whose bit 3 resets it.
constexpr u32 BATTERY_PIC_CONTROL = 4;
constexpr u8 BATTERY_PIC_RESET = 0x08;

// COMPONENT_FLASH: the component in CDB byte 3.
constexpr u32 COMPONENT_BYTE = 3;
enum : u8 {
    COMPONENT_BACKUP_CONTROLLER = 0,
    COMPONENT_CARRIER = 1,
};
constexpr u32 LARGEST_COMPONENT_IMAGE = 61440;

void wait_for_quiet(logical_request& request)
{
    for (;;) {
        quiesce_other_host_requests(&request, false);
        if (locked_stripes == 0)
            return;
        OS_sleep(1);
    }
}

bool read_soft_reset(u8& value)
{
    if (HAL_API_I2C_Read(I2C_FBWC_REGISTERS, &value, FPGA_SOFT_RESET_REGISTER, 1) == 1)
        return true;
    sob_alert("FAILED: FPGA Soft Reset reg read failed during process to indicate soft reset to FPGA\n");
    return false;
}

void tell_flash_module()
{
    u8 value = 0;
    if (!read_soft_reset(value) && !read_soft_reset(value))
        return;
    value |= FPGA_SOFT_RESET;
    if (HAL_API_I2C_Write(I2C_FBWC_REGISTERS, &value, FPGA_SOFT_RESET_REGISTER, 1) == 1)
        UART_Print("FPGA Soft Reset register bit 0 has been set\n");
    else
        sob_alert("FAILED: FPGA Soft Reset register write to bit 0\n");
}

// One try to reset the battery's PIC; says what failed.
bool reset_battery_pic(u32 battery, u32 retry)
{
    u8 value = 0;
    const u32 handle = batteries[battery].handle;
    if (HAL_API_I2C_Read(handle, &value, BATTERY_PIC_CONTROL, 1) != 1) {
        sob_alert("FAILED: Battery %u PIC Read Failed on forcing PIC reset (retry=%u)\n", battery + 1, retry);
        return false;
    }
    value |= BATTERY_PIC_RESET;
    if (HAL_API_I2C_Write(handle, &value, BATTERY_PIC_CONTROL, 1) != 1) {
        sob_alert("FAILED: Battery %u PIC Write Failed on forcing PIC reset (retry=%u)\n", battery + 1, retry);
        return false;
    }
    UART_Print("Battery %u PIC reset\n", battery + 1);
    return true;
}

void reset_battery_pics()
{
    batt_status status{};
    HAL_API_Batt_GetStatus(BATTERY_PACKS, status);
    if (status.packs.installed_map == 0 || min_good_battery_count == 0)
        return;
    for (u32 battery = 0; battery < BATTERY_COUNT; battery++) {
        if (!reset_battery_pic(battery, 1))
            reset_battery_pic(battery, 2);
    }
}

// The backup power learns that the reset is meant, so that it does not take it for a loss of power.
void prepare_backup_power()
{
    const u32 kind = get_battery_type();
    if (kind == BATTERY_FLASH_BACKED) {
        if (fbwc_flash_data.backup_power_kind == FBWC_SUPER_CAPACITOR_MODULE &&
            HAL_API_GPIO_Read(GPIO_BATT_ENABLED) == 0)
            fbwcflsh_set_brn_bit();
        else if (fbwc_flash_data.backup_power_kind == FBWC_FLASH_MODULE)
            tell_flash_module();
    } else if (kind == BATTERY_PACKS && HAL_batt_status_broke != 0) {
        reset_battery_pics();
    }
}

void set_flash_in_progress(bool on)
{
    const section_guard guard;
    cache.component_flash_active = on;
    update_cache_status();
}

// The host's image in memory of the pool, or null when the host sent too little or the copy failed. The copy answers
// the status of its moves, 0 when all went well, and stops where the host's list ends.
u8* take_image(logical_request& request, u32 length)
{
    if (host_data_length(request) < length)
        return nullptr;
    auto* image = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_WAIT, length));
    vmk_Memset(image, 0, length);
    if (copy_from_host(request, image, length) != 0) {
        __mem_free(MEM_SHRAM, image);
        return nullptr;
    }
    return image;
}

u8 flash_backup_controller(logical_request& request, u32 length)
{
    if (!has_feature(FEATURE_CACHE_ADAPTER))
        return REQUEST_INVALID;
    u8* image = take_image(request, length);
    if (image == nullptr)
        return REQUEST_INVALID;
    RLOT_ADDR_FLASH_PIC_FW = image;
    RLOT_SIZE_FLASH_PIC_FW = length;
    const u8 in_bootloader = fbwcflsh_verify_pic_loaded_image() ? 0 : 1;
    u8 status = REQUEST_GOOD;
    if (fbwcflsh_validate_flash_fw(in_bootloader) == 0) {
        status = REQUEST_INVALID;
    } else {
        quiesce_other_host_requests(&request, true);
        background_suspend();
        set_flash_in_progress(true);
        if (fbwcflsh_program_pic(in_bootloader) != 0)
            status = REQUEST_FAILED;
        set_flash_in_progress(false);
        resume_activity();
    }
    RLOT_ADDR_FLASH_PIC_FW = nullptr;
    RLOT_SIZE_FLASH_PIC_FW = 0;
    __mem_free(MEM_SHRAM, image);
    return status;
}

u8 flash_carrier(logical_request& request, u32 length)
{
    const u32 drive = extract_drive_from_block(request);
    if (drive >= MAX_DRIVES || !drive_params[drive].drive_present)
        return REQUEST_INVALID;
    u8* image = take_image(request, length);
    if (image == nullptr)
        return REQUEST_INVALID;
    quiesce_other_host_requests(&request, true);
    background_suspend();
    const u8 status = online_vexcar_flash(drive, image) == 0 ? REQUEST_FAILED : REQUEST_GOOD;
    resume_activity();
    __mem_free(MEM_SHRAM, image);
    return status;
}

// The adapter pass-through's CDB: BMIC read or write, and the adapter in byte 11.
constexpr u8 PASSTHRU_ADAPTER_BYTE = 11;
constexpr u8 PASSTHRU_CDB_LENGTH = 16;

// The collect buffer's command block: the chunk length's high byte in byte 1, the chunk count in bytes 2 and 4, the
// chunk number in bytes 3 and 5.
constexpr u32 COLLECT_LENGTH_HIGH = 1;
constexpr u32 COLLECT_COUNT_HIGH = 2;
constexpr u32 COLLECT_NUMBER_HIGH = 3;
constexpr u32 COLLECT_COUNT_LOW = 4;
constexpr u32 COLLECT_NUMBER_LOW = 5;

// CollBufFlag
enum : u8 {
    COLLECT_FROM_POOL = 0x01,
    COLLECT_FROM_XRRAM = 0x02,
};

// The collect buffer: from its first chunk until it is freed.
u8* CollBuf;
u32 CollBufSize; // bytes; 0 for none
u8 CollBufFlag;
xrram_desc* CollBufDesc;

queue_type queue_type_of(u8 attribute)
{
    if (attribute == CISS_ATTRIBUTE_HEAD_OF_QUEUE)
        return Q_HEAD_OF_QUEUE;
    return attribute == CISS_ATTRIBUTE_ORDERED ? Q_ORDERED : Q_SIMPLE;
}

bool has_bit_bucket(const logical_request& request)
{
    for (u32 i = 0; i < request.sg_count; i++) {
        if (request.sg[i].address == SG_BIT_BUCKET)
            return true;
    }
    return false;
}

void describe_data(physical_request& request, const logical_request& logical)
{
    physical_transfer& transfer = request.transfer;
    transfer.host_sg_flags = SG_ALL_BUS_ADDRESSES;
    transfer.bytes_to_transfer = static_cast<u32>(sg_byte_count(logical));
    if (logical.sg_count > INLINE_SG_ELEMENTS || has_bit_bucket(logical)) {
        build_sg(request, SG_NO_FIRST_STRIP, SG_NO_STRIP, 0);
        return;
    }
    for (u32 i = 0; i < logical.sg_count; i++)
        transfer.sg[i] = logical.sg[i];
    transfer.sg_count = logical.sg_count;
}

void dump_cdb(const u8* cdb)
{
    for (u32 i = 0; i < SCSI_CDB_SIZE; i++)
        UART_Print("%02X ", cdb[i]);
    UART_Print("\n");
}

bool valid_collect_request(u32 length, u32 count, u32 number)
{
    if (length == 0 || count == 0 || number == 0 || number > count)
        return false;
    return CollBufSize == 0 || u64{CollBufSize} == u64{count} * length;
}

} // namespace

command_result bmic_reset_command(logical_request& request)
{
    reset_command_pending = 1;
    background_suspend();
    wait_for_quiet(request);
    logical_request_complete(request);

    local_nvram_contents.reset_flags |= RESET_FROM_HOST;
    save_local_nvram();
    prepare_backup_power();
    PAL_API_ShutdownAdapter(0);
    HAL_API_ResetController();
    // The firmware runs in the host and outlives the reset: it takes its adapter back and goes on, or the host's next
    // command would wait for ever on an adapter that was stopped.
    PAL_API_EnableAdapter(0);
    reset_command_pending = 0;
    background_resume();
    return COMMAND_PENDING;
}

command_result bmic_component_flash(logical_request& request)
{
    const u32 length = request.block_count;
    if (length == 0 || length > LARGEST_COMPONENT_IMAGE)
        return finish_command(request, REQUEST_INVALID);
    switch (request.cdb[COMPONENT_BYTE]) {
    case COMPONENT_BACKUP_CONTROLLER:
        return finish_command(request, flash_backup_controller(request, length));
    case COMPONENT_CARRIER:
        return finish_command(request, flash_carrier(request, length));
    default:
        return finish_command(request, REQUEST_INVALID);
    }
}

command_result bmic_pal_pass_thru(logical_request& request)
{
    const u8 adapter = request.cdb[PASSTHRU_ADAPTER_BYTE];
    const PALRoot* root = pal_root(adapter);
    if (root == nullptr || request.parent == nullptr)
        return finish_command(request, REQUEST_INVALID);
    const CommandList_struct& command = *request.parent->command;

    // A BMIC read gives the adapter nothing from the host; a write gives it data.
    const bool to_adapter = request.cdb[0] == SCSI_BMIC_DATA_OUT ||
                            (request.cdb[0] != SCSI_BMIC_DATA_IN && command.Type.direction != CISS_DIRECTION_NONE);
    request.physical_count = 1;
    physical_request& physical = new_physical_request(
        {.originator_code = ORIG_PASS_THROUGH, .logical = &request, .actual_drive = root->controller_device});
    physical.request_type = PHYSICAL_ADAPTER;
    physical.path = pal_device(root->controller_device).active_path;
    physical.transfer.flags = to_adapter ? TRANSFER_OUT : TRANSFER_IN;
    describe_data(physical, request);
    physical.timeout_value = command.Timeout != 0 ? u32{command.Timeout} : TIMEOUT_NEVER;
    vmk_Memcpy(physical.cdb, request.cdb, sizeof(physical.cdb));
    physical.cdb_length = PASSTHRU_CDB_LENGTH;
    physical.q_type = queue_type_of(command.Type.attribute);

    const section_guard guard;
    queue_elevator_request(physical);
    return COMMAND_PENDING;
}

command_result bmic_debug_set_diags_options(logical_request& request)
{
    u32 options = IoPathVars.diags_options;
    copy_from_host(request, &options, sizeof(options));
    IoPathVars.diags_options = options;
    return COMMAND_COMPLETE;
}

command_result bmic_debug_sense_diags_options(logical_request& request)
{
    const u32 options = IoPathVars.diags_options;
    copy_to_host(request, &options, sizeof(options));
    return COMMAND_COMPLETE;
}

command_result bmic_collect_buffer(logical_request& request)
{
    const u8* cdb = request.cdb;
    const u32 length = u32{cdb[COLLECT_LENGTH_HIGH]} << 16 | (request.block_count & 0xFFFF);
    const u32 count = u32{cdb[COLLECT_COUNT_HIGH]} << 8 | cdb[COLLECT_COUNT_LOW];
    const u32 number = u32{cdb[COLLECT_NUMBER_HIGH]} << 8 | cdb[COLLECT_NUMBER_LOW];
    if (!valid_collect_request(length, count, number)) {
        sob_alert("FAILED: Invalid collect buffer CDB\n");
        dump_cdb(cdb);
        return finish_command(request, REQUEST_INVALID);
    }
    if (CollBufSize == 0) {
        const u64 total = u64{count} * length;
        const u64 sectors = (total + SECTOR_SIZE - 1) / SECTOR_SIZE;
        if (sectors > XRRAM_Largest()) {
            UART_Print("FAILED: Allocating collect buffer\n");
            return finish_command(request, REQUEST_FAILED);
        }
        CollBuf = XRRAM_Alloc(static_cast<u32>(sectors), &CollBufDesc, 1);
        CollBufSize = static_cast<u32>(total);
        CollBufFlag = COLLECT_FROM_XRRAM;
    }
    const u32 offset = length * (number - 1);
    copy_from_host(request, CollBuf + offset, length);
    return COMMAND_COMPLETE;
}

command_result bmic_free_collected_buffer(logical_request& request)
{
    if (CollBufSize == 0)
        return finish_command(request, REQUEST_INVALID);
    if (CollBufFlag & COLLECT_FROM_POOL) {
        __mem_free(MEM_LPRAM, CollBuf);
    } else if (CollBufFlag & COLLECT_FROM_XRRAM) {
        XRRAM_Free(CollBufDesc);
    } else {
        sob_alert("FAILED: Freeing collect buffer\n");
        sob_alert("      addr=0x%08X, size=%u, flag=0x%02X\n", static_cast<u32>(reinterpret_cast<uintptr_t>(CollBuf)),
                  CollBufSize, CollBufFlag);
        return finish_command(request, REQUEST_FAILED);
    }
    CollBuf = nullptr;
    CollBufSize = 0;
    CollBufFlag = 0;
    CollBufDesc = nullptr;
    return COMMAND_COMPLETE;
}

int get_collect_buffer(void** buffer, u32* size)
{
    if (CollBufSize == 0) {
        *buffer = nullptr;
        *size = 0;
        return -1;
    }
    *buffer = CollBuf;
    *size = CollBufSize;
    return 0;
}
