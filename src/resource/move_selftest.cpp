// The console's self-test of MEM_Move. It copies from every pool to every pool, and reports whether the bytes of a word
// were shuffled on the way, as they are on a controller whose pools differ in byte order.
#include "log/log.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "util/bits.h"

namespace {

constexpr u32 PATTERN_SIZE = 256;
constexpr u32 LPRAM_BUFFER_SIZE = 512;
constexpr u32 SHRAM_BUFFER_SIZE = 1024;
constexpr u32 LITTLE_ENDIAN_PATTERN = 0x03020100;
constexpr u32 BIG_ENDIAN_PATTERN = 0x00010203;

struct test_buffer {
    const char* name;
    u8* bytes; // the pattern, then room for a copy of it
};

struct copy_mode {
    const char* name;
    u32 length;
    bool translate;
};

// A mode's index with one of these bits flipped is the mode that differs in that alone.
constexpr u32 OTHER_TRANSLATION = 1;
constexpr u32 OTHER_LENGTH = 2;
constexpr copy_mode MODES[] = {
    {"L0X0", PATTERN_SIZE, false},
    {"L0X1", PATTERN_SIZE, true},
    {"L1X0", PATTERN_SIZE - 1, false},
    {"L1X1", PATTERN_SIZE - 1, true},
};

enum copy_result : u8 {
    NOT_SHUFFLED,
    SHUFFLED,
    GARBAGE
};
constexpr const char* RESULT_LETTERS[] = {"N", "S", "*"};

struct copy_outcome {
    copy_result by_byte;
    copy_result by_word;
};

// The lower bit of each pair is about the first byte, the upper about the first word.
enum warning_pair : u8 {
    UNEXPECTED_ORDER = 0x01,
    FLAG_WITHOUT_EFFECT = 0x04,
    LENGTH_WITH_EFFECT = 0x10,
};

// By bit number.
constexpr const char* WARNINGS[] = {
    "BYTE Auto-shuffle due to TLB range didn't occur!", "DWORD Auto-shuffle due to TLB range didn't occur!",
    "BYTE Xlate has no effect on shuffling!",           "DWORD Xlate has no effect on shuffling!",
    "BYTE shuffling is dependent on xfer length!",      "DWORD shuffling is dependent on xfer length!",
};

u32 first_word(const u8* bytes)
{
    u32 word = 0;
    vmk_Memcpy(&word, bytes, sizeof(word));
    return word;
}

copy_result classify(u32 found, u32 straight, u32 shuffled)
{
    if (found == straight)
        return NOT_SHUFFLED;
    return found == shuffled ? SHUFFLED : GARBAGE;
}

copy_outcome try_copy(const u8* source, u8* destination, const copy_mode& mode)
{
    vmk_Memset(destination, 0, PATTERN_SIZE);
    MEM_Move(mode.translate, destination, source, mode.length);
    u32 word = first_word(source);
    return {classify(destination[0], source[0], source[sizeof(word) - 1]),
            classify(first_word(destination), word, __builtin_bswap32(word))};
}

u32 warnings_about(const copy_outcome (&outcomes)[count_of(MODES)], u32 mode)
{
    auto judge = [&](copy_result copy_outcome::*view) {
        copy_result result = outcomes[mode].*view;
        u32 warnings = 0;
        if (result != (MODES[mode].translate ? SHUFFLED : NOT_SHUFFLED))
            warnings |= UNEXPECTED_ORDER;
        if (result == outcomes[mode ^ OTHER_TRANSLATION].*view)
            warnings |= FLAG_WITHOUT_EFFECT;
        if (result != outcomes[mode ^ OTHER_LENGTH].*view)
            warnings |= LENGTH_WITH_EFFECT;
        return warnings;
    };
    return judge(&copy_outcome::by_byte) | judge(&copy_outcome::by_word) << 1;
}

// Prints a cell for each mode, and answers the warnings of them all.
u32 test_pair(const test_buffer& source, const test_buffer& destination)
{
    copy_outcome outcomes[count_of(MODES)];
    for (u32 mode = 0; mode < count_of(MODES); mode++)
        outcomes[mode] = try_copy(source.bytes, destination.bytes + PATTERN_SIZE, MODES[mode]);

    u32 seen = 0;
    for (u32 mode = 0; mode < count_of(MODES); mode++) {
        const char* by_byte = RESULT_LETTERS[outcomes[mode].by_byte];
        const char* by_word = RESULT_LETTERS[outcomes[mode].by_word];
        u32 warnings = warnings_about(outcomes, mode);
        if (warnings != 0)
            UART_Print("%s%s%02X ", by_byte, by_word, warnings);
        else
            UART_Print("%s%s   ", by_byte, by_word);
        seen |= warnings;
    }
    return seen;
}

using test_buffers = test_buffer[3];

void print_heading(const test_buffers& buffers)
{
    UART_Print("Memory_Move_Test results:\n");
    UART_Print("(S=shuffled, N=not_shuffled, *=garbage, L0=dword_multiple, L1=odd_length, X0=no_xlate, X1=xlate)\n");
    UART_Print("     ");
    for (const test_buffer& destination : buffers)
        UART_Print(" ----Dest=%s---- ", destination.name);
    UART_Print("\n      ");
    for (u32 column = 0; column < count_of(buffers) * count_of(MODES); column++)
        UART_Print("%s ", MODES[column % count_of(MODES)].name);
    UART_Print("\n");
}

void fill_with_pattern(const test_buffer& buffer)
{
    if (reinterpret_cast<uintptr_t>(buffer.bytes) % sizeof(u32) != 0)
        UART_Print("MMT: ERROR! %s pool addr 0x%p misaligned!\n", buffer.name, buffer.bytes);
    for (u32 i = 0; i < PATTERN_SIZE; i++)
        buffer.bytes[i] = static_cast<u8>(i);
}

void print_byte_order(const test_buffer& buffer)
{
    const char* verdict = "was TRASHED";
    if (first_word(buffer.bytes) == LITTLE_ENDIAN_PATTERN)
        verdict = "is LITTLE endian";
    else if (first_word(buffer.bytes) == BIG_ENDIAN_PATTERN)
        verdict = "is BIG endian";
    UART_Print(unchecked_format("MMT: %s memory pool addr 0x%08p %s\n"), buffer.name, buffer.bytes, verdict);
}

void test_all_pairs(const test_buffers& buffers)
{
    for (const test_buffer& buffer : buffers)
        fill_with_pattern(buffer);
    if (first_word(buffers[0].bytes) == BIG_ENDIAN_PATTERN)
        UART_Print("MMT: Native seems to be BIG endian, but compiled for LITTLE!\n");

    print_heading(buffers);
    u32 seen = 0;
    for (const test_buffer& source : buffers) {
        UART_Print("%s ", source.name);
        for (const test_buffer& destination : buffers)
            seen |= test_pair(source, destination);
        UART_Print("\n");
    }
    for (u8 number : set_bits(seen))
        UART_Print("MMT: WARNING & 0x%02X = %s\n", bit(number), WARNINGS[number]);
    for (const test_buffer& buffer : buffers)
        print_byte_order(buffer);
}

} // namespace

void MEM_Move_Test()
{
    auto* lpram = static_cast<u8*>(__mem_alloc(MEM_LPRAM, MEM_NO_WAIT, LPRAM_BUFFER_SIZE));
    if (lpram == nullptr) {
        UART_Print("MMT: ERROR allocating LPRAM\n");
        return;
    }
    auto* shram = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_NO_WAIT, SHRAM_BUFFER_SIZE));
    if (shram == nullptr) {
        UART_Print("MMT: ERROR allocating SHRAM\n");
    } else {
        xrram_desc* sector = nullptr;
        test_all_pairs({{"LPRAM", lpram}, {"SHRAM", shram}, {"XRRAM", XRRAM_Alloc(1, &sector, 1)}});
        XRRAM_Free(sector);
        __mem_free(MEM_SHRAM, shram);
    }
    __mem_free(MEM_LPRAM, lpram);
}
