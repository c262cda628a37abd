// A logical request of two physical requests, one failed and one good, whose completions overlap: the good one,
// completed while the failed one is still being handled, must not complete the logical request. The failed one's
// handling may sleep (a drive that fails the WRITE BUFFER that gives it new firmware is given time to restart),
// which opens the window wide enough for a test.
#include "core/completion.h"
#include "core/drive_params.h"
#include "os/clock.h"
#include "os/section.h"
#include "resource/io_path.h"
#include "resource/listbuff.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"
#include "wire/scsi.h"

#include <gmock/gmock.h>

#include <cstring>

namespace test {
namespace {

constexpr u32 DRIVE = 0;

bool completed;
bool completed_before_the_failure_was_handled;
listbuff envelope;
physical_request* failed;
physical_request* good;

callback_result note_completion(void*, u8)
{
    completed = true;
    return CALLBACK_DONE;
}

physical_request& pass_through(logical_request& logical, u8 status)
{
    physical_request& request = alloc_physical_request();
    request.logical = &logical;
    request.originator_code = ORIG_PASS_THROUGH;
    request.drive = request.actual_drive = DRIVE;
    request.cdb[0] = SCSI_WRITE_BUFFER;
    request.driver_status = status;
    return request;
}

class MendCompletionOrder : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, MendCompletionOrder, testing::Values(Schedule{}));

TEST_P(MendCompletionOrder, AGoodSiblingDoesNotCompleteTheRequestWhileAFailureIsBeingMerged)
{
    in_kernel([] {
        scripted::start(8);
        std::memcpy(drive_params[DRIVE].inquiry().product, "Maxtor 6H500F0", 14);
        logical_request& logical = alloc_logical_request();
        logical.request_type = REQ_PHYSICAL_DEVICE;
        logical.parent = &envelope;
        logical.callback = note_completion;
        logical.physical_count = 2;
        failed = &pass_through(logical, REQUEST_FAILED);
        failed->iop_error = IOP_DEVICE_STATUS;
        failed->iop_scsi_status = IOP_STATUS_CHECK_CONDITION;
        good = &pass_through(logical, REQUEST_GOOD);

        start_tasks({[] {
                         {
                             const section_guard guard;
                             IoPathVars.Phys_CompleteQ.push_back(*failed);
                         }
                         process_completions();
                     },
                     [] {
                         OS_sleep(10); // the failure's handling sleeps longer
                         queue_completion(*good);
                         completed_before_the_failure_was_handled = completed;
                     }});
        join_tasks();
    });
    EXPECT_TRUE(logged("Flashing Maxtor drive"));
    EXPECT_FALSE(completed_before_the_failure_was_handled);
    EXPECT_TRUE(completed);
}

} // namespace
} // namespace test
