// The SAS board from outside: the controller starts up with SAS and SATA drives behind the SAS adapter, and a RAID 5
// volume on them returns what was written.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

namespace {

using testing::HasSubstr;

constexpr u64 DATA_BLOCKS = 0x4000;

class SasBoard : public test::VolumeMachineTest {
protected:
    explicit SasBoard(const sim::MachineOptions& options = {.board = sim::Board::Sas}) : VolumeMachineTest(options, 0)
    {
    }

    // The front-end of this board takes buffers of at most 32 pieces, so volumes are written in commands of 64 KiB.
    static constexpr u64 CHUNK = 128;

    void write_all(u8 unit, const test::Bytes& data)
    {
        for (u64 block = 0; block * SCSI_BLOCK_SIZE < data.size(); block += CHUNK)
            ASSERT_FALSE(write(unit, block, std::span(data).subspan(block * SCSI_BLOCK_SIZE, CHUNK * SCSI_BLOCK_SIZE)));
    }

    void expect_all(u8 unit, const test::Bytes& data)
    {
        test::Bytes back(data.size());
        for (u64 block = 0; block * SCSI_BLOCK_SIZE < data.size(); block += CHUNK)
            ASSERT_FALSE(read(unit, block, std::span(back).subspan(block * SCSI_BLOCK_SIZE, CHUNK * SCSI_BLOCK_SIZE)));
        EXPECT_TRUE(back == data) << "first difference at block "
                                  << test::first_difference(back, data).value_or(~u64{0});
    }

    void insert(const std::vector<u8>& bays, sim::DiskInterface front)
    {
        for (u8 bay : bays)
            machine_.insert(bay, "d" + std::to_string(bay),
                            {.blocks = DATA_BLOCKS + test::METADATA_BLOCKS, .interface = front});
    }
};

TEST_F(SasBoard, StartsUpWithSasAndSataDrives)
{
    insert({0, 2}, sim::DiskInterface::Sas);
    insert({1, 3}, sim::DiskInterface::Sata);
    ASSERT_DONE(machine_.on());
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("PAL Shim Init: completed"));
    EXPECT_THAT(serial, HasSubstr("Start Up Complete"));
    EXPECT_THAT(serial, HasSubstr("Total Discovered   SAS Devices =    2"));
    EXPECT_THAT(serial, HasSubstr("Total Discovered  SATA Devices =    2"));
    EXPECT_DONE(machine_.off());
}

TEST_F(SasBoard, Raid5BesideSataDrivesReturnsWhatWasWritten)
{
    // An array does not mix SAS and SATA drives; the SATA drives beside it are there all the same.
    const std::vector<u8> members = {0, 1, 2, 3};
    insert(members, sim::DiskInterface::Sas);
    insert({4, 5}, sim::DiskInterface::Sata);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .distribution = DIST_STRIPED, .members = members, .strip = 16}));
    EXPECT_EQ(state(0), "OK");
    ASSERT_EQ(volume_blocks(0), 3 * DATA_BLOCKS);
    const test::Bytes data = random_bytes(volume_blocks(0) * SCSI_BLOCK_SIZE);
    write_all(0, data);
    expect_all(0, data);
    EXPECT_DONE(machine_.off());
}

// An IOC that stops in FAULT is rebuilt by a diagnostic reset; the volume then serves as before, and no drive is
// failed.
TEST_F(SasBoard, IocFaultIsRecoveredByADiagnosticReset)
{
    const std::vector<u8> members = {0, 1, 2};
    insert(members, sim::DiskInterface::Sas);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .distribution = DIST_STRIPED, .members = members, .strip = 16}));
    const test::Bytes data = random_bytes(volume_blocks(0) * SCSI_BLOCK_SIZE);
    write_all(0, data);
    {
        const sim::KernelLock lock;
        machine_.sas().fault(0x2610);
    }
    expect_all(0, data);
    EXPECT_EQ(state(0), "OK");
    EXPECT_THAT(machine_.serial_output(), HasSubstr("PAL Shim: F/W Fault - Code 2610"));
    EXPECT_DONE(machine_.off());
}

// The SAS transport tells the adapter's own address as the initiator's, and the same address without its top byte as
// target 0's; a target past the sixteen it keeps has none.
TEST_F(SasBoard, TransportTellsTheAdaptersAddress)
{
    insert({0}, sim::DiskInterface::Sas);
    insert({1}, sim::DiskInterface::Sata);
    ASSERT_DONE(machine_.on());
    const u64 adapter = [&] {
        const sim::KernelLock lock;
        return machine_.sas().sas_address();
    }();
    ASSERT_NE(adapter, 0u);
    EXPECT_DONE(machine_.run([&] {
        Scsi_Host* host = machine_.kernel().scsi().host();
        ASSERT_NE(host, nullptr);
        ASSERT_NE(host->transportt, nullptr);
        const sas_function_template& functions = *host->transportt->functions;
        u64 initiator = 0;
        EXPECT_EQ(functions.get_initiator_sas_identifier(host, &initiator), 0x2002);
        EXPECT_EQ(initiator, adapter);
        scsi_target target{.host = host, .id = 0};
        u64 identifier = 0;
        EXPECT_EQ(functions.get_target_sas_identifier(&target, &identifier), 0x2002);
        EXPECT_EQ(identifier, adapter & 0x00FFFFFFFFFFFFFF);
        target.id = 16;
        EXPECT_EQ(functions.get_target_sas_identifier(&target, &identifier), -22);
    }));
    EXPECT_DONE(machine_.off());
}

// Without MSI-X the adapter's replies come on the line that every PCI function shares, in one queue: the controller
// starts up, serves a volume and recovers from a fault as with its vectors.
class SasBoardOnTheSharedLine : public SasBoard {
protected:
    SasBoardOnTheSharedLine() : SasBoard({.board = sim::Board::Sas, .sas_shared_line = true}) {}
};

TEST_F(SasBoardOnTheSharedLine, ServesAVolumeAndRecoversFromAFault)
{
    const std::vector<u8> members = {0, 1, 2};
    insert(members, sim::DiskInterface::Sas);
    insert({3}, sim::DiskInterface::Sata);
    ASSERT_DONE(machine_.on());
    EXPECT_THAT(machine_.log(), HasSubstr("MSIX not supported on this Dynamic Corvane controller, using IOAPIC"));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Total Discovered  SATA Devices =    1"));
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .distribution = DIST_STRIPED, .members = members, .strip = 16}));
    const test::Bytes data = random_bytes(volume_blocks(0) * SCSI_BLOCK_SIZE);
    write_all(0, data);
    {
        const sim::KernelLock lock;
        machine_.sas().fault(0x2611);
    }
    expect_all(0, data);
    EXPECT_EQ(state(0), "OK");
    EXPECT_THAT(machine_.serial_output(), HasSubstr("PAL Shim: F/W Fault - Code 2611"));
    EXPECT_DONE(machine_.off());
}

// The board's other variant is driven the same way.
class SasBoardVariant : public test::MachineTest {
protected:
    SasBoardVariant() : MachineTest({.board = sim::Board::Sas, .sas_subsystem = 0x0047}) {}
};

TEST_F(SasBoardVariant, StartsUpWithItsDrives)
{
    machine_.insert(5, "a", {.blocks = DATA_BLOCKS + test::METADATA_BLOCKS, .interface = sim::DiskInterface::Sas});
    machine_.insert(6, "b", {.blocks = DATA_BLOCKS + test::METADATA_BLOCKS, .interface = sim::DiskInterface::Sata});
    ASSERT_DONE(machine_.on());
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("Start Up Complete"));
    EXPECT_THAT(serial, HasSubstr("Total Discovered   SAS Devices =    1"));
    EXPECT_THAT(serial, HasSubstr("Total Discovered  SATA Devices =    1"));
    EXPECT_DONE(machine_.off());
}

} // namespace
