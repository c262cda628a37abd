/*
 * Builds an MPI table with the console bit set in a local copy, makes it sum to zero and then
 * copies it whole into the module's bootstrap image.
 */
#include "sim/machine/cache_nvram.h"

#include "wire/nvram.h"

#include <cstring>
#include <numeric>

namespace sim {
void allow_console_access(CacheModule& module)
{
    mpi_misc_table table{};
    table.header = {.words = sizeof(table) / NVRAM_TABLE_WORD_SIZE, .id = NVRAM_TABLE_MPI_MISC};
    table.format_revision = MPI_TABLE_FIRST_VALID_FORMAT;
    table.misc_control = MPI_MISC_CONSOLE_ACCESS;
    // Its last byte makes the table sum to 0.
    u8* bytes = reinterpret_cast<u8*>(&table);
    // Only the low 8 bits of the sum matter: a sum of 0x1234 gives 0xCC, and 0x34 + 0xCC ends in
    // 00.
    bytes[sizeof(table) - 1] = static_cast<u8>(-std::accumulate(bytes, bytes + sizeof(table), 0));
    std::memcpy(&module.bootstrap[offsetof(bootstrap_nvram_image, authentication)], &table, sizeof(table));
}

} // namespace sim
