// The buffer that the host fills in numbered chunks, from inside: no host command reaches it, other components do.
// Chunks land at their place, a chunk that does not fit the series is refused, and freeing ends the series.
#include "bmic/maintenance.h"
#include "resource/memory_pools.h"
#include "tests/support/inside/firmware_fixture.h"

#include <gmock/gmock.h>

#include <cstring>
#include <vector>

namespace test {
namespace {

struct Chunk {
    u32 length;
    u32 count;
    u32 number;
};

class CollectBuffer : public FirmwareTest {
protected:
    // Sends chunk `number` of `count`, each `length` bytes, filled with `fill`. Answers the request's status.
    static u8 send(const Chunk& chunk, u8 fill)
    {
        std::vector<u8> host(chunk.length, fill);
        logical_request& request = alloc_logical_request();
        request.request_type = REQ_HOST_COMMAND;
        request.cdb[1] = static_cast<u8>(chunk.length >> 16);
        request.block_count = chunk.length & 0xFFFF;
        request.cdb[2] = static_cast<u8>(chunk.count >> 8);
        request.cdb[4] = static_cast<u8>(chunk.count);
        request.cdb[3] = static_cast<u8>(chunk.number >> 8);
        request.cdb[5] = static_cast<u8>(chunk.number);
        request.sg_count = 1;
        request.sg[0].address = reinterpret_cast<uintptr_t>(host.data());
        request.sg[0].length = chunk.length;
        EXPECT_EQ(bmic_collect_buffer(request), COMMAND_COMPLETE);
        const u8 status = request.status;
        free_logical_request(request);
        return status;
    }

    static u8 free_buffer()
    {
        logical_request& request = alloc_logical_request();
        EXPECT_EQ(bmic_free_collected_buffer(request), COMMAND_COMPLETE);
        const u8 status = request.status;
        free_logical_request(request);
        return status;
    }
};
INSTANTIATE_TEST_SUITE_P(Plain, CollectBuffer, testing::Values(Schedule{}));

TEST_P(CollectBuffer, ChunksLandInPlaceAndOnlyThoseOfTheSeriesAreTaken)
{
    in_kernel([] {
        start_memory_pools();
        void* buffer = &buffer;
        u32 size = 1;
        EXPECT_EQ(get_collect_buffer(&buffer, &size), -1);
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(free_buffer(), REQUEST_INVALID);

        // The chunks of a series of three, the last one first, each 70000 bytes.
        constexpr u32 LENGTH = 70000;
        EXPECT_EQ(send({LENGTH, 3, 3}, 0x33), REQUEST_GOOD);
        EXPECT_EQ(send({LENGTH, 3, 1}, 0x11), REQUEST_GOOD);
        EXPECT_EQ(send({LENGTH, 3, 2}, 0x22), REQUEST_GOOD);
        ASSERT_EQ(get_collect_buffer(&buffer, &size), 0);
        ASSERT_EQ(size, 3 * LENGTH);
        const auto* bytes = static_cast<const u8*>(buffer);
        for (u32 chunk = 0; chunk < 3; chunk++) {
            const u8 fill = static_cast<u8>(0x11 * (chunk + 1));
            EXPECT_EQ(bytes[chunk * LENGTH], fill) << chunk;
            EXPECT_EQ(bytes[chunk * LENGTH + LENGTH - 1], fill) << chunk;
        }

        // While the series lasts, every chunk must agree with its size.
        const Chunk refused[] = {
            {LENGTH, 3, 4},     // beyond the series
            {LENGTH, 3, 0},     // chunks count from 1
            {LENGTH, 2, 1},     // another total
            {LENGTH + 1, 3, 1}, // another total
            {0, 3, 1},
        };
        for (const Chunk& chunk : refused)
            EXPECT_EQ(send(chunk, 0x44), REQUEST_INVALID) << chunk.length << " " << chunk.count << " " << chunk.number;
        EXPECT_EQ(bytes[0], 0x11);

        EXPECT_EQ(free_buffer(), REQUEST_GOOD);
        EXPECT_EQ(get_collect_buffer(&buffer, &size), -1);
        // A new series may have any size; one beyond its count never starts.
        EXPECT_EQ(send({512, 3, 4}, 0x55), REQUEST_INVALID);
        EXPECT_EQ(get_collect_buffer(&buffer, &size), -1);
        EXPECT_EQ(send({512, 2, 2}, 0x55), REQUEST_GOOD);
        EXPECT_EQ(get_collect_buffer(&buffer, &size), 0);
        EXPECT_EQ(size, 1024u);
        EXPECT_EQ(free_buffer(), REQUEST_GOOD);
    });
    EXPECT_THAT(kernel_log(), testing::HasSubstr("FAILED: Invalid collect buffer CDB"));
}

} // namespace
} // namespace test
