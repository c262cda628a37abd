// Start-up discovery when the adapter reports what this firmware does not serve: an enclosure processor or an
// expander gives up every device, and the controller starts without drives.
#include "core/completion.h"
#include "core/drive_params.h"
#include "os/clock.h"
#include "pal/manager.h"
#include "project_norvik/discovery.h"
#include "resource/physical_request.h"
#include "tests/support/bytes.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"
#include "wire/scsi.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace test {
namespace {

using testing::HasSubstr;
using testing::Not;

bool discovery_done;
std::set<u32> asked; // the devices that commands were sent to

// Every command the adapter is sent ends well. Disks identify as SAS disks of 0x100000 blocks, the enclosure
// processor as one; other answers are zeros.
void answer_every_command()
{
    while (!discovery_done) {
        if (scripted::sent.empty()) {
            OS_sleep(1);
            continue;
        }
        physical_request& request = *scripted::sent.front()->UserCmdPtr;
        asked.insert(request.actual_drive);
        if (request.transfer.sg_count > 0) {
            u8 answer[64] = {};
            if (request.cdb[0] == SCSI_INQUIRY && !(request.cdb[1] & 1)) {
                answer[0] = pal_device(request.actual_drive).DevType == DEV_SES ? 0x0D : 0x00;
                answer[2] = 5;
                answer[4] = 31;
                test::put_text(answer + 8, "MAKER   MODEL           0001");
            } else if (request.cdb[0] == SCSI_INQUIRY && request.cdb[2] == 0x80) {
                answer[1] = 0x80; // the unit serial number
                answer[3] = 20;
                std::snprintf(reinterpret_cast<char*>(answer + 4), 21, "SERIAL%014u", request.actual_drive);
            } else if (request.cdb[0] == SCSI_READ_CAPACITY_10) {
                answer[1] = 0x10; // 0x100000 blocks
                answer[6] = 2;    // of 512 bytes
            } else if (request.cdb[0] == SCSI_SERVICE_ACTION_IN_16) {
                answer[5] = 0x10; // READ CAPACITY(16): as above
                answer[10] = 2;
            }
            u8* data = reinterpret_cast<u8*>(static_cast<uintptr_t>(request.transfer.element(0).address));
            const u32 length = request.transfer.element(0).length;
            std::memset(data, 0, length);
            std::memcpy(data, answer, std::min<u32>(length, sizeof(answer)));
        }
        scripted::complete_oldest();
        process_completions();
    }
}

class MendDiscovery : public FirmwareTest {
protected:
    // Runs start-up discovery over `devices`; answers how many drives it leaves present.
    u32 discover_at_start_up(std::vector<PALDeviceDesc> devices)
    {
        static std::vector<PALDeviceDesc> reported;
        reported = std::move(devices);
        u32 present = 0;
        in_kernel([&present] {
            scripted::start(8);
            scripted::plan.at_discovery = reported;
            discovery_done = false;
            start_tasks({[] {
                             do_disk_discovery();
                             discovery_done = true;
                         },
                         answer_every_command});
            join_tasks();
            for (u32 drive = 0; drive < MAX_DRIVES; drive++)
                present += drive_params[drive].drive_present ? 1 : 0;
        });
        return present;
    }
};
INSTANTIATE_TEST_SUITE_P(Plain, MendDiscovery, testing::Values(Schedule{}));

constexpr be<u64> ENCLOSURE_ADDRESS = 0x5000'0000'0000'2000;

TEST_P(MendDiscovery, AnEnclosureProcessorDisablesEveryDrive)
{
    EXPECT_EQ(discover_at_start_up({scripted::drive_on_phy(0, 0x10, DEV_SAS), scripted::drive_on_phy(1, 0x11, DEV_SAS),
                                    scripted::enclosure_processor(0x30, ENCLOSURE_ADDRESS, 0, 2)}),
              0U);
    // The drives were brought up before they were given up.
    EXPECT_TRUE(asked.contains(0) && asked.contains(1));
    EXPECT_THAT(kernel_log(), HasSubstr("Disabled all devices because Expander detected !!!\n"));
    EXPECT_THAT(kernel_log(), Not(HasSubstr("load_config")));
    in_kernel([] {
        for (u32 position = 0; position < MAX_DRIVES; position++)
            EXPECT_FALSE(pal_device(position).present) << position;
    });
}

TEST_P(MendDiscovery, AnExpanderLeavesTheControllerWithoutDrives)
{
    EXPECT_EQ(discover_at_start_up({scripted::drive_on_phy(0, 0x10, DEV_SAS), scripted::drive_on_phy(1, 0x11, DEV_SAS),
                                    scripted::expander(0x40, scripted::EXPANDER_ADDRESS, 8, 0xF0),
                                    scripted::drive_behind(0x41, 0x5000'C500'0000'1000, 0x40, 3)}),
              0U);
    EXPECT_THAT(kernel_log(), HasSubstr("Disabled all devices because Expander detected !!!\n"));
    EXPECT_THAT(kernel_log(), Not(HasSubstr("load_config")));
}

} // namespace
} // namespace test
