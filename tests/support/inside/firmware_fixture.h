// Fixtures for tests that call the firmware directly: its OS layer on a running kernel, without a board.
#pragma once

#include "tests/support/kernel_fixture.h"

namespace test {

// Where the server has set the transfer buffer aside.
constexpr bus_address TRANSFER_BUFFER_ADDRESS = 0x1'4000'0000;
constexpr u32 TRANSFER_BUFFER_SIZE = 64 << 20;

// These are called from a context, and each once in a test.

// Maps the transfer buffer as the platform's only memory region.
u8* map_transfer_buffer();
// That, and all memory pools on it.
void start_memory_pools();

// Starts each function as a firmware task with a mailbox; the first is task 0.
void start_tasks(std::vector<std::function<void()>> bodies);
// Sleeps until they have all returned.
void join_tasks();

// Sends the firmware's log to the kernel log, where a test can read it and a failure shows it.
class FirmwareTest : public ScheduledKernelTest {
protected:
    void SetUp() override;

    bool logged(std::string_view text) { return kernel_log().find(text) != std::string::npos; }
};

} // namespace test
