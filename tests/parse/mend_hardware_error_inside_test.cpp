// A drive that keeps answering HARDWARE ERROR with a cause that a spin-up might cure: the ERROR task spins it up
// once, and when the retry after that fails too it gives the drive up instead of trying again for ever.
#include "core/completion.h"
#include "core/drive_bringup.h"
#include "core/drive_params.h"
#include "os/clock.h"
#include "pal/manager.h"
#include "parse/recover.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "tests/support/bytes.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"
#include "wire/scsi.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace test {
namespace {

using testing::HasSubstr;

constexpr u32 DRIVE = 0;
// Past this the drive reads well again, so that a firmware that does not give up still ends.
constexpr u32 FAILING_READS = 10;

bool recovery_done;
u8 failing_asc;
u32 reads;
u32 spin_ups;

// The drive answers its identification as a SAS disk of 0x100000 blocks; its reads fail with HARDWARE ERROR.
void answer(physical_request& request)
{
    u8 data[64] = {};
    if (request.cdb[0] == SCSI_READ_10) {
        if (++reads <= FAILING_READS) {
            request.driver_status = REQUEST_FAILED;
            request.iop_error = IOP_DEVICE_STATUS;
            request.iop_scsi_status = IOP_STATUS_CHECK_CONDITION;
            request.iop_sense.fixed = {
                .response_code = 0x70, .key = SENSE_HARDWARE_ERROR, .additional_length = 10, .asc = failing_asc};
        }
    } else if (request.cdb[0] == SCSI_START_STOP_UNIT) {
        spin_ups++;
    } else if (request.cdb[0] == SCSI_INQUIRY && !(request.cdb[1] & 1)) {
        data[2] = 5;
        data[4] = 31;
        test::put_text(data + 8, "MAKER   MODEL           0001");
    } else if (request.cdb[0] == SCSI_INQUIRY && request.cdb[2] == 0x80) {
        data[1] = 0x80; // the unit serial number
        data[3] = 20;
        test::put_text(data + 4, "SERIAL00000000000001");
    } else if (request.cdb[0] == SCSI_READ_CAPACITY_10) {
        data[1] = 0x10;
        data[6] = 2;
    } else if (request.cdb[0] == SCSI_SERVICE_ACTION_IN_16) {
        data[5] = 0x10;
        data[10] = 2;
    }
    if (request.transfer.sg_count > 0 && request.cdb[0] != SCSI_READ_10) {
        u8* buffer = reinterpret_cast<u8*>(static_cast<uintptr_t>(request.transfer.element(0).address));
        const u32 length = request.transfer.element(0).length;
        std::memset(buffer, 0, length);
        std::memcpy(buffer, data, std::min<u32>(length, sizeof(data)));
    }
}

void answer_every_command()
{
    while (!recovery_done) {
        if (scripted::sent.empty()) {
            OS_sleep(1);
            continue;
        }
        answer(*scripted::sent.front()->UserCmdPtr);
        scripted::complete_oldest();
        process_completions();
    }
}

bool still_failed;

// A read of the drive's that has failed once with HARDWARE ERROR and `asc`, handed to the error decision.
void recover_a_failed_read()
{
    error_handling_init();
    drive_params[DRIVE].drive_present = true; // as the bring-up finds it
    physical_request& bring_up = alloc_physical_request();
    get_drive_params_pre_spinup(DRIVE, &bring_up, recovery_buffer_address);
    free_physical_request(bring_up);
    EXPECT_TRUE(drive_params[DRIVE].drive_present);

    logical_request& logical = alloc_logical_request();
    logical.physical_count = 1;
    physical_request& failed = alloc_physical_request();
    failed.logical = &logical;
    failed.drive = failed.actual_drive = DRIVE;
    failed.originator_code = ORIG_HOST_IO;
    failed.cdb[0] = SCSI_READ_10;
    failed.cdb[8] = 1;
    failed.driver_status = REQUEST_FAILED;
    failed.iop_error = IOP_DEVICE_STATUS;
    failed.iop_scsi_status = IOP_STATUS_CHECK_CONDITION;
    failed.iop_sense.fixed = {
        .response_code = 0x70, .key = SENSE_HARDWARE_ERROR, .additional_length = 10, .asc = failing_asc};
    reads = 0;
    spin_ups = 0;
    still_failed = process_errors(failed, nullptr, *recover_physical);
    recovery_done = true;
}

class MendHardwareError : public FirmwareTest {
protected:
    void gives_the_drive_up_after_two_retries(u8 asc)
    {
        failing_asc = asc;
        in_kernel([] {
            scripted::start(8);
            scripted::plan.at_discovery = {scripted::drive_on_phy(DRIVE, 0x10, DEV_SAS)};
            scripted::discover();
            start_tasks({recover_a_failed_read, answer_every_command});
            join_tasks();
        });
        EXPECT_TRUE(still_failed);
        EXPECT_EQ(reads, 2U); // the retry at once, and the one after the spin-up
        EXPECT_GE(spin_ups, 1U);
        EXPECT_THAT(kernel_log(), HasSubstr("Fail device: D000"));
        EXPECT_THAT(kernel_log(), HasSubstr("reason code 0xD "));
    }
};
INSTANTIATE_TEST_SUITE_P(Plain, MendHardwareError, testing::Values(Schedule{}));

TEST_P(MendHardwareError, NotReady)
{
    gives_the_drive_up_after_two_retries(0x04);
}

TEST_P(MendHardwareError, MediumNotPresent)
{
    gives_the_drive_up_after_two_retries(0x3A);
}

TEST_P(MendHardwareError, SelfConfigurationFailed)
{
    gives_the_drive_up_after_two_retries(0x4C);
}

TEST_P(MendHardwareError, VendorSpindleFault)
{
    gives_the_drive_up_after_two_retries(0xC4);
}

} // namespace
} // namespace test
