// The parity levels from inside: host reads and writes of RAID 4, 5, 50 and 5+1 units go through the mapper, the
// completion path and the ERROR task to drives that keep their data. What comes back must be what was written, and the
// raw images must hold each block and each parity where a layout worked out here, apart from the firmware, puts them.
#include "bkgnd/rebuild.h"
#include "bkgnd/surface.h"
#include "core/completion.h"
#include "core/dispatch.h"
#include "core/drive_params.h"
#include "core/elevator.h"
#include "core/stripe_lock.h"
#include "os/clock.h"
#include "os/section.h"
#include "os/task.h"
#include "os/task_id.h"
#include "parse/recover.h"
#include "platform/cpu.h"
#include "raid/geometry.h"
#include "raid/mirror.h"
#include "raid/parity.h"
#include "raid/raid51.h"
#include "raid/raid_api.h"
#include "resource/io_path.h"
#include "resource/logical_request.h"
#include "resource/memory_pools.h"
#include "ris/ris.h"
#include "tests/support/inside/drive_images.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"
#include "util/xor_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <set>

namespace test {
namespace {

using images::BLOCK;

constexpr u32 DRIVES = 12;
constexpr u64 DRIVE_BLOCKS = 4096;
constexpr u8 UNIT = 0;

// ---- The layout, worked out here ----

struct shape {
    u8 ft_mode;
    u32 groups;
    u32 per_group; // drives of a group, or of one copy for RAID 5+1
    u32 strip;
    u8 shift = 0;
    u8 distribution = 0; // PDM_ bits
    u32 first_drive = 0;
    u64 offset = 64; // where the data area starts on each member
    u64 rows = 24;
    bool consistent = true; // the parity may be relied on
};

struct place {
    u32 position;
    u64 block;
};

// The data strips of a row in their order, and the row's parity position, by the textbook definitions.
struct row_layout {
    u32 parity;
    std::vector<u32> data;
};

row_layout lay_out_row(const shape& s, u64 row)
{
    const u32 n = s.per_group;
    const u64 step = row >> s.shift;
    row_layout laid;
    if (s.ft_mode == FT_RAID4)
        laid.parity = n - 1;
    else if (s.distribution & PDM_ROTATE_UP)
        laid.parity = static_cast<u32>(step % n);
    else
        laid.parity = n - 1 - static_cast<u32>(step % n);
    if (s.distribution & PDM_DATA_FOLLOWS_PARITY) {
        for (u32 i = 1; i < n; i++)
            laid.data.push_back((laid.parity + i) % n);
    } else {
        for (u32 i = 0; i < n; i++) {
            if (i != laid.parity)
                laid.data.push_back(i);
        }
    }
    return laid;
}

struct model {
    shape s;
    u32 data_strips() const { return s.per_group - 1; }
    u64 row_blocks() const { return u64{s.strip} * data_strips(); }
    u64 capacity() const { return s.rows * s.groups * row_blocks(); }
    u32 copy_drives() const { return s.groups * s.per_group; }
    u32 drives() const { return s.ft_mode == FT_RAID51 ? 2 * copy_drives() : copy_drives(); }
    u32 drive_of(u32 position) const { return s.first_drive + position; }

    place data_place(u64 block) const
    {
        const u64 q = block / row_blocks();
        const u32 group = static_cast<u32>(q % s.groups);
        const u64 row = q / s.groups;
        const u64 in_row = block % row_blocks();
        const row_layout laid = lay_out_row(s, row);
        return {group * s.per_group + laid.data[in_row / s.strip], s.offset + row * s.strip + in_row % s.strip};
    }
    place parity_place(u32 group, u64 row, u32 in_strip) const
    {
        return {group * s.per_group + lay_out_row(s, row).parity, s.offset + row * s.strip + in_strip};
    }
};

unit_config build_layout(const model& m)
{
    const shape& s = m.s;
    unit_config layout = {};
    layout.volume_state = VOLUME_OK;
    layout.data_dist_mode = s.groups > 1 ? DIST_PARITY_GROUPS : DIST_STRIPED;
    layout.ft_mode = s.ft_mode;
    layout.parity_dist_mode = s.distribution;
    layout.parity_shift_factor = s.shift;
    layout.physical_drive_count = static_cast<u8>(m.drives());
    layout.primary_drive_count = static_cast<u8>(m.data_strips());
    layout.num_parity_groups = static_cast<u8>(s.groups);
    layout.drives_per_group = static_cast<u8>(s.ft_mode == FT_RAID51 ? m.drives() : s.per_group);
    layout.parity_drives_per_group = 1;
    layout.mirror_copies = s.ft_mode == FT_RAID51 ? 2 : 1;
    layout.distribution_factor = static_cast<u16>(s.strip);
    layout.blocks_per_row = static_cast<u32>(m.row_blocks());
    layout.logical_blocks = m.capacity();
    layout.drive_offset = s.offset;
    layout.blocks_per_drive = s.rows * s.strip;
    layout.strip_skip_bytes = s.strip * BLOCK * (m.data_strips() - 1);
    layout.surface_flags = s.consistent ? SURFACE_INIT_COMPLETE : 0;
    for (u32 d = 0; d < RIS_DRIVE_SLOTS; d++)
        layout.replacement_map[d] = static_cast<u8>(d);
    for (u32 i = 0; i < m.drives(); i++)
        layout.drive_list[i] = static_cast<u8>(m.drive_of(i));
    return layout;
}

// ---- The machine: an adapter over the images, the ERROR task, and the test as PARSE ----

std::unique_ptr<ris_image> ris;
unit_config* layout; // of the unit under test, in the metadata
std::atomic<bool> finished;
bool holding_answers; // the adapter answers nothing meanwhile
std::mt19937 answer_order;

// Answers what was sent, in an order of its own, and runs the completions.
void adapter_loop()
{
    while (!finished) {
        if (scripted::sent.empty() || holding_answers) {
            process_completions(); // of requests that never reached the adapter
            OS_sleep(1);
            continue;
        }
        // Any of the first few may come back first.
        const u32 pick = answer_order() % std::min<size_t>(scripted::sent.size(), 4);
        scripted::sent.swap(0, pick);
        images::answer(*scripted::sent.front()->UserCmdPtr);
        scripted::complete_oldest();
        process_completions();
    }
}

void error_loop()
{
    Error_Task();
}

struct io {
    bool write;
    u64 block;
    u32 count;
    std::vector<u8> data;
    logical_request* request = nullptr;
    u8 status = 0;
};

// Splits the buffer into elements of whole blocks, some of one block, up to 16 of them.
void describe_buffer(logical_request& request, std::vector<u8>& data, std::mt19937& random)
{
    const u32 blocks = static_cast<u32>(data.size() / BLOCK);
    u32 done = 0;
    request.sg_count = 0;
    while (done < blocks) {
        const u32 left = blocks - done;
        u32 take = request.sg_count == 15 ? left : 1 + random() % std::min<u32>(left, 40);
        if (random() % 3 == 0)
            take = 1;
        take = std::min(take, left);
        request.sg[request.sg_count++] = {reinterpret_cast<uintptr_t>(data.data() + u64{done} * BLOCK), take * BLOCK,
                                          0};
        done += take;
    }
}

// The request of `one`, not yet mapped.
logical_request& prepare_io(io& one, std::mt19937& random)
{
    logical_request& request = alloc_logical_request();
    request.unit = UNIT;
    request.command = one.write ? BMIC_WRITE : BMIC_READ;
    request.block = one.block;
    request.block_count = one.count;
    request.layout = layout;
    request.request_type = REQ_WAKES_TASK;
    request.wake_id = PARSE_TASK;
    request.retry_count = 0;
    one.data.resize(u64{one.count} * BLOCK);
    describe_buffer(request, one.data, random);
    one.request = &request;
    return request;
}

void start_io(io& one, std::mt19937& random)
{
    logical_request& request = prepare_io(one, random);
    raid_api[layout->ft_mode].request_mapper(request, *layout);
}

void finish_io(io& one)
{
    one.status = one.request->status;
    free_logical_request(*one.request);
    one.request = nullptr;
}

// Issues all at once, then waits for each.
void run_batch(std::vector<io>& batch, std::mt19937& random)
{
    for (io& one : batch)
        start_io(one, random);
    for (size_t i = 0; i < batch.size(); i++)
        suspend_until_complete();
    for (io& one : batch)
        finish_io(one);
}

// ---- The fixture ----

class ParityLevels : public FirmwareTest {
protected:
    model m;
    std::vector<u8> host; // what the unit should hold
    std::set<u32> lost;   // positions of members failed before the test's I/O

    void SetUp() override
    {
        FirmwareTest::SetUp();
        finished = false;
        answer_order.seed(GetParam().seed + 7);
    }

    // The test's whole work, in one run of the kernel.
    void run(const std::function<void()>& work)
    {
        in_kernel([&] {
            start_machine();
            finished = false;
            start_tasks({adapter_loop, error_loop, [&] {
                             work();
                             finished = true;
                             OS_thread_stop(); // for the ERROR task
                         }});
            join_tasks();
        });
    }

    // From the kernel, once a test: the adapter with its drives, the request paths and the recovery resources.
    void start_machine()
    {
        scripted::start(DRIVES);
        for (u32 d = 0; d < DRIVES; d++)
            scripted::plan.at_discovery.push_back(scripted::drive_on_phy(static_cast<u8>(d), 0x10 + d));
        scripted::discover();
        for (u32 d = 0; d < DRIVES; d++)
            drive_params[d].drive_present = true;
        elevator_init();
        stripe_lock_init();
        init_raid();
        // A repair saves the configuration. The metadata lies beyond the images, whose data no save may touch.
        ris_restart();
        for (u32 d = 0; d < DRIVES; d++)
            drive_params[d].metadata_base = DRIVE_BLOCKS;
        ris = std::make_unique<ris_image>();
        global_ris = ris.get();
        error_handling_init();
    }

    // As PARSE: runs `body` with the unit in the metadata and its members on fresh images.
    void on_unit(const shape& s, const std::function<void()>& body)
    {
        m = {s};
        host.assign(m.capacity() * BLOCK, 0);
        images::reset(DRIVES, DRIVE_BLOCKS);
        // A consistent unit starts from zeros, whose parity is zero.
        for (u32 i = 0; i < m.drives(); i++) {
            for (u64 b = 0; b < s.rows * s.strip; b++)
                std::memset(images::block_at(m.drive_of(i), s.offset + b), 0, BLOCK);
        }
        current_layout(UNIT) = build_layout(m);
        layout = &current_layout(UNIT);
        // Also with two lost: the mapper is to give errors, not wrong data, whatever the state says.
        for (u32 position : lost) {
            layout->unit_drive_state[m.drive_of(position)] = DRIVE_FAILED;
            layout->volume_state = VOLUME_DEGRADED;
        }
        const u32 free_buffers = XRRAM_Avail();
        const u32 free_requests = physical_requests_available();
        body();
        // Every buffer and request has come back; the last request of each is freed just after it woke the test.
        for (u32 tick = 0; tick < 10 && physical_requests_available() != free_requests; tick++)
            OS_sleep(1);
        EXPECT_EQ(XRRAM_Avail(), free_buffers);
        EXPECT_EQ(physical_requests_available(), free_requests);
    }

    // Random reads and writes, `depth` at a time, disjoint within a batch and overlapping from batch to batch.
    void random_io(u32 batches, u32 depth, u32 longest, std::mt19937& random)
    {
        for (u32 b = 0; b < batches; b++) {
            std::vector<io> batch;
            std::vector<std::pair<u64, u64>> taken;
            for (u32 tries = 0; batch.size() < depth && tries < 50; tries++) {
                io one;
                one.write = random() % 3 != 0;
                one.count = 1 + random() % longest;
                if (random() % 4 == 0)
                    one.count = static_cast<u32>(m.row_blocks() * (1 + random() % 2)); // whole rows
                one.count = static_cast<u32>(std::min<u64>(one.count, m.capacity()));
                one.block = random() % (m.capacity() - one.count + 1);
                if (random() % 4 == 0)
                    one.block -= one.block % m.row_blocks(); // from a row's start
                const bool clash = std::any_of(taken.begin(), taken.end(), [&](auto range) {
                    return one.block < range.second && range.first < one.block + one.count;
                });
                if (clash)
                    continue;
                taken.push_back({one.block, one.block + one.count});
                if (one.write) {
                    one.data.resize(u64{one.count} * BLOCK);
                    for (u8& byte : one.data)
                        byte = static_cast<u8>(random());
                }
                batch.push_back(std::move(one));
            }
            run_batch(batch, random);
            for (const io& one : batch) {
                ASSERT_TRUE(request_succeeded(one.status)) << (one.write ? "write " : "read ") << one.block << "+"
                                                           << one.count << " status " << u32{one.status};
                u8* at = host.data() + one.block * BLOCK;
                if (one.write)
                    std::memcpy(at, one.data.data(), one.data.size());
                else
                    ASSERT_EQ(std::memcmp(at, one.data.data(), one.data.size()), 0)
                        << "read " << one.block << "+" << one.count;
            }
        }
    }

    // How often the log holds the text so far.
    size_t occurrences(const std::string& text)
    {
        size_t count = 0;
        for (size_t at = kernel_log().find(text); at != std::string::npos; at = kernel_log().find(text, at + 1))
            count++;
        return count;
    }

    // Reads the whole unit back in pieces of various sizes.
    void read_back_everything(std::mt19937& random)
    {
        for (u64 block = 0; block < m.capacity();) {
            io one{.write = false, .block = block, .count = 0};
            one.count = static_cast<u32>(std::min<u64>(1 + random() % 200, m.capacity() - block));
            std::vector<io> batch;
            batch.push_back(std::move(one));
            run_batch(batch, random);
            const io& done = batch.front();
            ASSERT_TRUE(request_succeeded(done.status)) << done.block;
            for (u32 i = 0; i < done.count; i++)
                ASSERT_EQ(std::memcmp(host.data() + (done.block + i) * BLOCK, done.data.data() + u64{i} * BLOCK, BLOCK),
                          0)
                    << "block " << done.block + i;
            block += done.count;
        }
    }

    // Every data block and every parity where the layout puts it, on every copy; nothing outside the data areas.
    void check_images()
    {
        const shape& s = m.s;
        std::vector<u8> parity(BLOCK);
        std::vector<u8> initial(BLOCK);
        const u32 copies = s.ft_mode == FT_RAID51 ? 2 : 1;
        for (u64 block = 0; block < m.capacity(); block++) {
            const place at = m.data_place(block);
            for (u32 copy = 0; copy < copies; copy++) {
                const u32 position = at.position + copy * m.copy_drives();
                if (lost.contains(position))
                    continue;
                ASSERT_EQ(
                    std::memcmp(images::block_at(m.drive_of(position), at.block), host.data() + block * BLOCK, BLOCK),
                    0)
                    << "block " << block << " on position " << position;
            }
        }
        for (u64 row = 0; row < s.rows; row++) {
            for (u32 group = 0; group < s.groups; group++) {
                for (u32 o = 0; o < s.strip; o++) {
                    std::fill(parity.begin(), parity.end(), 0);
                    const u64 first = (row * s.groups + group) * m.row_blocks();
                    for (u32 k = 0; k < m.data_strips(); k++) {
                        const u8* data = host.data() + (first + u64{k} * s.strip + o) * BLOCK;
                        for (u32 i = 0; i < BLOCK; i++)
                            parity[i] ^= data[i];
                    }
                    const place at = m.parity_place(group, row, o);
                    for (u32 copy = 0; copy < copies; copy++) {
                        const u32 position = at.position + copy * m.copy_drives();
                        if (lost.contains(position))
                            continue;
                        ASSERT_EQ(std::memcmp(images::block_at(m.drive_of(position), at.block), parity.data(), BLOCK),
                                  0)
                            << "parity of row " << row << " group " << group << " +" << o;
                    }
                }
            }
        }
        for (auto [drive, block] : images::written) {
            const bool member = drive >= s.first_drive && drive < s.first_drive + m.drives();
            ASSERT_TRUE(member && block >= s.offset && block < s.offset + s.rows * s.strip)
                << "drive " << drive << " block " << block << " was written";
        }
        for (u32 position : lost) {
            for (u64 b = 0; b < s.rows * s.strip; b++)
                ASSERT_FALSE(images::written.contains({m.drive_of(position), s.offset + b}));
        }
    }
};
INSTANTIATE_ON_EVERY_SCHEDULE(ParityLevels);

struct named_shape {
    const char* name;
    shape s;
};

const named_shape shapes[] = {
    {"raid4", {.ft_mode = FT_RAID4, .groups = 1, .per_group = 5, .strip = 16}},
    {"raid5 down, member order", {.ft_mode = FT_RAID5, .groups = 1, .per_group = 4, .strip = 16}},
    {"raid5 up, data after parity, shift 1",
     {.ft_mode = FT_RAID5,
      .groups = 1,
      .per_group = 5,
      .strip = 8,
      .shift = 1,
      .distribution = PDM_ROTATE_UP | PDM_DATA_FOLLOWS_PARITY,
      .first_drive = 2}},
    {"raid5 down, data after parity, three drives",
     {.ft_mode = FT_RAID5, .groups = 1, .per_group = 3, .strip = 32, .distribution = PDM_DATA_FOLLOWS_PARITY}},
    {"raid50 of three groups",
     {.ft_mode = FT_RAID5, .groups = 3, .per_group = 3, .strip = 8, .distribution = PDM_ROTATE_UP}},
    {"raid40 of two groups", {.ft_mode = FT_RAID4, .groups = 2, .per_group = 4, .strip = 8}},
    {"raid5+1 of 3+3", {.ft_mode = FT_RAID51, .groups = 1, .per_group = 3, .strip = 16, .first_drive = 1}},
    {"raid5 with parity not yet relied on",
     {.ft_mode = FT_RAID5, .groups = 1, .per_group = 5, .strip = 16, .consistent = false}},
};

TEST_P(ParityLevels, EveryLevelReturnsWhatWasWrittenAndPutsDataAndParityWhereTheLayoutSays)
{
    run([&] {
        for (const named_shape& each : shapes) {
            SCOPED_TRACE(each.name);
            std::mt19937 random(GetParam().seed * 31 + 5);
            on_unit(each.s, [&] {
                random_io(12, 8, 3 * each.s.strip, random);
                read_back_everything(random);
            });
            if (HasFatalFailure())
                return;
            check_images();
        }
    });
}

TEST_P(ParityLevels, SmallWritesReadModifyWriteAndLargeOnesReconstruct)
{
    run([&] {
        // 4 + 1, strip 16: T = 2 strips.
        std::mt19937 random(GetParam().seed);
        on_unit({.ft_mode = FT_RAID5, .groups = 1, .per_group = 5, .strip = 16}, [&] {
            std::vector<io> batch(1);
            batch[0] = {.write = true, .block = 70, .count = 5, .data = std::vector<u8>(5 * BLOCK, 0x5A)};
            run_batch(batch, random);
            EXPECT_EQ(batch[0].status, REQUEST_GOOD);
            std::memcpy(host.data() + 70 * BLOCK, batch[0].data.data(), 5 * BLOCK);
        });
        check_images();
        // A read-modify-write reads only the written range of the data member and of the parity.
        const place data = m.data_place(70);
        const place parity = m.parity_place(0, 1, 6);
        for (const auto& [drive, block] : images::written) {
            const bool is_data = drive == m.drive_of(data.position) && block >= data.block && block < data.block + 5;
            const bool is_parity =
                drive == m.drive_of(parity.position) && block >= parity.block && block < parity.block + 5;
            EXPECT_TRUE(is_data || is_parity) << drive << ":" << block;
        }
        EXPECT_EQ(images::written.size(), 10U);
    });
}

// A unit whose parity is to be made again holds rows whose parity does not match their data, as a rebuild leaves the
// rows it passed over; its state may still call it initialised. A small write there builds its parity from the data.
TEST_P(ParityLevels, ASmallWriteToAUnitToBeInitialisedAgainBuildsItsParityFromTheData)
{
    run([&] {
        std::mt19937 random(GetParam().seed);
        on_unit({.ft_mode = FT_RAID5, .groups = 1, .per_group = 5, .strip = 16}, [&] {
            layout->cv_ctl |= CV_REINITIALIZE;
            // What the member held before: none of the unit's data, and none that its parity counts.
            const place data = m.data_place(70);
            for (u64 b = 0; b < 5; b++)
                std::memset(images::block_at(m.drive_of(data.position), data.block + b), 0xC3, BLOCK);
            std::vector<io> batch(1);
            batch[0] = {.write = true, .block = 70, .count = 5, .data = std::vector<u8>(5 * BLOCK, 0x5A)};
            run_batch(batch, random);
            EXPECT_EQ(batch[0].status, REQUEST_GOOD);
            std::memcpy(host.data() + 70 * BLOCK, batch[0].data.data(), 5 * BLOCK);
        });
        check_images();
    });
}

TEST_P(ParityLevels, WithAMemberLostReadsAndWritesStayRight)
{
    run([&] {
        const named_shape degraded[] = {
            {"raid5, a middle member", {.ft_mode = FT_RAID5, .groups = 1, .per_group = 4, .strip = 16}},
            {"raid5 up, data after parity",
             {.ft_mode = FT_RAID5,
              .groups = 1,
              .per_group = 5,
              .strip = 8,
              .distribution = PDM_ROTATE_UP | PDM_DATA_FOLLOWS_PARITY}},
            {"raid4, the parity member", {.ft_mode = FT_RAID4, .groups = 1, .per_group = 4, .strip = 16}},
            {"raid50", {.ft_mode = FT_RAID5, .groups = 2, .per_group = 3, .strip = 8}},
        };
        const u32 lost_position[] = {1, 0, 3, 4};
        for (u32 i = 0; i < std::size(degraded); i++) {
            SCOPED_TRACE(degraded[i].name);
            std::mt19937 random(GetParam().seed * 17 + i);
            lost = {lost_position[i]};
            on_unit(degraded[i].s, [&] {
                random_io(10, 6, 2 * degraded[i].s.strip, random);
                read_back_everything(random);
            });
            if (HasFatalFailure())
                return;
            check_images();
        }
    });
}

TEST_P(ParityLevels, WithWholeStripReadsSwitchedOnADegradedReadTakesItsRowOnceAndStaysRight)
{
    run([&] {
        const named_shape degraded[] = {
            {"raid5, a middle member", {.ft_mode = FT_RAID5, .groups = 1, .per_group = 4, .strip = 16}},
            {"raid50, data after parity",
             {.ft_mode = FT_RAID5, .groups = 2, .per_group = 4, .strip = 8, .distribution = PDM_DATA_FOLLOWS_PARITY}},
        };
        const u32 lost_position[] = {1, 6};
        global_ris->ctlr.misc_cfg_flags |= MSCF_DEGRADED_STRIP_READ;
        for (u32 i = 0; i < std::size(degraded); i++) {
            SCOPED_TRACE(degraded[i].name);
            std::mt19937 random(GetParam().seed * 13 + i);
            lost = {lost_position[i]};
            const u32 hits = parity_degraded_read_optimization_hits;
            on_unit(degraded[i].s, [&] {
                random_io(10, 6, 3 * degraded[i].s.strip, random);
                read_back_everything(random);
            });
            if (HasFatalFailure())
                return;
            EXPECT_GT(parity_degraded_read_optimization_hits, hits);
            check_images();
        }
    });
}

TEST_P(ParityLevels, RaidFivePlusOneServesFromTheMirrorAndFromParityWithAPairLost)
{
    run([&] {
        // Position 1 lost: its mirror serves. Then positions 1 and 4, a whole pair: parity rebuilds the strips.
        for (const std::set<u32>& gone : {std::set<u32>{1}, std::set<u32>{1, 4}}) {
            std::mt19937 random(GetParam().seed * 3 + gone.size());
            lost = gone;
            on_unit({.ft_mode = FT_RAID51, .groups = 1, .per_group = 3, .strip = 16}, [&] {
                random_io(10, 6, 40, random);
                read_back_everything(random);
            });
            if (HasFatalFailure())
                return;
            check_images();
        }
    });
}

// RAID 5+1 before its scan, over drives whose two copies differ, with a whole pair lost: the drive that replaces the
// pair's first member is rebuilt over a row from the first copy, and then the host writes the row's other data strip.
// The write's parity needs the pair's strip, which its drive, not yet wholly rebuilt, does not serve: it is
// regenerated, and must come out as the rebuild made it. Once the rebuild is done, the written blocks read back also
// when their own pair is lost in turn and they are regenerated from the parity and the rebuilt strip.
TEST_P(ParityLevels, ARaidFivePlusOneStripRegeneratedBeforeTheScanIsTheOneThatTheRebuildMade)
{
    run([&] {
        std::mt19937 random(GetParam().seed * 7 + 1);
        // Row 2 of 3 + 3 drives: the parity on position 0, data strip 0 on position 1, strip 1 on position 2.
        constexpr u64 ROW = 2;
        constexpr u32 FIRST = 3; // of the write, within data strip 1
        constexpr u32 COUNT = 4;
        on_unit({.ft_mode = FT_RAID51, .groups = 1, .per_group = 3, .strip = 16, .first_drive = 1, .consistent = false},
                [&] {
                    const shape& s = m.s;
                    const u8 rebuilt = static_cast<u8>(m.drive_of(1));
                    for (u32 position = 0; position < m.drives(); position++) {
                        for (u64 b = 0; b < s.rows * s.strip; b++) {
                            u8* block = images::block_at(m.drive_of(position), s.offset + b);
                            for (u32 i = 0; i < BLOCK; i++)
                                block[i] = static_cast<u8>(random());
                        }
                    }
                    layout->unit_drive_state[rebuilt] = DRIVE_REBUILDING;
                    layout->unit_drive_state[m.drive_of(4)] = DRIVE_FAILED;
                    layout->volume_state = VOLUME_REBUILDING;
                    rp.drive_rebuilding = NO_REBUILD_DRIVE; // the rebuild has moved on: the drive serves no read
                    const u64 row_start = s.offset + ROW * s.strip;
                    ASSERT_EQ(
                        generate_or_check_parity(UNIT, rebuilt, false, row_start, s.strip, *layout, RANGE_GENERATE, 0),
                        0U);

                    std::vector<io> batch(1);
                    batch[0] = {.write = true,
                                .block = ROW * m.row_blocks() + s.strip + FIRST,
                                .count = COUNT,
                                .data = std::vector<u8>(COUNT * BLOCK)};
                    for (u8& byte : batch[0].data)
                        byte = static_cast<u8>(random());
                    const std::vector<u8> written = batch[0].data;
                    run_batch(batch, random);
                    ASSERT_TRUE(request_succeeded(batch[0].status));

                    // The first copy's row holds its parity over the written blocks, with the rebuilt strip.
                    for (u32 o = FIRST; o < FIRST + COUNT; o++) {
                        std::vector<u8> sum(BLOCK, 0);
                        for (u32 position = 0; position < m.copy_drives(); position++) {
                            const u8* block = images::block_at(m.drive_of(position), row_start + o);
                            for (u32 i = 0; i < BLOCK; i++)
                                sum[i] ^= block[i];
                        }
                        EXPECT_TRUE(std::ranges::all_of(sum, [](u8 byte) { return byte == 0; }))
                            << "block " << o << " of the row's strips";
                    }

                    layout->unit_drive_state[rebuilt] = DRIVE_OK;
                    layout->unit_drive_state[m.drive_of(2)] = DRIVE_FAILED;
                    layout->unit_drive_state[m.drive_of(5)] = DRIVE_FAILED;
                    layout->volume_state = VOLUME_DEGRADED;
                    batch[0] = {.write = false, .block = batch[0].block, .count = COUNT};
                    run_batch(batch, random);
                    ASSERT_TRUE(request_succeeded(batch[0].status));
                    EXPECT_TRUE(batch[0].data == written) << "the written blocks, regenerated";
                });
    });
}

TEST_P(ParityLevels, TwoMembersLostInAGroupGiveAnErrorAndNeverWrongData)
{
    run([&] {
        std::mt19937 random(GetParam().seed);
        lost = {0, 2};
        bool some_failed = false;
        on_unit({.ft_mode = FT_RAID5, .groups = 1, .per_group = 4, .strip = 16}, [&] {
            for (u64 block = 0; block < m.capacity(); block += 16) {
                std::vector<io> batch(1);
                batch[0] = {.write = false, .block = block, .count = 16};
                run_batch(batch, random);
                const place at = m.data_place(block);
                if (lost.contains(at.position)) {
                    EXPECT_TRUE(request_failed(batch[0].status)) << block;
                    some_failed = true;
                } else {
                    EXPECT_TRUE(request_succeeded(batch[0].status)) << block;
                    EXPECT_EQ(std::memcmp(batch[0].data.data(), host.data() + block * BLOCK, 16 * BLOCK), 0) << block;
                }
            }
        });
        EXPECT_TRUE(some_failed);
    });
}

TEST_P(ParityLevels, AnUnreadableBlockOnAMemberIsRebuiltFromTheRow)
{
    run([&] {
        std::mt19937 random(GetParam().seed);
        on_unit({.ft_mode = FT_RAID5, .groups = 1, .per_group = 4, .strip = 16}, [&] {
            std::vector<io> batch(1);
            batch[0] = {.write = true, .block = 0, .count = 48 * 4};
            batch[0].data.resize(48 * 4 * BLOCK);
            for (u8& byte : batch[0].data)
                byte = static_cast<u8>(random());
            run_batch(batch, random);
            ASSERT_TRUE(request_succeeded(batch[0].status));
            std::memcpy(host.data(), batch[0].data.data(), batch[0].data.size());

            // Without remapping, the ERROR task gives the drive up after the regeneration; that is not the subject.
            IoPathVars.diags_options |= DIAG_NO_DRIVE_FAILURE;
            const place at = m.data_place(37);
            images::spoil(m.drive_of(at.position), at.block);
            batch[0] = {.write = false, .block = 30, .count = 20};
            run_batch(batch, random);
            EXPECT_TRUE(request_succeeded(batch[0].status));
            EXPECT_EQ(std::memcmp(batch[0].data.data(), host.data() + 30 * BLOCK, 20 * BLOCK), 0);
        });
    });
}

// A small write to a row of five reads the old data of its strip to compute the parity. When that block cannot be read,
// the parity is computed from the write in flight and the rest of the row, and the write goes on; when the row cannot
// give it either, the write fails rather than leave parity that is wrong.
class ParityWriteOverUnreadable : public ParityLevels {
protected:
    // Writes the first row, makes the block under volume block 5 unreadable and those of `also_unreadable` too, and
    // writes blocks 4 to 7. Answers that write's status.
    u8 write_over_unreadable(const std::vector<u64>& also_unreadable)
    {
        std::mt19937 random(GetParam().seed);
        std::vector<io> batch(1);
        batch[0] = {.write = true, .block = 0, .count = 64};
        batch[0].data.resize(64 * BLOCK);
        for (u8& byte : batch[0].data)
            byte = static_cast<u8>(random());
        run_batch(batch, random);
        EXPECT_TRUE(request_succeeded(batch[0].status));
        std::memcpy(host.data(), batch[0].data.data(), batch[0].data.size());

        // A failed save of the configuration must not take the members out: the images hold no metadata area.
        IoPathVars.diags_options |= DIAG_NO_DRIVE_FAILURE;
        for (u64 block : also_unreadable) {
            const place at = m.data_place(block);
            images::spoil(m.drive_of(at.position), at.block);
        }
        const place at = m.data_place(5);
        images::spoil(m.drive_of(at.position), at.block);
        batch[0] = {.write = true, .block = 4, .count = 4};
        batch[0].data.resize(4 * BLOCK);
        for (u8& byte : batch[0].data)
            byte = static_cast<u8>(random());
        run_batch(batch, random);
        if (request_succeeded(batch[0].status))
            std::memcpy(host.data() + 4 * BLOCK, batch[0].data.data(), batch[0].data.size());
        return batch[0].status;
    }
};
INSTANTIATE_ON_EVERY_SCHEDULE(ParityWriteOverUnreadable);

TEST_P(ParityWriteOverUnreadable, TheParityIsComputedFromTheWriteAndTheRestOfTheRow)
{
    run([&] {
        on_unit({.ft_mode = FT_RAID5, .groups = 1, .per_group = 5, .strip = 16}, [&] {
            EXPECT_TRUE(request_succeeded(write_over_unreadable({})));
            EXPECT_TRUE(logged("QPSR: URE overwrite handling triggered."));
            check_images();
        });
    });
    EXPECT_TRUE(logged("RPS: Regenerating parity"));
}

TEST_P(ParityWriteOverUnreadable, AParityThatCannotBeHadFailsTheWrite)
{
    run([&] {
        on_unit({.ft_mode = FT_RAID5, .groups = 1, .per_group = 5, .strip = 16}, [&] {
            // The same block of the next strip: the row cannot give block 5's parity, nor its old data.
            EXPECT_FALSE(request_succeeded(write_over_unreadable({21})));
        });
    });
    EXPECT_TRUE(logged("RPS: Status: 4"));
}

TEST_P(ParityLevels, AMemberIsRebuiltFromItsGroupAndARowIsCheckedForConsistency)
{
    run([&] {
        struct rebuild_case {
            const char* name;
            shape s;
            u32 target; // position
        };
        const rebuild_case cases[] = {
            {"raid5", {.ft_mode = FT_RAID5, .groups = 1, .per_group = 4, .strip = 16}, 2},
            {"raid50, second group", {.ft_mode = FT_RAID5, .groups = 2, .per_group = 3, .strip = 8}, 4},
            // The target in the second copy: neither it nor its pair is a source.
            {"raid5+1, second copy", {.ft_mode = FT_RAID51, .groups = 1, .per_group = 3, .strip = 16}, 4},
        };
        for (const rebuild_case& each : cases) {
            SCOPED_TRACE(each.name);
            std::mt19937 random(GetParam().seed + 11);
            on_unit(each.s, [&] {
                random_io(6, 6, 2 * each.s.strip, random);
                const u8 target = static_cast<u8>(m.drive_of(each.target));
                const u64 length = each.s.rows * each.s.strip;
                for (u64 b = 0; b < length; b++)
                    std::memset(images::block_at(target, each.s.offset + b), 0xC3, BLOCK);

                // A check (of the target's own copy) finds the row inconsistent; a rebuild of the whole area, a
                // stretch at a time and from the first copy, mends it.
                const bool own_copy = each.target >= m.copy_drives();
                EXPECT_EQ(generate_or_check_parity(UNIT, target, own_copy, each.s.offset, each.s.strip, *layout,
                                                   RANGE_CHECK, 0),
                          u32{RANGE_INCONSISTENT});
                for (u64 b = 0; b < length; b += 2 * each.s.strip) {
                    EXPECT_EQ(generate_or_check_parity(UNIT, target, false, each.s.offset + b, 2 * each.s.strip,
                                                       *layout, RANGE_GENERATE, 0),
                              0U)
                        << b;
                }
                EXPECT_EQ(generate_or_check_parity(UNIT, target, own_copy, each.s.offset, static_cast<u32>(length),
                                                   *layout, RANGE_CHECK, 0),
                          0U);
                // With a rebuild's flag, only a target that is being rebuilt is written.
                EXPECT_EQ(generate_or_check_parity(UNIT, target, false, each.s.offset, each.s.strip, *layout,
                                                   RANGE_GENERATE, REQ_REBUILD),
                          u32{RANGE_NOT_POSSIBLE});
            });
            if (HasFatalFailure())
                return;
            check_images();
        }
    });
}

// A rebuild's stretch, as the background rebuild runs it: first compared with what the target should hold, and only
// written where the target differs. The target is marked rebuilding throughout, as it is while a rebuild runs.
TEST_P(ParityLevels, ARebuildStretchIsComparedOnTheTargetAndWrittenWhereItDiffers)
{
    run([&] {
        constexpr u8 SPARE = 9;
        struct rebuild_case {
            const char* name;
            shape s;
            u32 position;    // of the member whose data is rebuilt
            bool onto_spare; // its spare is filled; else the member itself is
            bool from_spare; // the member is filled from the spare that holds its data, else from its group
        };
        const rebuild_case cases[] = {
            {"raid5, a failed member's spare",
             {.ft_mode = FT_RAID5, .groups = 1, .per_group = 4, .strip = 16},
             2,
             true,
             false},
            {"raid5, back from the spare",
             {.ft_mode = FT_RAID5, .groups = 1, .per_group = 4, .strip = 16},
             1,
             false,
             true},
            {"raid5+1, second copy", {.ft_mode = FT_RAID51, .groups = 1, .per_group = 3, .strip = 16}, 4, false, false},
        };
        for (const rebuild_case& each : cases) {
            SCOPED_TRACE(each.name);
            std::mt19937 random(GetParam().seed + 17);
            on_unit(each.s, [&] {
                random_io(4, 6, 2 * each.s.strip, random);
                const u8 member = static_cast<u8>(m.drive_of(each.position));
                const u8 target = each.onto_spare ? SPARE : member;
                const u64 length = each.s.rows * each.s.strip;
                std::vector<u8> expected(length * BLOCK);
                std::memcpy(expected.data(), images::block_at(member, each.s.offset), expected.size());
                if (each.onto_spare || each.from_spare) {
                    layout->replacement_map[member] = SPARE;
                    layout->unit_drive_state[member] = DRIVE_FAILED;
                }
                if (each.from_spare) {
                    std::memcpy(images::block_at(SPARE, each.s.offset), expected.data(), expected.size());
                    layout->unit_drive_state[member] = DRIVE_REBUILDING;
                }
                layout->unit_drive_state[target] = DRIVE_REBUILDING;
                layout->volume_state = VOLUME_REBUILDING;

                // The first stretch already holds its data; the rest does not.
                const u32 stretch = 2 * each.s.strip;
                std::memcpy(images::block_at(target, each.s.offset), expected.data(), u64{stretch} * BLOCK);
                for (u64 b = stretch; b < length; b++)
                    std::memset(images::block_at(target, each.s.offset + b), 0xC3, BLOCK);

                rp = {};
                rp.unit = UNIT;
                rp.drive_rebuilding = target;
                rp.source_drive = each.from_spare ? SPARE : NO_REBUILD_DRIVE;
                rp.iteration_block_count = stretch;
                for (u64 b = 0; b < length; b += stretch) {
                    rp.current_block = static_cast<u32>(each.s.offset + b);
                    rp.blocks_left_to_rebuild = static_cast<u32>(length - b);
                    rp.compare_mode = RANGE_CHECK;
                    const u32 compared = rebuild_iteration_parity(*layout);
                    EXPECT_EQ(compared, b == 0 ? 0U : u32{RANGE_INCONSISTENT}) << b;
                    if (compared == 0)
                        continue;
                    rp.compare_mode = RANGE_GENERATE;
                    EXPECT_EQ(rebuild_iteration_parity(*layout), 0U) << b;
                    rp.compare_mode = RANGE_CHECK;
                    EXPECT_EQ(rebuild_iteration_parity(*layout), 0U) << b;
                }
                EXPECT_EQ(std::memcmp(images::block_at(target, each.s.offset), expected.data(), expected.size()), 0);

                // An unreadable block: where the spare cannot be read the group stands in; where a member of the
                // group cannot be, the stretch fails, and nothing passes for its data.
                if (each.s.ft_mode != FT_RAID5)
                    return;
                images::spoil(each.from_spare ? SPARE : static_cast<u8>(m.drive_of(0)), each.s.offset + 3);
                rp.current_block = static_cast<u32>(each.s.offset);
                rp.blocks_left_to_rebuild = static_cast<u32>(length);
                rp.compare_mode = RANGE_GENERATE;
                EXPECT_EQ(rebuild_iteration_parity(*layout), each.from_spare ? 0U : u32{RANGE_SOURCE_READ_FAILED});
                if (each.from_spare) {
                    EXPECT_EQ(std::memcmp(images::block_at(target, each.s.offset), expected.data(), expected.size()),
                              0);
                }
            });
            if (HasFatalFailure())
                return;
        }
    });
}

// One stretch of the surface scan over a row whose parity has a flipped byte.
TEST_P(ParityLevels, TheSurfaceScanMendsAFlippedParityByteAndTellsOfTenAtMost)
{
    run([&] {
        struct scan_case {
            const char* name;
            bool relied_on; // the parity is relied on
            u8 control;     // the unit's surface control byte
            bool mended;
            size_t told; // of the rows spoiled
        };
        const scan_case cases[] = {
            {"relied on: told ten times, every row mended", true, 0, true, 10},
            {"not yet relied on: written from the data, untold", false, 0, true, 0},
            {"never repaired: told, left as it is", true, CV_NEVER_REPAIR, false, 10},
            {"not repaired once relied on", true, CV_NO_REPAIR_ONCE_INITIALIZED, false, 10},
        };
        constexpr u32 SPOILED_ROWS = 12;
        for (const scan_case& each : cases) {
            SCOPED_TRACE(each.name);
            std::mt19937 random(GetParam().seed + 19);
            on_unit({.ft_mode = FT_RAID5, .groups = 1, .per_group = 4, .strip = 16, .consistent = each.relied_on}, [&] {
                random_io(4, 6, 64, random);
                if (!each.relied_on) {
                    // What the host wrote gave the rows their parity; the scan may not take it on trust.
                    layout->surface_flags = 0;
                }
                layout->cv_ctl = each.control;
                surface_analysis_state = {};
                surface_analysis_state.clean_run = each.relied_on ? CONSISTENT_CHECKS_TO_TRUST : 0;
                const size_t told_before = occurrences("Inconsistent parity, U00");
                for (u64 row = 0; row < SPOILED_ROWS; row++) {
                    const place at = m.parity_place(0, row, 5);
                    images::block_at(m.drive_of(at.position), at.block)[100] ^= 0x20;
                }
                for (u64 row = 0; row < m.s.rows; row++)
                    EXPECT_EQ(surface_iteration_parity(UNIT, m.s.offset + row * m.s.strip, m.s.strip), 0U) << row;
                EXPECT_EQ(occurrences("Inconsistent parity, U00") - told_before, each.told);
                if (each.told != 0) {
                    EXPECT_TRUE(logged("Inconsistent parity, U00 LBA=0x30 count=0x30"));
                    EXPECT_TRUE(layout->surface_flags & SURFACE_INCONSISTENCY_FOUND);
                }
                EXPECT_EQ(layout->inconsistencies_repaired, each.mended && each.relied_on ? SPOILED_ROWS : 0);
                const place first = m.parity_place(0, 0, 5);
                u8 parity = 0;
                for (u32 k : lay_out_row(m.s, 0).data)
                    parity ^= images::block_at(m.drive_of(k), m.s.offset + 5)[100];
                EXPECT_EQ(images::block_at(m.drive_of(first.position), first.block)[100] == parity, each.mended);
            });
            if (HasFatalFailure())
                return;
        }
    });
}

// The same scan over a mirror whose copies differ in one byte of a row. The machine is the parity levels' own; only
// the unit is a mirror, of one data drive.
TEST_P(ParityLevels, TheMirrorSurfaceScanReportsATwoWayMismatchAndOutvotesAThreeWayOne)
{
    run([&] {
        struct scan_case {
            const char* name;
            u32 copies;
            bool relied_on;
            u32 differing_copy;
            bool told;
            bool mended;
        };
        const scan_case cases[] = {
            {"two copies relied on: told, not mended", 2, true, 1, true, false},
            {"two copies not yet relied on: made alike", 2, false, 1, false, true},
            {"three copies: the odd one is outvoted", 3, true, 2, false, true},
            {"three copies: also when it is the first", 3, true, 0, false, true},
        };
        constexpr u32 STRIP = 16;
        constexpr u64 ROWS = 8;
        for (const scan_case& each : cases) {
            SCOPED_TRACE(each.name);
            on_unit({.ft_mode = FT_RAID5, .groups = 1, .per_group = 3, .strip = STRIP}, [&] {
                unit_config& mirror = *layout;
                mirror.ft_mode = each.copies == 2 ? FT_RAID1 : FT_N_WAY_MIRROR;
                mirror.physical_drive_count = static_cast<u8>(each.copies);
                mirror.primary_drive_count = 1;
                mirror.mirror_copies = static_cast<u8>(each.copies);
                mirror.drives_per_group = static_cast<u8>(each.copies);
                mirror.parity_drives_per_group = 0;
                mirror.blocks_per_row = STRIP;
                mirror.blocks_per_drive = ROWS * STRIP;
                mirror.logical_blocks = ROWS * STRIP;
                mirror.surface_flags = each.relied_on ? SURFACE_INIT_COMPLETE : 0;
                global_ris->ctlr.misc_cfg_flags |= MSCF_REPORT_MIRROR_MISMATCH;
                surface_analysis_state = {};
                surface_analysis_state.clean_run = each.relied_on ? CONSISTENT_CHECKS_TO_TRUST : 0;

                const u64 area = ROWS * STRIP * BLOCK;
                for (u32 copy = 1; copy < each.copies; copy++)
                    std::memcpy(images::block_at(copy, m.s.offset), images::block_at(0, m.s.offset), area);
                const std::vector<u8> agreed(images::block_at(0, m.s.offset), images::block_at(0, m.s.offset) + area);
                const u64 row = 3;
                images::block_at(each.differing_copy, m.s.offset + row * STRIP + 7)[9] ^= 0x01;

                const size_t told_before = occurrences("Inconsistent mirrored drives, U00 LBA=0x30 count=0x10");
                const size_t noted_before = occurrences("Inconsistent mirrors may be normal");
                for (u64 r = 0; r < ROWS; r++)
                    surface_iteration_raid1(UNIT, m.s.offset + r * STRIP, STRIP);
                EXPECT_EQ(occurrences("Inconsistent mirrored drives, U00 LBA=0x30 count=0x10") - told_before,
                          each.told ? 1U : 0U);
                EXPECT_EQ(occurrences("Inconsistent mirrors may be normal") - noted_before, each.told ? 1U : 0U);
                for (u32 copy = 0; copy < each.copies; copy++) {
                    const bool alike = std::memcmp(images::block_at(copy, m.s.offset), agreed.data(), area) == 0;
                    EXPECT_EQ(alike, each.mended || copy != each.differing_copy) << "copy " << copy;
                }
                global_ris->ctlr.misc_cfg_flags = 0;
            });
            if (HasFatalFailure())
                return;
        }
    });
}

// A mirror's rebuild stretch whose source cannot be read gets its data from another working copy, or fails.
TEST_P(ParityLevels, AMirrorRebuildStretchIsReadFromAWorkingCopyOrFails)
{
    run([&] {
        struct copy_case {
            const char* name;
            u32 copies;
            u32 expected;
        };
        const copy_case cases[] = {
            {"three copies: the third is filled from the second", 3, 0},
            {"two copies: nothing else to read", 2, RANGE_SOURCE_READ_FAILED},
        };
        constexpr u32 STRIP = 16;
        for (const copy_case& each : cases) {
            SCOPED_TRACE(each.name);
            on_unit({.ft_mode = FT_RAID5, .groups = 1, .per_group = 3, .strip = STRIP}, [&] {
                unit_config& mirror = *layout;
                mirror.ft_mode = each.copies == 2 ? FT_RAID1 : FT_N_WAY_MIRROR;
                mirror.physical_drive_count = static_cast<u8>(each.copies);
                mirror.primary_drive_count = 1;
                mirror.mirror_copies = static_cast<u8>(each.copies);
                mirror.drives_per_group = static_cast<u8>(each.copies);
                mirror.blocks_per_row = STRIP;
                const u8 target = static_cast<u8>(each.copies - 1);
                mirror.unit_drive_state[target] = DRIVE_REBUILDING;
                mirror.volume_state = VOLUME_REBUILDING;

                const u64 stretch = 4 * STRIP;
                for (u32 copy = 1; copy + 1 < each.copies; copy++)
                    std::memcpy(images::block_at(copy, m.s.offset), images::block_at(0, m.s.offset), stretch * BLOCK);
                images::spoil(0, m.s.offset + 21);

                rp = {};
                rp.unit = UNIT;
                rp.member_slot = 0;
                rp.drive_rebuilding = target;
                rp.source_drive = 0;
                rp.iteration_block_count = static_cast<u32>(stretch);
                rp.current_block = static_cast<u32>(m.s.offset);
                rp.blocks_left_to_rebuild = static_cast<u32>(stretch);
                rp.compare_mode = RANGE_GENERATE;
                EXPECT_EQ(rebuild_iteration_raid1(mirror), each.expected);
                if (each.expected == 0) {
                    EXPECT_EQ(std::memcmp(images::block_at(target, m.s.offset), images::block_at(1, m.s.offset),
                                          stretch * BLOCK),
                              0);
                }
            });
            if (HasFatalFailure())
                return;
        }
    });
}

TEST_P(ParityLevels, ARegeneratingReadHoldsItsRowSoThatAWriteCannotOvertakeIt)
{
    run([&] {
        lost = {1};
        on_unit({.ft_mode = FT_RAID5, .groups = 1, .per_group = 4, .strip = 16}, [&] {
            std::mt19937 random(GetParam().seed);
            std::vector<io> fill(1);
            fill[0] = {.write = true, .block = 0, .count = static_cast<u32>(m.row_blocks())};
            fill[0].data.resize(m.row_blocks() * BLOCK);
            for (u8& byte : fill[0].data)
                byte = static_cast<u8>(random());
            run_batch(fill, random);
            ASSERT_TRUE(request_succeeded(fill[0].status));
            std::memcpy(host.data(), fill[0].data.data(), fill[0].data.size());

            u64 lost_block = 0;
            while (m.data_place(lost_block).position != 1)
                lost_block++;
            holding_answers = true;
            io read = {.write = false, .block = lost_block + 2, .count = 8};
            io write = {.write = true, .block = lost_block + 2, .count = 8, .data = std::vector<u8>(8 * BLOCK, 0x77)};
            start_io(read, random);
            start_io(write, random);
            {
                section_guard guard;
                EXPECT_NE(stripe_locked_internal(0, static_cast<u32>(m.row_blocks()), UNIT, *layout), nullptr);
                EXPECT_NE(ldd[UNIT].stripe_wait.head, nullptr) << "the write waits for the row";
            }
            holding_answers = false;
            suspend_until_complete();
            suspend_until_complete();
            finish_io(read);
            finish_io(write);
            EXPECT_TRUE(request_succeeded(read.status));
            EXPECT_TRUE(request_succeeded(write.status));
            EXPECT_EQ(std::memcmp(read.data.data(), host.data() + read.block * BLOCK, 8 * BLOCK), 0);
            std::memcpy(host.data() + write.block * BLOCK, write.data.data(), 8 * BLOCK);
        });
        check_images();
    });
}

// A completion merges a failure into the request's status inside the section, and the mapper may still be sending
// the request's later pieces: it must merge inside the section too, or it can write back an older status over the
// failure. While another context takes the section again and again, a read that regenerates a lost data member and a
// write that goes round a lost parity member change the status only while it is free.
TEST_P(ParityLevels, TheMapperMergesIntoTheStatusOnlyInsideTheSection)
{
    static u32 hold; // the test asks the holder to take the section while the request runs, and the holder says when
    static u32 held; // it first had it; `hold` changes only inside the section
    static logical_request* watched;
    static bool changed_while_held;
    hold = held = 0;
    changed_while_held = false;
    const auto holder = [] {
        while (!finished) {
            if (atomic_read(&hold) == 0) {
                OS_sleep(1);
                continue;
            }
            {
                section_guard guard;
                if (atomic_read(&hold) == 0) // the request has ended meanwhile
                    continue;
                const u8 before = watched->status;
                atomic_set(&held, 1);
                for (u32 poll = 0; poll < 50; poll++)
                    cpu_relax();
                if (watched->status != before)
                    changed_while_held = true;
            }
            for (u32 poll = 0; poll < 5; poll++)
                cpu_relax();
        }
    };
    struct Case {
        const char* what;
        bool write;
        u32 lost;
    };
    // The write comes last, so that the images checked at the end are its unit's.
    const Case cases[] = {{"a read round a lost data member", false, 0}, {"a write round the lost parity", true, 3}};
    in_kernel([&] {
        start_machine();
        finished = false;
        start_tasks({adapter_loop, error_loop,
                     [&] {
                         for (const Case& each : cases) {
                             SCOPED_TRACE(each.what);
                             lost = {each.lost};
                             on_unit({.ft_mode = FT_RAID4, .groups = 1, .per_group = 4, .strip = 16}, [&] {
                                 std::mt19937 random(GetParam().seed);
                                 io one = {.write = each.write, .block = 0, .count = 96};
                                 one.data.assign(u64{one.count} * BLOCK, each.write ? 0x5A : 0xEE);
                                 logical_request& request = prepare_io(one, random);
                                 watched = &request;
                                 atomic_set(&held, 0);
                                 {
                                     const section_guard guard;
                                     atomic_set(&hold, 1);
                                 }
                                 for (u32 poll = 0; poll < 1000 && atomic_read(&held) == 0; poll++)
                                     cpu_relax();
                                 raid_api[layout->ft_mode].request_mapper(request, *layout);
                                 suspend_until_complete();
                                 {
                                     // No hold is in progress once this has the section, and none begins after it.
                                     const section_guard guard;
                                     atomic_set(&hold, 0);
                                 }
                                 EXPECT_EQ(atomic_read(&held), 1u);
                                 finish_io(one);
                                 EXPECT_EQ(one.status, REQUEST_RECOVERED);
                                 if (each.write)
                                     std::memcpy(host.data(), one.data.data(), one.data.size());
                                 else
                                     EXPECT_EQ(std::memcmp(one.data.data(), host.data(), one.data.size()), 0);
                             });
                         }
                         EXPECT_FALSE(changed_while_held);
                         finished = true;
                         OS_thread_stop(); // for the ERROR task
                     },
                     holder});
        join_tasks();
    });
    check_images();
}

TEST_P(ParityLevels, TheRangesOfARequestHoldEveryPieceOfParityThatItTouches)
{
    run([&] {
        on_unit({.ft_mode = FT_RAID5, .groups = 1, .per_group = 4, .strip = 16}, [&] {
            // From the middle of row 0's first strip into its second, then over the whole of row 1.
            struct expected_range {
                u64 block;
                u32 count;
                u64 start[3]; // of the first data strip, the second and the parity, on their drives
                u32 counts[3];
            };
            const u64 row1 = m.s.offset + m.s.strip;
            const expected_range cases[] = {
                {8, 16, {m.s.offset + 8, m.s.offset, m.s.offset}, {8, 8, 16}},
                {48, 48, {row1, row1, row1}, {16, 16, 16}},
            };
            for (const expected_range& c : cases) {
                SCOPED_TRACE(c.block);
                drive_ranges* ranges = no_req_parity_mapper(*layout, c.block, c.count);
                const u64 row = c.block / m.row_blocks();
                const u32 drives[3] = {m.drive_of(m.data_place(c.block).position),
                                       m.drive_of(m.data_place(c.block + m.s.strip).position),
                                       m.drive_of(m.parity_place(0, row, 0).position)};
                for (u32 i = 0; i < 3; i++) {
                    EXPECT_EQ(ranges->start[drives[i]], c.start[i]) << i;
                    EXPECT_EQ(ranges->count[drives[i]], c.counts[i]) << i;
                }
                __mem_free(MEM_LPRAM, ranges);
            }
        });
    });
}

// ---- Geometry and the XOR routine, without a machine ----

TEST(ParityGeometry, RotationAndDataOrderOfAFourDriveRaidFive)
{
    unit_config shape = {};
    shape.ft_mode = FT_RAID5;
    shape.drives_per_group = 4;
    shape.primary_drive_count = 3;
    shape.physical_drive_count = 4;
    const u8 parity_by_row[] = {3, 2, 1, 0, 3};
    for (u32 row = 0; row < 5; row++)
        EXPECT_EQ(get_parity_drive_index(shape, row), parity_by_row[row]) << row;

    const u8 member_order[] = {0, 1, 3};
    const u8 after_parity[] = {3, 0, 1};
    for (u32 k = 0; k < 3; k++) {
        EXPECT_EQ(data_drive_index(shape, k, 2), member_order[k]);
        EXPECT_EQ(drive_index_to_data_position(shape, 2, member_order[k]), k);
    }
    EXPECT_EQ(drive_index_to_data_position(shape, 2, 2), NOT_IN_ROW_ROLE);
    EXPECT_EQ(drive_index_to_parity_position(shape, 2, 2), 0);
    EXPECT_EQ(drive_index_to_parity_position(shape, 2, 3), NOT_IN_ROW_ROLE);
    shape.parity_dist_mode = PDM_DATA_FOLLOWS_PARITY;
    for (u32 k = 0; k < 3; k++)
        EXPECT_EQ(data_drive_index(shape, k, 2), after_parity[k]);

    // The position holds for 2^shift rows; a shift too large for the row number keeps it where row 0 has it.
    shape.parity_shift_factor = 2;
    EXPECT_EQ(get_parity_drive_index(shape, 3), 3);
    EXPECT_EQ(get_parity_drive_index(shape, 4), 2);
    shape.parity_shift_factor = 64;
    EXPECT_EQ(get_parity_drive_index(shape, ~u64{0}), 3);

    shape.ft_mode = FT_RAID4;
    for (u32 row = 0; row < 5; row++)
        EXPECT_EQ(get_parity_drive_index(shape, row), 3);

    // RAID 5+1 of 3 + 3 rotates over one copy.
    shape.ft_mode = FT_RAID51;
    shape.physical_drive_count = 6;
    shape.drives_per_group = 6;
    shape.primary_drive_count = 2;
    shape.parity_shift_factor = 0;
    shape.parity_dist_mode = 0;
    const u8 copy_parity[] = {2, 1, 0, 2};
    for (u32 row = 0; row < 4; row++)
        EXPECT_EQ(get_parity_drive_index(shape, row), copy_parity[row]);
    EXPECT_EQ(data_drive_index(shape, 0, 0), 1);
    EXPECT_EQ(data_drive_index(shape, 1, 0), 2);
}

TEST(ParityGeometry, FullStripeSizes)
{
    EXPECT_EQ(parity_stripe_blocks(FT_RAID5, 3 * 128, 4, 3, 128), 512U);
    EXPECT_EQ(parity_stripe_blocks(FT_RAID0, 512, 4, 4, 128), 0U);
    EXPECT_EQ(parity_stripe_blocks(128, 512, 4, 4, 128), 0U);
    EXPECT_EQ(parity_stripe_blocks(7, 512, 4, 4, 128), ~u32{0});
}

TEST(ParityXor, AgreesWithAPlainLoopForOddSizesAndSourceCounts)
{
    std::mt19937 random(1);
    for (u32 sources : {1U, 2U, 3U, 5U, 8U, 13U}) {
        for (size_t length :
             {size_t{0}, size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{513}, size_t{4096}, size_t{65536 + 24}}) {
            std::vector<std::vector<u8>> buffers(sources, std::vector<u8>(length + 3));
            std::vector<const void*> pointers;
            for (auto& buffer : buffers) {
                for (u8& byte : buffer)
                    byte = static_cast<u8>(random());
                pointers.push_back(buffer.data() + 1); // not aligned
            }
            std::vector<u8> expected(length);
            for (size_t i = 0; i < length; i++) {
                for (u32 s = 0; s < sources; s++)
                    expected[i] ^= buffers[s][i + 1];
            }
            std::vector<u8> destination(length + 2, 0xEE);
            xor_blocks(destination.data() + 1, pointers.data(), sources, length);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), destination.begin() + 1))
                << sources << " x " << length;
            EXPECT_EQ(destination[0], 0xEE);
            EXPECT_EQ(destination[length + 1], 0xEE);

            // Into one of its own sources.
            std::vector<u8> first(buffers[0].begin() + 1, buffers[0].end() - 2);
            pointers[0] = first.data();
            xor_blocks(first.data(), pointers.data(), sources, length);
            EXPECT_EQ(first, expected) << sources << " x " << length << " in place";
        }
    }
}

} // namespace
} // namespace test
