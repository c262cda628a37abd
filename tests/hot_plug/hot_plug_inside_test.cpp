// Bringing up a drive that has arrived, from inside, where a drive can answer each command as a test likes: how many
// REQUEST SENSE and START STOP UNIT commands are sent, with which time-outs, and the reason a drive that does not come
// up is failed with. And what a removal logs for an expander that carries an I/O module.
#include "core/completion.h"
#include "core/drive_params.h"
#include "core/hot_plug.h"
#include "encl/enclosure.h"
#include "os/clock.h"
#include "pal/manager.h"
#include "pal/queries.h"
#include "parse/event.h"
#include "platform/time.h"
#include "resource/physical_request.h"
#include "ris/ris.h"
#include "tests/support/bytes.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"
#include "wire/scsi.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>

namespace test {
namespace {

using testing::ElementsAre;

constexpr u32 DRIVE = 2;

struct sent_command {
    u8 opcode;
    u32 timeout;
    bool starts; // a START STOP UNIT that starts
};

// What the drive does with a command; it may fail it. Data commands otherwise get zeros.
using drive_behaviour = std::function<void(physical_request&)>;

drive_behaviour behaviour;
std::vector<sent_command> commands;
bool work_done;

void fill(physical_request& request, const u8* data, u32 size)
{
    if (request.transfer.sg_count == 0)
        return;
    u8* buffer = reinterpret_cast<u8*>(static_cast<uintptr_t>(request.transfer.element(0).address));
    const u32 length = request.transfer.element(0).length;
    std::memset(buffer, 0, length);
    std::memcpy(buffer, data, std::min(length, size));
}

// A SATA disk of 0x100000 blocks that answers everything, unless `behaviour` fails it.
void answer(physical_request& request)
{
    commands.push_back(
        {request.cdb[0], request.timeout_value, request.cdb[0] == SCSI_START_STOP_UNIT && (request.cdb[4] & 1) != 0});
    u8 data[64] = {};
    if (request.cdb[0] == SCSI_INQUIRY && !(request.cdb[1] & 1)) {
        data[2] = 5;
        data[4] = 31;
        put_text(data + 8, "ATA     MODEL           0001");
    } else if (request.cdb[0] == SCSI_INQUIRY && request.cdb[2] == 0x80) {
        data[1] = 0x80;
        data[3] = 20;
        put_text(data + 4, "SERIAL00000000000002");
    } else if (request.cdb[0] == SCSI_READ_CAPACITY_10) {
        data[1] = 0x10;
        data[6] = 2;
    } else if (request.cdb[0] == SCSI_SERVICE_ACTION_IN_16) {
        data[5] = 0x10;
        data[10] = 2;
    }
    fill(request, data, sizeof(data));
    if (behaviour)
        behaviour(request);
}

void answer_every_command()
{
    while (!work_done) {
        if (scripted::sent.empty()) {
            OS_sleep(1);
            continue;
        }
        answer(*scripted::sent.front()->UserCmdPtr);
        scripted::complete_oldest();
        process_completions();
    }
}

void fail_with(physical_request& request, u8 iop_error)
{
    request.driver_status = REQUEST_FAILED;
    request.iop_error = iop_error;
}

void check_condition(physical_request& request, u8 key, u8 asc)
{
    request.driver_status = REQUEST_FAILED;
    request.iop_error = IOP_DEVICE_STATUS;
    request.iop_scsi_status = IOP_STATUS_CHECK_CONDITION;
    request.iop_sense.fixed = {.response_code = 0x70, .key = key, .additional_length = 10, .asc = asc};
}

ris_image image;

std::vector<ris_event_entry> events_logged()
{
    return {image.event_log.entries, image.event_log.entries + image.event_log.count};
}

std::vector<u8> opcodes_sent()
{
    std::vector<u8> opcodes;
    opcodes.reserve(commands.size());
    for (const sent_command& command : commands)
        opcodes.push_back(command.opcode);
    return opcodes;
}

u32 count_of(u8 opcode)
{
    return std::ranges::count(opcodes_sent(), opcode);
}

// A failed drive is told to stop, so only these count as tries.
std::vector<u32> start_timeouts()
{
    std::vector<u32> timeouts;
    for (const sent_command& command : commands) {
        if (command.starts)
            timeouts.push_back(command.timeout);
    }
    return timeouts;
}

class HotPlugRestart : public FirmwareTest {
protected:
    // Runs restart_drive in PAL_EVENT over the device on phy 2, which `prepare` may describe further, and which
    // answers as `how` says. It is a SATA disk unless told otherwise.
    void restart(drive_behaviour how, device_type type = DEV_SATA, const std::function<void()>& prepare = {})
    {
        behaviour = std::move(how);
        in_kernel([&] {
            scripted::start(8);
            scripted::plan.at_discovery = {scripted::drive_on_phy(DRIVE, 0x102, type)};
            EXPECT_EQ(scripted::discover(), PAL_OK);
            global_ris = &image;
            hot_plug_init();
            drive_params[DRIVE].inquiry().peripheral = TYPE_DISK;
            if (prepare)
                prepare();
            commands.clear();
            work_done = false;
            start_tasks({[] {
                             restart_drive(DRIVE, hot_plug_buffer, nullptr);
                             work_done = true;
                         },
                         answer_every_command});
            join_tasks();
        });
    }

    static const drive_parameters& drive() { return drive_params[DRIVE]; }
};
INSTANTIATE_TEST_SUITE_P(Plain, HotPlugRestart, testing::Values(Schedule{}));

TEST_P(HotPlugRestart, ADriveThatAnswersIsStartedOnceAndKept)
{
    restart(nullptr);
    EXPECT_TRUE(drive().drive_present);
    EXPECT_EQ(drive().init_failure_reason, DRIVE_FAIL_NONE);
    EXPECT_EQ(count_of(SCSI_REQUEST_SENSE), 1u);
    EXPECT_THAT(start_timeouts(), ElementsAre(45u));
    EXPECT_FALSE(logged("Fail device: D002"));
    const std::vector<ris_event_entry> events = events_logged();
    ASSERT_EQ(events.size(), 1u);
    const ris_event_entry& inserted = events[0];
    EXPECT_EQ(inserted.event_class, 1);
    EXPECT_EQ(inserted.subclass, 0);
    EXPECT_EQ(inserted.detail, 1);
    EXPECT_EQ(inserted.data[0], DRIVE);
}

TEST_P(HotPlugRestart, ADriveThatNeverAnswersRequestSenseIsFailedForIt)
{
    restart([](physical_request& request) {
        if (request.cdb[0] == SCSI_REQUEST_SENSE)
            fail_with(request, IOP_PROTOCOL_ERROR);
    });
    EXPECT_EQ(count_of(SCSI_REQUEST_SENSE), 3u);
    EXPECT_TRUE(start_timeouts().empty());
    EXPECT_FALSE(drive().drive_present);
    EXPECT_EQ(drive().init_failure_reason, DRIVE_FAIL_REQUEST_SENSE);
    EXPECT_TRUE(logged("Fail device: D002")) << kernel_log();
    EXPECT_TRUE(logged("reason code 0x1B")) << kernel_log();
    // Its insertion is logged all the same, before it is failed.
    const std::vector<ris_event_entry> events = events_logged();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].detail, 1);
}

TEST_P(HotPlugRestart, ARequestSenseThatTimesOutIsNotSentAThirdTime)
{
    restart([](physical_request& request) {
        if (request.cdb[0] == SCSI_REQUEST_SENSE)
            fail_with(request, count_of(SCSI_REQUEST_SENSE) == 2 ? IOP_COMMAND_TIMEOUT : IOP_PROTOCOL_ERROR);
    });
    EXPECT_EQ(count_of(SCSI_REQUEST_SENSE), 2u);
    EXPECT_EQ(drive().init_failure_reason, DRIVE_FAIL_REQUEST_SENSE);
}

TEST_P(HotPlugRestart, AShortSenseAnswerStillLetsTheDriveBeStartedAndThreeFailedStartsFailIt)
{
    restart([](physical_request& request) {
        if (request.cdb[0] == SCSI_REQUEST_SENSE)
            fail_with(request, IOP_DATA_UNDERRUN);
        else if (request.cdb[0] == SCSI_START_STOP_UNIT)
            fail_with(request, IOP_COMMAND_TIMEOUT);
    });
    // After a time-out the drive is given less time.
    EXPECT_THAT(start_timeouts(), ElementsAre(45u, 8u, 8u));
    EXPECT_FALSE(drive().drive_present);
    EXPECT_EQ(drive().init_failure_reason, DRIVE_FAIL_START_UNIT);
    EXPECT_TRUE(logged("reason code 0x1C")) << kernel_log();
}

TEST_P(HotPlugRestart, ASataDriveThatMeetsABadBlockWhileStartingSpins)
{
    restart([](physical_request& request) {
        if (request.cdb[0] == SCSI_START_STOP_UNIT)
            check_condition(request, SENSE_MEDIUM_ERROR, ASC_RECORD_NOT_FOUND);
    });
    EXPECT_EQ(start_timeouts().size(), 1u);
    EXPECT_TRUE(drive().drive_present);
    EXPECT_EQ(drive().init_failure_reason, DRIVE_FAIL_NONE);
}

TEST_P(HotPlugRestart, ANonDiskDeviceThatAnswersIsLoggedWithItsBayAndNotFailed)
{
    restart(nullptr, DEV_SAS, [] {
        drive_params[DRIVE].inquiry().peripheral = TYPE_TAPE;
        drive_params[DRIVE].box_index = 1;
        drive_params[DRIVE].phys_bay_in_box = 3;
    });
    EXPECT_TRUE(drive().non_disk_device_present);
    EXPECT_FALSE(drive().drive_present);
    EXPECT_TRUE(start_timeouts().empty());
    EXPECT_FALSE(logged("Fail device: D002"));
    const std::vector<ris_event_entry> events = events_logged();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].subclass, 5);
    EXPECT_EQ(events[0].detail, 1);
    EXPECT_EQ(events[0].data[3], 3u); // the bay alone
}

} // namespace
} // namespace test

namespace test {
namespace {

class HotPlugSettle : public FirmwareTest {
protected:
    // A drive that arrived `age` ticks before its event is handled, and that then answers at once: the ticks that
    // the handling takes.
    u32 ticks_to_handle(u32 age)
    {
        static u32 taken;
        static u32 arrival_age;
        arrival_age = age;
        behaviour = nullptr;
        in_kernel([] {
            scripted::start(8);
            scripted::plan.at_discovery = {scripted::drive_on_phy(DRIVE, 0x102, DEV_SATA)};
            EXPECT_EQ(scripted::discover(), PAL_OK);
            global_ris = nullptr;
            hot_plug_init();
            commands.clear();
            work_done = false;
            // The firmware's clock is the tick that its timer counts, which does not run here.
            pal_device(DRIVE).time_added = OS_time_get() - arrival_age;
            start_tasks({[] {
                             const u64 start = get_jiffies();
                             handle_device_hot_plug(DRIVE);
                             taken = static_cast<u32>(get_jiffies() - start);
                             work_done = true;
                         },
                         answer_every_command});
            join_tasks();
            EXPECT_FALSE(commands.empty());
        });
        return taken;
    }
};
INSTANTIATE_TEST_SUITE_P(Plain, HotPlugSettle, testing::Values(Schedule{}));

// The commands themselves take a few ticks.
constexpr u32 FEW_TICKS = 20;

// Fifteen seconds from its arrival, however long its event waited.
TEST_P(HotPlugSettle, ADriveIsLeftToSettleForWhatRemainsOfFifteenSeconds)
{
    const u32 taken = ticks_to_handle(200);
    EXPECT_GE(taken, 1300u);
    EXPECT_LT(taken, 1300u + FEW_TICKS);
}

TEST_P(HotPlugSettle, ADriveThatArrivedLongAgoIsAskedAtOnce)
{
    EXPECT_LT(ticks_to_handle(2000), FEW_TICKS);
}

} // namespace
} // namespace test

namespace test {
namespace {

constexpr u64 EXPANDER_HANDLE = 0x40;
constexpr u8 BOX = 1;

class HotPlugExpanderRemoval : public FirmwareTest {
protected:
    // The expander carries the processor of I/O module 0 of a box with `modules` modules, and of module 1 too when
    // there is one module only; it is removed `times` times, as when it comes back in between. Answers the box.
    enclosure remove_module_expander(u8 modules, u32 times)
    {
        static u8 module_count;
        static u32 removals;
        module_count = modules;
        removals = times;
        enclosure box;
        in_kernel([&box] {
            scripted::start(8);
            scripted::plan.at_discovery = {scripted::expander(EXPANDER_HANDLE, scripted::EXPANDER_ADDRESS, 8, 0xF0)};
            EXPECT_EQ(scripted::discover(), PAL_OK);
            global_ris = &image;
            image.event_log = {};
            hot_plug_init();
            const u32 expander = PAL_API_DevHandleToIndex(EXPANDER_HANDLE, 0);
            drive_params[expander].box_index = BOX;
            enclosure& record = sas_enclosure[BOX];
            record.in_use = true;
            record.num_iom = module_count;
            record.num_expanders = 2;
            record.expander_index[0] = 7;
            record.expander_index[1] = static_cast<u16>(expander);
            record.io_module[0].sep_expander = static_cast<u16>(expander);
            record.io_module[1].sep_expander = module_count == 1 ? static_cast<u16>(expander) : 7;
            start_tasks({[expander] {
                for (u32 i = 0; i < removals; i++)
                    handle_device_hot_removal(expander, 0);
            }});
            join_tasks();
            box = record;
        });
        return box;
    }
};
INSTANTIATE_TEST_SUITE_P(Plain, HotPlugExpanderRemoval, testing::Values(Schedule{}));

TEST_P(HotPlugExpanderRemoval, OfATwoModuleBoxLogsTheModuleOnce)
{
    const enclosure box = remove_module_expander(2, 2);
    EXPECT_EQ(box.iom_failed_map, 0x1);
    EXPECT_EQ(box.num_expanders, 0);
    EXPECT_EQ(box.expander_index[0], 7);
    EXPECT_EQ(box.expander_index[1], 0);
    EXPECT_EQ(box.flags & BOX_REPORTED_REMOVED, 0);
    // The second time module 0 is known to have failed, and module 1 is another expander's.
    const std::vector<ris_event_entry> events = events_logged();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_class, 1);
    EXPECT_EQ(events[0].subclass, 6);
    EXPECT_EQ(events[0].detail, 2);
    EXPECT_EQ(events[0].data[1], 1u); // its place among the box's expanders
    EXPECT_EQ(events[0].data[2], 0u); // the module
}

TEST_P(HotPlugExpanderRemoval, OfASingleModuleBoxLogsTheBoxOnlyOnce)
{
    const enclosure box = remove_module_expander(1, 3);
    EXPECT_EQ(box.iom_failed_map, 0x3);
    EXPECT_NE(box.flags & BOX_REPORTED_REMOVED, 0);
    const std::vector<ris_event_entry> events = events_logged();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].subclass, 6);
    EXPECT_EQ(events[0].detail, 0);
}

} // namespace
} // namespace test

namespace test {
namespace {

struct removal_case {
    const char* name;
    device_type type;
    u8 peripheral;
    bool non_disk;
    event_kind logged_as;
    u32 data3;
};

class HotPlugDeviceRemoval : public FirmwareTest {
protected:
    // The device on phy 2, present, in bay 3 of box 1, leaves.
    std::vector<ris_event_entry> remove(const removal_case& removed)
    {
        static removal_case current;
        current = removed;
        in_kernel([] {
            scripted::start(8);
            scripted::plan.at_discovery = {scripted::drive_on_phy(DRIVE, 0x102, current.type)};
            EXPECT_EQ(scripted::discover(), PAL_OK);
            global_ris = &image;
            image.event_log = {};
            hot_plug_init();
            drive_parameters& params = drive_params[DRIVE];
            params.inquiry().peripheral = current.peripheral;
            params.drive_present = !current.non_disk;
            params.non_disk_device_present = current.non_disk;
            params.box_index = 1;
            params.phys_bay_in_box = 3;
            pal_device(DRIVE).DevFlags |= DEV_FLAG_CLEARED_ON_REMOVAL;
            start_tasks({[] { handle_device_hot_removal(DRIVE, 0); }});
            join_tasks();
            flags_left = pal_device(DRIVE).DevFlags;
            still_present = params.drive_present || params.non_disk_device_present;
        });
        return events_logged();
    }

    static inline u32 flags_left;
    static inline bool still_present;

    // Each kind of device is logged with its place, and its position is failed as left.
    void expect_removal(const removal_case& removed)
    {
        // The removal comes first, before whatever failing the position logs.
        const std::vector<ris_event_entry> events = remove(removed);
        ASSERT_FALSE(events.empty()) << removed.name;
        EXPECT_EQ(events[0].event_class, removed.logged_as.event_class) << removed.name;
        EXPECT_EQ(events[0].subclass, removed.logged_as.subclass) << removed.name;
        EXPECT_EQ(events[0].detail, removed.logged_as.detail) << removed.name;
        EXPECT_EQ(events[0].data[0], DRIVE) << removed.name;
        EXPECT_EQ(events[0].data[3], removed.data3) << removed.name;
        EXPECT_TRUE(logged("Fail device: D002 PR=")) << removed.name << kernel_log();
        EXPECT_TRUE(logged("reason code 0x14")) << removed.name << kernel_log();
        EXPECT_FALSE(still_present) << removed.name;
        // A disk's flag goes with it; a tape's is the adapter layer's to keep.
        EXPECT_EQ((flags_left & DEV_FLAG_CLEARED_ON_REMOVAL) == 0, !removed.non_disk) << removed.name;
    }
};
INSTANTIATE_TEST_SUITE_P(Plain, HotPlugDeviceRemoval, testing::Values(Schedule{}));

TEST_P(HotPlugDeviceRemoval, OfADiskLogsItsBoxAndBay)
{
    const removal_case disk = {"a disk", DEV_SAS, TYPE_DISK, false, EVENT_DRIVE_REMOVED, 1u << 8 | 3};
    expect_removal(disk);
}

TEST_P(HotPlugDeviceRemoval, OfATapeLogsItsBayAlone)
{
    const removal_case tape = {"a tape", DEV_SAS, TYPE_TAPE, true, EVENT_NON_DISK_REMOVED, 3};
    expect_removal(tape);
}

} // namespace
} // namespace test
