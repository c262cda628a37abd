// Making a drive request: what a command finds in a record that served another command before it.
#include "resource/physical_request.h"
#include "tests/support/inside/firmware_fixture.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// Everything that a command reads of its request, up to the scatter-gather elements, which it reads only as far as
// its `sg_count` says.
constexpr size_t PER_COMMAND = offsetof(physical_request, transfer.sg);

using record_bytes = std::vector<u8>;

logical_request earlier_logical;
logical_request later_logical;
u8 earlier_buffer[8];

record_bytes bytes_of(const physical_request& request)
{
    const auto* start = reinterpret_cast<const u8*>(&request);
    return {start, start + PER_COMMAND};
}

// Has the request been through a command: every byte that a command may set holds the trace, as it would after a
// failed read of a chain with its own buffer, a stripe lock, sense data and time-out links. Its list stays short, so
// that freeing it releases none.
void leave_traces(physical_request& request, u8 trace)
{
    std::memset(&request, trace, PER_COMMAND);
    request.transfer.set_buffer(earlier_buffer, sizeof(earlier_buffer));
}

const physical_command COMMANDS[] = {
    {},
    {.originator_code = ORIG_HOST_IO,
     .logical = &later_logical,
     .drive = 3,
     .actual_drive = 3,
     .parity_group_number = 1,
     .block = 0x1'2345'6789,
     .stripe = 0x4000,
     .stripe_length = 512},
    {.originator_code = ORIG_PASS_THROUGH, .logical = &later_logical, .actual_drive = 17},
    {.originator_code = ORIG_RAPID_PARITY_INIT, .logical = &later_logical, .drive = 5, .actual_drive = 5, .block = 9},
};

// The ways to make a request for a command: from the pool, or from one that its owner keeps.
enum class making {
    taken_again,
    kept_and_sanitized
};

// The command's request, made from one whose last command left the trace (0: none, as in a new pool).
record_bytes made_after(making way, u8 trace, const physical_command& command)
{
    physical_request& earlier = alloc_physical_request();
    if (trace != 0)
        leave_traces(earlier, trace);
    physical_request* later = &earlier;
    if (way == making::taken_again) {
        free_physical_request(earlier);
        later = &new_physical_request(command);
        EXPECT_EQ(later, &earlier) << "the pool hands out the request freed last";
    } else {
        sanitize_physical(earlier);
        fill_physical_request(earlier, command);
    }
    EXPECT_EQ(later->originator_code, command.originator_code);
    EXPECT_EQ(later->operation_type, DISK_OPERATION);
    EXPECT_EQ(later->logical, command.logical);
    EXPECT_EQ(later->block, command.block);
    EXPECT_EQ(later->transfer.sg_count, 0u);
    EXPECT_EQ(later->driver_status, REQUEST_GOOD);
    const record_bytes seen = bytes_of(*later);
    free_physical_request(*later);
    return seen;
}

class PhysicalRequest : public test::FirmwareTest {};

INSTANTIATE_TEST_SUITE_P(Plain, PhysicalRequest, testing::Values(test::Schedule{}));

// Whatever the last command left, the next one sees the same record: that of a request that never served one.
TEST_P(PhysicalRequest, NothingOfTheLastCommandReachesTheNext)
{
    in_kernel([] {
        test::start_memory_pools();
        for (making way : {making::taken_again, making::kept_and_sanitized}) {
            for (const physical_command& command : COMMANDS) {
                const record_bytes fresh = made_after(way, 0, command);
                EXPECT_EQ(made_after(way, 0xA5, command), fresh) << "originator " << int{command.originator_code};
                EXPECT_EQ(made_after(way, 0x5A, command), fresh) << "originator " << int{command.originator_code};
            }
        }
    });
}

TEST_P(PhysicalRequest, AnAllocatedRequestIsAllZeros)
{
    in_kernel([] {
        test::start_memory_pools();
        physical_request& used = alloc_physical_request();
        leave_traces(used, 0xA5);
        free_physical_request(used);
        physical_request& next = alloc_physical_request();
        ASSERT_EQ(&next, &used);
        EXPECT_EQ(bytes_of(next), record_bytes(PER_COMMAND, 0));
        free_physical_request(next);
    });
}

// A copy of a host read of a chain, lent to the recovery: it keeps the command and its data, and nothing of the chain.
TEST_P(PhysicalRequest, ADetachedCopyKeepsItsCommandAndLeavesTheChain)
{
    in_kernel([] {
        test::start_memory_pools();
        physical_request& original = new_physical_request({.logical = &earlier_logical,
                                                           .drive = 4,
                                                           .actual_drive = 4,
                                                           .block = 64,
                                                           .stripe = 64,
                                                           .stripe_length = 8});
        physical_request& other = alloc_physical_request();
        original.cdb[0] = 0x28;
        original.next_request = &other;
        original.sequence = &original;
        original.stripe_operation = true;
        original.transfer.buffer_index = reinterpret_cast<xrram_desc*>(&other);
        original.transfer.datum_staging_buffer_index = reinterpret_cast<xrram_desc*>(&other);
        original.transfer.set_buffer(earlier_buffer, sizeof(earlier_buffer));

        physical_request copy = original;
        detach_as_internal(copy, &later_logical);

        EXPECT_EQ(copy.originator_code, ORIG_INTERNAL_COMMAND);
        EXPECT_EQ(copy.logical, &later_logical);
        EXPECT_EQ(copy.next_request, nullptr);
        EXPECT_EQ(copy.sequence, nullptr);
        EXPECT_FALSE(copy.stripe_operation);
        EXPECT_EQ(copy.transfer.buffer_index, nullptr);
        EXPECT_EQ(copy.transfer.datum_staging_buffer_index, nullptr);
        EXPECT_EQ(copy.cdb[0], 0x28);
        EXPECT_EQ(copy.block, 64u);
        EXPECT_EQ(copy.actual_drive, 4);
        EXPECT_EQ(copy.stripe_length, 8u);
        EXPECT_EQ(copy.transfer.buffer(), earlier_buffer);
        EXPECT_EQ(copy.transfer.bytes_to_transfer, sizeof(earlier_buffer));

        free_physical_request(other);
        free_physical_request(original);
    });
}

} // namespace
