#include "tests/support/inside/cache_fixture.h"

#include "cache/cache.h"
#include "cache/host_path.h"
#include "cache/lines.h"
#include "halapi/cache_memory.h"

namespace test {

void CacheTest::SetUp()
{
    FirmwareTest::SetUp();
}

void CacheTest::TearDown()
{
    cache_meta_start = nullptr;
    wcxc_ram_size = 0;
    rc_ram_size = 0;
    rc_ram_start = nullptr;
}

u32 CacheTest::reserved_lines() const
{
    return cache.reserved_line_count;
}

void CacheTest::lay_out_memory(u32 backed_MiB, u32 read_MiB)
{
    start_memory_pools();
    const u32 backed_lines = backed_MiB * CACHE_LINES_PER_MIB;
    // Only the metadata and the status records are ever touched by the processor here.
    backed_.assign(u64{reserved_lines_for(backed_lines)} * CACHE_LINE_BYTES, 0);
    read_cache_.assign(16, 0);
    cache_meta_start = backed_.data();
    wcxc_ram_start = 0x2'0000'0000;
    wcxc_ram_size = backed_MiB * 1024 * 1024;
    rc_ram_start = read_cache_.data();
    rc_ram_phys_start = 0x3'0000'0000;
    rc_ram_size = read_MiB * 1024 * 1024;
    cache_mem_start_address = wcxc_ram_start;
    cache.num_real_cache_lines = (backed_MiB + read_MiB) * CACHE_LINES_PER_MIB;
    cache.reserved_first = 0;
    cache.reserved_line_count = reserved_lines_for(backed_lines);
    cache.reserved_last = cache.reserved_line_count - 1;
}

const cache_status_record& CacheTest::record_of(u32 line) const
{
    return reinterpret_cast<const cache_status_record*>(backed_.data() + CACHE_STATUS_AREA_OFFSET)[line];
}

logical_request cache_request(u8 unit, u64 block, u32 count, u8 command)
{
    logical_request request{};
    request.unit = unit;
    request.block = block;
    request.block_count = count;
    request.command = command;
    fill_lreq_cache_info(request);
    for (u32& line : request.cache.cache_lines)
        line = NO_LINE;
    return request;
}

} // namespace test
