// The SAS board from outside: the controller starts up with SAS and SATA drives behind the SAS adapter, and a RAID 5
// volume on them returns what was written.
#include "build_settings.h"
#include "sim/machine/management.h"
#include "tests/support/volume_machine.h"
#include "wire/bmic.h"
#include "wire/mpi.h"

#include <gmock/gmock.h>

#include <cstring>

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

// The adapter pass-through takes a host buffer of many pieces: the message is read across them, its reply goes back
// over it across them, and what the adapter sends lands in the pieces behind the reply.
TEST_F(SasBoard, TheAdapterPassThroughTakesABufferOfManyPieces)
{
    insert({0}, sim::DiskInterface::Sas);
    ASSERT_DONE(machine_.on());
    constexpr u32 SIZE = 512;
    constexpr u32 PIECE = 64;
    constexpr u32 OFFSET = 40;       // the message begins in the first piece; its reply runs on into the second
    constexpr u32 REPLY_FRAME = 128; // the adapter's, which the data follow
    auto pass = [&](sim::Management& tools, std::span<const u8> message, u32 data_length) {
        std::vector<u8> buffer(SIZE, 0xEE);
        const u32 header[2] = {static_cast<u32>(message.size() / 4) << 16, data_length}; // data from the adapter
        std::memcpy(&buffer[OFFSET], header, sizeof(header));
        std::memcpy(&buffer[OFFSET + 8], message.data(), message.size());
        const std::vector<u8> cdb = {SCSI_BMIC_DATA_IN, 0, 0, 0, 0, OFFSET, BMIC_PAL_PASS_THRU, 0, 0, SIZE >> 8,
                                     SIZE & 0xFF,       0, 1, 0, 0, 0};
        const sim::PassthruAnswer answer = tools.big_passthru(
            {.cdb = cdb, .data_out = buffer, .data_in = SIZE, .direction = CISS_DIRECTION_BOTH}, PIECE);
        EXPECT_EQ(answer.error, 0);
        EXPECT_EQ(answer.command_status, CISS_SUCCESS);
        EXPECT_EQ(answer.data.size(), SIZE);
        return answer.data;
    };
    with_tools([&](sim::Management& tools) {
        u8 facts[12] = {};
        facts[3] = 0x03; // IOC_FACTS
        const std::vector<u8> answer = pass(tools, facts, 0);
        ASSERT_EQ(answer.size(), SIZE);
        mpi_ioc_facts_reply reply{};
        std::memcpy(&reply, &answer[OFFSET], sizeof(reply));
        EXPECT_EQ(reply.function, 0x03);
        EXPECT_EQ(reply.msg_length, 16);
        EXPECT_EQ(reply.request_credit, 600) << "read from the second piece";

        mpi_config_request config{};
        config.function = 0x04;
        config.action = 0; // the header
        config.header.page_type = 0x01;
        const std::vector<u8> header_answer = pass(tools, std::span(reinterpret_cast<const u8*>(&config), 32), 0);
        ASSERT_EQ(header_answer.size(), SIZE);
        mpi_config_reply header{};
        std::memcpy(&header, &header_answer[OFFSET], sizeof(header));
        EXPECT_EQ(header.ioc_status, 0);
        ASSERT_EQ(header.header.page_length * 4u, sizeof(mpi_ioc_page0));

        config.action = 1; // read the current page
        config.header = header.header;
        const std::vector<u8> page_answer =
            pass(tools, std::span(reinterpret_cast<const u8*>(&config), 32), sizeof(mpi_ioc_page0));
        ASSERT_EQ(page_answer.size(), SIZE);
        mpi_ioc_page0 page{};
        std::memcpy(&page, &page_answer[OFFSET + REPLY_FRAME], sizeof(page)); // across the third and fourth pieces
        EXPECT_EQ(page.vendor_id, BUILD_PCI_VENDOR_ID);
        EXPECT_EQ(page.subsystem_id, 0x0045);
        EXPECT_EQ(page_answer[OFFSET + REPLY_FRAME + sizeof(page)], 0xEE) << "nothing beyond the page";

        // A diagnostic-buffer query whose result and version straddle the first two pieces: no such buffer.
        constexpr u32 AT = PIECE - 4;
        std::vector<u8> query(SIZE, 0);
        query[AT] = 3;                         // query
        std::memset(&query[AT + 64], 0x5A, 4); // a unique id never registered
        const std::vector<u8> cdb = {SCSI_BMIC_DATA_IN, 0, 0, 0, 0, AT, BMIC_PAL_PASS_THRU, 0, 0, SIZE >> 8,
                                     SIZE & 0xFF,       0, 2, 0, 0, 0};
        const sim::PassthruAnswer answer_of_query = tools.big_passthru(
            {.cdb = cdb, .data_out = query, .data_in = SIZE, .direction = CISS_DIRECTION_BOTH}, PIECE);
        EXPECT_EQ(answer_of_query.command_status, CISS_TARGET_STATUS) << "a refusal is no success";
        ASSERT_EQ(answer_of_query.data.size(), SIZE);
        EXPECT_EQ(answer_of_query.data[AT], 22) << "not found, in its errno form";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&answer_of_query.data[AT + 4])), "1.0");
    });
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
