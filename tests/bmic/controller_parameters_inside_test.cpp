// SET_CTLR_PARAMS on a controller without a configuration: the running values it sets outlive the command, and the
// NVRAM flags that hand drives to the host also decide whether the back-end's BAE events are passed on. Neither is
// visible from outside, since this system's back-ends raise no BAE event.
#include "bmic/command_table.h"
#include "core/drive_params.h"
#include "pal/manager.h"
#include "resource/io_path.h"
#include "resource/listbuff.h"
#include "resource/logical_request.h"
#include "resource/request_status.h"
#include "ris/ris.h"
#include "tests/support/inside/firmware_fixture.h"
#include "wire/bmic_cache.h"
#include "wire/nvram.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

drive_parameters drives[MAX_DRIVES];

// Runs the BMIC handler for `command` as the dispatcher does, on the buffer.
u8 run(u8 command, bool to_controller, controller_parameters& buffer)
{
    listbuff envelope{};
    logical_request& request = alloc_logical_request();
    request.parent = &envelope;
    request.unit = CONTROLLER_UNIT;
    request.request_type = REQ_HOST_COMMAND;
    request.command = command;
    request.cdb[0] = to_controller ? SCSI_BMIC_DATA_OUT : SCSI_BMIC_DATA_IN;
    request.cdb[6] = command;
    request.sg_count = 1;
    request.sg[0].address = reinterpret_cast<uintptr_t>(&buffer);
    request.sg[0].length = sizeof(buffer);
    EXPECT_EQ(execute_non_scsi_request(request), COMMAND_COMPLETE);
    const u8 status = request.status;
    free_logical_request(request);
    return status;
}

controller_parameters sense()
{
    controller_parameters buffer{};
    EXPECT_EQ(run(BMIC_SENSE_CTLR_PARAMS, false, buffer), REQUEST_GOOD);
    return buffer;
}

class ControllerParameters : public test::FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        in_kernel([] {
            test::start_memory_pools();
            drive_params = drives;
            drives[3].drive_present = true;
            drives[3].wcd_queue_depth_limit = 64;
        });
    }
};

INSTANTIATE_ON_EVERY_SCHEDULE(ControllerParameters);

TEST_P(ControllerParameters, KeepTheirRunningValuesWithoutAConfiguration)
{
    in_kernel([] {
        ASSERT_EQ(global_ris, nullptr);
        controller_parameters buffer = sense();
        EXPECT_EQ(buffer.max_drive_queue_depth, 0xFFFF) << "no bound until one is set";
        EXPECT_EQ(buffer.rebuild_priority, 0) << "kept in the configuration";

        buffer.max_drive_queue_depth = 16;
        buffer.nvram_flags = NVRAM_FLAG_UNMASK_DRIVES;
        EXPECT_EQ(run(BMIC_SET_CTLR_PARAMS, true, buffer), REQUEST_RECOVERED) << "no configuration";
        EXPECT_EQ(drives[3].qdepth_limit, 16);
        EXPECT_EQ(PALMGR.event_options & MGR_REPORT_BAE, MGR_REPORT_BAE);
        EXPECT_EQ(sense().max_drive_queue_depth, 16);

        buffer.max_drive_queue_depth = 0;
        buffer.nvram_flags = 0;
        EXPECT_EQ(run(BMIC_SET_CTLR_PARAMS, true, buffer), REQUEST_RECOVERED);
        EXPECT_EQ(drives[3].qdepth_limit, 32) << "the drive's own limit, at most the usual depth";
        EXPECT_EQ(PALMGR.event_options & MGR_REPORT_BAE, 0u);
        EXPECT_EQ(sense().max_drive_queue_depth, 0);
    });
}

} // namespace
