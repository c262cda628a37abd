// TAPE_INQ and RESET_DEVICE as a management program sees them: a device's identity block, built from what the device
// itself answers, and the refusals of devices that are not there.
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"
#include "wire/bmic.h"

namespace {

constexpr u32 REPLY_SIZE = 802;
constexpr u32 STANDARD_AT = 4;
constexpr u32 SERIAL_AT = 270;
constexpr u32 VENDOR_AT = 536;
constexpr u32 HEADER_SIZE = 10;

ciss_lun_address drive_address(u32 index)
{
    ciss_lun_address address{};
    address.device_low = static_cast<u8>(index + 256);
    address.device_high = static_cast<u8>(((index + 256) >> 8) & LUN_BUS_MASK);
    return address;
}

// A BMIC command of the controller about one device, whose index goes in the block's top byte.
std::vector<u8> bmic(bool out, u8 command, u32 device, u16 count)
{
    bmic_cdb cdb{};
    cdb.opcode = out ? SCSI_BMIC_DATA_OUT : SCSI_BMIC_DATA_IN;
    cdb.block = device << BMIC_DRIVE_SHIFT;
    cdb.command = command;
    cdb.count = count;
    const auto* bytes = reinterpret_cast<const u8*>(&cdb);
    return {bytes, bytes + sizeof(cdb)};
}

std::vector<u8> slice(const std::vector<u8>& bytes, size_t from, size_t size)
{
    return {bytes.begin() + from, bytes.begin() + from + size};
}

class DeviceCommands : public test::MachineTest {
protected:
    DeviceCommands()
    {
        machine_.insert(0, "a");
        machine_.insert(1, "b");
    }

    void manage(const std::function<void(sim::Management&)>& work)
    {
        ASSERT_DONE(machine_.run([&] {
            sim::Management management(machine_.kernel());
            work(management);
        }));
    }
};

TEST_F(DeviceCommands, TapeInquiryOfADiskHoldsWhatTheDiskAnswers)
{
    ASSERT_DONE(machine_.on());
    manage([](sim::Management& management) {
        const sim::PassthruAnswer standard =
            management.passthru({.address = drive_address(1), .cdb = {0x12, 0, 0, 0, 68, 0}, .data_in = 68});
        const sim::PassthruAnswer serial =
            management.passthru({.address = drive_address(1), .cdb = {0x12, 1, 0x80, 0, 44, 0}, .data_in = 44});
        // The drive's 36 bytes of standard data leave the rest of the 68 asked for.
        ASSERT_EQ(standard.command_status, CISS_DATA_UNDERRUN);
        EXPECT_EQ(standard.residual, 68u - 36u);
        ASSERT_EQ(serial.command_status, CISS_SUCCESS);

        const sim::PassthruAnswer answer =
            management.passthru({.cdb = bmic(false, BMIC_TAPE_INQ, 1, REPLY_SIZE), .data_in = REPLY_SIZE});
        ASSERT_EQ(answer.command_status, CISS_SUCCESS);
        ASSERT_EQ(answer.data.size(), REPLY_SIZE);
        const std::vector<u8>& reply = answer.data;
        EXPECT_EQ(slice(reply, 0, 4), (std::vector<u8>{3, 0, 0, 0}));
        EXPECT_EQ(slice(reply, STANDARD_AT, HEADER_SIZE), std::vector<u8>(HEADER_SIZE));
        EXPECT_EQ(slice(reply, STANDARD_AT + HEADER_SIZE, 68), standard.data);
        EXPECT_EQ(slice(reply, SERIAL_AT, HEADER_SIZE), std::vector<u8>(HEADER_SIZE));
        EXPECT_EQ(slice(reply, SERIAL_AT + HEADER_SIZE, 44), serial.data);

        // The drive does not know the maker's page: the failure is in the header, and the data are zeros.
        const std::vector<u8> vendor = slice(reply, VENDOR_AT, HEADER_SIZE + 36);
        EXPECT_NE(vendor[0], 0);    // iop_error
        EXPECT_EQ(vendor[1], 1);    // CHECK CONDITION, as the firmware holds it
        EXPECT_EQ(vendor[3], 0x05); // ILLEGAL REQUEST
        EXPECT_EQ(slice(vendor, HEADER_SIZE, 36), std::vector<u8>(36));
        EXPECT_EQ(slice(reply, STANDARD_AT + HEADER_SIZE + 68, SERIAL_AT - STANDARD_AT - HEADER_SIZE - 68),
                  std::vector<u8>(SERIAL_AT - STANDARD_AT - HEADER_SIZE - 68));
    });
    ASSERT_DONE(machine_.off());
}

TEST_F(DeviceCommands, DevicesThatAreNotThereAreRefused)
{
    ASSERT_DONE(machine_.on());
    manage([](sim::Management& management) {
        const sim::PassthruAnswer empty =
            management.passthru({.cdb = bmic(false, BMIC_TAPE_INQ, 3, REPLY_SIZE), .data_in = REPLY_SIZE});
        EXPECT_EQ(empty.command_status, CISS_TARGET_STATUS);
        EXPECT_EQ(empty.scsi_status, 2); // CHECK CONDITION
        ASSERT_GE(empty.sense.size(), 14U);
        EXPECT_EQ(empty.sense[2] & 0x0F, 0x05);
        EXPECT_EQ(empty.sense[12], 0x3A);

        const sim::PassthruAnswer beyond =
            management.passthru({.cdb = bmic(false, BMIC_TAPE_INQ, 32, REPLY_SIZE), .data_in = REPLY_SIZE});
        EXPECT_EQ(beyond.command_status, CISS_INVALID_COMMAND);

        for (u16 device : {u16{3}, u16{40}}) {
            const std::vector<u8> parameter = {0, u8(device), u8(device >> 8), 0};
            const sim::PassthruAnswer reset =
                management.passthru({.cdb = bmic(true, BMIC_RESET_DEVICE, 0, 4), .data_out = parameter});
            EXPECT_EQ(reset.command_status, CISS_INVALID_COMMAND) << device;
        }
    });
    ASSERT_DONE(machine_.off());
}

} // namespace
