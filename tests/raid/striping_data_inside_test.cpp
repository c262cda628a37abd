// Reads and writes of RAID 0, RAID 1, 1+0, the three-way mirror and direct-mapped units, through the read/write path
// and the scheduler down to drives that keep their data. The drives answer in a shuffled order; every request is in
// flight with many others, overlaps others, and carries its data in many scattered pieces.
//
// Each block written carries its logical block number and the number of the write, so a block put in the wrong place
// or taken from the wrong part of a host buffer shows. Where a block must lie is worked out here from the layout's
// definition, and the drive images must hold exactly those blocks.
#include "bkgnd/rebuild.h"
#include "core/completion.h"
#include "core/drive_params.h"
#include "core/elevator.h"
#include "core/stripe_lock.h"
#include "os/clock.h"
#include "os/section.h"
#include "pal/completion.h"
#include "parse/read_write.h"
#include "parse/recover.h"
#include "raid/raid_api.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "ris/ris.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"
#include "wire/scsi.h"

#include <gmock/gmock.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <tuple>

namespace test {
namespace {

constexpr u32 BLOCK = 512;
constexpr u32 DRIVES = 8;
constexpr u8 NO_FAILED_DRIVE = 0xFF;

using block_data = std::array<u8, BLOCK>;

// ---- Drives that keep their data ----

std::map<u64, block_data> images[DRIVES];
std::mt19937 shuffle_order;
std::atomic<bool> adapter_paused;
std::atomic<bool> workload_done;

u8* element_pointer(const sg_element& element)
{
    return reinterpret_cast<u8*>(static_cast<uintptr_t>(element.address.get()));
}

struct drive_command {
    bool write;
    u64 block;
    u32 count;
};

drive_command decode(const physical_request& request)
{
    const u8* cdb = request.cdb;
    auto be_value = [&](u32 at, u32 width) {
        u64 value = 0;
        for (u32 i = 0; i < width; i++)
            value = value << 8 | cdb[at + i];
        return value;
    };
    switch (cdb[0]) {
    case SCSI_READ_10:
    case SCSI_WRITE_10:
        return {cdb[0] == SCSI_WRITE_10, be_value(2, 4), static_cast<u32>(be_value(7, 2))};
    case SCSI_READ_16:
    case SCSI_WRITE_16:
        return {cdb[0] == SCSI_WRITE_16, be_value(2, 8), static_cast<u32>(be_value(10, 4))};
    default:
        ADD_FAILURE() << "unexpected command 0x" << std::hex << u32{cdb[0]};
        return {};
    }
}

// Moves the data between the drive's image and the request's list, element by element.
void serve(physical_request& request)
{
    const drive_command command = decode(request);
    const u32 drive = request.actual_drive;
    ASSERT_LT(drive, DRIVES);
    EXPECT_EQ(request.transfer.host_sg_flags, 0U);
    u64 listed = 0;
    for (u32 i = 0; i < request.transfer.sg_count; i++)
        listed += request.transfer.element(i).length;
    ASSERT_EQ(listed, u64{command.count} * BLOCK) << "drive " << drive << " block " << command.block;
    ASSERT_EQ(request.transfer.bytes_to_transfer, command.count * BLOCK);

    u32 element = 0;
    u32 offset = 0;
    for (u32 i = 0; i < command.count; i++) {
        block_data* stored = command.write ? &images[drive][command.block + i] : nullptr;
        block_data empty{};
        if (!command.write) {
            auto found = images[drive].find(command.block + i);
            stored = found == images[drive].end() ? &empty : &found->second;
        }
        for (u32 done = 0; done < BLOCK;) {
            const sg_element& piece = request.transfer.element(element);
            const u32 take = std::min<u32>(BLOCK - done, piece.length - offset);
            u8* host = element_pointer(piece) + offset;
            if (command.write)
                std::memcpy(stored->data() + done, host, take);
            else
                std::memcpy(host, stored->data() + done, take);
            done += take;
            offset += take;
            if (offset == piece.length) {
                element++;
                offset = 0;
            }
        }
    }
    request.driver_status = REQUEST_GOOD;
}

// In place of the ERROR task: a failed drive request is given up, as it is when nothing can recover it.
bool give_up_failed_requests()
{
    physical_request* failed = nullptr;
    {
        const section_guard guard;
        failed = recover_q.pop_front();
    }
    if (failed == nullptr)
        return false;
    failed->driver_status = REQUEST_FAILED;
    to_completion_task(*failed);
    process_completions();
    return true;
}

// Task 1: answers the commands sent, in a shuffled order.
void play_the_adapter()
{
    while (!workload_done) {
        if (give_up_failed_requests())
            continue;
        PALPhyReq* chosen = nullptr;
        {
            const section_guard guard;
            if (!adapter_paused && !scripted::sent.empty()) {
                const size_t pick = shuffle_order() % scripted::sent.size();
                chosen = scripted::sent.take(pick);
                serve(*chosen->UserCmdPtr);
            }
        }
        if (chosen == nullptr) {
            OS_sleep(1);
            continue;
        }
        PAL_HISR(*chosen->UserCmdPtr);
        process_completions();
    }
}

// ---- Volumes, and where their blocks must lie ----

enum class level : u8 {
    raid0,
    mirror,
    direct0,
    direct1
};

struct volume {
    u8 unit;
    level kind;
    std::vector<u8> members; // in layout order
    u8 copies = 1;           // of a mirror
    u16 strip = 16;
    u64 drive_offset = 0;
    u64 per_drive = 4096;

    u32 data_drives() const { return static_cast<u32>(members.size()) / (kind == level::direct1 ? 2 : copies); }
    u64 blocks() const { return per_drive * data_drives(); }
    bool direct() const { return kind == level::direct0 || kind == level::direct1; }
};

struct place {
    u8 drive;
    u64 block;

    bool operator<(const place& other) const { return std::tie(drive, block) < std::tie(other.drive, other.block); }
    bool operator==(const place&) const = default;
};

// Every drive block that holds logical block `lba`: the strip's member, and each copy of it one copy further on.
std::vector<place> places_of(const volume& v, u64 lba)
{
    const u32 data = v.data_drives();
    u32 position = 0;
    u64 on_drive = 0;
    if (v.direct()) {
        position = static_cast<u32>(lba / v.per_drive);
        on_drive = lba % v.per_drive;
    } else {
        const u64 row = lba / (u64{v.strip} * data);
        const u64 in_row = lba % (u64{v.strip} * data);
        position = static_cast<u32>(in_row / v.strip);
        on_drive = row * v.strip + in_row % v.strip;
    }
    std::vector<place> all;
    for (u32 copy = position; copy < v.members.size(); copy += data)
        all.push_back({v.members[copy], v.drive_offset + on_drive});
    return all;
}

void configure(const volume& v)
{
    unit_config& layout = current_layout(v.unit);
    layout = {};
    layout.volume_state = VOLUME_OK;
    layout.data_dist_mode = v.direct() ? DIST_DIRECT : DIST_STRIPED;
    layout.ft_mode = v.kind == level::raid0 || v.kind == level::direct0 ? FT_RAID0
                     : v.copies > 2                                     ? FT_N_WAY_MIRROR
                                                                        : FT_RAID1;
    layout.physical_drive_count = static_cast<u8>(v.members.size());
    layout.primary_drive_count = static_cast<u8>(v.data_drives());
    layout.mirror_copies = v.kind == level::direct1 ? 2 : v.copies;
    std::copy(v.members.begin(), v.members.end(), layout.drive_list);
    reset_replacement_map(layout);
    layout.distribution_factor = v.strip;
    layout.num_parity_groups = 1;
    layout.drives_per_group = layout.physical_drive_count;
    layout.parity_drives_per_group = static_cast<u8>(layout.physical_drive_count - layout.primary_drive_count);
    layout.logical_blocks = v.blocks();
    layout.blocks_per_row = u32{v.strip} * layout.primary_drive_count;
    layout.drive_offset = v.drive_offset;
    layout.blocks_per_drive = v.per_drive;
    layout.strip_skip_bytes = u32{v.strip} * BLOCK * (layout.primary_drive_count - 1U);
}

// ---- Requests ----

// The content of a block as write `writer` puts it down.
block_data pattern(u8 unit, u64 lba, u32 writer)
{
    block_data data;
    u32 state = static_cast<u32>(lba * 2654435761U) ^ (writer * 40503U) ^ unit;
    for (u8& byte : data) {
        state = state * 1103515245U + 12345U;
        byte = static_cast<u8>(state >> 16);
    }
    std::memcpy(data.data(), &lba, sizeof(lba));
    std::memcpy(data.data() + 8, &writer, sizeof(writer));
    data[12] = unit;
    return data;
}

u32 writer_of(const u8* data)
{
    u32 writer = 0;
    std::memcpy(&writer, data + 8, sizeof(writer));
    return writer;
}

struct io {
    u8 unit;
    bool write;
    u64 block;
    u32 count;
    u32 writer = 0;
    std::vector<u8> buffer;           // the pieces, with a gap after each
    std::vector<sg_element> elements; // into `buffer`
    std::atomic<bool> done = false;
    u8 status = 0;

    u8* data_of(u64 block_index) // in the host's order
    {
        u64 wanted = block_index * BLOCK;
        for (const sg_element& element : elements) {
            if (wanted < element.length)
                return element_pointer(element) + wanted;
            wanted -= element.length;
        }
        return nullptr;
    }
};

callback_result note_done(void* argument, u8 status)
{
    auto* request = static_cast<io*>(argument);
    request->status = status;
    request->done = true;
    return CALLBACK_DONE;
}

// Cuts the data into pieces of 1 to 9 blocks, each followed by a gap that no element covers.
void scatter(io& request, std::mt19937& random)
{
    std::vector<u32> pieces;
    for (u32 left = request.count; left > 0;) {
        const u32 piece = std::min<u32>(left, 1 + random() % 9);
        pieces.push_back(piece);
        left -= piece;
    }
    request.buffer.assign((request.count + pieces.size()) * BLOCK, 0xEE);
    u8* at = request.buffer.data();
    for (u32 piece : pieces) {
        request.elements.push_back({reinterpret_cast<uintptr_t>(at), piece * BLOCK, 0});
        at += (piece + 1) * BLOCK;
    }
}

void start(io& request, std::mt19937& random)
{
    if (request.elements.empty())
        scatter(request, random);
    logical_request& logical = alloc_logical_request();
    logical.unit = request.unit;
    logical.command = request.write ? BMIC_WRITE : BMIC_READ;
    logical.block = request.block;
    logical.block_count = request.count;
    logical.sg_count = static_cast<u32>(request.elements.size());
    if (logical.sg_count > INLINE_SG_ELEMENTS)
        logical.sg = static_cast<sg_element*>(
            __mem_alloc(MEM_LPRAM, MEM_WAIT, logical.sg_count * static_cast<u32>(sizeof(sg_element))));
    std::copy(request.elements.begin(), request.elements.end(), logical.sg);
    logical.callback = note_done;
    logical.callback_argument = &request;
    if (logical_read_write(logical) == COMMAND_COMPLETE)
        logical_request_complete(logical);
}

void wait_for(const std::vector<std::unique_ptr<io>>& requests)
{
    for (const auto& request : requests) {
        while (!request->done)
            OS_sleep(1);
    }
}

// ---- The workload ----

struct striping_case {
    std::vector<volume> volumes;
    u8 failed_drive = NO_FAILED_DRIVE;
    u64 first_block = 0;  // where the I/O begins in each unit
    u32 span = 0;         // blocks that the I/O covers; 0: six rows
    u32 longest = 0;      // blocks of the longest request; 0: three rows
    bool one_huge = true; // and one write of more than 1024 blocks a member
};

class StripingData : public FirmwareTest {
protected:
    void run_case(const striping_case& c);

    // The drive blocks of every block that has been written, with what was read back from them last.
    std::map<place, block_data> expected_;
};
INSTANTIATE_ON_EVERY_SCHEDULE(StripingData);

u32 row_blocks(const volume& v)
{
    return v.direct() ? 64 : u32{v.strip} * v.data_drives();
}

struct shadow {
    // By unit and block: the writes that may have put down its content, and the one that did, once read.
    std::map<std::pair<u8, u64>, std::set<u32>> candidates;
};

std::vector<std::unique_ptr<io>> make_round(const striping_case& c, bool writes, u32& writer, std::mt19937& random)
{
    std::vector<std::unique_ptr<io>> round;
    for (const volume& v : c.volumes) {
        const u64 first = c.first_block;
        const u32 span = c.span != 0 ? c.span : 6 * row_blocks(v);
        const u32 longest = c.longest != 0 ? c.longest : 3 * row_blocks(v) + 5;
        for (u32 i = 0; i < 12; i++) {
            auto request = std::make_unique<io>();
            request->unit = v.unit;
            request->write = writes;
            request->count = 1 + random() % longest;
            request->block = first + random() % (span - request->count + 1);
            request->writer = writes ? ++writer : 0;
            round.push_back(std::move(request));
        }
        if (c.one_huge) {
            auto huge = std::make_unique<io>();
            huge->unit = v.unit;
            huge->write = writes;
            huge->count = static_cast<u32>(std::min<u64>(v.data_drives() * 1024 + 17 + random() % 64, v.blocks() / 2));
            huge->block = first + random() % 8;
            huge->writer = writes ? ++writer : 0;
            round.push_back(std::move(huge));
        }
    }
    for (auto& request : round) {
        scatter(*request, random);
        if (request->write) {
            for (u32 i = 0; i < request->count; i++) {
                const block_data data = pattern(request->unit, request->block + i, request->writer);
                std::memcpy(request->data_of(i), data.data(), BLOCK);
            }
        }
    }
    return round;
}

// Reads of every block written so far, in pieces of 1 to 97 blocks.
void sweep(const shadow& model, std::vector<std::unique_ptr<io>>& reads, std::mt19937& random)
{
    io* run = nullptr;
    for (const auto& [key, writers] : model.candidates) {
        const bool continues = run != nullptr && run->unit == key.first && run->block + run->count == key.second &&
                               run->count < 1 + random() % 97;
        if (continues) {
            run->count++;
            continue;
        }
        auto piece = std::make_unique<io>();
        piece->unit = key.first;
        piece->block = key.second;
        piece->count = 1;
        run = piece.get();
        reads.push_back(std::move(piece));
    }
}

const volume& volume_of(const striping_case& c, u8 unit)
{
    for (const volume& v : c.volumes) {
        if (v.unit == unit)
            return v;
    }
    ADD_FAILURE() << "no unit " << u32{unit};
    return c.volumes.front();
}

// Drives that keep their data, and the units of the case on them.
void set_up(const striping_case& c, ris_image& image)
{
    scripted::start(DRIVES);
    for (u32 drive = 0; drive < DRIVES; drive++)
        scripted::plan.at_discovery.push_back(scripted::drive_on_phy(static_cast<u8>(drive), 0x10 + drive));
    scripted::discover();
    for (u32 drive = 0; drive < DRIVES; drive++)
        drive_params[drive].drive_present = true;
    stripe_lock_init();
    elevator_init();
    init_raid();
    global_ris = &image;
    IoPathVars.write_seen = true;
    for (const volume& v : c.volumes) {
        configure(v);
        if (c.failed_drive != NO_FAILED_DRIVE) {
            current_layout(v.unit).unit_drive_state[c.failed_drive] = DRIVE_FAILED;
            current_layout(v.unit).volume_state = VOLUME_DEGRADED;
        }
    }
}

void StripingData::run_case(const striping_case& c)
{
    static striping_case current;
    static std::unique_ptr<ris_image> image;
    static shadow model;
    current = c;
    image = std::make_unique<ris_image>();
    model = {};
    for (auto& drive : images)
        drive.clear();
    shuffle_order.seed(GetParam().seed + 7);
    workload_done = false;

    in_kernel([] {
        set_up(current, *image);
        start_tasks(
            {[] {
                 std::mt19937 random(99);
                 u32 writer = 0;
                 for (u32 round = 0; round < 3; round++) {
                     auto writes = make_round(current, true, writer, random);
                     for (auto& request : writes) {
                         for (u32 i = 0; i < request->count; i++)
                             model.candidates[{request->unit, request->block + i}].insert(request->writer);
                     }
                     for (auto& request : writes)
                         start(*request, random);
                     wait_for(writes);
                     for (auto& request : writes)
                         EXPECT_TRUE(request_succeeded(request->status))
                             << "write " << request->writer << " status " << u32{request->status};

                     // Read every block written so far, in overlapping pieces of every size, all at once.
                     auto reads = make_round(current, false, writer, random);
                     sweep(model, reads, random);
                     for (auto& request : reads)
                         start(*request, random);
                     wait_for(reads);
                     for (auto& request : reads) {
                         EXPECT_TRUE(request_succeeded(request->status)) << "read of " << request->block;
                         for (u32 i = 0; i < request->count; i++) {
                             const u64 lba = request->block + i;
                             const u8* got = request->data_of(i);
                             auto known = model.candidates.find({request->unit, lba});
                             if (known == model.candidates.end()) {
                                 EXPECT_EQ(std::memcmp(got, block_data{}.data(), BLOCK), 0)
                                     << "unwritten block " << lba;
                                 continue;
                             }
                             const u32 writer_read = writer_of(got);
                             EXPECT_TRUE(known->second.contains(writer_read))
                                 << "unit " << u32{request->unit} << " block " << lba << " holds write " << writer_read;
                             EXPECT_EQ(std::memcmp(got, pattern(request->unit, lba, writer_read).data(), BLOCK), 0)
                                 << "unit " << u32{request->unit} << " block " << lba;
                         }
                     }
                     // What was read settles what each block holds.
                     for (auto& request : reads) {
                         for (u32 i = 0; i < request->count; i++) {
                             auto known = model.candidates.find({request->unit, request->block + i});
                             if (known != model.candidates.end())
                                 known->second = {writer_of(request->data_of(i))};
                         }
                     }
                 }
                 workload_done = true;
             },
             play_the_adapter});
        join_tasks();
        global_ris = nullptr;
    });

    // The images hold each block where the layout puts it, on every copy but a failed drive's, and nothing else.
    std::set<place> wanted;
    for (const auto& [key, writers] : model.candidates) {
        ASSERT_EQ(writers.size(), 1U);
        const block_data data = pattern(key.first, key.second, *writers.begin());
        for (const place& p : places_of(volume_of(c, key.first), key.second)) {
            if (p.drive == c.failed_drive)
                continue;
            wanted.insert(p);
            auto stored = images[p.drive].find(p.block);
            ASSERT_NE(stored, images[p.drive].end()) << "drive " << u32{p.drive} << " block " << p.block;
            EXPECT_EQ(stored->second, data) << "drive " << u32{p.drive} << " block " << p.block;
        }
    }
    std::set<place> written;
    for (u8 drive = 0; drive < DRIVES; drive++) {
        for (const auto& [block, data] : images[drive])
            written.insert({drive, block});
    }
    EXPECT_EQ(written, wanted);
}

// ---- The table ----

TEST_P(StripingData, Raid0OnMembersOutOfOrderAndAwayFromTheStart)
{
    run_case(
        {.volumes = {{.unit = 0, .kind = level::raid0, .members = {3, 1, 4}, .strip = 128, .drive_offset = 1000}}});
}

TEST_P(StripingData, Raid0OfOneDriveAndOfSmallStrips)
{
    run_case({.volumes = {{.unit = 0, .kind = level::raid0, .members = {2}, .strip = 8},
                          {.unit = 1, .kind = level::raid0, .members = {5, 6, 7, 0}, .strip = 4}}});
}

TEST_P(StripingData, Raid1)
{
    run_case({.volumes = {{.unit = 0, .kind = level::mirror, .members = {1, 2}, .copies = 2, .strip = 32}}});
}

TEST_P(StripingData, Raid10TwoUnitsOnOneArray)
{
    // The second unit's data area follows the first's on the same drives.
    run_case({.volumes = {{.unit = 0, .kind = level::mirror, .members = {0, 1, 2, 3}, .copies = 2, .strip = 16},
                          {.unit = 1,
                           .kind = level::mirror,
                           .members = {0, 1, 2, 3},
                           .copies = 2,
                           .strip = 16,
                           .drive_offset = 4096 + 32}}});
}

TEST_P(StripingData, ThreeWayMirror)
{
    run_case({.volumes = {{.unit = 0, .kind = level::mirror, .members = {4, 5, 1, 2, 7, 0}, .copies = 3}}});
}

TEST_P(StripingData, ThreeWayMirrorOfOneBlockStrips)
{
    // A read longer than a row is spread over the copies, even when that leaves less than a block to each.
    run_case({.volumes =
                  {{.unit = 0, .kind = level::mirror, .members = {0, 1, 2}, .copies = 3, .strip = 1, .per_drive = 512}},
              .longest = 4,
              .one_huge = false});
}

TEST_P(StripingData, MirrorOfMoreCopiesThanAReadHasBlocks)
{
    // Twenty copies, on eight drives that each hold several: a read of 17 to 19 blocks spans many rows yet has fewer
    // blocks than copies to spread them over.
    std::vector<u8> members;
    for (u8 copy = 0; copy < 20; copy++)
        members.push_back(copy % 8);
    run_case({.volumes =
                  {{.unit = 0, .kind = level::mirror, .members = members, .copies = 20, .strip = 1, .per_drive = 256}},
              .span = 64,
              .longest = 19,
              .one_huge = false});
}

TEST_P(StripingData, MirrorsWithAFailedMember)
{
    run_case({.volumes = {{.unit = 0, .kind = level::mirror, .members = {0, 1, 2, 3}, .copies = 2, .strip = 16},
                          {.unit = 1, .kind = level::mirror, .members = {4, 2, 5}, .copies = 3, .strip = 8}},
              .failed_drive = 2});
}

TEST_P(StripingData, DirectMappedAcrossMembers)
{
    // The I/O covers the seam between the first and second members of each.
    run_case(
        {.volumes = {{.unit = 0, .kind = level::direct0, .members = {2, 0, 1}, .drive_offset = 64, .per_drive = 700},
                     {.unit = 1, .kind = level::direct1, .members = {3, 4, 5, 6}, .drive_offset = 9, .per_drive = 500}},
         .first_block = 300,
         .span = 600,
         .longest = 300,
         .one_huge = false});
}

TEST_P(StripingData, DirectMappedMirrorWithItsSecondCopyFailed)
{
    run_case({.volumes = {{.unit = 0, .kind = level::direct1, .members = {3, 4, 5, 6}, .per_drive = 500}},
              .failed_drive = 6,
              .first_block = 400,
              .span = 300,
              .longest = 200,
              .one_huge = false});
}

TEST_P(StripingData, BeyondBlockTwoToThe32)
{
    constexpr u64 far = u64{1} << 32;
    run_case({.volumes = {{.unit = 0, .kind = level::raid0, .members = {0, 1}, .strip = 64, .per_drive = far},
                          {.unit = 1,
                           .kind = level::mirror,
                           .members = {2, 3},
                           .copies = 2,
                           .strip = 64,
                           .drive_offset = far - 100,
                           .per_drive = 2 * far}},
              .first_block = far - 200,
              .span = 1500});
}

// While a background operation holds locks on the unit, a RAID 0 write takes a lock of its own, so that the copy to a
// predictive spare cannot put old data over it; a read does not.
TEST_P(StripingData, Raid0WritesLockWhileABackgroundCopyRuns)
{
    static std::unique_ptr<ris_image> image;
    static striping_case c;
    static std::vector<std::unique_ptr<io>> requests;
    image = std::make_unique<ris_image>();
    c = {.volumes = {{.unit = 0, .kind = level::raid0, .members = {0, 1}, .strip = 16}}};
    workload_done = false;
    adapter_paused = true;
    in_kernel([] {
        set_up(c, *image);
        background_stripe_lock_unit = 0;
        start_tasks({[] {
                         std::mt19937 random(1);
                         for (const auto& [write, block] : {std::pair{true, u64{8}}, std::pair{false, u64{200}}}) {
                             auto request = std::make_unique<io>();
                             request->unit = 0;
                             request->write = write;
                             request->block = block;
                             request->count = 40; // over three strips
                             scatter(*request, random);
                             start(*request, random);
                             requests.push_back(std::move(request));
                         }
                         {
                             const section_guard guard;
                             const unit_config& layout = current_layout(0);
                             EXPECT_NE(stripe_locked_internal(8, 40, 0, layout), nullptr);
                             EXPECT_EQ(stripe_locked_internal(200, 40, 0, layout), nullptr);
                         }
                         adapter_paused = false;
                         wait_for(requests);
                         const section_guard guard;
                         EXPECT_EQ(stripe_locked_internal(8, 40, 0, current_layout(0)), nullptr);
                         workload_done = true;
                     },
                     play_the_adapter});
        join_tasks();
        background_stripe_lock_unit = NO_BACKGROUND_UNIT;
        global_ris = nullptr;
    });
    for (const auto& request : requests)
        EXPECT_TRUE(request_succeeded(request->status));
    requests.clear();
}

// A RAID 0 unit without one of its members has lost data: its state says so, the host path refuses it, and a request
// that reaches the failed drive before the state has changed ends in an error.
TEST_P(StripingData, Raid0WithAFailedMemberGivesAnError)
{
    static std::unique_ptr<ris_image> image;
    static striping_case c;
    static std::vector<std::unique_ptr<io>> requests;
    image = std::make_unique<ris_image>();
    c = {.volumes = {{.unit = 0, .kind = level::raid0, .members = {0, 1, 2}, .strip = 16}}};
    workload_done = false;
    adapter_paused = false;
    in_kernel([] {
        set_up(c, *image);
        unit_config& layout = current_layout(0);
        layout.unit_drive_state[1] = DRIVE_FAILED;
        start_tasks({[] {
                         std::mt19937 random(1);
                         // While the unit is still marked OK, a read or a write of the failed drive's strip fails,
                         // and a read of another member's does not.
                         const auto issue = [&](bool write, u64 block) {
                             auto request = std::make_unique<io>();
                             request->unit = 0;
                             request->write = write;
                             request->block = block;
                             request->count = 16;
                             scatter(*request, random);
                             start(*request, random);
                             requests.push_back(std::move(request));
                         };
                         issue(false, 16);
                         issue(false, 0);
                         issue(true, 16);
                         wait_for(requests);
                         // Then the state catches up, and neither reads nor writes are let through.
                         unit_config& unit = current_layout(0);
                         bool changed = false;
                         unit.volume_state = raid_api[FT_RAID0].unit_state(unit, changed);
                         EXPECT_EQ(unit.volume_state, VOLUME_FAILED);
                         issue(true, 10);
                         issue(false, 0);
                         wait_for(requests);
                         workload_done = true;
                     },
                     play_the_adapter});
        join_tasks();
        global_ris = nullptr;
    });
    ASSERT_EQ(requests.size(), 5U);
    EXPECT_TRUE(request_failed(requests[0]->status));
    EXPECT_TRUE(request_succeeded(requests[1]->status));
    EXPECT_TRUE(request_failed(requests[2]->status));
    EXPECT_TRUE(request_failed(requests[3]->status));
    EXPECT_TRUE(request_failed(requests[4]->status));
    EXPECT_TRUE(images[1].empty());
    requests.clear();
}

} // namespace
} // namespace test
