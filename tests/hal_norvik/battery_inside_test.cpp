// The backup power of the cache memory: the module's SPD, the PIC's record of the last loss of power, and the polled
// status of the super-capacitor.
#include "cache/flash_backup.h"
#include "hal_norvik/battery.h"
#include "halapi/cache_memory.h"
#include "halapi/callouts.h"
#include "os/section.h"
#include "tests/hal_norvik/cache_adapter_fixture.h"

#include <gmock/gmock.h>

namespace test {
namespace {

using testing::HasSubstr;

// Drives the backup power code against a fake SPD and a fake PIC whose bytes the tests edit. SetUp
// lays down a healthy module; a test then changes the bytes it is about, calls start() to bring up
// the memory and its backup power, and often poll() to take a status. Results are read from the
// fixture's members, from the global fbwc_flash_data and from the kernel log. Bytes that the start
// evaluates must be set before start(). The log gathers over a whole test, so a check that a line
// is absent has to stand before the call that prints it.
class BackupPower : public CacheAdapterTest {
protected:
    void SetUp() override
    {
        // Runs first because it resets the device map to the SPD alone and clears the registers'
        // surroundings; the bytes set below would otherwise be lost.
        CacheAdapterTest::SetUp();
        // Together with the next two bytes this makes the 512 MiB module that the size test also
        // lists: density 2, organisation 1, bus width 2.
        spd()[SPD_DENSITY] = 2; // 1 Gbit
        spd()[SPD_ORGANISATION] = 1;
        spd()[SPD_BUS_WIDTH] = 2;
        spd()[SPD_SIGNATURE] = SPD_SIGNATURE_FLASH_BACKED;
        // The PIC must be given its registers before pic() is indexed, since the base class puts
        // no such device in the map.
        devices_[I2C_FBWC_REGISTERS] = std::vector<u8>(PIC_REGISTER_COUNT);
        pic()[PIC_STATUS_1] = PIC_STATE_IDLE;
        pic()[PIC_STATUS_3] = PIC_CHARGED;
        pic()[PIC_FIRMWARE_MAJOR] = 20;
        pic()[PIC_RUNNING_IMAGE] = PIC_APPLICATION;
        reg(MC_CONTROLLER_STATE) = MC_STATE_DONE << MC_STATE_SHIFT;
        optrom_.flash_status = 0x01;
        // This global outlives a test, so it is emptied here to keep one test's findings out of
        // the next.
        fbwc_flash_data = {};
    }

    // The map's operator[] creates a missing entry as an empty vector. Calling this after erasing
    // the device would bring the handle back with no bytes to index, and the same holds for pic().
    static std::vector<u8>& spd() { return devices_[I2C_SPD]; }
    static std::vector<u8>& pic() { return devices_[I2C_FBWC_REGISTERS]; }

    // The adapter's bring-up as far as the backup power; the cache module is then up.
    void start()
    {
        // A failed ASSERT leaves just this lambda: the battery init and the feature flag are then
        // skipped, while the test itself goes on.
        inside([this] {
            ASSERT_EQ(HAL_API_RAM_Init(), RAM_READY);
            broken_ = HAL_API_Batt_Init(presence_, restore_seen_, size_supported_);
            set_feature(fMorcasEnabled);
        });
    }

    // The record starts as zeros, so a poll that leaves it alone reads as neither safe nor
    // charged. The expected result is the call's return code: 0 by default, 1 where the test wants
    // the poll to fail.
    batt_status poll(u32 expected_result = 0)
    {
        batt_status status{};
        inside([&] { EXPECT_EQ(HAL_API_Batt_GetStatus(BATTERY_FLASH_BACKED, status), expected_result); });
        return status;
    }

    // Filled by reference in start(). They keep their values between two starts in one test, so a
    // test that loops clears those it compares.
    u32 presence_ = 0;
    u32 restore_seen_ = 0;
    u8 size_supported_ = 0;
    u32 broken_ = 0;
};

TEST_F(BackupPower, SizesTheModuleFromItsSpd)
{
    // A size of 0 goes with a code that cannot be interpreted, and `unknown` is then the line that
    // names it.
    struct Case {
        u8 density, organisation, bus;
        u32 mib;
        const char* unknown;
    };
    // Organisation carries two codes, which the log shows apart: 0x21 is device width 0x1 and
    // ranks 0x20. From the first row to the second just the ranks change, 0x01 to 0x09, and 1024
    // MiB doubles to 2048; in the third the bus code drops from 3 to 2 and the size halves to 512.
    for (const Case& c :
         {Case{2, 0x01, 3, 1024, nullptr}, Case{2, 0x09, 3, 2048, nullptr}, Case{2, 0x01, 2, 512, nullptr},
          Case{6, 0x1B, 0, 2048, nullptr}, Case{7, 0x01, 3, 0, "Unknown DDR module size in SPD memory_density=0x7\n"},
          Case{2, 0x01, 4, 0, "Unknown DDR module memory Bus width in SPD 0x4\n"},
          Case{2, 0x05, 3, 0, "Unknown DDR module device width in SPD 0x5\n"},
          Case{2, 0x21, 3, 0, "Unknown DDR module number of memory ranks in SPD 0x20\n"}}) {
        spd()[SPD_DENSITY] = c.density;
        spd()[SPD_ORGANISATION] = c.organisation;
        spd()[SPD_BUS_WIDTH] = c.bus;
        inside([&] { EXPECT_EQ(get_DIMM_size(), c.mib) << c.mib; });
        // The search covers the log of all earlier rows too, which is harmless because the four
        // lines differ in their text.
        if (c.unknown != nullptr) {
            EXPECT_TRUE(logged(c.unknown)) << c.unknown;
        }
    }
    // Printed by the third row, which has bus width 2, density 2 and organisation 0x01.
    EXPECT_TRUE(logged("DDR SPD: 512 MiB (bus width=0x2, density=0x2, dev_width=0x1, mem_ranks=0x0)\n"));
    // With its handle gone the SPD read returns no bytes, a failure that also gives size 0 but has
    // its own line.
    devices_.erase(I2C_SPD);
    inside([] { EXPECT_EQ(get_DIMM_size(), 0u); });
    EXPECT_TRUE(logged("FAILED: I2C read of SPD!!!\n"));
}

TEST_F(BackupPower, FindsTheSuperCapacitorModuleAndNoLossOfPowerOnAFirstStart)
{
    start();
    EXPECT_EQ(broken_, 0u);
    EXPECT_EQ(presence_, BATT_MODULE_DETECTED);
    EXPECT_EQ(restore_seen_, 0u);
    EXPECT_EQ(size_supported_, 1);
    EXPECT_EQ(fbwc_flash_data.backup_power_kind, FBWC_SUPER_CAPACITOR_MODULE);
    EXPECT_EQ(fbwc_flash_data.supercap_present, 1);
    // The PIC's first status holds the idle state without an outcome, and the option ROM's restore
    // time is 0, so there is no restore to record.
    EXPECT_EQ(fbwc_flash_data.restore_kind, 0);
    EXPECT_EQ(fbwc_flash_data.erase_flash_memory, 0);
    // The PIC's status, shown at the start, reads its running firmware version.
    EXPECT_EQ(batt_pic_rev, 20);
    EXPECT_TRUE(logged("\nCache module detected\n"));
    inside([] { EXPECT_EQ(get_battery_type(), u32{BATTERY_FLASH_BACKED}); });
}

// Going to sleep with the backup power not armed, a super-capacitor module is told that the loss of power is meant.
TEST_F(BackupPower, ASleepWithTheBackupUnarmedMarksTheCapacitorModulesBrownOut)
{
    inside([] { EXPECT_EQ(HAL_CO_PowerStateChange(3), 0u); }); // no module found yet
    EXPECT_FALSE(logged("FBWC - BRN bit has been set.\n"));
    start();
    // State 0 must not set the mark even with a module found; the same call with state 3 does so
    // below. The backup was not armed in between.
    inside([] { EXPECT_EQ(HAL_CO_PowerStateChange(0), 0u); });
    EXPECT_FALSE(logged("FBWC - BRN bit has been set.\n"));
    inside([] { EXPECT_EQ(HAL_CO_PowerStateChange(3), 0u); });
    EXPECT_TRUE(logged("FBWC - BRN bit has been set.\n"));
}

TEST_F(BackupPower, AnUnknownSizeLeavesTheBackupPowerUnevaluated)
{
    spd()[SPD_DENSITY] = 4;
    spd()[SPD_BUS_WIDTH] = 3; // 4096 MiB
    start();
    // The size is computed correctly but is not one that the backup supports. That is not a fault:
    // broken_ stays 0, and a caller learns of it from size_supported_ alone.
    EXPECT_EQ(size_supported_, 0);
    EXPECT_EQ(broken_, 0u);
    EXPECT_EQ(presence_, 0u);
    EXPECT_EQ(fbwc_flash_data.backup_power_kind, FBWC_NO_MODULE);
    EXPECT_TRUE(logged("Unknown memory size.. cache_size_MiB=4096\n"));
}

TEST_F(BackupPower, WithoutTheOptionRomsWordTheSpdSignatureDecides)
{
    // Takes back the 0x01 from SetUp, so that the signature byte is the remaining evidence of a
    // module.
    optrom_.flash_status = 0;
    for (u8 signature : {0x6B, 0x00}) {
        spd()[SPD_SIGNATURE] = signature;
        // Cleared so that the second round cannot be judged by the first round's answer.
        presence_ = 0;
        start();
        // The unary plus prints the byte as a number instead of a character.
        EXPECT_EQ(presence_, signature ? BATT_MODULE_DETECTED : BATT_MODULE_NONE) << +signature;
        EXPECT_EQ(broken_, signature ? 0u : 1u);
    }
    EXPECT_TRUE(logged("The SPD signature is 0x0\n"));
}

TEST_F(BackupPower, APicThatDoesNotAnswerBreaksTheBackupPower)
{
    // Removed before the start, so the initialisation itself meets the silent device.
    devices_.erase(I2C_FBWC_REGISTERS);
    start();
    EXPECT_EQ(broken_, 1u);
    EXPECT_EQ(fbwc_flash_data.pic_state, FBWC_PIC_NOT_RESPONDING);
    EXPECT_EQ(fbwc_flash_data.fbwc_error, 1);
    EXPECT_TRUE(logged("FAILED: FBWC - PIC device not responding.\n"));
    // Later polls no longer touch the PIC.
    const batt_status status = poll();
    // The poll returns 0 here, with an unsafe record. A PIC that falls silent after a good start
    // makes the poll return 1 instead, as a later test shows.
    EXPECT_EQ(status.safe_for_caching, 0u);
}

TEST_F(BackupPower, TellsWhatHappenedAtTheLastLossOfPower)
{
    struct Case {
        u8 outcome;
        u32 restore_time;
        u32 restore_seen;
        const char* line;
    };
    // The outcome byte is read together with the restore time. 0x49 is 0x41 with bit 0x08 added,
    // and that bit turns a failed backup into a brown-out. For 0x81 the time decides: 0x1A4 is a
    // finished restore, 0xFFFFFFFF a timeout, and 0 a restore that did not start.
    for (const Case& c : {Case{0x81, 0x1A4, 1, "  FBWC -- Restore FCD bit set\n  FBWC -- Restore Time =  0x1A4\n"},
                          Case{0x49, 0x1A4, 1, "FBWC -- Brown Out: Found BRN set\n"},
                          Case{0x41, 0, 0, "  FAILED: FBWC -- Backup Fail: Found BDtF set\n"},
                          Case{0x81, 0xFFFFFFFF, 0, "  FAILED: FBWC -- Restore Fail: Timeout\n"},
                          Case{0x81, 0, 0, "      FBWC - The restore operation did not start.\n"}}) {
        // start() runs five times in this test, so what the previous row left in the global, the
        // flag and the write list has to go first.
        fbwc_flash_data = {};
        restore_seen_ = 0;
        writes_.clear();
        // Set anew for each row also because the release of an image writes 0x80 into this same
        // register of the fake.
        pic()[PIC_STATUS_1] = c.outcome;
        optrom_.restore_time = c.restore_time;
        // Marks the log's end, so that the line is looked for in this row's output and not in that
        // of an earlier one.
        const size_t from = kernel_log().size();
        start();
        EXPECT_THAT(kernel_log().substr(from), HasSubstr(c.line));
        EXPECT_EQ(restore_seen_, c.restore_seen) << c.line;
        const bool kept = c.restore_seen != 0;
        // A brown-out is kept as a restore: the data were kept, and the flash is to be erased after.
        EXPECT_EQ(fbwc_flash_data.restore_kind, kept ? FBWC_RESTORE_FROM_FLASH : 0) << c.line;
        EXPECT_EQ(fbwc_flash_data.erase_flash_memory, kept ? FBWC_ERASE_NEEDED : 0) << c.line;
        EXPECT_EQ(fbwc_flash_data.backup_failed, c.outcome == 0x41 ? 1 : 0) << c.line;
        // True for the last two rows; the 0x41 row lost its data too, but in the backup and not in
        // the restore.
        const bool restore_failed = c.outcome == 0x81 && !kept;
        EXPECT_EQ(fbwc_flash_data.restore_failed, restore_failed ? 1 : 0) << c.line;
        EXPECT_EQ((fbwc_flash_data.fbwc_status_flags & FBWC_STATUS_BACKUP_OR_RESTORE_FAILED) != 0, !kept) << c.line;
        // A failed restore lets go of the image.
        const bool released = !writes_.empty() && writes_.back().handle == I2C_FBWC_REGISTERS &&
                              writes_.back().offset == PIC_STATUS_1 && writes_.back().bytes == std::vector<u8>{0x80};
        // The last write alone is looked at, so a release has to be the final thing the start
        // writes to a device.
        EXPECT_EQ(released, restore_failed) << c.line;
    }
}

TEST_F(BackupPower, ReportsTheCapacitorChargedChargingAndPulled)
{
    start();
    struct Case {
        u8 status_1, status_3;
        u32 safe, charged;
    };
    // Charging still counts as safe for caching although not charged; a pulled capacitor is
    // neither. The pulled case must be last, since the checks after the loop rely on the state it
    // leaves.
    for (const Case& c :
         {Case{PIC_STATE_IDLE, PIC_CHARGED, 1, 1}, Case{PIC_STATE_IDLE | PIC_NOT_CHARGED, PIC_CHARGING, 1, 0},
          Case{PIC_STATE_IDLE | PIC_NOT_CHARGED, PIC_DISCONNECTED, 0, 0}}) {
        pic()[PIC_STATUS_1] = c.status_1;
        pic()[PIC_STATUS_3] = c.status_3;
        const batt_status status = poll();
        EXPECT_EQ(status.safe_for_caching, c.safe) << +c.status_3;
        EXPECT_EQ(status.charged, c.charged) << +c.status_3;
        EXPECT_EQ(status.module.control_status_1, c.status_1);
        EXPECT_EQ(status.module.control_status_3, c.status_3);
    }
    EXPECT_EQ(fbwc_flash_data.supercap_present, 0);
    // A second poll in the unchanged state: the message marks the change, so it must not be
    // printed again.
    poll();
    const std::string& log = kernel_log();
    const size_t first = log.find("FBWC - Super-cap has been disconnected.\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("FBWC - Super-cap has been disconnected.\n", first + 1), std::string::npos) << "said once";
}

TEST_F(BackupPower, InsideTheSectionOnlyTheLastStatusServes)
{
    start();
    inside([] {
        batt_status status{};
        // The guard keeps the section until the lambda ends, so the call and its checks run inside
        // it. start() alone has left no status to fall back on, hence the result 1.
        const section_guard guard;
        EXPECT_EQ(HAL_API_Batt_GetStatus(BATTERY_FLASH_BACKED, status), 1u);
    });
    EXPECT_TRUE(logged("BUG! No batt status available yet!\n"));

    // Taken outside the section, this status is the one that the call inside has to give back.
    const batt_status outside = poll();
    ASSERT_EQ(outside.safe_for_caching, 1u);
    pic()[PIC_STATUS_3] = PIC_DISCONNECTED; // not seen inside
    inside([] {
        batt_status status{};
        const section_guard guard;
        // The PIC now says disconnected, but the call succeeds with the earlier poll's answer,
        // safe and charged.
        EXPECT_EQ(HAL_API_Batt_GetStatus(BATTERY_FLASH_BACKED, status), 0u);
        EXPECT_EQ(status.safe_for_caching, 1u);
        EXPECT_EQ(status.charged, 1u);
    });
}

TEST_F(BackupPower, BeforeTheModuleIsUpTheRecordIsLeftAlone)
{
    inside([] {
        batt_status status{};
        // A marker value: a call that cleared or filled the record would change it. The call
        // returns 0 all the same, so the return code does not tell that the record was left
        // untouched.
        status.safe_for_caching = 7;
        EXPECT_EQ(HAL_API_Batt_GetStatus(BATTERY_FLASH_BACKED, status), 0u);
        EXPECT_EQ(status.safe_for_caching, 7u);
    });
    EXPECT_TRUE(logged("Exiting HAL_API_Batt_GetStatus because cache module not up yet\n"));
}

TEST_F(BackupPower, ReportsAChargeErrorAndItsEnd)
{
    start();
    pic()[PIC_STATUS_3] = PIC_CHARGE_ERROR;
    poll();
    EXPECT_EQ(fbwc_flash_data.charge_error, 1);
    EXPECT_TRUE(logged("  FAILED: FBWC - Super-cap charge error!!\n\n"));
    // The message about the recovery depends on the error that the poll before has remembered, so
    // both polls are needed in this order.
    pic()[PIC_STATUS_3] = PIC_CHARGED;
    poll();
    EXPECT_EQ(fbwc_flash_data.charge_error, 0);
    EXPECT_TRUE(logged("  FBWC - Super-cap had a previous charge error. But is OK now\n\n"));
}

TEST_F(BackupPower, AnUnreadablePicOrABusyWriteCacheIsAnError)
{
    start();
    // Replaces the idle state in the low three bits with 2, the number that the second line
    // prints. The poll still returns 0; the error shows in fbwc_error.
    pic()[PIC_STATUS_1] = 0x02;
    poll();
    EXPECT_TRUE(logged("  FBWC - Write cache non-idle\n"));
    EXPECT_TRUE(logged("  FBWC - State [2:0] 0x2\n\n"));
    EXPECT_EQ(fbwc_flash_data.fbwc_error, 1);

    devices_.erase(I2C_FBWC_REGISTERS);
    const batt_status status = poll(1);
    EXPECT_EQ(status.safe_for_caching, 0u);
    // Masked, because other bits of the state may be set by now.
    EXPECT_EQ(fbwc_flash_data.pic_state & FBWC_PIC_NOT_RESPONDING, FBWC_PIC_NOT_RESPONDING);
    EXPECT_TRUE(logged("FAILED: FBWC - Error Reading Health Status registers. Super-cap last state: present\n"));
}

TEST_F(BackupPower, TheBackedMemoryIsWholeEightMebibytesAndTheSwitchIsOnePin)
{
    static u8 mapped[64];
    inside([this] {
        // The option ROM's size agrees with the adapter's here. The second call changes the option
        // ROM's alone, to 0x40000000, and no backed memory is reported.
        give_cache_memory(static_cast<u32>(CACHE_MEMORY_SIZE), mapped);
        EXPECT_EQ(get_backup_ram_size(), 512u);
        give_cache_memory(0x40000000, mapped);
        EXPECT_EQ(get_backup_ram_size(), 0u);
    });

    // The switch is bit 0x20: argument 1 turns 0x41 into 0x61 and argument 2 turns it back. The
    // other bits must survive, so the register has to be read, changed and written.
    reg(GPIO_OUTPUTS) = 0x41;
    inside([] { HAL_API_Batt_Set(1); });
    EXPECT_EQ(reg(GPIO_OUTPUTS), 0x61u);
    inside([] { HAL_API_Batt_Set(2); });
    EXPECT_EQ(reg(GPIO_OUTPUTS), 0x41u);
}

} // namespace
} // namespace test

namespace test {
namespace {

// The adapter's bring-up with the memory kept through a loss of power: the memory is the cache's only while its
// signature holds, and the loss is charged to what the PIC recorded.
TEST_F(BackupPower, TheBringUpTakesKeptMemoryOnlyWithTheCachesSignature)
{
    // The PIC reports a finished restore, and the time below agrees, so the PIC gives no cause to
    // doubt the data.
    pic()[PIC_STATUS_1] = PIC_RESTORED | PIC_STATE_IDLE;
    optrom_.restore_time = 0x1A4;
    inside([] {
        set_feature(fMorcasEnabled);
        tarrock_reg[TARROCK_DMA] = nullptr; // plain memory stands for the registers here: no engine answers its test
        // This call does the memory and battery initialisation itself, so start() is not used.
        XOR_Init_Norvik(false);
        EXPECT_TRUE(batteries_were_left_on);
        EXPECT_EQ(battery_count, 1);
        EXPECT_EQ(min_good_battery_count, 1);
        EXPECT_FALSE(batt_status_broke);
        EXPECT_FALSE(batteries_enabled) << "no cache signature is kept yet";
        // Set although the PIC reported success: without the signature in memory the restored data
        // cannot be taken as the cache's.
        EXPECT_EQ(fbwc_flash_data.restore_failed, 1);
    });
    EXPECT_TRUE(logged("PASSED: HAL_API_RAM_Init\n"));
    EXPECT_TRUE(logged("  FBWC -- Restore FCD bit set\n"));
    EXPECT_TRUE(logged("FAILED: XOR_Init: Restore- cache signature check failure\n"));
    EXPECT_FALSE(logged("XOR_Init: Error -- Battery type is not supported."));
}

} // namespace
} // namespace test

namespace test {
namespace {

// The cache memory of a server that says it takes no cache module is still used, and the bring-up says where it
// found the contradiction.
TEST_F(BackupPower, TheBringUpReportsCacheMemoryOnAServerWithoutCacheModules)
{
    static std::array<u8, 4096> mapped{};
    give_cache_memory(static_cast<u32>(CACHE_MEMORY_SIZE), mapped.data());
    inside([] {
        // Withdrawn before the bring-up, which sets it again on finding memory. The assertion it
        // logs does not stop it, so the size is still taken over.
        set_feature(fWriteCacheSupported, false);
        tarrock_reg[TARROCK_DMA] = nullptr; // plain memory stands for the registers here: no engine answers its test
        XOR_Init_Norvik(false);
        EXPECT_TRUE(has_feature(fWriteCacheSupported));
        EXPECT_EQ(wcxc_ram_size, CACHE_MEMORY_SIZE);
    });
    EXPECT_TRUE(logged("DEBUG ASSERT: sw_raid_feature_flags.flag.fWriteCacheSupported == TRUE file=halapi/xor "));
}

} // namespace
} // namespace test
