// Stripe locks from inside: where a lock hangs, who waits for it, who goes when it is released, and who may not
// overtake whom.
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/elevator.h"
#include "core/schedule.h"
#include "core/stripe_lock.h"
#include "hal_norvik/dma.h"
#include "log/lockup.h"
#include "os/section.h"
#include "os/task_id.h"
#include "parse/recover.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"
#include "wire/ris.h"
#include "wire/scsi_pages.h"

#include <deque>

namespace test {
namespace {

namespace pal = scripted;

// Drives the stripe locks through schedule_drive_request() and the lock and unlock calls, on one
// unit and one drive held at its queue limit. A request made by `requests` that passes the checks
// lands in one of the drive's queues, and one that meets a lock hangs in the unit's wait list;
// reached_the_drive() tells them apart. Releasing a lock sends on the waiters it frees, so the
// tests look at the queues after an unlock(). start_busy_drive() has to run first, as it prepares
// the shared layout, the locks and the elevator.
constexpr u32 DRIVE = 3;
constexpr u8 UNIT = 5;
constexpr u32 ROW = 128;

// One layout serves all requests and locks of a test. Logical requests keep its address, so
// start_busy_drive() clears it in place.
unit_config layout;

struct requests {
    logical_request logical = {};
    // A deque, because queues and wait lists link to the requests by address, and adding another
    // at the end must not move those already made.
    std::deque<physical_request> physicals;

    explicit requests(u32 request_type = 0)
    {
        logical.request_type = request_type;
        logical.unit = UNIT;
        logical.layout = &layout;
        logical.wake_id = BKGND_TASK; // the work of PAL_EVENT or ERROR would go first
    }

    // Reads without a lock of their own, or with `locks` the whole range.
    physical_request& make(u64 stripe, u32 length, bool locks = false)
    {
        physical_request& request = physicals.emplace_back();
        request.logical = &logical;
        request.originator_code = ORIG_INTERNAL_COMMAND;
        request.operation_type = DISK_OPERATION;
        request.actual_drive = DRIVE;
        request.block = stripe;
        request.cdb[0] = SCSI_READ_10;
        request.stripe = stripe;
        request.stripe_length = length;
        request.stripe_operation = locks;
        request.unlock_count = 1;
        return request;
    }
};

// The drive is busy, so a request that gets through stays in its queues, where the test finds it.
void start_busy_drive()
{
    pal::start(8);
    elevator_init();
    stripe_lock_init();
    layout = {};
    layout.blocks_per_row = ROW;
    // A limit of one with one command already outstanding leaves no room, so nothing queued is
    // sent on.
    drive_params[DRIVE].qdepth_limit = 1;
    pdd[DRIVE].outstanding = 1;
}

void schedule(physical_request& request, bool check = true)
{
    schedule_drive_request(request, check);
}

// Looks in the three queues through elevator_down and then at the single requeued slot. A request
// that still waits for a lock or for its buffers, or that has failed, is in none of these.
bool reached_the_drive(const physical_request& request)
{
    section_guard guard;
    const drive_dispatch& drive = pdd[DRIVE];
    for (const drive_queue* queue : {&drive.internal, &drive.elevator, &drive.low_priority}) {
        for (const physical_request* queued = queue->head; queued != nullptr; queued = queued->elevator_down) {
            if (queued == &request)
                return true;
        }
    }
    return drive.requeued == &request;
}

void unlock(u64 start, u32 length)
{
    section_guard guard;
    unlock_stripe(start, length, UNIT, layout);
}

stripe_lock* locked(u64 start, u32 length)
{
    section_guard guard;
    return stripe_locked_internal(start, length, UNIT, layout);
}

// Takes the lock directly, with no physical request behind it and no check for overlap, so a test
// can set up the holders it needs. `count` is the number of releases that free it.
void lock(u64 start, u32 length, logical_request& owner, u8 count = 1)
{
    section_guard guard;
    lock_stripe_internal(start, length, UNIT, count, owner);
}

class ScheduleStripeLocks : public FirmwareTest {};
INSTANTIATE_ON_EVERY_SCHEDULE(ScheduleStripeLocks);

TEST_P(ScheduleStripeLocks, ALockHangsInTheBucketOfItsRowOrInThatOfThoseThatCrossRows)
{
    in_kernel([] {
        start_busy_drive();
        requests owner;
        struct {
            u64 start;
            u32 length;
            u32 bucket;
        } cases[] = {{100, 28, 0}, {100, 29, STRIPE_CROSSING_BUCKET}, {ROW * 300, 10, 44}, {ROW * 512 + 5, 1, 0}};
        for (auto [start, length, bucket] : cases) {
            lock(start, length, owner.logical);
            // A new lock goes to the tail, which matters for the last case: it shares bucket 0
            // with the first.
            stripe_lock* held = st_lock_hash_table[UNIT][bucket].tail;
            ASSERT_NE(held, nullptr) << start << "+" << length;
            EXPECT_EQ(held->start, start);
            EXPECT_EQ(locked(start + length - 1, 1), held) << start << "+" << length;
        }
        EXPECT_EQ(locked_stripes, 4U);
        EXPECT_EQ(locked(128, 1), st_lock_hash_table[UNIT][STRIPE_CROSSING_BUCKET].head);
        // Blocks 129 to 38,399 lie exactly between the crossing lock, which ends at 128, and the
        // one that starts at 38,400.
        EXPECT_EQ(locked(129, ROW * 299 - 1), nullptr);
        EXPECT_EQ(locked(ROW * 300 + 10, 1000), nullptr);
        for (auto [start, length, bucket] : cases)
            unlock(start, length);
        EXPECT_EQ(locked_stripes, 0U);
        EXPECT_EQ(locked(0, ROW * 400), nullptr);
    });
}

TEST_P(ScheduleStripeLocks, ALockTakenForThreeCompletionsStaysForTwo)
{
    in_kernel([] {
        start_busy_drive();
        requests owner;
        lock(0, 64, owner.logical, 3);
        unlock(0, 64);
        unlock(0, 64);
        EXPECT_NE(locked(10, 1), nullptr);
        unlock(0, 64);
        EXPECT_EQ(locked(10, 1), nullptr);
        EXPECT_EQ(locked_stripes, 0U);
    });
}

TEST_P(ScheduleStripeLocks, AReadWaitsWhileItsRangeIsLockedAndGoesAtTheLastRelease)
{
    in_kernel([] {
        start_busy_drive();
        requests owner, reader;
        lock(40, 16, owner.logical, 2);
        // Blocks 50 to 57 overlap the locked 40 to 55 only in part, which is enough to wait.
        physical_request& read = reader.make(50, 8);
        schedule(read);
        EXPECT_FALSE(reached_the_drive(read));
        EXPECT_EQ(locked_stripe_waiting, 1U);
        EXPECT_EQ(ldd[UNIT].stripe_wait.head, &read);

        // Without the check it passes the lock.
        physical_request& unchecked = reader.make(50, 8);
        schedule(unchecked, false);
        EXPECT_TRUE(reached_the_drive(unchecked));

        unlock(40, 16);
        EXPECT_FALSE(reached_the_drive(read));
        // The release itself sends the waiter on; the test makes no other call for it.
        unlock(40, 16);
        EXPECT_TRUE(reached_the_drive(read));
        EXPECT_EQ(locked_stripe_waiting, 0U);
        EXPECT_EQ(ldd[UNIT].stripe_wait.head, nullptr);
    });
}

// A host read that waited while its drive was declared OK without its data (no copy of it was left) must not be
// served from that drive when it goes: it fails, and goes to the error recovery.
TEST_P(ScheduleStripeLocks, AReadThatWaitedIsNotSentToADriveDeclaredOkWithoutItsData)
{
    in_kernel([] {
        start_busy_drive();
        requests owner, reader;
        lock(40, 16, owner.logical);
        physical_request& read = reader.make(50, 8);
        read.originator_code = ORIG_HOST_IO;
        read.drive = DRIVE;
        layout.replacement_map[DRIVE] = DRIVE;
        schedule(read);
        EXPECT_FALSE(reached_the_drive(read));
        EXPECT_EQ(locked_stripe_waiting, 1U);

        {
            section_guard guard;
            // Set after the read began to wait, so the check made when it was scheduled cannot
            // have seen it. The drive has to be judged again at the release.
            layout.media_exchange_map.set(DRIVE);
        }
        unlock(40, 16);
        EXPECT_FALSE(reached_the_drive(read));
        EXPECT_EQ(read.driver_status, REQUEST_FAILED);
        section_guard guard;
        EXPECT_EQ(recover_q.pop_front(), &read);
    });
}

TEST_P(ScheduleStripeLocks, AWaiterThatWantsALockIsNotOvertakenByALaterOne)
{
    in_kernel([] {
        start_busy_drive();
        requests holder, first, second;
        lock(0, 32, holder.logical);
        lock(32, 64, holder.logical);
        // A wants blocks 0 to 63, which touch both held locks; B wants 32 to 63, which lie in the
        // second only.
        physical_request& a = first.make(0, 64, true);
        physical_request& b = second.make(32, 32, true);
        schedule(a);
        schedule(b);
        EXPECT_EQ(locked_stripe_waiting, 2U);

        // B's range is free now, but A, ahead of it, still waits for a part of it.
        unlock(32, 64);
        EXPECT_FALSE(reached_the_drive(a));
        EXPECT_FALSE(reached_the_drive(b));
        EXPECT_EQ(stripe_lock_fairness_counter2, 1U);

        unlock(0, 32);
        // A takes the lock on 0 to 63 as it goes, so B, next in the wait list, meets a lock on its
        // range again.
        EXPECT_TRUE(reached_the_drive(a));
        EXPECT_FALSE(reached_the_drive(b)) << "A has locked B's range";
        EXPECT_NE(locked(0, 64), nullptr);

        unlock(0, 64);
        EXPECT_TRUE(reached_the_drive(b));
        EXPECT_EQ(locked(0, 32), nullptr);
        EXPECT_NE(locked(32, 32), nullptr);
        EXPECT_EQ(locked_stripe_waiting, 0U);
    });
}

TEST_P(ScheduleStripeLocks, ANewRequestWaitsBehindAWaiterThatWantsItsRange)
{
    in_kernel([] {
        start_busy_drive();
        requests holder, taker, reader;
        lock(0, 32, holder.logical);
        physical_request& wants_lock = taker.make(0, 64, true);
        schedule(wants_lock);
        // No lock covers blocks 48 to 55, only the waiting request's claim to 0 to 63. A newcomer
        // held back in this way raises the first fairness counter; a waiter passed over at a
        // release raises the second.
        physical_request& read = reader.make(48, 8);
        schedule(read);
        EXPECT_FALSE(reached_the_drive(read));
        EXPECT_EQ(stripe_lock_fairness_counter1, 1U);
        EXPECT_EQ(locked_stripe_waiting, 2U);

        // A read elsewhere goes by.
        physical_request& elsewhere = reader.make(64, 8);
        schedule(elsewhere);
        EXPECT_TRUE(reached_the_drive(elsewhere));

        unlock(0, 32);
        EXPECT_TRUE(reached_the_drive(wants_lock));
        EXPECT_FALSE(reached_the_drive(read));
        unlock(0, 64);
        EXPECT_TRUE(reached_the_drive(read));
    });
}

TEST_P(ScheduleStripeLocks, AHostRequestThatWaitsLiftsTheLowPriorityWorkOfTheLockHolder)
{
    in_kernel([] {
        start_busy_drive();
        requests flush(REQ_CACHE_FLUSH), host(REQ_HOST_COMMAND);
        physical_request& locking = flush.make(0, 64, true);
        locking.originator_code = ORIG_HOST_IO;
        layout.replacement_map[DRIVE] = DRIVE;
        locking.drive = DRIVE;
        physical_request& more = flush.make(32, 32);
        more.originator_code = ORIG_HOST_IO;
        more.drive = DRIVE;
        locking.next_request = &more;
        schedule(locking);
        EXPECT_EQ(pdd[DRIVE].queued, 2U);
        EXPECT_EQ(pdd[DRIVE].low_priority.head, &locking);

        // The read of blocks 16 to 23 meets the flush's lock on 0 to 63 and cannot go before the
        // flush is done. Both queued requests of the flush are therefore lifted, though only one
        // took the lock. make() marks the read's originator as internal; what makes it the host's
        // is the logical request's type.
        schedule(host.make(16, 8));
        EXPECT_TRUE(flush.logical.request_type & REQ_PROMOTED);
        EXPECT_EQ(prioritized_lp_reqs_lock_wait, 2U);
        EXPECT_EQ(pdd[DRIVE].low_priority.head, nullptr);
        EXPECT_TRUE(reached_the_drive(locking));
        EXPECT_TRUE(reached_the_drive(more));
    });
}

TEST_P(ScheduleStripeLocks, ReleasingALockThatIsNotHeldLocksUp)
{
    sim::Outcome outcome = kernel().run([] {
        start_busy_drive();
        requests owner;
        lock(0, 16, owner.logical);
        // Blocks 8 to 15 are locked, but only as part of 0 to 15. A release has to name the range
        // as it was locked; an overlap is not enough.
        unlock(8, 8);
    });
    EXPECT_TRUE(ended_in(outcome, sim::Outcome::Lockup));
    EXPECT_EQ(current_lockup_code, LU_REQ_INVALID_STRIPE_TO_UNLOCK);
}

TEST_P(ScheduleStripeLocks, ChainsThatWaitForTheirBuffersLeaveInTheOrderTheyCame)
{
    in_kernel([] {
        start_busy_drive();
        drive_params[DRIVE].medium_rotation_rate = ROTATION_SOLID_STATE; // served as they come
        requests work;
        // The blocks descend from 300 to 100, so service in order of arrival cannot be mistaken
        // for sorting by block.
        physical_request& first = work.make(300, 8);
        physical_request& ready = work.make(200, 8);
        physical_request& second = work.make(100, 8);
        // A count of 1 stands for a transfer still to come, and complete_transfer() ends that
        // wait. `ready` has nothing outstanding and may pass the chains that wait.
        first.wcxc_transfer_status.sequence_count = 1;
        second.wcxc_transfer_status.sequence_count = 1;
        for (physical_request* chain : {&first, &ready, &second})
            schedule(*chain, false);
        EXPECT_TRUE(reached_the_drive(ready));
        EXPECT_FALSE(reached_the_drive(first));

        complete_transfer(second.wcxc_transfer_status);
        EXPECT_FALSE(reached_the_drive(second)) << "it may not overtake the first";
        complete_transfer(first.wcxc_transfer_status);
        EXPECT_TRUE(reached_the_drive(first));
        EXPECT_TRUE(reached_the_drive(second));
        // `ready` is not counted, as it went straight to the drive.
        EXPECT_EQ(ready_physicals_processed, 2U);
        section_guard guard;
        EXPECT_EQ(elevator_dequeue(DRIVE), &ready);
        EXPECT_EQ(elevator_dequeue(DRIVE), &first);
        EXPECT_EQ(elevator_dequeue(DRIVE), &second);
    });
}

TEST_P(ScheduleStripeLocks, NothingIsSentToAFailedDriveAndAWriteThereCountsAsDoneWhileTheVolumeStands)
{
    in_kernel([] {
        start_busy_drive();
        layout.unit_drive_state[DRIVE] = DRIVE_FAILED;
        requests work(REQ_NO_RECOVERY);
        // A RAID 0 member holds the only copy of its data, even while the volume's state has not caught up.
        struct {
            u8 opcode;
            u8 ft_mode;
            u8 volume_state;
            u8 status;
        } cases[] = {{SCSI_WRITE_10, FT_RAID1, VOLUME_OK, REQUEST_RECOVERED},
                     {SCSI_WRITE_16, FT_RAID5, VOLUME_DEGRADED, REQUEST_RECOVERED},
                     {SCSI_WRITE_10, FT_RAID1, VOLUME_FAILED, REQUEST_FAILED},
                     {SCSI_WRITE_10, FT_RAID0, VOLUME_OK, REQUEST_FAILED},
                     {SCSI_READ_10, FT_RAID1, VOLUME_OK, REQUEST_FAILED}};
        // A write counts as recovered where the volume stands and its mode keeps redundancy: RAID
        // 1 while OK, RAID 5 while degraded. A failed volume, RAID 0 or a read gives
        // REQUEST_FAILED, since success would claim data that was not stored or not fetched.
        for (auto [opcode, ft_mode, volume_state, status] : cases) {
            layout.ft_mode = ft_mode;
            layout.volume_state = volume_state;
            physical_request& request = work.make(0, 8);
            request.cdb[0] = opcode;
            schedule(request);
            EXPECT_EQ(request.driver_status, status) << int{opcode} << " " << int{ft_mode} << " " << int{volume_state};
            EXPECT_EQ(request.iop_error, IOP_FAILED_BY_FIRMWARE);
            EXPECT_FALSE(reached_the_drive(request));
        }
        EXPECT_EQ(pdd[DRIVE].queued, 0U);
    });
}

} // namespace
} // namespace test
