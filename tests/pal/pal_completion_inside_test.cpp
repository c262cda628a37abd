// The completion entry from inside: what a finished request lets its drive, or a drive that waits for a slot, send
// next; and the error that fault injection puts on a good completion.
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/elevator.h"
#include "core/send.h"
#include "os/section.h"
#include "os/task_id.h"
#include "pal/completion.h"
#include "resource/io_path.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"

#include <deque>

namespace test {
namespace {

namespace pal = scripted;

// Owns the physical requests of one test and the logical request they all point to. The tests hold
// references to earlier requests while they make further ones. A deque allows that, since
// emplace_back leaves references to its elements valid. Do not copy this object once requests
// exist: their pointers would still lead to the first one's logical request.
struct requests {
    logical_request logical = {};
    std::deque<physical_request> physicals;

    requests() { logical.wake_id = BKGND_TASK; }

    physical_request& make(u32 drive, u64 block)
    {
        physical_request& request = physicals.emplace_back();
        request.logical = &logical;
        request.originator_code = ORIG_INTERNAL_COMMAND;
        request.actual_drive = static_cast<u16>(drive);
        request.block = block;
        request.cdb[0] = SCSI_READ_10;
        return request;
    }
};

// Drives at 3, 4 and 5 that take one request at a time.
void start_drives()
{
    pal::start(8);
    pal::plan.at_discovery = {pal::drive_on_phy(3, 0x103), pal::drive_on_phy(4, 0x104), pal::drive_on_phy(5, 0x105)};
    EXPECT_EQ(pal::discover(), PAL_OK);
    elevator_init();
    // With a limit of one, a second request for the same drive has to wait until the first
    // completes, so the order of sending can be read off pal::sent.
    for (u32 drive : {3, 4, 5})
        drive_params[drive].qdepth_limit = 1;
}

// The guard lives to the end of the function, so it covers the queueing call and is gone before
// the test looks at the result.
void queue(physical_request& request)
{
    section_guard guard;
    queue_elevator_request(request);
}

// Gives a null pointer past the end of the list, so that a request that was not sent shows as a
// failed comparison and not as a read out of bounds.
physical_request* sent(size_t i)
{
    return i < pal::sent.size() ? pal::sent[i]->UserCmdPtr : nullptr;
}

class PalCompletion : public FirmwareTest {};
INSTANTIATE_ON_EVERY_SCHEDULE(PalCompletion);

TEST_P(PalCompletion, AFinishedRequestStartsTheNextOfItsDriveUnlessTheDriveSaidItWasFull)
{
    in_kernel([] {
        start_drives();
        requests work;
        physical_request& first = work.make(3, 100);
        physical_request& second = work.make(3, 200);
        physical_request& third = work.make(3, 300);
        for (physical_request* request : {&first, &second, &third})
            queue(*request);
        // Three requests for a drive with a depth of one: the first is out, the other two are
        // queued.
        ASSERT_EQ(pal::sent.size(), 1U);
        EXPECT_EQ(IoPathVars.physicals_outstanding, 1U);

        // The status has to be in the request before the completion entry runs, because that is
        // what makes it hold back the two that wait.
        first.iop_scsi_status = IOP_STATUS_TASK_SET_FULL;
        pal::complete_oldest();
        EXPECT_TRUE(pal::sent.empty());
        EXPECT_EQ(pdd[3].outstanding, 0U);
        EXPECT_EQ(pdd[3].queued, 2U);
        EXPECT_EQ(IoPathVars.physicals_outstanding, 0U);
        EXPECT_EQ(IoPathVars.Phys_CompleteQ.tail, &first);

        // Nothing outstanding, so the next request goes at once.
        queue(work.make(3, 400));
        // The new request, for block 400, triggers the send, but the one that goes is the second,
        // which has waited longer.
        ASSERT_EQ(pal::sent.size(), 1U);
        EXPECT_EQ(sent(0), &second);
        // This completion carries no full status, so it starts the third by itself, without
        // another call of queue().
        pal::complete_oldest();
        EXPECT_EQ(sent(0), &third);
        EXPECT_EQ(pdd[3].outstanding, 1U);
        // The third request is still out and points into work, which is about to be destroyed, so
        // its entry must go first.
        pal::sent.clear();
    });
}

TEST_P(PalCompletion, ASlotThatFreesUpGoesToTheDriveThatWaitedLongestOneRequestAtATime)
{
    in_kernel([] {
        start_drives();
        requests work;
        physical_request& running = work.make(5, 10);
        queue(running);
        // Set after the request for drive 5 has gone out, so that one holds a slot while the three
        // below are turned away and their drives, 3 and 4, begin to wait in that order.
        pal::plan.adapter_full = true;
        physical_request& on_3 = work.make(3, 20);
        physical_request& also_on_3 = work.make(3, 30);
        physical_request& on_4 = work.make(4, 40);
        for (physical_request* request : {&on_3, &also_on_3, &on_4})
            queue(*request);
        EXPECT_TRUE(AQF_waiting(0));
        ASSERT_EQ(pal::sent.size(), 1U);

        pal::plan.adapter_full = false;
        // Drive 5 has nothing more to send, so its slot is free for a waiting drive. Drive 3 came
        // first and sends one request; its second stays queued.
        pal::complete_oldest();
        ASSERT_EQ(pal::sent.size(), 1U);
        EXPECT_EQ(sent(0), &on_3);
        EXPECT_TRUE(AQF_waiting(0)) << "drive 4 still waits";

        // Drive 3 still has a request that was queued before the one of drive 4. Even so the slot
        // goes to drive 4, because the turn passes from drive to drive.
        pal::complete_oldest();
        ASSERT_EQ(pal::sent.size(), 1U);
        EXPECT_EQ(sent(0), &on_4);
        pal::sent.clear();
    });
}

TEST_P(PalCompletion, AnInjectedErrorLandsOnTheNextGoodCompletionOfTheChosenDrive)
{
    in_kernel([] {
        start_drives();
        // The drives are a bit map, so bit(3) selects drive 3 alone.
        pal_injected_error = {.enabled = true,
                              .drives = bit(3),
                              .iop_error = IOP_DEVICE_STATUS,
                              .iop_scsi_status = IOP_STATUS_CHECK_CONDITION,
                              .sense_byte_0 = 0x70,
                              .sense_key = 3,
                              .sense_code = 0x11,
                              .sense_qualifier = 0x04,
                              .information = 0x1234};
        requests work;
        physical_request& chosen = work.make(3, 10);
        physical_request& other = work.make(4, 10);
        physical_request& later = work.make(3, 20);
        queue(chosen);
        queue(other);
        // Completions run in the order of sending: drive 3 takes the injected error here, and
        // drive 4 then completes untouched.
        pal::complete_oldest();
        pal::complete_oldest();
        queue(later);
        pal::complete_oldest();

        EXPECT_EQ(chosen.iop_error, IOP_DEVICE_STATUS);
        EXPECT_EQ(chosen.iop_scsi_status, IOP_STATUS_CHECK_CONDITION);
        EXPECT_EQ(chosen.iop_sense.bytes[0], 0x70);
        // Fixed-format sense data: the key is the low half of byte 2, the code and its qualifier
        // are bytes 12 and 13. The information field is big-endian in bytes 3 to 6, so 0x1234 ends
        // with 0x34 in byte 6.
        EXPECT_EQ(chosen.iop_sense.bytes[2] & 0x0F, 3);
        EXPECT_EQ(chosen.iop_sense.bytes[12], 0x11);
        EXPECT_EQ(chosen.iop_sense.bytes[13], 0x04);
        EXPECT_EQ(chosen.iop_sense.bytes[6], 0x34);
        // The drive's bit is taken out when the error is used, which is why the later request on
        // the same drive completes well.
        EXPECT_EQ(pal_injected_error.drives, 0U);
        EXPECT_EQ(other.iop_error, IOP_OK);
        EXPECT_EQ(later.iop_error, IOP_OK);
    });
}

} // namespace
} // namespace test
