// What the parser accepts of a host's command block and what it refuses, and the checks that a read or write of a
// volume passes before anything is touched.
#include "os/address.h"
#include "parse/ciss_parser.h"
#include "parse/read_write.h"
#include "resource/io_path.h"
#include "resource/listbuff.h"
#include "resource/logical_request.h"
#include "resource/memory_pools.h"
#include "ris/ris.h"
#include "tests/support/inside/firmware_fixture.h"
#include "wire/bmic.h"
#include "wire/ris.h"
#include "wire/scsi.h"

#include <cstring>
#include <memory>

namespace test {
namespace {

constexpr u32 BLOCK = 512;

// A command block with room for 64 elements, as the host lays it out, and its envelope.
struct host_command {
    // The elements follow the command block directly in one buffer, as ciss_sg_list() expects to
    // find them behind the block it is given.
    alignas(32) u8 bytes[sizeof(CommandList_struct) + 64 * sizeof(sg_element)] = {};
    listbuff envelope = {};

    host_command()
    {
        envelope.command = &block();
        // The envelope points back into this same object, so a host_command has to stay where it
        // was built: a copy would carry an envelope that still refers to the first one's bytes.
        envelope.host_address = reinterpret_cast<uintptr_t>(bytes);
    }

    CommandList_struct& block() { return *reinterpret_cast<CommandList_struct*>(bytes); }
    sg_element* list() { return ciss_sg_list(block()); }

    void to_volume(u8 unit)
    {
        block().LunAddrBytes = {};
        block().LunAddrBytes.unit = unit;
        block().LunAddrBytes.mode = LUN_MODE_VOLUME;
    }

    void cdb(std::initializer_list<u8> bytes_of_cdb)
    {
        // Clearing the whole CDB first lets a short command leave zeros behind it, also when one
        // host_command is used for several commands in turn.
        std::memset(block().CDB, 0, sizeof(block().CDB));
        std::copy(bytes_of_cdb.begin(), bytes_of_cdb.end(), block().CDB);
    }

    // `elements` in the block, `total` with chains.
    void elements(std::initializer_list<u32> lengths, u32 total = 0)
    {
        // Element i gets the address 0x123450000 + i * 0x10000. The base lies above 4 GiB, so both
        // halves of the 64-bit address are in use.
        u32 i = 0;
        for (u32 length : lengths) {
            list()[i] = {0x1'2345'0000 + u64{i} * 0x10000, length, 0};
            i++;
        }
        // A total of 0 stands for "no chains" and becomes the number of lengths given. A
        // mismatched count with no elements present is set in the fields directly by the test that
        // needs it.
        block().SGList = static_cast<u8>(i);
        block().SGTotal = static_cast<u16>(total != 0 ? total : i);
    }

    const ciss_invalid_field& refusal() const { return envelope.error_info.MoreInfo.invalid; }
};

// Parses, and gives the request back at once; answers whether it was accepted.
bool accepted(host_command& command, logical_request* copy = nullptr)
{
    // A refused request is not freed here, because the parser has to give its record back itself.
    // The chain segment test checks that by counting the free records.
    logical_request* request = parse_ciss_request(command.envelope, alloc_logical_request());
    if (request == nullptr)
        return false;
    // The bytes are copied before the record returns to the pool, where the next command may take
    // it and overwrite it.
    if (copy != nullptr)
        std::memcpy(static_cast<void*>(copy), request, sizeof(*copy));
    free_logical_request(*request);
    return true;
}

class CissParser : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        in_kernel(start_memory_pools);
    }
};

INSTANTIATE_ON_EVERY_SCHEDULE(CissParser);

TEST_P(CissParser, AReadOrWriteWhoseListCannotHoldItsBlocksIsRefusedWithValidationOff)
{
    struct row {
        std::initializer_list<u8> cdb;
        std::initializer_list<u32> lengths;
        bool accepted;
    };
    // READ(16) of 2^23 blocks is 2^32 bytes, which a 32-bit product would see as 0.
    const row rows[] = {
        {{SCSI_WRITE_10, 0, 0, 0, 0x10, 0, 0, 0, 8}, {4096}, true},
        {{SCSI_WRITE_10, 0, 0, 0, 0x10, 0, 0, 0, 8}, {2048, 1024}, false},
        {{SCSI_READ_10, 0, 0, 0, 0, 0, 0, 0, 8}, {}, false},
        {{SCSI_READ_6, 0, 0, 0, 0}, {255 * BLOCK}, false}, // a count of 0 is 256 blocks
        {{SCSI_READ_6, 0, 0, 0, 0}, {256 * BLOCK}, true},
        {{SCSI_READ_16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0}, {}, false},
        {{SCSI_READ_16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0}, {0x8000'0000, 0x8000'0000}, true},
    };
    // Eight blocks need 8 * 512 = 4096 bytes, so one element of 4096 passes while 2048 + 1024 =
    // 3072 falls short. For READ(16) of 0x800000 blocks two elements of 0x80000000 add up to
    // exactly 2^32, so the sum of the lengths needs more than 32 bits as well.
    in_kernel([&] {
        // With the flag at 0 the refusals below must come from a check that does not depend on it.
        IoPathVars.validate_command_lists = 0;
        for (const row& r : rows) {
            host_command command;
            command.to_volume(0);
            command.cdb(r.cdb);
            command.elements(r.lengths);
            EXPECT_EQ(accepted(command), r.accepted) << "opcode " << int(command.block().CDB[0]);
            if (!r.accepted) {
                // The refusal points just past the command block, where the list begins, and gives
                // size 0 since no single field of the block is at fault.
                EXPECT_EQ(command.refusal().offset, sizeof(CommandList_struct));
                EXPECT_EQ(command.refusal().size, 0);
            }
        }
    });
    EXPECT_TRUE(logged("BAD Command: SGL size inconsistent with CDB blocks"));
}

TEST_P(CissParser, AChainSegmentThatHoldsNoWholeElementIsRefusedAndTheRequestGoesBack)
{
    in_kernel([] {
        const u32 free_before = logical_requests_available();
        // The total of 3 is one data element, the chain element and one element in the segment. An
        // element is 16 bytes, so 0, 8 and 24 are none, half, and one and a half of them.
        for (u32 chain_length : {0U, 8U, 24U}) {
            host_command command;
            command.to_volume(0);
            command.cdb({SCSI_READ_10, 0, 0, 0, 0, 0, 0, 0, 1});
            command.elements({BLOCK, chain_length}, 3);
            // This has to follow elements(), which writes an extension of 0 into each element.
            command.list()[1].extension = SG_CHAIN;
            EXPECT_FALSE(accepted(command)) << chain_length;
            EXPECT_EQ(command.refusal().offset, sizeof(CommandList_struct));
        }
        // A refusal that kept its record would leave this count one lower per round, three in all.
        EXPECT_EQ(logical_requests_available(), free_before);
    });
    EXPECT_TRUE(logged("BAD Command: Chained SGL fetch error"));
}

TEST_P(CissParser, AChainedListIsFetchedOverTheElementThatLocatesIt)
{
    in_kernel([] {
        auto* segment = static_cast<sg_element*>(SHRAM_Alloc(2 * sizeof(sg_element)));
        // Together with the one block described in the command itself, these make 1 + 3 + 4 = 8
        // blocks, the count in the CDB, so the size check passes.
        segment[0] = {0x2'0000'0000, 3 * BLOCK, 0};
        segment[1] = {0x2'0001'0000, 4 * BLOCK, 0};

        host_command command;
        command.to_volume(0);
        command.cdb({SCSI_WRITE_10, 0, 0, 0, 0, 0, 0, 0, 8});
        // The total counts the chain element as well as the elements of its segment.
        command.elements({BLOCK, 2 * sizeof(sg_element)}, 4);
        // The chain element takes the place of the second one that elements() wrote, and locates
        // the segment by its physical address.
        command.list()[1] = {OS_virt_to_phys(segment), 2 * sizeof(sg_element), SG_CHAIN};

        logical_request request;
        ASSERT_TRUE(accepted(command, &request));
        // Of the total of 4 the chain element drops out: the first fetched element takes its slot,
        // index 1, and the second goes to index 2. The last one must carry no chain mark.
        ASSERT_EQ(request.sg_count, 3U);
        EXPECT_EQ(u64{request.simple_array[1].address}, 0x2'0000'0000U);
        EXPECT_EQ(u64{request.simple_array[2].address}, 0x2'0001'0000U);
        EXPECT_EQ(u32{request.simple_array[2].extension}, 0U);
    });
}

TEST_P(CissParser, TheErrorAreaIsClearedAtIntakeAndACissCommandToAVolumeNamesNoBlocks)
{
    in_kernel([] {
        host_command write;
        write.to_volume(0);
        write.cdb({SCSI_WRITE_10, 0, 0, 0, 0x10, 0, 0, 0, 8});
        write.elements({8 * BLOCK});
        logical_request earlier;
        ASSERT_TRUE(accepted(write, &earlier));
        // Bytes 2 to 5 of the CDB are 00 00 10 00, high byte first, which is block 0x1000.
        EXPECT_EQ(earlier.block, 0x1000U);

        // The record that the write used comes back first; what it held must not be taken for this command's range.
        host_command ciss;
        ciss.to_volume(0);
        ciss.cdb({SCSI_CISS_DATA_OUT, BMIC_WRITE});
        // A new envelope is zeroed already, so the area is filled with a pattern to show that the
        // parser does the clearing.
        std::memset(&ciss.envelope.error_info, 0xA5, sizeof(ciss.envelope.error_info));
        logical_request request;
        ASSERT_TRUE(accepted(ciss, &request));
        // For this opcode the command comes from byte 1 of the CDB. The block and count must be 0
        // and not the 0x1000 and 8 of the earlier write.
        EXPECT_EQ(request.command, BMIC_WRITE);
        EXPECT_EQ(request.block, 0U);
        EXPECT_EQ(request.block_count, 0U);

        const u8* area = reinterpret_cast<const u8*>(&ciss.envelope.error_info);
        EXPECT_EQ(std::count(area, area + sizeof(ciss_error_info), 0), long(sizeof(ciss_error_info)));
    });
}

TEST_P(CissParser, TotalsAndAddressesOutsideTheFormatAreRefusedWithTheOffendingField)
{
    struct row {
        u8 present;
        u16 total;
        u8 offset;
        u8 size;
        u32 value;
    };
    // The second row has fewer elements in total than are present, and the third has none present
    // although the total says 3. Each is blamed on the two bytes of SGTotal, with the refused
    // total as the value.
    const row rows[] = {
        {1, 545, offsetof(CommandList_struct, SGTotal), 2, 545},
        {2, 1, offsetof(CommandList_struct, SGTotal), 2, 1},
        {0, 3, offsetof(CommandList_struct, SGTotal), 2, 3},
    };
    in_kernel([&] {
        for (const row& r : rows) {
            host_command command;
            command.to_volume(0);
            command.cdb({SCSI_TEST_UNIT_READY});
            command.block().SGList = r.present;
            command.block().SGTotal = r.total;
            EXPECT_FALSE(accepted(command)) << r.total;
            EXPECT_EQ(command.refusal().offset, r.offset);
            EXPECT_EQ(command.refusal().size, r.size);
            EXPECT_EQ(u32{command.refusal().value}, r.value);
        }

        host_command bmic;
        // Byte 1 carries the unit and byte 6 the command. Unit 64 is refused for 0x11 but accepted
        // for BMIC_EVENT_NOTIFY, so the check of the unit depends on the command.
        bmic.cdb({SCSI_BMIC_DATA_IN, 64, 0, 0, 0, 0, 0x11});
        EXPECT_FALSE(accepted(bmic));
        EXPECT_EQ(bmic.refusal().offset, offsetof(CommandList_struct, CDB) + 1);
        bmic.cdb({SCSI_BMIC_DATA_IN, 64, 0, 0, 0, 0, BMIC_EVENT_NOTIFY});
        EXPECT_TRUE(accepted(bmic));
    });
    EXPECT_TRUE(logged("BAD Command: Invalid SG total"));
    EXPECT_TRUE(logged("BAD Command: Invalid BMIC unit"));
}

// ---- The checks of a read or write, before the cache, the zone masks or a drive ----

class VolumeChecks : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        image_ = std::make_unique<ris_image>();
        in_kernel([this] {
            start_memory_pools();
            global_ris = image_.get();
            unit_config& layout = current_layout(0);
            layout.volume_state = VOLUME_OK;
            layout.data_dist_mode = DIST_DIRECT;
            layout.logical_blocks = 1000;
            // All bits are set so that noting an access to a zone would show as a change; a mask
            // still at 0xFFFF means that nothing was noted.
            layout.no_write_yet_zones = 0xFFFF;
            layout.no_acc_yet_zones = 0xFFFF;
        });
    }

    void TearDown() override
    {
        // The pointer is dropped while the image still exists, since image_ is freed only when the
        // fixture itself is destroyed.
        in_kernel([] { global_ris = nullptr; });
        FirmwareTest::TearDown();
    }

    // The sense key and ASC that the host gets, or 0 and 0 for a request that went on.
    static std::pair<u8, u8> answer(u8 unit, u8 command, u64 block = 0, u32 count = 8)
    {
        listbuff envelope = {};
        logical_request& request = alloc_logical_request();
        request.parent = &envelope;
        request.request_type = REQ_UNIT_COMMAND | REQ_FROM_HOST;
        request.unit = unit;
        request.command = command;
        request.block = block;
        request.block_count = count;
        // COMMAND_COMPLETE here means that the checks answered the request on the spot, so the
        // sense data is in the envelope and the record is this function's to free.
        if (logical_read_write(request) != COMMAND_COMPLETE)
            return {0, 0};
        EXPECT_EQ(request.status, REQUEST_INVALID);
        free_logical_request(request);
        const auto& sense = *reinterpret_cast<const fixed_sense_data*>(envelope.error_info.SenseInfo);
        EXPECT_EQ(envelope.error_info.CommandStatus, CISS_TARGET_STATUS);
        return {static_cast<u8>(sense.key & SENSE_KEY_MASK), sense.asc};
    }

    std::unique_ptr<ris_image> image_;
};

INSTANTIATE_ON_EVERY_SCHEDULE(VolumeChecks);

TEST_P(VolumeChecks, VolumeNumbersBeyondTheTableAreNotConfigured)
{
    in_kernel([] {
        for (u8 unit : {64, 100, 127})
            EXPECT_EQ(answer(unit, BMIC_READ), std::make_pair(u8{SENSE_ILLEGAL_REQUEST}, u8{ASC_UNIT_NOT_CONFIGURED}));
        // The volume has blocks 0 to 999. A read of 9 from 992 would end at block 1000, one too
        // far, while 8 would just fit. A count of 0 is refused even though block 5 exists.
        EXPECT_EQ(answer(0, BMIC_READ, 992, 9), std::make_pair(u8{SENSE_ILLEGAL_REQUEST}, u8{ASC_BLOCK_OUT_OF_RANGE}));
        EXPECT_EQ(answer(0, BMIC_READ, 5, 0), std::make_pair(u8{SENSE_ILLEGAL_REQUEST}, u8{ASC_BLOCK_OUT_OF_RANGE}));
    });
}

TEST_P(VolumeChecks, AProtectedVolumeIsRefusedBeforeItsZonesOrTheFirstWriteAreNoted)
{
    in_kernel([] {
        unit_config& layout = current_layout(0);
        layout.cv_ctl = CV_WRITE_PROTECTED | CV_READ_PROTECTED;
        EXPECT_EQ(answer(0, BMIC_WRITE), std::make_pair(u8{SENSE_DATA_PROTECT}, u8{ASC_WRITE_PROTECTED}));
        EXPECT_EQ(answer(0, BMIC_WRITE_TO_MEDIA), std::make_pair(u8{SENSE_DATA_PROTECT}, u8{ASC_WRITE_PROTECTED}));
        EXPECT_EQ(answer(0, BMIC_READ), std::make_pair(u8{SENSE_DATA_PROTECT}, u8{ASC_INCOMPATIBLE_MEDIUM}));
        // The refusals leave no trace: the first-write flag, both zone masks and the counters of
        // active requests are as they were, so there is nothing to undo.
        EXPECT_FALSE(IoPathVars.write_seen);
        EXPECT_EQ(layout.no_write_yet_zones, 0xFFFF);
        EXPECT_EQ(layout.no_acc_yet_zones, 0xFFFF);
        EXPECT_EQ(IoPathVars.active_write_thru_count, 0U);
        EXPECT_EQ(IoPathVars.active_host_read_count, 0U);
    });
}

} // namespace
} // namespace test
