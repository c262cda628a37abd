// The controller's maintenance commands as the management tools see them: the CISS message requests, which reset
// only what they name and refuse what the adapter cannot do, the reset of the whole controller, after which it serves
// its volumes again, the diagnostic option word, and the CSMI functions that the controller answers itself.
#include "sim/kernel/user_memory.h"
#include "sim/machine/management.h"
#include "tests/support/volume_machine.h"
#include "wire/bmic.h"
#include "wire/bmic_device.h"
#include "wire/csmi.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

using testing::HasSubstr;
using testing::Not;

// The bias goes on before the index is split into two bytes, so a carry out of the low byte
// reaches device_high. The other fields stay zero. An address that is left wholly zero, as {} in
// the rows below, names no device, while drive 0 is drive_address(0).
ciss_lun_address drive_address(u32 index)
{
    ciss_lun_address address{};
    address.device_low = static_cast<u8>(index + LUN_DEVICE_BIAS);
    // Takes the bits above the low byte of the biased index. The mask keeps them within the part
    // of the byte that holds the bus, so that they cannot spill into its other bits.
    address.device_high = static_cast<u8>(((index + LUN_DEVICE_BIAS) >> 8) & LUN_BUS_MASK);
    return address;
}

// A volume is told from a drive by the mode field, which drive_address() leaves at zero.
ciss_lun_address volume_address(u8 unit)
{
    ciss_lun_address address{};
    address.unit = unit;
    address.mode = LUN_MODE_VOLUME;
    return address;
}

// The outcome at its separate levels. `error` is what the ioctl returned, `command_status` the
// controller's verdict on the message, and `scsi_status` with `sense` the detail behind a verdict
// of CISS_TARGET_STATUS. A refused message still has an `error` of 0, so a test has to look at
// both.
struct MessageAnswer {
    int error = 0;
    u16 command_status = 0;
    u8 scsi_status = 0;
    std::vector<u8> sense;
};

// The board is a parameter so that SasMaintenance can run the same helpers, above all the reset
// scenario, on the other adapter.
class Maintenance : public test::VolumeMachineTest {
protected:
    explicit Maintenance(sim::Board board = sim::Board::Sata) : VolumeMachineTest({}, board) {}

    // A CISS message: its opcode and type, and the rest of its CDB.
    MessageAnswer message(const ciss_lun_address& address, std::vector<u8> cdb)
    {
        // Pads the message with zeros to a whole CDB, so a caller writes just the leading bytes
        // that matter: {1, 3} is a target reset with the rest of its bytes zero.
        cdb.resize(SCSI_CDB_SIZE);
        // The record is both the request and the place of the answer: the ioctl fills in its error
        // part, which is read below once the run is over. It therefore has to outlive the run, and
        // is declared outside the lambda.
        passthru_request record{};
        record.command.lun = address;
        record.command.CDBLen = SCSI_CDB_SIZE;
        record.command.Type = {
            .type = CISS_TYPE_MESSAGE, .attribute = CISS_ATTRIBUTE_SIMPLE, .direction = CISS_DIRECTION_NONE};
        std::ranges::copy(cdb, record.command.CDB);
        MessageAnswer answer;
        EXPECT_DONE(machine_.run([&] {
            // The mapping gives the record an address that the ioctl can use as a user's pointer.
            // It must stay in scope until the ioctl has returned.
            const sim::UserMapping lent(&record);
            answer.error = machine_.kernel().files().ioctl("qxtav0", VCISS_PASSTHRU, lent.address());
        }));
        const passthru_error_info& info = record.command.error;
        answer.command_status = info.CommandStatus;
        answer.scsi_status = info.ScsiStatus;
        // SenseLen comes from the answer and may be larger than the field that holds the bytes, so
        // the copy is cut at the size of SenseInfo.
        answer.sense.assign(info.SenseInfo, info.SenseInfo + std::min<size_t>(info.SenseLen, sizeof(info.SenseInfo)));
        return answer;
    }

    // What the kernel log and the serial output have gained since the last call.
    std::string news()
    {
        const std::string log = machine_.log();
        const std::string serial = machine_.serial_output();
        // The minimum keeps substr() from throwing when the log is shorter than it was at the last
        // call; nothing is then reported as gained from it.
        std::string gained = log.substr(std::min(log_seen_, log.size()));
        // A serial output shorter than the mark has begun anew, so all of it is news. With a mark
        // of 500 and 120 characters now, the whole 120 are returned.
        gained += serial.size() >= serial_seen_ ? serial.substr(serial_seen_) : serial;
        // Both marks move on at each call, so a call whose result is dropped serves to forget
        // everything printed so far.
        log_seen_ = log.size();
        serial_seen_ = serial.size();
        return gained;
    }

    // Whether the controller still serves a command.
    bool answers()
    {
        // Starts as false, so that a read which was never made counts as no answer.
        bool good = false;
        with_tools([&](sim::Management& tools) { good = tools.bmic_read(0, BMIC_SENSE_DIAGS_OPTIONS, 4).ok(); });
        return good;
    }

    // With drives in bays 0 to 4: a RAID 5 volume on the first three and a RAID 1 volume on the other two, filled;
    // then the host resets the controller, by the BMIC command and then by the CISS message. The controller takes its
    // adapter back each time: the volumes read and write as before, with their data, and it answers its commands.
    void expect_volumes_served_after_resets()
    {
        // The machine is turned on here, so the caller must have put drives in bays 0 to 4 before
        // the call. An ASSERT that fails leaves this function and not the test that called it,
        // which is why both tests call it as their last step.
        ASSERT_DONE(machine_.on());
        ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .members = {0, 1, 2}, .strip = 16}));
        ASSERT_TRUE(create({.unit = 1, .level = FT_RAID1, .distribution = DIST_DIRECT, .members = {3, 4}}));
        // One model for each volume holds what the volume should contain. They are made once and
        // kept over both resets, so the later checks also cover data written before the first
        // reset.
        std::vector<test::VolumeModel> models;
        for (u8 unit = 0; unit < 2; unit++) {
            models.emplace_back(volume_blocks(unit));
            fill(unit, models[unit]);
        }
        // The lambda runs once after each kind of reset, and `after` tells in a failure message
        // which of the two it was.
        auto served_as_before = [&](const char* after) {
            for (u8 unit = 0; unit < 2; unit++) {
                exercise(unit, models[unit], 2);
                // Comes after the new reads and writes and takes the same model, so one comparison
                // covers the data from before the reset together with what has been done since.
                expect_holds(unit, models[unit]);
                EXPECT_EQ(state(unit), "OK") << after;
            }
            EXPECT_TRUE(answers()) << after;
        };

        // The structure is sent as raw bytes, so its layout in memory has to be that of the
        // command on the wire. The opcode is the one for data out although no data goes with this
        // command.
        const bmic_cdb cdb{.opcode = SCSI_BMIC_DATA_OUT, .unit = 0, .command = BMIC_RESET_CONTROLLER};
        const auto* bytes = reinterpret_cast<const u8*>(&cdb);
        with_tools([&](sim::Management& tools) {
            const sim::PassthruAnswer answer = tools.passthru({.cdb = {bytes, bytes + sizeof(cdb)}});
            EXPECT_EQ(answer.error, 0);
            EXPECT_EQ(answer.command_status, CISS_SUCCESS);
        });
        served_as_before("the BMIC reset");

        // Byte 0 of a message is its opcode, 1 for a reset, and byte 1 the kind of reset: 0 for
        // the controller, where the rows of the message test use 1 for a bus, 3 for a target and 4
        // for a LUN.
        EXPECT_EQ(message(drive_address(0), {1, 0}).command_status, CISS_SUCCESS);
        served_as_before("the reset message");
        // Looks at the whole serial output, so a complaint from either reset, or from the I/O
        // after it, is found here.
        EXPECT_THAT(machine_.serial_output(), Not(HasSubstr("failed")));
        EXPECT_DONE(machine_.off());
    }

    // Blocks for data on each drive, 16,384 of them. The SAS test adds METADATA_BLOCKS to this
    // when it gives the size of a drive.
    static constexpr u64 DRIVE_DATA_BLOCKS = 0x4000;

    // The lengths of the kernel log and the serial output at the last news(), which alone moves
    // them.
    size_t log_seen_ = 0;
    size_t serial_seen_ = 0;
};

// Builds opcode 0, the function, two zero bytes and then the tag, lowest byte first. The tag
// 0x1234 becomes 34 12 00 00 00 00 00 00 in bytes 4 to 11, and message() pads the rest.
std::vector<u8> task_management(u8 function, u64 tag = 0)
{
    std::vector<u8> cdb = {0, function, 0, 0};
    for (u32 i = 0; i < 8; i++)
        cdb.push_back(static_cast<u8>(tag >> (8 * i)));
    return cdb;
}

// All rows go to one running controller, so a refusal that left it in a bad state would show up in
// the rows behind it or in the final answers().
TEST_F(Maintenance, MessagesAnswerAsTheyShouldAndResetOnlyWhatTheyName)
{
    // Bays 0 and 1 are filled, which is what makes drive_address(5) in the rows a drive that is
    // not there.
    machine_.insert(0, "d0");
    machine_.insert(1, "d1");
    ASSERT_DONE(machine_.on());

    // `logged` is a line that the message must leave behind, or null where the row asks for no
    // line of its own.
    struct row {
        const char* what;
        ciss_lun_address address;
        std::vector<u8> cdb;
        u16 command_status;
        const char* logged;
    };
    // In the two bus resets byte 7 names the adapter. The value 2 is refused as absent; the padded
    // zero of the next row gets as far as adapter 0, whose refusal is logged with bus=0. Function
    // 14 of the task management appears in the log in hexadecimal, as 0xE.
    const row rows[] = {
        {"a bus reset of an adapter that is not there", {}, {1, 1, 0, 0, 0, 0, 0, 2}, CISS_INVALID_COMMAND, nullptr},
        {"a bus reset that the adapter lacks",
         {},
         {1, 1},
         CISS_INVALID_COMMAND,
         "FAILED: vScsiReset: PAL_API_ResetAllPorts for bus=0"},
        {"a target reset that names no device",
         {},
         {1, 3},
         CISS_INVALID_COMMAND,
         "FAILED: vScsiReset: RESET_TARGET drive and LUN check"},
        {"a target reset of a drive that is not there",
         drive_address(5),
         {1, 3},
         CISS_INVALID_COMMAND,
         "FAILED: vScsiReset: RESET_TARGET drive and LUN check"},
        {"a LUN reset that names no device, as the host driver's abort of a controller command",
         {},
         {1, 4},
         CISS_INVALID_COMMAND,
         nullptr},
        {"a LUN reset that the adapter lacks",
         drive_address(0),
         {1, 4},
         CISS_INVALID_COMMAND,
         "FAILED: vScsiReset: PAL_API_ResetLU failure on D000 LUN=0"},
        {"a reset of an unknown type",
         drive_address(0),
         {1, 9},
         CISS_INVALID_COMMAND,
         "FAILED: vScsiReset: Bad reset type=9"},
        {"a task-management function beyond the last", drive_address(0), task_management(14), CISS_INVALID_COMMAND,
         "FAILED: Illegal TMF Type=0xE"},
        {"a query of a task that is not out", drive_address(0), task_management(4, 0x1234), CISS_SUCCESS,
         "Tag not found D000"},
        {"a query of a tag that is zero", drive_address(0), task_management(4, 0), CISS_INVALID_COMMAND, nullptr},
        {"the no-op", {}, {3}, CISS_SUCCESS, nullptr},
        {"a scan of one bus", {}, {2, 1}, CISS_INVALID_COMMAND, "MsgReq_ScanSpecifiedBus NOT IMPLEMENTED YET"},
        {"an opcode beyond the last", {}, {4}, CISS_INVALID_COMMAND, nullptr},
    };
    // What earlier rows printed is thrown away before each message, so a row is judged by its own
    // output alone.
    for (const row& r : rows) {
        (void)news();
        const MessageAnswer answer = message(r.address, r.cdb);
        EXPECT_EQ(answer.error, 0) << r.what;
        EXPECT_EQ(answer.command_status, r.command_status) << r.what;
        const std::string log = news();
        // HasSubstr would build a string from the pointer, which must not be null.
        if (r.logged != nullptr) {
            EXPECT_THAT(log, HasSubstr(r.logged)) << r.what;
        }
        // A refused message leaves this general line in addition to the one that gives its reason.
        if (r.command_status != CISS_SUCCESS) {
            EXPECT_THAT(log, HasSubstr("Failed Message Request")) << r.what;
        }
        // Only a reset that names drive 0 may reset it.
        EXPECT_THAT(log, Not(HasSubstr("PALResetDevice: D000"))) << r.what;
        // Applies to addresses with a zero device_high, such as the empty one: a LUN reset that
        // names no device has to be turned down before the adapter's own reset function is tried.
        if (r.address.device_high == 0) {
            EXPECT_THAT(log, Not(HasSubstr("ResetLU not implemented"))) << r.what;
        }
    }
    EXPECT_TRUE(answers());

    // A target reset that names the drive does reset it.
    (void)news();
    // The same bytes as in the refused target resets, now with a drive that exists. This also
    // proves that the line which the loop must not find is really printed when a drive is reset.
    const MessageAnswer reset = message(drive_address(0), {1, 3});
    EXPECT_EQ(reset.command_status, CISS_SUCCESS);
    EXPECT_THAT(news(), HasSubstr("PALResetDevice: D000"));
    EXPECT_TRUE(answers());
    EXPECT_DONE(machine_.off());
}

// Here the refusal takes another form than in the table above. The message reaches the volume
// layer, which answers as a SCSI target does, with a check condition and sense data, instead of
// calling the command invalid.
TEST_F(Maintenance, ALunResetOfAnUnusedVolumeIsRefusedWithSense)
{
    machine_.insert(0, "d0");
    ASSERT_DONE(machine_.on());
    const MessageAnswer answer = message(volume_address(5), {1, 4});
    EXPECT_EQ(answer.command_status, CISS_TARGET_STATUS);
    EXPECT_EQ(answer.scsi_status, SCSI_STATUS_CHECK_CONDITION);
    // In fixed-format sense data byte 12 is the additional sense code and byte 13 its qualifier,
    // so 14 bytes are needed. The ASSERT keeps the indexing below within the vector.
    ASSERT_GE(answer.sense.size(), 14u);
    // The sense key is the low four bits of byte 2; the bits above it are flags and are masked
    // away.
    EXPECT_EQ(answer.sense[2] & 0x0F, SENSE_ILLEGAL_REQUEST);
    EXPECT_EQ(answer.sense[12], ASC_UNIT_NOT_SUPPORTED);
    EXPECT_THAT(machine_.serial_output(), HasSubstr("LUN Reset from host for unit U05"));
    EXPECT_DONE(machine_.off());
}

TEST_F(Maintenance, TheDiagnosticOptionWordReadsBackAsSet)
{
    machine_.insert(0, "d0");
    ASSERT_DONE(machine_.on());
    with_tools([](sim::Management& tools) {
        // Its bytes in memory are 81 00 A5 00, so a lost byte or a reversed order (0x8100A500)
        // would not compare equal.
        const u32 options = 0x00A50081;
        ASSERT_TRUE(tools.bmic_write(0, BMIC_SET_DIAGS_OPTIONS, {reinterpret_cast<const u8*>(&options), 4}).ok());
        const sim::BmicAnswer read = tools.bmic_read(0, BMIC_SENSE_DIAGS_OPTIONS, 4);
        ASSERT_TRUE(read.ok());
        // The size is checked before the copy, which would otherwise read past a short answer.
        ASSERT_GE(read.passthru.data.size(), 4u);
        u32 back = 0;
        std::memcpy(&back, read.passthru.data.data(), 4);
        EXPECT_EQ(back, options);
        // The word goes back to zero before the machine is turned off, so the shutdown runs with
        // no option set.
        const u32 none = 0;
        ASSERT_TRUE(tools.bmic_write(0, BMIC_SET_DIAGS_OPTIONS, {reinterpret_cast<const u8*>(&none), 4}).ok());
    });
    EXPECT_DONE(machine_.off());
}

// COMPONENT_FLASH takes an image of 1 to 61440 bytes for a component that is there; nothing else.
TEST_F(Maintenance, ComponentFlashRefusesWhatItCannotFlash)
{
    machine_.insert(0, "d0");
    ASSERT_DONE(machine_.on());
    struct row {
        const char* what;
        u8 component;
        u8 drive;
        u32 length;
    };
    // Each row breaks one rule and keeps the others: the two lengths, 0 and 61440 + 1, go with a
    // component and a drive that are acceptable, and the last three rows have a good length of
    // 512.
    const row rows[] = {
        {"an empty image", 1, 0, 0},
        {"an image one byte too long", 1, 0, 61441},
        {"the backup controller of a cache board that is not there", 0, 0, 512},
        {"a carrier of a drive that is not there", 1, 5, 512},
        {"an unknown component", 7, 0, 512},
    };
    for (const row& r : rows) {
        // The block field carries the drive in its top byte and the component in the one below:
        // drive 5 with component 1 gives 0x05010000. The operands are widened to u32 before the
        // shift, as a u8 would be promoted to a signed int. The longest length, 61441, still fits
        // the 16-bit count.
        bmic_cdb cdb{.opcode = SCSI_BMIC_DATA_OUT,
                     .unit = 0,
                     .block = u32{r.drive} << 24 | u32{r.component} << 16,
                     .command = BMIC_COMPONENT_FLASH,
                     .count = static_cast<u16>(r.length),
                     .drive_high = 0};
        const auto* bytes = reinterpret_cast<const u8*>(&cdb);
        with_tools([&](sim::Management& tools) {
            const sim::PassthruAnswer answer =
                tools.passthru({.cdb = {bytes, bytes + sizeof(cdb)}, .data_out = std::vector<u8>(r.length, 0xA5)});
            EXPECT_EQ(answer.error, 0) << r.what;
            EXPECT_EQ(answer.command_status, CISS_INVALID_COMMAND) << r.what;
        });
    }
    // None of the refused images may have cost the controller its ability to serve commands.
    EXPECT_TRUE(answers());
    EXPECT_DONE(machine_.off());
}

// The host's reset of the controller, on the chipset's SATA controller.
TEST_F(Maintenance, ControllerResetBringsTheAdapterBackForTheVolumes)
{
    // These are the bays that the scenario builds its volumes on: 0 to 2 for the RAID 5 and 3 and
    // 4 for the RAID 1.
    insert_drives({0, 1, 2, 3, 4}, DRIVE_DATA_BLOCKS);
    expect_volumes_served_after_resets();
}

class SasMaintenance : public Maintenance {
protected:
    SasMaintenance() : Maintenance(sim::Board::Sas) {}

    // A CSMI function with a buffer of `size` bytes whose header names `code`, and `fill` behind it.
    sim::PassthruAnswer csmi(u32 code, u32 size, std::vector<u8> fill = {})
    {
        // The pattern marks bytes that the controller has not written. The test of the unknown
        // code relies on it to see that the rest of the buffer came back untouched.
        std::vector<u8> buffer(size, 0xEE);
        csmi_header header{};
        header.header_length = sizeof(csmi_header);
        header.control_code = code;
        header.length = size;
        std::memcpy(buffer.data(), &header, std::min<size_t>(sizeof(header), size));
        // `fill` lands directly behind the header, so `size` must have room for the header and all
        // of `fill`. Its first byte is where the phy functions below take the number of the phy.
        std::ranges::copy(fill, buffer.begin() + sizeof(csmi_header));
        // The function code is given twice, in the CDB's block field and in the header, and so is
        // the size, in the count and in the header's length.
        bmic_cdb cdb{.opcode = SCSI_BMIC_DATA_OUT,
                     .unit = 0,
                     .block = code,
                     .command = BMIC_CSMI_PASS_THRU,
                     .count = static_cast<u16>(size),
                     .drive_high = 0};
        const auto* bytes = reinterpret_cast<const u8*>(&cdb);
        sim::PassthruAnswer answer;
        with_tools([&](sim::Management& tools) {
            // The same size is used in both directions, because a CSMI buffer goes out with the
            // request and comes back with the answer in it.
            answer = tools.passthru({.cdb = {bytes, bytes + sizeof(cdb)}, .data_out = buffer, .data_in = size});
        });
        return answer;
    }

    // The CSMI result is separate from the status of the command: a command can end in success and
    // carry a refusal in its header. The answer must hold at least a whole header.
    static u32 return_code(const sim::PassthruAnswer& answer)
    {
        csmi_header header{};
        std::memcpy(&header, answer.data.data(), sizeof(header));
        return header.ReturnCode;
    }
};

TEST_F(SasMaintenance, CsmiDescribesThePhysAndRefusesWhatIsNotThere)
{
    // One drive of each kind, so that the attached side of phy 0 and that of phy 1 have to report
    // different protocols.
    machine_.insert(0, "d0", {.blocks = 0x20000, .interface = sim::DiskInterface::Sas});
    machine_.insert(1, "d1", {.blocks = 0x20000, .interface = sim::DiskInterface::Sata});
    ASSERT_DONE(machine_.on());

    // A buffer shorter than the record gets what fits of it, and the warning.
    const sim::PassthruAnswer short_info = csmi(CSMI_GET_PHY_INFO, 1024);
    ASSERT_EQ(short_info.command_status, CISS_SUCCESS);
    // The line gives the expected size first and the requested one second. The short buffer still
    // counts as a success.
    EXPECT_THAT(machine_.serial_output(),
                HasSubstr("WARNING: CSMI buffer size requested not as large as expected (2080, 1024)"));
    EXPECT_EQ(return_code(short_info), CSMI_RETURN_GOOD);

    const sim::PassthruAnswer info = csmi(CSMI_LONG_GET_PHY_INFO, sizeof(csmi_phy_info_buffer));
    ASSERT_EQ(info.command_status, CISS_SUCCESS);
    // The copy below needs the full record, so its size is asserted first.
    ASSERT_EQ(info.data.size(), sizeof(csmi_phy_info_buffer));
    csmi_phy_info_buffer phys{};
    std::memcpy(&phys, info.data.data(), sizeof(phys));
    // A lower bound, since just the first two phys, those with drives, are looked at.
    ASSERT_GE(phys.bNumberOfPhys, 2);
    // `identify` is the controller's own end of the link, hence the initiator protocols, and
    // `attached` is the drive at the other end, hence the target protocols.
    EXPECT_EQ(phys.phy[0].identify.device_type, CSMI_END_DEVICE);
    EXPECT_EQ(phys.phy[0].identify.initiator_protocols, CSMI_PROTOCOL_ALL_INITIATOR);
    EXPECT_EQ(phys.phy[1].identify.phy_identifier, 1);
    EXPECT_EQ(phys.phy[0].attached.device_type, CSMI_END_DEVICE);
    EXPECT_EQ(phys.phy[0].attached.target_protocols, CSMI_PROTOCOL_SSP);
    EXPECT_EQ(phys.phy[1].attached.target_protocols, CSMI_PROTOCOL_SATA | CSMI_PROTOCOL_STP);
    EXPECT_EQ(phys.phy[1].port_identifier, 1);
    EXPECT_EQ(phys.phy[0].auto_discover, CSMI_AUTO_DISCOVER_DONE);

    // The byte behind the header picks the phy: 40 does not exist, while 0 does and answers.
    EXPECT_EQ(return_code(csmi(CSMI_GET_LINK_ERRORS, sizeof(csmi_link_errors_buffer), {40})),
              CSMI_RETURN_PHY_DOES_NOT_EXIST);
    EXPECT_EQ(return_code(csmi(CSMI_GET_LINK_ERRORS, sizeof(csmi_link_errors_buffer), {0})), CSMI_RETURN_GOOD);
    EXPECT_EQ(return_code(csmi(CSMI_GET_SATA_SIGNATURE, sizeof(csmi_sata_signature_buffer), {40})),
              CSMI_RETURN_PHY_DOES_NOT_EXIST);
    // Phy 0 exists but has the SAS drive on it, so there is no SATA signature to return; that is
    // another answer than the one for a missing phy.
    EXPECT_EQ(return_code(csmi(CSMI_GET_SATA_SIGNATURE, sizeof(csmi_sata_signature_buffer), {0})),
              CSMI_RETURN_NO_SATA_DEVICE);

    // Code 27 is 0x1b in the log. The transport succeeds, and the refusal is in the header's
    // ReturnCode alone.
    const sim::PassthruAnswer unknown = csmi(27, 64);
    EXPECT_EQ(unknown.command_status, CISS_SUCCESS);
    EXPECT_EQ(return_code(unknown), CSMI_RETURN_INVALID_CODE);
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Unknown CSMI command: 0x1b"));
    // What the host sent beyond the header comes back as it was.
    for (size_t i = sizeof(csmi_header); i < unknown.data.size(); i++)
        ASSERT_EQ(unknown.data[i], 0xEE) << "byte " << i;

    // An SMP frame for no device is the pass-through's refusal, not a success.
    EXPECT_NE(csmi(CSMI_SMP_PASS_THROUGH, 1136).command_status, CISS_SUCCESS);
    EXPECT_DONE(machine_.off());
}

// The pass-through to an adapter goes only to an adapter that is there, and only with a request that its back-end
// takes; the answer of anything else is a refusal.
TEST_F(SasMaintenance, TheAdapterPassThroughRefusesWhatNoAdapterTakes)
{
    machine_.insert(0, "d0", {.blocks = 0x20000, .interface = sim::DiskInterface::Sas});
    ASSERT_DONE(machine_.on());
    struct row {
        const char* what;
        u8 adapter;
        u8 kind;
    };
    // The first row has a kind that is acceptable and a wrong adapter, the second an adapter that
    // is there and a wrong kind.
    const row rows[] = {
        {"an adapter that is not there", 3, 1},
        {"a kind of pass-through that the back-end does not know", 0, 7},
    };
    for (const row& r : rows) {
        // Adapter and kind are bytes 11 and 12 of the CDB, and the 136 in byte 10 is the size of
        // the buffer below.
        std::vector<u8> cdb = {SCSI_BMIC_DATA_IN, 0,      0, 0, 0, 0, BMIC_PAL_PASS_THRU, 0, 0, 0, 136,
                               r.adapter,         r.kind, 0, 0, 0};
        // Both rows send the same well-formed message, so the refusal comes from the adapter or
        // the kind. The message begins at byte 8 of the buffer, which makes 8 + 3 its fourth byte.
        std::vector<u8> buffer(136);
        buffer[2] = 3;        // the message's dwords
        buffer[8 + 3] = 0x03; // IOC_FACTS
        with_tools([&](sim::Management& tools) {
            // The direction is given outright, because the buffer travels both ways while the
            // opcode speaks of data in.
            const sim::PassthruAnswer answer =
                tools.passthru({.cdb = cdb, .data_out = buffer, .data_in = 136, .direction = CISS_DIRECTION_BOTH});
            EXPECT_EQ(answer.error, 0) << r.what;
            EXPECT_NE(answer.command_status, CISS_SUCCESS) << r.what;
        });
    }
    EXPECT_TRUE(answers());
    EXPECT_DONE(machine_.off());
}

// The host's reset of the controller, on the SAS adapter, with volumes of SAS and of SATA drives.
TEST_F(SasMaintenance, ControllerResetBringsTheAdapterBackForTheVolumes)
{
    // The split at bay 3 follows the volumes of the scenario: the RAID 5 gets three SAS drives and
    // the RAID 1 two SATA drives, so neither volume mixes the kinds.
    for (u8 bay = 0; bay < 5; bay++)
        machine_.insert(bay, "d" + std::to_string(bay),
                        {.blocks = DRIVE_DATA_BLOCKS + test::METADATA_BLOCKS,
                         .interface = bay < 3 ? sim::DiskInterface::Sas : sim::DiskInterface::Sata});
    expect_volumes_served_after_resets();
}

} // namespace
