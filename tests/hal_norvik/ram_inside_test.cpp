// The cache adapter's memory controller on a register space in memory, and its ECC reports.
#include "halapi/ecc.h"
#include "log/lockup.h"
#include "tests/hal_norvik/cache_adapter_fixture.h"
#include "util/bits.h"

#include <gmock/gmock.h>

namespace test {
namespace {

using testing::HasSubstr;
using testing::Not;

class CacheRam : public CacheAdapterTest {
protected:
    void SetUp() override
    {
        CacheAdapterTest::SetUp();
        // These are globals that the ECC code keeps its state in, so each test starts them afresh.
        // The counting test depends on it: its first event is due at 256.
        corrected_ecc_messages = uncorrectable_ecc_messages = corrected_ecc_unprinted = 0;
        corrected_ecc_threshold = 256;
        mem_ecc_test_status = wcxc_cache_error_status = 0;
        log_ecc_error = false;
    }
};

TEST_F(CacheRam, WithoutTheControllerWindowOrTheSpdThereIsNoModule)
{
    inside([this] {
        devices_.erase(I2C_SPD);
        EXPECT_EQ(HAL_API_RAM_Init(), RAM_NO_MODULE);
        EXPECT_TRUE(logged("HAL_API_RAM_Init: IO Cache module is not detected.\n"));

        tarrock_reg[TARROCK_MEMORY_CONTROLLER] = nullptr;
        // The SPD is still missing here, so this result alone does not show what the lost window
        // does; the direct call below does, by returning 1.
        EXPECT_EQ(HAL_API_RAM_Init(), RAM_NO_MODULE);
        EXPECT_EQ(init_tarrock_mem_ctlr(), 1u);
        EXPECT_TRUE(logged("Tarrock mem_ctlr register has not been initialized!\n"));
    });
}

TEST_F(CacheRam, SetsUpAControllerThatTheOptionRomLeftAndStartsEccOverTheWholeMemory)
{
    reg(TOP_SCRATCH_REVISION) = TOP_SCRATCH_FIRMWARE_SETS_UP_MEMORY;
    reg(MC_UNCORRECTABLE_STATUS) = 0x14;
    reg(MC_ECC_INIT_CONTROL) = 0xA000;
    // The registers are plain memory, so no done bit ever appears. Both waits have to give up, and
    // the failures are logged while the result stays RAM_READY.
    inside([] { EXPECT_EQ(HAL_API_RAM_Init(), RAM_READY); });

    EXPECT_TRUE(logged("Tarrock MC uc_err_stat_lo         =0x00000014\n"));
    EXPECT_TRUE(logged("Tarrock Scratch Revision=0x1000000\n"));
    EXPECT_EQ(reg(0x2408), 0xFE008000u);
    EXPECT_EQ(reg(0x2614), 0x01A800CEu);
    EXPECT_EQ(reg(0x2800), 0xFFCFu);
    EXPECT_EQ(reg(0x2658), 0x510u); // the ECC script's value follows the set-up's
    // 0x1FFFFFE0 is 512 MiB less 32 bytes, 0x20000000 - 0x20; the register after it holds the
    // upper half of the address, here 0.
    EXPECT_EQ(reg(MC_ECC_INIT_END_ADDRESS), 0x1FFFFFE0u);
    EXPECT_EQ(reg(MC_ECC_INIT_END_ADDRESS + 4), 0u);
    EXPECT_EQ(reg(MC_ECC_INIT_CONTROL), 0xA00Du) << "only the low byte starts the initialisation";
    // Plain memory never reports the controller done nor the initialisation finished.
    EXPECT_TRUE(logged("Mem Ctlr init failed\n"));
    EXPECT_TRUE(logged("MITE ECC init failed\n"));
}

TEST_F(CacheRam, LeavesAControllerThatIsAlreadyUpAsItIs)
{
    struct Case {
        u32 revision;
        u32 state;
        const char* line;
    };
    // The done state wins over the first case's request for a set-up. In the last case the
    // controller is not done, but without that request the code only logs the state and still
    // returns 0.
    for (const Case& c : {Case{TOP_SCRATCH_FIRMWARE_SETS_UP_MEMORY, MC_STATE_DONE << MC_STATE_SHIFT, "Done\n"},
                          Case{0xC0, MC_STATE_DONE << MC_STATE_SHIFT, "Done\n"},
                          Case{0xC0, 0x3000, "MC not in Done state. State= 0x3000. OROM tuned=0x3\n"}}) {
        reg(TOP_SCRATCH_REVISION) = c.revision;
        reg(MC_CONTROLLER_STATE) = c.state;
        inside([] { EXPECT_EQ(init_tarrock_mem_ctlr(), 0u); });
        EXPECT_TRUE(logged(c.line)) << c.line;
        EXPECT_EQ(reg(0x2408), 0u) << "no set-up is written";
        EXPECT_EQ(reg(MC_ECC_INIT_CONTROL), 0u) << "the memory, maybe restored, is not initialised";
    }
}

TEST_F(CacheRam, DecodesTheSyndromeOfACorrectedErrorToItsBitAndAddress)
{
    struct Case {
        u32 syndromes;
        const char* bit;
        const char* address; // null: none printed
    };
    // Each case sets a single syndrome byte. The calculated address is the reported 0x1000 plus an
    // offset: 0 for DQ01, 4 for DQ09, 0xC for DQ30. For DQ15 and DQ38 none is printed.
    for (const Case& c :
         {Case{0x64, "DQ01", "0x00001000"}, Case{0x0E, "DQ09", "0x00001004"}, Case{0x70 << 16, "DQ03", "0x00001000"},
          Case{0x4A << 8, "DQ30", "0x0000100c"}, Case{0x45, "DQ15", nullptr}, Case{0x67, "DQ38", nullptr}}) {
        const s32 bit = std::stoi(c.bit + 2);
        inside([&] { EXPECT_EQ(find_error_bit(c.syndromes), bit); });
        set_triple(MC_READ_CORRECTABLE, 0x1000, c.syndromes);
        reg(MC_CORRECTABLE_STATUS) = MC_READ_CORRECTABLE_ERROR;
        // The log grows from case to case. Only what this interrupt added is searched, or an
        // address from an earlier case would break the check that none is printed.
        const size_t from = kernel_log().size();
        inside([] { HAL_RAM_MCInterrupt(1, HOST_INTERRUPT_MC_CORRECTABLE); });
        const std::string log = kernel_log().substr(from);
        EXPECT_THAT(log, HasSubstr("Corrected ECC Error, Status=0x00000001 Addr=0x00001000\n"));
        EXPECT_THAT(log, HasSubstr("Read Correctable Error:\n"));
        EXPECT_THAT(log, HasSubstr(std::string("    Corrected Bit   = ") + c.bit + "\n"));
        if (c.address != nullptr)
            EXPECT_THAT(log, HasSubstr(std::string("    Calculated Addr = ") + c.address + "\n"));
        else
            EXPECT_THAT(log, Not(HasSubstr("Calculated Addr")));
    }
    EXPECT_EQ(corrected_ecc_messages, 6u);
    EXPECT_EQ(mem_ecc_test_status, 0);
}

TEST_F(CacheRam, AnUndecodableSyndromeIsAMultibitError)
{
    inside([] {
        // Two syndrome bytes are set. 0x64 alone decodes to bit 1, as in the test above, but two
        // at once leave no single bit to name.
        EXPECT_EQ(find_error_bit(0x0064'0064), -1);
        EXPECT_EQ(find_error_bit(0), -1);
        EXPECT_EQ(find_error_bit(0x01), -1);
    });
    set_triple(MC_WRITE_CORRECTABLE, 0x2000, 0x0B00'7F00);
    // The return value is the severity after decoding: a correctable error that cannot be pinned
    // to one bit is raised to its uncorrectable counterpart.
    inside([] { EXPECT_EQ(dump_hw_specific_ecc_error_info(ECC_WRITE_CORRECTABLE), u32{ECC_WRITE_UNCORRECTABLE}); });
    set_triple(MC_READ_CORRECTABLE, 0x2000, 0x02);
    inside([] { EXPECT_EQ(dump_hw_specific_ecc_error_info(ECC_READ_CORRECTABLE), u32{ECC_READ_UNCORRECTABLE}); });
    EXPECT_TRUE(logged("    Multibit (> 2bits) Uncorrectable DDR Error Found!\n"));
    EXPECT_TRUE(logged("syndrome_lookup: unknown syndrome (code=0x01)!\n"));
}

TEST_F(CacheRam, CountsCorrectedErrorsPrintsFewAfterStartUpAndRaisesAnEventAtEachDoubling)
{
    inside([this] {
        // 255 errors stay one below the threshold of 256. The next one reaches it, raises the
        // event and doubles the threshold to 512.
        for (u32 i = 0; i < 255; i++)
            HAL_CO_RAM_ECC_Error(ECC_WRITE_PARTIAL_CORRECTABLE, {.address = i});
        EXPECT_FALSE(log_ecc_error);
        HAL_CO_RAM_ECC_Error(ECC_WRITE_PARTIAL_CORRECTABLE, {.address = 255});
        EXPECT_TRUE(log_ecc_error);
        EXPECT_EQ(corrected_ecc_threshold, 512u);
        log_ecc_error = false;
        // These 744 errors bring the count to 1000, past 512, so the threshold is now 1024. 0x3E7
        // is 999, the address of the 1000th error and the last one printed before start-up.
        for (u32 i = 256; i < 1000; i++)
            HAL_CO_RAM_ECC_Error(ECC_WRITE_PARTIAL_CORRECTABLE, {.address = i});
        EXPECT_EQ(corrected_ecc_threshold, 1024u);
        EXPECT_TRUE(logged("Addr=0x000003E7\n"));
        HAL_CO_RAM_ECC_Error(ECC_WRITE_PARTIAL_CORRECTABLE, {.address = 0xABC0000});
        EXPECT_FALSE(logged("Addr=0x0ABC0000")) << "the 1001st before start-up is not printed";

        startup_complete = true;
        // Ten messages are allowed from here, and the error held back before start-up uses up one
        // of them. That leaves nine of these twelve: 0xF000 to 0xF008.
        for (u32 i = 0; i < 12; i++)
            HAL_CO_RAM_ECC_Error(ECC_WRITE_PARTIAL_CORRECTABLE, {.address = 0xF000 + i});
        EXPECT_TRUE(logged("Addr=0x00000000\n"));
        EXPECT_TRUE(logged("Addr=0x0000F008\n"));
        EXPECT_FALSE(logged("Addr=0x0000F009\n")) << "ten after start-up, counting the one not printed before";
        EXPECT_EQ(corrected_ecc_messages, 1013u);
        EXPECT_EQ(uncorrectable_ecc_messages, 0u);

        HAL_CO_RAM_ECC_Error(9, {});
        EXPECT_TRUE(logged("HAL_CO_RAM_ECC_Error() called with unknown severity value, severity = 9\n"));
    });
}

TEST_F(CacheRam, AnUncorrectableErrorBeforeStartUpMarksTheMemoryFailed)
{
    set_triple(MC_READ_UNCORRECTABLE, 0x3000, 0);
    set_triple(MC_WRITE_PARTIAL_UNCORRECTABLE, 0x4000, 0);
    // Both bits arrive with one interrupt, and each must be handled: two messages, the read error
    // before the partial write. Before start-up this marks the memory as failed without a lockup.
    reg(MC_UNCORRECTABLE_STATUS) = MC_READ_UNCORRECTABLE_ERROR | MC_WRITE_PARTIAL_UNCORRECTABLE_ERROR;
    inside([] { HAL_RAM_MCInterrupt(1, HOST_INTERRUPT_MC_UNCORRECTABLE); });
    EXPECT_EQ(uncorrectable_ecc_messages, 2u);
    EXPECT_EQ(mem_ecc_test_status, ECC_FAILED_BEFORE_START);
    EXPECT_EQ(wcxc_cache_error_status, 0);
    const std::string& log = kernel_log();
    const size_t read = log.find("Single Uncorrectable ECC Error: Status=0x00000002 Addr=0x00003000\n");
    const size_t partial = log.find("Single Uncorrectable ECC Error: Status=0x00000007 Addr=0x00004000\n");
    ASSERT_NE(read, std::string::npos);
    ASSERT_NE(partial, std::string::npos);
    EXPECT_LT(read, partial);
    EXPECT_TRUE(logged("Write Partial Uncorrectable Error:\n"));
    EXPECT_TRUE(logged("    HWA Status      = 0x00000000:00000000\n"));
}

TEST_F(CacheRam, AnUncorrectableErrorAfterStartUpOrAHardwareAssertLocksUp)
{
    set_triple(MC_WRITE_UNCORRECTABLE, 0x5000, 0);
    reg(MC_UNCORRECTABLE_STATUS) = MC_WRITE_UNCORRECTABLE_ERROR;
    // Once this is set, an uncorrectable error locks up, and the mark goes to
    // wcxc_cache_error_status instead of mem_ecc_test_status, which stays 0.
    startup_complete = true;
    EXPECT_TRUE(locks_up([] { HAL_RAM_MCInterrupt(1, HOST_INTERRUPT_MC_UNCORRECTABLE); }));
    EXPECT_EQ(current_lockup_code, u32{HAL_UNCORRECTABLE_ECC_ERROR});
    EXPECT_EQ(wcxc_cache_error_status, ECC_FAILED_AFTER_START);
    EXPECT_EQ(mem_ecc_test_status, 0);
    EXPECT_TRUE(logged("LOCKUP: function=uncorrectable, file=halapi/ecc, line="));
}

TEST_F(CacheRam, AHardwareAssertOfTheControllerLocksUp)
{
    // startup_complete is not set in this test: a hardware assert locks up without it. The log
    // gives each pair upper half first, 0x22 before 0x11.
    reg(MC_UNCORRECTABLE_STATUS) = MC_HARDWARE_ASSERT;
    reg(MC_HWA_STATUS_LOWER) = 0x11;
    reg(MC_HWA_STATUS_UPPER) = 0x22;
    reg(MC_FIRST_HWA_LOWER) = 0x33;
    EXPECT_TRUE(locks_up([] { HAL_RAM_MCInterrupt(1, HOST_INTERRUPT_MC_UNCORRECTABLE); }));
    EXPECT_EQ(current_lockup_code, u32{HAL_UNCORRECTABLE_ECC_ERROR});
    EXPECT_TRUE(logged("MC Hardware Asserts status=0x00000022:00000011 first_err=0x00000000:00000033\n"));
}

TEST_F(CacheRam, ABridgeErrorIsNamedAndLocksUpOnlyWhenAsked)
{
    // The first argument decides about the lockup, 0 for none. 0x10 in the second names the data
    // link error and 0x4000 in the third the completion timeout; the second also becomes the
    // lockup detail.
    inside([] { HAL_CO_Bridge_Error(0, 0x10, 0x4000); });
    EXPECT_TRUE(logged("PCIe Error: Completion timeout\n"));
    EXPECT_TRUE(logged("PCIe Error: Data link protocol error\n"));
    EXPECT_TRUE(logged("ll_status: 0x00000010   tl_status:0x00004000\n"));
    EXPECT_TRUE(locks_up([] { HAL_CO_Bridge_Error(1, 0x80, 0); }));
    EXPECT_EQ(current_lockup_code, u32{HAL_PCI_ERROR});
    EXPECT_EQ(current_lockup_detail, 0x80u);
}

TEST_F(CacheRam, OffersTheCacheMemoryOnlyWhenTheOptionRomFoundAllOfItAndItIsMapped)
{
    static u8 mapped[64];
    inside([this] {
        give_cache_memory(static_cast<u32>(CACHE_MEMORY_SIZE), mapped);
        u8 count = 0;
        ram_region_info info;
        // The cache memory takes the index after the last counted region, so the reported count is
        // one higher, and asking for the index equal to that count fails with 1.
        const u8 last = raid_resource_inf.region_count;
        ASSERT_EQ(HAL_API_RAM_GetMemInfo(last, count, info), 0u);
        EXPECT_EQ(count, last + 1);
        EXPECT_EQ(info.address, mapped);
        EXPECT_EQ(info.size_kib, 512u * 1024);
        EXPECT_EQ(info.flags, RAM_REGION_BACKED | RAM_REGION_WRITE_CACHE);
        EXPECT_EQ(info.width, 32);
        EXPECT_EQ(info.rate, 800);
        EXPECT_EQ(info.physical_address, 0x40'0000'0000u);
        EXPECT_EQ(info.mapped_length, CACHE_MEMORY_MAPPED);
        EXPECT_EQ(HAL_API_RAM_GetMemInfo(count, count, info), 1u);

        // Twice the size, half the size, and the right size without a mapping: the call still
        // returns 0 but describes no region.
        for (auto [size, vaddr] : {std::pair<u32, void*>{0x40000000, mapped},
                                   {0x10000000, mapped},
                                   {static_cast<u32>(CACHE_MEMORY_SIZE), nullptr}}) {
            give_cache_memory(size, vaddr);
            // On the first pass info still holds the values of the good call, and flags is set to
            // 0xFF each time, so the zeros below prove that the fields are cleared and not merely
            // left alone.
            info.flags = 0xFF;
            EXPECT_EQ(HAL_API_RAM_GetMemInfo(last, count, info), 0u);
            EXPECT_EQ(info.flags, 0u);
            EXPECT_EQ(info.size_kib, 0u);
            EXPECT_EQ(info.address, nullptr);
        }
    });
}

TEST_F(CacheRam, TheFlashStatusComesFromTheOptionRomAndTheBackupActivity)
{
    reg(MC_CONTROLLER_STATE) = MC_STATE_DONE << MC_STATE_SHIFT;
    optrom_.flash_status = 0x101;
    optrom_.restore_time = 0x1A4;
    reg(TOP_FLASH_BACKUP_STATUS) = 0x40;
    inside([] {
        ASSERT_EQ(HAL_API_RAM_Init(), RAM_READY);
        fbwc_flash_status status{};
        ASSERT_EQ(HAL_API_FBWC_Flash_GetStatus(status), 0u);
        EXPECT_EQ(status.fbwc_status, 0x101u);
        EXPECT_EQ(status.restore_time, 0x1A4u);
        EXPECT_EQ(status.erase_status, FLASH_ERASE_RUNNING);
        EXPECT_EQ(status.backup_status, 0);
        EXPECT_EQ(status.restore_status, 1);

        // Without the window the backup activity cannot be read, and the call reports failure.
        tarrock_reg[TARROCK_TOP] = nullptr;
        EXPECT_NE(HAL_API_FBWC_Flash_GetStatus(status), 0u);
    });
}

TEST_F(CacheRam, TheBackupRegionStartsAtZeroAndEndsOnTwoMebibytes)
{
    inside([this] {
        // The end is given in MiB: 3 is not a multiple of 2, while 4 is accepted and gives a
        // backup size of 4 * MIB. The offset 0x100 is refused even with a good end.
        EXPECT_EQ(HAL_API_FBWC_Flash_SetCacheRegionForBackup(0, 3), 1u);
        EXPECT_TRUE(logged("end address 0x3 is not on a quad block boundary (2MB)\n"));
        EXPECT_EQ(HAL_API_FBWC_Flash_SetCacheRegionForBackup(0x100, 4), 1u);
        EXPECT_TRUE(logged("HAL_API_FBWC_Flash_SetCacheRegionForBackup: offset 0x100 is not supported\n"));
        EXPECT_EQ(HAL_API_FBWC_Flash_SetCacheRegionForBackup(0, 4), 0u);
        EXPECT_EQ(fbwc_backup_size, 4u * MIB);
    });
}

} // namespace
} // namespace test
