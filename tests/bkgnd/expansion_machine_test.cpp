// Capacity expansion of a RAID 5 volume from three drives to four, queued in the configuration that the drives carry:
// the test builds the old unit through the management tools, writes its data, and stores the wider layout as its new
// one with the unit at the head of the expansion queue. With the cache adapter the data moves through the adapter's
// backed memory while the host keeps using the volume, and goes on after a power cut in a window's read or write;
// the progress record, read from and written into the adapter's memory, decides whether it may. Without the adapter
// the expansion cannot start, and the volume keeps its old layout.
#include "tests/support/volume_machine.h"
#include "wire/ris.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr u64 DATA_BLOCKS = 0x18000;
constexpr u32 STRIP = 128;
constexpr u32 NEW_DATA_DRIVES = 3;
constexpr u32 ROW = NEW_DATA_DRIVES * STRIP; // a stripe row of the new layout, which is also a window
constexpr u32 TAIL_ZEROS = 2048;             // at the end of a unit that grew

// The bits of a layout that are the unit's own history and identity, which a unit made anew on the wider set of
// drives has afresh: its zone masks; how far its surface analysis has come (whether a pass has taken up the
// initialisation that its making asked for, and the pass's marks, place, times and counts), whether it waits for its
// first write, the controller resets it met and the blocks reassigned; the configuration signature of its making and
// its unique identifier. The old unit's first pass begins at some moment after its first write, before or after the
// power goes off, so its record of the scan is not the same from one run to the next.
struct LayoutRange {
    size_t offset;
    size_t size;
    u8 bits = 0xFF;
};
constexpr LayoutRange UNIT_HISTORY[] = {
    {offsetof(unit_config, no_acc_yet_zones), 4},
    {offsetof(unit_config, cv_ctl), 1, CV_REINITIALIZE},
    {offsetof(unit_config, surface_flags),
     offsetof(unit_config, unit_host_data) - offsetof(unit_config, surface_flags)},
    {offsetof(unit_config, unique_ID), UNIT_ID_SIZE},
};
static_assert(offsetof(unit_config, cfg_sig) + 4 == offsetof(unit_config, unit_host_data));

// The progress record's two copies in the adapter's memory, and what seals each.
constexpr u32 PROGRESS_COPIES[] = {0x38, 0xA0};
constexpr u32 PROGRESS_WORDS = 26;
constexpr u32 PROGRESS_SUM = 0x1234'5678;

struct Progress {
    u8 unit;
    u8 direction;
    u8 running;
    u8 phase;
    u32 reserved_4;
    u64 window_start;
    u64 window_end;
    u32 window_blocks;
    u32 reserved_28;
    u64 blocks_left;
    u32 window_size;
    u32 reserved_44;
    u64 total_blocks;
    u64 first_window_start;
    u64 buffer;
    u32 buffer_blocks;
    u8 reserved_76[12];
    u32 config_signature;
    u32 config_update_count;
    u32 checksum;
    u32 reserved_100;
};
static_assert(sizeof(Progress) == 4 * PROGRESS_WORDS);

u32 word_sum(const Progress& record)
{
    u32 words[PROGRESS_WORDS];
    std::memcpy(words, &record, sizeof(words));
    u32 sum = 0;
    for (u32 word : words)
        sum += word;
    return sum;
}

Progress progress_in(std::span<const u8> memory, u32 copy)
{
    Progress record{};
    std::memcpy(&record, &memory[PROGRESS_COPIES[copy]], sizeof(record));
    return record;
}

void put_progress_in(std::span<u8> memory, u32 copy, Progress record, bool seal = true)
{
    if (seal) {
        record.checksum = 0;
        record.checksum = PROGRESS_SUM - word_sum(record);
    }
    std::memcpy(&memory[PROGRESS_COPIES[copy]], &record, sizeof(record));
}

class Expansion : public test::VolumeMachineTest {
protected:
    explicit Expansion(sim::Board board = sim::Board::SataCache, test::Schedule schedule = {})
        : VolumeMachineTest(schedule, board)
    {
    }

    // The unit's layout as the first copy on the drive in `bay` holds it.
    test::Bytes stored_layout(u8 bay, size_t which)
    {
        const std::span<const u8> image = sim::stored_configurations(*machine_.disk_in(bay)).front();
        const size_t at = sim::STORED_UNITS + which;
        return {image.begin() + at, image.begin() + at + sim::STORED_LAYOUT_SIZE};
    }

    // What the configuration on the drive in `bay` says of drives 0 to 3: how many drives the units use, and the flags
    // of each drive's entry, which tell whether a unit uses it.
    test::Bytes drive_entries(u8 bay)
    {
        const std::span<const u8> image = sim::stored_configurations(*machine_.disk_in(bay)).front();
        test::Bytes entries = {image[offsetof(ris_image, array_config.configured_drives)]};
        for (u8 drive = 0; drive < 4; drive++)
            entries.push_back(image[offsetof(ris_image, disk.device) + drive * sizeof(ris_device_entry) +
                                    offsetof(ris_device_entry, flags)]);
        return entries;
    }

    // Unit 0 as RAID 5 (or `level`) over drives 0 to 2, holding `model`, queued for an expansion upward onto drive 3.
    // Its new layout is the one that the controller makes for a unit over drives 0 to 3, but for what is the unit's
    // own.
    void forge_queued_expansion(fault_tolerance level = FT_RAID5)
    {
        insert_drives({0, 1, 2, 3}, DATA_BLOCKS);
        ASSERT_DONE(machine_.on());
        ASSERT_TRUE(create({.unit = 0, .level = level, .members = {0, 1, 2, 3}, .strip = STRIP}));
        ASSERT_DONE(machine_.off());
        test::Bytes wider = stored_layout(0, sim::STORED_CURRENT_LAYOUT);
        const test::Bytes wider_entries = drive_entries(0);

        ASSERT_DONE(machine_.on());
        with_tools([](sim::Management& tools) { EXPECT_TRUE(tools.remove(0).ok()); });
        ASSERT_TRUE(create({.unit = 0, .level = level, .members = {0, 1, 2}, .strip = STRIP}));
        model_ = std::make_unique<test::VolumeModel>(volume_blocks(0));
        ASSERT_EQ(model_->blocks() % ROW, 0u) << "the windows are whole rows of the old layout's blocks";
        fill(0, *model_);
        ASSERT_DONE(machine_.off());
        const test::Bytes narrow = stored_layout(0, sim::STORED_CURRENT_LAYOUT);

        const u64 data_drives = level == FT_RAID0 ? 3 : 2;
        ASSERT_EQ(sim::queue_stored_expansion(machine_, 0, {3}), model_->blocks() / data_drives * (data_drives + 1));
        for (u8 bay = 0; bay < 4; bay++) {
            test::Bytes forged = stored_layout(bay, sim::STORED_CURRENT_LAYOUT);
            for (const LayoutRange& range : UNIT_HISTORY) {
                for (size_t at = range.offset; at < range.offset + range.size; at++)
                    forged[at] = static_cast<u8>((forged[at] & ~range.bits) | (wider[at] & range.bits));
            }
            for (size_t at = 0; at < forged.size(); at++)
                ASSERT_EQ(forged[at], wider[at]) << "byte " << at << " of the new layout on drive " << int{bay};
            ASSERT_EQ(stored_layout(bay, sim::STORED_OLD_LAYOUT), narrow) << "the old layout on drive " << int{bay};
            ASSERT_EQ(drive_entries(bay), wider_entries) << "the drives' entries on drive " << int{bay};
        }
    }

    std::span<u8> memory() { return machine_.cache_adapter().memory().bytes(); }

    Progress progress(u32 copy) { return progress_in(memory(), copy); }

    unit_status_reply status()
    {
        unit_status_reply reply{};
        with_tools([&](sim::Management& tools) {
            const std::optional<unit_status_reply> answer = tools.sense_unit_status(0);
            ASSERT_TRUE(answer);
            reply = *answer;
        });
        return reply;
    }

    // Starts with the capacitor charged at once, so that the memory may be lent.
    void power_on_charged()
    {
        ASSERT_DONE(machine_.on());
        machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
    }

    // Lets time pass until the expansion has moved at least `windows` windows, within a limit.
    void wait_until_moved(u32 windows)
    {
        for (u32 tenth = 0; tenth < 6000; tenth++) {
            const Progress record = progress(0);
            if (word_sum(record) == PROGRESS_SUM && record.running != 0 &&
                record.blocks_left + u64{windows} * ROW <= record.total_blocks)
                return;
            ASSERT_DONE(machine_.wait(100ms));
        }
        FAIL() << "the expansion did not move " << windows << " windows";
    }

    // The expansion under way, with four windows moved.
    void expand_some_windows()
    {
        ASSERT_NO_FATAL_FAILURE(forge_queued_expansion());
        ASSERT_NO_FATAL_FAILURE(power_on_charged());
        ASSERT_NO_FATAL_FAILURE(wait_until_moved(4));
    }

    // The power fails while a window is written, and comes back without the module.
    void cut_in_a_windows_write()
    {
        machine_.cut_during_write(3);
        ASSERT_TRUE(test::ended_in(machine_.wait(60s), sim::Outcome::PowerLost));
        machine_.power_up();
        ASSERT_EQ(progress(0).phase, 1u) << "not in a write";
    }

    void wait_until_expanded()
    {
        for (u32 second = 0; second < 1200 && state(0) != "OK"; second++)
            ASSERT_DONE(machine_.wait(1s));
        ASSERT_EQ(state(0), "OK");
        EXPECT_EQ(status().expand_failed, 0u);
    }

    // The volume holds the model and, in its grown part, zeros at its end; then, with the power off and the drives'
    // caches written out, every row of the new layout that holds moved data has the row's three strips of data, in
    // some order, and their parity, on the four drives.
    void expect_new_layout_holds()
    {
        std::optional<config_buffer> config;
        with_tools([&](sim::Management& tools) { config = tools.sense_config(0); });
        ASSERT_TRUE(config);
        ASSERT_EQ(config->drv_cnt_unit, 4u);
        const u64 offset = config->offset_to_data_u64;
        rescan();
        const u64 blocks = volume_blocks(0);
        ASSERT_EQ(blocks, model_->blocks() * 3 / 2);
        test::Bytes tail(size_t{TAIL_ZEROS} * SCSI_BLOCK_SIZE, 0xA5);
        ASSERT_FALSE(read(0, blocks - TAIL_ZEROS, tail));
        EXPECT_TRUE(std::ranges::all_of(tail, [](u8 byte) { return byte == 0; }));
        expect_holds(0, *model_);

        ASSERT_DONE(machine_.off());
        for (u64 row = 0; row < model_->blocks() / ROW; row++) {
            std::vector<std::span<u8>> strips;
            for (u8 bay = 0; bay < 4; bay++)
                strips.push_back(machine_.disk_in(bay)->raw(offset + row * STRIP, STRIP));
            for (u32 byte = 0; byte < STRIP * SCSI_BLOCK_SIZE; byte++) {
                ASSERT_EQ(strips[0][byte] ^ strips[1][byte] ^ strips[2][byte] ^ strips[3][byte], 0)
                    << "parity of row " << row;
            }
            for (u32 strip = 0; strip < NEW_DATA_DRIVES; strip++) {
                const std::span<const u8> wanted = model_->at(row * ROW + strip * STRIP, STRIP);
                ASSERT_TRUE(std::ranges::any_of(strips, [&](auto got) { return std::ranges::equal(got, wanted); }))
                    << "row " << row << " strip " << strip << " is not on the drives";
            }
        }
    }

    std::unique_ptr<test::VolumeModel> model_;
};

class ExpansionUnderHostIo : public Expansion, public testing::WithParamInterface<test::Schedule> {
protected:
    ExpansionUnderHostIo() : Expansion(sim::Board::SataCache, GetParam()) {}
};

TEST_P(ExpansionUnderHostIo, MovesTheDataToTheWiderLayoutWhileTheHostWritesAndReads)
{
    ASSERT_NO_FATAL_FAILURE(forge_queued_expansion());
    ASSERT_DONE(machine_.on());
    EXPECT_EQ(state(0), "NEEDS_EXPAND");
    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
    ASSERT_NO_FATAL_FAILURE(wait_until_moved(1));
    EXPECT_EQ(state(0), "EXPANDING");

    // Rounds of writes and reads, checked against the model, until the last window has moved.
    u32 rounds = 0;
    while (state(0) == "EXPANDING" && rounds < 400 && !HasFailure()) {
        exercise(0, *model_, 1);
        rounds++;
    }
    EXPECT_GT(rounds, 2u) << "the host hardly met the expansion";
    ASSERT_NO_FATAL_FAILURE(wait_until_expanded());
    // The unit is told to be OK while the configuration that ends the expansion is being saved; the record is saved
    // after it.
    Progress record = progress(0);
    for (u32 tenth = 0; tenth < 100 && record.running != 0; tenth++) {
        ASSERT_DONE(machine_.wait(100ms));
        record = progress(0);
    }
    EXPECT_EQ(word_sum(record), PROGRESS_SUM);
    EXPECT_EQ(record.running, 0u);
    EXPECT_EQ(record.blocks_left, 0u);
    expect_new_layout_holds();
}

INSTANTIATE_ON_EVERY_SCHEDULE(ExpansionUnderHostIo);

// A cut while a window is read, or while it is written: the next start reads the window again, or writes it again from
// the adapter's memory, and the expansion ends with the data in place.
TEST_F(Expansion, GoesOnAfterACutInAWindowsRead)
{
    ASSERT_NO_FATAL_FAILURE(expand_some_windows());
    // The next read of drive 1 never ends: only the expansion reads.
    machine_.disk_in(1)->fail_next(sim::DiskFault::Hang, 1, sim::DiskOperation::Read);
    ASSERT_DONE(machine_.wait(2s));
    ASSERT_EQ(progress(0).phase, 0u) << "not in a read";
    machine_.disk_in(1)->clear_faults();
    machine_.cut();

    power_on_charged();
    wait_until_expanded();
    expect_new_layout_holds();
}

TEST_F(Expansion, GoesOnAfterACutInAWindowsWrite)
{
    ASSERT_NO_FATAL_FAILURE(expand_some_windows());
    ASSERT_NO_FATAL_FAILURE(cut_in_a_windows_write());
    power_on_charged();
    wait_until_expanded();
    expect_new_layout_holds();
}

// The first copy of the record is lost with the cut; the second one carries the expansion on.
TEST_F(Expansion, GoesOnFromTheSecondCopyOfItsRecord)
{
    ASSERT_NO_FATAL_FAILURE(expand_some_windows());
    ASSERT_NO_FATAL_FAILURE(cut_in_a_windows_write());
    Progress first = progress(0);
    first.checksum ^= 1;
    put_progress_in(memory(), 0, first, false);
    power_on_charged();
    wait_until_expanded();
    expect_new_layout_holds();
}

// What the restart finds in the adapter's memory after a cut in a window's write, and what it must conclude: the
// expansion cannot go on without its buffer, and the unit fails with code 2.
struct LostRecord {
    const char* name;
    void (*change)(std::span<u8> memory);
};

class ExpansionLosesItsRecord : public Expansion, public testing::WithParamInterface<LostRecord> {};

TEST_P(ExpansionLosesItsRecord, AndTheUnitFailsWithCode2)
{
    ASSERT_NO_FATAL_FAILURE(expand_some_windows());
    ASSERT_NO_FATAL_FAILURE(cut_in_a_windows_write());
    ASSERT_EQ(word_sum(progress(0)), PROGRESS_SUM) << "the memory was not kept";
    GetParam().change(memory());
    ASSERT_DONE(machine_.on());
    const unit_status_reply reply = status();
    EXPECT_EQ(sim::volume_state_name(reply.unit_status), "FAILED");
    EXPECT_EQ(reply.expand_failed, 0x82u);
    ASSERT_DONE(machine_.wait(30s));
    EXPECT_EQ(state(0), "FAILED") << "the unit came back";
}

INSTANTIATE_TEST_SUITE_P(Records, ExpansionLosesItsRecord,
                         testing::Values(LostRecord{"BothCopiesUnsealed",
                                                    [](std::span<u8> memory) {
                                                        for (u32 copy = 0; copy < 2; copy++) {
                                                            Progress record = progress_in(memory, copy);
                                                            record.checksum ^= 1;
                                                            put_progress_in(memory, copy, record, false);
                                                        }
                                                    }},
                                         LostRecord{"BothCopiesZeroed",
                                                    [](std::span<u8> memory) {
                                                        for (u32 offset : PROGRESS_COPIES)
                                                            std::fill_n(&memory[offset], sizeof(Progress), 0);
                                                    }},
                                         LostRecord{"AnotherConfiguration",
                                                    [](std::span<u8> memory) {
                                                        for (u32 copy = 0; copy < 2; copy++) {
                                                            Progress record = progress_in(memory, copy);
                                                            record.config_signature ^= 0x0101'0101;
                                                            put_progress_in(memory, copy, record);
                                                        }
                                                    }}),
                         [](const testing::TestParamInfo<LostRecord>& run) { return std::string(run.param.name); });

// Records that are sealed but cannot describe the running expansion: each is refused before the window or the buffer is
// used.
struct BadRecord {
    const char* name;
    void (*change)(Progress& record);
};

class ExpansionRefusesARecord : public Expansion, public testing::WithParamInterface<BadRecord> {};

TEST_P(ExpansionRefusesARecord, AndTheUnitFailsWithCode2)
{
    ASSERT_NO_FATAL_FAILURE(expand_some_windows());
    ASSERT_NO_FATAL_FAILURE(cut_in_a_windows_write());
    for (u32 copy = 0; copy < 2; copy++) {
        Progress record = progress(copy);
        ASSERT_EQ(word_sum(record), PROGRESS_SUM) << "the memory was not kept";
        GetParam().change(record);
        put_progress_in(memory(), copy, record);
    }
    ASSERT_DONE(machine_.on());
    const unit_status_reply reply = status();
    EXPECT_EQ(sim::volume_state_name(reply.unit_status), "FAILED");
    EXPECT_EQ(reply.expand_failed, 0x82u);
}

INSTANTIATE_TEST_SUITE_P(
    Records, ExpansionRefusesARecord,
    testing::Values(BadRecord{"UnitBeyond63", [](Progress& r) { r.unit = 64; }},
                    BadRecord{"AnotherUnit", [](Progress& r) { r.unit = 1; }},
                    BadRecord{"WindowBeyondTheUnit", [](Progress& r) { r.window_start = r.total_blocks; }},
                    BadRecord{"WindowLongerThanAWindow",
                              [](Progress& r) {
                                  r.window_blocks = r.window_size + 1;
                                  r.window_end = r.window_start + r.window_blocks - 1;
                              }},
                    BadRecord{"WindowOfAnotherSize", [](Progress& r) { r.window_size *= 2; }},
                    BadRecord{"MoreLeftThanTheUnit", [](Progress& r) { r.blocks_left = r.total_blocks + ROW; }},
                    BadRecord{"BufferBeyondTheMemory", [](Progress& r) { r.buffer = u64{1} << 40; }},
                    BadRecord{"BufferSmallerThanAWindow", [](Progress& r) { r.buffer_blocks = r.window_size - 1; }}),
    [](const testing::TestParamInfo<BadRecord>& run) { return std::string(run.param.name); });

// The same for the other levels that grow onto more drives: the layout forged is the controller's own.
class ForgedExpansion : public Expansion, public testing::WithParamInterface<fault_tolerance> {};

TEST_P(ForgedExpansion, HasTheLayoutThatTheControllerMakesForTheWiderUnit)
{
    forge_queued_expansion(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Levels, ForgedExpansion, testing::Values(FT_RAID0, FT_RAID4),
                         [](const testing::TestParamInfo<fault_tolerance>& run) {
                             return run.param == FT_RAID0 ? std::string("Raid0") : std::string("Raid4");
                         });

class ExpansionWithoutTheAdapter : public Expansion {
protected:
    ExpansionWithoutTheAdapter() : Expansion(sim::Board::Sata) {}
};

TEST_F(ExpansionWithoutTheAdapter, StaysQueuedAndTheOldLayoutServesTheData)
{
    forge_queued_expansion();
    ASSERT_DONE(machine_.on());
    EXPECT_EQ(state(0), "NEEDS_EXPAND");
    expect_holds(0, *model_);
    exercise(0, *model_, 20);
    ASSERT_DONE(machine_.wait(300s));
    EXPECT_EQ(state(0), "NEEDS_EXPAND");
    expect_holds(0, *model_);
}

// The tools ask what the controller can expand before they queue an expansion.
TEST_F(ExpansionWithoutTheAdapter, AnswersTheExpansionAbilityWithItsFixedReply)
{
    ASSERT_DONE(machine_.on());
    sim::BmicAnswer answer;
    with_tools([&](sim::Management& tools) { answer = tools.bmic_read(0, BMIC_SENSE_EXP_ABILITY, 116); });
    ASSERT_TRUE(answer.ok()) << "command status " << answer.passthru.command_status;
    test::Bytes wanted(116, 0);
    wanted[0x00] = 16;
    wanted[0x28] = 52;
    wanted[0x2A] = 64;
    wanted[0x2C] = 116;
    wanted[0x30] = 52;
    EXPECT_EQ(answer.passthru.data, wanted);
}

} // namespace
