// Start-up's choices made from outside the tasks: the back-end for a board, the PCI Express link and the waits that
// follow start-up.
#include "hal_norvik/bridge.h"
#include "hal_norvik/hal.h"
#include "hw/board.h"
#include "os/feature_flags.h"
#include "os/platform_resources.h"
#include "pal/callouts.h"
#include "pal/manager.h"
#include "pal_ahci/pal_ahci.h"
#include "pal_lsi/pal_lsi.h"
#include "parse/parse_task.h"
#include "project_norvik/discovery.h"
#include "project_norvik/raidstack.h"
#include "tests/support/inside/firmware_fixture.h"
#include "wire/pci.h"

#include <gmock/gmock.h>

namespace test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// One row of the table below: a board's subsystem id, the init function that get_pal_init() must
// return for it, and the kind it must leave in the root.
struct BackEnd {
    u16 subsystem_id;
    pal_backend_init init;
    backend_kind kind;
};

class StartUpChoice : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, StartUpChoice, testing::Values(Schedule{}));

TEST_P(StartUpChoice, TakesTheBackEndThatTheBoardNeeds)
{
    in_kernel([] {
        // Static because PALMGR keeps the pointer after this lambda has returned.
        static PALRoot root;
        PALMGR.PALRootPtr[0] = &root;
        for (const BackEnd& expected :
             {BackEnd{0x0045, PALInit, BACKEND_MPI}, BackEnd{0x0047, PALInit, BACKEND_MPI},
              BackEnd{0x0048, PALInit_AHCI, BACKEND_AHCI}, BackEnd{0x006C, PALInit_AHCI, BACKEND_AHCI},
              BackEnd{0x0084, PALInit_AHCI, BACKEND_AHCI}}) {
            // Both results are cleared for each row, so that nothing left by the row before can
            // pass the checks: 0x0048 comes straight after an MPI board and must end without
            // FEATURE_SAS_BOARD.
            root.kind = BACKEND_NONE;
            sw_raid_feature_flags = 0;
            g_PAL_params[0].board_id = make_board_id(expected.subsystem_id);
            EXPECT_EQ(get_pal_init(0), expected.init) << expected.subsystem_id;
            EXPECT_EQ(root.kind, expected.kind) << expected.subsystem_id;
            EXPECT_EQ(has_feature(FEATURE_SAS_BOARD), expected.kind == BACKEND_MPI) << expected.subsystem_id;
        }
    });
}

TEST_P(StartUpChoice, LocksUpOnABoardThatItDoesNotServe)
{
    // The outcome is kept, since here the run is expected to end in a lockup. 0x0046 lies between
    // two ids that are served, so a choice by range of ids would fail this test.
    const sim::Outcome outcome = kernel().run([] {
        static PALRoot root;
        PALMGR.PALRootPtr[0] = &root;
        g_PAL_params[0].board_id = make_board_id(0x0046);
        get_pal_init(0);
    });
    EXPECT_TRUE(ended_in(outcome, sim::Outcome::Lockup));
    EXPECT_TRUE(logged("LOCKUP: function=get_pal_init"));
}

// A PCI Express link of `lanes` at that speed, as the probe's copy of the configuration space holds it.
void give_link(u8 revision, u16 speed, u16 lanes)
{
    u8* config = raid_resource_inf.adapters[0].pci_config;
    auto& header = *reinterpret_cast<pci_config_header*>(config);
    header.revision = revision;
    // The capability list is only valid with this status bit set. It starts at 0x40 and holds one
    // entry, as next = 0 ends it.
    header.status = PCI_STATUS_CAPABILITIES;
    header.first_capability = 0x40;
    auto& express = *reinterpret_cast<pci_express_capability*>(config + 0x40);
    express.header.id = PCI_CAP_EXPRESS;
    express.header.next = 0;
    // The speed code takes the low four bits and the lane count starts at bit 4: 8 lanes at speed
    // 2 give 0x82.
    express.link_status = static_cast<u16>(lanes << 4 | speed);
}

TEST_P(StartUpChoice, LogsThePciLinkOnlyWhenItChanges)
{
    in_kernel([] {
        give_link(5, 2, 8);
        PCI_bandwidth_init();
        // Four fifths of the 4000 MB/sec in the log line; likewise 1000 gives 800 below.
        EXPECT_EQ(pci_bandwidth_MBs, 3200u);
        // Both start with values other than the expected ones, so the call has to write them.
        u32 speed = 0;
        u32 de_emphasis = 1;
        EXPECT_EQ(GetInitPCIParams(speed, de_emphasis), 0);
        EXPECT_EQ(speed, 2u);
        EXPECT_EQ(de_emphasis, 0u);
    });
    EXPECT_THAT(kernel_log(), HasSubstr("PCI device rev=0x5 lanes=8 rate=5.0 GT/s (4000 MB/sec) de-emphasis=-6.0dB\n"));
    EXPECT_THAT(kernel_log(), HasSubstr("pci_bandwidth_MBs = 3200\n"));

    const std::string before = kernel_log();
    in_kernel([] { PCI_bandwidth_init(); });
    EXPECT_EQ(kernel_log(), before);

    in_kernel([] {
        give_link(5, 1, 4);
        PCI_bandwidth_init();
        EXPECT_EQ(pci_bandwidth_MBs, 800u);
        // A speed code without a known rate must bring the bandwidth down to 0, not leave the 800
        // of the link before; its log line has no MB/sec figure.
        give_link(5, 7, 4);
        PCI_bandwidth_init();
        EXPECT_EQ(pci_bandwidth_MBs, 0u);
    });
    EXPECT_THAT(kernel_log(), HasSubstr("lanes=4 rate=2.5 GT/s (1000 MB/sec) de-emphasis=-6.0dB\n"));
    EXPECT_THAT(kernel_log(), HasSubstr("lanes=4 rate=unknown (7) de-emphasis=-6.0dB\n"));
}

TEST_P(StartUpChoice, WaitsAMinuteAtMostForTheFirmwareToTakeCommands)
{
    // Nothing sets parse_ready_to_accept_cmd here, so the wait has to end by its own limit.
    in_kernel([] { wait_for_cv_start(); });
    EXPECT_GE(now(), 60s);
    EXPECT_LT(now(), 61s);
    EXPECT_THAT(kernel_log(), HasSubstr("qxtav:  wait_for_cv_start taking more than 20 sec.\n"));
    // The logged count runs down: 0 when the time is used up, 60 when there was no wait.
    EXPECT_THAT(kernel_log(), HasSubstr("wait_for_cv_start: i= 0.\n"));
    EXPECT_THAT(kernel_log(), HasSubstr("qxtav:  wait_for_cv_start took more than 60 sec.\n"));
}

TEST_P(StartUpChoice, WaitsNotAtAllWhenTheFirmwareIsReady)
{
    in_kernel([] {
        parse_ready_to_accept_cmd = true;
        wait_for_cv_start();
    });
    EXPECT_LT(now(), 1s);
    EXPECT_THAT(kernel_log(), HasSubstr("wait_for_cv_start: i= 60.\n"));
    // Both the 20 second and the 60 second message contain these words, so one check rules out the
    // two.
    EXPECT_THAT(kernel_log(), Not(HasSubstr("more than")));
}

} // namespace
} // namespace test
