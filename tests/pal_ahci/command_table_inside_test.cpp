// The command table of a slot from inside: a command buffer is taken again as soon as it comes back, and the automatic
// REQUEST SENSE of a PACKET device goes out in the very buffer of the command that failed. Whatever the buffer held,
// the controller and the device read only what the command now in it wrote.
#include "pal_ahci/records.h"
#include "pal_ahci/translate.h"
#include "resource/memory_pools.h"
#include "tests/support/inside/firmware_fixture.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace test {
namespace {

// Written out here, so that a wrong number in the module's headers cannot agree with itself.
constexpr u8 REGISTER_HOST_TO_DEVICE = 0x27;
constexpr u8 COMMAND_BIT = 0x80;
constexpr u8 CHECK_POWER_MODE = 0xE5;
constexpr u8 PACKET = 0xA0;
constexpr size_t FIS_BYTES = 20; // the five words that the header gives the controller
constexpr size_t PACKET_BYTES = 16;
constexpr u32 SLOT = 7;

using fis_bytes = std::array<u8, FIS_BYTES>;
using packet_bytes = std::array<u8, PACKET_BYTES>;

struct slot_under_test {
    std::array<ahci_command_header, AHCI_SLOTS> headers{};
    PortInfo port{};
    physical_request request{};
    void* buffer = __mem_alloc(MEM_SHRAM, MEM_NO_WAIT, AHCI_COMMAND_BUFFER_SIZE);

    slot_under_test()
    {
        port.command_list = headers.data();
        request.iop = buffer;
        // The trace of an earlier command in every byte of the buffer.
        std::memset(buffer, 0xA5, AHCI_COMMAND_BUFFER_SIZE);
    }
    ~slot_under_test() { __mem_free(MEM_SHRAM, buffer); }

    ahci_command& command() { return command_in(buffer); }

    fis_bytes fis()
    {
        fis_bytes bytes;
        std::memcpy(bytes.data(), &command().CommandTable.CFIS, FIS_BYTES);
        return bytes;
    }

    packet_bytes packet()
    {
        packet_bytes bytes;
        std::memcpy(bytes.data(), command().CommandTable.ACMD, PACKET_BYTES);
        return bytes;
    }

    void set_cdb(std::initializer_list<u8> cdb)
    {
        std::memset(request.cdb, 0, sizeof(request.cdb));
        std::copy(cdb.begin(), cdb.end(), request.cdb);
    }
};

class CommandTable : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, CommandTable, testing::Values(Schedule{}));

// TEST UNIT READY becomes CHECK POWER MODE, which names no register: all of its FIS but the type, the command bit and
// the command is zero.
TEST_P(CommandTable, ADiskCommandsFisHoldsOnlyWhatItNames)
{
    in_kernel([] {
        start_memory_pools();
        slot_under_test slot;
        slot.set_cdb({0x00, 0, 0, 0, 0, 0});
        ASSERT_TRUE(translate_request(slot.port, SLOT, slot.request));

        fis_bytes expected{};
        expected[0] = REGISTER_HOST_TO_DEVICE;
        expected[1] = COMMAND_BIT;
        expected[2] = CHECK_POWER_MODE;
        EXPECT_EQ(slot.fis(), expected);
        EXPECT_EQ(slot.headers[SLOT].prd_count, 0);
        EXPECT_EQ(slot.headers[SLOT].flags & HEADER_ATAPI, 0);
    });
}

// A 12-byte command leaves nothing of the 16 bytes before it in the packet area, and the REQUEST SENSE that follows a
// failure in the same buffer carries its own six bytes and zeros.
TEST_P(CommandTable, APacketAreaHoldsOnlyTheCommandInIt)
{
    in_kernel([] {
        start_memory_pools();
        slot_under_test slot;
        slot.port.atapi = true;
        slot.set_cdb({0xBE, 0x02, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0xF8, 0x00, 0x00});
        ASSERT_TRUE(translate_request(slot.port, SLOT, slot.request));
        EXPECT_EQ(slot.packet(), (packet_bytes{0xBE, 0x02, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0xF8}));
        EXPECT_EQ(slot.fis()[2], PACKET);
        EXPECT_NE(slot.headers[SLOT].flags & HEADER_ATAPI, 0);

        // The failed command's trace, where a shorter command would not write.
        std::memset(slot.command().CommandTable.ACMD, 0x5A, PACKET_BYTES);
        std::memset(&slot.command().CommandTable.CFIS, 0x5A, FIS_BYTES);
        ASSERT_TRUE(SubmitATAPISense(slot.port, SLOT, slot.request));
        EXPECT_EQ(slot.packet(), (packet_bytes{0x03, 0, 0, 0, 64}));
        fis_bytes expected{};
        expected[0] = REGISTER_HOST_TO_DEVICE;
        expected[1] = COMMAND_BIT;
        expected[2] = PACKET;
        expected[3] = 0x01; // DMA
        expected[5] = 64;   // the byte count limit
        EXPECT_EQ(slot.fis(), expected);
        EXPECT_EQ(slot.headers[SLOT].prd_count, 1);
    });
}

} // namespace
} // namespace test
