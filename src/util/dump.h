// Prints memory and records to the log. Each dump stops early when the console asks for a break.
#pragma once

#include "platform/types.h"

// A row of the table that describes a record's fields. A row without a name or a width ends the table.
struct data_struct_field {
    const char* name;
    u32 count; // of elements; 1 for a scalar
    u32 width; // of one element, in bytes
    u64 offset;
    const data_struct_field* sub_table; // the element's own fields, or null
};

constexpr bool is_field(const data_struct_field& row)
{
    return row.name != nullptr && row.width != 0;
}

// Whether an element of that width is read and written as one number.
constexpr bool is_number_width(u32 width)
{
    return width == sizeof(u8) || width == sizeof(u16) || width == sizeof(u32) || width == sizeof(u64);
}

constexpr u32 DUMP_LINE_BYTES = 16;

// The flags of dump_hex. Of the three offset columns the address goes first, then the based index.
enum dump_hex_flags : u32 {
    DUMP_ADDRESS = 0x01,
    DUMP_INDEX = 0x02,
    DUMP_BASED_INDEX = 0x04, // the index plus the flags' bits from DUMP_BASE_SHIFT up
    DUMP_WORDS = 0x08,
    DUMP_NO_TEXT = 0x10,
};
constexpr u32 DUMP_BASE_SHIFT = 8;

void memdump(const void* data, u32 length);
void dump_string(const char* text, u32 length);
// Returns whether a break cut it short.
bool dump_hex(const void* data, u32 length, u32 flags);
void dump_data_field(const void* value, u32 width, bool swap_allowed, bool big_endian);
// Leaves out array elements and inner records that are all zeros.
void dump_data_struct(const void* record, u32 length, const data_struct_field* table, u32 depth, bool big_endian);
