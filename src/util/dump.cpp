// Dumps of memory and records. Asking for a break costs a tick, so each asks once for a line that it prints.
#include "util/dump.h"

#include "cli/console.h"
#include "log/log.h"
#include "platform/string.h"
#include "util/bits.h"
#include "util/text.h"

#include <span>

namespace {

// Prints memory to the console as hex lines, as text, or as a record laid out by a table of
// fields. For a record, dump_data_struct walks the table, print_row checks each element against
// the buffer, and print_element writes the label, then either goes back into dump_data_struct for
// a nested table or hands the value to dump_data_field. Values that are not of a number's width
// end up in dump_hex. Nothing is kept between calls.
constexpr u32 STRING_PIECE = 80;

using bytes = std::span<const u8>;

// The index must be below the length, or the subtraction wraps; the loops that call this see to
// it. The last line may be short.
bytes line_at(const void* data, u32 length, u64 index)
{
    return {static_cast<const u8*>(data) + index, min<u64>(DUMP_LINE_BYTES, length - index)};
}

void print_offset(bytes line, u32 index, u32 flags)
{
    // The first flag that matches wins: address, then based index, then plain index. The base is
    // carried in the upper bits of the flags themselves.
    if ((flags & DUMP_ADDRESS) != 0)
        UART_Print(" 0x%04X: ", low_address(line.data()));
    else if ((flags & DUMP_BASED_INDEX) != 0)
        UART_Print(" 0x%04X: ", index + (flags >> DUMP_BASE_SHIFT));
    else if ((flags & DUMP_INDEX) != 0)
        UART_Print(" 0x%04X: ", index);
}

void print_words(bytes line)
{
    for (size_t at = 0; at < line.size(); at += sizeof(u32)) {
        // Zeroed first, so a short tail is padded: on a little-endian host, a last pair of bytes
        // 01 02 prints as 00000201.
        u32 word = 0;
        vmk_Memcpy(&word, &line[at], min(sizeof(word), line.size() - at));
        UART_Print("%08X ", word);
    }
}

void print_bytes(bytes line)
{
    for (u8 byte : line)
        UART_Print("%02X ", byte);
}

void print_text_column(bytes line)
{
    // Three spaces stand for each missing byte, the width that print_bytes gives one, so the text
    // of a short last line stays in its column.
    for (size_t missing = line.size(); missing < DUMP_LINE_BYTES; missing++)
        UART_Print("   ");
    UART_Print(" ");
    for (u8 byte : line)
        UART_Print("%c", is_printable(byte) ? byte : '.');
}

u64 read_number(const void* value, u32 width, bool big_endian)
{
    u64 number = 0;
    vmk_Memcpy(&number, value, width);
    // The swap leaves the value at the top of the 64 bits, and the shift brings it down. Bytes 12
    // 34 load as 0x3412 on a little-endian host, swap to 0x1234000000000000 and shift by 48 to
    // 0x1234.
    return big_endian ? __builtin_bswap64(number) >> 8 * (sizeof(number) - width) : number;
}

bool all_zero(bytes element)
{
    for (u8 byte : element) {
        if (byte != 0)
            return false;
    }
    return true;
}

void print_element(const data_struct_field& row, u32 index, const u8* element, u32 depth, bool big_endian)
{
    for (u32 level = 0; level < depth; level++)
        UART_Print("  ");

    if (row.sub_table != nullptr) {
        if (row.count == 1)
            UART_Print("  %s:\n", row.name);
        else
            UART_Print("  %s index 0x%X (%u):\n", row.name, index, index);
        // The element's width becomes the length of the nested record, so its fields are held to
        // this element and not to the whole buffer.
        dump_data_struct(element, row.width, row.sub_table, depth + 1, big_endian);
        return;
    }
    // Both label forms are 37 characters wide, so the values line up for names that fit and
    // indexes up to 999.
    if (row.count == 1)
        UART_Print("  %-33s= ", row.name);
    else
        UART_Print("  %-27s[%3u] = ", row.name, index);
    dump_data_field(element, row.width, true, big_endian);
}

void print_row(bytes record, const data_struct_field& row, u32 depth, bool big_endian)
{
    // A single plain field is printed even when zero; zero array elements and zero nested records
    // are left out.
    bool shown_when_zero = row.count == 1 && row.sub_table == nullptr;
    for (u32 index = 0; index < row.count; index++) {
        u64 offset = row.offset + u64{index} * row.width;
        // Worked in 64 bits, so a large index cannot wrap back into the buffer. In a 10-byte
        // record, a row at offset 8 with width 2 prints element 0, and element 1 would end at 12,
        // so the row stops there.
        bool fits = offset + row.width <= record.size();
        if (fits && !shown_when_zero && all_zero(record.subspan(offset, row.width)))
            continue;
        if (cli_check_break_requested())
            return;
        if (!fits) {
            UART_Print("**End of buffer**\n");
            return;
        }
        print_element(row, index, &record[offset], depth, big_endian);
    }
}

} // namespace

void memdump(const void* data, u32 length)
{
    // A 64-bit index, because a 32-bit one could wrap before reaching a length near 4 GiB and
    // never end the loop.
    for (u64 index = 0; index < length; index += DUMP_LINE_BYTES) {
        bytes line = line_at(data, length, index);
        UART_Print("%08X:", low_address(line.data()));
        for (u8 byte : line)
            UART_Print(" %02X", byte);
        UART_Print(index + line.size() == length ? "\n\n" : "\n");
        if (cli_check_break_requested())
            return;
    }
}

void dump_string(const char* text, u32 length)
{
    for (u64 index = 0; index < length; index += STRING_PIECE) {
        // The precision bounds each piece, so the text needs no terminator: 200 characters go out
        // as 80, 80 and 40.
        UART_Print("%.*s", static_cast<int>(min<u64>(STRING_PIECE, length - index)), text + index);
        if (cli_check_break_requested())
            return;
    }
}

// Answers true when a break cut the dump short, also when it came after the last line.
bool dump_hex(const void* data, u32 length, u32 flags)
{
    for (u64 index = 0; index < length; index += DUMP_LINE_BYTES) {
        bytes line = line_at(data, length, index);
        print_offset(line, index, flags);
        if ((flags & DUMP_WORDS) != 0)
            print_words(line);
        else
            print_bytes(line);
        if ((flags & (DUMP_WORDS | DUMP_NO_TEXT)) == 0)
            print_text_column(line);
        UART_Print("\n");
        if (cli_check_break_requested())
            return true;
    }
    return false;
}

void dump_data_field(const void* value, u32 width, bool swap_allowed, bool big_endian)
{
    if (!is_number_width(width)) {
        // A value longer than one line starts below its label; a shorter one stays beside it.
        if (width > DUMP_LINE_BYTES)
            UART_Print("\n");
        dump_hex(value, width, 0);
        return;
    }

    u64 number = read_number(value, width, swap_allowed && big_endian);
    u32 low = static_cast<u32>(number);
    // The padding puts the equals sign in the same column for the three smaller widths.
    if (width == sizeof(u8))
        UART_Print("0x%02X       = %u\n", low, low);
    else if (width == sizeof(u16))
        UART_Print("0x%04X     = %u\n", low, low);
    else if (width == sizeof(u32))
        UART_Print("0x%08X = %u\n", low, low);
    else
        UART_Print("0x%016llX = %llu\n", number, number);
}

void dump_data_struct(const void* record, u32 length, const data_struct_field* table, u32 depth, bool big_endian)
{
    // The table has no count; it must end with a row that is_field refuses.
    for (const data_struct_field* row = table; is_field(*row); row++)
        print_row({static_cast<const u8*>(record), length}, *row, depth, big_endian);
}
