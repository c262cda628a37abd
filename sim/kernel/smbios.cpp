/*
 * Lays out the memory that the server's firmware would have left behind. The install function
 * reserves the table area and the memory regions in the address space, and fills in the tables if
 * the firmware has any. The structure table is built first as a plain byte vector, because the
 * entry point that announces it needs its final length. The checksums come last, once all other
 * fields stand.
 */
#include "sim/kernel/smbios.h"

#include "sim/kernel/address_space.h"
#include "wire/smbios.h"

#include <algorithm>
#include <numeric>

namespace sim {
namespace {

// A controller that is told of no transfer buffer takes this memory.
constexpr ServerFirmware::Region FALLBACK_BUFFER = {0x4000'0000, 64 << 20};
constexpr u32 ENTRY_POINT_OFFSET = 0x5A0;
constexpr u32 TABLE_OFFSET = 0x8000;

template <typename Layout>
void append(std::vector<u8>& table, const Layout& layout)
{
    const auto* bytes = reinterpret_cast<const u8*>(&layout);
    table.insert(table.end(), bytes, bytes + sizeof(layout));
}

void append_memory_entries(std::vector<u8>& table, const ServerFirmware& firmware)
{
    // This entry is there even when the firmware names neither region, so the structure is never
    // without entries.
    std::vector<smbios_memory_entry> entries = {{{'$', 'S', 'R', 'V'}, 0, 0}};
    if (auto region = firmware.cache_memory)
        entries.push_back({{'$', 'R', 'A', 'C'}, region->start, region->size});
    if (auto region = firmware.transfer_buffer) {
        // Whole KiB are stored as such and marked by the flag: 64 MiB becomes 65536 with the flag,
        // while 1000 bytes stay 1000 without it.
        const u32 size = region->size % 1024 == 0 ? SMBIOS_SIZE_IN_KIB | region->size / 1024 : region->size;
        entries.push_back({{'$', 'X', 'F', 'B'}, region->start, size});
    }
    const auto length = static_cast<u8>(sizeof(smbios_header) + entries.size() * sizeof(smbios_memory_entry));
    append(table, smbios_header{SMBIOS_TYPE_RESERVED_MEMORY, length, 2});
    for (const smbios_memory_entry& entry : entries)
        append(table, entry);
}

std::vector<u8> structure_table(const ServerFirmware& firmware)
{
    constexpr char NO_STRINGS[2] = {};
    std::vector<u8> table;
    append(table, smbios_header{SMBIOS_TYPE_BIOS, sizeof(smbios_header), 0});
    // The array is appended with its implicit terminator, so the written zero makes a second one,
    // which ends the structure's strings.
    append(table, "Stand-in server\0");
    append(table,
           smbios_features{.header = {SMBIOS_TYPE_FEATURES, sizeof(smbios_features), 1},
                           .misc_features = firmware.supports_cache_module ? SMBIOS_FEATURE_CACHE_MODULE : u8{}});
    append(table, NO_STRINGS);
    append_memory_entries(table, firmware);
    append(table, NO_STRINGS);
    append(table, smbios_header{SMBIOS_TYPE_END, sizeof(smbios_header), 3});
    append(table, NO_STRINGS);
    return table;
}

u8 balancing_sum(std::span<const u8> bytes)
{
    // The sum counts modulo 256: bytes that add up to 0x1F0 yield 0x10, which brings the total to
    // 0x200 and its low byte to zero.
    return static_cast<u8>(-std::accumulate(bytes.begin(), bytes.end(), 0));
}

void write_tables(const ServerFirmware& firmware, std::span<u8> area)
{
    const std::vector<u8> table = structure_table(firmware);
    std::ranges::copy(table, &area[TABLE_OFFSET]);

    std::span<u8> bytes = area.subspan(ENTRY_POINT_OFFSET, sizeof(smbios_entry_point));
    auto& entry = view_as<smbios_entry_point>(bytes.data());
    // The count of structures must follow structure_table: BIOS, features, reserved memory and
    // end. The checksums not named here start at zero, as the sums below need.
    entry = {.anchor = {'_', 'S', 'M', '_'},
             .length = sizeof(entry),
             .major = 2,
             .minor = 7,
             .inner_anchor = {'_', 'D', 'M', 'I', '_'},
             .table_length = static_cast<u16>(table.size()),
             .table_address = SMBIOS_AREA_START + TABLE_OFFSET,
             .structure_count = 4};
    // The inner checksum goes first, because the outer one covers it as well.
    entry.inner_checksum = balancing_sum(bytes.subspan(offsetof(smbios_entry_point, inner_anchor)));
    entry.checksum = balancing_sum(bytes);
}

} // namespace

void install(const ServerFirmware& firmware, AddressSpace& space)
{
    std::span<u8> area = space.reserve(SMBIOS_AREA_START, SMBIOS_AREA_SIZE);
    if (firmware.has_tables)
        write_tables(firmware, area);
    for (auto region : {std::optional(FALLBACK_BUFFER), firmware.transfer_buffer, firmware.cache_memory}) {
        if (region)
            space.reserve(region->start, region->size);
    }
}

} // namespace sim
