#include "halapi/cache_memory.h"

#include "hal_norvik/dma.h"
#include "hal_norvik/dma_engine.h"
#include "hal_norvik/ram.h"
#include "log/log.h"
#include "platform/string.h"
#include "resource/hal_status.h"
#include "resource/memory_pools.h"
#include "util/bits.h"

bus_address wcxc_ram_start;
u32 wcxc_ram_size;
u8* cache_meta_start;
u32 cache_meta_size;
u8* rc_ram_start;
bus_address rc_ram_phys_start;
u32 rc_ram_size;
memory_module_kind memory_module = MEMORY_MODULE_PLAIN;
bool unsupported_cache_module;
bool batt_status_broke;
bool batteries_enabled;
bool batteries_were_left_on;
char* cache_name;
u32 wcxc_xor_address;
u8 xor_multiplier_shift;
u32 xor_multiplier_shift_mask;

namespace {

constexpr char cache_name_array[] = "This is the signature for a cache board!";
static_assert(sizeof(cache_name_array) == CACHE_NAME_SIZE + 1);

// Without a write cache the read cache also holds the cache's metadata.
void find_read_cache()
{
    constexpr u8 READ_CACHE_REGION = 1;
    u8 count = 0;
    ram_region_info region;
    if (HAL_API_RAM_GetMemInfo(READ_CACHE_REGION, count, region) != 0 || region.size_kib == 0 || region.flags != 0)
        return;
    cache_meta_start = rc_ram_start = region.address;
    cache_meta_size = rc_ram_size = region.size_kib * KIB;
    rc_ram_phys_start = region.physical_address;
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

void move_and_wait(u32 flags, u64 source, u64 destination, u32 length)
{
    hal_status record = {.sequence_count = 1};
    HAL_API_DMA_SimpleMove(flags | DMA_WAIT, source, destination, length, record);
}

bool dma_access_test(bus_address address, u32 length)
{
    constexpr u8 PATTERN = 0x55;
    void* written = vmk_Memset(__mem_alloc(MEM_SHRAM, MEM_NO_WAIT, CACHE_ACCESS_TEST_MAX), PATTERN, length);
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
    const u32 result = again ? 0 : HAL_DMA_Test();
    constexpr u32 TEST_OFFSET = 512;
    constexpr u32 TEST_LENGTH = 512;
    if (wcxc_ram_size != 0 && !batteries_were_left_on &&
        !cache_access_test(cache_meta_start + TEST_OFFSET, wcxc_ram_start + TEST_OFFSET, TEST_LENGTH)) {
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
    if (!again)
        find_read_cache();
    UART_Print("wcxc_ram_start = 0x%0llx\n", wcxc_ram_start);
    UART_Print("wcxc_ram_size  = 0x%08x\n", wcxc_ram_size);

    const u32 engine = HAL_API_DMA_Init(wcxc_xor_address, xor_multiplier_shift);
    u32 result = engine;
    result |= init_cache_ram();

    // The engine counts the shift within the whole address; its users want it within the upper word.
    constexpr u8 WORD_BITS = 32;
    xor_multiplier_shift -= WORD_BITS;
    xor_multiplier_shift_mask = u32{0xFF} << xor_multiplier_shift % WORD_BITS;

    if (engine == 0)
        result |= test_engine(again);

    batteries_enabled = false;
    if (!again)
        result |= XRRAM_Init();
    if (cache_name == nullptr)
        cache_name = static_cast<char*>(__mem_alloc(MEM_SHRAM, MEM_WAIT, CACHE_NAME_SIZE));
    vmk_Memcpy(cache_name, cache_name_array, CACHE_NAME_SIZE);
    return result;
}

bool cache_access_test(void* place, bus_address address, u32 length)
{
    return length <= CACHE_ACCESS_TEST_MAX && host_access_test(place, length) && dma_access_test(address, length);
}
