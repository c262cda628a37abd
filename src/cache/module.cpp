// The cache module's record and routines, its temperature sensors and the super-capacitor's sensor driver, and the
// test of the backed memory that every start runs once before the memory may hold data.
//
// The module's PIC is the same I2C device as the backup power's controller. Its reads and writes are tried three
// times; a PIC that does not answer makes every presence test false.
#include "cache/module.h"

#include "cache/flash_backup.h"
#include "cache/pic_access.h"
#include "cache/records.h"
#include "hal_norvik/dma.h"
#include "hal_norvik/i2c.h"
#include "halapi/cache_memory.h"
#include "halapi/ecc.h"
#include "log/log.h"
#include "os/platform_resources.h"
#include "platform/string.h"
#include "resource/hal_status.h"
#include "services/sensors.h"
#include "util/bits.h"
#include "wire/cache_adapter.h"

// The routine slots start out null and are filled by vorn_init, so the cache_module functions
// below test a slot before they call it and can be called before cache_module_init.
cache_module_record cm;
ram_region_info cm_mem_info;

namespace {

// The module's two board sensors are found under this class, location and flag once registered.
constexpr u32 MODULE_SENSOR_LOCATION = 2;
constexpr u32 CAPACITOR_SENSOR_LOCATION = 1;
constexpr u32 MODULE_TOP_SENSOR_FLAGS = SENSOR_OCSD | SENSOR_PREF;
constexpr u32 CAPACITOR_SENSOR_FLAGS = SENSOR_OCSD | SENSOR_PREF;

// The capacitor's temperature register reads so without a sensor behind it.
constexpr u8 NO_READING_ZERO = 0;
constexpr u8 NO_READING_254 = 254;
constexpr u8 NO_READING_255 = 255;

constexpr sensor_device MODULE_SENSOR_DEVICE = {.kind = 1,
                                                .bus = 4,
                                                .address = I2C_ADDRESS_SENSOR,
                                                .unit = 1,
                                                .channel = 1,
                                                .poll_interval = 1000,
                                                .parameter = 255,
                                                .register_offset = 0};
constexpr sensor_thresholds MODULE_THRESHOLDS = {88, 78, 78, 73, 68};
// Each limit lies 10 above its counterpart in the standard set, for example 98 against 88 and 78
// against 68.
constexpr sensor_thresholds MODULE_THRESHOLDS_EXTENDED = {98, 88, 88, 83, 78};

constexpr sensor_device CAPACITOR_SENSOR_DEVICE = {.kind = 1,
                                                   .bus = 4,
                                                   .address = I2C_ADDRESS_PIC,
                                                   .unit = 1,
                                                   .channel = 1,
                                                   .poll_interval = 1000,
                                                   .parameter = 1,
                                                   .register_offset = 6};
constexpr sensor_thresholds CAPACITOR_THRESHOLDS = {70, 65, 65, 55, 50};

// The memory test works in blocks of this size; the zero fill in steps of 8192 sectors.
constexpr u32 LFSR_BLOCK = 8 * MIB;
constexpr u32 ZERO_FILL_STEP = 8192 * SECTOR_SIZE;
// Both flag sets ask for a waiting transfer, because lfsr_block and zero_fill test a status record
// on their own stack as soon as the call returns.
constexpr u32 LFSR_FILL_FLAGS = DMA_WAIT | DMA_DESTINATION_IN_ADAPTER;
constexpr u32 LFSR_CHECK_FLAGS = DMA_WAIT | DMA_SOURCE_IN_ADAPTER;

// The sequence's start seed; each block takes the next seed, so that no two blocks hold the same bytes.
struct lfsr_seed {
    u32 a;
    u32 b;
    u32 c;
    u32 d;

    // The words pair up as c:d here and a:b in second_half, high word first: the start seed gives
    // 0x9E3779B97F4A7C15 and 0x5EED0A173C6EF372.
    u64 first_half() const { return u64{c} << 32 | d; }
    u64 second_half() const { return u64{a} << 32 | b; }
    // The first three additions take the old value of the next word, the last takes the new a, and
    // all wrap at 32 bits, so the order of the lines is part of the sequence: 1, 2, 3, 4 becomes
    // 3, 5, 7, 7.
    void advance()
    {
        a += b;
        b += c;
        c += d;
        d += a;
    }
};
constexpr lfsr_seed LFSR_START_SEED = {0x5EED'0A17, 0x3C6E'F372, 0x9E37'79B9, 0x7F4A'7C15};

// A failed read counts as the normal grade, so the lower temperature limits then apply.
bool extended_temperature_grade()
{
    u8 grade = 0;
    return HAL_API_I2C_Read(I2C_SPD, &grade, SPD_GRADE, 1) == 1 && grade == SPD_GRADE_EXTENDED_TEMPERATURE;
}

// Row 0 counts as found; only a negative answer means that no such sensor is registered.
bool registered(u32 location)
{
    return sensor_lookup(SENSOR_CLASS_TEMPERATURE, location, SENSOR_PREF, 0) >= 0;
}

// The capacitor is attached when the PIC says so.
bool capacitor_attached()
{
    u8 status = 0;
    return vorn_read_reg(PIC_STATUS_3, &status, 1) == 0 && (status & PIC_DISCONNECTED) == 0;
}

// The attachment is tested first, so a detached capacitor costs no temperature read. Of the
// readings themselves, 1 to 253 pass.
bool capacitor_temperature_readable()
{
    if (!capacitor_attached())
        return false;
    u8 temperature = 0;
    return vorn_read_reg(PIC_TEMPERATURE, &temperature, 1) == 0 && temperature != NO_READING_ZERO &&
           temperature != NO_READING_254 && temperature != NO_READING_255;
}

void vorn_init()
{
    cm.start = vorn_start;
    cm.cap_present = vn_cap_present;
    cm.cap_temp_sensor_present = vn_cap_temp_sensor_present;
    cm.grade = vorn_grade;
}

// ---- The capacitor's sensor driver ----

bool vn_cap_temp_present(const sensor_device& /*device*/)
{
    return capacitor_temperature_readable();
}

void vn_cap_temp_start(const sensor_device& /*device*/, u32 /*dead_threshold*/) {}

s32 vn_cap_temp_read(const sensor_device& /*device*/, u32& reading)
{
    u8 temperature = 0;
    const u32 result = vorn_read_reg(PIC_TEMPERATURE, &temperature, 1);
    // A failed read hands back 0xFFFFFFFF as -1 and leaves `reading` untouched, so the caller must
    // test the result before it uses the value.
    if (result != 0)
        return static_cast<s32>(result);
    reading = temperature;
    return 0;
}

void vn_cap_temp_print_config(const sensor_device& /*device*/)
{
    // The history registers are taken as one consecutive run, both ends included. The prints below
    // use entries 0 to 5, so the run must span at least six registers.
    constexpr u32 HISTORY = PIC_AVERAGE_3_YEARS - PIC_OVER_TEMPERATURE_COUNT + 1;
    u8 history[HISTORY] = {};
    bool failed = false;
    // A failed register does not stop the loop: the rest are still read and printed, after a
    // single alert for all failures.
    for (u32 i = 0; i < HISTORY; i++)
        failed |= vorn_read_reg(static_cast<u8>(PIC_OVER_TEMPERATURE_COUNT + i), &history[i], 1) != 0;
    if (failed)
        sob_alert("One or more supercap register reads failed\n");
    UART_Print("Supercap temperature history\n");
    UART_Print("  Supercap over temp       = %u\n", history[0]);
    UART_Print("  Peak temperature         = %u\n", history[1]);
    UART_Print("  Average in past day      = %u\n", history[2]);
    UART_Print("  Average in past week     = %u\n", history[3]);
    UART_Print("  Average in past year     = %u\n", history[4]);
    UART_Print("  Average in past 3 years  = %u\n", history[5]);
}

// ---- The memory test ----

bool lfsr_block(bool fill, const lfsr_seed& seed, bus_address address)
{
    // The call's own result and the status in the record are separate signs of failure, and a
    // block passes only when both are 0.
    hal_status record = {.sequence_count = 1};
    const u32 result =
        fill ? HAL_API_DMA_LFSRFill(LFSR_FILL_FLAGS, seed.first_half(), seed.second_half(), address, LFSR_BLOCK, record)
             : HAL_API_DMA_LFSRCheck(LFSR_CHECK_FLAGS, seed.first_half(), seed.second_half(), address, LFSR_BLOCK,
                                     record);
    return result == 0 && record.status == 0;
}

bool lfsr_fill(u32 blocks)
{
    lfsr_seed seed = LFSR_START_SEED;
    for (u32 block = 0; block < blocks; block++) {
        if (!lfsr_block(true, seed, wcxc_ram_start + u64{block} * LFSR_BLOCK)) {
            sob_alert(block + 1 == blocks ? "FAILED: Cache Mem Test: LFSR Fill Failed\n"
                                          : "FAILED: Cache Mem Test: LFSR Fill\n");
            return false;
        }
        seed.advance();
    }
    return true;
}

// Runs only after every block has been filled. As each block has its own seed, a block that a
// later fill overwrote no longer matches. The seed must restart and advance exactly as in
// lfsr_fill.
bool lfsr_check(u32 blocks)
{
    lfsr_seed seed = LFSR_START_SEED;
    for (u32 block = 0; block < blocks; block++) {
        if (!lfsr_block(false, seed, wcxc_ram_start + u64{block} * LFSR_BLOCK)) {
            // The number printed is the block's offset in MiB, not its index: the fourth block,
            // index 3, prints 24.
            sob_alert("FAILED: Cache Mem Test: LFSR Check Failed at Block %u\n", block * (LFSR_BLOCK / MIB));
            return false;
        }
        seed.advance();
    }
    return true;
}

// Replaces the test sequence with zeros. The last step is cut to what remains, so the fill ends
// exactly at the end of the memory, and a size of 0 returns true without a transfer.
bool zero_fill()
{
    for (u32 done = 0; done < wcxc_ram_size;) {
        const u32 length = min(ZERO_FILL_STEP, wcxc_ram_size - done);
        hal_status record = {.sequence_count = 1};
        if (HAL_API_DMA_PatternFill(LFSR_FILL_FLAGS, 0, 0, wcxc_ram_start + done, length, record) != 0 ||
            record.status != 0)
            return false;
        done += length;
    }
    return true;
}

} // namespace

void cache_module_init(u32 unsupported_module_code)
{
    if (unsupported_module_code != 0)
        sob_error("Unsupported cache module 0x%X\n", unsupported_module_code);
    else
        vorn_init();

    // The count is filled in by the first HAL_API_RAM_GetMemInfo call, so it is compared only
    // after a call: with two regions the loop asks for 0 and 1. It also ends at the first failed
    // call or the first write-cache region.
    u8 count = 0;
    ram_region_info region{};
    bool found = false;
    for (u32 index = 0;; index++) {
        if (HAL_API_RAM_GetMemInfo(static_cast<u8>(index), count, region) != 0)
            break;
        if (region.flags & RAM_REGION_WRITE_CACHE) {
            found = true;
            break;
        }
        if (index + 1 >= count)
            break;
    }
    cm.size_MiB = found ? region.size_kib / KIB : 0;
    UART_Print("Found %u MiB of cache memory\n", cm.size_MiB);
    // After an unsuccessful search `region` may still hold the last region asked for, so it is
    // copied only when found; otherwise the size, width and rate getters answer 0.
    cm_mem_info = {};
    if (found)
        cm_mem_info = region;
}

void cache_module_start(u32 sensor_flag, u32 sensor_location)
{
    if (cm.start != nullptr)
        cm.start(sensor_flag, sensor_location);
}

bool cache_board_present()
{
    return wcxc_ram_size != 0;
}

u32 cache_module_size_MiB()
{
    return cm.size_MiB;
}

u32 cache_module_size()
{
    return cm_mem_info.size_kib;
}

u32 cache_module_data_width()
{
    return cm_mem_info.width;
}

u32 cache_module_transfer_rate()
{
    return cm_mem_info.rate;
}

u32 cache_module_grade()
{
    return cm.grade != nullptr ? cm.grade() : 0;
}

u32 cache_module_scap_temp_present()
{
    return cm.cap_temp_sensor_present != nullptr ? cm.cap_temp_sensor_present() : 0;
}

u32 vorn_read_reg(u8 pic_register, void* buffer, u32 length)
{
    // With an error recorded and the PIC's bootloader error set, the read fails at once instead of
    // spending its three tries on the bus.
    if (fbwc_flash_data.fbwc_error && (fbwc_flash_data.pic_state & FBWC_PIC_BOOTLOADER_ERROR))
        return PIC_ACCESS_FAILED;
    // The sense turns round here: pic_read gives true for success, while callers of this function
    // test for 0.
    return pic_read(pic_register, buffer, length) ? 0 : PIC_ACCESS_FAILED;
}

u32 vorn_write_reg(u8 pic_register, const void* buffer, u32 length)
{
    return pic_write(pic_register, buffer, length) ? 0 : PIC_ACCESS_FAILED;
}

u32 vorn_grade()
{
    return extended_temperature_grade() ? 1 : 0;
}

void vorn_start(u32 sensor_flag, u32 sensor_location)
{
    // The test looks for a sensor with SENSOR_PREF. The top sensor gets that flag only when
    // sensor_flag is non-zero, and the bottom one is registered without flags.
    if (!registered(MODULE_SENSOR_LOCATION)) {
        const sensor_thresholds& limits = extended_temperature_grade() ? MODULE_THRESHOLDS_EXTENDED : MODULE_THRESHOLDS;
        sensor_register("CM - NAND side (top)", SENSOR_EMC_1053_INTERNAL, MODULE_SENSOR_DEVICE, sensor_location,
                        sensor_flag != 0 ? MODULE_TOP_SENSOR_FLAGS : 0, limits);
        sensor_register("CM - Component Side (bottom)", SENSOR_EMC_1053_EXTERNAL_1, MODULE_SENSOR_DEVICE,
                        sensor_location, 0, limits);
    }
    vn_cap_start();
}

s32 vn_cap_start()
{
    // An existing row is returned as it is, so a repeated start does not add a second capacitor
    // sensor.
    const s32 row = sensor_lookup(SENSOR_CLASS_TEMPERATURE, CAPACITOR_SENSOR_LOCATION, SENSOR_PREF, 0);
    if (row >= 0)
        return row;
    return sensor_register("Capacitor", SENSOR_SUPERCAP, CAPACITOR_SENSOR_DEVICE, CAPACITOR_SENSOR_LOCATION,
                           CAPACITOR_SENSOR_FLAGS, CAPACITOR_THRESHOLDS);
}

u32 vn_cap_present()
{
    return capacitor_attached() ? 1 : 0;
}

u32 vn_cap_temp_sensor_present()
{
    return capacitor_temperature_readable() ? 1 : 0;
}

// The driver functions above have internal linkage and are reached through this table. Its entries
// are matched by position, so their order must follow sensor_api.
const sensor_api vn_scap_temp_api = {"vn_scap_temp",    SENSOR_CLASS_TEMPERATURE, vn_cap_temp_present,
                                     vn_cap_temp_start, vn_cap_temp_read,         vn_cap_temp_print_config};

void initialize_cache_LFSR()
{
    wcxc_cache_error_status &= ~ECC_FAILED_AFTER_START;
    UART_Print("Starting Cache Mem Test (start=0x%08llx, size=0x%08X)...\n", wcxc_ram_start, wcxc_ram_size);
    const bool aligned = wcxc_ram_size % LFSR_BLOCK == 0;
    if (!aligned)
        sob_alert("FAILED: Cache Mem Test: Cache Mem size 0x%X not 8 MiB aligned\n", wcxc_ram_size);
    // The test overwrites the whole memory, so a crash-dump start leaves before the first fill:
    // the contents stay and the write-error flag is not touched, even if the size was reported as
    // unaligned.
    if (raid_resource_inf.cache_adapter.crash_dump) {
        UART_Print("skipping initialize_cache_LFSR for crash time\n");
        return;
    }
    const u32 blocks = wcxc_ram_size / LFSR_BLOCK;
    // The steps stop at the first failure. An unaligned size fails before anything is written, and
    // a failed check leaves the test sequence in memory because zero_fill is not reached. A size
    // of 0 counts as aligned, has no blocks and passes.
    if (!aligned || !lfsr_fill(blocks) || !lfsr_check(blocks) || !zero_fill()) {
        cache.cache_mem_write_error = 1;
        return;
    }
    UART_Print("PASSED: Cache Mem Test\n");
}
