// What lies behind a phy of the SAS adapter, as the adapter sees it: a target that takes SCSI tasks. A SAS drive is
// one by itself; a SATA drive becomes one through the adapter's translation.
#pragma once

#include "sim/devices/disk.h"
#include "wire/scsi.h"

#include <array>

namespace sim {

constexpr u32 SCSI_TASK_CDB_SIZE = 32;
constexpr u32 SCSI_SENSE_SIZE = 252;

struct ScsiTask {
    u32 tag; // the adapter's own name for it
    std::array<u8, SCSI_TASK_CDB_SIZE> cdb{};
    u8 cdb_length = 0;
    u16 lun = 0;         // of the first level of the LUN address
    u32 data_length = 0; // that the host has room for, or sends
    bool to_device = false;
};

struct ScsiOutcome {
    u8 status = SCSI_STATUS_GOOD;
    u8 sense_length = 0; // only with CHECK CONDITION
    std::array<u8, SCSI_SENSE_SIZE> sense{};
};

// The adapter, as a target sees it.
class ScsiInitiator {
public:
    // The data of a task that has not ended; each call goes on where the last one of the task ended.
    virtual DataPort& open_data(u32 tag) = 0;
    virtual void task_ended(u32 tag, const ScsiOutcome& outcome) = 0;

protected:
    ~ScsiInitiator() = default;
};

class ScsiTarget {
public:
    virtual ~ScsiTarget() = default;

    virtual void accept(const ScsiTask& task) = 0;
    virtual bool holds(u32 tag) const = 0;
    // The task never ends; false when the target did not hold it.
    virtual bool drop(u32 tag) = 0;
    virtual void drop_all() = 0;
    // A logical unit or target reset: every task is dropped, and the next command hears of the reset.
    virtual void reset() = 0;
    // A unit attention that the next command would report: sense key, ASC, ASCQ.
    virtual std::optional<std::array<u8, 3>> pending_attention() const = 0;
};

// Fixed-format sense data, current.
inline ScsiOutcome check_condition(u8 key, u8 asc, u8 ascq, std::optional<u64> information = std::nullopt)
{
    ScsiOutcome outcome{.status = SCSI_STATUS_CHECK_CONDITION, .sense_length = sizeof(fixed_sense_data)};
    auto& sense = view_as<fixed_sense_data>(outcome.sense.data());
    sense.response_code = SENSE_FIXED | (information ? SENSE_INFORMATION_VALID : 0);
    sense.key = key;
    sense.information = static_cast<u32>(information.value_or(0));
    sense.additional_length = sizeof(fixed_sense_data) - SENSE_HEADER_SIZE;
    sense.asc = asc;
    sense.ascq = ascq;
    return outcome;
}

inline ScsiOutcome illegal_request(u8 asc = ASC_INVALID_FIELD_IN_CDB)
{
    return check_condition(SENSE_ILLEGAL_REQUEST, asc, 0);
}

} // namespace sim
