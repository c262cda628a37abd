// Typed field assignments: "count=8", "cdb[0]=0x28", "record.member=1", "name=\"text\"".
//
// A field is written only within its own bytes: an index must lie below the element count, and a quoted text is cut
// where the field ends, counted from the element that the index chose.
#include "cli/params.h"

#include "cli/values.h"
#include "log/log.h"
#include "resource/logical_request.h"
#include "util/bits.h"
#include "util/text.h"

#include <cstddef>

constinit const data_struct_field logical_request_fields[] = {
    {"unit", 1, sizeof(u8), offsetof(logical_request, unit), nullptr},
    // The drive of a physical-device request travels in the fourth byte of the block.
    {"pdrive", 1, sizeof(u8), offsetof(logical_request, block) + 3, nullptr},
    {"block", 1, sizeof(u64), offsetof(logical_request, block), nullptr},
    {"count", 1, sizeof(u32), offsetof(logical_request, block_count), nullptr},
    {"cdb", SCSI_CDB_SIZE, sizeof(u8), offsetof(logical_request, cdb), nullptr},
    {},
};

namespace {

constexpr u32 FAILED = 1;
constexpr u32 INDEX_TEXT_SIZE = 256;

// A table and the record in which it lies.
struct located_table {
    const data_struct_field* rows;
    u8* record;
};

struct field_place {
    const data_struct_field* row;
    u8* location;
};

bool is_name_end(char character)
{
    return character == '.' || character == '=' || character == '[';
}

u32 fail(const char* format, const char* word)
{
    UART_Print(format, word);
    return FAILED;
}

// The number of rows that begin with the typed name, in all the tables; `found` is the last of them.
u32 find_field(const char* name, u32 name_length, const located_table* tables, u32 table_count, field_place& found)
{
    u32 matches = 0;
    for (u32 t = 0; t < table_count; t++) {
        for (const data_struct_field* row = tables[t].rows; is_field(*row); row++) {
            if (vmk_Strncmp(row->name, name, name_length) == 0) {
                found = {row, tables[t].record + row->offset};
                matches++;
            }
        }
    }
    return matches;
}

u32 store_number(const field_place& field, u8* location, const char* value)
{
    const u64 number = aton(value);
    switch (field.row->width) {
    case sizeof(u8):
    case sizeof(u16):
    case sizeof(u32):
    case sizeof(u64):
        vmk_Memcpy(location, &number, field.row->width); // the low-order bytes
        return 0;
    default:
        sob_alert("Unsupported field length for field %s\n", field.row->name);
        return FAILED;
    }
}

u32 assign_value(const field_place& field, u8* location, u32 room, const char* value)
{
    const size_t length = vmk_Strlen(value);
    if (length > 1 && value[0] == '"' && value[length - 1] == '"') {
        const u32 text_length = static_cast<u32>(length - 2);
        vmk_Memcpy(location, value + 1, min(text_length, room));
        return 0;
    }
    return store_number(field, location, value);
}

u32 assign(const char* word, const located_table* tables, u32 table_count);

// After "name[": the index up to "]=", then the value.
u32 assign_element(const char* word, const field_place& field, const char* index_start)
{
    const char* close = index_start;
    while (*close != '\0' && !(close[0] == ']' && close[1] == '='))
        close++;
    const size_t index_length = static_cast<size_t>(close - index_start);
    if (*close == '\0' || index_length >= INDEX_TEXT_SIZE)
        return fail("   Error parsing index in parameter '%s'\n", word);

    char index_text[INDEX_TEXT_SIZE];
    vmk_Memcpy(index_text, index_start, index_length);
    index_text[index_length] = '\0';
    const u64 index = aton(index_text);
    if (index >= field.row->count)
        return fail("   Index out of bounds in parameter '%s'\n", word);

    const u32 element = static_cast<u32>(index);
    u8* location = field.location + element * field.row->width;
    const u32 room = (field.row->count - element) * field.row->width;
    return assign_value(field, location, room, close + 2);
}

u32 assign(const char* word, const located_table* tables, u32 table_count)
{
    u32 name_length = 0;
    while (word[name_length] != '\0' && !is_name_end(word[name_length]))
        name_length++;
    if (name_length == 0 || word[name_length] == '\0')
        return fail("   Parameter format is: field_name=value, or field.subfield=value, or array[index]=value\n", word);

    field_place field = {};
    const u32 matches = find_field(word, name_length, tables, table_count, field);
    if (matches > 1)
        return fail("   Ambiguous field name abbreviation, %s\n", word);
    if (matches == 0)
        return fail("   Unrecognized field name, %s\n", word);

    const char separator = word[name_length];
    const char* rest = word + name_length + 1;
    if (separator == '.' && field.row->sub_table != nullptr) {
        const located_table inner = {field.row->sub_table, field.location};
        return assign(rest, &inner, 1);
    }
    if (separator == '[')
        return assign_element(word, field, rest);
    return assign_value(field, field.location, field.row->count * field.row->width, rest);
}

} // namespace

u32 cli_parse_params(u32 count, const char* const* words, const u32* /*lengths*/, logical_request* request,
                     void* buffer, const data_struct_field* table)
{
    located_table tables[2];
    u32 table_count = 0;
    if (request != nullptr)
        tables[table_count++] = {logical_request_fields, reinterpret_cast<u8*>(request)};
    if (buffer != nullptr && table != nullptr)
        tables[table_count++] = {table, static_cast<u8*>(buffer)};

    for (u32 i = 0; i < count; i++) {
        if (assign(words[i], tables, table_count) != 0)
            return FAILED;
    }
    return 0;
}
