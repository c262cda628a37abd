// The SCSI target as the command table runs it: what the controller's LUN and the volumes answer, byte by byte, and
// how they refuse. Expected bytes are written out from the command set, not taken from the code.
#include "ciss/config_table.h"
#include "core/completion.h"
#include "core/drive_params.h"
#include "core/stripe_lock.h"
#include "hal_norvik/hal.h"
#include "hw/board.h"
#include "hw/nvram.h"
#include "pal/manager.h"
#include "raid/raid_api.h"
#include "resource/listbuff.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "ris/ris.h"
#include "scsi/command_table.h"
#include "tests/support/inside/firmware_fixture.h"
#include "util/version.h"

#include <gmock/gmock.h>

#include <cstring>
#include <memory>

namespace {

using Bytes = std::vector<u8>;
using testing::ElementsAreArray;

// Fill value of the reply buffer before a command runs. Tests compare one byte more than the
// expected answer, so a handler that writes past its length turns this byte into something else
// and fails.
constexpr u8 UNTOUCHED = 0xEE;
// The whole buffer is offered to each command. List commands that give an allocation length of
// 0x1000 ask for exactly this much, so their expected residual is written as 4096 minus the bytes
// sent.
constexpr u32 BUFFER_SIZE = 4096;

// Both tables are static and SetUp points the firmware's globals at them, so a test describes a
// drive by filling the same index in each.
drive_parameters drives[MAX_DRIVES];
PALDeviceInfo devices[MAX_DRIVES];

// One command from the host to a LUN, and what came back.
struct command {
    // May be shorter than the request's own field. run copies at most that field's size and leaves
    // the remaining bytes as the allocation gave them.
    Bytes cdb;
    bool to_controller = false;
    u8 unit = 0;
    Bytes data_out; // for a command that sends data

    // Holds 0xFF until run copies the request's status here.
    u8 status = 0xFF;
    // Parent of the request, where the tests look for the error information. It keeps the result
    // of the last run, so a command that is sent twice needs it cleared in between.
    listbuff envelope = {};
    // Serves both directions: data_out is laid over its start before the handler runs, and the
    // handler's answer lands in the same bytes.
    Bytes reply = Bytes(BUFFER_SIZE, UNTOUCHED);

    const ciss_error_info& info() const { return envelope.error_info; }
    // What the reply holds up to the first byte that was not written.
    Bytes written(u32 length) const { return Bytes(reply.begin(), reply.begin() + length); }
    // Sense key, additional sense code and qualifier, which fixed-format sense keeps at bytes 2,
    // 12 and 13. Expected values such as {5, 0x24, 0} are in that order.
    Bytes sense() const { return Bytes{info().SenseInfo[2], info().SenseInfo[12], info().SenseInfo[13]}; }
};

// Runs the command's handler from the table, as the dispatcher does for a host command.
command& run(command& sent)
{
    // The request lives only inside this function. Everything a test wants to see must be in the
    // command, or be copied there, before the request is freed.
    logical_request& request = alloc_logical_request();
    request.parent = &sent.envelope;
    request.unit = sent.to_controller ? CONTROLLER_UNIT : sent.unit;
    request.request_type = REQ_HOST_COMMAND | (sent.to_controller ? REQ_CONTROLLER_SCSI : REQ_UNIT_COMMAND);
    request.command = BMIC_SCSI_OP;
    std::memcpy(request.cdb, sent.cdb.data(), std::min<size_t>(sent.cdb.size(), sizeof(request.cdb)));
    // Without data to send, the buffer keeps its fill value, which is what lets refusals be
    // checked for having written nothing.
    if (!sent.data_out.empty())
        std::memcpy(sent.reply.data(), sent.data_out.data(), sent.data_out.size());
    // One element spans the full buffer whatever the CDB allows, so cutting an answer to its
    // allocation length is left to the handler, and the tests can see whether it did.
    request.sg_count = 1;
    request.sg[0].address = reinterpret_cast<uintptr_t>(sent.reply.data());
    request.sg[0].length = BUFFER_SIZE;

    // The return value says only that the handler has finished. A refused command also returns
    // COMMAND_COMPLETE; good or bad is told by the request's status and the parent's error
    // information.
    EXPECT_EQ(execute_scsi_request(request), COMMAND_COMPLETE);
    sent.status = request.status;
    free_logical_request(request);
    return sent;
}

// Builds the command and returns it by value. That works because the request that pointed into its
// envelope and reply is already freed when run comes back.
command run(Bytes cdb, bool to_controller, u8 unit = 0)
{
    command sent;
    sent.cdb = std::move(cdb);
    sent.to_controller = to_controller;
    sent.unit = unit;
    run(sent);
    return sent;
}

command ask_controller(Bytes cdb)
{
    return run(std::move(cdb), true);
}

command ask_volume(u8 unit, Bytes cdb)
{
    return run(std::move(cdb), false, unit);
}

// The length is explicit so that zero bytes can be part of the text: "the label\0" with length 10
// includes its terminator, where a plain string conversion would stop at 9.
Bytes text(const char* characters, size_t length)
{
    return Bytes(characters, characters + length);
}

// Takes the left side by value, so a chain of pieces builds up one expected answer and leaves
// named parts such as `expected` unchanged for later use.
Bytes operator+(Bytes left, const Bytes& right)
{
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// `underrun` is the number of bytes asked for but not sent. An inquiry that allows 255 bytes and
// gets 56 expects 199, with CISS_DATA_UNDERRUN, while the request itself still counts as good.
// Zero expects plain success.
void expect_good(const command& answer, u32 underrun = 0)
{
    EXPECT_EQ(answer.status, REQUEST_GOOD);
    EXPECT_EQ(answer.info().ScsiStatus, 0);
    EXPECT_EQ(answer.info().CommandStatus, underrun != 0 ? CISS_DATA_UNDERRUN : CISS_SUCCESS);
    EXPECT_EQ(answer.info().ResidualCnt, underrun);
}

// A check condition in the firmware's form of the status byte, with fixed-format sense.
void expect_check_condition(const command& answer, u8 status, const Bytes& key_asc_ascq)
{
    // The firmware's own status differs by cause: in these tests REQUEST_INVALID goes with
    // commands refused before any data moved, REQUEST_FAILED with reads or comparisons that went
    // wrong.
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.info().CommandStatus, CISS_TARGET_STATUS);
    EXPECT_EQ(answer.info().ScsiStatus, IOP_STATUS_CHECK_CONDITION);
    // Eight bytes up to and including the additional length, plus the 10 that byte 7 announces,
    // make 18. Response code 0x70 marks a current error in fixed format.
    EXPECT_EQ(answer.info().SenseLen, 18);
    EXPECT_EQ(answer.info().SenseInfo[0], 0x70);
    EXPECT_EQ(answer.info().SenseInfo[7], 10);
    EXPECT_EQ(answer.sense(), key_asc_ascq);
}

// Gives each test a controller with fixed names, empty drive slots and no configuration. Units
// appear only when a test calls add_unit, which is how the cases without configuration are
// reached.
class Target : public test::FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        // Must come before the first command, since run allocates a logical request.
        in_kernel([] {
            test::start_memory_pools();
            stripe_lock_init();
        });
        drive_params = drives;
        PALMGR.devices = devices;
        // In SCSI a first inquiry byte of zero describes a connected disk, so empty slots need an
        // explicit mark. Tests then overwrite the mark for the few drives they use.
        for (drive_parameters& drive : drives)
            drive.inquiry_data[0] = INQUIRY_NO_DEVICE;
        // Copied without a terminator: 8 and 16 characters are the exact widths of the vendor and
        // product fields in a standard inquiry.
        std::memcpy(board_info.vendor_id, "VENDORID", 8);
        std::memcpy(board_info.product_id, "Product Name 16c", 16);
        // Cleared first because the bytes behind the short serial number are visible: the
        // identification page is expected to hold "SN12" followed by twelve zeros.
        std::memset(board_serial_number, 0, sizeof(board_serial_number));
        std::strcpy(board_serial_number, "SN12");
        std::strcpy(fw_version_string, "4.50");
        asic_version = 2;
    }

    void TearDown() override
    {
        // The image belongs to the fixture and dies with it, so the global pointer is dropped
        // first.
        global_ris = nullptr;
        FirmwareTest::TearDown();
    }

    // A configuration with units in use, each of `blocks` blocks, in state OK.
    unit_config& add_unit(u8 unit, u64 blocks = 1000)
    {
        // The image is made on the first call only, so several units share one configuration. Its
        // records are marked unused before any is filled, leaving just the added units in
        // existence.
        if (!image_) {
            image_ = std::make_unique<ris_image>();
            for (logical_unit& record : image_->array_config.units)
                record.current.volume_state = VOLUME_UNUSED;
            global_ris = image_.get();
        }
        unit_config& layout = current_layout(unit);
        layout.volume_state = VOLUME_OK;
        layout.logical_blocks = blocks;
        // Gives each unit its own run of bytes: unit 0 has 0x01 to 0x10, unit 3 has 0x31 to 0x40.
        // An answer that carries the wrong unit's identifier therefore shows up at once.
        for (u8 i = 0; i < UNIT_ID_SIZE; i++)
            layout.unique_ID[i] = static_cast<u8>(0x10 * unit + i + 1);
        // Counts calls, not distinct units, so add a given unit only once per test.
        global_ris->array_config.units_in_use++;
        return layout;
    }

    // Owns the configuration; global_ris merely points to it.
    std::unique_ptr<ris_image> image_;
};

// The TEST_P bodies run only through this instantiation, once for each schedule it supplies.
INSTANTIATE_ON_EVERY_SCHEDULE(Target);

// ---- The controller's LUN ----

TEST_P(Target, ControllerAnswersItsStandardInquiryWithTheBoardsNames)
{
    in_kernel([] {
        // 8 header bytes, 28 of names and version, 2 and 18 more make 56. The fifth byte, 0x33, is
        // the additional length: 51 bytes follow it, and 5 + 51 = 56.
        const Bytes expected = Bytes{0x0C, 0, 5, 0x12, 0x33, 0, 0x10, 0x02} + text("VENDORIDProduct Name 16c4.50", 28) +
                               Bytes{'C', 0} + Bytes(18, 0);
        command answer = ask_controller({0x12, 0, 0, 0, 255, 0});
        expect_good(answer, 255 - 56);
        EXPECT_THAT(answer.written(57), ElementsAreArray(expected + Bytes{UNTOUCHED}));

        // A short allocation is cut, and is no underrun.
        answer = ask_controller({0x12, 0, 0, 0, 36, 0});
        expect_good(answer);
        EXPECT_THAT(answer.written(37),
                    ElementsAreArray(Bytes(expected.begin(), expected.begin() + 36) + Bytes{UNTOUCHED}));

        // A global switch that changes the version byte of the answer from 5 to 2. It is put back
        // at once so that later inquiries see the usual value.
        AlphaHost = true;
        EXPECT_EQ(ask_controller({0x12, 0, 0, 0, 56, 0}).reply[2], 2);
        AlphaHost = false;
    });
}

TEST_P(Target, ControllerAnswersItsThreePagesOfProductData)
{
    in_kernel([] {
        // Byte 1 set to 1 asks for a page of product data, byte 2 names it. Page 0 is a 4-byte
        // header and the three page codes, 7 bytes in all.
        command answer = ask_controller({0x12, 1, 0x00, 0, 255, 0});
        expect_good(answer, 255 - 7);
        EXPECT_THAT(answer.written(8), ElementsAreArray(Bytes{0x0C, 0x00, 0, 3, 0x00, 0x80, 0x83, UNTOUCHED}));

        answer = ask_controller({0x12, 1, 0x80, 0, 20, 0});
        expect_good(answer);
        // The serial number is padded with blanks to 16 characters here, but with zeros in the
        // identification page below.
        EXPECT_THAT(answer.written(20), ElementsAreArray(Bytes{0x0C, 0x80, 0, 16} + text("SN12            ", 16)));

        answer = ask_controller({0x12, 1, 0x83, 0, 32, 0});
        expect_good(answer);
        // Two descriptors follow the 4-byte header: 4 + 16 bytes with the serial number and 4 + 4
        // bytes ending in the unit number, zero for the controller. Together they are the 28 in
        // the length byte.
        const Bytes identification = Bytes{0, 0x83, 0, 28, 0x02, 0x00, 0, 16} + text("SN12", 4) + Bytes(12, 0) +
                                     Bytes{0x01, 0x00, 0, 4, 0, 0, 0, 0};
        EXPECT_THAT(answer.written(32), ElementsAreArray(identification));
    });
}

TEST_P(Target, ControllerRefusesOtherPagesNamingTheFieldAndCommandsThatOnlyVolumesServe)
{
    in_kernel([] {
        // Two different mistakes with the same refusal: a page code given without the bit that
        // asks for product data, and the bit given with a page the controller does not have.
        for (const Bytes& cdb : {Bytes{0x12, 0, 0x80, 0, 255, 0}, Bytes{0x12, 1, 0xB0, 0, 255, 0}}) {
            const command answer = ask_controller(cdb);
            expect_check_condition(answer, REQUEST_INVALID, {5, 0x24, 0});
            EXPECT_EQ(answer.info().MoreInfo.invalid.size, 1);
            EXPECT_EQ(answer.info().MoreInfo.invalid.offset, 26);
            // The page code sits in byte 2 of both commands, so the value reported back must be
            // that byte.
            EXPECT_EQ(answer.info().MoreInfo.invalid.value, cdb[2]);
            EXPECT_EQ(answer.reply[0], UNTOUCHED);
        }
        // The controller refuses these by operation code (0x20), not by field (0x24), so their
        // remaining bytes play no part in the result.
        const Bytes volume_only[] = {
            {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},           // READ CAPACITY(10)
            {0x1A, 0, 0x3F, 0, 255, 0},                  // MODE SENSE(6)
            {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0},           // SYNCHRONIZE CACHE(10)
            {0x16, 0, 0, 0, 0, 0},                       // RESERVE
            {0x2F, 0, 0, 0, 0, 0, 0, 0, 1, 0},           // VERIFY(10)
            {0xA3, 0x05, 0, 0, 0, 0, 0, 0, 0, 72, 0, 0}, // MAINTENANCE IN
        };
        for (const Bytes& cdb : volume_only) {
            const command answer = ask_controller(cdb);
            expect_check_condition(answer, REQUEST_INVALID, {5, 0x20, 0});
            EXPECT_EQ(answer.reply[0], UNTOUCHED) << std::hex << int{cdb[0]};
        }
        expect_good(ask_controller({0x00, 0, 0, 0, 0, 0})); // always ready
    });
}

TEST_P(Target, ControllerStartIsLoggedAndCompletes)
{
    in_kernel([] { expect_good(ask_controller({0x1B, 0, 0, 0, 1, 0})); });
    // Read after in_kernel has returned, when the command that writes the message has finished.
    EXPECT_TRUE(logged("Start-Unit cmd rcvd for controller LUN"));
}

// ---- Lists of LUNs ----

TEST_P(Target, ReportLunsWithoutConfigurationIsAnEmptyList)
{
    in_kernel([] {
        // No unit was added, so there is no configuration. The answer is the 8-byte header with a
        // list length of zero, which leaves 8 of the 16 allowed bytes unused.
        command answer = ask_controller({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0});
        expect_good(answer, 8);
        EXPECT_THAT(answer.written(9), ElementsAreArray(Bytes{0, 0, 0, 0, 0, 0, 0, 0, UNTOUCHED}));
    });
}

TEST_P(Target, ReportLunsListsBootVolumesFirstAndLeavesOutHiddenOnes)
{
    add_unit(0);
    add_unit(3);
    add_unit(5).bios_flags = BIOS_HIDDEN;
    in_kernel([] {
        // Bytes 6 to 9 hold the allocation length, here 0x1000. Two visible units give 8 + 2 * 8 =
        // 24 bytes; unit 5 is hidden and adds neither an entry nor to the length.
        command answer = ask_volume(0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0});
        expect_good(answer, 4096 - 24);
        EXPECT_THAT(answer.written(25),
                    ElementsAreArray(Bytes{0, 0, 0, 16, 0, 0, 0, 0} + Bytes{0, 0, 0, 0x40, 0, 0, 0, 0} +
                                     Bytes{3, 0, 0, 0x40, 0, 0, 0, 0} + Bytes{UNTOUCHED}));

        // Unit 3 boots; the list names it first and carries the identifiers.
        std::memcpy(local_nvram_contents.primary_boot_unit_id, current_layout(3).unique_ID, UNIT_ID_SIZE);
        // With flag 1 an entry grows from 8 to 24 bytes, the LUN followed by the 16-byte
        // identifier. 8 + 2 * 24 = 56 is exactly the allocation, so no underrun is expected.
        answer = ask_controller({0xC2, 1, 0, 0, 0, 0, 0, 0, 0, 56, 0, 0, 0, 0, 0, 0});
        expect_good(answer);
        const Bytes three =
            Bytes{3, 0, 0, 0x40, 0, 0, 0, 0} + Bytes(current_layout(3).unique_ID, current_layout(3).unique_ID + 16);
        const Bytes zero =
            Bytes{0, 0, 0, 0x40, 0, 0, 0, 0} + Bytes(current_layout(0).unique_ID, current_layout(0).unique_ID + 16);
        EXPECT_THAT(answer.written(56), ElementsAreArray(Bytes{0, 0, 0, 48, 1, 0, 0, 0} + three + zero));

        // Unknown flags are dropped but the one handed back; so are the identifiers then.
        answer = ask_controller({0xC2, 0x31, 0, 0, 0, 0, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0});
        // Of 0x31 only 0x10 comes back in byte 4. The list length is 16 again, two entries of 8
        // bytes, and unit 3 still leads because it is still the boot unit.
        EXPECT_THAT(answer.written(10), ElementsAreArray(Bytes{0, 0, 0, 16, 0x10, 0, 0, 0, 3, 0}));
        // The NVRAM contents are global, so the boot unit is removed again for the tests that
        // follow.
        std::memset(local_nvram_contents.primary_boot_unit_id, 0, UNIT_ID_SIZE);
    });
}

TEST_P(Target, ReportPhysicalLunsMasksDrivesAndShowsAnEnclosureOnTheController)
{
    for (u8 device : {0, 4}) {
        drives[device].drive_present = true;
        drives[device].inquiry_data[0] = TYPE_DISK;
        devices[device].present = true;
        devices[device].DevType = DEV_SATA;
        devices[device].PathsPresent = 0x1;
        // The device number is in the low byte of both the address and the handle, so an entry
        // built from the wrong drive is recognisable.
        devices[device].Path[0].sas_address = 0x5000C50000000000 + device;
        devices[device].Path[0].handle = 0x1234'0000'00AB'CD00 + device;
        devices[device].Path[0].hops = 1;
    }
    // Present like a real drive, but its type keeps it out of the list. The expected answers below
    // have no entry with number 2.
    drives[2].drive_present = true;
    drives[2].inquiry_data[0] = TYPE_ARRAY_CONTROLLER; // never a LUN
    drives[28].non_disk_device_present = true;
    drives[28].inquiry_data[0] = TYPE_ENCLOSURE;
    devices[28].present = true;
    devices[28].DevType = DEV_SES;
    devices[28].PathsPresent = 0x1;
    devices[28].Path[0].hops = 1;
    devices[28].Path[0].sas_address = 0x5000C5000000001C;
    drives[29].non_disk_device_present = true; // the backplane's SGPIO device, only in the longer formats
    devices[29].present = true;
    devices[29].DevType = DEV_SGPIO;
    // Global as well; the test sets it back after its last command.
    unmask_on_chip_sep = true;

    in_kernel([] {
        command answer = ask_controller({0xC3, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0});
        // Three entries of 8 bytes after the header: drives 0 and 4 and the enclosure at 28. The
        // drives carry 0xC0 in their fourth byte and the enclosure 0.
        expect_good(answer, 4096 - 32);
        EXPECT_THAT(answer.written(33),
                    ElementsAreArray(Bytes{0, 0, 0, 24, 0, 0, 0, 0} + Bytes{0, 0, 0, 0xC0, 0, 0, 0, 1} +
                                     Bytes{0, 0, 0, 0xC0, 0, 0, 4, 1} + Bytes{0, 0, 0, 0x00, 0, 0, 28, 1} +
                                     Bytes{UNTOUCHED}));

        answer = ask_controller({0xC3, 2, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0});
        // Format 2 has 24-byte entries, and the SGPIO device now counts too: 8 + 4 * 24 = 104
        // bytes sent, with 96 as the list length.
        expect_good(answer, 4096 - 8 - 4 * 24);
        // Second entry, so it starts at 8 + 24 = 32. Its last four bytes are the low half of the
        // path's handle: 0x00ABCD00 + 4.
        const Bytes drive_4 = Bytes{0, 0, 0, 0xC0, 0, 0, 4, 1} + Bytes{0x50, 0, 0xC5, 0, 0, 0, 0, 4} +
                              Bytes{DEV_SATA, 0x02 | 0x04, 0, 0x1} + Bytes{0x00, 0xAB, 0xCD, 0x04};
        // Fourth entry, at 8 + 3 * 24 = 80. No path was set up for this device, and its address is
        // expected as zeros.
        const Bytes sgpio = Bytes{0, 0, 0, 0xC0, 0, 0, 29, 1} + Bytes(8, 0) + Bytes{DEV_SGPIO, 0x03} + Bytes(6, 0);
        EXPECT_THAT(Bytes(answer.reply.begin(), answer.reply.begin() + 8),
                    ElementsAreArray(Bytes{0, 0, 0, 96, 2, 0, 0, 0}));
        EXPECT_THAT(Bytes(answer.reply.begin() + 32, answer.reply.begin() + 56), ElementsAreArray(drive_4));
        EXPECT_THAT(Bytes(answer.reply.begin() + 80, answer.reply.begin() + 104), ElementsAreArray(sgpio));

        answer = ask_controller({0xC3, 3, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0});
        // Checked by hand because the command status is CISS_INVALID_COMMAND here, where
        // expect_check_condition demands CISS_TARGET_STATUS.
        EXPECT_EQ(answer.info().CommandStatus, CISS_INVALID_COMMAND);
        EXPECT_EQ(answer.sense(), (Bytes{5, 0x24, 0}));
        EXPECT_EQ(answer.reply[0], UNTOUCHED);
    });
    unmask_on_chip_sep = false;
}

TEST_P(Target, ReportPhysicalLunsShowsAnUnconfiguredDriveOnEachPathWhenDrivesAreHandedToTheHost)
{
    local_nvram_contents.nvram_flags = NVRAM_FLAG_UNMASK_DRIVES;
    drives[0].drive_present = true;
    drives[0].inquiry_data[0] = TYPE_DISK;
    // Two LUNs behind one drive, reached over paths 0 and 2. The first LUN is listed once per path
    // and the second only once, so this drive accounts for three entries.
    drives[0].lun_cnt = 2;
    devices[0].present = true;
    devices[0].DevType = DEV_SAS;
    devices[0].PathsPresent = 0b0101;
    devices[0].active_path = 2;
    devices[0].Path[0].sas_address = 0x5000C500000000A0;
    devices[0].Path[2].sas_address = 0x5000C500000000A2;
    // Seen by the adapter, though not brought up; and one that can take no more commands.
    for (u8 device : {1, 3}) {
        drives[device].inquiry_data[0] = TYPE_DISK;
        devices[device].present = true;
        devices[device].DevType = DEV_SATA;
    }
    // Has a disk's inquiry data and is present like drive 1, but this state keeps it out: no
    // expected entry carries the number 3.
    devices[3].DevState = DEV_STATE_GONE;

    in_kernel([] {
        command answer = ask_controller({0xC3, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0});
        // In the entries of drive 0, byte 4 is the LUN behind the drive and byte 5 is 0x80 plus
        // the path, so 0x82 is path 2. Byte 6 is the drive number. Here path 0 comes before path
        // 2.
        EXPECT_THAT(answer.written(40),
                    ElementsAreArray(Bytes{0, 0, 0, 32, 0, 0, 0, 0} + Bytes{0, 0, 0, 0, 0, 0x80, 0, 1} +
                                     Bytes{0, 0, 0, 0, 0, 0x82, 0, 1} + Bytes{0, 0, 0, 0, 1, 0x80, 0, 1} +
                                     Bytes{0, 0, 0, 0, 0, 0, 1, 1}));

        // The active path comes first, and each entry carries its own path's address.
        answer = ask_controller({0xC3, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0});
        EXPECT_THAT(answer.written(8), ElementsAreArray(Bytes{0, 0, 0, 96, 1, 0, 0, 0}));
        const Bytes on_path_2 = Bytes{0, 0, 0, 0, 0, 0x82, 0, 1} + Bytes(8, 0) + Bytes{0x50, 0, 0xC5, 0, 0, 0, 0, 0xA2};
        const Bytes on_path_0 = Bytes{0, 0, 0, 0, 0, 0x80, 0, 1} + Bytes(8, 0) + Bytes{0x50, 0, 0xC5, 0, 0, 0, 0, 0xA0};
        // The second LUN follows the order of paths: it appears on path 2 here, the active one,
        // and on path 0 in the short format above.
        const Bytes lun_1 = Bytes{0, 0, 0, 0, 1, 0x82, 0, 1} + Bytes(8, 0) + Bytes{0x50, 0, 0xC5, 0, 0, 0, 0, 0xA2};
        EXPECT_THAT(Bytes(answer.reply.begin() + 8, answer.reply.begin() + 80),
                    ElementsAreArray(on_path_2 + on_path_0 + lun_1));
    });
    local_nvram_contents.nvram_flags = 0;
}

// ---- Volumes ----

TEST_P(Target, AbsentVolumesAnswerStandardInquiryAndRefuseTheRest)
{
    in_kernel([this] {
        // No configuration: not connected, whatever page is asked for.
        command answer = ask_volume(0, {0x12, 1, 0x80, 0, 56, 0});
        // Page 0x80 was asked for, yet the answer is the standard inquiry. Its first byte, 0x20,
        // says that the target supports this LUN but nothing is connected to it.
        expect_good(answer);
        EXPECT_THAT(answer.written(8), ElementsAreArray(Bytes{0x20, 0, 5, 0x12, 0x33, 0, 0, 0x02}));
        EXPECT_EQ(std::string(answer.reply.begin() + 8, answer.reply.begin() + 32), "QX      LOGICAL VOLUME  ");
        // 0x7F instead of 0x20: a LUN the target does not support at all.
        EXPECT_EQ(ask_volume(70, {0x12, 0, 0, 0, 56, 0}).reply[0], 0x7F);

        expect_check_condition(ask_volume(0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), REQUEST_INVALID, {5, 0x25, 0});
        add_unit(1);
        // The same refusal as before add_unit, now because a configuration exists but unit 0 is
        // unused in it. The two cases reach the answer from different states, so both are asked.
        expect_check_condition(ask_volume(0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), REQUEST_INVALID, {5, 0x25, 0});
        expect_check_condition(ask_volume(0, {0x00, 0, 0, 0, 0, 0}), REQUEST_INVALID, {5, 0x25, 0});
        EXPECT_EQ(ask_volume(0, {0x12, 1, 0x80, 0, 56, 0}).reply[0], 0x20);
        // VERIFY refuses an absent volume with its own code, 0x68 for a unit that is not
        // configured, where the commands above use 0x25. The unit number, 0 or 99, makes no
        // difference.
        expect_check_condition(ask_volume(0, {0x2F, 0, 0, 0, 0, 0, 0, 0, 1, 0}), REQUEST_INVALID, {5, 0x68, 0});
        expect_check_condition(ask_volume(99, {0x2F, 0, 0, 0, 0, 0, 0, 0, 1, 0}), REQUEST_INVALID, {5, 0x68, 0});
    });
}

TEST_P(Target, VolumeInquiryDescribesTheVolumeInItsPages)
{
    unit_config& layout = add_unit(2);
    layout.bios_flags = BIOS_REMOVABLE;
    // These values return in the block limits page: 128 as the transfer granularity and 384 as the
    // optimal length, written there as the bytes 1, 128 because 256 + 128 = 384.
    layout.distribution_factor = 128;
    layout.blocks_per_row = 384;
    // Makes the medium rotation rate in page 0xB1 equal to 1, the SCSI value for a medium that
    // does not rotate.
    layout.drive_type_mix = MIX_SATA_SSD;
    layout.dpt.cylinders = 0x1234;
    layout.dpt.heads = 255;
    layout.dpt.sectors = 63;
    layout.ft_mode = FT_RAID5;
    // Captured by reference because the last step changes the volume's state and expects the next
    // inquiry to follow it.
    in_kernel([&layout] {
        command answer = ask_volume(2, {0x12, 0, 0, 0, 56, 0});
        expect_good(answer);
        EXPECT_THAT(answer.written(8), ElementsAreArray(Bytes{0x00, 0x80, 5, 0x12, 0x33, 0, 0, 0x02}));
        EXPECT_EQ(std::string(answer.reply.begin() + 8, answer.reply.begin() + 36), "QX      LOGICAL VOLUME  4.50");
        EXPECT_THAT(Bytes(answer.reply.begin() + 36, answer.reply.begin() + 57),
                    ElementsAreArray(Bytes(20, 0) + Bytes{UNTOUCHED}));

        answer = ask_volume(2, {0x12, 1, 0x00, 0, 255, 0});
        expect_good(answer, 255 - 11);
        // Seven page codes after a 4-byte header. A volume offers four more than the controller.
        EXPECT_THAT(answer.written(11), ElementsAreArray(Bytes{0, 0, 0, 7, 0x00, 0x80, 0x83, 0xB0, 0xB1, 0xC1, 0xC2}));

        answer = ask_volume(2, {0x12, 1, 0x83, 0, 32, 0});
        const Bytes id(layout.unique_ID, layout.unique_ID + 16);
        // The first descriptor carries the unit's own 16-byte identifier, the second its number,
        // 2.
        EXPECT_THAT(answer.written(32), ElementsAreArray(Bytes{0, 0x83, 0, 28, 0x01, 0x03, 0, 16} + id +
                                                         Bytes{0x01, 0x00, 0, 4, 2, 0, 0, 0}));

        answer = ask_volume(2, {0x12, 1, 0xB0, 0, 64, 0});
        EXPECT_THAT(answer.written(16),
                    ElementsAreArray(Bytes{0, 0xB0, 0, 60, 0, 0, 0, 128, 0, 0, 0xFF, 0xFF, 0, 0, 1, 128}));
        EXPECT_THAT(ask_volume(2, {0x12, 1, 0xB1, 0, 64, 0}).written(6), ElementsAreArray(Bytes{0, 0xB1, 0, 60, 0, 1}));
        EXPECT_THAT(ask_volume(2, {0x12, 1, 0xC1, 0, 12, 0}).written(12),
                    ElementsAreArray(Bytes{0, 0xC1, 0, 8, 0x12, 0x34, 255, 63, FT_RAID5, 0, 0, 0}));
        EXPECT_THAT(ask_volume(2, {0x12, 1, 0xC2, 0, 8, 0}).written(8),
                    ElementsAreArray(Bytes{0, 0xC2, 0, 4, 0, 0, 0, 0}));

        for (const Bytes& cdb : {Bytes{0x12, 1, 0x81, 0, 255, 0}, Bytes{0x12, 0, 0x83, 0, 255, 0}}) {
            answer = ask_volume(2, cdb);
            expect_check_condition(answer, REQUEST_INVALID, {5, 0x24, 0});
            EXPECT_EQ(answer.info().MoreInfo.invalid.value, cdb[2]);
        }

        // A failed volume is still there, but not connected.
        layout.volume_state = VOLUME_FAILED;
        // Only the first byte is of interest: the volume answers as one that is not connected,
        // although its record still exists.
        EXPECT_EQ(ask_volume(2, {0x12, 0, 0, 0, 56, 0}).reply[0], 0x20);
    });
}

TEST_P(Target, ReadCapacityGivesTheLastBlockAndRefusesPartialMedium)
{
    add_unit(0, 1000);
    // The last block, 2^32 + 4, does not fit the 4-byte field of READ CAPACITY(10). The answer
    // must be 0xFFFFFFFF, which tells a host to use the 16-byte command, and not the truncated 4.
    add_unit(1, (u64{1} << 32) + 5);
    unit_config& large = add_unit(2, u64{1} << 35);
    large.blk_size_shift_factor = 3;
    large.physical_drive_count = 2;
    large.drive_list[0] = 4;
    large.drive_list[1] = 5;
    // Physical block sizes must be taken from the drives that hold the data. Drive 9 stands in for
    // drive 4, so its shift of 3 is expected in byte 13; a 7 there would mean the replaced drive
    // had been asked.
    large.replacement_map[4] = 9; // a spare holds the first member's data
    large.replacement_map[5] = 5;
    drives[9].drive_present = true;
    drives[9].physical_block_size_shift_factor = 3;
    drives[5].drive_present = true;
    drives[5].physical_block_size_shift_factor = 1;
    drives[4].physical_block_size_shift_factor = 7; // absent, and replaced
    in_kernel([] {
        command answer = ask_volume(0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        expect_good(answer);
        // 1000 blocks end at block 999, which is 0x3E7, and the block length is 0x200 = 512.
        EXPECT_THAT(answer.written(9), ElementsAreArray(Bytes{0, 0, 0x03, 0xE7, 0, 0, 2, 0, UNTOUCHED}));
        EXPECT_THAT(ask_volume(1, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}).written(4),
                    ElementsAreArray(Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
        // First the partial medium bit in byte 8, then a block address of 1 without that bit. Both
        // are refused as an invalid field.
        expect_check_condition(ask_volume(0, {0x25, 0, 0, 0, 0, 0, 0, 0, 1, 0}), REQUEST_INVALID, {5, 0x24, 0});
        expect_check_condition(ask_volume(0, {0x25, 0, 0, 0, 0, 1, 0, 0, 0, 0}), REQUEST_INVALID, {5, 0x24, 0});

        // 2^35 blocks of 512 are 2^32 blocks of 4096.
        answer = ask_volume(2, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0});
        expect_good(answer);
        // The last block is 2^32 - 1, so the low four bytes are 0xFF and the high four zero. The
        // block length 0x1000 is 512 shifted left by 3.
        EXPECT_THAT(answer.written(14),
                    ElementsAreArray(Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x10, 0, 0, 3}));
        // The full answer is 32 bytes: 40 allowed leaves 8 over, while 6 allowed in the next
        // command cuts it without an underrun.
        expect_good(ask_volume(2, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0}), 8);
        answer = ask_volume(2, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0});
        expect_good(answer);
        EXPECT_THAT(answer.written(7), ElementsAreArray(Bytes{0, 0, 0, 0, 0xFF, 0xFF, UNTOUCHED}));
        // A service action other than 0x10 is refused, and after it the partial medium bit, which
        // this command has in byte 14.
        expect_check_condition(ask_volume(2, {0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}), REQUEST_INVALID,
                               {5, 0x24, 0});
        expect_check_condition(ask_volume(2, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 1, 0}), REQUEST_INVALID,
                               {5, 0x24, 0});
    });
}

TEST_P(Target, ModeSenseSendsAllPagesAndRefusesSavedValues)
{
    unit_config& layout = add_unit(0);
    layout.dpt.cylinders = 0x0102;
    layout.dpt.heads = 16;
    layout.dpt.sectors = 32;
    layout.cv_ctl = CV_WRITE_PROTECTED;
    add_unit(1);
    in_kernel([] {
        command answer = ask_volume(0, {0x1A, 0, 0x3F, 0, 255, 0});
        // The residual is counted from the 4096 bytes of the buffer, not from the 255 in the CDB.
        expect_good(answer, 4096 - 116);
        // 12 bytes of header and descriptor, then pages of 12, 24, 24, 20, 12 and 12 bytes: 116 in
        // all. The first byte is 115 because the length does not count itself. 0x80 in the third
        // byte is the write protection.
        const Bytes expected =
            Bytes{115, 0, 0x80, 8} + Bytes{0, 0, 0, 0, 0, 0, 2, 0} +   // header, descriptor
            Bytes{0x01, 0x0A, 0xC0, 0x01, 0, 0, 0, 0, 0x01, 0, 0, 0} + // error recovery
            Bytes{0x03, 0x16} + Bytes(9, 0) + Bytes{32, 0x02, 0} + Bytes(6, 0) + Bytes{0xC0, 0, 0, 0} + // format
            Bytes{0x04, 0x16, 0, 0x02, 0x01, 16, 0, 0x02, 0x01, 0, 0x02, 0x01} + Bytes(8, 0) + Bytes{0x3A, 0x98, 0, 0} +
            Bytes{0x08, 0x12, 0x01, 0, 0xFF, 0xFF, 0, 0, 0, 0x9F, 0x02, 0x7C} + Bytes(8, 0) + // caching, no cache
            Bytes{0x0A, 0x0A, 0, 0x10} + Bytes(8, 0) + Bytes{0x1C, 0x0A} + Bytes(10, 0);
        EXPECT_THAT(answer.written(117), ElementsAreArray(expected + Bytes{UNTOUCHED}));

        // The next volume is not write protected, whatever the last answer said.
        EXPECT_EQ(ask_volume(1, {0x1A, 0x08, 0x00, 0, 255, 0}).written(4), (Bytes{3, 0, 0, 0}));

        // In byte 2 the top two bits choose the kind of values: 0x59 is page 0x19 with 01 for
        // changeable. The long header counts without its own two length bytes, hence 16 - 2 = 14.
        answer = ask_volume(1, {0x5A, 0x18, 0x59, 0, 0, 0, 0, 0, 255, 0}); // changeable, long form
        EXPECT_THAT(answer.written(17), ElementsAreArray(Bytes{0, 14, 0, 0, 1, 0, 0, 0} +
                                                         Bytes{0x59, 0x01, 0, 4, 0, 6, 0, 0} + Bytes{UNTOUCHED}));
        answer = ask_volume(1, {0x5A, 0x10, 0x44, 0, 0, 0, 0, 0, 255, 0});
        // Header 8, long descriptor 16 and page 24 make 48, less 2 is 46. The geometry bytes are
        // zero since none of them can be changed.
        EXPECT_THAT(answer.written(32), ElementsAreArray(Bytes{0, 46, 0, 0, 1, 0, 0, 16} + Bytes(12, 0) +
                                                         Bytes{0, 0, 2, 0} + Bytes{0x04, 0x16, 0, 0, 0, 0, 0, 0}));

        answer = ask_volume(1, {0x1A, 0, 0xFF, 0, 255, 0});
        // Saved values, the top bits 11 of 0xFF, are refused through the sense data while the
        // request's status stays good. That is why expect_check_condition cannot be used here.
        EXPECT_EQ(answer.status, REQUEST_GOOD);
        EXPECT_EQ(answer.sense(), (Bytes{5, 0x39, 0}));
        EXPECT_EQ(answer.reply[0], UNTOUCHED);
        expect_check_condition(ask_volume(1, {0x1A, 0, 0x02, 0, 255, 0}), REQUEST_INVALID, {5, 0x24, 0});
    });
}

TEST_P(Target, UnitReadinessFollowsTheVolumeState)
{
    unit_config& layout = add_unit(0);
    struct state_case {
        u8 state;
        u8 status;
        // Sense key, code and qualifier; empty when the volume is expected to be ready.
        Bytes sense;
    };
    const state_case cases[] = {
        {VOLUME_OK, REQUEST_GOOD, {}},
        {VOLUME_DEGRADED, REQUEST_GOOD, {}},
        {VOLUME_FAILED, REQUEST_INVALID, {2, 0x3E, 1}},
        {VOLUME_LOOSE_CABLE, REQUEST_INVALID, {2, 0x3E, 1}},
        {VOLUME_NOT_AVAILABLE, REQUEST_INVALID, {2, 0x3E, 1}},
        {VOLUME_ERASING, REQUEST_INVALID, {2, 0x04, 4}},
        {VOLUME_RPI_PENDING, REQUEST_INVALID, {2, 0x04, 4}},
    };
    in_kernel([&] {
        for (const state_case& each : cases) {
            // One volume is taken through the states in turn, so each answer must come from the
            // state as it is now.
            layout.volume_state = each.state;
            const command answer = ask_volume(0, {0x00, 0, 0, 0, 0, 0});
            if (each.sense.empty())
                expect_good(answer);
            else
                expect_check_condition(answer, each.status, each.sense);
        }
        layout.volume_state = VOLUME_OK;
        expect_good(ask_volume(0, {0x16, 0, 0, 0, 0, 0}));
        expect_good(ask_volume(0, {0x17, 0, 0, 0, 0, 0}));
        expect_good(ask_volume(0, {0x1B, 0, 0, 0, 0, 0}));
        // Unit 1 was never added, so even a command that does nothing visible to a volume has to
        // be refused.
        expect_check_condition(ask_volume(1, {0x17, 0, 0, 0, 0, 0}), REQUEST_INVALID, {5, 0x25, 0});
    });
}

TEST_P(Target, TheDeviceIdentifierIsReportedAsSetAndSaved)
{
    add_unit(0);
    logical_unit& record = unit_record(0);
    record.label_tag = 0x11223344;
    std::memcpy(record.volume_label, "the label", 10);
    in_kernel([&record] {
        command answer = ask_volume(0, {0xA3, 0x05, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0});
        // A 4-byte length, then 0x44 = 68 bytes: 4 of tag and 64 of label. 4 + 68 = 72.
        expect_good(answer, 4096 - 72);
        EXPECT_THAT(answer.written(18),
                    ElementsAreArray(Bytes{0, 0, 0, 0x44, 0x11, 0x22, 0x33, 0x44} + text("the label\0", 10)));
        EXPECT_EQ(answer.reply[72], UNTOUCHED);

        command set;
        set.cdb = {0xA4, 0x06, 0, 0, 0, 0, 0, 0, 0, 68, 0, 0};
        // 4 + 9 + 55 = 68 bytes, the length given in the CDB. The zeros behind the text also end
        // the string in the record.
        set.data_out = Bytes{0xA1, 0xB2, 0xC3, 0xD4} + text("new label", 9) + Bytes(55, 0);
        run(set);
        expect_good(set);
        EXPECT_EQ(record.label_tag, 0xD4C3B2A1);
        EXPECT_STREQ(record.volume_label, "new label");

        // One byte short of the fixed 68 is refused whole. The label is compared again at the end
        // to show that neither refusal touched the record.
        expect_check_condition(ask_volume(0, {0xA4, 0x06, 0, 0, 0, 0, 0, 0, 0, 67, 0, 0}), REQUEST_INVALID,
                               {5, 0x24, 0});
        expect_check_condition(ask_volume(0, {0xA3, 0x06, 0, 0, 0, 0, 0, 0, 0, 72, 0, 0}), REQUEST_INVALID,
                               {5, 0x24, 0});
        EXPECT_STREQ(record.volume_label, "new label");
    });
}

// ---- VERIFY, which reads through a unit's mapper ----

// Stands in for a level's mapper: the volume's blocks hold their own number in every byte.
void read_numbered_blocks(logical_request& request, unit_config& /*layout*/)
{
    // Uses the first scatter-gather element only, so it relies on the read going to one contiguous
    // buffer.
    u8* buffer = reinterpret_cast<u8*>(static_cast<uintptr_t>(request.sg[0].address));
    // The number is cut to a byte, so blocks 256 apart look the same. The tests stay within blocks
    // 10 to 12.
    for (u32 i = 0; i < request.block_count; i++)
        std::memset(buffer + i * SCSI_BLOCK_SIZE, static_cast<u8>(request.block + i), SCSI_BLOCK_SIZE);
    // Set before completion, because completing hands the request on and it may not be touched
    // afterwards.
    request.status = REQUEST_GOOD;
    logical_request_complete(request);
}

// Stands in for a level's mapper whose drives cannot be read.
void fail_every_read(logical_request& request, unit_config& /*layout*/)
{
    request.status = REQUEST_FAILED;
    logical_request_complete(request);
}

// The host's side of the comparison: the same pattern as read_numbered_blocks, so
// numbered_blocks(10, 3) equals what a read of blocks 10 to 12 returns.
Bytes numbered_blocks(u8 first, u32 count)
{
    Bytes data;
    for (u32 i = 0; i < count; i++)
        data = data + Bytes(SCSI_BLOCK_SIZE, static_cast<u8>(first + i));
    return data;
}

class Verify : public Target {
protected:
    void verify(command& sent)
    {
        // The command runs in a task of its own because it issues reads through the mapper and has
        // to see them complete. The lambdas hold `sent` by reference, so the task must be joined
        // before this function returns.
        in_kernel([&] {
            test::start_tasks({[&] { run(sent); }});
            test::join_tasks();
        });
    }
};

// The derived fixture is a test suite of its own and needs its own instantiation.
INSTANTIATE_ON_EVERY_SCHEDULE(Verify);

TEST_P(Verify, ComparesTheRangeWithTheHostsData)
{
    unit_config& layout = add_unit(0);
    layout.data_dist_mode = DIST_STRIPED;
    layout.ft_mode = FT_RAID0;
    raid_api[FT_RAID0].request_mapper = read_numbered_blocks;

    command same;
    // Byte 1 holds the compare mode: 0x02 asks for a comparison with as much host data as the
    // range covers, here 3 blocks from block 10.
    same.cdb = {0x2F, 0x02, 0, 0, 0, 10, 0, 0, 3, 0};
    same.data_out = numbered_blocks(10, 3);
    verify(same);
    expect_good(same);

    command different;
    different.cdb = same.cdb;
    different.data_out = numbered_blocks(10, 3);
    // A single bit in the last block, so a comparison that stopped after the first or second block
    // would wrongly pass.
    different.data_out[2 * SCSI_BLOCK_SIZE + 7] ^= 1;
    verify(different);
    expect_check_condition(different, REQUEST_FAILED, {0x0E, 0x1D, 0});

    // Every block against one block: only a range of equal blocks passes.
    command each;
    each.cdb = {0x2F, 0x06, 0, 0, 0, 10, 0, 0, 2, 0};
    each.data_out = numbered_blocks(10, 1);
    verify(each);
    // The host's one block is filled with 10. Block 10 matches it and block 11 does not, so the
    // range of two fails; shortened to one block it passes.
    expect_check_condition(each, REQUEST_FAILED, {0x0E, 0x1D, 0});
    each.cdb[8] = 1;
    // Still holds the miscompare of the first run, which expect_good would otherwise find.
    each.envelope = {};
    verify(each);
    expect_good(each);

    raid_api[FT_RAID0].request_mapper = nullptr;
}

TEST_P(Verify, AFailedReadIsAMediumErrorAndTheRangeIsChecked)
{
    unit_config& layout = add_unit(0);
    layout.data_dist_mode = DIST_STRIPED;
    layout.ft_mode = FT_RAID0;
    raid_api[FT_RAID0].request_mapper = fail_every_read;
    command failed;
    // Compare mode 0 sends no host data: the blocks are only read, and the failed read becomes a
    // medium error with code 0x11.
    failed.cdb = {0x2F, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    verify(failed);
    expect_check_condition(failed, REQUEST_FAILED, {3, 0x11, 0});

    in_kernel([] {
        // 0x3E0 is 992, and 992 + 9 = 1001 is one past the 1000 blocks of the unit. These commands
        // need no task of their own, as they finish without a read.
        expect_check_condition(ask_volume(0, {0x2F, 0, 0, 0, 0x03, 0xE0, 0, 0, 9, 0}), REQUEST_INVALID, {5, 0x21, 0});
        // The largest 64-bit block number plus 2 wraps round to 1, so a range check that simply
        // adds the two would let this through.
        expect_check_condition(
            ask_volume(0, {0x8F, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0, 0}), REQUEST_INVALID,
            {5, 0x21, 0});
        // Zero blocks at 1000, just behind the last one, is allowed. The mapper in place fails
        // each read, so a good answer also shows that none was issued.
        expect_good(ask_volume(0, {0x2F, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 0}));
        // A set bit in byte 6, then in the top bits of byte 1, where a host asks for protection
        // information to be checked. Both are refused as invalid fields although the range is
        // valid.
        expect_check_condition(ask_volume(0, {0x2F, 0, 0, 0, 0, 0, 0x01, 0, 1, 0}), REQUEST_INVALID, {5, 0x24, 0});
        expect_check_condition(ask_volume(0, {0x2F, 0x20, 0, 0, 0, 0, 0, 0, 1, 0}), REQUEST_INVALID, {5, 0x24, 0});
    });
}

} // namespace
