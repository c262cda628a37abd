// The SAS adapter's translation of SCSI to ATA, for a SATA drive on one of its phys: it turns each SCSI task into
// the ATA commands that serve it, one command at a time, in the order of the tasks, and builds the SCSI data, status
// and sense from what the drive answers, as the SCSI / ATA Translation standard has it. It also runs the host's own
// ATA commands of SATA_PASSTHROUGH; as the link's host it gives each of those PASS_THROUGH_LIMIT to end, and one that
// the drive leaves unanswered is dropped and ends without a result, so that a hung drive never holds the host's
// pass-through for ever. SCSI tasks have no such limit: the host ends those by task management.
//
// Faults it plays: none of its own. The drive's reach the host as the translation maps them: an error as CHECK
// CONDITION with the sense the standard gives it, a hung drive's SCSI task as never answered.
#pragma once

#include "sim/devices/sas_target.h"
#include "sim/devices/sata_drive.h"

#include <deque>
#include <functional>
#include <optional>

namespace sim {

class SataTranslation final : public ScsiTarget, SataLink {
public:
    SataTranslation(Disk& disk, ScsiInitiator& initiator, const Surroundings& surroundings);

    void accept(const ScsiTask& task) override;
    bool holds(u32 tag) const override;
    bool drop(u32 tag) override;
    void drop_all() override;
    void reset() override;
    std::optional<std::array<u8, 3>> pending_attention() const override { return std::nullopt; }

    static constexpr Duration PASS_THROUGH_LIMIT = std::chrono::seconds(5);

    // One ATA command as the host built it; its data go through the initiator's port of the tag. It ends with the
    // drive's result, or with none when the drive did not answer within PASS_THROUGH_LIMIT.
    using PassThroughEnded = std::function<void(const std::optional<ata_result_fis>&)>;
    void pass_through(u32 tag, const ata_command_fis& fis, PassThroughEnded ended);

    // What a SATA disk sends when its link comes up: the register FIS with its signature.
    static ata_result_fis signature();

private:
    struct Step {
        ata_command_fis fis{};
        bool local = false; // its data stay with the translation
    };

    struct Job {
        u32 tag;
        ScsiTask task;
        std::vector<Step> steps;
        size_t next = 0;
        std::optional<ScsiOutcome> answer; // a task that needs no drive command
        PassThroughEnded raw_ended;        // of a pass-through
    };

    // ---- SataLink ----
    DataPort& open_data(u32 slot) override;
    void command_ended(const ata_result_fis& result, bool by_pio) override;
    void queued_command_ended(u32) override {}
    void queue_failed(const ata_result_fis& result) override { command_ended(result, false); }

    void translate(Job& job);
    void run_front();
    void pass_through_expired();
    void finish(ScsiOutcome outcome); // a copy: the job that holds it ends first
    ScsiOutcome complete(const Job& job, const ata_result_fis& last);
    ScsiOutcome sense_of(const ata_result_fis& result, const Job& job) const;
    ScsiOutcome inquiry(const Job& job, const ata_identify_data& identify);
    ScsiOutcome capacity(const Job& job, const ata_identify_data& identify);
    ScsiOutcome mode_sense(const Job& job, const ata_identify_data& identify);
    ScsiOutcome pass_through_outcome(const Job& job, const ata_result_fis& result) const;
    ScsiOutcome send(const Job& job, std::span<const u8> reply, u32 allocation);
    void medium_steps(Job& job, u8 command, u64 block, u64 count);
    ScsiOutcome mode_select(Job& job);

    Disk& disk_;
    ScsiInitiator& initiator_;
    SataDrive drive_;
    Event answer_;
    Event pass_through_limit_;
    std::deque<Job> jobs_;
    bool at_drive_ = false;
    class LocalData final : public DataPort {
    public:
        std::vector<u8> bytes;
        void to_host(std::span<const u8> from) override { bytes.insert(bytes.end(), from.begin(), from.end()); }
        void from_host(std::span<u8> to) override { std::ranges::fill(to, 0); }
        void pass_to_host(size_t size) override { bytes.resize(bytes.size() + size); }
        void pass_from_host(size_t) override {}
    } local_;
};

} // namespace sim
