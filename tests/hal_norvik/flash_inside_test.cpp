// The firmware's own control of the adapter's flash controller, run against the board's flash: power-up tuning, the
// bad-block table on first and later power-ups, the backup set-up, a restore after a cut, and the error reports.
#include "build_settings.h"
#include "hal_norvik/flash.h"
#include "hal_norvik/flash_bad_blocks.h"
#include "os/kernel_log.h"
#include "os/timer.h"
#include "platform/memory.h"
#include "platform/pci.h"
#include "tests/support/machine_fixture.h"

#include <cstring>

namespace {

using namespace std::chrono_literals;

constexpr pci_device_id CACHE_ID = {BUILD_PCI_VENDOR_ID, 0x005F, BUILD_PCI_VENDOR_ID, 0x005F};
constexpr u32 FLASH = 0x4000;

// Entries as the on-flash table holds them, written out from its format.
constexpr u32 bad_entry(u32 block, u32 device)
{
    return 0xFFFF0002 | block << 4 | device << 2;
}
constexpr u32 replacement_entry(u32 sector, u32 spare)
{
    return 0x001F001E | sector << 5 | spare << 21;
}

class Flash : public test::MachineTest {
protected:
    Flash() : MachineTest({.board = sim::Board::SataCache}) {}

    sim::FlashDevices& devices() { return machine_.cache_module().flash; }

    // Runs `work` with the registers mapped and the firmware clock ticking.
    void drive(const std::function<void()>& work)
    {
        if (!machine_.is_on())
            machine_.power_up();
        ASSERT_DONE(machine_.run([&] {
            pci_dev* device = pci_get_device(&CACHE_ID);
            ASSERT_NE(device, nullptr);
            pci_enable_device(device);
            registers_ = static_cast<u8*>(ioremap(device->resource[2].start, 0x8000));
            raidstack_sob_logging = true;
            os_timer master{};
            OS_timer_create(
                &master, MASTER_TIMER_NAME, [](void*) {}, nullptr, 100);
            work();
            tmr_running = false;
            OS_master_timer_delete();
            iounmap(registers_);
            pci_disable_device(device);
            pci_dev_put(device);
        }));
    }

    u32 get(u32 offset) { return readl(registers_ + offset); }
    void put(u32 offset, u32 value) { writel(value, registers_ + offset); }

    // Page 0 of a block as the flash holds it.
    std::vector<u32> flash_words(u32 block, int device)
    {
        std::vector<u32> words(1024, 0xFFFFFFFF);
        auto found = devices().pages[device].find(block * 128);
        if (found != devices().pages[device].end())
            std::memcpy(words.data(), found->second.data(), 4096);
        return words;
    }

    bool logged(std::string_view text) { return machine_.log().find(text) != std::string::npos; }

    u8* registers_ = nullptr;
};

TEST_F(Flash, FirstPowerUpTunesTheStrobeAndBuildsBothTableCopiesFromTheFactoryMarks)
{
    // The board's flash has factory bad blocks 10 on CE1 and 4017 on CE2.
    drive([&] {
        EXPECT_EQ(init_flash_controller(registers_), 0u);
        const u32 timing = get(FLASH + 0x120);
        EXPECT_EQ(timing & 0x7F, (20u + 60) / 2);
        EXPECT_EQ(timing >> 8 & 0x7F, (34u + 100) / 2);
        EXPECT_EQ(timing >> 16 & 0x7F, 0x40u) << "the write delay is tuned only once a table exists";
        EXPECT_EQ(get(FLASH + 0x1A0), 3u);
    });
    EXPECT_TRUE(logged("CE1 Lower=00000014 Upper=0000003c Mid=00000028 window=00000028\n"));
    EXPECT_TRUE(logged("First powerup\n"));
    EXPECT_TRUE(logged("(ce=0) Bad block found 10\n"));
    EXPECT_TRUE(logged("(ce=1) Bad block found 4017\n"));
    EXPECT_TRUE(logged("Bad block table complete.\n"));

    const std::vector<u32> primary = flash_words(4095, 0);
    EXPECT_EQ(primary[0], bad_entry(10, 0));
    EXPECT_EQ(primary[1], bad_entry(4017, 1));
    EXPECT_EQ(primary[2], 0xFFFFFFFF);
    EXPECT_EQ(primary[448], replacement_entry(5, 1024));
    EXPECT_EQ(primary[449], 0xFFFFFFFF);
    EXPECT_EQ(std::memcmp(&primary[960], "TRK0", 4), 0);
    EXPECT_EQ(primary[961], 1u);
    EXPECT_EQ(std::memcmp(&primary[963], "REV\x01", 4), 0);
    EXPECT_EQ(primary[992], 4018u) << "4016-4017 holds a bad block on CE2";
    std::vector<u32> secondary = flash_words(4079, 0);
    EXPECT_EQ(std::memcmp(&secondary[960], "TRK1", 4), 0);
    secondary[960] = primary[960];
    EXPECT_EQ(secondary, primary);
    // Training data for the strobe, in the highest block of its area on each device.
    for (int device : {0, 1})
        EXPECT_EQ(flash_words(4063, device)[0], 0xAA55AA55u);
}

TEST_F(Flash, LaterPowerUpsReuseTheTableAndTrainingDataAndTuneTheWriteDelay)
{
    drive([&] { ASSERT_EQ(init_flash_controller(registers_), 0u); });
    machine_.cut();
    drive([&] {
        EXPECT_EQ(init_flash_controller(registers_), 0u);
        EXPECT_EQ(get(FLASH + 0x120) >> 16 & 0x7F, (10u + 70) / 2);
        EXPECT_EQ(IsSectorGood(&g_bbt1, 5), 1024u);
        EXPECT_EQ(IsSectorGood(&g_bbt1, 6), 6u);
    });
    EXPECT_TRUE(logged("Not first powerup\n"));
    EXPECT_TRUE(logged("Found existing Bad Block Table (primary)\n"));
    EXPECT_TRUE(logged("Found existing training data for CE2 at block 0fdf\n"));
    EXPECT_TRUE(logged("Valid rep block 0400 updating repUsed entry 00000000\n"));
    EXPECT_TRUE(logged("Write Delay Lower=0000000a Upper=00000046 Mid=00000028 CMid=00000028\n"));
}

TEST_F(Flash, ATableWithoutABackupStatusBlockOrWithOnlyItsSecondaryCopyIsHandled)
{
    drive([&] { ASSERT_EQ(init_flash_controller(registers_), 0u); });
    // The primary copy lost: the secondary serves.
    devices().pages[0].erase(4095 * 128);
    drive([&] { EXPECT_EQ(init_flash_controller(registers_), 0u); });
    EXPECT_TRUE(logged("Found existing Bad Block Table (backup)\n"));

    // A table whose status block word is still all ones counts as a first power-up.
    std::vector<u8>& secondary = devices().pages[0].at(4079 * 128);
    std::memset(&secondary[3968], 0xFF, 4);
    drive([&] { EXPECT_EQ(init_flash_controller(registers_), 0u); });
    EXPECT_EQ(flash_words(4095, 0)[992], 4018u);
    EXPECT_NE(machine_.log().find("First powerup\n", machine_.log().find("(backup)")), std::string::npos);
}

TEST_F(Flash, TuningFailsWithoutATimingWindow)
{
    struct Case {
        sim::FlashDevices::Window dqs;
        sim::FlashDevices::Window write;
        u32 result;
        const char* message;
    };
    const Case cases[] = {
        {{128, 128}, {10, 70}, 0xE0000009, "Unable to find a window for DQS delay, lower hit upper CE1\n"},
        {{20, 60}, {60, 80}, 0xE0000009, "LowerBound = 0000003c, UpperBound = 00000050, CValue = 00000032\n"},
        {{20, 60}, {127, 127}, 0xE0000009, "Unable to find a window for flash write delay, lower hit upper.\n"},
    };
    for (const Case& c : cases) {
        devices() = {};
        drive([&] { ASSERT_EQ(init_flash_controller(registers_), 0u); });
        devices().dqs[0] = c.dqs;
        devices().write_delay = c.write;
        drive([&] { EXPECT_EQ(init_flash_controller(registers_), c.result) << c.message; });
        EXPECT_TRUE(logged(c.message)) << c.message;
    }
    EXPECT_TRUE(logged("Corrected write delay falls outside tuning window.\n"));
}

TEST_F(Flash, TheTableGivesOneReplacementASectorAndNoneAboveTheDataSectors)
{
    drive([&] {
        ASSERT_EQ(init_flash_controller(registers_), 0u);
        EXPECT_EQ(AddBadBlock(20, FLASH_CE1), 0u);
        EXPECT_EQ(AddBadBlock(21, FLASH_CE2), 0u);
        EXPECT_EQ(AddBadBlock(3000, FLASH_CE1), 0u);
        EXPECT_EQ(AddBadBlock(20, FLASH_CE1), 0u);
        EXPECT_EQ(AddBadBlockWithReplacement(22, 0, 1030), 0u);
        EXPECT_EQ(AddBadBlockWithReplacement(23, 0, 1031), 0xFFFFFFFF) << "sector 11 has its replacement";
        EXPECT_EQ(g_bbt_dirty, 1u);
        EXPECT_EQ(CheckBlockStatus(&g_bbt1, 21, 1), 1u);
        EXPECT_EQ(CheckBlockStatus(&g_bbt1, 21, 0), 0u);
        EXPECT_EQ(IsSectorGood(&g_bbt1, 10), 1025u);
        EXPECT_EQ(IsSectorGood(&g_bbt1, 11), 1030u);
        EXPECT_EQ(IsSectorGood(&g_bbt1, 1500), 1500u);

        // Three replacements: one full CAM word, one with an empty upper half, then all ones.
        EXPECT_EQ(prepare_flash_controller_for_preservation(registers_, 0x1000000), 0u);
        EXPECT_EQ(get(FLASH + 0x400), 5u | 10u << 16);
        EXPECT_EQ(get(FLASH + 0x300), 1024u | 1025u << 16);
        EXPECT_EQ(get(FLASH + 0x404), 11u | 0xFFFF0000);
        EXPECT_EQ(get(FLASH + 0x304), 1030u | 0xFFFF0000);
        EXPECT_EQ(get(FLASH + 0x408), 0xFFFFFFFFu);
        EXPECT_EQ(get(FLASH + 0x5FC), 0xFFFFFFFFu);
        EXPECT_EQ(get(FLASH + 0x114), 0x1000000u);
        EXPECT_EQ(get(FLASH + 0x118), 4018u / 2);
        // 1024, 1025 and 1030 replace; 1500 (block 3000) is listed bad.
        const u32 spares[8] = {1026, 1027, 1028, 1029, 1031, 1032, 1033, 1034};
        for (u32 index = 0; index < 8; index++)
            EXPECT_EQ(get(FLASH + 0x140 + 4 * index), spares[index]);
        EXPECT_NE(get(FLASH + 0x100) & 0x80000000, 0u);
    });
    EXPECT_TRUE(logged("Attempt to add bad block that is already in list (should not happen)\n"));
    EXPECT_TRUE(logged("Already have a replacement for this sector, should not happen\n"));
}

TEST_F(Flash, EraseClearsTheBlocksThatServeEachSectorAndListsTheOnesThatFail)
{
    drive([&] { ASSERT_EQ(init_flash_controller(registers_), 0u); });
    const std::vector<u8> written(4096 + 128, 0x00);
    for (u32 block : {2u, 11u, 2048u, 3071u, 4018u})
        devices().pages[0][block * 128] = written;
    devices().bad_blocks[1].insert(40); // wears out after the table was built
    drive([&] {
        u8 byte = 0;
        EXPECT_EQ(ReadFlashByte(10, 0, 4096, FLASH_CE1, 0, &byte), 0u);
        EXPECT_EQ(byte, 0) << "the factory mark";
        EXPECT_EQ(ReadFlashByte(10, 0, 4097, FLASH_CE1, 0, &byte), 0u);
        EXPECT_EQ(byte, 0xFF) << "the byte after it, from the same word";
        EXPECT_EQ(erase_flash(), 0u);
        EXPECT_EQ(g_bbt_dirty, 0u);
    });
    for (u32 block : {2u, 2048u, 3071u, 4018u})
        EXPECT_FALSE(devices().pages[0].contains(block * 128)) << block;
    EXPECT_TRUE(devices().pages[0].contains(11 * 128)) << "sector 5 is served by its replacement";
    EXPECT_TRUE(logged("Erase sector found a new bad block 40\n"));
    const std::vector<u32> primary = flash_words(4095, 0);
    EXPECT_EQ(primary[2], bad_entry(40, 1));
    EXPECT_EQ(primary[449], replacement_entry(20, 1025));
}

TEST_F(Flash, ARestoreTakesTheBadBlocksTheBackupFoundAndWritesTheTableBack)
{
    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
    drive([&] {
        ASSERT_EQ(init_flash_controller(registers_), 0u);
        prepare_flash_controller_for_preservation(registers_, 0x1000000);
        put(0x0100, get(0x0100) | 0x20);
    });
    // The backup found block 100 of CE2 bad and put spare sector 1025 in for it.
    devices().backup_records[1] = 0x80000000 | 0x20000000 | 100 << 16 | 1025;
    machine_.cut();
    ASSERT_EQ(flash_words(4018, 0)[0] & 0x80000000, 0x80000000u) << "the report opens with the control register";
    drive([&] {
        ASSERT_EQ(init_flash_controller(registers_), 0u);
        EXPECT_EQ(prepare_flash_controller_for_restoration(registers_, 0x1000000), 0u);
        EXPECT_EQ(g_bbt_dirty, 0u);
    });
    EXPECT_TRUE(logged("4th status block location empty\n"));
    EXPECT_TRUE(logged("Backup status in 1st status block\n"));
    EXPECT_TRUE(logged("New bad block during backup a0640401\n"));
    EXPECT_TRUE(logged("Restore complete, NVStat=00000000"));
    const std::vector<u32> primary = flash_words(4095, 0);
    EXPECT_EQ(primary[2], bad_entry(100, 1));
    EXPECT_EQ(primary[449], replacement_entry(50, 1025));
}

TEST_F(Flash, ReadsOnlyTheLastWrittenStatusLocationAndRefusesAFullOne)
{
    drive([&] { ASSERT_EQ(init_flash_controller(registers_), 0u); });
    // A report in the third location (4019 on CE1) with an uncorrectable count.
    std::vector<u8>& third = devices().pages[0][4019 * 128];
    third.assign(4096 + 128, 0xFF);
    std::memset(third.data(), 0, 320);
    third[256] = 2;
    drive([&] {
        ASSERT_EQ(init_flash_controller(registers_), 0u);
        EXPECT_EQ(ReadBackupStatusBlock(), 1u);
    });
    EXPECT_FALSE(logged("3rd status block location empty\n"));
    EXPECT_TRUE(logged("4th status block location empty\n"));
    EXPECT_TRUE(logged("Uncorrectable (00000002) errors occured during backup!!!\n"));
    EXPECT_FALSE(logged("4th status block location written"));

    devices().pages[1][4019 * 128] = third;
    drive([&] {
        ASSERT_EQ(init_flash_controller(registers_), 0u);
        EXPECT_EQ(ReadBackupStatusBlock(), 0xFFFFFFFFu);
    });
    EXPECT_TRUE(logged("4th status block location written, too many write errors during backup\n"));
}

TEST_F(Flash, ARestoreReportsItsErrorsAndTimesOut)
{
    struct Case {
        sim::Duration time;
        u32 uncorrectable;
        u32 result;
        const char* message;
    };
    const Case cases[] = {
        {300ms, 0x10, 0, "Sector 00000108 detected a 3 bit error, adding blocks to BBT\n"},
        {300ms, 0x04, 1, "  Flash Spare Replacement Blocks Exhausted\n"},
        {200s, 0, 1, "Restore timeout, NVStat=000000c0"},
    };
    for (const Case& c : cases) {
        devices() = {};
        devices().restore_time = c.time;
        devices().restore_uncorrectable = c.uncorrectable;
        devices().sector_reports = {0x10B, 0x10A, 0, 0};
        drive([&] {
            ASSERT_EQ(init_flash_controller(registers_), 0u);
            g_bbt1.backup_status_block = 4018;
            SetupIFCEnableBit();
            put(0x0100, 0x84);
            EXPECT_EQ(WaitForRestore(), c.result) << c.message;
            if (c.uncorrectable & 0x10) {
                for (u32 block : {0x210u, 0x211u})
                    for (u32 device : {0u, 1u})
                        EXPECT_EQ(CheckBlockStatus(g_bbt, block, device), 1u) << block;
                EXPECT_EQ(CheckBlockStatus(g_bbt, 0x20A, 0), 0u) << "a report without its valid bit";
            }
        });
        EXPECT_TRUE(logged(c.message)) << c.message;
    }
}

} // namespace
