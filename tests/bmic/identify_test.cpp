// What the controller says about itself and its drives, seen from outside: the host driver's bus scan gets through
// and the mid-layer reaches the controller's LUN; the management tools' identify commands answer for the drives in
// the bays.
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"

#include <gmock/gmock.h>

namespace {

using Bytes = std::vector<u8>;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

constexpr u8 BMIC_DATA_IN = 0x26;

// A BMIC read for a drive or box number `selector`, wanting `length` bytes.
sim::PassthruCommand bmic_read(u8 command, u16 length, u16 selector = 0)
{
    // The length goes into bytes 7 and 8 high byte first, but the selector is split into byte 2
    // (low) and byte 9 (high). A length of 1260 = 0x04EC gives 0x04, 0xEC.
    return {.cdb = {BMIC_DATA_IN, 0, static_cast<u8>(selector), 0, 0, 0, command, static_cast<u8>(length >> 8),
                    static_cast<u8>(length), static_cast<u8>(selector >> 8)},
            .data_in = length};
}

u32 le32(const Bytes& data, size_t offset)
{
    return data[offset] | data[offset + 1] << 8 | data[offset + 2] << 16 | static_cast<u32>(data[offset + 3]) << 24;
}

u16 le16(const Bytes& data, size_t offset)
{
    return static_cast<u16>(data[offset] | data[offset + 1] << 8);
}

class Identify : public test::MachineTest {
protected:
    // Sends the commands in order within one run of the machine, so answers[i] belongs to
    // commands[i]. The machine must already be on. A run that does not finish is reported but does
    // not stop the test, so callers check the number of answers before indexing them.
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

TEST_F(Identify, TheBusScanFindsTheControllerAndItsLunAnswersThroughTheMidLayer)
{
    machine_.insert(0, "a");
    ASSERT_DONE(machine_.on());
    EXPECT_THAT(machine_.log(), Not(HasSubstr("sense subsystem info failed")));

    // Declared outside the lambda so they can be checked after the run. A failed ASSERT inside the
    // lambda leaves only the lambda, and the check for an empty list below then keeps front() from
    // being called on it.
    std::vector<sim::ScsiAddress> addresses;
    // Starts as a failure, so a request that was never executed cannot pass for one that ended
    // with 0.
    u32 result = ~0u;
    Bytes inquiry;
    EXPECT_DONE(machine_.run([&] {
        sim::ScsiHost* host = machine_.kernel().scsi().host();
        ASSERT_NE(host, nullptr);
        addresses = host->addresses();
        sim::HostBuffer buffer(36);
        sim::ScsiRequest request;
        request.buffer = &buffer;
        request.direction = DMA_FROM_DEVICE;
        request.address = {.channel = 0, .id = 0, .lun = 0};
        // A standard INQUIRY with an allocation length of 36, the size of the buffer.
        request.set_cdb(Bytes{0x12, 0, 0, 0, 36, 0});
        host->execute(request);
        result = request.result;
        inquiry = buffer.contents();
    }));
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(addresses.front(), (sim::ScsiAddress{.channel = 0, .id = 0, .lun = 0}));
    EXPECT_EQ(result, 0u);
    ASSERT_EQ(inquiry.size(), 36u);
    EXPECT_EQ(inquiry[0], 0x0C); // a storage array controller
    EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.begin() + 16), "QX      ");
    EXPECT_DONE(machine_.off());
}

TEST_F(Identify, TheControllerListsTheDrivesInItsBaysAndItsOwnIdentity)
{
    machine_.insert(0, "a");
    machine_.insert(4, "b");
    ASSERT_DONE(machine_.on());
    // Each length asked for is the full length of that reply, which the controller and subsystem
    // replies also state themselves, at bytes 196 and 704.
    const std::vector<sim::PassthruAnswer> answers =
        ask({bmic_read(0x11, 306), bmic_read(0x66, 1260), bmic_read(0x14, 1088)});
    ASSERT_EQ(answers.size(), 3u);
    for (const sim::PassthruAnswer& answer : answers) {
        ASSERT_EQ(answer.error, 0);
        EXPECT_EQ(answer.command_status, CISS_SUCCESS);
    }

    const Bytes& controller = answers[0].data;
    ASSERT_EQ(controller.size(), 306u);
    EXPECT_EQ(controller[0], 0); // no volume
    EXPECT_EQ(std::string(controller.begin() + 5, controller.begin() + 9), "4.50");
    EXPECT_EQ(le16(controller, 54), 0x0011); // drives 0 and 4
    // The upper half of the drive map, for drives 16 to 31.
    EXPECT_EQ(le16(controller, 56), 0);
    EXPECT_EQ(le16(controller, 290), 0x0011); // and the extended copy
    EXPECT_EQ(controller[145], 0xE8);
    EXPECT_EQ(std::string(controller.begin() + 148, controller.begin() + 152), "0202");
    EXPECT_EQ(le32(controller, 196), 306u);
    // The offset of the extended drive map read at byte 290 above.
    EXPECT_EQ(le32(controller, 240), 290u);
    EXPECT_EQ(controller[255], ' ');
    // Each drive has one path: no multipath bits; no lockup recorded, so only the reported bit.
    EXPECT_EQ(le32(controller, 184) & 0x1CC, 0x004u);

    const Bytes& subsystem = answers[1].data;
    ASSERT_EQ(subsystem.size(), 1260u);
    EXPECT_EQ(le32(subsystem, 704), 1260u);

    EXPECT_THAT(answers[2].data, ElementsAreArray(Bytes(1088, 0)));
    EXPECT_DONE(machine_.off());
}

TEST_F(Identify, ADriveIsIdentifiedByItsNumberAndAnEmptyBayOrABadNumberIsRefused)
{
    machine_.insert(0, "a");
    ASSERT_DONE(machine_.on());
    // One drive that is there, one empty bay, one number past the end of the table, and a command
    // that asks for no data.
    const std::vector<sim::PassthruAnswer> answers =
        ask({bmic_read(0x15, 2048, 0), bmic_read(0x15, 2048, 2), bmic_read(0x15, 2048, 32), bmic_read(0x1C, 0)});
    ASSERT_EQ(answers.size(), 4u);
    for (const sim::PassthruAnswer& answer : answers)
        ASSERT_EQ(answer.error, 0);

    const sim::PassthruAnswer& present = answers[0];
    EXPECT_EQ(present.command_status, CISS_SUCCESS);
    ASSERT_EQ(present.data.size(), 2048u);
    const Bytes& drive = present.data;
    EXPECT_EQ(drive[0], 0);
    EXPECT_EQ(drive[1], 0);
    EXPECT_EQ(le16(drive, 2), 512);
    // The blocks kept at the drive's end for metadata, not its capacity.
    EXPECT_EQ(le32(drive, 8), 65536u);
    EXPECT_EQ(drive[103] & 0x03, 0x01); // present, a disk
    EXPECT_EQ(drive[107] & 0x10, 0x10);
    EXPECT_EQ(drive[115], 1); // in no box: bay = drive number + 1
    EXPECT_EQ(drive[114], 0);
    EXPECT_EQ(drive[120], 1); // SATA
    EXPECT_EQ(drive[1862], 0x80);

    // An empty bay answers, but as not present, and with no temperature.
    const sim::PassthruAnswer& absent = answers[1];
    // The handler itself reports an absent drive as recovered, not as good, but the host still
    // sees success. A tool has to look at byte 103 to tell an empty bay from a drive.
    EXPECT_EQ(absent.command_status, CISS_SUCCESS);
    ASSERT_EQ(absent.data.size(), 2048u);
    EXPECT_EQ(absent.data[0], 0);
    EXPECT_EQ(absent.data[1], 2);
    EXPECT_EQ(absent.data[103], 0);
    EXPECT_EQ(absent.data[1792], 0xFF);
    EXPECT_EQ(absent.data[1862], 0);

    // There is no drive 32.
    EXPECT_NE(answers[2].command_status, CISS_SUCCESS);
    // The refused command copies nothing, so the answer has its full length but holds only zeros.
    // Unlike for the empty bay, not even the drive number is filled in.
    EXPECT_THAT(answers[2].data, ElementsAreArray(Bytes(2048, 0)));

    EXPECT_EQ(answers[3].command_status, CISS_SUCCESS);
    EXPECT_DONE(machine_.off());
}

} // namespace
