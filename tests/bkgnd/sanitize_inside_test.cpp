// Drive sanitize from inside, against a SAS drive that exists only in the test: the probe of its support, the
// recognition of a sanitize that was running at bring-up, the start, the polls and their progress, the end, the
// failures, the saves of its progress, and what a restart and an abort make of a drive's erase word.
#include "bkgnd/erase.h"
#include "bkgnd/sanitize.h"
#include "core/drive_params.h"
#include "os/clock.h"
#include "os/timer.h"
#include "pal/manager.h"
#include "project_norvik/discovery.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "ris/ris.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"
#include "wire/scsi.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace test {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr u32 DRIVE = 0;

enum class start_answer {
    good,
    sanitizing,
    refused
};

// The drive: whether it lists BLOCK ERASE, how it answers SANITIZE, how far each poll finds it, and when it is done.
struct sas_drive {
    bool block_erase = true;
    u8 usage = 0; // bits of SANITIZE's byte 1 beside the service action that its answer lists as supported
    start_answer start = start_answer::good;
    bool sanitizing = false;
    u32 progress = 0;          // of 65535
    u32 step = 20000;          // added at each REQUEST SENSE
    u32 done_at = 65535;       // the drive is ready again once the progress reaches this
    u8 additional_length = 10; // of its sense data: 18 bytes of fixed format
    bool stopped = false;      // once done, the drive waits for START STOP UNIT
    u32 sanitize_commands = 0;
    std::vector<u32> polls; // the tick of each TEST UNIT READY while sanitizing
};

sas_drive drive;
std::atomic<bool> done;

u8* data_of(physical_request& request)
{
    return reinterpret_cast<u8*>(static_cast<uintptr_t>(request.transfer.element(0).address));
}

void check_condition(physical_request& request, u8 key, u8 asc, u8 ascq)
{
    request.driver_status = REQUEST_FAILED;
    request.iop_error = IOP_DEVICE_STATUS;
    request.iop_scsi_status = IOP_STATUS_CHECK_CONDITION;
    request.iop_sense.fixed = {.response_code = 0x70, .key = key, .additional_length = 10, .asc = asc, .ascq = ascq};
}

void sanitizing(physical_request& request)
{
    check_condition(request, SENSE_NOT_READY, ASC_NOT_READY, ASCQ_SANITIZE_IN_PROGRESS);
}

void answer(physical_request& request)
{
    const u8 opcode = request.cdb[0];
    const u32 length = request.transfer.sg_count != 0 ? request.transfer.element(0).length.get() : 0;
    if (length != 0)
        std::memset(data_of(request), 0, length);
    if (drive.sanitizing && drive.progress >= drive.done_at)
        drive.sanitizing = false;
    switch (opcode) {
    case SCSI_TEST_UNIT_READY:
        if (drive.sanitizing) {
            drive.polls.push_back(OS_time_get());
            sanitizing(request);
        } else if (drive.stopped) {
            check_condition(request, SENSE_NOT_READY, ASC_NOT_READY, ASCQ_START_REQUIRED);
        }
        return;
    case SCSI_START_STOP_UNIT:
        drive.stopped = false;
        return;
    case SCSI_REQUEST_SENSE:
        if (drive.sanitizing && length >= 18) {
            drive.progress = std::min<u32>(drive.progress + drive.step, 65535);
            u8* sense = data_of(request);
            sense[0] = 0x70;
            sense[2] = SENSE_NOT_READY;
            sense[7] = drive.additional_length;
            sense[12] = ASC_NOT_READY;
            sense[13] = ASCQ_SANITIZE_IN_PROGRESS;
            sense[15] = 0x80;
            sense[16] = static_cast<u8>(drive.progress >> 8);
            sense[17] = static_cast<u8>(drive.progress);
        }
        return;
    case SCSI_MAINTENANCE_IN:
        if (drive.sanitizing)
            return sanitizing(request);
        if (request.cdb[3] == SCSI_SANITIZE && request.cdb[5] == 0x02 && drive.block_erase && length >= 6) {
            u8* data = data_of(request);
            data[1] = 3;
            data[4] = SCSI_SANITIZE;
            data[5] = static_cast<u8>(drive.usage | 0x02);
        } else {
            data_of(request)[1] = 1; // not supported
        }
        return;
    case SCSI_SANITIZE:
        drive.sanitize_commands++;
        EXPECT_EQ(request.cdb[1], 0x82); // IMMED, BLOCK ERASE
        if (drive.start == start_answer::refused)
            return check_condition(request, SENSE_ILLEGAL_REQUEST, 0x24, 0);
        drive.sanitizing = true;
        if (drive.start == start_answer::sanitizing)
            sanitizing(request);
        return;
    default:
        if (drive.sanitizing)
            sanitizing(request);
        return;
    }
}

class Sanitize : public FirmwareTest {
protected:
    // Runs `body` in a task while another answers for the drive.
    void run(device_type type, const std::function<void()>& body)
    {
        done = false;
        in_kernel([type, body] {
            scripted::start(8);
            scripted::plan.at_discovery = {scripted::drive_on_phy(DRIVE, 0x10, type)};
            scripted::discover();
            drive_params[DRIVE].drive_present = true;
            // The polls go by the clock.
            static os_timer master{};
            OS_timer_create(
                &master, MASTER_TIMER_NAME, [](void*) {}, nullptr, TICKS_PER_SECOND);
            start_tasks({[] { scripted::answer_until(done, answer); },
                         [body] {
                             body();
                             done = true;
                         }});
            join_tasks();
            tmr_running = false;
            OS_master_timer_delete();
        });
    }

    // The drive as the host's ERASE leaves it: a block erase is asked for and the word says running.
    static void request_block_erase()
    {
        drive_params[DRIVE].sanitize_support = SANITIZE_BLOCK_ERASE;
        drive_params[DRIVE].sanitize_request = SANITIZE_REQUESTED | SANITIZE_REQUEST_BLOCK_ERASE;
        ep_p[DRIVE].erase_state = ERASE_SANITIZE | ERASE_RUNNING;
        startup_discovery_complete = true;
    }

    // Runs the background erase until the sanitize has ended, or for a long while; notes the words it passes.
    static std::vector<u16> erase_until_ended()
    {
        std::vector<u16> words;
        u8 status = sanitize_drive(DRIVE, drive_params[DRIVE].sanitize_support);
        EXPECT_EQ(status, REQUEST_RECOVERED);
        erase_needed |= ERASE_NEEDED_SANITIZE;
        for (u32 i = 0; i < 200 && is_erase_needed() != 0; i++) {
            OS_sleep(100);
            erase();
            words.push_back(ep_p[DRIVE].erase_state);
        }
        return words;
    }
};
INSTANTIATE_TEST_SUITE_P(Plain, Sanitize, testing::Values(Schedule{}));

// The answer's byte 5 is the usage map of SANITIZE's byte 1: the service action, and IMMED (0x80) and AUSE (0x20)
// where the drive supports them.
TEST_P(Sanitize, TheProbeFindsBlockEraseOrNothing)
{
    struct probe_case {
        const char* name;
        bool block_erase;
        u8 usage;
        u8 support;
    };
    const probe_case cases[] = {
        {"block erase", true, 0x00, SANITIZE_BLOCK_ERASE},
        {"block erase with IMMED", true, 0x80, SANITIZE_BLOCK_ERASE},
        {"block erase with IMMED and AUSE", true, 0xA0, SANITIZE_BLOCK_ERASE},
        {"nothing", false, 0x00, SANITIZE_UNSUPPORTED},
    };
    for (const probe_case& c : cases) {
        SCOPED_TRACE(c.name);
        drive = {.block_erase = c.block_erase, .usage = c.usage};
        u8 result = 0;
        run(DEV_SAS, [&result] {
            u8 buffer[14];
            result = erase_sense_sanitize_support_SAS(alloc_physical_request(), alloc_logical_request(), buffer, DRIVE);
        });
        EXPECT_EQ(result, REQUEST_RECOVERED);
        EXPECT_EQ(drive_params[DRIVE].sanitize_support, c.support);
        EXPECT_EQ(drive_params[DRIVE].sanitize_state, SANITIZE_NONE);
    }
}

TEST_P(Sanitize, ADriveFoundSanitizingAtStartUpIsTakenUpAndPolledToItsEnd)
{
    drive = {.sanitizing = true, .progress = 30000};
    run(DEV_SAS, [] {
        startup_discovery_complete = false;
        u8 buffer[14];
        EXPECT_EQ(erase_sense_sanitize_support_SAS(alloc_physical_request(), alloc_logical_request(), buffer, DRIVE),
                  REQUEST_RECOVERED);
        EXPECT_EQ(ep_p[DRIVE].erase_state, 0x009A);
        EXPECT_EQ(drive_params[DRIVE].sanitize_state, SANITIZE_RESUMED);
        EXPECT_EQ(drive_params[DRIVE].sanitize_support, SANITIZE_FOUND_RUNNING);
        EXPECT_FALSE(drive_params[DRIVE].drive_present);
        EXPECT_TRUE(is_drive_params_set_for_sanitizing(DRIVE));
        EXPECT_NE(is_erase_needed() & ERASE_NEEDED_SANITIZE, 0);

        startup_discovery_complete = true;
        for (u32 i = 0; i < 200 && is_erase_needed() != 0; i++) {
            OS_sleep(100);
            erase();
        }
    });
    EXPECT_THAT(kernel_log(), HasSubstr("Drive=D000 is resuming its sanitize operation!"));
    EXPECT_THAT(kernel_log(), HasSubstr("D000 Physical drive erase complete"));
    EXPECT_EQ(ep_p[DRIVE].erase_state & 0x7F07, 0x6403);
    EXPECT_EQ(drive_params[DRIVE].sanitize_state, SANITIZE_NONE);
}

TEST_P(Sanitize, EitherAnswerToTheStartRunsTheSanitizeToItsEndWithPollsFarApart)
{
    for (const start_answer start : {start_answer::good, start_answer::sanitizing}) {
        drive = {.start = start};
        std::vector<u16> words;
        run(DEV_SAS, [&words] {
            request_block_erase();
            words = erase_until_ended();
        });
        EXPECT_GE(drive.sanitize_commands, 1U);
        // The host saw the progress grow while it ran.
        std::vector<u32> percents;
        for (const u16 word : words) {
            if ((word & ERASE_STATE_MASK) == ERASE_RUNNING)
                percents.push_back((word & ERASE_PERCENT_MASK) >> ERASE_PERCENT_SHIFT);
        }
        EXPECT_THAT(percents, testing::Contains(30));
        EXPECT_THAT(percents, testing::Contains(91));
        ASSERT_GE(drive.polls.size(), 3U);
        for (size_t i = 1; i < drive.polls.size(); i++)
            EXPECT_GE(drive.polls[i] - drive.polls[i - 1], 512U) << "poll " << i;
        EXPECT_EQ(ep_p[DRIVE].erase_state & 0x7F07, 0x6403);
        EXPECT_EQ(drive_params[DRIVE].sanitize_state, SANITIZE_NONE);
        EXPECT_EQ(drive_params[DRIVE].sanitize_request, 0);
        EXPECT_EQ(is_erase_needed(), 0);
        EXPECT_THAT(kernel_log(), HasSubstr("Drive D000 goes offline after sanitizing"));
        EXPECT_THAT(kernel_log(), HasSubstr("D000 Physical drive erase complete"));
    }
}

TEST_P(Sanitize, ADriveReadyAgainHasFinishedWhateverItsLastProgress)
{
    // Ready again after a poll that saw 30 %; or done, but stopped meanwhile, so that it waits to be started.
    for (const bool stopped : {false, true}) {
        drive = {.done_at = 40000, .stopped = stopped};
        run(DEV_SAS, [] {
            request_block_erase();
            erase_until_ended();
        });
        EXPECT_EQ(ep_p[DRIVE].erase_state & 0x7F07, 0x6403) << stopped;
        EXPECT_EQ(drive_params[DRIVE].sanitize_state, SANITIZE_NONE) << stopped;
        EXPECT_TRUE(drive_params[DRIVE].drive_present || drive_params[DRIVE].offline) << stopped;
        EXPECT_THAT(kernel_log(), HasSubstr("D000 Physical drive erase complete")) << stopped;
    }
}

TEST_P(Sanitize, APollTakesOnlyProgressThatTheSenseDataCarries)
{
    struct row {
        const char* what;
        u32 progress;
        u8 additional_length;
        u8 percent;
    };
    const row rows[] = {
        {"a third", 21845, 10, 33},
        {"a third, with more sense bytes than asked for", 21845, 24, 33},
        {"all, while not ready", 65535, 10, 99},
        {"too short to carry progress", 30000, 9, 0},
    };
    for (const row& r : rows) {
        drive = {.sanitizing = true,
                 .progress = r.progress,
                 .step = 0,
                 .done_at = 65536, // not ready while the poll looks
                 .additional_length = r.additional_length};
        run(DEV_SAS, [] {
            drive_params[DRIVE].sanitize_state = SANITIZE_RUNNING;
            drive_params[DRIVE].sanitize_percent = 0;
            ep_p[DRIVE].erase_state = ERASE_SANITIZE | ERASE_TYPE_BLOCK | ERASE_RUNNING;
            erase_sense_sanitize_progress_SAS(DRIVE);
        });
        EXPECT_EQ(drive_params[DRIVE].sanitize_percent, r.percent) << r.what;
        EXPECT_EQ(ep_p[DRIVE].erase_state, (r.percent << 8) | 0x8A) << r.what;
    }
}

TEST_P(Sanitize, AStartThatCannotBeMadeIsRefusedOrFailed)
{
    struct row {
        const char* what;
        device_type type;
        u16 request;
        start_answer start;
        bool asked;
        const char* logged;
    };
    const row rows[] = {
        {"cryptographic erase", DEV_SAS, SANITIZE_REQUESTED, start_answer::good, false,
         "Type of device does not support sanitize, D000, type=0x02"},
        {"a SATA drive", DEV_SATA, SANITIZE_REQUESTED | SANITIZE_REQUEST_BLOCK_ERASE, start_answer::good, false,
         "Type of device does not support sanitize, D000, type=0x01"},
        {"refused by the drive", DEV_SAS, SANITIZE_REQUESTED | SANITIZE_REQUEST_BLOCK_ERASE, start_answer::refused,
         true, "Failed to operate sanitize, the drive D000 is kept offline."},
    };
    for (const row& r : rows) {
        drive = {.start = r.start};
        u8 status = 0;
        run(r.type, [&status, &r] {
            drive_params[DRIVE].sanitize_request = r.request;
            ep_p[DRIVE].erase_state = ERASE_SANITIZE | ERASE_RUNNING;
            status = sanitize_drive(DRIVE, SANITIZE_BLOCK_ERASE);
        });
        EXPECT_GE(status, REQUEST_FAILED) << r.what;
        EXPECT_EQ(drive.sanitize_commands != 0, r.asked) << r.what;
        EXPECT_THAT(kernel_log(), HasSubstr(r.logged)) << r.what;
        EXPECT_FALSE(is_drive_params_set_for_sanitizing(DRIVE)) << r.what;
    }
    // The drive that refused has its word failed with reason 105, and is back but offline.
    EXPECT_EQ(ep_p[DRIVE].erase_state, 0x698C);
    EXPECT_TRUE(drive_params[DRIVE].drive_present);
    EXPECT_TRUE(drive_params[DRIVE].offline);
}

TEST_P(Sanitize, AFailedOrRemovedDriveForgetsItsSanitize)
{
    drive = {};
    run(DEV_SAS, [] {
        request_block_erase();
        EXPECT_EQ(sanitize_drive(DRIVE, SANITIZE_BLOCK_ERASE), REQUEST_RECOVERED);
        EXPECT_TRUE(is_drive_params_set_for_sanitizing(DRIVE));
        erase_set_fail_sanitize_drive(DRIVE);
        EXPECT_EQ(ep_p[DRIVE].erase_state, 0x698C);
        EXPECT_FALSE(is_drive_params_set_for_sanitizing(DRIVE));
        EXPECT_TRUE(drive_params[DRIVE].drive_present);

        drive_params[DRIVE].sanitize_state = SANITIZE_RESUMED;
        drive_params[DRIVE].drive_present = false;
        erase_clear_sanitize_params(DRIVE);
        EXPECT_EQ(ep_p[DRIVE].erase_state, 0);
        EXPECT_EQ(drive_params[DRIVE].sanitize_state, SANITIZE_NONE);
        EXPECT_TRUE(drive_params[DRIVE].drive_present);
        erase();
        EXPECT_EQ(is_erase_needed(), 0);
    });
}

// A configuration with no unit, whose device table knows drive 0 by this serial number and whose erase table holds
// its word.
std::unique_ptr<ris_image> configuration_with_word(u16 word)
{
    auto image = std::make_unique<ris_image>();
    for (logical_unit& record : image->array_config.units)
        record.current.volume_state = VOLUME_UNUSED;
    std::memcpy(image->disk.device[DRIVE].identity, "SN-SANITIZED", 12);
    image->disk.device[DRIVE].flags = RIS_DEVICE_DISK_PRESENT;
    image->disk.physical_drive_erase_state[DRIVE] = word;
    return image;
}

void name_drive(const char* serial)
{
    std::memset(drive_params[DRIVE].serial_number, 0, sizeof(drive_params[DRIVE].serial_number));
    std::memcpy(drive_params[DRIVE].serial_number, serial, std::strlen(serial));
}

// After a restart: a sanitize the drive still reports is taken up; one that ended while nobody watched is complete on
// the very drive that the configuration records there, and nothing on another; an erased drive stays offline.
TEST_P(Sanitize, ARestartTakesUpEachDrivesWordByWhatTheDriveSays)
{
    struct row {
        const char* what;
        u8 sanitize_state;
        u8 support;
        u16 stored;
        const char* serial;
        u16 word;         // in the drive's record afterwards
        u16 stored_after; // in the configuration
        bool offline;
        bool present;
    };
    const row rows[] = {
        {"still sanitizing", SANITIZE_RESUMED, SANITIZE_FOUND_RUNNING, 0x8A82, "SN-SANITIZED", 0x8A9A, 0x8A82, false,
         false},
        {"ended on this drive", SANITIZE_NONE, SANITIZE_BLOCK_ERASE, 0x2A82, "SN-SANITIZED", 0x2A03, 0x2A03, true,
         true},
        {"ended, another drive in its place", SANITIZE_NONE, SANITIZE_BLOCK_ERASE, 0x2A82, "SN-OTHER", 0x2A00, 0x2A82,
         false, true},
        {"ran, but the drive lists no block erase", SANITIZE_NONE, SANITIZE_UNSUPPORTED, 0x2A82, "SN-SANITIZED", 0x2A82,
         0x2A82, false, true},
        {"erased before", SANITIZE_NONE, SANITIZE_BLOCK_ERASE, 0x6403, "SN-OTHER", 0x6403, 0x6403, true, true},
        {"failed before", SANITIZE_NONE, SANITIZE_BLOCK_ERASE, 0x6984, "SN-SANITIZED", 0x6984, 0x6984, false, true},
    };
    for (const row& r : rows) {
        drive = {};
        const std::unique_ptr<ris_image> image = configuration_with_word(r.stored);
        run(DEV_SAS, [&r, &image] {
            global_ris = image.get();
            name_drive(r.serial);
            drive_params[DRIVE].sanitize_state = r.sanitize_state;
            drive_params[DRIVE].sanitize_support = r.support;
            erase_needed = 0;
            erase_restart();
            global_ris = nullptr;
        });
        EXPECT_EQ(ep_p[DRIVE].erase_state, r.word) << r.what;
        EXPECT_EQ(image->disk.physical_drive_erase_state[DRIVE], r.stored_after) << r.what;
        EXPECT_EQ(drive_params[DRIVE].offline, r.offline) << r.what;
        EXPECT_EQ(drive_params[DRIVE].drive_present, r.present) << r.what;
        EXPECT_EQ((is_erase_needed() & ERASE_NEEDED_SANITIZE) != 0, r.sanitize_state == SANITIZE_RESUMED) << r.what;
    }
}

// A drive's erase ends as its drive fails, and is cleared as a drive is inserted or the configuration is replaced; a
// drive that sanitizes is left alone, and an erased one stays erased when it fails.
TEST_P(Sanitize, AnAbortEndsOrClearsTheDrivesWordButNotARunningSanitize)
{
    struct row {
        const char* what;
        u8 sanitize_state;
        u16 word;
        u8 reason;
        u16 after;
        const char* said;
    };
    const row rows[] = {
        {"sanitizing", SANITIZE_RESUMED, 0x009A, ERASE_ABORT_DRIVE_INSERTED, 0x009A,
         "INFO: Will not abort erase task on sanitizing drive D000"},
        {"erased, then inserted", SANITIZE_NONE, 0x6403, ERASE_ABORT_DRIVE_INSERTED, 0x6400,
         "Erase state cleared (reason 103), physical drive D000"},
        {"erased, then reconfigured", SANITIZE_NONE, 0x6403, ERASE_ABORT_RECONFIGURED, 0x6400,
         "Erase state cleared (reason 104), physical drive D000"},
        {"erased, then failed", SANITIZE_NONE, 0x6403, ERASE_ABORT_DRIVE_FAILED, 0x6403, nullptr},
        {"sanitize failed, then the drive", SANITIZE_NONE, 0x698C, ERASE_ABORT_DRIVE_FAILED, 0x668C,
         "FAILED: Erase (reason 102), physical drive D000"},
        {"nothing", SANITIZE_NONE, 0x0000, ERASE_ABORT_DRIVE_FAILED, 0x0000, nullptr},
    };
    for (const row& r : rows) {
        drive = {};
        const std::unique_ptr<ris_image> image = configuration_with_word(r.word);
        run(DEV_SAS, [&r, &image] {
            global_ris = image.get();
            drive_params[DRIVE].sanitize_state = r.sanitize_state;
            drive_params[DRIVE].offline = true;
            ep_p[DRIVE].erase_state = r.word;
            erase_abort(NO_UNIT, DRIVE, r.reason);
            global_ris = nullptr;
        });
        EXPECT_EQ(ep_p[DRIVE].erase_state, r.after) << r.what;
        EXPECT_EQ(image->disk.physical_drive_erase_state[DRIVE], r.after) << r.what;
        if (r.said != nullptr) {
            EXPECT_THAT(kernel_log(), HasSubstr(r.said)) << r.what;
        }
        // A cleared erase lets the drive back into service.
        EXPECT_EQ(drive_params[DRIVE].offline, (r.after & ERASE_STATE_MASK) != 0 || r.word == 0) << r.what;
    }
}

// While a sanitize runs, the erase step saves the configuration only if it was last saved ten minutes ago; once
// nothing is left to erase, at once.
TEST_P(Sanitize, TheEraseStepSavesItsProgressRarelyAndItsEndAtOnce)
{
    drive = {};
    run(DEV_SAS, [] {
        startup_discovery_complete = false; // the sanitize is not polled: it stays as it is
        drive_params[DRIVE].sanitize_state = SANITIZE_RESUMED;
        struct row {
            const char* what;
            u32 since_save; // ticks
            bool sanitizing;
            bool saves;
        };
        const row rows[] = {
            {"saved a minute ago", 6'000, true, false},
            {"saved nine minutes ago", 54'000, true, false},
            {"saved longer ago", 60'001, true, true},
            {"nothing left, saved a minute ago", 6'000, false, true},
        };
        for (const row& r : rows) {
            drive_params[DRIVE].sanitize_state = r.sanitizing ? SANITIZE_RESUMED : SANITIZE_NONE;
            erase_needed = ERASE_NEEDED_SANITIZE;
            const u32 before = OS_time_get() - r.since_save;
            last_save_ris_time = before;
            erase();
            EXPECT_EQ(last_save_ris_time != before, r.saves) << r.what;
        }
        drive_params[DRIVE].sanitize_state = SANITIZE_NONE;
    });
}

} // namespace
} // namespace test
