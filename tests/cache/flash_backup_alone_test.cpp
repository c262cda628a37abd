// The cache's side of the flash-backed module on its own: what it makes of the flash controller's record of the last
// loss of power, the PIC's health registers as it shows them, the presence of removable flash memory, and the backup
// region and erase it hands to the flash controller.
#include "cache/flash_backup.h"
#include "hal_norvik/battery.h"
#include "hal_norvik/ram.h"
#include "hw/nvram.h"
#include "tests/cache/pic_bench.h"

#include <gmock/gmock.h>

namespace {

using testing::HasSubstr;
using testing::Not;

// Tests the flash-backup functions against a bench that plays the flash controller, the PIC and
// its registers. A test sets what the bench will answer, including reads, writes or requests that
// fail, then calls the function and looks at fbwc_flash_data, the bench's registers and the
// captured log. The bench and fbwc_flash_data are shared globals: SetUp resets the bench before
// each test, and tests with several cases reset it again between them. After a reset the PIC
// answers, is idle and accepts writes.
class FlashBackup : public testing::Test {
protected:
    void SetUp() override { bench::reset(); }

    bench::Bench& b() { return bench::the(); }
    const std::string& log() { return b().log; }
};

TEST_F(FlashBackup, TellsARestoreFromAFailureByTheRestoreTimeAndResult)
{
    struct Case {
        u32 time;
        u8 result;
        bool restore;
        bool failure;
        const char* alert;
    };
    // Time and result are judged together. A result of 0 is a restore unless the time is 0 too,
    // which means nothing happened. Another result is a failure only with a time of 0 or
    // 0xFFFFFFFF; with an ordinary time such as 0x1A4, result 3 is neither.
    for (const Case& c : {
             Case{0x1A4, 0, true, false, nullptr},
             Case{0x1A4, 3, false, false, nullptr},
             Case{0xFFFFFFFF, 0, true, false, nullptr},
             Case{0xFFFFFFFF, 2, false, true, "ALERT:   FAILED: FBWC -- Using HAL API - Restore Fail: Timeout\n"},
             Case{0, 0, false, false, nullptr},
             Case{0, 1, false, true, "ALERT:       FBWC - The restore operation started but was aborted.\n"},
         }) {
        // Also empties the log; otherwise the "Restore occurred" of the first case would still be
        // there when the second expects none.
        bench::reset();
        b().flash = {.restore_time = c.time, .restore_status = c.result, .flags = FLASH_STATUS_RESTORED};
        b().registers[PIC_STATUS_1] = PIC_STATE_IDLE | PIC_RESTORED;
        fbwc_flash_data.supercap_present = 1;
        // Set beforehand to show that only a restore clears it; a case with no verdict leaves it
        // standing, as a failure does.
        fbwc_flash_data.fbwc_status_flags = FBWC_STATUS_BACKUP_OR_RESTORE_FAILED;
        u32 restore_seen = 0;
        fbwcflsh_check_blackout_using_hal_api_status(restore_seen);

        // The result is an 8-bit type, which a stream would print as a character, hence the int.
        SCOPED_TRACE(testing::Message() << "time " << c.time << " result " << int{c.result});
        EXPECT_EQ(restore_seen, c.restore ? 1u : 0u);
        EXPECT_EQ(fbwc_flash_data.restore_kind, c.restore ? FBWC_RESTORE_FROM_FLASH : 0);
        EXPECT_EQ(fbwc_flash_data.erase_flash_memory, c.restore ? FBWC_ERASE_NEEDED : 0);
        EXPECT_EQ(fbwc_flash_data.restore_failed, c.failure ? 1 : 0);
        EXPECT_EQ(fbwc_flash_data.fbwc_status_flags & FBWC_STATUS_BACKUP_OR_RESTORE_FAILED,
                  c.restore ? 0 : FBWC_STATUS_BACKUP_OR_RESTORE_FAILED);
        // A failure lets the PIC go of its record; a restore keeps it for the cache.
        EXPECT_EQ(b().registers[PIC_STATUS_1] & PIC_RESTORED, c.failure ? 0 : PIC_RESTORED);
        if (c.restore) {
            EXPECT_THAT(log(), HasSubstr("FBWC -- Restore occurred.\n"));
            // 0x81 is the register as set above, PIC_STATE_IDLE | PIC_RESTORED, read before
            // anything changes it.
            EXPECT_THAT(log(), HasSubstr("    Control and Status 1 Register... 0x81\n"));
        } else {
            EXPECT_THAT(log(), Not(HasSubstr("Restore occurred")));
        }
        if (c.failure) {
            // The alert is a null pointer in the other cases, so it may be used only here.
            EXPECT_THAT(log(), HasSubstr(c.alert));
            EXPECT_THAT(log(), HasSubstr("[Restore failure"));
            EXPECT_THAT(log(), HasSubstr("INFO:    Health Registers offset 0x00 to 0x27:\n"));
        }
    }
}

TEST_F(FlashBackup, AFailedBackupIsRecordedAndARestoreWithoutTheCapacitorMarked)
{
    // Both events are flagged, but restore time and result are 0, so only the failed backup is
    // recorded and no restore is seen.
    b().flash = {.backup_status = 6, .flags = FLASH_STATUS_BACKED_UP | FLASH_STATUS_RESTORED};
    u32 restore_seen = 0;
    fbwcflsh_check_blackout_using_hal_api_status(restore_seen);
    EXPECT_EQ(fbwc_flash_data.backup_failed, 1);
    EXPECT_EQ(restore_seen, 0u);
    EXPECT_THAT(log(), HasSubstr("ALERT:   FBWC - backup_status = 0x6 [Backup failure energy source depleted]\n"));

    bench::reset();
    // Unlike the table above, supercap_present is not set here, and that is what makes the restore
    // count as one without the capacitor.
    b().flash = {.restore_time = 0x49, .flags = FLASH_STATUS_RESTORED};
    fbwcflsh_check_blackout_using_hal_api_status(restore_seen);
    EXPECT_EQ(restore_seen, 1u);
    EXPECT_TRUE(fbwcflsh_restore_performed_without_supercap_present());

    bench::reset();
    // The flash controller's record cannot be read at all; this goes into the error flags and not
    // into a backup or restore failure.
    b().flash_status_result = 1;
    fbwcflsh_check_blackout_using_hal_api_status(restore_seen);
    EXPECT_EQ(fbwc_flash_data.fbwc_error, 1);
    EXPECT_EQ(fbwc_flash_data.fbwc_error_flags, FBWC_ERROR_FLASH_STATUS);
}

TEST_F(FlashBackup, NamesEveryBackupAndRestoreResult)
{
    fbwcflsh_display_fbwc_status(FBWC_SHOW_BACKUP_STATUS, 255);
    // 7 has no name of its own and gets the fallback text, while 255 has one. A type that is
    // neither backup nor restore, such as 2 below, prints its own message and no status.
    fbwcflsh_display_fbwc_status(FBWC_SHOW_BACKUP_STATUS, 7);
    fbwcflsh_display_fbwc_status(FBWC_SHOW_RESTORE_STATUS, 4);
    fbwcflsh_display_fbwc_status(2, 0);
    EXPECT_EQ(log(), "ALERT:   FBWC - backup_status = 0xFF [Backup failure unknown hardware error]\n"
                     "ALERT:   FBWC - backup_status = 0x7 [Unkwown error code]\n"
                     "ALERT:   FBWC - restore_status = 0x4 [Restore failure force bad blocks]\n"
                     "fbwcflsh_display_fbwc_status: Unsupported status type: 0x2\n");
}

TEST_F(FlashBackup, ShowsTheSuperCapacitorAndThePicVersion)
{
    struct Case {
        u8 status_2, status_3;
        const char* line;
    };
    // The order of the checks matters. Disconnected wins over charged, and charged or charging
    // wins over the 0x40 in status 2, which is reported as an open circuit only when status 3 is
    // 0.
    for (const Case& c : {Case{0, PIC_DISCONNECTED | PIC_CHARGED, "    Super-cap not attached\n"},
                          Case{0x40, PIC_CHARGED, "    Super-cap is charged\n"},
                          Case{0x40, PIC_CHARGING, "    Super-cap charge is low. Super-cap is charging.\n"},
                          Case{0x40, 0, "    Super-cap  open circuit has been detected.\n"},
                          Case{0x85, 0, "    Super-cap  voltage out of spec.\n"},
                          Case{0x20, 0, "    Super-cap short circuit has been detected.\n"},
                          Case{0x00, 0, "    Super-cap not reporting problems.\n"}}) {
        bench::reset();
        b().registers[PIC_STATUS_2] = c.status_2;
        b().registers[PIC_STATUS_3] = c.status_3;
        b().firmware.version = 21;
        b().firmware.subversion = 4;
        fbwcflsh_display_status();
        EXPECT_THAT(log(), HasSubstr(c.line)) << c.line;
        EXPECT_THAT(log(), HasSubstr("  PIC running firmware version 21, subversion 04\n"));
        EXPECT_THAT(log(), HasSubstr("\n  Flash Memory is present\n"));
        // The version read from the PIC is kept in two places, and both have to follow it.
        EXPECT_EQ(batt_pic_rev, 21);
        EXPECT_EQ(fbwc_flash_data.pic_fw_version, 21);
    }
    bench::reset();
    // Both messages are expected: a failed read of the health register does not keep the version
    // from being tried.
    b().pic_absent = true;
    fbwcflsh_display_status();
    EXPECT_THAT(log(), HasSubstr("ALERT:     FAILED: Reading Health register to determine the Super-cap status.\n"));
    EXPECT_THAT(log(), HasSubstr("ALERT:   FAILED: Reading revision register to determine the PIC Revision.\n"));
}

TEST_F(FlashBackup, ShowsTheCountersAndTheHealthRegisters)
{
    // Three counters of two bytes, high byte first: 01 02 is 0x102 backups, 00 03 is 0x003 backup
    // failures and 0A 0B is 0xA0B brownouts.
    const u8 counters[] = {0x01, 0x02, 0x00, 0x03, 0x0A, 0x0B};
    std::copy(std::begin(counters), std::end(counters), &b().registers[PIC_BACKUP_COUNT]);
    fbwcflsh_display_counters_reg(FBWC_COUNT_BACKUP_FAILURES);
    fbwcflsh_display_counters_reg(FBWC_COUNT_ALL);
    EXPECT_EQ(log(), "    \nTotal Number of Backup Failures... 0x003\n"
                     "    \nTotal Number of Backups... 0x102\n"
                     "    Total Number of Backup Failures... 0x003\n"
                     "    Total Number of Brownouts... 0xA0B\n");
    b().log.clear();
    // The last register of the dump, so its value must be followed by the end of the line.
    b().registers[0x27] = 0x77;
    fbwcflsh_display_all_regs();
    EXPECT_THAT(log(), HasSubstr("01 00 10 "));
    EXPECT_THAT(log(), HasSubstr(" 77 \n"));
}

TEST_F(FlashBackup, ClearsARegisterAndTellsWhichStepFailed)
{
    b().registers[PIC_STATUS_1] = PIC_STATE_IDLE | PIC_RESTORED;
    EXPECT_EQ(fbwcflsh_clear_reg_bit(PIC_STATUS_1, PIC_RESTORED), 0u);
    EXPECT_EQ(b().registers[PIC_STATUS_1], PIC_STATE_IDLE);
    // Makes the next three reads fail. The call then gives up at the read, returns 1 and names the
    // register; the failing writes further down bring it to the write's message instead.
    b().failing_reads = 3;
    EXPECT_EQ(fbwcflsh_clear_reg_bit(PIC_STATUS_1, 0), 1u);
    EXPECT_THAT(log(), HasSubstr("Error reading Health register offset 0x0\n"));
    b().failing_writes = 3;
    EXPECT_EQ(fbwcflsh_clear_reg_bit(PIC_STATUS_1, 0x80), 1u);
    EXPECT_THAT(log(), HasSubstr("Error writing Health register offset 0x0, value 0x80 \n"));
}

// The function is judged by the register and the log. One failed write is made good by the second
// try; after two failures there is no third, and the register keeps its 0.
TEST_F(FlashBackup, ABrnBitIsTriedTwice)
{
    b().failing_writes = 1;
    fbwcflsh_set_brn_bit();
    EXPECT_EQ(b().registers[PIC_STATUS_1], PIC_STATE_IDLE | PIC_SET_BRN);
    EXPECT_THAT(log(), HasSubstr("ALERT: FAILED: FBWC write to set BRN bit.\nFBWC - BRN bit has been set.\n"));
    b().log.clear();
    b().failing_writes = 2;
    b().registers[PIC_STATUS_1] = 0;
    fbwcflsh_set_brn_bit();
    EXPECT_EQ(b().registers[PIC_STATUS_1], 0);
    EXPECT_THAT(log(), Not(HasSubstr("has been set")));
}

TEST_F(FlashBackup, EndingAHeldRestoreWaitsForAnIdlePic)
{
    b().registers[PIC_STATUS_1] = 0x02; // busy
    // Here 0 means failure and 1 success, the reverse of fbwcflsh_clear_reg_bit and
    // fbwcflsh_enable_preservation. The PIC never becomes idle, so the call sleeps 200 times and
    // gives up, though its write to the status register has been made.
    EXPECT_EQ(fbwcflsh_clear_fcd_brn_bdtf_bits(), 0u);
    EXPECT_EQ(b().writes.front(), (std::vector<u8>{PIC_STATUS_1, 0x80}));
    EXPECT_EQ(b().sleeps, 200u);
    EXPECT_THAT(log(), HasSubstr("PIC Write cache non-idle timed out ...\n"));

    bench::reset();
    // After the reset the PIC is idle, so the call succeeds without sleeping once.
    EXPECT_EQ(fbwcflsh_clear_fcd_brn_bdtf_bits(), 1u);
    EXPECT_EQ(b().sleeps, 0u);
}

TEST_F(FlashBackup, HandsTheBackupRegionOverAndRecordsWhatWasRefused)
{
    EXPECT_EQ(fbwcflsh_enable_preservation(), 0u);
    // One region, from address 0 and 512 long, the whole of the bench's cache memory.
    EXPECT_EQ(b().regions, (std::vector<std::pair<u32, u32>>{{0, 512}}));
    EXPECT_EQ(fbwc_flash_data.fbwc_error, 0);

    b().region_result = 1;
    EXPECT_EQ(fbwcflsh_enable_preservation(), 1u);
    EXPECT_EQ(fbwc_flash_data.fbwc_error, 1);
    EXPECT_EQ(fbwc_flash_data.fbwc_error_flags, FBWC_ERROR_BACKUP_REGION_REFUSED);
    EXPECT_THAT(log(), HasSubstr("FAILED: FBWC - fbwcflsh_enable_preservation: Failed to set cache memory region to "
                                 "backup. (0x0, 512)\n"));

    bench::reset();
    // The region is accepted and the next step refused. The result is again 1, so only the error
    // flag tells the two refusals apart.
    b().preservation_result = 1;
    EXPECT_EQ(fbwcflsh_enable_preservation(), 1u);
    EXPECT_EQ(fbwc_flash_data.fbwc_error_flags, FBWC_ERROR_PRESERVATION_REFUSED);

    bench::reset();
    EXPECT_EQ(fbwcflsh_flash_memory_erase_and_enable_preservation(), 0u);
    EXPECT_EQ(fbwc_flash_data.erase_flash_memory, FBWC_ERASE_RUNNING);
    b().erase_result = 1;
    // Cleared by hand, as the successful call above left it at FBWC_ERASE_RUNNING.
    fbwc_flash_data.erase_flash_memory = 0;
    // A refused erase does not show in the return value, which is still 0. A caller learns of it
    // only from fbwc_error and its flags.
    EXPECT_EQ(fbwcflsh_flash_memory_erase_and_enable_preservation(), 0u);
    EXPECT_EQ(fbwc_flash_data.erase_flash_memory, 0);
    EXPECT_EQ(fbwc_flash_data.fbwc_error_flags, FBWC_ERROR_ERASE_REFUSED);
    EXPECT_EQ(fbwc_flash_data.fbwc_error, 1);
}

TEST_F(FlashBackup, RemovableFlashMemory)
{
    // Platform 255, this system's: no removable flash.
    EXPECT_EQ(fbwcflsh_init_transportable_flash_mem_support(), 1u);
    // Without support for removable flash the memory counts as present.
    EXPECT_TRUE(fbwcflsh_flash_memory_present());
    for (u32 platform : {33u, 41u}) {
        bench::reset();
        b().platform = platform;
        EXPECT_EQ(fbwcflsh_init_transportable_flash_mem_support(), 0u);
        EXPECT_FALSE(fbwcflsh_flash_memory_present()) << platform;
        // The pin is low when the memory is plugged in. fbwcflsh_check_flash_memory_present has to
        // read it before the answer changes.
        b().flash_gpio = 0;
        EXPECT_EQ(fbwcflsh_check_flash_memory_present(), 0u);
        EXPECT_TRUE(fbwcflsh_flash_memory_present());
    }
    bench::reset();
    // Gives the same result, 0, as platforms 33 and 41, but sets neither the supported nor the
    // present flag.
    b().platform = 35;
    EXPECT_EQ(fbwcflsh_init_transportable_flash_mem_support(), 0u);
    EXPECT_EQ(fbwc_flash_data.fbwc_status_flags, 0);
}

TEST_F(FlashBackup, MissingFlashMemoryIsMarkedOnceInTheCacheNvram)
{
    // Supported but not present is what counts as missing.
    fbwc_flash_data.fbwc_status_flags = FBWC_STATUS_FLASH_SUPPORTED;
    fbwcflsh_if_flash_not_present_set_flag();
    fbwcflsh_if_flash_not_present_set_flag();
    EXPECT_EQ(cache_nvram_contents.cache_nvram_flags, CACHE_NVRAM_FLAG_FLASH_MISSING);
    // Two calls, one write: the second finds the mark already set and leaves the NVRAM alone.
    EXPECT_EQ(b().cache_nvram_writes, 1u);
    // While it is still missing, the mark is no reason to drop the cache's flash codes; once it is back, it is.
    EXPECT_FALSE(fbwcflsh_clear_error_flash_mem_present());
    fbwc_flash_data.fbwc_status_flags |= FBWC_STATUS_FLASH_PRESENT;
    EXPECT_TRUE(fbwcflsh_clear_error_flash_mem_present());
    // Present memory without the mark is no reason either; both are needed.
    cache_nvram_contents.cache_nvram_flags = 0;
    EXPECT_FALSE(fbwcflsh_clear_error_flash_mem_present());
}

TEST_F(FlashBackup, AnEraseIsNeededByThePicOrByTheRemovableFlash)
{
    // An erase the PIC shows as running counts as needed, even with no removable flash supported.
    b().registers[PIC_STATUS_3] = PIC_ERASE_RUNNING;
    EXPECT_TRUE(fbwcflsh_check_flash_memory_erase_needed());
    b().registers[PIC_STATUS_3] = 0;
    EXPECT_FALSE(fbwcflsh_check_flash_memory_erase_needed());
    fbwc_flash_data.fbwc_status_flags = FBWC_STATUS_FLASH_SUPPORTED | FBWC_STATUS_FLASH_PRESENT;
    b().flash = {.fbwc_status = FLASH_ERASE_NEEDED, .flags = FLASH_STATUS_ERASE_VALID};
    EXPECT_TRUE(fbwcflsh_check_flash_memory_erase_needed());
    // The record still says FLASH_ERASE_NEEDED, but that counts only together with
    // FLASH_STATUS_ERASE_VALID.
    b().flash.flags = 0;
    EXPECT_FALSE(fbwcflsh_check_flash_memory_erase_needed());
    // When the record cannot be read, the erase is taken to be needed, and below to be still
    // running, so a failed read never passes for a finished erase.
    b().flash_status_result = 1;
    EXPECT_TRUE(fbwcflsh_check_flash_memory_erase_needed());

    EXPECT_TRUE(fbwcflsh_flash_memory_erasing());
    EXPECT_EQ(fbwc_flash_data.fbwc_error_flags, FBWC_ERROR_FLASH_STATUS);
    b().flash_status_result = 0;
    b().flash.erase_status = 0;
    EXPECT_FALSE(fbwcflsh_flash_memory_erasing());
}

TEST_F(FlashBackup, TheLoadedImageIsTheApplicationUnlessTheBootloaderAnswers)
{
    EXPECT_TRUE(fbwcflsh_verify_pic_loaded_image());
    b().firmware.in_bootloader = true;
    EXPECT_FALSE(fbwcflsh_verify_pic_loaded_image());
    EXPECT_THAT(log(), HasSubstr("FBWC - fbwcflsh_verify_pic_loaded_image: PIC image id 0x53\n"));
    // The bootloader setting is still on, but with no answer the ID cannot be read, and the image
    // then counts as the application.
    b().pic_absent = true;
    EXPECT_TRUE(fbwcflsh_verify_pic_loaded_image());
    EXPECT_THAT(log(), HasSubstr("FAILED: FBWC - fbwcflsh_verify_pic_loaded_image: Could not read ID.\n"));
}

} // namespace
