// The story of one seed, played on a machine and judged against the shadow copy.
#include "sim/machine/management.h"
#include "sim/machine/volume_io.h"
#include "tools/qxtorture/accepted.h"
#include "tools/qxtorture/raw_check.h"
#include "tools/qxtorture/shadow.h"
#include "tools/qxtorture/torture.h"
#include "wire/bmic.h"
#include "wire/bmic_surface.h"
#include "wire/cache_adapter.h"
#include "wire/cache_status.h"
#include "wire/mpi.h"
#include "wire/nvram.h"
#include "wire/serial_output.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <numeric>
#include <random>
#include <set>
#include <sstream>

namespace torture {
namespace {

using Bytes = std::vector<u8>;
using namespace std::chrono_literals;

// Every drive keeps this many blocks at its end for the configuration metadata.
constexpr u64 METADATA_BLOCKS = 0x10000;
constexpr u8 UNIT = 0;
constexpr u8 SECOND_UNIT = 1;
// How long the story waits, at most, for the volume to come back to OK once the faults stop.
constexpr auto LONGEST_RECOVERY = 3600s;
constexpr auto RECOVERY_STEP = 5s;
// An operator who pulls a failed drive takes a moment before a new one is in the bay.
constexpr auto OPERATOR_SWAP_TIME = 2s;
// The controller takes a drive that arrives while it runs in no sooner than 15 s after its arrival, and it hears of the
// drives' comings and goings one at a time: a drive pulled meanwhile is still a member to it, and its volume may still
// say OK, until the drive that came before has settled and been brought up.
constexpr auto ARRIVAL_SETTLES_WITHIN = 15s;
constexpr auto BRING_UP_TIME = 10s;

// A cut armed while the volumes are changed.
constexpr const char* CUT_IN_A_SAVE = "cut in a save";

const std::vector<std::string> FAULT_NAMES = {"pull",          "insert",           "unreadable", "hang",
                                              "adapter error", "configuration",    "restart",    "power cut",
                                              "cut in a save", "cut in a rebuild", "operator"};

const std::vector<std::string> CACHE_ADAPTER_FAULT_NAMES = {
    "capacitor",       "corrected ECC",       "ECC lockup", "cut with backup armed",
    "cut at a moment", "cut at a completion", "brown-out",  "cut in a restore",
    "backup saved",    "failed backup",       "flush"};
// Cuts that lost dirty lines while the backup power was not ready, and the blocks that the run stops owing for them.
constexpr const char* UNREADY_CUTS = "cut with backup not ready";
constexpr const char* FORGIVEN_BLOCKS = "forgiven block";
// The firmware looks at its backup power every 25 s, and enables the cache at the first look that finds it charged.
constexpr auto CACHE_ENABLED_WITHIN = 30s;
// The longest stretch of a round in which a cut at a moment is drawn, and of a start, for a cut in a restore.
constexpr u64 ROUND_MICROSECONDS = 20'000;
constexpr u64 START_MILLISECONDS = 120'000;

const std::vector<std::string> SAS_ADAPTER_FAULT_NAMES = {"sense key", "IOC fault", "refused request"};

// The firmware stops listening to the adapter's error interrupts after this many in one boot, and an uncorrectable ECC
// error that comes later goes unheard: the run draws one only while fewer have come.
constexpr u32 ERROR_INTERRUPTS_HEARD = 20;
// What the controller prints, before it locks up, for an uncorrectable ECC error.
constexpr const char* UNCORRECTABLE_ECC_LINE = "Uncorrectable ECC Error";
// The lockup code that the controller records for it in its local NVRAM.
constexpr u8 UNCORRECTABLE_ECC_LOCKUP = 17;
// How long the firmware may take to lock up once its adapter raised an uncorrectable error: it writes its record of
// the lockup into local NVRAM first, byte by byte on the I2C bus, which takes seconds.
constexpr auto LOCKED_UP_WITHIN = 30s;

using Capacitor = sim::CacheModule::Capacitor;
using EccError = sim::CacheAdapter::EccError;

const char* capacitor_name(Capacitor state)
{
    switch (state) {
    case Capacitor::Charged:
        return "charged";
    case Capacitor::Charging:
        return "charging";
    case Capacitor::Pulled:
        return "pulled";
    }
    return "?";
}

struct Level {
    const char* name;
    fault_tolerance code;
    data_distribution distribution;
    std::vector<u32> member_counts;
};

const std::vector<Level> LEVELS = {
    {"0", FT_RAID0, DIST_STRIPED, {2, 3, 4}}, {"0-D", FT_RAID0, DIST_DIRECT, {1}},
    {"1", FT_RAID1, DIST_STRIPED, {2}},       {"1-D", FT_RAID1, DIST_DIRECT, {2}},
    {"1+0", FT_RAID1, DIST_STRIPED, {4, 6}},  {"1x3", FT_N_WAY_MIRROR, DIST_STRIPED, {3}},
    {"4", FT_RAID4, DIST_STRIPED, {3, 4, 5}}, {"5", FT_RAID5, DIST_STRIPED, {3, 4, 5}},
    {"5+1", FT_RAID51, DIST_STRIPED, {6}},
};

struct Failed {
    std::string what;
};

struct Command {
    sim::BlockCommand block;
    u64 version = 0; // of a write
    Bytes data;
    std::optional<sim::BlockFailure> failure;
    bool finished = false;
};

class Story {
public:
    Story(u64 seed, const Options& options, SeedReport& report)
        : seed_(seed), options_(options), report_(report), draw_(seed * 0x2545F4914F6CDD1Dull + 1),
          adapter_draw_(seed * 0xD1B54A32D192ED03ull + 3), sas_draw_(seed * 0x94D049BB133111EBull + 5),
          machine_(sim::MachineOptions{.board = report.board, .backend = options.backend, .seed = seed})
    {
    }

    void play()
    {
        try {
            play_story();
        } catch (Failed& failed) {
            failed.what += "\n" + log_tail();
            throw;
        }
    }

private:
    // The last lines of a text that are not empty.
    static std::string tail(const std::string& text, size_t lines)
    {
        std::vector<std::string> kept;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            kept.push_back(line);
            if (kept.size() > lines)
                kept.erase(kept.begin());
        }
        std::string out;
        for (const std::string& line : kept)
            out += "    " + line + "\n";
        return out;
    }
    std::string log_tail()
    {
        const size_t lines = options_.whole_logs ? SIZE_MAX - 1 : 30;
        return "the end of the kernel log:\n" + tail(machine_.log(), lines) + "the end of the controller's console:\n" +
               tail(machine_.serial_output(), lines);
    }

    void play_story()
    {
        set_up();
        wait_for_redundancy();
        if (level_->code == FT_RAID51 && !all_parity_made_ && options_.kinds.pulls && chance(30))
            copy_lost_before_the_scan();
        const u32 rounds = 12 + pick(20);
        for (u32 round = 0; round < rounds; round++) {
            if (chance(35))
                event();
            if (cache_adapter_played())
                adapter_event();
            if (sas_adapter_played())
                sas_event();
            io_round();
        }
        recover();
    }

    // ---- Drawing ----

    u64 pick(u64 below) { return below == 0 ? 0 : draw_() % below; }
    bool chance(u32 percent) { return pick(100) < percent; }
    // The cache adapter's events come from a stream of their own, so that the rest of the story is drawn as on the
    // plain board.
    u64 adapter_pick(u64 below) { return below == 0 ? 0 : adapter_draw_() % below; }
    bool adapter_chance(u32 percent) { return adapter_pick(100) < percent; }
    // So do the SAS adapter's and its drives'.
    u64 sas_pick(u64 below) { return below == 0 ? 0 : sas_draw_() % below; }
    bool sas_chance(u32 percent) { return sas_pick(100) < percent; }

    void note(const std::string& line)
    {
        std::ostringstream text;
        text << std::setw(9) << std::fixed << std::setprecision(3)
             << std::chrono::duration<double>(machine_.now()).count() << "s  " << line;
        report_.story.push_back(text.str());
    }
    void count(const std::string& kind) { report_.faults[kind]++; }
    [[noreturn]] void fail(const std::string& what) { throw Failed{what}; }

    // ---- Running the machine ----

    // False when the power went; any other end but Done is a failure.
    bool run(const std::function<void()>& work, sim::Duration limit = sim::Scheduler::DEFAULT_LIMIT)
    {
        return judge(machine_.run(work, limit), "a run");
    }
    bool judge(const sim::Outcome& outcome, const std::string& what)
    {
        if (outcome.kind == sim::Outcome::Done)
            return true;
        if (outcome.kind == sim::Outcome::PowerLost)
            return false;
        fail(what + " ended: " + outcome.reason + "\n" + outcome.report);
    }
    void with_tools(const std::function<void(sim::Management&)>& work)
    {
        if (!run([&] {
                sim::Management tools(machine_.kernel());
                work(tools);
            }))
            fail("the power went where no cut was armed");
    }

    std::optional<unit_status_reply> unit_status(u8 unit)
    {
        std::optional<unit_status_reply> status;
        with_tools([&](sim::Management& tools) { status = tools.sense_unit_status(unit); });
        return status;
    }
    u8 state()
    {
        const std::optional<unit_status_reply> status = unit_status(UNIT);
        if (!status)
            fail("the controller does not answer SENSE_UNIT_STATUS");
        return status->unit_status;
    }
    void rescan()
    {
        if (!run([&] { machine_.kernel().scsi().host()->scan(); }))
            fail("the power went where no cut was armed");
    }

    // ---- The machine and the volume ----

    void set_up()
    {
        level_ = &LEVELS[pick(LEVELS.size())];
        const std::vector<u32>& counts = level_->member_counts;
        const u32 members = counts[pick(counts.size())];
        const u32 free_bays = machine_.bay_count() - members;
        const bool spares_serve = options_.kinds.rebuild && level_->code != FT_RAID0;
        const u32 spares = !spares_serve ? 0 : static_cast<u32>(pick(std::min<u32>(free_bays, 2) + 1));
        const u32 strip = level_->distribution == DIST_DIRECT ? 0 : 16u << pick(4);
        data_blocks_ = 2048 + 1024 * pick(5);

        // Behind the SAS adapter, a story's drives are SAS drives or SATA drives: a volume takes one kind.
        if (sas_adapter_played() && sas_chance(50))
            interface_ = sim::DiskInterface::Sas;
        std::vector<u32> bays(machine_.bay_count());
        std::iota(bays.begin(), bays.end(), 0u);
        std::shuffle(bays.begin(), bays.end(), draw_);
        for (u32 at = 0; at < members + spares; at++) {
            const u32 bay = bays[at];
            new_drive(bay);
            (at < members ? spec_.members : spec_.spares).push_back(static_cast<u8>(bay));
        }
        spec_.unit = UNIT;
        spec_.level = level_->code;
        spec_.distribution = level_->distribution;
        spec_.strip = static_cast<u16>(strip);
        // Room is left on the drives for a second volume, now and then.
        spec_.blocks = 0;
        reserve_room_ = chance(50);

        std::string text = "level " + std::string(level_->name) + " on bays";
        for (u8 bay : spec_.members)
            text += " " + std::to_string(bay);
        text += ", spares";
        for (u8 bay : spec_.spares)
            text += " " + std::to_string(bay);
        note(text + ", strip " + std::to_string(strip) + ", " + std::to_string(data_blocks_) + " blocks a drive" +
             (interface_ == sim::DiskInterface::Sas ? ", SAS drives" : ""));

        if (cache_adapter_played() && adapter_chance(30))
            set_capacitor(adapter_chance(50) ? Capacitor::Charging : Capacitor::Pulled);
        if (!judge(machine_.on(), "the first start"))
            fail("the power went where no cut was armed");
        powered_up();
        if (reserve_room_) {
            // Half of each member, so that a second volume finds room beside it.
            const u64 grain = strip == 0 ? 128 : strip;
            spec_.blocks = data_blocks_ / 2 / grain * grain * data_drives(members);
        }
        sim::BmicAnswer made;
        with_tools([&](sim::Management& tools) { made = tools.create(spec_); });
        if (!made.ok())
            fail("the controller refuses the volume: command status " + std::to_string(made.passthru.command_status) +
                 "\n" + machine_.serial_output());
        rescan();
        const config_buffer got = config(UNIT);
        blocks_ = got.blocks_u64;
        note("the volume has " + std::to_string(blocks_) + " blocks");
        shadow_.emplace(blocks_);
        layout_ = raw_layout(got, [&](u32 drive) { return machine_.disk_in(drive); });
        members_ = spec_.members;
        all_parity_made_ = !options_.kinds.old_contents;
        for (u8 bay : members_)
            missed_[machine_.disk_in(bay)->name()] = Missed();
        // Most stories on the board with the cache adapter run the volume with the cache: it takes the volumes
        // configured at a start, once the capacitor is charged.
        if (cache_adapter_played() && adapter_chance(80)) {
            cache_on_ = true;
            note("restart, so that the cache takes the volume");
            shut_down();
            start();
        }
    }

    u32 data_drives(u32 members) const
    {
        if (level_->distribution == DIST_DIRECT)
            return 1;
        switch (level_->code) {
        case FT_RAID1:
            return members / 2;
        case FT_N_WAY_MIRROR:
            return members / 3;
        case FT_RAID4:
        case FT_RAID5:
            return members - 1;
        case FT_RAID51:
            return members / 2 - 1;
        default:
            return members;
        }
    }

    config_buffer config(u8 unit)
    {
        std::optional<config_buffer> got;
        with_tools([&](sim::Management& tools) { got = tools.sense_config(unit); });
        if (!got)
            fail("the controller does not answer SENSE_CONFIG");
        return *got;
    }

    // A drive of its own name in the bay, with what an earlier life left on it.
    sim::Disk& new_drive(u32 bay)
    {
        const std::string name = "d" + std::to_string(drives_made_++);
        sim::Disk& disk =
            machine_.insert(bay, name, {.blocks = data_blocks_ + METADATA_BLOCKS, .interface = interface_});
        missed_[name] = Missed::everything();
        arrived(name);
        sim::KernelLock lock;
        disk.latency = std::chrono::microseconds(20 + pick(2000));
        // Old contents on some of the drive's pieces, drawn apart from the story, which is the same without them.
        if (!options_.kinds.old_contents)
            return disk;
        std::mt19937_64 contents(seed_ * 977 + drives_made_);
        for (u64 block = 0; block < data_blocks_; block += 64) {
            if (contents() % 100 >= 40)
                continue;
            const std::span<u8> bytes = disk.raw(block, std::min<u64>(64, data_blocks_ - block));
            for (size_t at = 0; at < bytes.size(); at += sizeof(u64)) {
                const u64 word = contents();
                std::memcpy(bytes.data() + at, &word, sizeof(word));
            }
        }
        return disk;
    }

    // ---- Redundancy, by positions in the drive list ----

    bool survives(const std::set<u32>& lost) const
    {
        if (lost.empty())
            return true;
        const u32 members = static_cast<u32>(members_.size());
        switch (level_->code) {
        case FT_RAID0:
            return false;
        case FT_RAID4:
        case FT_RAID5:
            return lost.size() <= 1;
        case FT_RAID1:
        case FT_N_WAY_MIRROR: {
            const u32 copies = level_->code == FT_RAID1 ? 2 : 3;
            const u32 drives = members / copies;
            for (u32 position = 0; position < drives; position++) {
                u32 gone = 0;
                for (u32 copy = 0; copy < copies; copy++)
                    gone += lost.contains(position + copy * drives) ? 1 : 0;
                if (gone == copies)
                    return false;
            }
            return true;
        }
        case FT_RAID51: {
            const u32 drives = members / 2;
            u32 whole_pairs = 0;
            for (u32 position = 0; position < drives; position++)
                whole_pairs += lost.contains(position) && lost.contains(position + drives) ? 1 : 0;
            return whole_pairs <= 1;
        }
        default:
            return false;
        }
    }
    bool redundant() const { return survives(at_risk_) && !unrepaired_media_errors_; }
    bool parity_level() const { return has_parity(level_->code); }

    // A member may be lost. Rows that a cut left with parity out of step can no longer give back the blocks of the
    // lost member: anything may be read there until the block is written again (the write hole).
    void put_at_risk(u32 position)
    {
        at_risk_.insert(position);
        forget_write_hole();
    }
    void forget_write_hole()
    {
        if (!parity_level() || at_risk_.empty())
            return;
        forget_suspect_rows();
        if (whole_pair_at_risk())
            apart_rows_.insert(suspect_.begin(), suspect_.end());
    }
    void forget_suspect_rows()
    {
        for (u64 row : suspect_) {
            for (u64 block = row * row_blocks(); block < std::min(blocks_, (row + 1) * row_blocks()); block++)
                forget(block);
        }
    }
    // RAID 5+1: both drives of a mirrored pair may be lost, so that its blocks are regenerated from the others.
    bool whole_pair_at_risk() const
    {
        if (level_->code != FT_RAID51)
            return false;
        const u32 drives = static_cast<u32>(members_.size()) / 2;
        for (u32 position = 0; position < drives; position++) {
            if (at_risk_.contains(position) && at_risk_.contains(position + drives))
                return true;
        }
        return false;
    }
    // On RAID 5+1 a cut may also leave the two copies of a block apart, and the parity of its row agrees with one of
    // them: with a whole pair lost, any block of the row may be regenerated wrong, also one written since, until the
    // row is written whole (a limit of docs/guarantees.md).
    bool regenerated_from_apart_copies(u64 block) const { return apart_rows_.contains(row_of(block)); }
    // A write of a whole row puts the row back in step. A write into part of a row that a cut left out of step keeps
    // it so, as it renews the parity from the parity it finds.
    void written_whole_rows(u64 block, u64 blocks)
    {
        const u64 per_row = row_blocks();
        for (u64 row = (block + per_row - 1) / per_row; (row + 1) * per_row <= block + blocks; row++) {
            suspect_.erase(row);
            apart_rows_.erase(row);
        }
    }
    bool survives_one_more(u32 position) const
    {
        std::set<u32> more = at_risk_;
        more.insert(position);
        return survives(more);
    }

    // A member position to harm: mostly one the volume can lose, now and then one too many.
    std::optional<u32> victim()
    {
        std::vector<u32> candidates;
        for (u32 position = 0; position < members_.size(); position++) {
            if (machine_.disk_in(members_[position]) && !at_risk_.contains(position))
                candidates.push_back(position);
        }
        std::ranges::shuffle(candidates, draw_);
        for (u32 position : candidates) {
            if (survives_one_more(position) || (chance(8) && options_.kinds.beyond_redundancy))
                return position;
        }
        return std::nullopt;
    }

    // ---- Events ----

    void event()
    {
        const Kinds& kinds = options_.kinds;
        switch (pick(9)) {
        case 0:
            if (kinds.pulls)
                return pull();
            break;
        case 1:
            if (kinds.insertions)
                return insert();
            break;
        case 2:
            if (kinds.unreadable_blocks)
                return spoil();
            break;
        case 3:
            if (kinds.hung_commands)
                return hang();
            break;
        case 4:
            if (kinds.adapter_errors)
                return adapter_error();
            break;
        case 5:
            if (kinds.configuration_changes)
                return change_configuration();
            break;
        case 6:
            if (kinds.restarts)
                return restart();
            break;
        case 7:
        case 8:
            if (kinds.power_cuts && kinds.rebuild && state() == VOLUME_REBUILDING)
                return cut_in_rebuild();
            if (kinds.power_cuts)
                return arm_cut();
            break;
        }
    }

    void pull()
    {
        if (const std::optional<u32> position = victim())
            pull_member(*position);
    }

    void arrived(const std::string& name)
    {
        in_bay_since_[name] = machine_.now();
        if (machine_.is_on())
            last_arrival_while_on_ = machine_.now();
    }
    // A pull within the settling time of an arrival waits until that drive has been brought up.
    void pulled_now()
    {
        const sim::Time brought_up = last_arrival_while_on_ + ARRIVAL_SETTLES_WITHIN + BRING_UP_TIME;
        if (last_arrival_while_on_ != sim::Time{} && machine_.now() < brought_up)
            pulls_heard_by_ = std::max(pulls_heard_by_, brought_up);
    }

    void pull_member(u32 position)
    {
        const u8 bay = members_[position];
        note("pull bay " + std::to_string(bay) + " (member " + std::to_string(position) + ")");
        pulled_names_[bay] = machine_.pull(bay).name();
        pulled_now();
        put_at_risk(position);
        pulled_.insert(bay);
        count("pull");
        if (!options_.kinds.early_cuts && !judge(machine_.wait(5s), "a wait"))
            fail("the power went where no cut was armed");
    }

    // Without rebuild a drive put in a member's bay is the one that was pulled from it; with it, a new one as often.
    void insert()
    {
        if (pulled_.empty())
            return;
        const u8 bay = *std::next(pulled_.begin(), static_cast<long>(pick(pulled_.size())));
        if (options_.kinds.rebuild && chance(50)) {
            const sim::Disk& disk = new_drive(bay);
            note("insert drive " + disk.name() + " in bay " + std::to_string(bay));
        } else {
            const std::string name = pulled_names_.at(bay);
            machine_.insert(bay, name);
            arrived(name);
            note("put drive " + name + " back in bay " + std::to_string(bay));
        }
        pulled_.erase(bay);
        count("insert");
    }

    void spoil()
    {
        const std::optional<u32> position = victim();
        if (!position)
            return;
        sim::Disk* disk = machine_.disk_in(members_[*position]);
        const u64 block = layout_.offset + pick(layout_.blocks_per_drive);
        const u64 blocks = 1 + pick(8);
        note("make " + std::to_string(blocks) + " blocks from " + std::to_string(block) + " of drive " + disk->name() +
             " unreadable");
        sim::KernelLock lock;
        disk->spoil(block, std::min(blocks, layout_.offset + layout_.blocks_per_drive - block));
        put_at_risk(*position);
        unrepaired_media_errors_ = !options_.kinds.repair;
        count("unreadable");
    }

    void hang()
    {
        const std::optional<u32> position = victim();
        if (!position)
            return;
        sim::Disk* disk = machine_.disk_in(members_[*position]);
        note("drive " + disk->name() + " hangs");
        sim::KernelLock lock;
        disk->hung = true;
        put_at_risk(*position);
        count("hang");
    }

    void adapter_error()
    {
        const u32 position = static_cast<u32>(pick(members_.size()));
        sim::Disk* disk = machine_.disk_in(members_[position]);
        if (!disk)
            return;
        // The link and the adapter's own errors pass; a drive's own fault may cost the member.
        static constexpr std::array<std::pair<sim::DiskFault, const char*>, 5> FAULTS = {{
            {sim::DiskFault::Aborted, "an aborted command"},
            {sim::DiskFault::LinkCorruption, "a corrupted link transfer"},
            {sim::DiskFault::DeviceFault, "a device fault"},
            {sim::DiskFault::MediumError, "a medium error"},
            {sim::DiskFault::NotFound, "a block not found"},
        }};
        const bool passes = chance(60);
        if (!passes && !at_risk_.contains(position) && !survives_one_more(position) &&
            !(chance(8) && options_.kinds.beyond_redundancy))
            return;
        const auto& [fault, name] = FAULTS[passes ? pick(2) : 2 + pick(3)];
        const u32 times = passes ? 1 : 1 + static_cast<u32>(pick(3));
        note("drive " + disk->name() + " meets " + name + (times > 1 ? " " + std::to_string(times) + " times" : ""));
        sim::KernelLock lock;
        disk->fail_next(fault, times);
        if (!passes)
            put_at_risk(position);
        if (fault == sim::DiskFault::MediumError || fault == sim::DiskFault::NotFound)
            unrepaired_media_errors_ = !options_.kinds.repair;
        count("adapter error");
    }

    void change_configuration()
    {
        if (!reserve_room_)
            return;
        // Without the drives that carry it at the start, the controller has no configuration until it starts again
        // with them: a drive put back in the meantime brings none in.
        if (no_configuration_) {
            note("the controller has no configuration to change");
            return;
        }
        const bool cut = options_.kinds.power_cuts && chance(25);
        if (second_unit_) {
            note("delete the second volume");
            if (cut)
                arm_cut_within(8, CUT_IN_A_SAVE);
            sample_power_state();
            bool deleted = false;
            if (!run([&] { deleted = sim::Management(machine_.kernel()).remove(SECOND_UNIT).ok(); }))
                return power_back_from_save();
            if (!deleted)
                fail("the controller refuses to delete the second volume\n" + machine_.serial_output());
            second_unit_ = false;
        } else {
            sim::VolumeSpec second = spec_;
            second.unit = SECOND_UNIT;
            second.spares.clear();
            second.blocks = 0;
            second.offset.reset();
            second.signature = 0;
            note("add a second volume on the same drives");
            if (cut)
                arm_cut_within(8, CUT_IN_A_SAVE);
            sample_power_state();
            bool made = false;
            if (!run([&] { made = sim::Management(machine_.kernel()).create(second).ok(); }))
                return power_back_from_save();
            if (!made) {
                note("the controller refuses it");
                disarm();
                return;
            }
            second_unit_ = true;
        }
        disarm();
        count("configuration");
        rescan();
    }

    // A cut in the middle of a configuration command leaves the old configuration or the new one. The drives that hold
    // it are the members and the spares that stand in for one: an idle spare's copies are cleared at every save. With
    // none of them answering, there is no configuration to load until the operator brings them back.
    void power_back_from_save()
    {
        power_back();
        if (state() == VOLUME_UNUSED && !a_holder_of_the_configuration_answers()) {
            note("no drive that holds the configuration answers");
            bring_members_back();
        }
        const std::optional<unit_status_reply> second = unit_status(SECOND_UNIT);
        second_unit_ = second && second->unit_status != VOLUME_UNUSED;
        note(second_unit_ ? "the second volume is there" : "there is no second volume");
        if (config(UNIT).blocks_u64 != blocks_)
            fail("the first volume changed its size over a cut in a save");
    }

    void restart()
    {
        note("restart");
        count("restart");
        shut_down();
        start();
    }

    void arm_cut() { arm_cut_within(64, "power cut"); }

    // The rebuild goes on by itself while nothing else happens, and the power goes in the middle of it.
    void cut_in_rebuild()
    {
        arm_cut_within(256, "cut in a rebuild");
        sample_power_state();
        if (judge(machine_.wait(10s), "a wait during a rebuild")) {
            note("the rebuild wrote less than that");
            return disarm();
        }
        power_back();
    }
    void arm_cut_within(u64 writes, const std::string& kind)
    {
        const u64 at = 1 + pick(writes);
        note("cut the power at the " + std::to_string(at) + "th drive write from now");
        machine_.cut_during_write(at);
        cut_kind_ = kind;
    }
    void disarm()
    {
        machine_.cut_during_write(0);
        if (write_back_possible())
            machine_.cut_after({});
        cut_kind_.clear();
    }

    void start(bool after_cut = false)
    {
        for (u32 cut_in_start = 0;; cut_in_start++) {
            const bool armed = cut_in_start < 2 && arm_cut_in_restore();
            const bool on = judge(machine_.on(), "the start");
            machine_.cut_after({});
            machine_.cut_during_write(0);
            if (on)
                break;
            if (!armed)
                fail("the power went where no cut was armed");
            note("the power is lost during the start");
            count("cut in a restore");
            after_power_loss();
            cut_in_a_save_ = true; // the start may have been saving the configuration
            cuts_in_a_row_++;
            after_cut = true;
        }
        powered_up();
        rescan();
        const std::optional<unit_status_reply> status = unit_status(UNIT);
        if (!status)
            fail("the controller does not answer SENSE_UNIT_STATUS");
        note("the volume is " + sim::volume_state_name(status->unit_status));
        no_configuration_ = status->unit_status == VOLUME_UNUSED;
        if (!after_cut)
            cuts_in_a_row_ = 0;
        else if (a_member_may_be_rebuilt_after_the_cut())
            follow_members_taken_for_rebuild(*status);
        operate(true, after_cut);
    }

    // The power went during a run: what was in flight is unsettled, and the machine starts again.
    void power_back()
    {
        note("the power is lost");
        count(cut_kind_.empty() ? "power cut" : cut_kind_);
        if (backup_armed_)
            count("cut with backup armed");
        after_power_loss();
        cut_in_a_save_ = cut_kind_ == CUT_IN_A_SAVE;
        cut_kind_.clear();
        cuts_in_a_row_++;
        start(true);
    }

    // One cut leaves a member at most the interrupted save behind, and such a member keeps its place unless the save
    // was changing the volumes: only then, or after cuts in a row, may the controller rightly take it for rebuild.
    bool a_member_may_be_rebuilt_after_the_cut() const { return cut_in_a_save_ || cuts_in_a_row_ >= 2; }

    // A member that missed more than the last save, because cuts came during two saves in a row, is no longer trusted
    // and is rebuilt from the others (docs/guarantees.md): until it is, the volume has lost that member too.
    void follow_members_taken_for_rebuild(const unit_status_reply& status)
    {
        for (u32 place = 0; place < members_.size(); place++) {
            const u8 bay = serving_bay(place, status);
            if (at_risk_.contains(place) || !in_map(status.extended.rebuilding_drive_map, bay))
                continue;
            note("the controller rebuilds member " + std::to_string(place) + " in bay " + std::to_string(bay));
            put_at_risk(place);
        }
    }

    // ---- What an operator does where the controller waits for one ----

    void operate(bool after_start = false, bool after_cut = false)
    {
        if (!options_.kinds.operator_commands)
            return put_back_loose_drives();
        const std::optional<unit_status_reply> status = unit_status(UNIT);
        if (!status)
            return;
        last_status_ = status;
        follow_drives(*status);
        if (after_start)
            take_unwitnessed_members(*status);
        auto send = [&](const char* name, const std::function<sim::BmicAnswer(sim::Management&)>& command) {
            note(std::string("operator sends ") + name);
            count("operator");
            bool taken = false;
            with_tools([&](sim::Management& tools) { taken = command(tools).ok(); });
            if (!taken)
                note(std::string("the controller refuses ") + name);
            return taken;
        };
        // The controller holds every volume back when a member that should be there is not, and when a drive that
        // it does not know stands where it had a good member while others are failed. After a cut the latter is what
        // the copies on the drives say when the power went before the controller saved a change of its members, such
        // as a pull, or in the save that sent a spare back to waiting, after its copies were cleared and before the
        // members had the new ones. The operator, who knows that no cable came loose and that no good drive went out
        // by mistake, says to go on with the drives as they are. An orderly shutdown saves what it owes first: then
        // the controller has no cause to doubt a drive, and the run does not speak for it.
        const bool unknown_drive = after_cut && status->unit_status == VOLUME_WRONG_REPLACE;
        const bool bypassed =
            (status->unit_status == VOLUME_LOOSE_CABLE || unknown_drive) &&
            send("BYPASS_UNIT_STATE", [](sim::Management& tools) { return tools.bypass_unit_state(UNIT); });
        // BYPASS_UNIT_STATE may have changed which drives the controller asks about. The drive that it did not know
        // is rebuilt from the others now, and so may be another that it had taken for a good member.
        const std::optional<unit_status_reply> now =
            bypassed && (unknown_drive || status->media_exchange_needed) ? unit_status(UNIT) : status;
        if (bypassed && unknown_drive && now)
            follow_members_taken_for_rebuild(*now);
        if (status->media_exchange_needed) {
            const std::optional<unit_status_reply>& asked = now;
            if (send("ACCEPT_MEDIA", [](sim::Management& tools) { return tools.accept_media(UNIT); }) && asked)
                accept_as_they_stand(*asked);
        }
        if (status->unit_status == VOLUME_NEEDS_REBUILD)
            send("START_REBUILD", [](sim::Management& tools) { return tools.start_rebuild(); });
    }

    // ---- What each drive holds ----

    // The bay of the drive that serves a place of the drive list: a spare standing in for the member, else the member.
    u8 serving_bay(u32 place, const unit_status_reply& status) const
    {
        const u8 member = members_[place];
        for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
            if (drive != member && (status.extended.spare_in_use_map & (u32{1} << drive)) != 0 &&
                status.extended.replaced_member[drive] == member)
                return static_cast<u8>(drive);
        }
        return member;
    }
    static bool in_map(u32 map, u8 bay) { return (map & (u32{1} << bay)) != 0; }

    // Which drives took the writes of the last round, as far as the run can tell: one that is away, that serves no
    // place, that the controller failed or that it is still rebuilding may have missed them. Once the volume is OK,
    // every drive that serves it holds its data.
    void follow_drives(const unit_status_reply& status)
    {
        const u32 failed = status.extended.failed_drive_map;
        const u32 rebuilding = status.extended.rebuilding_drive_map;
        std::set<std::string> taking;
        for (u32 place = 0; place < members_.size(); place++) {
            const u8 bay = serving_bay(place, status);
            const sim::Disk* disk = machine_.disk_in(bay);
            if (disk != nullptr && !in_map(failed, bay) && !in_map(rebuilding, bay))
                taking.insert(disk->name());
        }
        for (auto& [name, missed] : missed_) {
            if (taking.contains(name))
                continue;
            if (!last_writes_.empty() && !missed.fell_behind())
                missing_since_.try_emplace(name, followed_at_);
            for (u64 block : last_writes_)
                missed.add(block);
            // What the cache still holds may reach the drives only once this one is gone.
            for (const auto& [block, before] : undrained_)
                missed.add(block);
            if (last_round_acknowledged_) {
                missed_acknowledged_.insert(name);
                note_witnesses(name, taking);
            }
        }
        last_writes_.clear();
        last_round_acknowledged_ = false;
        followed_at_ = machine_.now();
        if (status.unit_status != VOLUME_OK)
            return;
        for (u32 place = 0; place < members_.size(); place++) {
            const u8 bay = serving_bay(place, status);
            if (const sim::Disk* disk = machine_.disk_in(bay); disk != nullptr && !in_map(failed, bay)) {
                missed_[disk->name()] = Missed();
                missing_since_.erase(disk->name());
                missed_acknowledged_.erase(disk->name());
                witnesses_.erase(disk->name());
            }
        }
    }

    // The members that took, all through the last round, the acknowledged writes that this drive missed. The
    // controller had them carry the news before it answered those writes, and they keep it wherever they go next.
    void note_witnesses(const std::string& name, const std::set<std::string>& taking)
    {
        for (const std::string& other : taking) {
            const auto in_bay = in_bay_since_.find(other);
            if (in_bay != in_bay_since_.end() && in_bay->second <= followed_at_)
                witnesses_[name].insert(other);
        }
    }

    // A member that missed writes while it was away or failed carries the configuration it had then, which counts it
    // as current. Only a drive that stayed through that time can tell the controller otherwise at a start: a member or
    // a spare that took the saves made since. With no such drive at hand (the others are gone too, and there is no
    // spare), the controller cannot know, and serves the member as it stands (a limit of docs/guarantees.md).
    void take_unwitnessed_members(const unit_status_reply& status)
    {
        if (status.unit_status == VOLUME_UNUSED || status.unit_status == VOLUME_FAILED)
            return;
        const unit_status_extension& maps = status.extended;
        std::vector<PlaceAtAccept> places(members_.size());
        std::vector<std::string> taken;
        for (u32 place = 0; place < members_.size(); place++) {
            const u8 bay = serving_bay(place, status);
            const sim::Disk* disk = machine_.disk_in(bay);
            if (disk == nullptr || disk->hung)
                continue;
            const auto missed = missed_.find(disk->name());
            const bool current = !in_map(maps.failed_drive_map, bay) && !in_map(maps.rebuilding_drive_map, bay);
            places[place] = {.missed = missed == missed_.end() ? nullptr : &missed->second, .serves = current};
            if (current && missed != missed_.end() && missed->second.fell_behind() &&
                missed_acknowledged_.contains(disk->name()) && !witnessed(disk->name())) {
                places[place].accepted = true;
                taken.push_back(disk->name());
            }
        }
        if (taken.empty())
            return;
        const AcceptedLoss loss = lost_to_accepted_drives(layout_, places, parity_made());
        for (u64 block : loss.lost)
            forget(block);
        suspect_.insert(loss.parity_out_of_step.begin(), loss.parity_out_of_step.end());
        // What it lacks is lost now: from here on it takes the writes as any member does.
        for (const std::string& name : taken) {
            note("no drive at hand stayed while " + name + " was behind: it is taken as it stands");
            missed_[name] = Missed();
            missing_since_.erase(name);
            missed_acknowledged_.erase(name);
            witnesses_.erase(name);
        }
    }

    // Whether a drive of the volume other than this one is at hand that has been in its bay since the drive fell
    // behind, or one, in any bay, that took writes that this drive missed.
    bool witnessed(const std::string& name) const
    {
        const auto since = missing_since_.find(name);
        if (since == missing_since_.end())
            return true;
        if (const auto took = witnesses_.find(name); took != witnesses_.end()) {
            for (u32 bay = 0; bay < machine_.bay_count(); bay++) {
                const sim::Disk* disk = machine_.disk_in(bay);
                if (disk != nullptr && !disk->hung && took->second.contains(disk->name()))
                    return true;
            }
        }
        std::set<u8> bays(members_.begin(), members_.end());
        bays.insert(spec_.spares.begin(), spec_.spares.end());
        for (u8 bay : bays) {
            const sim::Disk* disk = machine_.disk_in(bay);
            if (disk == nullptr || disk->hung || disk->name() == name)
                continue;
            const auto in_bay = in_bay_since_.find(disk->name());
            if (in_bay != in_bay_since_.end() && in_bay->second <= since->second)
                return true;
        }
        return false;
    }

    // The operator has accepted the drives that the controller asked about, as they stand: the blocks that depend on
    // one that lacks them may hold anything now (a limit of docs/guarantees.md).
    void accept_as_they_stand(const unit_status_reply& status)
    {
        const unit_status_extension& maps = status.extended;
        std::vector<PlaceAtAccept> places(members_.size());
        for (u32 place = 0; place < members_.size(); place++) {
            const u8 bay = serving_bay(place, status);
            const sim::Disk* disk = machine_.disk_in(bay);
            if (disk == nullptr)
                continue;
            const auto missed = missed_.find(disk->name());
            places[place] = {.missed = missed == missed_.end() ? nullptr : &missed->second,
                             .serves =
                                 !in_map(maps.failed_drive_map, bay) &&
                                 (!in_map(maps.rebuilding_drive_map, bay) || in_map(maps.media_exchange_map, bay)),
                             .accepted = in_map(maps.media_exchange_map, bay)};
            if (places[place].accepted) {
                missed_acknowledged_.erase(disk->name());
                witnesses_.erase(disk->name());
            }
        }
        const AcceptedLoss loss = lost_to_accepted_drives(layout_, places, parity_made());
        for (u64 block : loss.lost)
            forget(block);
        suspect_.insert(loss.parity_out_of_step.begin(), loss.parity_out_of_step.end());
        if (!loss.lost.empty())
            note("the accepted drives lack what the volume had on " + std::to_string(loss.lost.size()) + " blocks");
    }

    // Whether the parity of a row fits its data on the drives, as far as the run can tell. Drives without old contents
    // start in step; old contents are put in step by the first scan, or row by row by a write that every member took,
    // as writes before the scan make the parity from the row's data. A write while a member may be gone makes it from
    // what the others hold, which need not fit the absent member's own blocks. The run does not follow the scan, so
    // unless it waited for it, a row that no such write reached is taken as never made.
    std::function<bool(u64 row)> parity_made() const
    {
        if (all_parity_made_)
            return {};
        return [this](u64 row) { return rows_made_.contains(row); };
    }

    // As far as the run last heard: with no word from the controller, every drive may hold it.
    bool a_holder_of_the_configuration_answers()
    {
        if (!last_status_)
            return true;
        for (u8 bay = 0; bay < machine_.bay_count(); bay++) {
            const bool holds = std::ranges::find(members_, bay) != members_.end() ||
                               in_map(last_status_->extended.spare_in_use_map, bay);
            const sim::Disk* disk = machine_.disk_in(bay);
            if (holds && disk != nullptr && !disk->hung)
                return true;
        }
        return false;
    }

    // A healthy member that was absent at the start keeps every volume off line (a limit that docs/guarantees.md
    // states). Without BYPASS_UNIT_STATE the operator puts the drive back and starts again.
    void put_back_loose_drives()
    {
        if (state() != VOLUME_LOOSE_CABLE)
            return;
        if (pulled_.empty() && std::ranges::none_of(members_, [&](u8 bay) {
                const sim::Disk* disk = machine_.disk_in(bay);
                return disk != nullptr && disk->hung;
            }))
            fail("the volume waits for a drive that is not missing");
        bring_members_back();
    }

    // The operator puts every pulled drive back and power-cycles the members that hang, and starts again.
    void bring_members_back()
    {
        // A drive that hangs does not answer at the start either; a power cycle of its own wakes it.
        for (u8 bay : members_) {
            sim::Disk* disk = machine_.disk_in(bay);
            if (disk == nullptr || !disk->hung)
                continue;
            sim::KernelLock lock;
            disk->hung = false;
            note("operator power-cycles drive " + disk->name());
        }
        for (u8 bay : std::set<u8>(pulled_)) {
            machine_.insert(bay, pulled_names_.at(bay));
            arrived(pulled_names_.at(bay));
            note("operator puts drive " + pulled_names_.at(bay) + " back in bay " + std::to_string(bay));
        }
        pulled_.clear();
        count("operator");
        restart();
    }

    // ---- I/O ----

    void io_round()
    {
        const u32 depth = 1 + static_cast<u32>(pick(32));
        const u32 total = 1 + static_cast<u32>(pick(48));
        // Now and then all of it in a small stretch, so that commands meet.
        const u64 hot = chance(30) ? std::min<u64>(blocks_, 64 + pick(256)) : blocks_;
        const u64 hot_start = pick(blocks_ - hot + 1);
        std::vector<Command> commands(total);
        for (Command& command : commands) {
            const u64 longest = std::min<u64>(hot, chance(10) ? 256 : 24);
            const auto blocks = static_cast<u32>(1 + pick(longest));
            const u64 block = hot_start + pick(hot - blocks + 1);
            const bool write = chance(55);
            command.data.resize(size_t{blocks} * BLOCK);
            if (write) {
                command.version = ++versions_;
                for (u32 at = 0; at < blocks; at++)
                    fill_block(command.version, block + at, std::span(command.data).subspan(size_t{at} * BLOCK, BLOCK));
            }
            sim::HostBuffer::Shape shape{.segment_size = PAGE_SIZE * static_cast<u32>(1 + pick(8))};
            shape.first_offset = static_cast<u32>(pick(shape.segment_size / BLOCK)) * BLOCK;
            while ((shape.first_offset + command.data.size() + shape.segment_size - 1) / shape.segment_size > 32)
                shape.segment_size *= 2;
            command.block = {.write = write,
                             .block = block,
                             .blocks = blocks,
                             .out = write ? std::span<const u8>(command.data) : std::span<const u8>{},
                             .in = write ? std::span<u8>{} : std::span<u8>(command.data),
                             .shape = shape};
        }
        std::vector<sim::BlockCommand> list;
        list.reserve(commands.size());
        for (const Command& command : commands)
            list.push_back(command.block);
        bool found = true;
        // An uncorrectable ECC error drawn for this round comes as it begins, and the firmware hears it among the
        // commands.
        const std::optional<EccError> uncorrectable = std::exchange(uncorrectable_due_, std::nullopt);
        if (uncorrectable)
            inject_ecc_error(*uncorrectable);
        arm_adapter_cut();
        const u32 cut_at_completion = std::exchange(cut_at_completion_, 0);
        u32 completions = 0;
        const auto play = [&] {
            sim::ScsiHost* host = machine_.kernel().scsi().host();
            found = host && host->device({.channel = 0, .id = 0, .lun = UNIT});
            if (!found)
                return;
            sim::run_block_commands(*host, UNIT, list,
                                    {.depth = depth,
                                     .finished =
                                         [&](size_t index, const std::optional<sim::BlockFailure>& failure) {
                                             commands[index].finished = true;
                                             commands[index].failure = failure;
                                             // The host has seen this one through; the power goes now.
                                             if (cut_at_completion != 0 && ++completions == cut_at_completion)
                                                 machine_.cut_here();
                                         },
                                     .keep_going = true});
        };
        const sim::Duration limit = answered_within();
        const sim::Outcome outcome = machine_.run(play, limit);
        judge_answered(outcome, limit);
        if (uncorrectable && outcome.kind == sim::Outcome::Lockup) {
            lost_in_flight(commands);
            return locked_up(outcome);
        }
        if (!judge(outcome, "a run")) {
            lost_in_flight(commands);
            return power_back();
        }
        if (!cut_kind_.empty())
            disarm(); // the cut did not come within the round
        if (!found)
            fail("the host has no volume " + std::to_string(UNIT));
        // The round may have ended while the firmware was on its way to the lockup, or after it, once the controller
        // answered what it was still sent with errors at once: the lockup must come soon after, before anything more
        // is asked of the controller, and a locked-up controller's errors are no failure of its redundancy.
        if (uncorrectable) {
            const sim::Outcome after = machine_.wait(LOCKED_UP_WITHIN);
            if (after.kind == sim::Outcome::Lockup) {
                judge_round(commands, Errors::OfALockup);
                return locked_up(after);
            }
            judge_round(commands);
            if (judge(after, "a wait after an uncorrectable ECC error"))
                fail("the controller goes on after an uncorrectable ECC error of the cache adapter's memory");
            fail("the power went where no cut was armed");
        }
        judge_round(commands);
        if (write_back_possible() && adapter_chance(15))
            flush_cache(false);
        operate();
    }

    // ---- Hangs ----

    // A drive that swallows its commands may hold the host's commands up for as long as its time-out stages and the
    // retries after them take, until the controller fails it; beyond its redundancy a volume then answers with errors.
    // A round that is not answered in that time is hung.
    sim::Duration answered_within() const
    {
        constexpr sim::Duration UNHINDERED = 2min;
        constexpr sim::Duration FOR_EACH_HUNG_DRIVE = 3min;
        sim::Duration limit = UNHINDERED;
        for (u32 bay = 0; bay < machine_.bay_count(); bay++) {
            const sim::Disk* disk = machine_.disk_in(bay);
            if (disk != nullptr && disk->hung)
                limit += FOR_EACH_HUNG_DRIVE;
        }
        return std::min(limit, sim::Scheduler::DEFAULT_LIMIT);
    }
    void judge_answered(const sim::Outcome& outcome, sim::Duration limit)
    {
        if (outcome.kind == sim::Outcome::Deadlock && outcome.reason.starts_with("the time limit has passed"))
            fail("the host's commands were not all answered within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                 " s: " + outcome.reason + "\n" + outcome.report);
    }

    // ---- The SAS adapter ----

    bool sas_adapter_played() const { return sim::has_sas_adapter(report_.board) && options_.kinds.sas_adapter; }

    // What the SAS adapter and its drives do between two rounds: now and then a SAS drive answers a command with a
    // sense key that asks for it to be tried again, or the IOC stops in FAULT. Neither may cost a command or a drive.
    void sas_event()
    {
        if (!sas_chance(10))
            return;
        if (sas_chance(30)) {
            const auto code = static_cast<u16>(0x1000 + sas_pick(0x1000));
            note("the SAS adapter's IOC faults with code " + hex(code));
            sim::KernelLock lock;
            machine_.sas().fault(code);
            count("IOC fault");
            return;
        }
        if (sas_chance(25))
            return refused_request_at_reset();
        std::vector<sim::Disk*> sas_members;
        for (u8 bay : members_) {
            sim::Disk* disk = machine_.disk_in(bay);
            if (disk != nullptr && disk->interface() == sim::DiskInterface::Sas)
                sas_members.push_back(disk);
        }
        if (sas_members.empty())
            return;
        struct Sense {
            u8 key;
            u8 asc;
            const char* name;
        };
        static constexpr std::array<Sense, 3> PASSING = {{
            {0x06, 0x29, "UNIT ATTENTION, a reset occurred"},
            {0x0B, 0x00, "ABORTED COMMAND"},
            {0x02, 0x04, "NOT READY"},
        }};
        const Sense& sense = PASSING[sas_pick(PASSING.size())];
        sim::Disk* disk = sas_members[sas_pick(sas_members.size())];
        note("drive " + disk->name() + " answers a command with " + sense.name);
        sim::KernelLock lock;
        disk->fail_nth(1 + sas_pick(4), sim::DiskFault::Reported, {.status = sense.key, .error = sense.asc});
        count("sense key");
    }

    // The adapter resets itself and refuses one of the requests that the controller sends to take it back, as a
    // firmware that lacks it would: the controller tries again, as often as it takes, and loses no drive.
    void refused_request_at_reset()
    {
        struct Request {
            u8 function;
            const char* name;
        };
        static constexpr std::array<Request, 3> SENT_AT_RESET = {{
            {MPI_FUNCTION_CONFIG, "CONFIG"},
            {MPI_FUNCTION_PORT_ENABLE, "PORT_ENABLE"},
            {MPI_FUNCTION_EVENT_NOTIFICATION, "EVENT_NOTIFICATION"},
        }};
        static constexpr std::array<u16, 3> STATUSES = {MPI_IOCSTATUS_INVALID_FUNCTION, MPI_IOCSTATUS_BUSY,
                                                        MPI_IOCSTATUS_INTERNAL_ERROR};
        const Request& request = SENT_AT_RESET[sas_pick(SENT_AT_RESET.size())];
        const u16 status = STATUSES[sas_pick(STATUSES.size())];
        note(std::string("the SAS adapter resets itself and refuses its next ") + request.name + " with IOC status " +
             hex(status));
        sim::KernelLock lock;
        machine_.sas().refuse_next(request.function, status);
        machine_.sas().reset_itself();
        count("refused request");
    }

    static std::string hex(u32 value)
    {
        std::ostringstream text;
        text << "0x" << std::hex << std::setw(4) << std::setfill('0') << value;
        return text.str();
    }

    // ---- The cache adapter ----

    bool cache_adapter_played() const { return sim::has_cache_adapter(report_.board) && options_.kinds.cache_adapter; }

    // What the adapter does between two rounds: now and then its capacitor changes, its memory meets an ECC error,
    // or the backup power is armed or let go, as the firmware may do at any time.
    void adapter_event()
    {
        if (!adapter_chance(25))
            return;
        const u64 kind = adapter_pick(options_.kinds.power_cuts ? 24 : 20);
        if (kind >= 20 && cut_kind_.empty())
            return draw_adapter_cut(kind);
        if (kind >= 20)
            return;
        if (kind < 7) {
            const Capacitor now = machine_.cache_module().capacitor();
            const Capacitor next = static_cast<Capacitor>((static_cast<u32>(now) + 1 + adapter_pick(2)) % 3);
            set_capacitor(next);
        } else if (kind < 14) {
            static constexpr std::array<std::pair<EccError, const char*>, 3> CORRECTED = {{
                {EccError::ReadCorrectable, "a read"},
                {EccError::WriteCorrectable, "a write"},
                {EccError::WritePartialCorrectable, "a partial write"},
            }};
            const auto& [error, what] = CORRECTED[adapter_pick(CORRECTED.size())];
            note(std::string("the adapter's memory corrects an ECC error in ") + what);
            inject_ecc_error(error);
            count("corrected ECC");
        } else if (kind < 19) {
            // An image restored at this start is kept until the firmware lets it go; the run does not arm the backup
            // over it, which would lose it at a cut while the capacitor is still charging.
            if (!backup_armed_ && machine_.cache_module().holds_image())
                return;
            arm_backup(!backup_armed_);
        } else if (error_interrupts_ < ERROR_INTERRUPTS_HEARD) {
            // Rare: one in 80 of the rounds that draw an adapter event.
            if (adapter_pick(4) != 0)
                return;
            static constexpr std::array<EccError, 3> UNCORRECTABLE = {
                EccError::ReadUncorrectable, EccError::WriteUncorrectable, EccError::WritePartialUncorrectable};
            uncorrectable_due_ = UNCORRECTABLE[adapter_pick(UNCORRECTABLE.size())];
            note("the adapter's memory meets an uncorrectable ECC error as the next round begins");
        }
    }

    void set_capacitor(Capacitor state)
    {
        note(std::string("the adapter's capacitor is ") + capacitor_name(state));
        sim::KernelLock lock;
        machine_.cache_module().set_capacitor(state);
        count("capacitor");
    }

    void arm_backup(bool armed)
    {
        note(armed ? "the adapter's backup power is armed" : "the adapter's backup power is let go");
        machine_.arm_backup(armed);
        backup_armed_ = armed;
        backup_let_go_ = !armed;
    }

    // The memory controller latches the error at an address of the memory, and raises its interrupt. A corrected
    // error of a read or a write carries the syndrome of one bit.
    void inject_ecc_error(EccError error)
    {
        const auto address = static_cast<u32>(adapter_pick(CACHE_MEMORY_SIZE / sizeof(u64)) * sizeof(u64));
        const u32 syndrome = static_cast<u32>(1 + adapter_pick(0x7F)) << (8 * adapter_pick(4));
        sim::KernelLock lock;
        machine_.cache_adapter().inject_ecc_error(error, address, syndrome);
        error_interrupts_++;
    }

    // At each power-up the backup power starts let go; the firmware may arm it, and so may the run.
    void powered_up()
    {
        backup_armed_ = false;
        backup_let_go_ = false;
        error_interrupts_ = 0;
        if (write_back_possible())
            saw_power_loss_counts();
        if (!cache_adapter_played())
            return;
        if (machine_.cache_module().restored())
            note("the adapter restored its memory from flash");
        if (adapter_chance(50) && !machine_.cache_module().holds_image())
            arm_backup(true);
        // The capacitor starts empty at each power-up: a story with the cache charges it, mostly, and lets the
        // firmware find it so.
        if (cache_on_ && adapter_chance(85)) {
            set_capacitor(Capacitor::Charged);
            if (!judge(machine_.wait(CACHE_ENABLED_WITHIN), "a wait for the cache"))
                fail("the power went where no cut was armed");
            note(cache_runs() ? "the cache runs" : "the cache is off");
        }
    }

    // ---- Write-back: what the cache holds over a cut ----

    // On either board with the cache adapter the cache may take the volume at any start after it was made: once the
    // capacitor has charged, by the run or by itself, writes are acknowledged from its backed memory, whichever
    // adapter then writes them to the drives.
    bool write_back_possible() const { return sim::has_cache_adapter(report_.board); }

    bool cache_runs()
    {
        std::optional<cache_status_reply> reply;
        with_tools([&](sim::Management& tools) { reply = tools.sense_cache(); });
        return reply && (reply->status.get() & CACHE_STATUS_ENABLED) != 0;
    }

    // FLUSH CACHE, as the management tools send it: once it is answered, every dirty line is on the drives.
    bool flush_cache(bool needed)
    {
        bool flushed = false;
        count("flush");
        with_tools([&](sim::Management& tools) { flushed = tools.flush_cache().ok(); });
        note(flushed ? "FLUSH CACHE" : "the controller refuses FLUSH CACHE");
        if (!flushed) {
            if (needed)
                fail("the controller refuses FLUSH CACHE before the drives are compared");
            return false;
        }
        // The flush wrote the dirty lines to the drives that take the writes; one that is away, failed or still
        // rebuilt missed them, as it would have, had they waited in the cache until the next look at the drives.
        if (const std::optional<unit_status_reply> status = unit_status(UNIT)) {
            follow_drives(*status);
            if (status->unit_status == VOLUME_FAILED)
                dropped_with_failed_volume();
        }
        drained();
        return true;
    }

    // Nothing that was written waits in the cache any more.
    void drained()
    {
        if (at_risk_.empty() && parity_level()) {
            for (const auto& [block, before] : undrained_)
                rows_made_.insert(row_of(block));
        }
        undrained_.clear();
    }

    // Anything may be there, until the next write; so also once a cut loses what the cache held of it since.
    void forget(u64 block)
    {
        shadow_->forget(block);
        if (const auto at = undrained_.find(block); at != undrained_.end())
            at->second = {};
    }

    // A block that a write reaches, or may reach: what it held before, as long as a cut may lose the line.
    void remember_undrained(u64 block, std::span<const u64> versions)
    {
        if (!write_back_possible())
            return;
        const auto [at, first] = undrained_.try_emplace(block);
        if (first) {
            at->second.known = shadow_->known(block);
            at->second.versions = shadow_->versions(block);
        }
        for (u64 version : versions) {
            if (std::ranges::count(at->second.versions, version) == 0)
                at->second.versions.push_back(version);
        }
    }

    // What decides whether the memory is kept at a power loss: the capacitor and the backup pin, just before it, and
    // the adapter's counts of saved and failed backups since the last power-up.
    void saw_power_loss_counts()
    {
        const sim::CacheModule& module = machine_.cache_module();
        backups_seen_ = module.backups();
        failures_seen_ = module.backup_failures();
        brown_outs_seen_ = module.brown_outs();
    }
    void sample_power_state()
    {
        if (!write_back_possible() || !machine_.is_on())
            return;
        capacitor_at_cut_ = machine_.cache_module().capacitor();
        armed_at_cut_ = machine_.backup_armed();
        image_at_cut_ = machine_.cache_module().holds_image();
    }

    // The power went. The adapter saved its memory to flash, or held it through a dip, or kept the image it had not
    // let go of yet; else what the cache held is gone. That is the controller's loss when the backup power was ready,
    // and the hardware's when it was not: the capacitor was not charged, or the run let the backup pin go. A backup
    // that fails while an image that the start restored is still held loses that image too, which the firmware must
    // not risk. Lines that the flush was writing may leave their rows out of step, as any write that a cut meets.
    // An orderly shutdown writes out what it can first; what the cache still holds then is trapped on a volume that
    // cannot take it, and the power going after it is judged as a cut, but for the rows that no write was meeting.
    // True when the adapter kept its memory, to be restored at the next start.
    bool after_power_loss(bool orderly = false)
    {
        if (!write_back_possible())
            return false;
        const sim::CacheModule& module = machine_.cache_module();
        const bool saved = module.backups() > backups_seen_;
        const bool held = module.brown_outs() > brown_outs_seen_;
        const bool failed = module.backup_failures() > failures_seen_;
        saw_power_loss_counts();
        if (saved) {
            note("the adapter saves its memory to flash");
            count("backup saved");
        } else if (held) {
            note("the capacitor holds the adapter's memory through the dip");
        } else if (failed) {
            note("the adapter's backup fails");
            count("failed backup");
        }
        if (!orderly) {
            for (const auto& [block, before] : undrained_)
                suspect_.insert(row_of(block));
            forget_write_hole();
        }
        const bool kept = saved || held || module.holds_image();
        if (kept || undrained_.empty())
            return kept;
        const bool unready = capacitor_at_cut_ != Capacitor::Charged || (backup_let_go_ && !armed_at_cut_);
        if (!unready || image_at_cut_)
            return false;
        note("the backup power was not ready: the run stops owing " + std::to_string(undrained_.size()) +
             " blocks that the cache may have held");
        count(UNREADY_CUTS);
        report_.faults[FORGIVEN_BLOCKS] += undrained_.size();
        for (const auto& [block, before] : undrained_) {
            if (before.known)
                shadow_->may_hold(block, before.versions);
            else
                forget(block);
        }
        undrained_.clear();
        return false;
    }

    // The shutdown of a restart: what the adapter did not keep was written out, or is judged as lost at a cut.
    void shut_down()
    {
        sample_power_state();
        const bool failed = volume_failed_as_last_heard();
        if (!judge(machine_.off(), "the shutdown"))
            fail("the power went where no cut was armed");
        if (after_power_loss(true))
            return;
        if (failed)
            dropped_with_failed_volume();
        undrained_.clear();
    }

    // With no fresh word from the controller, a volume that lost more members than its level survives is failed.
    bool volume_failed_as_last_heard() const
    {
        if (options_.kinds.operator_commands && last_status_)
            return last_status_->unit_status == VOLUME_FAILED;
        return !survives(at_risk_);
    }

    // A failed volume's dirty lines cannot be written: draining the cache (an orderly shutdown, FLUSH CACHE) drops
    // them, and its drives keep what they held before those writes (a limit of docs/guarantees.md).
    void dropped_with_failed_volume()
    {
        if (undrained_.empty())
            return;
        note("the cache drops the failed volume's dirty data: the run stops owing " +
             std::to_string(undrained_.size()) + " blocks that it may have held");
        for (const auto& [block, before] : undrained_) {
            if (before.known)
                shadow_->may_hold(block, before.versions);
            else
                forget(block);
        }
        undrained_.clear();
    }

    // The adapter's events for the coming round: a cut at a moment of it, now and then as a dip, or as the host sees
    // its Nth command through.
    void draw_adapter_cut(u64 kind)
    {
        if (kind < 22) {
            cut_at_moment_ = std::chrono::microseconds(1 + adapter_pick(ROUND_MICROSECONDS));
            cut_as_dip_ = adapter_chance(30);
            note("cut the power " +
                 std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(cut_at_moment_).count()) +
                 " us into the next round" + (cut_as_dip_ ? ", as a dip" : ""));
            cut_kind_ = cut_as_dip_ ? "brown-out" : "cut at a moment";
        } else {
            cut_at_completion_ = static_cast<u32>(1 + adapter_pick(48));
            note("cut the power as the host sees the " + std::to_string(cut_at_completion_) +
                 "th command of the next round through");
            cut_kind_ = "cut at a completion";
        }
    }
    void arm_adapter_cut()
    {
        sample_power_state();
        if (cut_at_moment_ != sim::Duration{})
            machine_.cut_after(std::exchange(cut_at_moment_, sim::Duration{}), cut_as_dip_);
    }

    // The start after a cut that left an image in flash restores it and writes its lines to the drives: now and then
    // the power goes during that, at a drive write or at a moment of the start.
    bool arm_cut_in_restore()
    {
        if (!write_back_possible() || !options_.kinds.power_cuts || !machine_.cache_module().holds_image() ||
            !adapter_chance(30))
            return false;
        capacitor_at_cut_ = Capacitor::Charging; // it starts empty at every power-up
        armed_at_cut_ = false;
        image_at_cut_ = true;
        if (adapter_chance(50)) {
            const u64 at = 1 + adapter_pick(64);
            note("cut the power at the " + std::to_string(at) + "th drive write of the start");
            machine_.cut_during_write(at);
        } else {
            const u64 at = 1 + adapter_pick(START_MILLISECONDS);
            note("cut the power " + std::to_string(at) + " ms into the start");
            machine_.cut_after(std::chrono::milliseconds(at));
        }
        return true;
    }

    // An uncorrectable ECC error after the start stops the controller, which says why first. The operator power-cycles
    // the server: what was in flight is unsettled, as at a power cut.
    void locked_up(const sim::Outcome& outcome)
    {
        if (!told_of_uncorrectable_error())
            fail("the controller locked up without telling of the uncorrectable ECC error: " + outcome.reason + "\n" +
                 outcome.report);
        note("the controller locks up; the operator power-cycles the server");
        count("ECC lockup");
        if (backup_armed_)
            count("cut with backup armed");
        disarm();
        machine_.cut();
        after_power_loss();
        cut_in_a_save_ = false;
        cuts_in_a_row_++;
        start(true);
    }

    // On its console, which keeps the text that its reader has not taken: once that fills the ring, nothing new is
    // recorded there. The lockup record in its local NVRAM then says why.
    bool told_of_uncorrectable_error()
    {
        const std::string console = machine_.serial_output();
        if (console.find(UNCORRECTABLE_ECC_LINE) != std::string::npos)
            return true;
        if (console.size() + std::strlen(UNCORRECTABLE_ECC_LINE) <= SOB_SIZE)
            return false;
        sim::KernelLock lock;
        return machine_.cache_module().local_nvram[offsetof(local_nvram_image, last_lockup_code)] ==
               UNCORRECTABLE_ECC_LOCKUP;
    }

    // Which writes of the round cover each block, and whether they were acknowledged.
    struct Cover {
        std::vector<u64> acknowledged;
        std::vector<u64> unsure;
    };

    enum class Errors {
        Judged,
        OfALockup, // the controller locked up meanwhile, and refuses what it is sent
    };

    void judge_round(const std::vector<Command>& commands, Errors errors = Errors::Judged)
    {
        std::map<u64, Cover> covers;
        u32 failures = 0;
        last_writes_.clear();
        last_round_acknowledged_ = false;
        for (const Command& command : commands) {
            if (!command.block.write)
                continue;
            for (u64 at = 0; at < command.block.blocks; at++) {
                last_writes_.push_back(command.block.block + at);
                Cover& cover = covers[command.block.block + at];
                (command.failure ? cover.unsure : cover.acknowledged).push_back(command.version);
            }
        }
        for (const Command& command : commands) {
            if (!command.finished)
                fail("a command never finished");
            if (command.failure) {
                failures++;
                if (redundant() && errors == Errors::Judged)
                    fail("within the level's redundancy " + sim::describe(*command.failure));
                continue;
            }
            if (command.block.write)
                continue;
            for (u64 at = 0; at < command.block.blocks; at++) {
                const u64 block = command.block.block + at;
                const std::span<const u8> bytes = std::span(command.data).subspan(at * BLOCK, BLOCK);
                std::vector<u64> also;
                const auto cover = covers.find(block);
                if (cover != covers.end()) {
                    also = cover->second.acknowledged;
                    also.insert(also.end(), cover->second.unsure.begin(), cover->second.unsure.end());
                }
                if (regenerated_from_apart_copies(block))
                    continue;
                if (const std::optional<std::string> wrong = shadow_->check_read(block, bytes, also))
                    fail("a read of " + std::to_string(command.block.blocks) + " blocks at " +
                         std::to_string(command.block.block) + " came back with good status, but " + *wrong + "\n" +
                         on_the_drives(block));
                if (cover == covers.end())
                    if (const std::optional<u64> version = version_of(block, bytes))
                        shadow_->settle(block, *version);
            }
        }
        for (const Command& command : commands) {
            if (!command.block.write || command.failure)
                continue;
            written_whole_rows(command.block.block, command.block.blocks);
            // With write-back the rows are written later: they are made when a flush has written them.
            if (at_risk_.empty() && parity_level() && !write_back_possible()) {
                for (u64 row = row_of(command.block.block);
                     row <= row_of(command.block.block + command.block.blocks - 1); row++)
                    rows_made_.insert(row);
            }
        }
        for (const auto& [block, cover] : covers)
            last_round_acknowledged_ |= !cover.acknowledged.empty();
        for (const auto& [block, cover] : covers) {
            remember_undrained(block, cover.acknowledged);
            remember_undrained(block, cover.unsure);
            if (cover.unsure.empty()) {
                shadow_->written(block, cover.acknowledged);
                continue;
            }
            if (!cover.acknowledged.empty())
                shadow_->written(block, cover.acknowledged);
            for (u64 version : cover.unsure)
                shadow_->maybe_written(block, version);
        }
        // While a member may be lost, what a row still out of step regenerates stays unknown, also for the blocks
        // written since the cut.
        if (parity_level() && !at_risk_.empty())
            forget_suspect_rows();
        std::ostringstream text;
        u32 reads = 0;
        for (const Command& command : commands)
            reads += command.block.write ? 0 : 1;
        text << commands.size() - reads << " writes, " << reads << " reads";
        if (failures > 0)
            text << ", " << failures << " failed";
        note(text.str());
    }

    // A cut met the round: what the host saw through is there, what was still in flight may or may not be, and
    // copies or parity of those rows may disagree.
    void lost_in_flight(const std::vector<Command>& commands)
    {
        last_writes_.clear();
        last_round_acknowledged_ = false;
        std::map<u64, Cover> covers;
        for (const Command& command : commands) {
            if (!command.block.write)
                continue;
            const bool acknowledged = command.finished && !command.failure;
            for (u64 at = 0; at < command.block.blocks; at++) {
                const u64 block = command.block.block + at;
                last_writes_.push_back(block);
                Cover& cover = covers[block];
                (acknowledged ? cover.acknowledged : cover.unsure).push_back(command.version);
                suspect_.insert(row_of(block));
            }
        }
        for (const auto& [block, cover] : covers) {
            remember_undrained(block, cover.acknowledged);
            remember_undrained(block, cover.unsure);
            if (!cover.acknowledged.empty())
                shadow_->written(block, cover.acknowledged);
            for (u64 version : cover.unsure)
                shadow_->maybe_written(block, version);
        }
        forget_write_hole();
    }

    u64 row_blocks() const
    {
        const u32 drives = copy_drives(layout_);
        return layout_.direct ? 1 : u64{layout_.strip} * (parity_level() ? drives - 1 : drives);
    }
    u64 row_of(u64 block) const { return block / row_blocks(); }

    // What each member holds at the member block where a block of the volume lies (for a parity level: at its row
    // offset, on whichever member holds it), for the story of a failure.
    std::string on_the_drives(u64 block)
    {
        const RawPlace place = place_of(layout_, block);
        std::string text = "at block " + std::to_string(place.block) + " the members hold, by place in the drive list:";
        sim::KernelLock lock;
        for (u32 position = 0; position < layout_.members.size(); position++) {
            sim::Disk* disk = machine_.disk_in(spec_.members[position]);
            const std::optional<u64> version =
                disk == nullptr ? std::nullopt : version_of(block, disk->raw(place.block, 1));
            text += " " + std::to_string(position) + ":" +
                    (disk == nullptr ? "absent"
                     : version       ? std::to_string(*version)
                                     : "-");
        }
        return text;
    }

    // ---- Once the faults stop ----

    void recover()
    {
        disarm();
        note("the faults stop");
        for (u32 bay = 0; bay < machine_.bay_count(); bay++) {
            sim::Disk* disk = machine_.disk_in(bay);
            if (!disk)
                continue;
            sim::KernelLock lock;
            disk->hung = false;
            disk->clear_faults();
        }
        const bool heals = redundant() && options_.kinds.rebuild;
        if (heals) {
            if (replace_failed_members() && !judge(machine_.wait(OPERATOR_SWAP_TIME), "a wait"))
                fail("the power went where no cut was armed");
            for (u8 bay : std::set<u8>(pulled_)) {
                const sim::Disk& disk = new_drive(bay);
                note("insert drive " + disk.name() + " in bay " + std::to_string(bay));
            }
            pulled_.clear();
            wait_for_ok();
        } else {
            wait_for_rebuilds_to_end();
        }
        read_everything();
        if (heals || at_risk_.empty())
            check_drives();
        else
            note("the volume lost members it cannot get back here; its drives are not compared");
        check_pools();
        if (!judge(machine_.off(), "the last shutdown"))
            fail("the power went where no cut was armed");
    }

    // What the console says of a counter of the firmware's, by its name.
    std::string console_value(const std::string& name)
    {
        with_tools([&](sim::Management& tools) { tools.write_proc(name); });
        if (!judge(machine_.wait(1s), "a wait"))
            fail("the power went where no cut was armed");
        const std::string output = machine_.serial_output();
        const size_t at = output.rfind(name);
        if (at == std::string::npos)
            return "?";
        const size_t end = output.find('\n', at);
        return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    // Once all is quiet no request, lock or command is held any more: the pools are full again.
    void check_pools()
    {
        for (const char* name : {"physicals_outstanding", "locked_stripes"})
            note("the console says " + console_value(name));
    }

    // With parity-init the faults wait until the scan has made a new volume's redundancy after its first write.
    void wait_for_redundancy()
    {
        if (level_->code == FT_RAID0 || !options_.kinds.parity_init)
            return;
        // The scan starts only once the volume has been written: a round may draw nothing but reads.
        const u64 before = versions_;
        do
            io_round();
        while (versions_ == before);
        for (auto waited = 0s; waited < LONGEST_RECOVERY; waited += RECOVERY_STEP) {
            std::optional<surface_status_reply> surface;
            with_tools([&](sim::Management& tools) { surface = tools.sense_surface(); });
            if (surface && (surface->unit_status[UNIT] & SURFACE_INIT_COMPLETE) != 0) {
                all_parity_made_ = true;
                note("the volume's redundancy is made");
                return;
            }
            if (!judge(machine_.wait(RECOVERY_STEP), "a wait"))
                fail("the power went where no cut was armed");
        }
        fail("the volume's redundancy is not made an hour after its first write");
    }

    // RAID 5+1 over old contents, written before the scan has made its two copies alike, then a drive of each copy
    // lost: the members of the second copy differ from the first wherever nothing was written, yet every block written
    // reads back, from its own copy or regenerated from either.
    void copy_lost_before_the_scan()
    {
        note("written before the scan, then a drive of each copy lost");
        const u64 before = versions_;
        do
            io_round();
        while (versions_ == before);
        const std::vector<u64> written = last_writes_;
        const u32 drives = static_cast<u32>(members_.size()) / 2;
        const u32 first = static_cast<u32>(pick(drives));
        // Mostly a whole pair, whose blocks are then regenerated.
        const u32 second = drives + (chance(70) ? first : static_cast<u32>(pick(drives)));
        for (u32 position : {first, second}) {
            if (machine_.disk_in(members_[position]) != nullptr)
                pull_member(position);
        }
        read_back(written);
    }

    // Reads the blocks back one run of them at a time, each checked against the shadow.
    void read_back(std::vector<u64> blocks)
    {
        std::ranges::sort(blocks);
        blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
        for (size_t at = 0; at < blocks.size();) {
            size_t end = at + 1;
            while (end < blocks.size() && blocks[end] == blocks[end - 1] + 1 && end - at < 128)
                end++;
            const u64 first = blocks[at];
            Bytes back((end - at) * BLOCK);
            std::optional<sim::BlockFailure> failure;
            if (!run([&] { failure = sim::read_blocks(*machine_.kernel().scsi().host(), UNIT, first, back); }))
                fail("the power went where no cut was armed");
            if (failure && redundant())
                fail("a read of " + std::to_string(end - at) + " blocks at " + std::to_string(first) +
                     " failed within the volume's redundancy: " + sim::describe(*failure));
            for (size_t block = at; !failure && block < end; block++) {
                if (regenerated_from_apart_copies(blocks[block]))
                    continue;
                const std::span<const u8> bytes = std::span(back).subspan((block - at) * BLOCK, BLOCK);
                if (const std::optional<std::string> wrong = shadow_->check_read(blocks[block], bytes, {}))
                    fail("a read of " + std::to_string(end - at) + " blocks at " + std::to_string(first) +
                         " came back with good status, but " + *wrong + "\n" + on_the_drives(blocks[block]));
            }
            at = end;
        }
    }

    // What the operator does with a member that failed where it stands: pulls it, to put a new drive in its place.
    bool replace_failed_members()
    {
        const std::optional<unit_status_reply> status = unit_status(UNIT);
        if (!status)
            return false;
        bool pulled = false;
        for (u32 bay = 0; bay < machine_.bay_count(); bay++) {
            if ((status->extended.failed_drive_map & (u32{1} << bay)) == 0 || machine_.disk_in(bay) == nullptr)
                continue;
            note("operator pulls the failed drive " + machine_.disk_in(bay)->name() + " from bay " +
                 std::to_string(bay));
            pulled_names_[static_cast<u8>(bay)] = machine_.pull(bay).name();
            pulled_now();
            pulled_.insert(static_cast<u8>(bay));
            pulled = true;
        }
        return pulled;
    }

    // Whether the controller has heard of every drive that was pulled, as far as the run can tell.
    bool drive_changes_heard() const { return machine_.now() >= pulls_heard_by_; }

    void wait_for_ok()
    {
        for (auto waited = 0s; waited < LONGEST_RECOVERY; waited += RECOVERY_STEP) {
            operate();
            const u8 now = state();
            if (now == VOLUME_OK && drive_changes_heard()) {
                note("the volume is OK");
                return;
            }
            if (!judge(machine_.wait(RECOVERY_STEP), "a wait"))
                fail("the power went where no cut was armed");
        }
        fail("the volume is " + sim::volume_state_name(state()) + ", not OK, an hour after the faults stopped");
    }

    // A volume beyond its redundancy may still have a drive to rebuild onto, a spare or a new drive, and whatever the
    // faults cost, that rebuild must end: it makes unreadable on the target what no member can give. One that the
    // operator asked for again and again, and that an hour after the faults stopped still waits or runs, never will.
    void wait_for_rebuilds_to_end()
    {
        if (!options_.kinds.rebuild || level_->code == FT_RAID0)
            return;
        for (auto waited = 0s; waited < LONGEST_RECOVERY; waited += RECOVERY_STEP) {
            operate();
            if (!waits_on_a_rebuild() && drive_changes_heard())
                return;
            if (!judge(machine_.wait(RECOVERY_STEP), "a wait"))
                fail("the power went where no cut was armed");
        }
        fail("the volume is " + sim::volume_state_name(state()) +
             " an hour after the faults stopped, with a drive at hand to rebuild onto");
    }

    bool waits_on_a_rebuild()
    {
        const std::optional<unit_status_reply> status = unit_status(UNIT);
        if (!status)
            fail("the controller does not answer SENSE_UNIT_STATUS");
        if (status->unit_status != VOLUME_NEEDS_REBUILD && status->unit_status != VOLUME_REBUILDING)
            return false;
        for (u32 bay = 0; bay < machine_.bay_count(); bay++) {
            if ((status->extended.rebuilding_drive_map & (u32{1} << bay)) != 0 && machine_.disk_in(bay) != nullptr)
                return true;
        }
        return false;
    }

    void read_everything()
    {
        constexpr u32 PIECE = 128;
        u32 errors = 0;
        for (u64 block = 0; block < blocks_; block += PIECE) {
            const auto blocks = static_cast<u32>(std::min<u64>(PIECE, blocks_ - block));
            Bytes back(size_t{blocks} * BLOCK);
            std::optional<sim::BlockFailure> failure;
            if (!run([&] { failure = sim::read_blocks(*machine_.kernel().scsi().host(), UNIT, block, back); }))
                fail("the power went where no cut was armed");
            if (failure) {
                if (redundant())
                    fail("reading the volume back: " + sim::describe(*failure));
                errors++;
                continue;
            }
            for (u32 at = 0; at < blocks; at++) {
                if (regenerated_from_apart_copies(block + at))
                    continue;
                if (const std::optional<std::string> wrong =
                        shadow_->check_read(block + at, std::span(back).subspan(size_t{at} * BLOCK, BLOCK), {}))
                    fail("reading the volume back with good status: " + *wrong);
            }
        }
        note("the volume reads back" +
             (errors > 0 ? " but for " + std::to_string(errors) + " pieces in error" : std::string()));
    }

    // The copies and parity on the drives, but for the rows that a cut may have left apart.
    void check_drives()
    {
        if (write_back_possible())
            flush_cache(true);
        const config_buffer now = config(UNIT);
        const std::optional<unit_status_reply> status = unit_status(UNIT);
        // A member that a spare stands in for is served by the spare.
        auto serving = [&](u32 member) {
            for (u32 drive = 0; drive < MAX_DRIVES && status; drive++) {
                if (drive != member && (status->extended.spare_in_use_map & (u32{1} << drive)) != 0 &&
                    status->extended.replaced_member[drive] == member)
                    return machine_.disk_in(drive);
            }
            return machine_.disk_in(member);
        };
        const RawLayout layout = raw_layout(now, serving);
        sim::KernelLock lock;
        const std::optional<std::string> wrong = check_raw(layout, [&](u64 block) {
            return shadow_->ever_written(block) && !shadow_->unsettled(block) && !suspect_.contains(row_of(block));
        });
        if (wrong)
            fail("on the drives: " + *wrong);
        note("the copies and the parity on the drives agree");
    }

    const u64 seed_;
    const Options& options_;
    SeedReport& report_;
    std::mt19937_64 draw_;
    std::mt19937_64 adapter_draw_;
    std::mt19937_64 sas_draw_;
    sim::DiskInterface interface_ = sim::DiskInterface::Sata; // of every drive of the story
    sim::Machine machine_;

    const Level* level_ = nullptr;
    sim::VolumeSpec spec_;
    std::vector<u8> members_;
    u64 data_blocks_ = 0;
    u64 blocks_ = 0;
    bool reserve_room_ = false;
    bool second_unit_ = false;
    bool no_configuration_ = false; // since the last start
    u32 cuts_in_a_row_ = 0;         // starts after a cut since the last orderly one
    bool cut_in_a_save_ = false;    // the last cut came while the volumes were changed
    RawLayout layout_;
    std::optional<Shadow> shadow_;
    u64 versions_ = 0;
    u32 drives_made_ = 0;

    std::set<u32> at_risk_; // member positions that a fault may have cost
    // Without repair of unreadable blocks a medium error may reach the host, whatever the redundancy.
    bool unrepaired_media_errors_ = false;
    std::set<u8> pulled_;                            // bays left empty
    std::map<u8, std::string> pulled_names_;         // the drive that each held
    std::set<u64> suspect_;                          // rows that a cut met while they were written
    std::set<u64> apart_rows_;                       // RAID 5+1 rows of those, with a whole pair lost since
    bool all_parity_made_ = false;                   // the drives began in step, or the first scan has ended
    std::set<u64> rows_made_;                        // else: parity rows that a write with every member there made
    std::string cut_kind_;                           // of the cut that is armed
    std::map<std::string, Missed> missed_;           // by drive name: what each drive lacks of the volume's data
    std::vector<u64> last_writes_;                   // blocks that the last round wrote, or tried to
    std::map<std::string, sim::Time> in_bay_since_;  // by drive name: when it was last put in a bay
    sim::Time last_arrival_while_on_{};              // of a drive put in a bay while the machine ran
    sim::Time pulls_heard_by_{};                     // when the controller has heard of every pull so far
    std::map<std::string, sim::Time> missing_since_; // by drive name: when it began to miss writes, while it does
    sim::Time followed_at_{};                        // when the run last looked at which drives take the writes
    bool last_round_acknowledged_ = false;           // some write of the last round was acknowledged
    std::set<std::string> missed_acknowledged_;      // drives that missed a write that was acknowledged
    // Of the first volume, as the operator last looked.
    std::optional<unit_status_reply> last_status_;
    std::map<std::string, std::set<std::string>> witnesses_; // by drive name: the members that took what it missed

    // The cache adapter, on its board.
    bool cache_on_ = false;                     // the story runs the volume with the cache, mostly
    bool backup_let_go_ = false;                // the run let the backup pin go, and has not armed it since
    bool backup_armed_ = false;                 // by the run, since the last power-up
    u32 error_interrupts_ = 0;                  // ECC errors raised since the last power-up
    std::optional<EccError> uncorrectable_due_; // as the next round begins
    sim::Duration cut_at_moment_{};             // into the next round; 0: none
    bool cut_as_dip_ = false;                   // that cut is a brown-out
    u32 cut_at_completion_ = 0;                 // as the host sees that command of the round through; 0: none
    // Just before a run that a cut may meet, and the adapter's counts since the last power-up.
    Capacitor capacitor_at_cut_ = Capacitor::Charged;
    bool armed_at_cut_ = false;
    bool image_at_cut_ = false;
    u16 backups_seen_ = 0;
    u16 failures_seen_ = 0;
    u16 brown_outs_seen_ = 0;
    // Blocks written since the cache was last known drained, with what each held before: a cut that loses the
    // cache's memory leaves one of those versions.
    struct Before {
        bool known = false;
        std::vector<u64> versions;
    };
    std::map<u64, Before> undrained_;
};

} // namespace

const std::vector<std::string>& fault_names()
{
    return FAULT_NAMES;
}

const std::vector<std::string>& cache_adapter_fault_names()
{
    return CACHE_ADAPTER_FAULT_NAMES;
}

const char* unready_cuts_name()
{
    return UNREADY_CUTS;
}

const char* forgiven_blocks_name()
{
    return FORGIVEN_BLOCKS;
}

const std::vector<std::string>& sas_adapter_fault_names()
{
    return SAS_ADAPTER_FAULT_NAMES;
}

sim::Board board_of(u64 seed, const Options& options)
{
    if (options.board)
        return *options.board;
    std::mt19937_64 board_draw(seed * 0x9E3779B97F4A7C15ull + 0xB0A2D);
    return board_draw() % 3 == 0 ? sim::Board::SataCache : sim::Board::Sata;
}

const char* board_name(sim::Board board)
{
    switch (board) {
    case sim::Board::SataCache:
        return "sata+cache";
    case sim::Board::Sas:
        return "sas";
    case sim::Board::SasCache:
        return "sas+cache";
    case sim::Board::Sata:
        break;
    }
    return "sata";
}

std::optional<sim::Board> board_named(const std::string& name)
{
    for (sim::Board board : {sim::Board::Sata, sim::Board::SataCache, sim::Board::Sas, sim::Board::SasCache}) {
        if (name == board_name(board))
            return board;
    }
    return std::nullopt;
}

SeedReport run_seed(u64 seed, const Options& options)
{
    SeedReport report;
    report.seed = seed;
    report.board = board_of(seed, options);
    try {
        Story story(seed, options, report);
        story.play();
    } catch (const Failed& failed) {
        report.passed = false;
        report.failure = failed.what;

    } catch (const std::exception& error) {
        report.passed = false;
        report.failure = std::string("the story broke: ") + error.what();
    }
    return report;
}

std::string story_text(const SeedReport& report)
{
    std::string text;
    for (const std::string& line : report.story)
        text += "  " + line + "\n";
    return text;
}

} // namespace torture
