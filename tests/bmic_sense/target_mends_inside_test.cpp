// VERIFY and SYNCHRONIZE CACHE of a volume where they can go wrong: a read that asks to be issued again, a unit number
// beyond the table, and one drive that cannot empty its cache among several that can.
#include "core/completion.h"
#include "core/drive_params.h"
#include "core/stripe_lock.h"
#include "pal/manager.h"
#include "raid/raid_api.h"
#include "resource/listbuff.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "ris/ris.h"
#include "scsi/command_table.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"
#include "wire/scsi.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>

namespace test {
namespace {

constexpr u32 BUFFER_SIZE = 4096;

struct command {
    std::vector<u8> cdb;
    u8 unit = 0;
    u8 status = 0xFF;
    listbuff envelope = {};
    std::vector<u8> buffer = std::vector<u8>(BUFFER_SIZE, 0);

    std::vector<u8> sense() const
    {
        const ciss_error_info& info = envelope.error_info;
        return {info.SenseInfo[2], info.SenseInfo[12], info.SenseInfo[13]};
    }
};

void run(command& sent)
{
    logical_request& request = alloc_logical_request();
    request.parent = &sent.envelope;
    request.unit = sent.unit;
    request.request_type = REQ_HOST_COMMAND | REQ_UNIT_COMMAND;
    request.command = BMIC_SCSI_OP;
    std::memcpy(request.cdb, sent.cdb.data(), std::min<size_t>(sent.cdb.size(), sizeof(request.cdb)));
    request.sg_count = 1;
    request.sg[0].address = reinterpret_cast<uintptr_t>(sent.buffer.data());
    request.sg[0].length = BUFFER_SIZE;
    EXPECT_EQ(execute_scsi_request(request), COMMAND_COMPLETE);
    sent.status = request.status;
    free_logical_request(request);
}

std::unique_ptr<ris_image> image_with_unit(std::initializer_list<u8> members)
{
    auto image = std::make_unique<ris_image>();
    for (logical_unit& record : image->array_config.units)
        record.current.volume_state = VOLUME_UNUSED;
    unit_config& layout = image->array_config.units[0].current;
    layout.volume_state = VOLUME_OK;
    layout.ft_mode = FT_RAID0;
    layout.data_dist_mode = DIST_STRIPED;
    layout.logical_blocks = 1000;
    layout.physical_drive_count = static_cast<u8>(members.size());
    std::copy(members.begin(), members.end(), layout.drive_list);
    for (u32 drive = 0; drive < RIS_DRIVE_SLOTS; drive++)
        layout.replacement_map[drive] = static_cast<u8>(drive);
    image->array_config.units_in_use = 1;
    return image;
}

// ---- VERIFY

drive_parameters drives[MAX_DRIVES];
PALDeviceInfo devices[MAX_DRIVES];

// The unit's reads: how many came, and after how many the drives answer well.
u32 reads;
u32 reads_until_good;

// Answers at once, as the drives would after the error task has asked for the request to be issued again.
void read_that_needs_retries(logical_request& request, unit_config& /*layout*/)
{
    reads++;
    request.status |= reads <= reads_until_good ? REQUEST_FAILED | REQUEST_REISSUE : REQUEST_GOOD;
    logical_request_complete(request);
}

class BmicSenseVerify : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        in_kernel([] {
            start_memory_pools();
            stripe_lock_init();
        });
        drive_params = drives;
        PALMGR.devices = devices;
        image_ = image_with_unit({0, 1});
        global_ris = image_.get();
        raid_api[FT_RAID0].request_mapper = read_that_needs_retries;
        reads = 0;
    }

    void TearDown() override
    {
        raid_api[FT_RAID0].request_mapper = nullptr;
        global_ris = nullptr;
        FirmwareTest::TearDown();
    }

    // From a task, as the PARSE task runs it; the test's own task is the only one.
    command verify(u8 unit, std::vector<u8> cdb)
    {
        command sent;
        sent.unit = unit;
        sent.cdb = std::move(cdb);
        in_kernel([&] {
            start_tasks({[&] { run(sent); }});
            join_tasks();
        });
        return sent;
    }

    std::unique_ptr<ris_image> image_;
};
INSTANTIATE_ON_EVERY_SCHEDULE(BmicSenseVerify);

const std::vector<u8> VERIFY_8_BLOCKS = {0x2F, 0, 0, 0, 0, 16, 0, 0, 8, 0};

TEST_P(BmicSenseVerify, AReadThatAsksToBeIssuedAgainIsRetriedByTheHandler)
{
    reads_until_good = 1;
    const command once = verify(0, VERIFY_8_BLOCKS);
    EXPECT_EQ(reads, 2u);
    EXPECT_EQ(once.status, REQUEST_RECOVERED);
    EXPECT_EQ(once.sense(), (std::vector<u8>{SENSE_RECOVERED_ERROR, ASC_RECOVERED_WITH_CORRECTION, 0}));

    // The retries of a logical request, and no more: then the range could not be read.
    reads = 0;
    reads_until_good = 100;
    const command never = verify(0, VERIFY_8_BLOCKS);
    EXPECT_EQ(reads, 1u + LOGICAL_RETRIES);
    EXPECT_EQ(never.status, REQUEST_FAILED);
    EXPECT_EQ(never.sense(), (std::vector<u8>{SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR, 0}));

    reads = 0;
    reads_until_good = 0;
    const command good = verify(0, VERIFY_8_BLOCKS);
    EXPECT_EQ(reads, 1u);
    EXPECT_EQ(good.status, REQUEST_GOOD);
}

TEST_P(BmicSenseVerify, AUnitBeyondTheTableIsRefusedWithoutAnyRead)
{
    reads_until_good = 0;
    for (const u8 unit : {u8{64}, u8{70}, u8{127}}) {
        const command refused = verify(unit, VERIFY_8_BLOCKS);
        EXPECT_EQ(refused.status, REQUEST_INVALID) << int{unit};
        EXPECT_EQ(refused.sense(), (std::vector<u8>{SENSE_ILLEGAL_REQUEST, ASC_UNIT_NOT_CONFIGURED, 0}));
    }
    EXPECT_EQ(reads, 0u);
}

// ---- SYNCHRONIZE CACHE

constexpr u32 DRIVES = 4;

// Task 1 plays the adapter: it answers each flush, failing those to the drives in `failing`.
std::set<u32> failing;
std::vector<u32> flushed;
std::atomic<bool> syncing_done;

class BmicSenseSynchronize : public FirmwareTest {
protected:
    void TearDown() override
    {
        global_ris = nullptr;
        FirmwareTest::TearDown();
    }

    // Unit 0 lies on drives 0 and 2; before its expansion it lay on 2 and 3. Drive 1 holds none of it.
    command synchronize(u8 unit, const std::set<u32>& drives_that_fail)
    {
        failing = drives_that_fail;
        flushed.clear();
        syncing_done = false;
        image_ = image_with_unit({0, 2});
        unit_config& before = image_->array_config.units[0].pre_expansion;
        before = image_->array_config.units[0].current;
        before.drive_list[0] = 3;
        before.drive_list[1] = 2;
        image_->array_config.expand_stuff.expand_queue_length = 1;
        image_->array_config.expand_stuff.expand_queue_units[0] = 0;

        command sent;
        sent.unit = unit;
        sent.cdb = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        in_kernel([&] {
            if (!started_) {
                scripted::start(8);
                for (u32 drive = 0; drive < DRIVES; drive++)
                    scripted::plan.at_discovery.push_back(scripted::drive_on_phy(static_cast<u8>(drive), 0x10 + drive));
                scripted::discover();
                started_ = true;
            }
            for (u32 drive = 0; drive < DRIVES; drive++) {
                drive_params[drive].drive_present = true;
                drive_params[drive].write_cache_is_enabled = true;
            }
            global_ris = image_.get();
            start_tasks({[&] {
                             run(sent);
                             syncing_done = true;
                         },
                         [] { scripted::answer_flushes(syncing_done, failing, flushed); }});
            join_tasks();
        });
        return sent;
    }

    std::unique_ptr<ris_image> image_;
    bool started_ = false;
};
INSTANTIATE_ON_EVERY_SCHEDULE(BmicSenseSynchronize);

TEST_P(BmicSenseSynchronize, FlushesEveryDriveOfTheVolumeOldLayoutIncluded)
{
    const command good = synchronize(0, {});
    EXPECT_EQ(good.status, REQUEST_GOOD);
    EXPECT_EQ(std::set<u32>(flushed.begin(), flushed.end()), (std::set<u32>{0, 2, 3}));
}

TEST_P(BmicSenseSynchronize, FailsWhenOneDriveOfTheVolumeCannotFlush)
{
    for (const u32 drive : {0u, 2u, 3u}) {
        const command failed = synchronize(0, {drive});
        EXPECT_TRUE(request_failed(failed.status)) << drive;
        // The drives after the failing one are flushed all the same.
        EXPECT_TRUE(std::set<u32>(flushed.begin(), flushed.end()).contains(3)) << drive;
    }
    // A drive outside the volume does not count.
    EXPECT_EQ(synchronize(0, {1}).status, REQUEST_GOOD);
}

TEST_P(BmicSenseSynchronize, AUnitBeyondTheTableIsRefusedWithoutAnyFlush)
{
    for (const u8 unit : {u8{64}, u8{90}}) {
        const command refused = synchronize(unit, {});
        EXPECT_EQ(refused.status, REQUEST_INVALID);
        EXPECT_EQ(refused.sense(), (std::vector<u8>{SENSE_ILLEGAL_REQUEST, ASC_UNIT_NOT_SUPPORTED, 0}));
        EXPECT_TRUE(flushed.empty());
    }
}

} // namespace
} // namespace test
