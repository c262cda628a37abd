// A drive taken out of service: what it still holds is given back by a reset, since no time-out resets such a drive,
// and what comes for it afterwards ends at once.
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/elevator.h"
#include "core/send.h"
#include "os/section.h"
#include "os/task_id.h"
#include "pal/manager.h"
#include "resource/io_path.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"

#include <deque>

namespace test {
namespace {

namespace pal = scripted;

constexpr u32 DRIVE = 3;
constexpr u64 HANDLE = 0x103;

struct requests {
    logical_request logical = {};
    std::deque<physical_request> physicals;

    requests() { logical.wake_id = BKGND_TASK; }

    physical_request& make(u64 block)
    {
        physical_request& request = physicals.emplace_back();
        request.logical = &logical;
        request.originator_code = ORIG_INTERNAL_COMMAND;
        request.actual_drive = DRIVE;
        request.block = block;
        request.cdb[0] = SCSI_READ_10;
        return request;
    }
};

void queue(physical_request& request)
{
    section_guard guard;
    queue_elevator_request(request);
}

class OutOfService : public FirmwareTest {};
INSTANTIATE_ON_EVERY_SCHEDULE(OutOfService);

TEST_P(OutOfService, ACommandStillAtTheDriveIsGivenBackByAResetAndNothingMoreIsSent)
{
    in_kernel([] {
        pal::start(8);
        pal::plan.at_discovery = {pal::drive_on_phy(DRIVE, HANDLE)};
        ASSERT_EQ(pal::discover(), PAL_OK);
        elevator_init();
        // The back-end gives back what the drive holds when it is reset, as a SATA port does.
        pal::plan.reaction(pal::slot::ResetDevice) = [](const pal::call&) {
            while (!pal::sent.empty()) {
                physical_request& request = *pal::sent.front()->UserCmdPtr;
                request.driver_status = REQUEST_FAILED;
                request.iop_error = IOP_DEVICE_RESET;
                pal::complete_oldest();
            }
        };

        requests work;
        physical_request& hung = work.make(100);
        queue(hung);
        ASSERT_EQ(pal::sent.size(), 1U);
        ASSERT_EQ(pdd[DRIVE].outstanding, 1U);

        take_out_of_service(DRIVE);
        EXPECT_NE(pal_device(DRIVE).DevState & DEV_STATE_OUT_OF_SERVICE, 0);
        EXPECT_EQ(pal::calls_of(pal::slot::ResetDevice), (std::vector<pal::call>{{pal::slot::ResetDevice, HANDLE, 0}}));
        EXPECT_EQ(pdd[DRIVE].outstanding, 0U);
        EXPECT_EQ(hung.iop_error, IOP_DEVICE_RESET);

        // A command that comes later reaches neither the drive nor a queue.
        physical_request& late = work.make(200);
        queue(late);
        EXPECT_TRUE(pal::sent.empty());
        EXPECT_EQ(pdd[DRIVE].outstanding, 0U);
        EXPECT_EQ(pdd[DRIVE].queued, 0U);
        EXPECT_EQ(pal::calls_of(pal::slot::ResetDevice).size(), 1U);
    });
}

TEST_P(OutOfService, ADriveThatHoldsNothingIsNotReset)
{
    in_kernel([] {
        pal::start(8);
        pal::plan.at_discovery = {pal::drive_on_phy(DRIVE, HANDLE)};
        ASSERT_EQ(pal::discover(), PAL_OK);
        elevator_init();
        take_out_of_service(DRIVE);
        EXPECT_NE(pal_device(DRIVE).DevState & DEV_STATE_OUT_OF_SERVICE, 0);
        EXPECT_TRUE(pal::calls_of(pal::slot::ResetDevice).empty());
    });
}

} // namespace
} // namespace test
