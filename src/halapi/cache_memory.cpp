/*
 * Brings up the cache memory, at start and again on re-initialization. XOR_Init_Norvik finds the
 * memory regions, starts the DMA engine, the memory controller and the backup power, tests access,
 * and then decides whether memory kept through a power loss is taken over. The steps pass their
 * findings on through the globals below, so their order matters. Their status codes are OR-ed
 * together: a non-zero result says that something failed, not which step.
 */
#include "halapi/cache_memory.h"

#include "cache/cache.h"
#include "cache/flash_backup.h"
#include "diag/diagnostics.h"
#include "hal_norvik/battery.h"
#include "hal_norvik/dma.h"
#include "hal_norvik/dma_engine.h"
#include "hal_norvik/ram.h"
#include "log/log.h"
#include "os/feature_flags.h"
#include "os/kernel_log.h"
#include "platform/string.h"
#include "resource/hal_status.h"
#include "resource/memory_pools.h"
#include "util/bits.h"

bus_address wcxc_ram_start;
// 0 means that no write cache is usable; init_cache_ram and test_engine set it back to 0 when the
// memory fails.
u32 wcxc_ram_size;
u8* cache_meta_start;
u32 cache_meta_size;
u8* rc_ram_start;
bus_address rc_ram_phys_start;
u32 rc_ram_size;
memory_module_kind memory_module = MEMORY_MODULE_PLAIN;
bool unsupported_cache_module;
bool batt_status_broke;
bool batt_bit_stuck;
bool batteries_were_left_on;
unlocked<bool> batteries_enabled;
char* cache_name;
u32 wcxc_xor_address;
u8 xor_multiplier_shift;
u32 xor_multiplier_shift_mask;

namespace {

constexpr char cache_name_array[] = "This is the signature for a cache board!";
// The size leaves out the terminating NUL, so the signature copied to cache_name is 40 characters
// and not a C string.
static_assert(sizeof(cache_name_array) == CACHE_NAME_SIZE + 1);

// The adapter's write-cache memory; a lower-numbered region wins over a higher one.
void find_write_cache()
{
    u8 count = 0;
    ram_region_info region;
    // This first call is made for the count alone.
    HAL_API_RAM_GetMemInfo(0, count, region);
    // Walks downwards so that the lowest index writes the globals last: with three regions the
    // order is 2, 1, 0. Testing before the decrement ends the loop at 0 without wrapping the
    // unsigned index.
    for (u32 index = count; index-- > 0;) {
        if (HAL_API_RAM_GetMemInfo(static_cast<u8>(index), count, region) != 0 ||
            (region.flags & RAM_REGION_WRITE_CACHE) == 0)
            continue;
        cache_meta_start = region.address;
        cache_meta_size = region.size_kib * KIB;
        wcxc_ram_start = region.physical_address;
        wcxc_ram_size = region.size_kib * KIB;
        DEBUG_ASSERT_IN(has_feature(fWriteCacheSupported), "sw_raid_feature_flags.flag.fWriteCacheSupported == TRUE",
                        "halapi/xor");
        set_feature(FEATURE_WRITE_CACHE_DETECTED);
        set_feature(fWriteCacheSupported);
        if (region.flags & RAM_REGION_BACKED)
            memory_module = MEMORY_MODULE_BACKED;
    }
}

// Without a write cache the read cache also holds the cache's metadata.
void find_read_cache()
{
    u8 count = 0;
    ram_region_info region;
    // The region is refused if it belongs to the write cache or carries the management or OCSD
    // flag; a flags value of 0x10, for instance, leaves the read cache unset.
    if (HAL_API_RAM_GetMemInfo(RAM_READ_CACHE_REGION, count, region) != 0 || region.size_kib == 0 ||
        (region.flags & (RAM_REGION_WRITE_CACHE | RAM_REGION_MANAGEMENT | RAM_REGION_OCSD)) != 0)
        return;
    rc_ram_start = region.address;
    rc_ram_size = region.size_kib * KIB;
    rc_ram_phys_start = region.physical_address;
    if (wcxc_ram_size == 0) {
        cache_meta_start = rc_ram_start;
        cache_meta_size = rc_ram_size;
    }
}

u32 init_cache_ram()
{
    const u32 status = HAL_API_RAM_Init();
    if (status == RAM_READY) {
        UART_Print("PASSED: HAL_API_RAM_Init\n");
        return status;
    }
    wcxc_ram_size = 0;
    UART_Print("FAILED: HAL_API_RAM_Init  status=0x%x.\n", status);
    if (status == RAM_UNSUPPORTED_MODULE)
        unsupported_cache_module = true;
    return status;
}

// Which backup power protects the memory, and whether it kept the memory through the last loss of power.
u32 init_backup_power(u32& presence)
{
    // The battery bit is read before the backup power is initialized; if it is already set it is
    // taken as stuck, until a detected module below withdraws that.
    if (gpio_get_battery_status() != 0)
        batt_bit_stuck = true;
    u32 restore_seen = 0;
    u8 size_supported = 0;
    u32 result = HAL_API_Batt_Init(presence, restore_seen, size_supported);
    batteries_were_left_on = restore_seen != 0;
    min_good_battery_count = size_supported;
    // Zeroed so that battery_count is not raised when no supported size was reported and the
    // status was never fetched.
    batt_status status{};
    if (size_supported) {
        if (result != 0)
            batt_status_broke = true;
        result |= HAL_API_Batt_GetStatus(presence, status);
    }
    if (presence == BATT_MODULE_DETECTED) {
        batt_bit_stuck = false;
        if (status.safe_for_caching != 0)
            battery_count++;
    } else {
        UART_Print("XOR_Init: Error -- Battery type is not supported.\n");
    }
    return result;
}

// The memory was kept through the loss of power: it is the cache's only while it still carries the cache's signature.
void take_over_kept_memory()
{
    if (check_cache_id() || diag_data_retention_testing()) {
        batteries_enabled = true;
        UART_Print("XOR_Init: Super-Cap was ON!\n");
        return;
    }
    if (diag_data_retention_discarded())
        return;
    // Brown-out is tested first, so if both bits are set only the failed backup is recorded.
    if (fbwc_flash_data.restore_kind & FBWC_RESTORE_BROWN_OUT) {
        fbwc_flash_data.backup_failed = 1;
        sob_alert("FAILED: XOR_Init: Brownout- cache signature check failure\n");
    } else if (fbwc_flash_data.restore_kind & FBWC_RESTORE_FROM_FLASH) {
        fbwc_flash_data.restore_failed = 1;
        sob_alert("FAILED: XOR_Init: Restore- cache signature check failure\n");
    }
}

// Each 64-bit word is filled with its own DMA address, so the third word holds the base plus 16.
// All words are written before the first is read, which exposes places that alias each other; one
// constant pattern would not. The pointer is volatile so that the compiler cannot drop the reads.
bool host_access_test(void* place, u32 length)
{
    volatile u64* words = static_cast<u64*>(place);
    const u32 count = length / sizeof(u64);
    for (u32 i = 0; i < count; i++)
        words[i] = dma_address(place) + i * sizeof(u64);
    for (u32 i = 0; i < count; i++) {
        const u64 expected = dma_address(place) + i * sizeof(u64);
        if (const u64 value = words[i]; value != expected) {
            UART_Print("Cache Mem Host Access Test Failed: 0x%p, 0x%llx\n", dma_pointer(expected), value);
            return false;
        }
    }
    return true;
}

// The record lives on this stack frame and callers use the buffers straight after, so the move
// must be finished on return; DMA_WAIT sees to that.
void move_and_wait(u32 flags, u64 source, u64 destination, u32 length)
{
    hal_status record = {.sequence_count = 1};
    HAL_API_DMA_SimpleMove(flags | DMA_WAIT, source, destination, length, record);
}

bool dma_access_test(bus_address address, u32 length)
{
    constexpr u8 PATTERN = 0x55;
    // The buffers have the fixed maximum size, so length must not exceed it; cache_access_test
    // checks this before calling.
    void* written = vmk_Memset(__mem_alloc(MEM_SHRAM, MEM_NO_WAIT, CACHE_ACCESS_TEST_MAX), PATTERN, length);
    // Starts as zeros, so a move that never delivers data cannot compare equal to the 0x55
    // pattern.
    void* read_back = mem_alloc_zeroed<u8>(MEM_SHRAM, MEM_NO_WAIT, CACHE_ACCESS_TEST_MAX);
    move_and_wait(DMA_DESTINATION_IN_ADAPTER, dma_address(written), address, length);
    move_and_wait(DMA_SOURCE_IN_ADAPTER, address, dma_address(read_back), length);

    const bool passed = vmk_Memcmp(written, read_back, length) == 0;
    if (!passed)
        UART_Print("Cache Mem DMA Access Test Failed!!!\n");
    __mem_free(MEM_SHRAM, written);
    __mem_free(MEM_SHRAM, read_back);
    return passed;
}

// A write cache that the processor or the engine cannot reach is no write cache; restored memory is not touched.
u32 test_engine(bool again)
{
    // The engine's own test runs on the first initialization only, whereas the cache access test
    // is repeated each time.
    const u32 result = again ? 0 : HAL_DMA_Test();
    constexpr u32 TEST_OFFSET = 512;
    constexpr u32 TEST_LENGTH = 512;
    // The test overwrites bytes 512 to 1023 of the cache, which would destroy kept data; hence the
    // check on the batteries. The processor's address and the bus address are moved by the same
    // offset so that both reach the same bytes.
    if (wcxc_ram_size != 0 && !batteries_were_left_on &&
        !cache_access_test(cache_meta_start + TEST_OFFSET, wcxc_ram_start + TEST_OFFSET, TEST_LENGTH)) {
        // Falls back to the read cache for the metadata. The failure is not added to the result;
        // it shows in wcxc_ram_size being 0.
        memory_module = MEMORY_MODULE_PLAIN;
        cache_meta_start = rc_ram_start;
        cache_meta_size = rc_ram_size;
        wcxc_ram_size = 0;
    }
    return result;
}

} // namespace

u32 XOR_Init_Norvik(bool again)
{
    UART_Print(again ? "Re-initializing XRRAM, DMA/XOR Engine, FBWC...\n"
                     : "Initializing XRRAM, DMA/XOR Engine, FBWC...\n");
    batt_status_broke = false;
    memory_module = MEMORY_MODULE_PLAIN;
    find_write_cache();
    // Must follow find_write_cache, because it decides by wcxc_ram_size whether the read cache
    // also takes the metadata.
    if (!again)
        find_read_cache();
    if (wcxc_ram_size != 0)
        UART_Print("Found %d MB of cache memory.\n", wcxc_ram_size / MIB);
    UART_Print("wcxc_ram_start = 0x%0llx\n", wcxc_ram_start);
    UART_Print("wcxc_ram_size  = 0x%08x\n", wcxc_ram_size);

    const u32 engine = HAL_API_DMA_Init(wcxc_xor_address, xor_multiplier_shift);
    u32 result = engine;
    const u32 ram_status = init_cache_ram();
    result |= ram_status;
    u32 presence = 0;
    if (ram_status != RAM_NO_MODULE && ram_status != RAM_UNSUPPORTED_MODULE)
        result |= init_backup_power(presence);

    // The engine counts the shift within the whole address; its users want it within the upper word.
    constexpr u8 WORD_BITS = 32;
    // A shift of 40 becomes 8, and the mask becomes 0xFF << 8 = 0xFF00. The engine must report at
    // least 32, or the unsigned byte wraps.
    xor_multiplier_shift -= WORD_BITS;
    xor_multiplier_shift_mask = u32{0xFF} << xor_multiplier_shift % WORD_BITS;

    // The access test moves data with the engine, so it is pointless unless the engine came up.
    if (engine == 0)
        result |= test_engine(again);

    // Cleared on each run; only take_over_kept_memory below sets it again.
    batteries_enabled = false;
    if (!again)
        result |= XRRAM_Init();
    // Allocated once and reused when initialization is repeated.
    if (cache_name == nullptr)
        cache_name = static_cast<char*>(__mem_alloc(MEM_SHRAM, MEM_WAIT, CACHE_NAME_SIZE));
    vmk_Memcpy(cache_name, cache_name_array, CACHE_NAME_SIZE);

    // Comes before take_over_kept_memory, which asks for the state of the retention test.
    if (batteries_were_left_on)
        check_for_data_retention_testing();
    if (presence == BATT_MODULE_DETECTED && batteries_were_left_on)
        take_over_kept_memory();
    return result;
}

bool cache_access_test(void* place, bus_address address, u32 length)
{
    // The length is checked first, so an oversized request fails without touching memory, and the
    // engine is tried only after the processor's own access has passed.
    return length <= CACHE_ACCESS_TEST_MAX && host_access_test(place, length) && dma_access_test(address, length);
}
