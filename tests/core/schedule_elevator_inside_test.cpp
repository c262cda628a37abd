// The queues of a drive from inside: the order in which a busy drive is given its requests.
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/elevator.h"
#include "core/send.h"
#include "os/section.h"
#include "resource/io_path.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"
#include "wire/scsi_pages.h"

#include <deque>
#include <numeric>

namespace test {
namespace {

namespace pal = scripted;

// The order in which a drive's queues give back their requests is checked here, mostly without
// sending any. start_busy_drive makes the drive look full, so that queue only fills the queues;
// served_blocks then drains them and returns the blocks in order of service. The queues link to
// requests owned by each test, so a test empties them before its requests go away. The test of a
// full adapter undoes the drive's fullness first, and the depth test needs no drive at all.
constexpr u32 DRIVE = 3;

// Requests of one logical request, kept where they stay put.
struct requests {
    logical_request logical = {};
    // Growing a deque at its end leaves references to its elements valid, which the queues' links
    // depend on; a vector could move them.
    std::deque<physical_request> physicals;

    explicit requests(u32 request_type = 0) { logical.request_type = request_type; }

    physical_request& make(u64 block)
    {
        physical_request& request = physicals.emplace_back();
        request.logical = &logical;
        request.actual_drive = DRIVE;
        request.block = block;
        request.cdb[0] = SCSI_READ_10;
        return request;
    }
};

void start_busy_drive()
{
    pal::start(8);
    pal::plan.at_discovery = {pal::drive_on_phy(DRIVE, 0x103)};
    EXPECT_EQ(pal::discover(), PAL_OK);
    elevator_init();
    // With a limit of 1 and one command counted as outstanding, nothing more is sent. The count is
    // set by hand, with no command behind it.
    drive_params[DRIVE].qdepth_limit = 1;
    pdd[DRIVE].outstanding = 1;
}

// Queues each, as the scheduler would.
void queue(const std::vector<physical_request*>& order)
{
    section_guard guard;
    for (physical_request* request : order)
        queue_elevator_request(*request);
}

// The blocks in the order of service; the queues are empty afterwards.
std::vector<u64> served_blocks()
{
    section_guard guard;
    std::vector<u64> blocks;
    // Dequeuing sends nothing, so it works although the drive counts as full.
    while (physical_request* request = elevator_dequeue(DRIVE))
        blocks.push_back(request->block);
    EXPECT_EQ(pdd[DRIVE].queued, 0U);
    return blocks;
}

std::vector<u64> blocks_of(const std::vector<physical_request*>& order)
{
    std::vector<u64> blocks;
    blocks.reserve(order.size());
    for (const physical_request* request : order)
        blocks.push_back(request->block);
    return blocks;
}

class ScheduleElevator : public FirmwareTest {};
INSTANTIATE_ON_EVERY_SCHEDULE(ScheduleElevator);

TEST_P(ScheduleElevator, SortsWhatLiesAheadOfTheHeadAndKeepsArrivalOrderAmongEquals)
{
    in_kernel([] {
        start_busy_drive();
        requests host;
        // Made first but queued last, so it is arrival and not the order of making that puts it
        // behind the other 700.
        physical_request& second_700 = host.make(700);
        queue({&host.make(500), &host.make(900), &host.make(700), &host.make(800), &second_700});
        EXPECT_EQ(pdd[DRIVE].queued, 5U);
        section_guard guard;
        // Block 500 came to empty queues and heads the sweep; the rest are sorted after it as 700,
        // 700, 800, 900.
        EXPECT_EQ(elevator_dequeue(DRIVE)->block, 500U);
        EXPECT_EQ(elevator_dequeue(DRIVE)->block, 700U);
        EXPECT_EQ(elevator_dequeue(DRIVE), &second_700);
        guard.leave();
        EXPECT_EQ(served_blocks(), (std::vector<u64>{800, 900}));
    });
}

TEST_P(ScheduleElevator, WhatLiesBehindTheHeadWaitsForTheNextSweep)
{
    in_kernel([] {
        start_busy_drive();
        requests host;
        // From the head at 500, block 600 and the second 500 join the current sweep, since an
        // equal block still counts as ahead. Blocks 300 and 100 wait for the next sweep, which
        // starts at the lowest.
        queue({&host.make(500), &host.make(300), &host.make(600), &host.make(100), &host.make(500)});
        EXPECT_EQ(served_blocks(), (std::vector<u64>{500, 500, 600, 100, 300}));
    });
}

TEST_P(ScheduleElevator, EachSweepTakesFiftyOneAndTheRestSpillsUntilTheNextTurn)
{
    in_kernel([] {
        start_busy_drive();
        requests host;
        std::vector<physical_request*> current, next, spilled;
        physical_request& head = host.make(1000);
        // Blocks 1002 to 1102 in steps of 2 are 51 requests, not counting the head.
        for (u64 block = 1002; current.size() < 51; block += 2)
            current.push_back(&host.make(block));
        next.push_back(&host.make(1003)); // ahead of the head, but the sweep is full
        // Blocks 1105 to 1154, which make 51 together with 1003.
        for (u64 block = 1105; next.size() < 51; block++)
            next.push_back(&host.make(block));
        // Both sweeps are full by now, so these two are kept in order of arrival, 20 before 10.
        spilled = {&host.make(20), &host.make(10)};

        queue({&head});
        queue(current);
        queue(next);
        queue(spilled);
        EXPECT_EQ(pdd[DRIVE].sweep_insertions, 51U);
        EXPECT_EQ(pdd[DRIVE].next_sweep_insertions, 51U);
        EXPECT_EQ(pdd[DRIVE].spill.head, spilled[0]);

        std::vector<u64> expected = {1000};
        // The spill is sorted when its turn comes, so 10 is served before 20.
        for (const auto& part : {current, next, {spilled[1], spilled[0]}})
            for (u64 block : blocks_of(part))
                expected.push_back(block);
        EXPECT_EQ(served_blocks(), expected);
    });
}

TEST_P(ScheduleElevator, ASolidStateDriveIsServedInArrivalOrder)
{
    in_kernel([] {
        start_busy_drive();
        drive_params[DRIVE].medium_rotation_rate = ROTATION_SOLID_STATE;
        requests host;
        queue({&host.make(500), &host.make(900), &host.make(100), &host.make(700)});
        EXPECT_EQ(served_blocks(), (std::vector<u64>{500, 900, 100, 700}));

        // A rotating drive again, so that disable_elevator alone accounts for the arrival order.
        drive_params[DRIVE].medium_rotation_rate = 7200;
        IoPathVars.disable_elevator = true;
        queue({&host.make(500), &host.make(900), &host.make(100)});
        EXPECT_EQ(served_blocks(), (std::vector<u64>{500, 900, 100}));
    });
}

TEST_P(ScheduleElevator, InternalWorkGoesFirstAndLowPriorityWorkLast)
{
    in_kernel([] {
        start_busy_drive();
        requests host;
        requests flush(REQ_CACHE_FLUSH);
        requests device_command(REQ_PHYSICAL_DEVICE);
        requests promoted_flush(REQ_CACHE_FLUSH | REQ_PROMOTED);
        // Device commands are served first, in arrival order (900, 2), and the plain flush (1)
        // last. The promoted flush (550) is sorted in with the host's 500 and 600.
        queue({&flush.make(1), &host.make(500), &device_command.make(900), &host.make(600), &promoted_flush.make(550),
               &device_command.make(2)});
        physical_request& put_back = host.make(800);
        {
            section_guard guard;
            // Passing true puts the request ahead of the sorted host work, but still behind the
            // device commands.
            elevator_queue(put_back, true);
        }
        EXPECT_EQ(pdd[DRIVE].requeued, &put_back);
        EXPECT_EQ(served_blocks(), (std::vector<u64>{900, 2, 800, 500, 550, 600, 1}));
    });
}

TEST_P(ScheduleElevator, ARequestThatTheAdapterHasNoRoomForIsServedFirstWhenThereIs)
{
    in_kernel([] {
        start_busy_drive();
        // Undoes the fullness set by start_busy_drive, leaving the adapter as the only obstacle.
        drive_params[DRIVE].qdepth_limit = QDEPTH_UNKNOWN;
        pdd[DRIVE].outstanding = 0;
        pal::plan.adapter_full = true;

        requests host;
        physical_request& refused = host.make(700);
        queue({&refused});
        EXPECT_EQ(refused.reject_code, SEND_ADAPTER_FULL);
        EXPECT_EQ(pdd[DRIVE].requeued, &refused);
        EXPECT_TRUE(AQF_waiting(0));
        queue({&host.make(100)});
        EXPECT_TRUE(pal::sent.empty());

        pal::plan.adapter_full = false;
        // Queuing a new request gets the drive going again, but what goes out is the refused one;
        // 100 and 50 stay queued.
        queue({&host.make(50)});
        ASSERT_EQ(pal::sent.size(), 1U);
        EXPECT_EQ(pal::sent.front()->UserCmdPtr, &refused);
        EXPECT_EQ(pal::sent.front()->Handle, 0x103U);
        EXPECT_EQ(refused.outstanding, 1);
        EXPECT_EQ(pdd[DRIVE].outstanding, 1U);
        EXPECT_EQ(served_blocks(), (std::vector<u64>{100, 50}));
        // The entry points to a request of host, which is gone at the end of this block.
        pal::sent.clear();
    });
}

TEST(ScheduleElevatorDepth, CountsAtMostThePoolsSize)
{
    std::vector<physical_request> list(2000);
    // The last request keeps its null link, which ends the chain.
    for (size_t i = 0; i + 1 < list.size(); i++)
        list[i].elevator_down = &list[i + 1];
    // The chain is longer than the pool, so counting stops at the pool's size. From index 1990
    // there are ten left, 1990 to 1999.
    EXPECT_EQ(elevator_queue_depth(&list[0]), PHYSICAL_REQUEST_COUNT);
    EXPECT_EQ(elevator_queue_depth(&list[1990]), 10U);
    EXPECT_EQ(elevator_queue_depth(nullptr), 0U);
}

} // namespace
} // namespace test
