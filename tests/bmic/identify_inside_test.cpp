// The identify and sense replies byte by byte, from a device table, drive records and boxes set up by hand. Expected
// bytes are written out from the command set, not taken from the code.
#include "bmic/command_table.h"
#include "core/drive_params.h"
#include "encl/enclosure.h"
#include "hw/nvram.h"
#include "log/lockup.h"
#include "pal/api.h"
#include "pal/manager.h"
#include "resource/listbuff.h"
#include "resource/logical_request.h"
#include "resource/request_status.h"
#include "ris/ris.h"
#include "tests/support/inside/firmware_fixture.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

using Bytes = std::vector<u8>;
using testing::ElementsAreArray;

// The reply buffer is filled with this before a command runs, so a byte that still holds it was
// not written by the handler. The tests read the byte just past a reply's end, such as byte 306
// for the controller, to pin the reply's length.
constexpr u8 UNTOUCHED = 0xEE;
// Larger than the longest reply checked here, 2048 bytes, so the byte after a reply's end still
// lies inside the buffer and can be compared with the fill value.
constexpr u32 BUFFER_SIZE = 4096;

// SetUp points the firmware's drive_params and PALMGR.devices at these tables, so a test changes
// what the handlers see by writing to them directly. The two are indexed by the same drive number
// and must be kept in step by the test.
drive_parameters drives[MAX_DRIVES];
PALDeviceInfo devices[MAX_DRIVES];
PALDeviceExt extension;

struct answer {
    u8 status = 0xFF;
    Bytes reply = Bytes(BUFFER_SIZE, UNTOUCHED);

    // Reads little-endian at any offset, aligned or not: 78 56 34 12 gives 0x12345678. The top
    // byte is widened to u32 first, because as a promoted int a value of 0x80 or more would be
    // shifted into the sign bit. The offset is not checked against the buffer's end.
    u32 u32_at(size_t offset) const
    {
        return reply[offset] | reply[offset + 1] << 8 | reply[offset + 2] << 16 |
               static_cast<u32>(reply[offset + 3]) << 24;
    }
    u16 u16_at(size_t offset) const { return static_cast<u16>(reply[offset] | reply[offset + 1] << 8); }
    // The upper half is widened to 64 bits before the shift, since shifting a 32-bit value by 32
    // is undefined.
    u64 u64_at(size_t offset) const { return u32_at(offset) | u64{u32_at(offset + 4)} << 32; }
    Bytes bytes(size_t offset, size_t count) const
    {
        return Bytes(reply.begin() + offset, reply.begin() + offset + count);
    }
};

// Runs the BMIC handler for `command` as the dispatcher does, with the drive or box number where the host puts it.
answer run(u8 command, u16 selector = 0)
{
    answer result;
    // Lives on the stack, which is enough because the request is executed and freed before this
    // function returns.
    listbuff envelope{};
    logical_request& request = alloc_logical_request();
    request.parent = &envelope;
    request.unit = CONTROLLER_UNIT;
    request.request_type = REQ_HOST_COMMAND;
    request.command = command;
    request.cdb[0] = SCSI_BMIC_DATA_IN;
    request.cdb[6] = command;
    // The selector is split: its high byte goes into CDB byte 9 and its low byte into the block
    // number, shifted by BMIC_DRIVE_SHIFT. Selector 32 thus leaves byte 9 at 0 and puts 32 into
    // the block.
    request.cdb[9] = static_cast<u8>(selector >> 8);
    request.block = u64{static_cast<u8>(selector)} << BMIC_DRIVE_SHIFT;
    request.sg_count = 1;
    // The handler writes straight into the vector's storage, so the vector must not be resized
    // until the request has completed.
    request.sg[0].address = reinterpret_cast<uintptr_t>(result.reply.data());
    request.sg[0].length = BUFFER_SIZE;
    // A refused command completes as well, so this holds for each outcome tested here; whether the
    // command succeeded is told by request.status alone.
    EXPECT_EQ(execute_non_scsi_request(request), COMMAND_COMPLETE);
    // Taken before the request is freed, as the record may not be read after that.
    result.status = request.status;
    free_logical_request(request);
    return result;
}

// Fills both the drive record and the device record for a drive attached directly to the
// controller by one phy. The model must have at least 16 characters, padded with spaces, because
// 16 bytes are copied whatever the string's length.
void make_sata_drive(u32 number, const char* model)
{
    drive_parameters& drive = drives[number];
    drive.drive_present = true;
    drive.box_index = NO_BOX;
    drive.block_size = 512;
    // 2^32 blocks, one more than a 32-bit field can hold, so the replies must treat their 32-bit
    // and 64-bit block counts differently. The metadata starts 65536 blocks below the end, which
    // is 32 MiB at 512 bytes a block.
    drive.drive_blocks = 0x1'0000'0000;
    drive.metadata_base = 0x1'0000'0000 - 65536;
    drive.current_temp = 30;
    std::memcpy(drive.inquiry().vendor, "ATA     ", 8);
    std::memcpy(drive.inquiry().product, model, 16);
    PALDeviceInfo& device = devices[number];
    device.present = true;
    device.DevType = DEV_SATA;
    device.DevFlags = DEV_FLAG_DIRECT;
    device.phy_count = 1;
    device.path_count = 1;
    device.PathsPresent = 0x1;
    device.Path[0].hops = 1;
    device.Path[0].connector = 0;
    // The drive hangs on the controller phy of its own number: drive 4 gets map 0x10, and its
    // reply must then name phy 4.
    device.Path[0].CtlrPhyMap = bit(number);
    device.Path[0].parent = LINK_TO_CONTROLLER;
    device.phy_to_index[0] = LINK_TO_CONTROLLER;
    device.link_rate[0] = PHY_RATE_6G;
}

class IdentifyReplies : public test::FirmwareTest {
protected:
    // Starts each test from a table of empty positions and two internal connectors. The memory
    // pools come first, since run() takes its request from them.
    void SetUp() override
    {
        FirmwareTest::SetUp();
        in_kernel([] { test::start_memory_pools(); });
        drive_params = drives;
        PALMGR.devices = devices;
        // The device positions share one extension record, so anything written through one of them
        // is seen through the others too.
        for (PALDeviceExt*& record : PALMGR.extensions)
            record = &extension;
        for (u32 number = 0; number < MAX_DRIVES; number++) {
            drives[number].inquiry_data[0] = INQUIRY_NO_DEVICE;
            drives[number].box_index = NO_BOX;
            for (u16& index : devices[number].phy_to_index)
                index = LINK_TO_NOTHING;
        }
        // One past the last management device, which makes the range from the lowest to the last
        // empty.
        PALMGR.lowest_mgmt_device = LAST_MGMT_DEVICE + 1;
        PALMGR.internal_connector_count = 2;
        // Connector I1 owns phys 0 to 3 (0x0F) and I2 owns phys 4 and 5 (0x30). A name keeps its
        // first character in the high byte, while the replies give the first character first.
        PALMGR.internal_connectors[0] = {.phys = 0x0F, .name = 'I' << 8 | '1'};
        PALMGR.internal_connectors[1] = {.phys = 0x30, .name = 'I' << 8 | '2'};
    }
};

INSTANTIATE_ON_EVERY_SCHEDULE(IdentifyReplies);

TEST_P(IdentifyReplies, ControllerWithoutAConfigurationGivesTheSignatureKeptInNvram)
{
    in_kernel([] {
        local_nvram_contents.config_signature = 0x12345678;
        make_sata_drive(0, "MODEL ONE       ");
        make_sata_drive(5, "MODEL ONE       ");
        devices[5].external = true;
        drives[7].non_disk_device_present = true;
        devices[7].DevType = DEV_EXPANDER;

        const answer controller = run(BMIC_ID_CTLR);
        EXPECT_EQ(controller.status, REQUEST_GOOD);
        EXPECT_EQ(controller.reply[0], 0);
        EXPECT_EQ(controller.u32_at(1), 0x12345678u);
        // One bit per drive number: drives 0 and 5 give 0x01 | 0x20 = 0x21, the external drive 5
        // alone gives 0x20, and the non-disk device 7 gives 0x80 in a map of its own.
        EXPECT_EQ(controller.u16_at(54), 0x0021);
        EXPECT_EQ(controller.u16_at(70), 0x0020);
        EXPECT_EQ(controller.u16_at(86), 0x0080);
        EXPECT_EQ(controller.reply[161], 1); // the expander among them
        EXPECT_EQ(controller.u16_at(290), 0x0021);
        EXPECT_EQ(controller.u16_at(294), 0x0020);
        EXPECT_EQ(controller.u16_at(298), 0x0080);
        // These fields hold the byte offsets of the three extended maps checked just above, so
        // moving a map means changing its offset here as well.
        EXPECT_EQ(controller.u16_at(162), 290);
        EXPECT_EQ(controller.u16_at(164), 294);
        EXPECT_EQ(controller.u16_at(166), 298);
        // No lockup: of the two lockup bits only "reported"; single paths give no path bit.
        EXPECT_EQ(controller.reply[188], 0);
        EXPECT_EQ(controller.u32_at(184), 0xFE51A000u | 0x200 | 0x4);
        EXPECT_EQ(controller.reply[306], UNTOUCHED);
    });
}

TEST_P(IdentifyReplies, ControllerReportsALockupClearedFromNvramAndTheDrivesPaths)
{
    in_kernel([] {
        local_nvram_contents.last_lockup_code = 0x42;
        // Clears the code in NVRAM, yet the reply below must still give 0x42. The handler
        // therefore cannot be reading it from NVRAM, and the code has to be stored before this
        // call.
        clear_last_lockup();
        ASSERT_EQ(local_nvram_contents.last_lockup_code, 0);
        for (u32 number : {1u, 2u}) {
            make_sata_drive(number, "MODEL ONE       ");
            devices[number].PathsPresent = 0x3;
        }
        const answer controller = run(BMIC_ID_CTLR);
        EXPECT_EQ(controller.reply[188], 0x42);
        // Compared with the reply without a lockup and with single paths, 0x8 is added for the
        // lockup and 0x40, 0x80 and 0x100 for the paths. Both drives have paths 0 and 1 here.
        EXPECT_EQ(controller.u32_at(184), 0xFE51A000u | 0x200 | 0x4 | 0x8 | 0x40 | 0x80 | 0x100);

        // One drive's second path gone: the paths common to all are fewer than two.
        devices[2].PathsPresent = 0x5;
        // Drive 1 has paths 0x3 and drive 2 has 0x5, so each still has two but they share only
        // path 0 (0x3 & 0x5 = 0x1). Only 0x100 goes.
        EXPECT_EQ(run(BMIC_ID_CTLR).u32_at(184) & 0x1C0, 0x0C0u);
        devices[2].PathsPresent = 0x1;
        // Now drive 2 has a single path, so 0x80 goes too; 0x40 stays because drive 1 still has
        // two.
        EXPECT_EQ(run(BMIC_ID_CTLR).u32_at(184) & 0x1C0, 0x040u);
    });
}

TEST_P(IdentifyReplies, DriveNumberBeyondTheTableIsInvalidAndNothingIsCopied)
{
    in_kernel([] {
        const answer refused = run(BMIC_ID_PHYS_DRIVE, 32);
        EXPECT_EQ(refused.status, REQUEST_INVALID);
        EXPECT_THAT(refused.bytes(0, 16), ElementsAreArray(Bytes(16, UNTOUCHED)));
        EXPECT_EQ(run(BMIC_SENSE_BUS_PARAMS, MAX_BOXES).status, REQUEST_INVALID);
    });
}

TEST_P(IdentifyReplies, DirectAttachedDriveInNoBoxIsNamedByItsConnector)
{
    in_kernel([] {
        make_sata_drive(4, "MODEL ONE       ");
        std::memcpy(drives[4].serial_number, "SERIAL-4", 8);
        std::memcpy(drives[4].firmware_version, "FW123456", 8);
        devices[4].Path[0].connector = 1;
        drives[4].write_cache_changeable = true;

        const answer drive = run(BMIC_ID_PHYS_DRIVE, 4);
        EXPECT_EQ(drive.status, REQUEST_GOOD);
        // Byte 1 is the drive number and bytes 2 and 3 the block size, 0x0200 = 512. The block
        // count does not fit in bytes 4 to 7, which are all ones; the full count stands at byte
        // 122. Bytes 8 to 11 give the 65536 blocks from the metadata to the drive's end.
        EXPECT_THAT(drive.bytes(0, 12), ElementsAreArray(Bytes{0, 4, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0}));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(drive.reply.data()) + 12, 24), "ATA     MODEL ONE       ");
        EXPECT_THAT(drive.bytes(36, 16), ElementsAreArray(Bytes(16, 0)));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(drive.reply.data()) + 52, 8), "SERIAL-4");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(drive.reply.data()) + 92, 8), "FW123456");
        EXPECT_EQ(drive.reply[103], 0x01);
        EXPECT_EQ(drive.reply[106], 0x80 | 0x20);
        EXPECT_EQ(drive.reply[107], 0x10);
        // The internal connector of its path, first character first; bay = drive number + 1.
        EXPECT_THAT(drive.bytes(112, 4), ElementsAreArray(Bytes{'I', '2', 0, 5}));
        EXPECT_EQ(drive.reply[120], DEV_SATA);
        EXPECT_EQ(drive.u64_at(122), 0x1'0000'0000u);
        // The metadata base plus 2048 blocks: 4294967296 - 65536 + 2048 = 4294903808.
        EXPECT_EQ(drive.u64_at(130), 0x1'0000'0000u - 65536 + 2048);
        EXPECT_EQ(drive.u32_at(138), 320u);
        EXPECT_EQ(drive.u32_at(162), 0x10u);
        EXPECT_EQ(drive.u16_at(194), 1);
        // Its one phy goes to the controller's phy 4; no box, so no bays.
        EXPECT_EQ(drive.reply[196], DEV_CONTROLLER);
        EXPECT_EQ(drive.reply[452], 0);
        EXPECT_EQ(drive.u16_at(708), 0xFFFE);
        EXPECT_EQ(drive.reply[1224], PHY_RATE_6G);
        EXPECT_EQ(drive.reply[1480], 4);
        EXPECT_THAT(drive.bytes(1736, 3), ElementsAreArray(Bytes{0x1, 0, 0}));
        EXPECT_THAT(drive.bytes(1739, 8), ElementsAreArray(Bytes{'I', '2', 0, 0, 0, 0, 0, 0}));
        EXPECT_THAT(drive.bytes(1755, 4), ElementsAreArray(Bytes(4, 0)));
        EXPECT_EQ(drive.reply[1792], 30);
        EXPECT_EQ(drive.reply[1862], 0x80);
        EXPECT_EQ(drive.reply[2048], UNTOUCHED);
    });
}

TEST_P(IdentifyReplies, OnlyTheLowestDriveOfAModelWithBadFirmwareIsMarkedFirst)
{
    in_kernel([] {
        for (u32 number : {1u, 3u, 6u}) {
            make_sata_drive(number, number == 1 ? "OTHER MODEL     " : "MODEL ONE       ");
            drives[number].bad_drive_fw_flags = 0x01;
        }
        // Drive 1 is the only one of its model and so also the lowest. Drives 3 and 6 share a
        // model, so 3 carries the extra 0x0080 and 6 has only the 0x0004 for bad firmware.
        EXPECT_EQ(run(BMIC_ID_PHYS_DRIVE, 1).u16_at(1222), 0x0004 | 0x0080);
        EXPECT_EQ(run(BMIC_ID_PHYS_DRIVE, 3).u16_at(1222), 0x0004 | 0x0080);
        EXPECT_EQ(run(BMIC_ID_PHYS_DRIVE, 6).u16_at(1222), 0x0004);
    });
}

TEST_P(IdentifyReplies, AbsentExpanderGivesOnlyItsIdentityAndPhys)
{
    in_kernel([] {
        PALDeviceInfo& expander = devices[28];
        // Present in the device table, but drives[28].drive_present stays false, and that is what
        // makes the reply count it as absent.
        expander.present = true;
        expander.DevType = DEV_EXPANDER;
        expander.phy_count = 2;
        expander.PathsPresent = 0x1;
        expander.phy_to_index[0] = LINK_TO_CONTROLLER;
        expander.Path[0].hops = 1;
        expander.Path[0].CtlrPhyMap = 0x30;
        // Set to non-zero values so that the zeros expected below show the state fields being
        // skipped, not merely copied from an empty record.
        drives[28].current_temp = 40;
        drives[28].block_size = 512;

        const answer reply = run(BMIC_ID_PHYS_DRIVE, 28);
        EXPECT_EQ(reply.status, REQUEST_RECOVERED); // not present, but answered
        // The number is split by 16: 28 = 1 * 16 + 12.
        EXPECT_THAT(reply.bytes(0, 2), ElementsAreArray(Bytes{1, 12}));
        EXPECT_EQ(reply.u16_at(2), 0);   // no state fields
        EXPECT_EQ(reply.reply[1792], 0); // not even the "not present" temperature
        EXPECT_EQ(reply.reply[107], 0x10);
        EXPECT_EQ(reply.reply[120], DEV_EXPANDER);
        EXPECT_THAT(reply.bytes(112, 2), ElementsAreArray(Bytes{0, 0}));
        // One entry per phy. Phy 0 leads to the controller; phy 1 keeps the LINK_TO_NOTHING from
        // SetUp and gives 0xFF here and 0xFFFF in the two-byte entries from byte 708.
        EXPECT_THAT(reply.bytes(196, 2), ElementsAreArray(Bytes{DEV_CONTROLLER, 0xFF}));
        EXPECT_EQ(reply.u16_at(708), 0xFFFE);
        EXPECT_EQ(reply.u16_at(710), 0xFFFF);
        EXPECT_EQ(reply.reply[1480], 4); // the lowest of the controller phys of its one-hop path
        EXPECT_EQ(reply.reply[1481], 0);

        // An absent position of another kind gets its state fields: 255 for the temperature.
        const answer empty = run(BMIC_ID_PHYS_DRIVE, 9);
        EXPECT_EQ(empty.status, REQUEST_RECOVERED);
        EXPECT_EQ(empty.reply[1792], 0xFF);
        EXPECT_THAT(empty.bytes(112, 4), ElementsAreArray(Bytes{'?', '?', 0, 10}));
    });
}

TEST_P(IdentifyReplies, BoxNotInUseGivesTheHeaderFieldsOnly)
{
    in_kernel([] {
        enclosure& box = sas_enclosure[3];
        box = {};
        box.port_id = 'E' << 8 | '1';
        box.box_on_port = 2;
        // Must not show up in the reply: byte 266, which carries the count for a box in use, is
        // expected to be 0.
        box.bay_count = 8;
        box.active_sep = NO_DEVICE;

        const answer reply = run(BMIC_SENSE_BUS_PARAMS, 3);
        EXPECT_EQ(reply.status, REQUEST_GOOD);
        Bytes expected(1202, 0);
        expected[105] = 2;
        expected[129] = 0x80;
        expected[214] = 'E';
        expected[215] = '1';
        // Little-endian length of the whole reply, 1202 = 0x04B2, so 0xB2 then 0x04. Bytes 482 and
        // 483 likewise hold 1190, the offset of the drive map near the end.
        expected[412] = 1202 & 0xFF;
        expected[413] = 1202 >> 8;
        expected[418] = 32;
        expected[482] = 1190 & 0xFF;
        expected[483] = 1190 >> 8;
        EXPECT_THAT(reply.bytes(0, 1202), ElementsAreArray(expected));
        EXPECT_EQ(reply.reply[1202], UNTOUCHED);
    });
}

TEST_P(IdentifyReplies, SgpioBoxStopsItsBayMapAtFourBays)
{
    in_kernel([this] {
        // The box keeps a pointer to this local array, which is why the box is cleared again at
        // the end of the test, before the array goes away.
        u16 bays[6] = {11, 12, 13, 14, 15, 16};
        enclosure& box = sas_enclosure[0];
        box = {};
        box.in_use = true;
        box.protocol = BOX_SGPIO;
        box.bay_count = 6;
        box.first_bay_index = 2;
        box.bay_device_map = bays;
        box.active_sep = NO_DEVICE;
        make_sata_drive(2, "MODEL ONE       ");
        drives[2].box_index = 0;

        const answer reply = run(BMIC_SENSE_BUS_PARAMS, 0);
        EXPECT_EQ(reply.status, REQUEST_GOOD);
        for (u32 bay = 0; bay < 6; bay++) {
            // Bays 0 to 3 give devices 11 to 14; bays 4 and 5 stay 0 although the map has entries
            // for them. The second copy of the map, from byte 486, stops at the same place.
            EXPECT_EQ(reply.u16_at(41 + 2 * bay), bay < 4 ? bays[bay] : 0) << bay;
            EXPECT_EQ(reply.u16_at(486 + 2 * bay), bay < 4 ? bays[bay] : 0) << bay;
        }
        EXPECT_TRUE(logged("sense_bus_parameters: Enclosure bay count is not valid 6"));
        EXPECT_EQ(reply.u32_at(216), 0x4u);  // drive 2 is in the box
        // The limit of four does not apply to the bay masks: six bays from index 2 give 0x3F << 2
        // = 0xFC.
        EXPECT_EQ(reply.u32_at(232), 0xFCu); // bays 2-7
        EXPECT_EQ(reply.u32_at(248), 0xFCu);
        EXPECT_EQ(reply.u32_at(1190), 0x4u);
        EXPECT_EQ(reply.u16_at(128), 0x8000 | 0x0002); // internal; no valid processor
        EXPECT_EQ(reply.reply[266], 6);
        EXPECT_EQ(reply.reply[325], BOX_SGPIO);
        // Three little-endian offsets, 0x04A6 = 1190, 0x04AA = 1194 and 0x04AE = 1198: four-byte
        // maps, the last ending at the reply's length of 1202.
        EXPECT_THAT(reply.bytes(405, 7), ElementsAreArray(Bytes{0xA6, 0x04, 0xAA, 0x04, 0xAE, 0x04, 2}));
        sas_enclosure[0] = {};
    });
}

TEST_P(IdentifyReplies, SubsystemGivesEachConnectorTheAddressOfItsLowestPhy)
{
    in_kernel([] {
        wwid_number = 0x5000'1234'5678'9A00;
        PALMGR.external_connector_count = 1;
        PALMGR.external_connectors[0] = {.phys = 0, .name = 'E' << 8 | '1'};

        const answer reply = run(BMIC_SENSE_SUBSYS);
        EXPECT_EQ(reply.status, REQUEST_GOOD);
        EXPECT_THAT(reply.bytes(36, 8), ElementsAreArray(Bytes{0x50, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0}));
        EXPECT_THAT(reply.bytes(492, 2), ElementsAreArray(Bytes{2, 1}));
        // Entries are 12 bytes each, with the phy map first and the name at byte 8. The external
        // connectors start at 592, which is 496 + 8 * 12, so the internal ones have eight places
        // whether used or not.
        EXPECT_THAT(reply.bytes(496, 12), ElementsAreArray(Bytes{0x0F, 0, 0, 0, 0, 0, 0, 0, 'I', '1', 0, 0}));
        EXPECT_THAT(reply.bytes(508, 12), ElementsAreArray(Bytes{0x30, 0, 0, 0, 0, 0, 0, 0, 'I', '2', 0, 0}));
        EXPECT_THAT(reply.bytes(592, 12), ElementsAreArray(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 'E', '1', 0, 0}));
        EXPECT_EQ(reply.u32_at(704), 1260u);
        EXPECT_THAT(reply.bytes(708, 8), ElementsAreArray(Bytes{0x50, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0x00}));
        // Addresses lie 32 bytes apart per connector, so the second is at 708 + 32. Its lowest phy
        // is 4 (0x30), which is added to the controller's own address: 9A00 becomes 9A04.
        EXPECT_THAT(reply.bytes(740, 8), ElementsAreArray(Bytes{0x50, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0x04}));
        EXPECT_THAT(reply.bytes(964, 8), ElementsAreArray(Bytes(8, 0))); // no phys, no address
        EXPECT_EQ(reply.reply[1260], UNTOUCHED);
    });
}

TEST_P(IdentifyReplies, RequestSenseIsAllZerosAndThePhyLossPairCopiesNothing)
{
    in_kernel([] {
        const answer sense = run(BMIC_GET_SENSE_DATA);
        EXPECT_EQ(sense.status, REQUEST_GOOD);
        // The buffer started out filled with 0xEE, so zeros here were really written by the
        // handler.
        EXPECT_THAT(sense.bytes(0, 1088), ElementsAreArray(Bytes(1088, 0)));
        EXPECT_EQ(sense.reply[1088], UNTOUCHED);
        for (u8 command : {BMIC_SET_PHY_LOSS_INFO, BMIC_GET_PHY_LOSS_INFO}) {
            const answer reply = run(command);
            EXPECT_EQ(reply.status, REQUEST_GOOD);
            EXPECT_EQ(reply.reply[0], UNTOUCHED);
        }
    });
}

} // namespace
