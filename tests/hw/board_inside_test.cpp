// The board descriptor, and the manufacturing tables of the bootstrap NVRAM read from an EEPROM in memory.
#include "hal_norvik/i2c_initiator.h"
#include "hw/board.h"
#include "hw/bootstrap.h"
#include "os/kernel_log.h"
#include "tests/support/inside/firmware_fixture.h"

#include <cstring>
#include <numeric>

namespace test {
namespace {

using Buffer = std::vector<u8>;

// A chain of small tables from byte 264, each summing to 0.
class BootstrapTables : public KernelTest {
protected:
    static inline Buffer eeprom = Buffer(NVRAM_SIZE_BOOTSTRAP);

    static void put_table(u32 offset, u8 words, u8 id, std::initializer_list<std::pair<u32, u8>> bytes = {})
    {
        std::fill(&eeprom[offset], &eeprom[offset] + words * 4, 0);
        eeprom[offset] = words;
        eeprom[offset + 1] = id;
        for (auto [at, value] : bytes)
            eeprom[offset + at] = value;
        const u8 sum = std::accumulate(&eeprom[offset], &eeprom[offset] + words * 4 - 1, 0);
        eeprom[offset + words * 4 - 1] = static_cast<u8>(-sum);
    }

    static void put_valid_tables()
    {
        put_table(264, 9, NVRAM_TABLE_CARRIER_AUTHENTICATION, {{2, 0x11}, {20, 0x22}});
        put_table(300, 2, NVRAM_TABLE_BOARD, {{3, BOARD_TABLE_MARK}, {5, BOARD_TABLE_CHECKSUM_VALID}});
        put_table(308, 7, NVRAM_TABLE_MPI_MISC, {{3, 3}, {4, 4}, {25, 0x5A}});
    }

    void with_eeprom(const std::function<void()>& work)
    {
        i2c_operations& bus = i2c_functions[I2C_INITIATOR_NONE];
        bus.read = [](u32, void* buffer, u32 offset, u32 length) {
            const u32 count = offset < eeprom.size() ? std::min<u32>(length, eeprom.size() - offset) : 0;
            std::memcpy(buffer, eeprom.data() + offset, count);
            return count;
        };
        in_kernel([&] {
            raidstack_sob_logging = true;
            start_memory_pools();
            OS_mutex_create(&i2c_initiator_mutex[I2C_INITIATOR_NONE], "GEN_I2C");
            work();
        });
    }

    bool logged(std::string_view text) { return kernel_log().find(text) != std::string::npos; }
};

TEST_F(BootstrapTables, ABlankDeviceHoldsNoTables)
{
    with_eeprom([] {
        EXPECT_EQ(findNvramTableWithId(NVRAM_TABLE_MPI_MISC), -1);
        EXPECT_EQ(get_MPI_misc_ctrl(), 0);
        EXPECT_EQ(checkValidBootstrap(0), BOOTSTRAP_NO_AUTHENTICATION_DATA);
    });
    EXPECT_TRUE(logged("Vexcar Authentication Data table is missing or invalid"));
}

TEST_F(BootstrapTables, SoundTablesAreFoundAndReadUpToTheBuffer)
{
    put_valid_tables();
    with_eeprom([] {
        EXPECT_EQ(checkValidBootstrap(0), BOOTSTRAP_VALID);
        EXPECT_EQ(checkValidBootstrap(BOOTSTRAP_DISTRUST_BOARD_ID), BOOTSTRAP_NO_BOARD_ID);
        EXPECT_EQ(get_MPI_misc_ctrl(), 0x5A);
        EXPECT_EQ(getPlatformNvramFormatRev(), 3);
        EXPECT_EQ(getPlatformNvramRev(), 4);
        EXPECT_EQ(findNvramTableWithId(NVRAM_TABLE_MPI_MISC), 308);
        EXPECT_EQ(findNvramTableWithId(3), -1);
        EXPECT_EQ(testTableChecksum(), 0);

        Buffer buffer(17, 0xEE);
        u32 offset = 0;
        EXPECT_EQ(readNvramTableById(buffer.data(), 16, NVRAM_TABLE_CARRIER_AUTHENTICATION, &offset),
                  NVRAM_TABLE_TRUNCATED);
        EXPECT_EQ(offset, 264U);
        EXPECT_EQ(Buffer(buffer.begin(), buffer.begin() + 16), Buffer(&eeprom[264], &eeprom[280]));
        EXPECT_EQ(buffer[16], 0xEE);
        EXPECT_EQ(readNvramTableById(buffer.data(), 16, 3), NVRAM_TABLE_ABSENT);
    });
}

TEST_F(BootstrapTables, ABadBoardTableIsReportedAsCorrupted)
{
    put_valid_tables();
    put_table(300, 2, NVRAM_TABLE_BOARD, {{3, 0x5A}, {5, BOARD_TABLE_CHECKSUM_VALID}});
    with_eeprom([] { EXPECT_EQ(checkValidBootstrap(0), BOOTSTRAP_NO_BOARD_ID); });
    EXPECT_TRUE(logged("The board's Read-Only table is corrupted, board ID cannot be retrieved!"));
}

// Without a zero length byte the walk ends with the device, and a table that would reach beyond it is not taken.
TEST_F(BootstrapTables, TheWalkStaysInsideTheDevice)
{
    constexpr u8 FILLER = 7;
    constexpr u8 LAST = 9;
    for (u32 offset = 264; offset < NVRAM_SIZE_BOOTSTRAP; offset += 4)
        put_table(offset, 1, FILLER);
    with_eeprom([] {
        EXPECT_EQ(findNvramTableWithId(LAST), -1);
        EXPECT_EQ(findNvramTableWithId(FILLER), 264);

        put_table(NVRAM_SIZE_BOOTSTRAP - 4, 1, LAST);
        EXPECT_EQ(findNvramTableWithId(LAST), static_cast<s32>(NVRAM_SIZE_BOOTSTRAP - 4));

        eeprom[NVRAM_SIZE_BOOTSTRAP - 4] = 2; // eight bytes, four of them beyond the device
        EXPECT_EQ(findNvramTableWithId(LAST), -1);
        u8 buffer[8] = {};
        EXPECT_EQ(readNvramTableById(buffer, sizeof(buffer), LAST), NVRAM_TABLE_ABSENT);
    });
}

using BoardDescriptor = KernelTest;

TEST_F(BoardDescriptor, EachEditionHasItsNameAndConnectors)
{
    struct Edition {
        u16 subsystem_id;
        std::string product;
        std::vector<std::pair<std::string, u32>> internal;
    };
    const std::vector<Edition> editions = {
        {0x0045, "R300e           ", {{"1I", 0x0F}, {"2I", 0xF0}}},
        {0x0047, "R300e           ", {{"1I", 0x0F}}},
        {0x006C,
         "R100e           ",
         {{"1I", 0x01}, {"2I", 0x02}, {"3I", 0x04}, {"4I", 0x08}, {"5I", 0x10}, {"6I", 0x20}}},
        {0x1234, "SW RAID         ", {}},
    };
    for (const Edition& edition : editions) {
        in_kernel([&] {
            raidstack_sob_logging = true;
            board_api_init(make_board_id(edition.subsystem_id));
            EXPECT_EQ(std::string(board_product_id(), BOARD_PRODUCT_ID_SIZE), edition.product);
            EXPECT_EQ(std::string(board_vendor_id(), BOARD_VENDOR_ID_SIZE), "QX      ");
            const phy_to_connector_map& map = *board_get_phy_to_connector_map();
            std::vector<std::pair<std::string, u32>> internal;
            for (u32 i = 0; i < map.internal_count; i++)
                internal.emplace_back(std::string(map.internal[i].name, 2), map.internal[i].phy_mask);
            EXPECT_EQ(internal, edition.internal) << edition.subsystem_id;
            EXPECT_EQ(map.external_count, 0) << edition.subsystem_id;
            EXPECT_FALSE(board_is_dual_domain_capable());
            EXPECT_TRUE(board_has_valid_pu_image());
            EXPECT_EQ(board_get_marketing_restrictions(), RESTRICT_CACHE | RESTRICT_ADVANCED_LEVELS);
        });
    }
    EXPECT_NE(kernel_log().find("Board ID unknown!!!"), std::string::npos);
}

} // namespace
} // namespace test
