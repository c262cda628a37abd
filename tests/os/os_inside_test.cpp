// The OS layer, on fibers and on real threads. There the clock follows the wall clock, so a wait has no upper bound.
#include "os/address.h"
#include "os/clock.h"
#include "os/event_group.h"
#include "os/feature_flags.h"
#include "os/firmware_entry.h"
#include "os/kernel_log.h"
#include "os/lock.h"
#include "os/memory.h"
#include "os/platform_resources.h"
#include "os/section.h"
#include "os/task.h"
#include "os/teardown.h"
#include "os/timer.h"
#include "sim/kernel/host_buffer.h"
#include "tests/support/inside/firmware_fixture.h"

namespace {

using namespace std::chrono_literals;
using test::join_tasks;
using test::run_in_parallel;
using test::start_tasks;

constexpr u32 RESERVE_BLOCK = 32 * 1024;
// The largest request that one reserve block can serve, 32768 - 32 = 32736 bytes. A single byte
// more goes to the host's allocator.
constexpr u32 LARGEST_IN_RESERVE = RESERVE_BLOCK - 32;

// Has the signature of a timer callback, so that it can be handed to OS_timer_create as it is. The
// increment is atomic because timers and tasks count while the test reads.
void count_call(void* counter)
{
    OS_AtomicDwordIncrement(static_cast<u32*>(counter));
}

class OsLayer : public test::FirmwareTest {
protected:
    // The clock behind OS_time_get and the one-shot timers depend on this timer, so tests that
    // need either start it first. Its callback comes once in 100 ticks of 10 ms, which is once a
    // second.
    void start_master_tick()
    {
        OS_timer_create(
            &master_, MASTER_TIMER_NAME, [](void*) { count_call(&beats); }, {}, 100);
    }

    void expect_duration(sim::Duration least, sim::Duration most, const std::function<void()>& work)
    {
        sim::Time start = now();
        work();
        EXPECT_GE(now() - start, least);
        if (GetParam().backend == sim::Backend::Fibers) {
            EXPECT_LE(now() - start, most);
        }
    }

    // Null stands for a failed allocation. The first call also sets up the reserve in the pool, so
    // a test that wants this to fail must arrange it before.
    u8* allocate(u32 size)
    {
        void* block = nullptr;
        return OS_byte_allocate(&pool_, &block, size) == OS_SUCCESS ? static_cast<u8*>(block) : nullptr;
    }

    // Static because the callback of the master tick is a lambda without captures, which cannot
    // reach a member of the fixture object.
    static inline u32 beats;

private:
    os_timer master_{};
    os_byte_pool pool_{};
};

INSTANTIATE_ON_EVERY_SCHEDULE(OsLayer);

TEST_P(OsLayer, SectionDoesNotNestAndItsGuardsRestoreWhatTheyFound)
{
    in_kernel([] {
        OS_int_global_disable();
        OS_int_global_disable();
        {
            // This guard finds the section already entered, so its end must not leave it.
            section_guard inner;
        }
        EXPECT_TRUE(in_section() && irqs_disabled());
        {
            section_pause pause;
            EXPECT_FALSE(in_section() || irqs_disabled());
        }
        // Sleeping inside the section is allowed here, and the task must find itself in the
        // section again when it wakes.
        OS_sleep(1);
        EXPECT_EQ(OS_interrupt_status_get(), 0);
        // One enable undoes both disables, since the section keeps no depth. The second enable
        // below finds nothing to leave.
        OS_int_global_enable();
        EXPECT_EQ(OS_interrupt_status_get(), 1);
        OS_int_global_enable();
        {
            // Outside the section a pause has nothing to give up, and its end must not enter the
            // section either.
            section_pause pause;
        }
        EXPECT_FALSE(in_section() || irqs_disabled());
        OS_interrupt_control(2);
    });
    EXPECT_TRUE(logged("OS_interrupt_control: Unknown flag"));
}

TEST_P(OsLayer, EveryKindOfLockExcludes)
{
    constexpr u32 ROUNDS = 300;
    in_kernel([] {
        u32 counters[3] = {};
        os_spinlock spinlock{};
        os_mutex mutex{};
        OS_mutex_create(&mutex, "test");
        // Read and write are separate steps on purpose of the check: without a lock two workers
        // could both read 5 and both write 6, and the sum would fall short of 3 * 300 = 900.
        auto add_one = [](u32& counter) { atomic_set(&counter, atomic_read(&counter) + 1); };
        auto worker = [&] {
            for (u32 i = 0; i < ROUNDS; i++) {
                {
                    section_guard guard;
                    add_one(counters[0]);
                }
                {
                    spinlock_guard guard(spinlock);
                    add_one(counters[1]);
                }
                OS_mutex_get(&mutex, OS_WAIT_FOREVER);
                add_one(counters[2]);
                OS_mutex_put(&mutex);
            }
        };
        run_in_parallel({worker, worker, worker});
        for (u32 counter : counters)
            EXPECT_EQ(counter, 3 * ROUNDS);
    });
}

TEST_P(OsLayer, SleepingLocksGiveUpAsAsked)
{
    in_kernel([&] {
        os_mutex mutexes[3] = {};
        for (os_mutex& mutex : mutexes)
            EXPECT_EQ(OS_mutex_create(&mutex, "test"), OS_SUCCESS);
        EXPECT_EQ(OS_mutex_get(&mutexes[1], OS_NO_WAIT), OS_SUCCESS);
        EXPECT_EQ(OS_mutex_get(&mutexes[1], OS_NO_WAIT), OS_FAILURE);
        // Three ticks are 30 ms at most, but the first may already be partly over when the wait
        // starts, so 20 ms is enough.
        expect_duration(20ms, 31ms, [&] { EXPECT_EQ(OS_mutex_get(&mutexes[1], 3), OS_TIMED_OUT); });
        // A mutex can be deleted while it is held. The second delete finds it gone and reports a
        // failure.
        EXPECT_EQ(OS_mutex_delete(&mutexes[1]), OS_SUCCESS);
        EXPECT_EQ(OS_mutex_delete(&mutexes[1]), OS_FAILURE);
        EXPECT_EQ(OS_mutex_get(nullptr, OS_WAIT_FOREVER), OS_FAILURE);
        // The first and third mutex still exist here. They are left to this call, and the heap
        // must be empty at the end of the test.
        rm_mutex();

        os_semaphore sem = nullptr;
        EXPECT_EQ(OS_semaphore_get(&sem, OS_NO_WAIT), OS_FAILURE);
        OS_semaphore_create(&sem, "test", 1);
        EXPECT_EQ(OS_semaphore_get(&sem, OS_SEMAPHORE_WAIT), OS_SUCCESS);
        EXPECT_NE(OS_semaphore_get(&sem, OS_NO_WAIT), OS_SUCCESS);
        OS_semaphore_put(&sem);
        // The semaphore is available, yet a wait with a limit of 2 fails and takes nothing: the
        // get without waiting that follows still succeeds.
        EXPECT_EQ(OS_semaphore_get(&sem, 2), OS_FAILURE);
        EXPECT_EQ(OS_semaphore_get(&sem, OS_NO_WAIT), OS_SUCCESS);
        OS_semaphore_delete(&sem);

        // Makes the next heap request fail, so the create has to report it and leave no block
        // behind.
        kernel().heap().fail_request(1);
        EXPECT_EQ(OS_mutex_create(&mutexes[0], "test"), OS_FAILURE);
    });
    EXPECT_EQ(kernel().heap().block_count(), 0);
}

TEST_P(OsLayer, EventsCountTheirSignalsAndTimeOut)
{
    in_kernel([&] {
        os_event_group group = 9;
        OS_event_flags_create(&group, "first");
        // Two signals are kept as two, so two gets succeed and the third times out. Creating
        // another group in between does not drop them, and the wait for a different event does not
        // use one up.
        OS_event_flags_set(OS_EVENT_IDLE);
        OS_event_flags_set(OS_EVENT_IDLE);
        OS_event_flags_create(&group, "second");
        EXPECT_EQ(group, 1);
        EXPECT_EQ(OS_event_flags_get(OS_EVENT_PARSE, 1), OS_TIMED_OUT);
        EXPECT_EQ(OS_event_flags_get(OS_EVENT_IDLE, 1), OS_SUCCESS);
        EXPECT_EQ(OS_event_flags_get(OS_EVENT_IDLE), OS_SUCCESS);
        // The limit is not counted in ticks of 10 ms: a limit of 1 lasts about 100 ms.
        expect_duration(90ms, 101ms, [] { EXPECT_EQ(OS_event_flags_get(OS_EVENT_IDLE, 1), OS_TIMED_OUT); });

        // A limit of 0 waits without end: the signal comes only after 1000 ticks, ten seconds, and
        // the get still succeeds.
        run_in_parallel({[] { EXPECT_EQ(OS_event_flags_get(OS_EVENT_PAL, 0), OS_SUCCESS); },
                         [] {
                             OS_sleep(1000);
                             OS_event_flags_set(OS_EVENT_PAL);
                         }});
        EXPECT_EQ(OS_event_flags_set(18), OS_FAILURE);
        EXPECT_EQ(OS_event_flags_get(18), OS_TIMED_OUT);
    });
    EXPECT_TRUE(logged("OS_event_flags_get: invalid requested_flags ask for 18\n"));
}

TEST_P(OsLayer, EachWakeUpReleasesOneWaitOfItsTask)
{
    in_kernel([] {
        u32 waits = 0;
        // The first task wakes the second twice while that one still sleeps. Both wake-ups must be
        // kept, so two of its three waits pass at once and the last blocks until the test wakes
        // it.
        start_tasks({[] {
                         wake_suspended_task(1);
                         wake_suspended_task(1);
                     },
                     [&] {
                         OS_sleep(5);
                         for (u32 i = 0; i < 3; i++) {
                             suspend_until_complete();
                             count_call(&waits);
                         }
                     }});
        EXPECT_EQ(current_task_id(), NO_TASK);
        // No task, the other task and a number not in use: none of these may release the third
        // wait.
        for (task_id other : {NO_TASK, 0, 7})
            wake_suspended_task(other);
        OS_sleep(1000);
        EXPECT_EQ(atomic_read(&waits), 2);
        wake_suspended_task(1);
        join_tasks();
        EXPECT_EQ(waits, 3);

        os_queue queue = 0;
        // Starts at the number of existing tasks, so the queues created here bring the total to
        // 16, and one more is refused.
        for (u32 i = num_tasks; i < 16; i++)
            EXPECT_EQ(OS_queue_create(&queue, "more", nullptr), OS_SUCCESS);
        EXPECT_EQ(OS_queue_create(&queue, "too many", nullptr), OS_FAILURE);
    });
}

TEST_P(OsLayer, OnlyATaskMaySuspendItself)
{
    // The function given to run is not a task, so there is nothing that could be suspended, and
    // the call ends in a lockup.
    EXPECT_TRUE(test::ended_in(kernel().run(suspend_until_complete), sim::Outcome::Lockup));
    EXPECT_EQ(current_lockup_code, 175);
}

TEST_P(OsLayer, ThreadsStartOnlyWhenAskedAndTwoArePinned)
{
    static u32 runs;
    in_kernel([] {
        auto entry = [] { count_call(&runs); };
        os_thread stranger{};
        num_tasks = 3;
        OS_thread_create(&task[0], "PARSE", entry, true);
        OS_thread_create(&task[1], "FLUSH", entry, false);
        OS_thread_create(&task[2], "IDLE", entry, false);
        // This thread is not an element of the task array. It is not started although the last
        // argument asks for it, so PARSE alone has run by the first check.
        OS_thread_create(&stranger, "OTHER", entry, true);
        OS_sleep(1000);
        EXPECT_EQ(atomic_read(&runs), 1);
        resume_task(1);
        resume_task(0); // has ended long ago
        // Returns although IDLE was never resumed, and waiting for it must not start it: the count
        // stays at 2.
        OS_thread_join_all();
        EXPECT_EQ(runs, 2);
    });
    // The first two tasks are bound to CPU 0, and the third may run anywhere.
    EXPECT_EQ(kernel().threads().binding(*task[0].kernel_thread), 0);
    EXPECT_EQ(kernel().threads().binding(*task[1].kernel_thread), 0);
    EXPECT_EQ(kernel().threads().binding(*task[2].kernel_thread), std::nullopt);
}

TEST_P(OsLayer, MasterTickCountsTheClockAndBeatsOnceAPeriod)
{
    in_kernel([&] {
        start_master_tick();
        // 350 ticks of 10 ms make 3.5 seconds.
        expect_duration(3490ms, 3520ms, [] {
            while (OS_time_get() < 350)
                OS_sleep(1);
        });
        // Stops the tick. The sleep after it lets a callback that is already on its way finish
        // before the count is read, so that the second sleep can show the clock standing still.
        tmr_running = false;
        OS_sleep(100);
        u32 stopped_at = OS_time_get();
        OS_sleep(200);
        EXPECT_EQ(OS_time_get(), stopped_at);
        // The division rounds down: a clock stopped at 350 has seen 3 beats.
        EXPECT_EQ(atomic_read(&beats), stopped_at / 100);
    });
}

TEST_P(OsLayer, OneShotTimerKeepsItsFirstTimeAndCanBeStopped)
{
    in_kernel([&] {
        u32 calls = 0;
        os_timer timer{};
        OS_timer_create(&timer, nullptr, count_call, &calls);
        // Before the master tick runs, a request reports success but arms nothing.
        EXPECT_EQ(OS_RequestTimerCall(&timer, 1), OS_SUCCESS);
        EXPECT_FALSE(timer_pending(&timer.kernel_timer)) << "armed before the master tick";

        start_master_tick();
        // The first request asks for two seconds in microseconds. The second must not bring the
        // call forward, so at least one second has to pass.
        OS_RequestTimerCall(&timer, 2'000'000);
        OS_RequestTimerCall(&timer, 1);
        expect_duration(1s, 2020ms, [&] {
            while (atomic_read(&calls) == 0)
                OS_sleep(1);
        });

        OS_RequestTimerCall(&timer, 2'000'000);
        OS_timer_deactivate(&timer);
        u32 stopped_at = OS_time_get();
        // Sleeps three seconds, longer than the cancelled request would have taken. The clock must
        // have moved on meanwhile, which shows that the master tick was still running and could
        // have fired the timer.
        OS_sleep(300);
        EXPECT_EQ(atomic_read(&calls), 1);
        EXPECT_GT(OS_time_get(), stopped_at);

        os_timer never_created{};
        EXPECT_EQ(OS_RequestTimerCall(&never_created, 1), OS_FAILURE);
        tmr_running = false;
        OS_master_timer_delete();
    });
}

TEST_P(OsLayer, LongStallSleepsOnTheSasBoardButNeverWithInterruptsOff)
{
    in_kernel([&] {
        expect_duration(50ms, 51ms, [] { OS_StallExecution(50'000); });
        found_sas_adapter = true;
        // Even on this board a short stall takes its full time.
        expect_duration(100us, 200us, [] { OS_StallExecution(100); });
        // The same request that took 50 ms above may now end within about one tick, because the
        // task sleeps instead of spinning.
        expect_duration(0ms, 11ms, [] { OS_StallExecution(50'000); });
        // With interrupts off a task must not sleep, so the stall spins for the full 50 ms again.
        section_guard guard;
        expect_duration(50ms, 51ms, [] { OS_StallExecution(50'000); });
    });
}

TEST_P(OsLayer, SmallBlocksComeFromTheReserveLowestFirstAndLargeOnesFromTheHost)
{
    in_kernel([&] {
        section_guard guard; // the host's allocator may sleep, and the kernel would notice
        u8* first = allocate(1);
        // Together with the first block this takes all 1200 blocks of the reserve, in rising order
        // and without gaps between them, whether 1 byte is asked for or the most a block can hold.
        for (u32 index = 1; index < 1200; index++)
            ASSERT_EQ(allocate(LARGEST_IN_RESERVE), first + size_t{index} * RESERVE_BLOCK);
        // With the reserve used up a small request fails. It does not fall back to the host's
        // allocator, which the larger request below still reaches.
        EXPECT_EQ(allocate(1), nullptr);
        u8* large = allocate(LARGEST_IN_RESERVE + 1);
        ASSERT_NE(large, nullptr);
        large[LARGEST_IN_RESERVE] = 1;
        EXPECT_EQ(dmo_count, 1201);

        OS_byte_free(large);
        // Freed in the order 700, 0 and handed out again as 0, 700: the lowest free block is
        // taken, not the one freed last.
        OS_byte_free(first + size_t{700} * RESERVE_BLOCK);
        OS_byte_free(first);
        EXPECT_EQ(allocate(1), first);
        EXPECT_EQ(allocate(1), first + size_t{700} * RESERVE_BLOCK);
        EXPECT_TRUE(in_section());
    });
    // The one block left on the host's heap is the reserve itself, since the large block has been
    // returned.
    EXPECT_EQ(kernel().heap().block_count(), 1);
    EXPECT_TRUE(logged("qxtav: OS_byte_alloc: 1 alloc failed for memory type 0x0\n"));
}

TEST_P(OsLayer, WithoutAReserveEverythingComesFromTheHost)
{
    in_kernel([&] {
        // Fails the first heap request, the one for the reserve. Both allocations then come from
        // the host, one heap block for each.
        kernel().heap().fail_request(1);
        EXPECT_NE(allocate(1), nullptr);
        EXPECT_NE(allocate(1), nullptr);
    });
    EXPECT_EQ(kernel().heap().block_count(), 2);
    EXPECT_TRUE(logged("Could not allocate static pool"));
}

TEST_P(OsLayer, NoBlockIsHandedOutTwice)
{
    in_kernel([&] {
        // Sets up the reserve before the three tasks start competing for its blocks.
        OS_byte_free(allocate(1));
        auto user = [&](u8 mark) {
            return [&, mark] {
                for (u32 i = 0; i < 300; i++) {
                    u8* block = allocate(1);
                    *block = mark;
                    // Takes and returns another block while the first is held. If the allocator
                    // gave one block to two users, a different mark could appear in it.
                    OS_byte_free(allocate(1));
                    ASSERT_EQ(*block, mark);
                    OS_byte_free(block);
                }
            };
        };
        run_in_parallel({user(1), user(2), user(3)});
        EXPECT_EQ(dmo_count, 0);
    });
}

TEST_P(OsLayer, AddressesTranslateOnlyWithinARegion)
{
    static constexpr bus_address BASE = test::TRANSFER_BUFFER_ADDRESS;
    constexpr u32 SIZE = test::TRANSFER_BUFFER_SIZE;
    in_kernel([] {
        u8* buffer = test::map_transfer_buffer();
        EXPECT_EQ(OS_virt_to_phys(buffer), BASE);
        EXPECT_EQ(OS_virt_to_phys(buffer + SIZE - 1), BASE + SIZE - 1);
        // The region ends before this byte. An address outside every region gives 0 in this
        // direction and null in the other.
        EXPECT_EQ(OS_virt_to_phys(buffer + SIZE), 0);
        EXPECT_EQ(OS_virt_to_phys(&dmo_count), 0);
        EXPECT_EQ(OS_phys_to_virt(BASE + 5), buffer + 5);
        EXPECT_EQ(OS_phys_to_virt(BASE - 1), nullptr);
        EXPECT_EQ(OS_phys_to_virt(BASE + SIZE), nullptr);
    });
    EXPECT_TRUE(logged("OS_phys_to_virt: No match found for phys_addr 0x0000000144000000\n"));
}

TEST_P(OsLayer, ScatteredHostBufferIsMappedAsOneRangeFromItsFirstByte)
{
    in_kernel([&] {
        std::vector<u8> bytes(3 * PAGE_SIZE + 100);
        // 251 does not divide the page size, so the pages differ in content and a mapping in the
        // wrong order would be noticed.
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = i % 251;
        {
            // The data starts 1000 bytes into its first piece, so the returned pointer must
            // include that offset and not point to the start of a page.
            sim::HostBuffer host(bytes.size(), {.first_offset = 1000});
            host.fill(bytes);
            auto pieces = host.segments();
            auto* range = static_cast<u8*>(OS_GetCissBufferVirtAddrBuffer(pieces.data(), pieces.size()));
            ASSERT_NE(range, nullptr);
            EXPECT_EQ(std::vector(range, range + bytes.size()), bytes);
            OS_FreeCissBufferVirtAddrBuffer(range, true);

            EXPECT_EQ(OS_GetCissBufferVirtAddrBuffer(pieces.data(), 0), nullptr);
            // A single piece is already contiguous, so its own address is returned and nothing is
            // mapped.
            EXPECT_EQ(OS_GetCissBufferVirtAddrBuffer(pieces.data(), 1), host.segment_bytes(0).data());
            section_guard guard;
            // Mapping may sleep, which is forbidden in the section. The caller gets the address of
            // the first piece, through which only that piece can be reached.
            EXPECT_EQ(OS_GetCissBufferVirtAddrBuffer(pieces.data(), pieces.size()), host.segment_bytes(0).data());
        }
        kernel().check_nothing_is_left();
    });
}

TEST_P(OsLayer, TeardownWaitsForASlowTaskAndLeavesNothing)
{
    in_kernel([&] {
        os_mutex mutex{};
        OS_mutex_create(&mutex, "test");
        test::map_transfer_buffer();
        drvr_raid_resource_inf.cache_adapter.mem_vaddr = ioremap(test::TRANSFER_BUFFER_ADDRESS + PAGE_SIZE, PAGE_SIZE);
        drvr_raid_resource_inf.cache_adapter.reg_vaddr = &mutex; // not the OS layer's to unmap
        start_master_tick();
        // One block from the reserve and one from the host, so that the teardown has both kinds to
        // free and the late task can count 2.
        allocate(1);
        u8* block = allocate(100'000);
        u32 blocks_seen_late = 0;
        start_tasks({[] {
                         while (!thread_exit())
                             OS_event_flags_get(OS_EVENT_PAL);
                     },
                     [&] {
                         // Keeps the teardown waiting for 15 seconds. Both suspends then return
                         // without a wake-up, because the threads are being stopped, and the write
                         // needs the block to be still allocated: memory may be freed only after
                         // the last task has ended.
                         OS_sleep(15 * TICKS_PER_SECOND);
                         suspend_until_complete();
                         suspend_until_complete();
                         *block = 1;
                         blocks_seen_late = dmo_count;
                     }});
        free_os_resources();
        EXPECT_EQ(blocks_seen_late, 2);
        EXPECT_EQ(dmo_count, 0);
        kernel().check_nothing_is_left();
    });
    EXPECT_TRUE(logged("Exiting thread... thread ID = 0x0\n"));
}

// Once a lockup has stopped the firmware for good, a task that the stop wakes goes back out through its own way in:
// none goes on with the work it waited for, and the mutex that one held is given back, so that the task that waited
// for it goes out too, and the mutex is free afterwards.
TEST_P(OsLayer, AfterALockupEveryTaskGoesBackOutOfItsWaitAndGivesBackItsMutex)
{
    in_kernel([&] {
        os_mutex mutex{};
        OS_mutex_create(&mutex, "test");
        shared_flag holder_went_on;
        shared_flag waiter_went_on;
        start_tasks({[&] {
                         OS_mutex_get(&mutex, OS_WAIT_FOREVER);
                         OS_event_flags_get(OS_EVENT_PAL);
                         holder_went_on = true;
                         OS_mutex_put(&mutex);
                     },
                     [&] {
                         // Lets the other task take the mutex first.
                         OS_sleep(TICKS_PER_SECOND);
                         OS_mutex_get(&mutex, OS_WAIT_FOREVER);
                         waiter_went_on = true;
                         OS_mutex_put(&mutex);
                     }});
        // By now one task waits for the event while holding the mutex, and the other waits for the
        // mutex.
        OS_sleep(2 * TICKS_PER_SECOND);
        // Must be set before the stop wakes the tasks. In an ordinary teardown a stopped wait
        // returns to its caller, which goes on with its work.
        firmware_left_for_good = true;
        OS_thread_stop();
        OS_thread_join_all();
        EXPECT_FALSE(holder_went_on);
        EXPECT_FALSE(waiter_went_on);
        EXPECT_EQ(OS_mutex_get(&mutex, OS_NO_WAIT), OS_SUCCESS) << "the mutex was kept by a task that has ended";
        OS_mutex_put(&mutex);
        firmware_left_for_good = false;
    });
}

} // namespace
