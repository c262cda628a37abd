// A cache built on a stretch of host memory that stands for the adapter's backed memory, for tests that call the
// cache's code directly.
#pragma once

#include "cache/records.h"
#include "tests/support/inside/firmware_fixture.h"

#include <vector>

namespace test {

constexpr u32 TEST_BACKED_MiB = 8;
constexpr u32 TEST_READ_MiB = 4;
constexpr u32 TEST_REAL_LINES = (TEST_BACKED_MiB + TEST_READ_MiB) * CACHE_LINES_PER_MIB;

class CacheTest : public FirmwareTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // From a context: the pools, and the cache's memory described as the layout at start-up would: backed memory of
    // `backed_MiB`, and a read cache of `read_MiB` in host memory.
    void lay_out_memory(u32 backed_MiB = TEST_BACKED_MiB, u32 read_MiB = TEST_READ_MiB);
    // The status record of a line, as the backed memory holds it.
    const cache_status_record& record_of(u32 line) const;
    u32 reserved_lines() const;

    std::vector<u8> backed_;
    std::vector<u8> read_cache_;
};

// A request of `count` blocks at `block` of volume `unit`, with its cache fields filled in.
logical_request cache_request(u8 unit, u64 block, u32 count, u8 command);

} // namespace test
