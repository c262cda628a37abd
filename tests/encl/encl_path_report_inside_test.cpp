// The console's path reports from inside: the chain from the controller to a device, also over a table whose parents
// run in a circle, and device numbers that the table does not have.
#include "encl/reports.h"
#include "pal/manager.h"
#include "pal/queries.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/printed.h"
#include "tests/support/inside/scripted_pal.h"

#include <string>
#include <vector>

namespace test {
namespace {

namespace pal = scripted;

constexpr u64 TOP = 0x200;   // at 28
constexpr u64 BELOW = 0x201; // at 27, on phy 8 of TOP
constexpr u64 DRIVE = 0x310; // on phy 1 of BELOW
constexpr u32 DEEPER = 8;    // its position, the first behind the controller's own
constexpr u8 EXPANDER_LINK = 8;

void build_chain()
{
    pal::start(8);
    PALDeviceDesc top = pal::expander(TOP, pal::EXPANDER_ADDRESS, 12, 0x0F);
    top.phy_role[EXPANDER_LINK] = PHY_ROLE_OUT;
    pal::plan.at_discovery = {
        top,
        pal::expander_behind(BELOW, pal::EXPANDER_ADDRESS + 0x100, 12, TOP, EXPANDER_LINK, 2),
        pal::drive_behind(0x310, 0x5000'C500'0000'1230, BELOW, 1, 3),
    };
    ASSERT_EQ(pal::discover(), PAL_OK);
    ASSERT_EQ(PAL_API_DevHandleToIndex(BELOW, 0), 27U);
    ASSERT_EQ(PAL_API_DevHandleToIndex(DRIVE, 0), DEEPER);
    ASSERT_EQ(pal_device(DEEPER).active().parent, 27);
}

size_t count(const std::string& text, const std::string& part)
{
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        found++;
    return found;
}

std::string console(std::vector<const char*> words)
{
    words.insert(words.begin(), {"show", "dev_path_detail"});
    return printed_by([&] { cli_show_dev_path_detail(static_cast<u32>(words.size()), words.data()); });
}

class PathReport : public FirmwareTest {};
INSTANTIATE_ON_EVERY_SCHEDULE(PathReport);

TEST_P(PathReport, TheChainEndsAtTheDeviceAndOnlyOnce)
{
    in_kernel([] {
        build_chain();
        std::string chain = console({"8"});
        EXPECT_EQ(count(chain, " -> "), 1U) << chain;
        EXPECT_EQ(count(chain, "D008 SAS \n"), 1U) << chain;
        EXPECT_LT(chain.find(" -> "), chain.find("D008")) << chain;
    });
}

TEST_P(PathReport, ALoopOfParentsIsWalkedOnceAroundAndNoFurther)
{
    in_kernel([] {
        build_chain();
        pal_device(28).Path[0].parent = 27; // 27 and 28 name each other
        std::string around = printed_by([] { show_pal_detailed_device_path_info(DEEPER, 0); });
        EXPECT_EQ(count(around, "D008 SAS \n"), 1U) << around;
        EXPECT_EQ(count(around, " -> "), 1U) << around;

        pal_device(DEEPER).Path[0].parent = DEEPER; // its own parent
        std::string itself = printed_by([] { show_pal_detailed_device_path_info(DEEPER, 0); });
        EXPECT_EQ(count(itself, "D008 SAS \n"), 1U) << itself;
    });
}

TEST_P(PathReport, ADeviceNumberThatTheTableLacksGetsTheUsage)
{
    in_kernel([] {
        build_chain();
        for (const std::vector<const char*>& words : {std::vector<const char*>{}, {"32"}, {"4294967305"}}) {
            std::string answer = console(words);
            EXPECT_NE(answer.find("Usage:  show dev_path_detail [device #]\n"), std::string::npos) << answer;
            EXPECT_NE(answer.find("The current implementation is recursive!!\n"), std::string::npos);
            EXPECT_EQ(answer.find("D008"), std::string::npos) << answer;
        }
    });
}

} // namespace
} // namespace test
