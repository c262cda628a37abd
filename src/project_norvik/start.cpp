// Start-up: the firmware brought from nothing to seven tasks, and the second stage that PARSE runs before it takes
// commands.
//
// The application define runs in the host driver's probe thread before any task exists; what it cannot bear is a
// lockup, what it can bear is logged and start-up goes on. The second stage ends with "Start Up Complete"; discovery
// follows in PARSE.
#include "project_norvik/start.h"

#include "cache/host_path.h"
#include "cache/memory_manager.h"
#include "cache/module.h"
#include "ciss/transport.h"
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/heartbeat.h"
#include "core/hot_plug.h"
#include "core/scatter_gather.h"
#include "encl/enclosure.h"
#include "hal_norvik/bridge.h"
#include "hal_norvik/hal.h"
#include "hal_norvik/i2c.h"
#include "hal_norvik/ram.h"
#include "halapi/cache_memory.h"
#include "hw/board.h"
#include "hw/bootstrap.h"
#include "hw/nvram.h"
#include "log/lockup.h"
#include "log/log.h"
#include "log/serial_output.h"
#include "log/time_base.h"
#include "monitor/black_box.h"
#include "monitor/monitor.h"
#include "monitor/sampling.h"
#include "os/clock.h"
#include "os/date_time.h"
#include "os/feature_flags.h"
#include "os/section.h"
#include "os/task.h"
#include "os/timer.h"
#include "pal/api.h"
#include "pal/manager.h"
#include "parse/event.h"
#include "parse/recover.h"
#include "platform/string.h"
#include "project_norvik/diag_services.h"
#include "project_norvik/raidstack.h"
#include "raid/raid_api.h"
#include "resource/memory_pools.h"
#include "scsi/command_table.h"
#include "services/ocsd.h"
#include "services/sensors.h"
#include "services/services.h"
#include "tasks/task_table.h"
#include "util/rom_layout.h"
#include "util/version.h"

u8 bootblk_ver[4];
u8 powerup_nvram_flags;
u32 g_MPI_misc_ctrl;
u32 scsi_chip_count;

namespace {

constexpr char OPERATING_SYSTEM[] = "Linux";
constexpr u32 HEARTBEAT_TICKS = 100;
constexpr u32 CPLD_REVISION = 15;

// The management numerator and denominator, and the table size.
constexpr u8 MGMT_NUMERATOR = 7;
constexpr u8 MGMT_DENOMINATOR = 16;
constexpr u8 DEVICE_TABLE_SIZE = MAX_DRIVES;

// A region whose memory is backed or serves the write cache cannot hold the transfer buffer.
constexpr u32 UNUSABLE_TRANSFER_REGION = RAM_REGION_BACKED | RAM_REGION_WRITE_CACHE;

constexpr u32 BOOTSTRAP_PROBE_OFFSET = 256;
constexpr u32 BOOTSTRAP_PROBE_LENGTH = 8;
constexpr u8 BLADE_PHY_ENABLE_SAVED = 0x01; // of the local NVRAM's reset flags
constexpr u32 ALL_PHYS_ENABLED = 255;

os_timer heartbeat_timer;

void announce()
{
    version_init();
    init_bb_sob_data();
    print_copyright_and_versions();
    print_compilation_options();
    UART_Print("Operating System: %s\n", OPERATING_SYSTEM);
    UART_Print("Enter function raid_application_define()\n");
    sob_init();
    set_feature(FEATURE_FIRMWARE_DEFINED);
    ROM_layout_initialize();
}

// What the option ROM left at the start of the transfer buffer, if anything.
void take_option_rom_information(u8* transfer_buffer)
{
    optrom_passed_info = reinterpret_cast<optrom_info*>(transfer_buffer);
    if (optrom_passed_info->magic.get() == OPTROM_MAGIC) {
        if (optrom_passed_info->flags & OPTROM_CACHE_ADAPTER)
            set_feature(FEATURE_CACHE_ADAPTER);
    } else {
        vmk_Memset(transfer_buffer, 0, sizeof(optrom_info));
    }
}

// Region 0 becomes SHRAM and XRRAM; the others are the management processor's window and the OCSD table.
void take_memory_regions()
{
    u8 count = 0;
    ram_region_info region{};
    if (HAL_API_RAM_GetMemInfo(0, count, region) != 0 || count == 0 || (region.flags & UNUSABLE_TRANSFER_REGION)) {
        UART_Print("FAILED: HAL API Initialization no shared memory!\n");
        LOCKUP(LU_MEM_INVALID_CFG);
    }
    SHRAM_START = region.address;
    XRRAM_start = region.address + SHRAM_SIZE;
    XRRAM_SZ = region.size_kib * KIB - SHRAM_SIZE;
    take_option_rom_information(region.address);
    ps.shared_memory = nullptr;

    for (u8 index = 1; index < count; index++) {
        ram_region_info other{};
        if (HAL_API_RAM_GetMemInfo(index, count, other) != 0)
            continue;
        if (other.flags & RAM_REGION_MANAGEMENT)
            ps.shared_memory = other.address;
        if (other.flags & RAM_REGION_OCSD)
            ocsd_init(other.address, optrom_passed_info->ocsd_argument.get());
    }
}

void initialise_memory()
{
    if (const u32 result = MEM_Init(nullptr); result != 0) {
        UART_Print("FAILED: Memory Initialization (rtn =0x%08x)\n\n", result);
        LOCKUP(LU_MEM_INVALID_CFG);
    }
    UART_Print("PASSED: Memory Initialization\n\n");
}

void initialise_command_io()
{
    UART_Print("Initializing command I/O...\n");
    if (const u32 result = HAL_API_CISS_Init(); result != 0)
        UART_Print("FAILED: Command I/O initialization (rtn=0x%08X)\n", result);
    else
        UART_Print("PASSED: Command I/O initialization\n");
}

void take_date_and_time()
{
    os_calendar_time now{};
    if (OS_time_get_rtc(&now) != OS_SUCCESS)
        return;
    UART_Print("Passed getting RTC: Y/M/D= %04d/%02d/%02d. H/M/S=%02d:%02d:%02d\n", now.year, now.month, now.day,
               now.hour, now.minute, now.second);
    set_rtc(static_cast<u8>(now.year / 100), static_cast<u8>(now.year % 100), now.month, now.day, now.hour, now.minute,
            now.second);
}

void name_the_board()
{
    UART_Print("Board is ");
    const u32 board = GetPCISubsystemID();
    if (is_r100e(board))
        UART_Print("R100e     ");
    else if (is_r300e(board))
        UART_Print("R300e     ");
    UART_Print("Rev. %c\n", 'A' + asic_version);
}

void start_device_manager()
{
    PALMGR_init = {
        .mgmt_numerator = MGMT_NUMERATOR,
        .mgmt_denominator = MGMT_DENOMINATOR,
        .table_size = DEVICE_TABLE_SIZE,
        .max_direct_attached = static_cast<u8>(board_get_max_da_devices()),
        .adapter_count = static_cast<u8>(scsi_chip_count),
    };
    dual_domain_supported = false;
    PAL_MGR_Init(PALMGR_init);
}

void allocate_drive_params()
{
    UART_Print("num_drive_params_entries = %d drive params size = %d\n", MAX_DRIVES,
               static_cast<int>(MAX_DRIVES * sizeof(drive_parameters)));
    drive_params = mem_alloc_zeroed<drive_parameters>(MEM_LPRAM, MEM_NO_WAIT, MAX_DRIVES);
    if (drive_params == nullptr) {
        UART_Print("\n Cannot allocate enough memory for drive params !!!\n");
        LOCKUP(LU_NULL_PAL_PTR);
    }
}

// ---- The second stage ----

void start_adapters()
{
    for (u32 adapter = 0; adapter < scsi_chip_count; adapter++)
        PAL_API_Init(static_cast<u8>(adapter), g_PAL_params[adapter].register_base);

    PALRoot& first = *pal_root(0);
    if (first.kind == BACKEND_MPI)
        wwid_number = first.sas_address;
    UART_Print("PL Rev: %s\n", first.revision_text);
    DIAG_Init_after_PAL_Init();
}

void initialise_i2c()
{
    const u32 result = HAL_API_I2C_Init();
    I2C_Init();
    if (result != 0)
        UART_Print("FAILED: I2C Initialization (rtn=0x%08x)\n\n", result);
    else
        UART_Print("PASSED: I2C Initialization\n\n");
}

void initialise_xor_engine()
{
    if (const u32 result = XOR_Init_Norvik(false); result != 0)
        UART_Print("FAILED: DMAXOR Controller Initialization (rtn=0x%08x)\n\n", result);
    else
        UART_Print("PASSED: DMAXOR Initialization\n\n");
}

void preinitialise_cache()
{
    const u32 result = Cache_PreInit();
    if (result == 0)
        UART_Print("PASSED: Cache Controller Initialization\n\n");
    else if (result == DLU_STARTUP_DISABLED)
        UART_Print("DIAGS: Disable_Startup string found in cache!!!");
    else
        UART_Print("FAILED: Cache Controller Initialization (rtn=0x%08x)\n\n", result);
}

// A blade mezzanine board keeps its phys off unless its NVRAM holds a saved setting, which is used up here.
void choose_enabled_phys()
{
    PALRoot& first = *pal_root(0);
    if (!board_is_blade_mezz()) {
        first.phy_enable = ALL_PHYS_ENABLED;
        return;
    }
    if (local_nvram_contents.reset_flags & BLADE_PHY_ENABLE_SAVED) {
        first.phy_enable = local_nvram_contents.phy_enable_mask;
        local_nvram_contents.reset_flags &= ~BLADE_PHY_ENABLE_SAVED;
        I2C_WriteDevice(I2C_LOCAL_NVRAM, &local_nvram_contents);
    } else {
        first.phy_enable = 0;
    }
    UART_Print("phy_enable = 0x%02x\n", first.phy_enable);
}

} // namespace

void raid_application_define()
{
    announce();

    u32 adapter_count = 0;
    pal_params* params = nullptr;
    const u32 hal_result = HAL_API_Init(adapter_count, params);
    scsi_chip_count = adapter_count;

    take_memory_regions();
    board_api_init(GetPCISubsystemID());
    if (hal_result != 0)
        LOCKUP(HAL_SHIM_ASSERT_ERROR);
    UART_Print("PASSED: HAL API Initialization\n");

    initialise_memory();
    init_raid();
    services_init();
    board_init(getPlatformId());
    cmm_init();
    initialise_command_io();

    Timer_Init();
    OS_timer_create(&heartbeat_timer, MASTER_TIMER_NAME, heartbeat_task, nullptr, HEARTBEAT_TICKS);
    take_date_and_time();
    name_the_board();
    start_device_manager();
    allocate_drive_params();

    init_core();
    scsi_init();
    DIAG_Init(true);
    cache_hold_flush();
    Task_Init_Norvik();
    OS_int_global_enable();
}

void Init_Task()
{
    start_adapters();
    initialise_i2c();
    g_MPI_misc_ctrl = get_MPI_misc_ctrl();
    initialise_xor_engine();
    sg_init();
    board_set_marketing_restrictions(cache_module_size_MiB());
    preinitialise_cache();
    choose_enabled_phys();

    hot_plug_init();
    encl_init();
    init_event_notifier();
    error_handling_init();
    mon_perf_init();
    if (cache_board_present())
        cache_module_service_start();

    resume_task(IDLE_TASK);
    startup_complete = true;
    UART_Print("Start Up Complete\n");
}

u32 I2C_Init()
{
    u8 probe[BOOTSTRAP_PROBE_LENGTH];
    if (I2C_Read(I2C_BOOTSTRAP, probe, BOOTSTRAP_PROBE_OFFSET, sizeof(probe)) < sizeof(probe))
        UART_Print("I2C_Init: Bootstrap NVRAM not accessible!!!\n");
    if (I2C_ReadDevice(I2C_LOCAL_NVRAM, &local_nvram_contents) != NVRAM_SIZE_LOCAL_USABLE)
        UART_Print("I2C_Init: Local NVRAM not accessible!!!\n");
    i2c_init_complete = true;
    powerup_nvram_flags = local_nvram_contents.nvram_flags;
    return 0;
}

u32 cache_module_service_start()
{
    cache_module_init(0);
    board_start();
    sensor_start();
    return ocsd_initiate_sampling();
}

const char* get_operating_system()
{
    return OPERATING_SYSTEM;
}

u32 cpld_revision()
{
    return CPLD_REVISION;
}

u32 unit_test_register()
{
    return 0;
}

void perform_power_action(u32 /*action*/) {}
