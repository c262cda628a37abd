#include "hal_norvik/ram.h"

#include "hal_norvik/i2c.h"
#include "hal_norvik/tarrock.h"
#include "halapi/ecc.h"
#include "log/log.h"
#include "os/address.h"
#include "os/clock.h"
#include "os/kernel_log.h"
#include "os/platform_resources.h"
#include "util/bits.h"

optrom_info* optrom_passed_info;
bool log_ecc_error;
u64 fbwc_backup_size;

namespace {

constexpr u16 HOST_MEMORY_WIDTH = 64;
constexpr u16 CACHE_MEMORY_WIDTH = 32;
constexpr u16 CACHE_MEMORY_RATE = 800;
constexpr u32 CACHE_MEMORY_FLAGS = RAM_REGION_BACKED | RAM_REGION_WRITE_CACHE;

// What the option ROM handed over at this power-up.
u32 flsh_stat;
u32 flsh_rtime;

u32 read_tarrock(u32 offset)
{
    const u8* at = tarrock_register(offset);
    return at != nullptr ? OS_ReadRegisterUlong(at) : 0;
}

void write_tarrock(u32 offset, u32 value)
{
    if (u8* at = tarrock_register(offset))
        OS_WriteRegisterUlong(at, value);
}

void write_tarrock_64(u32 offset, u64 value)
{
    write_tarrock(offset, static_cast<u32>(value));
    write_tarrock(offset + 4, static_cast<u32>(value >> 32));
}

bool has_memory_controller()
{
    return tarrock_reg[TARROCK_MEMORY_CONTROLLER] != nullptr;
}

u32 controller_state()
{
    return (read_tarrock(MC_CONTROLLER_STATE) & MC_STATE_MASK) >> MC_STATE_SHIFT;
}

ram_region_info describe(const memory_region& region, u32 flags)
{
    return {.address = static_cast<u8*>(region.vaddr),
            .size_kib = region.size / KIB,
            .flags = flags,
            .width = HOST_MEMORY_WIDTH};
}

ram_region_info describe_host_region(u8 index)
{
    const memory_region& region = raid_resource_inf.regions[index];
    if (index == RAM_TRANSFER_BUFFER_REGION)
        return describe(region, 0);
    if (region.kind == REGION_MANAGEMENT_WINDOW)
        return describe(region, RAM_REGION_MANAGEMENT);
    if (region.kind == REGION_OCSD_TABLE)
        return describe(region, RAM_REGION_OCSD);
    if (index != RAM_READ_CACHE_REGION)
        return {};

    ram_region_info info = describe(region, 0);
    info.physical_address = region.paddr;
    return info;
}

// Only the whole 512 MiB that the adapter carries is offered as cache memory; a mapping that failed offers nothing.
ram_region_info describe_cache_memory()
{
    const cache_adapter_resources& adapter = raid_resource_inf.cache_adapter;
    if (optrom_passed_info == nullptr || optrom_passed_info->cache_mem_size != CACHE_MEMORY_SIZE ||
        adapter.mem_vaddr == nullptr)
        return {};
    const u32 size = optrom_passed_info->cache_mem_size;
    DEBUG_ASSERT_AS(size == adapter.mem_size,
                    "optrom_passed_info->cache_mem_size == raid_resource_inf.cache_adapter.mem_size");
    return {.address = static_cast<u8*>(adapter.mem_vaddr),
            .size_kib = size / KIB,
            .flags = CACHE_MEMORY_FLAGS,
            .width = CACHE_MEMORY_WIDTH,
            .rate = CACHE_MEMORY_RATE,
            .physical_address = adapter.mem_paddr,
            .mapped_length = min(adapter.map_size, CACHE_MEMORY_MAPPED)};
}

struct latched_status {
    u32 offset;
    const char* line;
};

constexpr latched_status LATCHED_ERRORS[] = {
    {TOP_UNCORRECTABLE_STATUS, "Tarrock PC top_uncorr_error_status=0x%08x\n"},
    {TOP_CORRECTABLE_STATUS, "Tarrock PC top_corr_error_status  =0x%08x\n"},
    {HOST_INTERRUPT_STATUS, "Tarrock PC host_int_status_lo     =0x%08x\n"},
    {MC_UNCORRECTABLE_STATUS, "Tarrock MC uc_err_stat_lo         =0x%08x\n"},
    {MC_CORRECTABLE_STATUS, "Tarrock MC corr_err_stat_lo       =0x%08x\n"},
    {MC_HWA_STATUS_LOWER, "Tarrock MC hwa_stat_lo            =0x%08x\n"},
    {MC_HWA_STATUS_UPPER, "Tarrock MC hwa_stat_hi            =0x%08x\n"},
    {DMA_UNCORRECTABLE_STATUS, "Tarrock DMA uc_err_stat_lo        =0x%08x\n"},
    {DMA_CORRECTABLE_STATUS, "Tarrock DMA corr_err_stat_lo      =0x%08x\n"},
    {DMA_HWA_STATUS, "Tarrock DMA hwa_stat_lo          =0x%08x\n"},
    {FLASH_LATCHED_UNCORRECTABLE, "Tarrock Flash uc_err_stat_lo      =0x%08x\n"},
    {FLASH_LATCHED_CORRECTABLE, "Tarrock Flash corr_err_stat_lo    =0x%08x\n"},
    {PCIE_UNCORRECTABLE_STATUS, "Tarrock PCI unc_err_status        =0x%08x\n"},
    {PCIE_CORRECTABLE_STATUS, "Tarrock PCI corr_err_status       =0x%08x\n"},
};

struct register_value {
    u32 offset;
    u32 value;
};

// The controller's set-up, in the order the controller wants it.
constexpr register_value CONTROLLER_SCRIPT[] = {
    {0x2408, 0xFE008000}, {0x240C, 0x07770007}, {0x2410, 0x1FE00000}, {0x2414, 0x07000000},
    {0x2600, 0x13D1E4F5}, {0x2604, 0x60114500}, {0x2608, 0xFA445766}, {0x2610, 0x08020005},
    {0x2614, 0x01A800CE}, {0x2628, 0x00000C85}, {0x2668, 0x00000408}, {0x2670, 0},
    {0x2660, 3},          {0x2658, 0x520},      {0x2650, 3},          {0x2800, 0xFFCF},
};

constexpr register_value ECC_SCRIPT[] = {{0x2658, 0x510}, {0x2618, 0x800F0186}, {0x262C, 0x800}};

constexpr u32 CONTROLLER_WAIT_TICKS = 100;
constexpr u32 ECC_INIT_WAIT_TICKS = 1000;
constexpr u64 ECC_INIT_END = CACHE_MEMORY_SIZE - 0x20;

// Polls once a tick; returns the ticks waited, or `ticks` + 1 when the condition never held.
template <typename Condition>
u32 poll_ticks(u32 ticks, Condition condition)
{
    for (u32 waited = 0; waited < ticks; waited++) {
        if (condition())
            return waited;
        OS_sleep(1);
    }
    return condition() ? ticks : ticks + 1;
}

void write_script(const register_value* script, u32 count)
{
    for (u32 i = 0; i < count; i++)
        write_tarrock(script[i].offset, script[i].value);
}

u32 scratch_revision()
{
    return read_tarrock(TOP_SCRATCH_REVISION);
}

constexpr u32 SCRATCH_OPTION_ROM_TUNED = 0xC0;

// The severity, status bit and register triple of each ECC error the controller reports.
struct ecc_source {
    u32 bit;
    u32 severity;
    u32 triple;
};

constexpr ecc_source UNCORRECTABLE_SOURCES[] = {
    {MC_READ_UNCORRECTABLE_ERROR, ECC_READ_UNCORRECTABLE, MC_READ_UNCORRECTABLE},
    {MC_WRITE_UNCORRECTABLE_ERROR, ECC_WRITE_UNCORRECTABLE, MC_WRITE_UNCORRECTABLE},
    {MC_WRITE_PARTIAL_UNCORRECTABLE_ERROR, ECC_WRITE_PARTIAL_UNCORRECTABLE, MC_WRITE_PARTIAL_UNCORRECTABLE},
};

constexpr ecc_source CORRECTABLE_SOURCES[] = {
    {MC_READ_CORRECTABLE_ERROR, ECC_READ_CORRECTABLE, MC_READ_CORRECTABLE},
    {MC_WRITE_CORRECTABLE_ERROR, ECC_WRITE_CORRECTABLE, MC_WRITE_CORRECTABLE},
    {MC_WRITE_PARTIAL_CORRECTABLE_ERROR, ECC_WRITE_PARTIAL_CORRECTABLE, MC_WRITE_PARTIAL_CORRECTABLE},
};

void report_sources(u32 status, const ecc_source* sources, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        if (status & sources[i].bit)
            HAL_CO_RAM_ECC_Error(sources[i].severity, {.address = read_tarrock(sources[i].triple)});
    }
}

} // namespace

u32 HAL_API_RAM_GetMemInfo(u8 index, u8& count, ram_region_info& info)
{
    const u8 host_regions = raid_resource_inf.region_count;
    count = host_regions + (raid_resource_inf.cache_adapter.mem_size != 0 ? 1 : 0);
    info = {};
    if (index >= count)
        return 1;
    info = index < host_regions ? describe_host_region(index) : describe_cache_memory();
    return 0;
}

void clear_Tarrock_errors()
{
    for (const latched_status& latched : LATCHED_ERRORS) {
        const u32 value = read_tarrock(latched.offset);
        if (value == 0)
            continue;
        UART_Print(latched.line, value);
        write_tarrock(latched.offset, value);
    }
}

u32 HAL_API_RAM_Init()
{
    if (!has_memory_controller())
        return RAM_NO_MODULE;
    flsh_stat = 0;
    flsh_rtime = 0;
    (void)scratch_revision();

    u8 spd[I2C_SMALL_EEPROM_SIZE];
    if (HAL_API_I2C_Read(I2C_SPD, spd, 0, sizeof(spd)) < sizeof(spd)) {
        UART_Print("HAL_API_RAM_Init: IO Cache module is not detected.\n");
        return RAM_NO_MODULE;
    }
    if (optrom_passed_info != nullptr) {
        flsh_stat = optrom_passed_info->flash_status;
        flsh_rtime = optrom_passed_info->restore_time;
    }
    clear_Tarrock_errors();
    return init_tarrock_mem_ctlr();
}

u32 init_tarrock_mem_ctlr()
{
    const u32 revision = scratch_revision();
    UART_Print("Tarrock Scratch Revision=0x%x\n", revision);
    UART_Print("Tarrock MC init...   ");
    if (!has_memory_controller()) {
        UART_Print("Tarrock mem_ctlr register has not been initialized!\n");
        return 1;
    }
    if ((revision & TOP_SCRATCH_SETUP_BYTE) != TOP_SCRATCH_FIRMWARE_SETS_UP_MEMORY) {
        if (controller_state() != MC_STATE_DONE)
            UART_Print("MC not in Done state. State= 0x%x. OROM tuned=0x%x\n", read_tarrock(MC_CONTROLLER_STATE),
                       (revision & SCRATCH_OPTION_ROM_TUNED) >> 6);
        else
            UART_Print("Done\n");
        return 0;
    }
    // A controller that is already up may hold memory restored from flash: it is left as it is.
    if (controller_state() == MC_STATE_DONE) {
        UART_Print("Done\n");
        return 0;
    }
    write_script(CONTROLLER_SCRIPT, count_of(CONTROLLER_SCRIPT));
    if (poll_ticks(CONTROLLER_WAIT_TICKS, [] { return controller_state() == MC_STATE_DONE; }) > CONTROLLER_WAIT_TICKS)
        UART_Print("Mem Ctlr init failed\n");

    write_script(ECC_SCRIPT, count_of(ECC_SCRIPT));
    write_tarrock_64(MC_ECC_INIT_START_ADDRESS, 0);
    write_tarrock_64(MC_ECC_INIT_END_ADDRESS, ECC_INIT_END);
    const u32 control = read_tarrock(MC_ECC_INIT_CONTROL);
    write_tarrock(MC_ECC_INIT_CONTROL, (control & ~u32{0xFF}) | MC_ECC_INIT_START);
    const u32 waited =
        poll_ticks(ECC_INIT_WAIT_TICKS, [] { return (read_tarrock(MC_ECC_INIT_CONTROL) & MC_ECC_INIT_DONE) != 0; });
    if (waited <= ECC_INIT_WAIT_TICKS)
        UART_Print("MITE ECC init passed: elapsed ticks=%d\n", waited);
    else
        UART_Print("MITE ECC init failed\n");
    UART_Print("Done\n");
    return 0;
}

void HAL_RAM_MCInterrupt(u8 /*vector*/, u32 status)
{
    if (status & HOST_INTERRUPT_MC_UNCORRECTABLE) {
        const u32 errors = read_tarrock(MC_UNCORRECTABLE_STATUS);
        report_sources(errors, UNCORRECTABLE_SOURCES, count_of(UNCORRECTABLE_SOURCES));
        if (errors & MC_HARDWARE_ASSERT) {
            dump_hwa_status(tarrock_reg[TARROCK_MEMORY_CONTROLLER]);
            LOCKUP(HAL_UNCORRECTABLE_ECC_ERROR);
        }
        write_tarrock(MC_UNCORRECTABLE_STATUS, errors);
    }
    if (status & HOST_INTERRUPT_MC_CORRECTABLE) {
        const u32 errors = read_tarrock(MC_CORRECTABLE_STATUS);
        report_sources(errors, CORRECTABLE_SOURCES, count_of(CORRECTABLE_SOURCES));
        write_tarrock(MC_CORRECTABLE_STATUS, errors);
    }
}

u32 HAL_API_RAM_ECC_Corrupt()
{
    return 0;
}

u32 HAL_API_RAM_Move()
{
    return 0;
}

u32 HAL_API_FBWC_Flash_GetStatus(fbwc_flash_status& status)
{
    if (tarrock_reg[TARROCK_TOP] == nullptr)
        return 1;
    const u32 activity = read_tarrock(TOP_FLASH_BACKUP_STATUS);
    status = {.fbwc_status = flsh_stat,
              .restore_time = flsh_rtime,
              .erase_status = FLASH_ERASE_RUNNING,
              .backup_status = static_cast<u8>((activity & FLASH_BACKUP_RUNNING) != 0 ? 1 : 0),
              .restore_status = static_cast<u8>((activity & FLASH_RESTORE_RUNNING) != 0 ? 1 : 0)};
    return 0;
}

u32 HAL_API_FBWC_Flash_SetCacheRegionForBackup(u32 offset, u32 end_mib)
{
    if (offset != 0) {
        UART_Print("HAL_API_FBWC_Flash_SetCacheRegionForBackup: offset 0x%x is not supported\n", offset);
        return 1;
    }
    if (end_mib % 2 != 0) {
        UART_Print("HAL_API_FBWC_Flash_SetCacheRegionForBackup: end address 0x%x is not on a quad block boundary "
                   "(2MB)\n",
                   end_mib);
        return 1;
    }
    fbwc_backup_size = u64{end_mib} * MIB;
    return 0;
}

u32 HAL_API_FBWC_Flash_EnablePreservation()
{
    UART_Print("HAL_API_FBWC_Flash_EnablePreservation: Unsupported function.\n");
    return 0;
}

u32 HAL_API_FBWC_Flash_StartErase(u32)
{
    return 0;
}

void HAL_API_FBWC_Flash_PIC_InterruptControl(u32) {}
