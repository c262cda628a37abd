// The diagnostics' table of firmware services. A slot is a pointer-wide word; the diagnostics know which is which.
#include "project_norvik/diag_services.h"

#include "core/drive_params.h"
#include "core/host_copy.h"
#include "core/internal_command.h"
#include "diag/diagnostics.h"
#include "encl/enclosure.h"
#include "encl/leds.h"
#include "hal_norvik/bridge.h"
#include "hal_norvik/dma.h"
#include "hal_norvik/gpio.h"
#include "hal_norvik/hal.h"
#include "hal_norvik/i2c.h"
#include "hal_norvik/timer.h"
#include "halapi/cache_memory.h"
#include "halapi/xor.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/mailbox.h"
#include "os/section.h"
#include "os/task.h"
#include "pal/api.h"
#include "pal/manager.h"
#include "parse/sense.h"
#include "project_norvik/start.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"

// Keeps a table of 64-bit words, holding function addresses, record addresses and plain values,
// and passes it to the diagnostics' entry point with every pass-through request. DIAG_Init(true)
// fills the table at start-up and sets DiagMain; DIAG_Init_after_PAL_Init then adds the words that
// come from the first adapter's root. The request handler refills the table before it calls
// through DiagMain, so it depends on the start-up call having run. Slots that nothing here writes
// stay 0 from static initialisation.
u64 DiagPtrs[DIAG_SERVICE_COUNT];
// Null until DIAG_Init runs with `announce` set; a refill without it leaves the pointer as it was.
command_result (*DiagMain)(logical_request& request, const u64* services);

namespace {

// Where the diagnostics would be loaded on a controller that downloads them.
constexpr u32 DIAG_DOWNLOAD_ADDRESS = 0x827E8000;

// The diagnostics index the same array, so an existing slot must keep its number. Gaps such as 6
// to 9, 35 and 36 are words that stay 0. The highest slot, 66, is the last index of the 67-word
// table, so a slot above it needs a larger DIAG_SERVICE_COUNT.
enum diag_slot : u32 {
    SLOT_SIMPLE_MOVE = 0,
    SLOT_MULTICAST_MOVE = 1,
    SLOT_PATTERN_FILL = 2,
    SLOT_PATTERN_CHECK = 3,
    SLOT_ZERO_FILL = 4,
    SLOT_ZERO_CHECK = 5,
    SLOT_I2C_DEVICE_PARAMS = 10,
    SLOT_I2C_READ = 11,
    SLOT_I2C_WRITE = 12,
    SLOT_LEDS_WRITE = 16,
    SLOT_GPIO_READ = 17,
    SLOT_LP_TIMER = 19,
    SLOT_ASIC_VERSION = 21,
    SLOT_INTERRUPT_STATUS = 22,
    SLOT_MEM_INIT = 24,
    SLOT_MEM_ALLOC = 25,
    SLOT_MEM_FREE = 26,
    SLOT_MEM_INFO = 27,
    SLOT_MEM_AVAIL = 28,
    SLOT_MEM_LARGEST = 29,
    SLOT_MEM_MOVE = 30,
    SLOT_HOST_COPY = 31,
    SLOT_HOST_MULTICAST = 32,
    SLOT_PRINT = 33,
    SLOT_INTERRUPT_CONTROL = 34,
    SLOT_BUILD_SENSE = 37,
    SLOT_MEMORY_MODULE = 38,
    SLOT_CACHE_RAM_START = 39,
    SLOT_CACHE_RAM_SIZE = 40,
    SLOT_CACHE_META_START = 41,
    SLOT_CHIP_COUNT = 42,
    SLOT_CPLD_REVISION = 43,
    SLOT_SGPIO_REQUEST = 44,
    SLOT_SLEEP = 45,
    SLOT_INTERNAL_COMMAND = 46,
    SLOT_LOCKUP = 47,
    SLOT_XRRAM_ALLOC = 48,
    SLOT_XRRAM_FREE = 49,
    SLOT_QUEUE_CREATE = 52,
    SLOT_THREAD_CREATE = 53,
    SLOT_VALIDATE_AUTHENTICATION = 54,
    SLOT_WRITE_AUTHENTICATION = 55,
    SLOT_DEVICE_MANAGER = 56,
    SLOT_DRIVE_PARAMS = 57,
    SLOT_ENCLOSURES = 58,
    SLOT_WWID = 60,
    SLOT_ALLOC_PHYSICAL = 61,
    SLOT_FREE_PHYSICAL = 62,
    SLOT_ADAPTER = 63,
    SLOT_BRIDGE_INFO = 66,
};

// Takes functions, arrays and objects alike, because functions and arrays decay to pointers when
// passed. A null pointer becomes 0, which reads as a service not offered.
template <typename Target>
u64 word(Target* target)
{
    return reinterpret_cast<uintptr_t>(target);
}

// Leaves the two authentication slots untouched, so a refill keeps what DIAG_Init_after_PAL_Init
// stored there.
void fill_services()
{
    u64* slot = DiagPtrs;
    slot[SLOT_SIMPLE_MOVE] = word(HAL_API_DMA_SimpleMove);
    slot[SLOT_MULTICAST_MOVE] = word(HAL_API_DMA_MulticastMove);
    slot[SLOT_PATTERN_FILL] = word(HAL_API_DMA_PatternFill);
    slot[SLOT_PATTERN_CHECK] = word(HAL_API_DMA_PatternCheck);
    slot[SLOT_ZERO_FILL] = word(XOR_ZeroFill);
    slot[SLOT_ZERO_CHECK] = word(XOR_ZeroCheck);
    slot[SLOT_I2C_DEVICE_PARAMS] = word(HAL_API_I2C_GetDeviceParams);
    slot[SLOT_I2C_READ] = word(HAL_API_I2C_Read);
    slot[SLOT_I2C_WRITE] = word(HAL_API_I2C_Write);
    slot[SLOT_LEDS_WRITE] = word(HAL_API_LEDs_Write);
    slot[SLOT_GPIO_READ] = word(HAL_API_GPIO_Read);
    slot[SLOT_LP_TIMER] = word(HAL_API_Timer_ReadLPTimer);
    // A plain value, not an address: the diagnostics see it as it stood at the last fill. The
    // memory module, cache RAM, chip count and CPLD words below are such copies too.
    slot[SLOT_ASIC_VERSION] = asic_version;
    slot[SLOT_INTERRUPT_STATUS] = word(OS_interrupt_status_get);
    slot[SLOT_MEM_INIT] = word(MEM_Init);
    slot[SLOT_MEM_ALLOC] = word(__mem_alloc);
    slot[SLOT_MEM_FREE] = word(__mem_free);
    slot[SLOT_MEM_INFO] = word(MEM_Info);
    slot[SLOT_MEM_AVAIL] = word(MEM_Avail);
    slot[SLOT_MEM_LARGEST] = word(MEM_Largest);
    slot[SLOT_MEM_MOVE] = word(MEM_Move);
    slot[SLOT_HOST_COPY] = word(MEM_SGHostCopy);
    slot[SLOT_HOST_MULTICAST] = word(MEM_SGHostMulticast);
    slot[SLOT_PRINT] = word(UART_Print);
    slot[SLOT_INTERRUPT_CONTROL] = word(OS_interrupt_control);
    slot[SLOT_BUILD_SENSE] = word(build_sense_data);
    slot[SLOT_MEMORY_MODULE] = memory_module;
    slot[SLOT_CACHE_RAM_START] = wcxc_ram_start;
    slot[SLOT_CACHE_RAM_SIZE] = wcxc_ram_size;
    slot[SLOT_CACHE_META_START] = word(cache_meta_start);
    slot[SLOT_CHIP_COUNT] = scsi_chip_count;
    slot[SLOT_CPLD_REVISION] = cpld_revision();
    slot[SLOT_SGPIO_REQUEST] = word(sendsgpio_virtualsmp_request);
    slot[SLOT_SLEEP] = word(OS_sleep);
    slot[SLOT_INTERNAL_COMMAND] = word(internal_command);
    slot[SLOT_LOCKUP] = word(HAL_CO_LockUp);
    slot[SLOT_XRRAM_ALLOC] = word(XRRAM_Alloc);
    slot[SLOT_XRRAM_FREE] = word(XRRAM_Free);
    slot[SLOT_QUEUE_CREATE] = word(OS_queue_create);
    slot[SLOT_THREAD_CREATE] = word(OS_thread_create);
    slot[SLOT_DEVICE_MANAGER] = word(&PALMGR);
    slot[SLOT_DRIVE_PARAMS] = word(drive_params);
    slot[SLOT_ENCLOSURES] = word(&sas_enclosure);
    slot[SLOT_WWID] = word(&wwid_number);
    slot[SLOT_ALLOC_PHYSICAL] = word(alloc_physical_request);
    slot[SLOT_FREE_PHYSICAL] = word(free_physical_request);
    // Takes whatever root exists at this moment; DIAG_Init_after_PAL_Init writes the slot again
    // once the adapter is set up.
    slot[SLOT_ADAPTER] = word(pal_root(0));
    slot[SLOT_BRIDGE_INFO] = word(HAL_API_Bridge_GetInfo);
}

} // namespace

void DIAG_Init(bool announce)
{
    UART_Print("DIAG_Init: starting\n");
    fill_services();
    // A refill for a request ends here, without the start-up messages and without touching
    // DiagMain.
    if (!announce)
        return;
    UART_Print("\nDiagnostic Pointers Initialized\n");
    UART_Print("Diagnostic download address = 0x%08lx\n", static_cast<unsigned long>(DIAG_DOWNLOAD_ADDRESS));
    UART_Print("Diag_Init: setting diag_main pointer\n");
    DiagMain = diag_main;
}

void DIAG_Init_after_PAL_Init()
{
    // Without a first adapter the authentication slots stay 0.
    const PALRoot* first = pal_root(0);
    if (first == nullptr)
        return;
    DiagPtrs[SLOT_VALIDATE_AUTHENTICATION] = word(first->ops.ValidateAuthenticationData);
    DiagPtrs[SLOT_WRITE_AUTHENTICATION] = word(first->ops.WriteAuthenticationData);
    DiagPtrs[SLOT_ADAPTER] = word(first);
}

command_result bmic_diags_pass_thru_special(logical_request& request)
{
    // Brings the words that are copied by value up to date before the diagnostics read them.
    DIAG_Init(false);
    return DiagMain(request, DiagPtrs);
}
