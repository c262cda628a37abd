// "hal reg" and "hal ram". Register and memory accesses are plain 32-bit accesses, without a lock.
//
// The pattern is a run of 12-byte cells {n, 0, 0xFFFFFFFF} in which n counts up from cell to cell. The writer goes
// over the memory again and again, one word further on each pass, until it is stopped; after a power cut the reader
// checks that the memory still holds one unbroken run, but for the one place where the writer stopped.
#include "cli/hal_adapter.h"

#include "cli/console.h"
#include "cli/values.h"
#include "hal_norvik/tarrock.h"
#include "log/log.h"
#include "os/address.h"
#include "os/feature_flags.h"
#include "os/platform_resources.h"
#include "os/section.h"
#include "platform/string.h"
#include "project_norvik/start.h"
#include "resource/memory_pools.h"
#include "util/dump.h"
#include "wire/nvram.h"

namespace {

constexpr u32 REGISTER_SPACE_END = TARROCK_REGISTERS_SIZE - 1; // as far as a read may reach
constexpr u32 LAST_REGISTER = TARROCK_REGISTERS_SIZE - sizeof(u32);
constexpr u32 SCRATCH_START = 0x200;
constexpr u32 SCRATCH_END = 0x400;
constexpr u32 WORD = sizeof(u32);

constexpr u32 CELL_SIZE = 12;
constexpr u32 CELL_FILL = 0xFFFFFFFF;
constexpr u32 START_DUMP_LINES = 5;
constexpr u32 CONTEXT_DUMP_LINES = 10;
constexpr u32 WORDS_PER_LINE = 8;
constexpr u32 LINE_BYTES = WORDS_PER_LINE * WORD;
constexpr u32 CONTEXT_BEFORE = 64; // and from a boundary of as many bytes
constexpr u32 CONTINUING_WORDS = 10;
constexpr uintptr_t PROGRESS_MASK = 0x00FFFFF0; // bits 4 to 23

// The typed word begins with the key word.
bool is(const char* word, const char* key)
{
    return vmk_Strncmp(word, key, vmk_Strlen(key)) == 0;
}

bool aligned(u64 value)
{
    return value % WORD == 0;
}

bool console_access_refused()
{
    if ((g_MPI_misc_ctrl & MPI_MISC_CONSOLE_ACCESS) == 0) {
        UART_Print("CLI access to tarrock register space is not enabled.\n");
        return true;
    }
    if (!has_feature(FEATURE_CACHE_ADAPTER) || tarrock_reg[TARROCK_TOP] == nullptr) {
        UART_Print("   Morcas not installed!\n");
        return true;
    }
    return false;
}

u8* cache_start()
{
    return static_cast<u8*>(raid_resource_inf.cache_adapter.mem_vaddr);
}

u32 cache_size()
{
    return raid_resource_inf.cache_adapter.map_size;
}

u32* word_at(u8* base, u64 offset)
{
    return reinterpret_cast<u32*>(base + offset);
}

// Reads `length` bytes a word at a time into a buffer of pool 0, and dumps them.
void read_words(u8* base, u32 offset, u32 length, const char* heading)
{
    auto* buffer = static_cast<u32*>(__mem_alloc(MEM_LPRAM, MEM_NO_WAIT, length));
    if (buffer == nullptr) {
        UART_Print("Error - can not allocate buffer space!\n");
        return;
    }
    vmk_Memset(buffer, 0, length);
    UART_Print(heading, static_cast<int>(length), offset);
    for (u32 i = 0; i < length / WORD; i++)
        buffer[i] = OS_ReadRegisterUlong(base + offset + i * WORD);
    dump_hex(buffer, length, DUMP_INDEX | DUMP_WORDS);
    __mem_free(MEM_LPRAM, buffer);
}

// offset + length may reach `limit`. Typed numbers are 64 bits wide: the sum is never formed, so it cannot wrap.
bool valid_read(u64 offset, u64 length, u64 limit)
{
    if (offset > limit || length > limit - offset || length == 0 || !aligned(offset) || !aligned(length)) {
        UART_Print("   Invalid offset/length! Requires DWORD alignment\n");
        return false;
    }
    return true;
}

void reg_syntax()
{
    UART_Print("   Syntax:  hal reg read <offset> <#bytes>\n");
    UART_Print("   Syntax:  hal reg write <offset> <data>\n");
}

void ram_syntax()
{
    UART_Print("   Syntax:  hal ram read <offset> <#bytes>\n");
    UART_Print("   Syntax:  hal ram write <offset> <data> (only scratch area available)\n");
    UART_Print("   Syntax:  hal ram access_cache (performs DWORD read to cache)\n");
    UART_Print("   Syntax:  hal ram force_unc. Will cause NMI!!\n");
    UART_Print("   Syntax:  hal ram force_cor (force one time correctable on next read)\n");
    UART_Print("   Syntax:  hal ram ddr_write/ddr_read\n");
    UART_Print("   Syntax:  hal ram arm/unarm\n");
}

u32 read_register(u32 offset)
{
    return OS_ReadRegisterUlong(tarrock_reg[TARROCK_TOP] + offset);
}

void write_register(u32 offset, u32 value)
{
    OS_WriteRegisterUlong(tarrock_reg[TARROCK_TOP] + offset, value);
}

void inject_ecc_error(u32 kind)
{
    write_register(MC_ECC_INJECT_CONTROL, ECC_INJECT_RESET);
    write_register(MC_ECC_INJECT_MASK, ECC_INJECT_ALL_BITS);
    write_register(MC_ECC_INJECT_CONTROL, kind);
}

void set_backup_arming(const char* message, u32 value)
{
    UART_Print("%s", message);
    const u32 before = read_register(GPIO_OUTPUTS);
    write_register(GPIO_OUTPUTS, value);
    const u32 after = read_register(GPIO_OUTPUTS);
    UART_Print("Before: 0x%x. After: 0x%x.\n", before, after);
}

// The pattern loops run long: they run with interrupts on, also from the lockup loop.
void leave_section_if_inside()
{
    if (in_section())
        OS_int_global_enable();
}

void ram_command(const char* word)
{
    if (is(word, "access_cache")) {
        UART_Print("Accessing cache... ");
        const u32 status = read_register(HOST_INTERRUPT_STATUS);
        const u32 value = OS_ReadRegisterUlong(cache_start() + SCRATCH_START);
        UART_Print("DummyRead: 0x%08x. Interrupt Status=0x%08x\n", value, status);
    } else if (is(word, "force_unc")) {
        UART_Print("forcing unc read error!!!\n");
        inject_ecc_error(ECC_INJECT_UNCORRECTABLE);
    } else if (is(word, "force_cor")) {
        UART_Print("forcing cor read error\n");
        inject_ecc_error(ECC_INJECT_CORRECTABLE);
    } else if (is(word, "ddr_write")) {
        UART_Print("Writing pattern to DDR... \n");
        leave_section_if_inside();
        ddr_write();
    } else if (is(word, "ddr_read")) {
        UART_Print("Reading/verifying DDR pattern...\n");
        leave_section_if_inside();
        ddr_read();
    } else if (is(word, "arm")) {
        set_backup_arming("Arming DDR...\n", GPIO_OUTPUTS_DDR_ARMED);
    } else if (is(word, "unarm")) {
        set_backup_arming("Unarming DR...\n", GPIO_OUTPUTS_DDR_UNARMED);
    } else {
        ram_syntax();
    }
}

void print_progress(const u8* address)
{
    if ((reinterpret_cast<uintptr_t>(address) & PROGRESS_MASK) == 0)
        UART_Print("%8p\r", static_cast<const void*>(address));
}

// Eight words a line, each line headed by the low 16 bits of its address.
void dump_lines(const u8* from, const u8* end, u32 lines)
{
    for (u32 line = 0; line < lines && from + LINE_BYTES <= end; line++, from += LINE_BYTES) {
        const u32* words = reinterpret_cast<const u32*>(from);
        UART_Print("%04lx:%08x %08x %08x %08x %08x %08x %08x %08x\n",
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(from) & 0xFFFF), words[0], words[1], words[2],
                   words[3], words[4], words[5], words[6], words[7]);
    }
}

void dump_context(const u8* start, const u8* end, const u8* q)
{
    const u8* from = q - start >= CONTEXT_BEFORE ? q - CONTEXT_BEFORE : start;
    from = reinterpret_cast<const u8*>(reinterpret_cast<uintptr_t>(from) & ~uintptr_t{CONTEXT_BEFORE - 1});
    if (from < start)
        from = start;
    dump_lines(from, end, CONTEXT_DUMP_LINES);
}

bool cell_matches(const u8* q, u32 value)
{
    const u32* cell = reinterpret_cast<const u32*>(q);
    return cell[0] == value && cell[1] == 0 && cell[2] == CELL_FILL;
}

u32 read_word(const u8* q)
{
    return *reinterpret_cast<const u32*>(q);
}

// Where the writer's run goes on after the place where it stopped: the first of the next words that is a count, or
// null.
const u8* continuing_count(const u8* q, const u8* end)
{
    for (u32 i = 0; i < CONTINUING_WORDS && q + (i + 1) * WORD <= end; i++) {
        const u32 word = read_word(q + i * WORD);
        if (word != 0 && word != CELL_FILL)
            return q + i * WORD;
    }
    return nullptr;
}

} // namespace

void cli_norvik_hal_reg_handler(u32 count, const char* const* words, const u32* /*lengths*/)
{
    if (console_access_refused())
        return;
    if (count != 5) {
        reg_syntax();
        return;
    }
    const u64 offset = aton(words[3]);
    const u64 value = aton(words[4]);
    if (is(words[2], "read")) {
        if (valid_read(offset, value, REGISTER_SPACE_END))
            read_words(tarrock_reg[TARROCK_TOP], static_cast<u32>(offset), static_cast<u32>(value),
                       "Reading %d bytes from tarrock_reg+0x%x\n");
    } else if (is(words[2], "write")) {
        if (!aligned(offset) || offset > LAST_REGISTER) {
            UART_Print("   Invalid offset!\n");
            return;
        }
        UART_Print("Writing 0x%08x to tarrock_reg+0x%x\n", static_cast<u32>(value), static_cast<u32>(offset));
        write_register(static_cast<u32>(offset), static_cast<u32>(value));
    } else {
        reg_syntax();
    }
}

void cli_norvik_hal_ram_handler(u32 count, const char* const* words, const u32* /*lengths*/)
{
    if (console_access_refused())
        return;
    if (!has_feature(FEATURE_WRITE_CACHE_DETECTED) || tarrock_reg[TARROCK_TOP] == nullptr || cache_start() == nullptr) {
        UART_Print("   Write cache not detected!\n");
        return;
    }
    if (count == 3) {
        ram_command(words[2]);
        return;
    }
    if (count != 5) {
        ram_syntax();
        return;
    }
    const u64 offset = aton(words[3]);
    const u64 value = aton(words[4]);
    if (is(words[2], "read")) {
        if (valid_read(offset, value, cache_size()))
            read_words(cache_start(), static_cast<u32>(offset), static_cast<u32>(value),
                       "Reading %d bytes from cache_start+0x%x\n");
    } else if (is(words[2], "write")) {
        if (!aligned(offset) || offset < SCRATCH_START || offset > SCRATCH_END) {
            UART_Print("   Invalid offset!. Must be between 0x%x and 0x%x\n", SCRATCH_START, SCRATCH_END);
            return;
        }
        UART_Print("Writing 0x%08x to cache_start+0x%x\n", static_cast<u32>(value), static_cast<u32>(offset));
        OS_WriteRegisterUlong(word_at(cache_start(), offset), static_cast<u32>(value));
    } else {
        ram_syntax();
    }
}

void ddr_write()
{
    u8* const start = cache_start();
    const u32 size = cache_size();
    if (start == nullptr || size < 2 * CELL_SIZE)
        return;
    u8* const end = start + size;
    u32 n = 1;
    u32 phase = 0;
    for (u32 pass = 0; !cli_check_break_requested(); pass++) {
        UART_Print("\ncount=%d\n", static_cast<int>(pass));
        vmk_Memset(start, 0, 8);
        vmk_Memset(end - CELL_SIZE, 0, CELL_SIZE);
        for (u8* cell = start + WORD * phase; end - cell > static_cast<ptrdiff_t>(CELL_SIZE); cell += CELL_SIZE) {
            u32* words = reinterpret_cast<u32*>(cell);
            words[0] = n++;
            words[1] = 0;
            words[2] = CELL_FILL;
            print_progress(cell);
        }
        phase = (phase + 1) % 3;
    }
}

void ddr_read()
{
    const u8* const start = cache_start();
    const u32 size = cache_size();
    if (start == nullptr || size < CELL_SIZE)
        return;
    const u8* const end = start + size;
    UART_Print("Start of DDR...(%8p)\n", static_cast<const void*>(start));
    dump_lines(start, end, START_DUMP_LINES);

    const u8* q = start;
    while (end - q > static_cast<ptrdiff_t>(CELL_SIZE) && read_word(q) == 0)
        q += WORD;
    if (end - q <= static_cast<ptrdiff_t>(CELL_SIZE)) {
        UART_Print("\n done\n");
        return;
    }
    u32 v = read_word(q);
    UART_Print("val=%08x at %8p\n", v, static_cast<const void*>(q));
    UART_Print("scanning ddr...\n");

    bool broken_once = false;
    while (end - q > static_cast<ptrdiff_t>(CELL_SIZE)) {
        if (!cell_matches(q, v)) {
            if (broken_once) {
                UART_Print("\nError at %8p\n", static_cast<const void*>(q));
                dump_context(start, end, q);
                return;
            }
            broken_once = true;
            UART_Print("\nDiscontinuity at %8p\n", static_cast<const void*>(q));
            dump_context(start, end, q);
            const u8* next = continuing_count(q, end);
            if (next == nullptr) {
                UART_Print("Unable to find continuing val\n");
                return;
            }
            q = next;
            v = read_word(q);
            UART_Print("val=%08x at %8p\n", v, static_cast<const void*>(q));
            UART_Print("scanning ddr...\n");
            continue;
        }
        q += CELL_SIZE;
        v++;
        print_progress(q);
    }
    UART_Print("\n done\n");
}
