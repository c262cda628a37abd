// The ATA front of a disk. It exists while the disk has power.
//
// It works on one command at a time, and a seed picks which of the queued ones. An error on a queued command drops
// all the others, and the drive then refuses everything until its error log has been read or it is reset.
#pragma once

#include "sim/devices/disk.h"
#include "wire/ata.h"

namespace sim {

// The adapter, as a drive sees it over the cable. Commands go by the adapter's slot.
class SataLink {
public:
    virtual DataPort& open_data(u32 slot) = 0;
    virtual void command_ended(const ata_result_fis& result, bool by_pio) = 0;
    virtual void queued_command_ended(u32 tag) = 0;
    virtual void queue_failed(const ata_result_fis& result) = 0;

protected:
    ~SataLink() = default;
};

// What every model of a machine shares.
struct Surroundings {
    Clock& clock;
    Random& random;
    PowerSupply& power;
};

class SataDrive {
public:
    SataDrive(Disk& disk, SataLink& link, const Surroundings& surroundings);
    ~SataDrive() { disk_.lose_power(); }

    static bool is_queued(const ata_command_fis& fis);
    bool is_idle() const { return commands_.empty() && hung_tags_ == 0; }

    // False when a queued command is refused at once; `command_ended` has then been called.
    bool accept(const ata_command_fis& fis, u32 slot);
    void drop_commands();
    void reset();

private:
    struct Command {
        ata_command_fis fis;
        u32 slot;
    };

    void work_on_next();
    void schedule_next();
    void end_queued(const Command& command, const ata_result_fis& result);
    ata_result_fis execute(const Command& command, const DiskCommand& request);
    ata_result_fis access_medium(const Command& command, const DiskCommand& request);
    ata_result_fis set_features(const ata_command_fis& fis);
    ata_result_fis read_log(const Command& command);
    ata_result_fis smart(const Command& command);
    ata_result_fis download_microcode(const Command& command);
    template <typename Page>
    ata_result_fis send_page(const Command& command, const Page& page);

    Disk& disk_;
    SataLink& link_;
    Surroundings surroundings_;
    Event next_command_;
    static constexpr u32 COMMAND_SLOTS = 32; // one a tag
    std::vector<Command> commands_;          // room for all from the start, so that a command allocates nothing
    u32 hung_tags_ = 0;
    ncq_error_log error_log_{};
    bool awaits_log_read_ = false;
};

} // namespace sim
