#include "tests/support/inside/firmware_fixture.h"

#include "os/kernel_log.h"
#include "os/platform_resources.h"
#include "os/task.h"
#include "platform/memory.h"
#include "resource/memory_pools.h"

namespace test {

namespace {

std::vector<std::function<void()>> task_bodies;

void run_task_body()
{
    task_bodies.at(current_task_id())();
}

} // namespace

u8* map_transfer_buffer()
{
    void* mapping = ioremap(TRANSFER_BUFFER_ADDRESS, TRANSFER_BUFFER_SIZE);
    drvr_raid_resource_inf.regions[0] = {mapping, TRANSFER_BUFFER_SIZE, TRANSFER_BUFFER_ADDRESS, REGION_PLAIN};
    drvr_raid_resource_inf.region_count = 1;
    return static_cast<u8*>(mapping);
}

void start_memory_pools()
{
    SHRAM_START = map_transfer_buffer();
    XRRAM_start = SHRAM_START + SHRAM_SIZE;
    XRRAM_SZ = TRANSFER_BUFFER_SIZE - SHRAM_SIZE;
    EXPECT_EQ(MEM_Init(nullptr), 0);
    EXPECT_EQ(XRRAM_Init(), 0);
}

void start_tasks(std::vector<std::function<void()>> bodies)
{
    task_bodies = std::move(bodies);
    num_tasks = task_bodies.size();
    for (u32 id = 0; id < num_tasks; id++) {
        EXPECT_EQ(OS_queue_create(&mailbox[id], "TEST", nullptr), OS_SUCCESS);
        EXPECT_EQ(OS_thread_create(&task[id], "TEST", run_task_body, false), OS_SUCCESS);
    }
    for (task_id id = 0; id < num_tasks; id++)
        resume_task(id);
}

void join_tasks()
{
    for (u32 id = 0; id < num_tasks; id++)
        kthread_join(task[id].kernel_thread);
}

void FirmwareTest::SetUp()
{
    in_kernel([] { raidstack_sob_logging = true; });
}

} // namespace test
