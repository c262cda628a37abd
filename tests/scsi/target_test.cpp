// The controller's own LUN from outside, as the management tools reach it through the pass-through ioctl.
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"

#include <gmock/gmock.h>

namespace {

using Bytes = std::vector<u8>;
using testing::ElementsAreArray;

class ControllerLun : public test::MachineTest {
protected:
    std::vector<sim::PassthruAnswer> ask(const std::vector<sim::PassthruCommand>& commands)
    {
        std::vector<sim::PassthruAnswer> answers;
        EXPECT_DONE(machine_.run([&] {
            sim::Management tools(machine_.kernel());
            for (const sim::PassthruCommand& command : commands)
                answers.push_back(tools.passthru(command));
        }));
        return answers;
    }
};

Bytes first(const sim::PassthruAnswer& answer, size_t count)
{
    return Bytes(answer.data.begin(), answer.data.begin() + std::min(count, answer.data.size()));
}

TEST_F(ControllerLun, NamesTheBoardAndListsTheDrivesItSeesButNoVolume)
{
    machine_.insert(0, "a");
    machine_.insert(4, "b");
    ASSERT_DONE(machine_.on());
    const std::vector<sim::PassthruAnswer> answers = ask({
        {.cdb = {0x12, 0, 0, 0, 96, 0}, .data_in = 96},
        {.cdb = {0xC3, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0}, .data_in = 64},
        {.cdb = {0xC2, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0}, .data_in = 64},
        {.cdb = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, .data_in = 8},
    });
    ASSERT_EQ(answers.size(), 4u);
    for (const sim::PassthruAnswer& answer : answers)
        ASSERT_EQ(answer.error, 0);

    // 56 bytes of standard data, the rest of the buffer reported as not sent.
    const sim::PassthruAnswer& inquiry = answers[0];
    EXPECT_EQ(inquiry.command_status, CISS_DATA_UNDERRUN);
    EXPECT_EQ(inquiry.residual, 96u - 56);
    EXPECT_EQ(inquiry.scsi_status, 0);
    EXPECT_THAT(first(inquiry, 8), ElementsAreArray(Bytes{0x0C, 0, 5, 0x12, 0x33, 0, 0x10, 0x02}));
    EXPECT_EQ(std::string(inquiry.data.begin() + 8, inquiry.data.begin() + 37), "QX      R100e           4.50A");

    // The two drives, masked from the host's operating system, at the positions of their ports.
    const sim::PassthruAnswer& physical = answers[1];
    EXPECT_EQ(physical.command_status, CISS_DATA_UNDERRUN);
    EXPECT_EQ(physical.residual, 64u - 24);
    EXPECT_THAT(first(physical, 24),
                ElementsAreArray(Bytes{0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 1, 0, 0, 0, 0xC0, 0, 0, 4, 1}));

    // No configuration: no volume.
    EXPECT_THAT(first(answers[2], 8), ElementsAreArray(Bytes(8, 0)));
    EXPECT_EQ(answers[2].residual, 64u - 8);

    // Capacity is a volume's, and the controller refuses it as a command it does not know.
    const sim::PassthruAnswer& capacity = answers[3];
    EXPECT_EQ(capacity.command_status, CISS_TARGET_STATUS);
    EXPECT_EQ(capacity.scsi_status, SCSI_STATUS_CHECK_CONDITION);
    ASSERT_GE(capacity.sense.size(), 14u);
    EXPECT_EQ(capacity.sense[2], 0x05);
    EXPECT_EQ(capacity.sense[12], 0x20);
    EXPECT_DONE(machine_.off());
}

} // namespace
