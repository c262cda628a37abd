// The console's numbers and keywords.
#include "cli/values.h"

#include "cli/globals.h"
#include "log/log.h"
#include "util/bits.h"
#include "util/random.h"
#include "util/text.h"

namespace {

constexpr char HEX_PREFIX[] = "0x";
constexpr char HEX_SUFFIX = 'h';
constexpr char RANDOM_BELOW[] = "rand%";
constexpr u32 DRIVE_NUMBER_DIGITS = 3;
constexpr u32 UNIT_NUMBER_DIGITS = 2;

struct keyword {
    const char* name;
    u32 value;
};

constexpr keyword cli_keywords[] = {
    {"off", 0},     {"on", 1}, {"false", 0}, {"true", 1}, {"no", 0},    {"yes", 1},   {"disabled", 0},
    {"enabled", 1}, {"0", 0},  {"1", 1},     {"byte", 1}, {"hword", 2}, {"dword", 4},
};

constexpr const char* task_states[] = {
    "READY",      "COMPLETED",    "TERMINATED",  "SUSPENDED", "SLEEP", "QUEUE_SUSP", "SEMAPHORE_SUSP",
    "EVENT_FLAG", "BLOCK_MEMORY", "BYTE_MEMORY", "IO_DRIVER", "FILE",  "TCP_IP",     "MUTEX_SUSP",
};

template <typename Row>
const Row* find_row(std::span<const Row> table, const char* name)
{
    for (const Row& row : table) {
        if (same_text(row.name, name))
            return &row;
    }
    return nullptr;
}

u64 address_of_global(const char* name)
{
    if (const named_variable* variable = find_row(global_variables(), name))
        return reinterpret_cast<uintptr_t>(variable->address);
    if (const named_record* record = find_row(global_pointers(), name))
        return reinterpret_cast<uintptr_t>(record->address);
    UART_Print("(unrecognized global '%s', treated as 0)", name);
    return 0;
}

u64 load(const void* address, u32 width)
{
    u64 value = 0;
    vmk_Memcpy(&value, address, width);
    return value;
}

bool is_letter_and_digits(const char* word, char letter, u32 digits)
{
    if (word[0] != letter)
        return false;
    for (u32 i = 1; i <= digits; i++) {
        if (!is_digit(word[i]))
            return false;
    }
    return word[digits + 1] == '\0';
}

bool is_hex_letter(char character)
{
    return character >= 'a' && character <= 'f';
}

// Unless the word turns out to be hexadecimal on the way.
u64 read_decimal(const char* word)
{
    u64 value = 0;
    for (const char* at = word; *at != '\0'; at++) {
        if (is_hex_letter(*at) || (*at == HEX_SUFFIX && at != word))
            return atoh(word);
        if (!is_digit(*at)) {
            UART_Print("(invalid numeric value '%s' treated as 0)\n", word);
            return 0;
        }
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, *at - '0', &value)) {
            UART_Print("(decimal value '%s' too large, treating as 0)\n", word);
            return 0;
        }
    }
    return value;
}

u64 read_number(const char* word)
{
    size_t length = vmk_Strlen(word);
    bool has_suffix = length != 0 && word[length - 1] == HEX_SUFFIX;
    if (has_suffix && !same_text(word, "0xh"))
        return atoh(word);
    if (begins_with(word, HEX_PREFIX))
        return atoh(word + vmk_Strlen(HEX_PREFIX));
    return read_decimal(word);
}

} // namespace

u64 aton(const char* word)
{
    if (word[0] == '&')
        return address_of_global(word + 1);
    if (is_letter_and_digits(word, 'd', DRIVE_NUMBER_DIGITS) || is_letter_and_digits(word, 'u', UNIT_NUMBER_DIGITS)) {
        word++;
        UART_Print("(drive & unit numbers don't require leading D/U, treating as %s)", word);
    }
    if (const named_variable* variable = find_row(global_variables(), word))
        return load(variable->address, variable->width);
    if (const named_record* record = find_row(global_pointers(), word))
        return load(record->address, sizeof(u32));
    if (same_text(word, "rand"))
        return rand64();
    if (begins_with(word, RANDOM_BELOW)) {
        if (u64 limit = aton(word + vmk_Strlen(RANDOM_BELOW)); limit != 0)
            return rand64() % limit;
    }
    return read_number(word);
}

u64 atoh(const char* word)
{
    u64 value = 0;
    for (const char* at = word; *at != '\0' && *at != HEX_SUFFIX; at++) {
        if (!is_digit(*at) && !is_hex_letter(*at)) {
            UART_Print("(hex value '%s' treated as 0)\n", word);
            return 0;
        }
        if (__builtin_mul_overflow(value, 16, &value)) {
            UART_Print("(hex value '%s' too large, treating as 0)\n", word);
            return 0;
        }
        value += is_digit(*at) ? *at - '0' : *at - 'a' + 10;
    }
    return value;
}

u32 cli_arg_to_keyword_num(const char* word)
{
    const keyword* row = find_row<keyword>(cli_keywords, word);
    return row != nullptr ? row->value : CLI_NO_KEYWORD;
}

const char* task_state_ascii(u32 state)
{
    return state < count_of(task_states) ? task_states[state] : "UNKNOWN";
}
