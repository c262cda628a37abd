// Walks the SMBIOS tables, trusting none of their lengths.
#include "qx_tav/smbios.h"

#include "platform/memory.h"
#include "platform/print.h"
#include "platform/string.h"
#include "util/bits.h"
#include "wire/smbios.h"

#include <span>

namespace {

using byte_span = std::span<const u8>;

// Physical memory, mapped to the end of the scope. Empty when it cannot be mapped.
class physical_view {
public:
    // The size is taken from mapping_, so mapping_ has to be initialised first, and the order in
    // which the members are declared below decides that. A failed mapping gives size 0 and so an
    // empty span.
    physical_view(bus_address start, u32 size) : mapping_(ioremap(start, size)), size_(mapping_ ? size : 0) {}
    ~physical_view()
    {
        if (mapping_)
            iounmap(mapping_);
    }
    // A copy would unmap the same memory a second time.
    physical_view(const physical_view&) = delete;
    physical_view& operator=(const physical_view&) = delete;

    byte_span bytes() const { return {static_cast<const u8*>(mapping_), size_}; }

private:
    void* mapping_;
    u32 size_;
};

std::optional<physical_range> find_structure_table()
{
    const physical_view view(SMBIOS_AREA_START, SMBIOS_AREA_SIZE - 1);
    const byte_span area = view.bytes();
    if (area.empty()) {
        printk("Could not ioremap memeory region for ROM\n");
        return std::nullopt;
    }
    // The entry point starts on an aligned address, so only those are tried. The bound keeps the
    // whole entry inside the mapped area, not just its anchor.
    for (size_t at = 0; at + sizeof(smbios_entry_point) <= area.size(); at += SMBIOS_ANCHOR_ALIGNMENT) {
        const auto& entry = view_as<smbios_entry_point>(&area[at]);
        if (vmk_Memcmp(entry.anchor, "_SM_", sizeof(entry.anchor)) == 0)
            return physical_range{entry.table_address, entry.table_length};
    }
    printk("Counld not find SMBIOS pointer in memory\n");
    return std::nullopt;
}

// The formatted part of the first structure of that type; empty when there is none.
byte_span find_structure(byte_span table, smbios_type type)
{
    while (table.size() >= sizeof(smbios_header)) {
        const auto& header = view_as<smbios_header>(table.data());
        // A length below the header's own size would be nonsense, and one beyond the table would
        // read past the mapping; either ends the search as not found.
        if (header.length < sizeof(header) || header.length > table.size())
            break;
        if (header.type == type)
            return table.first(header.length);
        // Strings follow the formatted part and end with two zero bytes. With a length of 24 and
        // the text AB, the zeros are at 26 and 27, so the next structure starts at 28. Without
        // strings they are at 24 and 25, and it starts at 26.
        size_t end = header.length;
        while (end + 1 < table.size() && (table[end] != 0 || table[end + 1] != 0))
            end++;
        // If the table ends before two zeros are found, end + 2 is one past the size; the minimum
        // then leaves an empty span and the loop ends.
        table = table.subspan(min(end + 2, table.size()));
    }
    return {};
}

struct smbios_record {
    u32 length;
    // A structure's length is a single byte in SMBIOS, so 255 bytes hold the longest one.
    u8 bytes[255]; // zeros beyond the length
};

smbios_record get_SMBIOS_record(smbios_type type)
{
    smbios_record record{};
    const std::optional<physical_range> table = find_structure_table();
    if (!table)
        return record;
    // The mapping lasts only as long as this function, so the structure is copied into the record
    // and no span is returned.
    const physical_view view(table->address, table->size);
    if (view.bytes().empty())
        printk("Could not get start of smbios\n");
    // An empty view gives an empty structure, and the record then keeps length 0 and its zeros.
    const byte_span structure = find_structure(view.bytes(), type);
    record.length = static_cast<u32>(structure.size());
    vmk_Memcpy(record.bytes, structure.data(), structure.size());
    return record;
}

} // namespace

bool qxtav_smbios_check_cache_module_support()
{
    const smbios_record record = get_SMBIOS_record(SMBIOS_TYPE_FEATURES);
    // If the structure is missing or too short to reach the field, the zeros of the record read as
    // a feature that is not there.
    return (view_as<smbios_features>(record.bytes).misc_features & SMBIOS_FEATURE_CACHE_MODULE) != 0;
}

std::optional<physical_range> qxtav_smbios_get_raid_resources(const char (&signature)[5])
{
    constexpr u32 ENTRY_SIZE = sizeof(smbios_memory_entry);
    const smbios_record record = get_SMBIOS_record(SMBIOS_TYPE_RESERVED_MEMORY);
    // The bound admits only entries that lie wholly within the structure, and a missing one, with
    // length 0, skips the loop.
    for (u32 at = sizeof(smbios_header) + ENTRY_SIZE; at + ENTRY_SIZE <= record.length; at += ENTRY_SIZE) {
        const auto& entry = view_as<smbios_memory_entry>(&record.bytes[at]);
        if (vmk_Memcmp(entry.signature, signature, sizeof(entry.signature)) == 0)
            return physical_range{entry.address, entry.size & SMBIOS_SIZE_IN_KIB ? entry.size * KIB : entry.size.get()};
    }
    return std::nullopt;
}
