// The SAS front of a disk: an SSP target with one logical unit, speaking the SCSI block commands. It exists while the
// disk has power.
//
// It comes up with its medium stopped, and reports LOGICAL UNIT NOT READY until START STOP UNIT has spun it up; its
// first command but INQUIRY, REQUEST SENSE and REPORT LUNS hears of the power-on. It works on one command at a time,
// and a seed picks which of the queued ones. A sanitize outlives the power and goes on at the next power-up; meanwhile
// every command that needs the medium is refused with the progress in its sense data. A front of an enclosure
// processor answers INQUIRY as one and has no medium. REPORT SUPPORTED OPERATION CODES lists all the commands it
// carries out, or describes SANITIZE alone, one service action at a time: overwrite and exit failure mode, and block
// erase on a solid-state disk. It offers the Extended INQUIRY Data page (WRITE LONG marks a block uncorrectable, also
// with correction disabled; it has a volatile cache) and the Block Device Characteristics page with its rotation rate;
// the front of an older drive offers neither and refuses MAINTENANCE IN. WRITE LONG is taken only as the mark of an
// uncorrectable block, without data. Replies are cut to the allocation length.
//
// Faults it plays: all of the disk's (a command swallowed, one failed with a chosen sense key and additional sense
// code, unreadable blocks, a pull), a medium that never spins up, a sanitize that takes as long as the disk says, with
// its progress in the sense data meanwhile, and a sanitize cut by the power. Neither an abort, nor a reset, nor another
// command stops a sanitize.
#pragma once

#include "sim/devices/sas_target.h"
#include "sim/devices/sata_drive.h"

#include <vector>

namespace sim {

class SasDrive final : public ScsiTarget {
public:
    SasDrive(Disk& disk, ScsiInitiator& initiator, const Surroundings& surroundings);
    ~SasDrive() override;

    // Of its one port, and the name of its logical unit, from the disk's name.
    static u64 sas_address(const Disk& disk);
    static u64 unit_name(const Disk& disk);

    void accept(const ScsiTask& task) override;
    bool holds(u32 tag) const override;
    bool drop(u32 tag) override;
    void drop_all() override;
    void reset() override;
    std::optional<std::array<u8, 3>> pending_attention() const override { return attention_; }

    bool is_spun_up() const { return spin_ == Spin::Ready; }

private:
    enum class Spin {
        Stopped,
        SpinningUp,
        Ready,
        Failed, // never spins up
    };

    struct Answer {
        ScsiOutcome outcome;
        bool ends = true; // false: the task waits for the spin-up or the sanitize to end
    };

    void schedule_next();
    void work_on_next();
    void end(const ScsiTask& task, const ScsiOutcome& outcome);
    Answer execute(const ScsiTask& task);
    std::optional<ScsiOutcome> refusal(const ScsiTask& task);
    ScsiOutcome not_ready() const;
    ScsiOutcome sanitize_sense() const;

    ScsiOutcome inquiry(const ScsiTask& task);
    ScsiOutcome request_sense(const ScsiTask& task);
    Answer start_stop(const ScsiTask& task);
    ScsiOutcome read_capacity(const ScsiTask& task);
    ScsiOutcome access_medium(const ScsiTask& task);
    ScsiOutcome mode_sense(const ScsiTask& task);
    ScsiOutcome mode_select(const ScsiTask& task);
    ScsiOutcome reassign_blocks(const ScsiTask& task);
    ScsiOutcome log_sense(const ScsiTask& task);
    ScsiOutcome write_buffer(const ScsiTask& task);
    Answer sanitize(const ScsiTask& task);
    bool sanitizes_with(u8 action) const;
    ScsiOutcome report_supported_opcodes(const ScsiTask& task);
    std::vector<u8> command_list() const;
    ScsiOutcome write_long(const ScsiTask& task);
    ScsiOutcome report_luns(const ScsiTask& task);
    ScsiOutcome send(const ScsiTask& task, std::span<const u8> reply, u32 allocation);

    void spin_up();
    void spun_up();
    void start_sanitize(Disk::Sanitize job);
    void sanitize_done();
    Duration sanitize_total() const;
    u16 sanitize_progress() const;
    void finish_waiting(bool sanitizing);

    Disk& disk_;
    ScsiInitiator& initiator_;
    Surroundings surroundings_;
    Event next_command_;
    Event spin_up_;
    Event sanitize_end_;
    std::vector<ScsiTask> commands_;
    std::vector<ScsiTask> hung_;
    std::vector<std::pair<ScsiTask, bool>> waiting_; // and whether it waits for the sanitize
    Spin spin_ = Spin::Stopped;
    std::optional<std::array<u8, 3>> attention_;
    Time sanitize_resumed_{}; // when the sanitize's `done` was last brought up to date
};

} // namespace sim
