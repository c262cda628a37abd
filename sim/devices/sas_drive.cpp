/*
 * Plays a SAS disk, or the enclosure processor beside it, for an initiator that sends SCSI
 * commands. A task enters through accept, waits in commands_ for a latency timer, then passes the
 * disk's fault hook, the general refusals and execute, and its outcome goes back through
 * task_ended. Tasks that meet a hang stay in hung_, and a START or SANITIZE without the immediate
 * bit stays in waiting_ until its timer fires. Spin state and the pending unit attention belong to
 * the drive, while medium, cache setting and a running sanitize belong to the Disk, so a sanitize
 * outlives the drive object and is resumed by the next one.
 */
#include "sim/devices/sas_drive.h"

#include "sim/devices/ata_pages.h"
#include "wire/ata_pass_through.h"
#include "wire/scsi_pages.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

namespace sim {
namespace {

constexpr u8 ASC_INVALID_COMMAND = ASC_INVALID_OPCODE;
// The two qualifiers tell the host which event raised the unit attention: construction of the
// drive or a later reset().
constexpr u8 ASCQ_POWER_ON = 0x00;
constexpr u8 ASCQ_DEVICE_RESET = 0x03;
// Set in the first of the sense-key-specific bytes; without it a host has to ignore the progress
// value that follows.
constexpr u8 SENSE_KEY_SPECIFIC_VALID = 0x80;
constexpr u8 LUN_NOT_PRESENT = 0x7F; // qualifier 3, type unknown
constexpr u8 DPO_FUA_SUPPORTED = 0x10;
constexpr u8 ASSOCIATION_TARGET_PORT = 0x10;
constexpr u8 PROTOCOL_IDENTIFIER_VALID = 0x80;
constexpr s8 TEMPERATURE_REFERENCE = 60;
constexpr u8 EXCEPTION_FAILURE_PREDICTED = 0x5D;
// Reported only when the disk's identity gives no rotation rate and the disk is not solid state.
constexpr u16 DISK_RPM = 10000;
// In the rotation rate field, 1 is a code for a medium that does not rotate, not a speed.
constexpr u16 MEDIUM_NOT_ROTATING = 1;

// The Extended INQUIRY Data page's byte of write features.
enum : u8 {
    EXTENDED_VOLATILE_CACHE = 0x01,      // V_SUP
    EXTENDED_CORRECTION_DISABLE = 0x04,  // CRD_SUP
    EXTENDED_WRITE_UNCORRECTABLE = 0x08, // WU_SUP
};

// WRITE LONG's byte 1, above WRITE LONG(16)'s service action.
enum : u8 {
    WRITE_LONG_CORRECTION_DISABLE = 0x80, // COR_DIS
    WRITE_LONG_UNCORRECTABLE = 0x40,      // WR_UNCOR
    WRITE_LONG_PHYSICAL_BLOCK = 0x20,     // PBLOCK
};

// REPORT SUPPORTED OPERATION CODES: the request for the timeouts beside each command, and the list of all of them.
constexpr u8 REPORT_TIMEOUTS = 0x80; // RCTD, in byte 2 beside the reporting options
constexpr u8 REPORT_ALL_COMMANDS = 0x00;

// Three groups share this enum: the immediate bit and action mask of CDB byte 1, the service
// actions themselves, and the two OVERWRITE_ fields, which apply to byte 0 of the parameter list.
// SANITIZE_IMMEDIATE and OVERWRITE_INVERT have the same value but belong to different bytes.
enum : u8 {
    SANITIZE_IMMEDIATE = 0x80,
    SANITIZE_ACTION_MASK = 0x1F,
    SANITIZE_OVERWRITE = 0x01,
    SANITIZE_BLOCK_ERASE = 0x02,
    SANITIZE_CRYPTO_ERASE = 0x03,
    SANITIZE_EXIT_FAILURE_MODE = 0x1F,
    OVERWRITE_INVERT = 0x80,
    OVERWRITE_COUNT_MASK = 0x1F,
};

// SANITIZE's usage map for REPORT SUPPORTED OPERATION CODES: IMMED in byte 1 beside the service action, and the
// parameter list length.
constexpr std::array<u8, 10> SANITIZE_USAGE = {SCSI_SANITIZE, SANITIZE_IMMEDIATE, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0};

// The first is a bit of LOG SENSE that log_sense refuses; the second makes REASSIGN BLOCKS read
// its list length from four header bytes instead of two.
enum : u8 {
    LOG_SAVE_PARAMETERS = 0x01,
    REASSIGN_LONG_LIST = 0x01,
};

// The data of the medium, kept where the drive can compare it.
class Capture final : public DataPort {
public:
    // Grows with each call, so the bytes stand in medium order from the start of the read. Skipped
    // stretches are appended as zeros, which keeps later offsets right. The from_host side does
    // nothing because a Capture is only handed to a read.
    std::vector<u8> bytes;
    void to_host(std::span<const u8> from) override { bytes.insert(bytes.end(), from.begin(), from.end()); }
    void from_host(std::span<u8>) override {}
    void pass_to_host(size_t size) override { bytes.resize(bytes.size() + size); }
    void pass_from_host(size_t) override {}
};

// Depends on nothing but the name, so a disk keeps its SAS address from run to run. The cast to u8
// matters: a negative char would otherwise be sign-extended and flip the upper bits of the hash.
u64 name_hash(const std::string& name)
{
    u64 hash = 0xCBF29CE484222325;
    for (char character : name)
        hash = (hash ^ static_cast<u8>(character)) * 0x100000001B3;
    return hash;
}

ScsiOutcome good()
{
    return {};
}

// Commands refused with NOT READY while the medium is not spinning. SANITIZE is absent because it
// makes that check itself, after its parameters; mode, log and START STOP UNIT commands are absent
// because they work on a stopped drive.
bool reads_medium(u8 opcode)
{
    switch (opcode) {
    case SCSI_READ_10:
    case SCSI_READ_16:
    case SCSI_WRITE_10:
    case SCSI_WRITE_16:
    case SCSI_VERIFY_10:
    case SCSI_VERIFY_16:
    case SCSI_SYNCHRONIZE_CACHE_10:
    case SCSI_SYNCHRONIZE_CACHE_16:
    case SCSI_READ_CAPACITY_10:
    case SCSI_SERVICE_ACTION_IN_16:
    case SCSI_REASSIGN_BLOCKS:
    case SCSI_TEST_UNIT_READY:
    case SCSI_REZERO_UNIT:
    case SCSI_WRITE_LONG_10:
    case SCSI_SERVICE_ACTION_OUT_16:
        return true;
    default:
        return false;
    }
}

// What a unit attention, a sanitize and a stopped medium let by.
bool always_answered(u8 opcode)
{
    // These three leave a pending unit attention in place when refusal lets them through; REQUEST
    // SENSE then reports it as data and clears it.
    return opcode == SCSI_INQUIRY || opcode == SCSI_REQUEST_SENSE || opcode == SCSI_REPORT_LUNS;
}

// Sorts commands for the disk's fault hook. Everything but Other must have a CDB that range_of can
// read, since work_on_next calls range_of for exactly those.
DiskOperation operation_of(u8 opcode)
{
    switch (opcode) {
    case SCSI_READ_10:
    case SCSI_READ_16:
        return DiskOperation::Read;
    case SCSI_WRITE_10:
    case SCSI_WRITE_16:
        return DiskOperation::Write;
    case SCSI_VERIFY_10:
    case SCSI_VERIFY_16:
        return DiskOperation::Verify;
    case SCSI_SYNCHRONIZE_CACHE_10:
    case SCSI_SYNCHRONIZE_CACHE_16:
        return DiskOperation::Flush;
    default:
        return DiskOperation::Other;
    }
}

// The block range of a command of the READ(10) or READ(16) shape.
std::pair<u64, u32> range_of(const ScsiTask& task)
{
    // The 16-byte forms hold a wider block number and count at other offsets, so the opcode has to
    // pick the layout. An opcode not named here is read as the 10-byte shape, so a new 16-byte
    // command must be added to this test.
    if (task.cdb[0] == SCSI_READ_16 || task.cdb[0] == SCSI_WRITE_16 || task.cdb[0] == SCSI_VERIFY_16 ||
        task.cdb[0] == SCSI_SYNCHRONIZE_CACHE_16) {
        const auto& cdb = view_as<rw16_cdb>(task.cdb.data());
        return {cdb.block, cdb.count};
    }
    const auto& cdb = view_as<rw10_cdb>(task.cdb.data());
    return {cdb.block, cdb.count};
}

// Turns a fault from the disk into the sense data a SAS host would see. The block goes into the
// sense only for the two medium errors, where it says which block failed.
ScsiOutcome of_fault(const MetFault& met, u64 block)
{
    switch (met.fault) {
    case DiskFault::Aborted:
        return check_condition(SENSE_ABORTED_COMMAND, ASC_NONE, 0);
    case DiskFault::MediumError:
        return check_condition(SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR, 0, block);
    case DiskFault::NotFound:
        return check_condition(SENSE_MEDIUM_ERROR, ASC_RECORD_NOT_FOUND, 0x01, block);
    case DiskFault::DeviceFault:
        return check_condition(SENSE_HARDWARE_ERROR, ASC_INTERNAL_TARGET_FAILURE, 0);
    case DiskFault::LinkCorruption:
        return check_condition(SENSE_ABORTED_COMMAND, 0x47, 0x03); // information unit CRC error
    case DiskFault::Reported:
        // A SAS front reads the chosen registers as a sense key, an additional sense code and its qualifier.
        return check_condition(met.registers.status & SENSE_KEY_MASK, met.registers.error, met.registers.qualifier);
    // work_on_next parks a hanging task before it gets here, so this case only keeps the switch
    // complete.
    case DiskFault::Hang:
        break;
    }
    return check_condition(SENSE_HARDWARE_ERROR, ASC_INTERNAL_TARGET_FAILURE, 0);
}

} // namespace

SasDrive::SasDrive(Disk& disk, ScsiInitiator& initiator, const Surroundings& surroundings)
    : disk_(disk), initiator_(initiator), surroundings_(surroundings),
      next_command_(surroundings.clock, [this] { work_on_next(); }),
      spin_up_(surroundings.clock, [this] { spun_up(); }),
      sanitize_end_(surroundings.clock, [this] { sanitize_done(); }),
      attention_(std::array<u8, 3>{SENSE_UNIT_ATTENTION, ASC_RESET_OCCURRED, ASCQ_POWER_ON})
{
    // Room for 256 tasks is taken once; a deeper queue still works, but the vector then has to
    // grow.
    commands_.reserve(256); // its task set, so that a deep queue takes no memory from the heap
    // A sanitize left on the disk by an earlier drive object goes on from the time it had already
    // done.
    if (disk_.sanitizing)
        start_sanitize(*disk_.sanitizing);
}

// Banks the time the sanitize has run since sanitize_resumed_, so the next drive on this disk does
// only the rest. Nothing else adds to done while the sanitize runs.
SasDrive::~SasDrive()
{
    if (disk_.sanitizing)
        disk_.sanitizing->done += surroundings_.clock.now() - sanitize_resumed_;
    disk_.lose_power();
}

u64 SasDrive::sas_address(const Disk& disk)
{
    // The mask lets 24 bits of the hash through and leaves the lowest four bits zero. That gap
    // gives unit_name room to set bit 3, so an address ending in 0 belongs to a unit name ending
    // in 8 and the two never coincide.
    constexpr u64 NAA_5_OF_THE_MODEL = 0x5000'0D15'C000'0000;
    return NAA_5_OF_THE_MODEL | (name_hash(disk.name()) & 0x0FFF'FFF0);
}

u64 SasDrive::unit_name(const Disk& disk)
{
    return sas_address(disk) | 0x8;
}

// Only queues the task; even a command that will be refused waits for the timer. While the timer
// is armed nothing more is needed, because work_on_next arms it again for as long as tasks remain.
void SasDrive::accept(const ScsiTask& task)
{
    commands_.push_back(task);
    if (!next_command_.armed())
        schedule_next();
}

// An accepted task waits in one of three places: queued, hung, or waiting for a spin-up or
// sanitize to end. A new place to keep tasks has to be added here and in drop and drop_all.
bool SasDrive::holds(u32 tag) const
{
    auto is = [&](const ScsiTask& task) { return task.tag == tag; };
    return std::ranges::any_of(commands_, is) || std::ranges::any_of(hung_, is) ||
           std::ranges::any_of(waiting_, [&](const auto& entry) { return entry.first.tag == tag; });
}

// Removes the task without calling task_ended, and returns false if no task had the tag. Dropping
// a waiting START or SANITIZE does not stop the spin-up or sanitize it began.
bool SasDrive::drop(u32 tag)
{
    auto is = [&](const ScsiTask& task) { return task.tag == tag; };
    const size_t before = commands_.size() + hung_.size() + waiting_.size();
    std::erase_if(commands_, is);
    std::erase_if(hung_, is);
    std::erase_if(waiting_, [&](const auto& entry) { return entry.first.tag == tag; });
    // work_on_next takes the front of commands_ without looking, so the timer must not fire on an
    // empty queue.
    if (commands_.empty())
        next_command_.cancel();
    return commands_.size() + hung_.size() + waiting_.size() != before;
}

void SasDrive::drop_all()
{
    commands_.clear();
    hung_.clear();
    waiting_.clear();
    next_command_.cancel();
}

// A spin-up or a sanitize goes on; the medium keeps its state.
void SasDrive::reset()
{
    // The dropped tasks get no outcome. The attention then replaces one still pending, so after a
    // reset that follows power-on the host hears only of the reset.
    drop_all();
    attention_ = std::array<u8, 3>{SENSE_UNIT_ATTENTION, ASC_RESET_OCCURRED, ASCQ_DEVICE_RESET};
}

void SasDrive::schedule_next()
{
    // Seed 0 gives the exact latency, so a run can be repeated. Otherwise the delay is drawn from
    // half to one and a half times the latency: a latency of 100 gives a range of 50 to 150.
    Random& random = surroundings_.random;
    const s64 latency = disk_.latency.count();
    next_command_.arm_after(random.seed() == 0 ? disk_.latency
                                               : Duration(random.between(latency / 2, latency * 3 / 2)));
}

void SasDrive::work_on_next()
{
    // With a seed, a random queued task is swapped to the front, so commands may run out of order
    // as in a real task set. With seed 0 the queue is strictly first in, first out.
    if (Random& random = surroundings_.random; random.seed() != 0)
        std::swap(commands_.front(), commands_[random.below(commands_.size())]);
    // Copied, because the erase on the next line destroys the queued element.
    const ScsiTask task = commands_.front();
    commands_.erase(commands_.begin());
    // The timer is armed before this task runs. If ending the task leads the initiator to send
    // another, accept finds the timer armed and does not start the delay anew.
    if (!commands_.empty())
        schedule_next();

    // CDBs of other commands have a different layout, so the disk is told a range of zero blocks
    // for them rather than bytes read from the wrong fields.
    const auto [block, count] =
        operation_of(task.cdb[0]) == DiskOperation::Other ? std::pair<u64, u32>{0, 0} : range_of(task);
    // The disk is asked before refusal looks at the task, so a fault can strike any command, even
    // INQUIRY or one that a unit attention would have refused. In that case the attention stays
    // pending for a later command.
    const std::optional<MetFault> fault = disk_.begin({.operation = operation_of(task.cdb[0]),
                                                       .opcode = task.cdb[0],
                                                       .block = block,
                                                       .count = count,
                                                       .at = surroundings_.clock.now()});
    // A hung task gets no answer; it stays known to holds until drop or drop_all removes it.
    if (fault && fault->fault == DiskFault::Hang)
        return hung_.push_back(task);
    // A fault that names its own block reports that one; otherwise the first block of the command
    // is reported.
    if (fault)
        return end(task, of_fault(*fault, fault->block.value_or(block)));
    if (std::optional<ScsiOutcome> refused = refusal(task))
        return end(task, *refused);
    Answer answer = execute(task);
    // An answer with ends unset belongs to a task now in waiting_, which finish_waiting will end.
    // Ending it here too would answer the host twice.
    if (answer.ends)
        end(task, answer.outcome);
}

void SasDrive::end(const ScsiTask& task, const ScsiOutcome& outcome)
{
    initiator_.task_ended(task.tag, outcome);
}

// What a command meets before it is looked at: another logical unit, a unit attention, a sanitize, a stopped medium.
std::optional<ScsiOutcome> SasDrive::refusal(const ScsiTask& task)
{
    // The order decides which condition the host sees first: wrong logical unit, unit attention,
    // sanitize, then spin state.
    const u8 opcode = task.cdb[0];
    // The three exceptions are let through because they answer for an absent unit themselves:
    // INQUIRY with LUN_NOT_PRESENT, REQUEST SENSE with the error as its data, and REPORT LUNS with
    // the same list.
    if (task.lun != 0 && opcode != SCSI_INQUIRY && opcode != SCSI_REPORT_LUNS && opcode != SCSI_REQUEST_SENSE)
        return illegal_request(ASC_UNIT_NOT_SUPPORTED);
    if (always_answered(opcode))
        return std::nullopt;
    if (attention_) {
        // The exchange clears the attention as it is read, so it is reported once. The command
        // that meets it is not carried out, and the host has to send it again.
        const auto [key, asc, ascq] = *std::exchange(attention_, std::nullopt);
        return check_condition(key, asc, ascq);
    }
    const bool enclosure = disk_.interface() == DiskInterface::EnclosureProcessor;
    // An enclosure has no medium, so neither sanitize nor spin state can hold its commands back.
    if (enclosure)
        return std::nullopt;
    if (disk_.sanitizing)
        return sanitize_sense();
    if (reads_medium(opcode) && spin_ != Spin::Ready)
        return not_ready();
    return std::nullopt;
}

ScsiOutcome SasDrive::not_ready() const
{
    // Gives the host its next step: send a START, wait, or give up. Ready is not expected, since
    // the callers ask only when the medium is not ready.
    switch (spin_) {
    case Spin::Stopped:
        return check_condition(SENSE_NOT_READY, ASC_NOT_READY, ASCQ_START_REQUIRED);
    case Spin::SpinningUp:
        return check_condition(SENSE_NOT_READY, ASC_NOT_READY, ASCQ_BECOMING_READY);
    case Spin::Failed:
        return check_condition(SENSE_NOT_READY, ASC_NOT_READY, ASCQ_MANUAL_INTERVENTION);
    case Spin::Ready:
        break;
    }
    return good();
}

ScsiOutcome SasDrive::sanitize_sense() const
{
    ScsiOutcome outcome = check_condition(SENSE_NOT_READY, ASC_NOT_READY, ASCQ_SANITIZE_IN_PROGRESS);
    // The sense-key-specific bytes normally point at a faulty field; for a drive that is not ready
    // they carry progress instead, as a fraction of 65536.
    auto& sense = view_as<fixed_sense_data>(outcome.sense.data());
    sense.bit_pointer = SENSE_KEY_SPECIFIC_VALID;
    sense.field_pointer = sanitize_progress();
    return outcome;
}

// Runs after refusal, so for a disk each medium command here finds it spun up and not being
// sanitized. That is why TEST UNIT READY can simply answer good. A command added here also belongs
// in command_list.
SasDrive::Answer SasDrive::execute(const ScsiTask& task)
{
    const bool enclosure = disk_.interface() == DiskInterface::EnclosureProcessor;
    switch (task.cdb[0]) {
    case SCSI_TEST_UNIT_READY:
        return {good()};
    case SCSI_INQUIRY:
        return {inquiry(task)};
    case SCSI_REQUEST_SENSE:
        return {request_sense(task)};
    case SCSI_REPORT_LUNS:
        return {report_luns(task)};
    default:
        break;
    }
    // An enclosure answers the four commands above and nothing else.
    if (enclosure)
        return {illegal_request(ASC_INVALID_COMMAND)};

    switch (task.cdb[0]) {
    case SCSI_START_STOP_UNIT:
        return start_stop(task);
    case SCSI_READ_CAPACITY_10:
        return {read_capacity(task)};
    case SCSI_REZERO_UNIT: // obsolete, and still answered: it only moves the heads to the first block
        return {good()};
    case SCSI_SERVICE_ACTION_IN_16:
        if ((task.cdb[1] & SERVICE_ACTION_MASK) != SERVICE_READ_CAPACITY_16)
            return {illegal_request()};
        return {read_capacity(task)};
    case SCSI_READ_10:
    case SCSI_READ_16:
    case SCSI_WRITE_10:
    case SCSI_WRITE_16:
    case SCSI_VERIFY_10:
    case SCSI_VERIFY_16:
        return {access_medium(task)};
    case SCSI_SYNCHRONIZE_CACHE_10:
    case SCSI_SYNCHRONIZE_CACHE_16:
        // Flushes without regard to the block range, which has served only the fault hook.
        disk_.flush();
        return {good()};
    case SCSI_MODE_SENSE_6:
        return {mode_sense(task)};
    case SCSI_MODE_SELECT_6:
        return {mode_select(task)};
    case SCSI_REASSIGN_BLOCKS:
        return {reassign_blocks(task)};
    case SCSI_LOG_SENSE:
        return {log_sense(task)};
    case SCSI_WRITE_BUFFER:
        return {write_buffer(task)};
    case SCSI_WRITE_LONG_10:
    case SCSI_SERVICE_ACTION_OUT_16:
        return {write_long(task)};
    case SCSI_SANITIZE:
        return sanitize(task);
    case SCSI_MAINTENANCE_IN:
        // A drive with the older front does not know the command at all, so the opcode is refused
        // rather than a field of the CDB.
        if (disk_.old_sas_front)
            return {illegal_request(ASC_INVALID_COMMAND)};
        if ((task.cdb[1] & SERVICE_ACTION_MASK) != SERVICE_REPORT_SUPPORTED_OPCODES)
            return {illegal_request()};
        return {report_supported_opcodes(task)};
    default:
        return {illegal_request(ASC_INVALID_COMMAND)};
    }
}

// Sends at most as many bytes as the host has room for, and cutting a reply short is still
// success. Length fields inside the reply keep the full size, so a host can ask with a small
// allocation first and then again with enough.
ScsiOutcome SasDrive::send(const ScsiTask& task, std::span<const u8> reply, u32 allocation)
{
    initiator_.open_data(task.tag).to_host(reply.first(std::min<size_t>(reply.size(), allocation)));
    return good();
}

// ---- Identity ----

ScsiOutcome SasDrive::inquiry(const ScsiTask& task)
{
    const auto& cdb = view_as<inquiry_cdb>(task.cdb.data());
    const bool enclosure = disk_.interface() == DiskInterface::EnclosureProcessor;
    // For another logical unit INQUIRY still succeeds, and this byte is what tells the host that
    // nothing is there.
    const u8 peripheral = task.lun != 0 ? LUN_NOT_PRESENT : enclosure ? u8{TYPE_ENCLOSURE} : u8{TYPE_DISK};
    if (!(cdb.flags & INQUIRY_VITAL_PRODUCT_DATA)) {
        if (cdb.page != 0)
            return illegal_request();
        const DiskIdentity& identity = disk_.identity();
        const std::string model = !identity.model.empty()  ? identity.model
                                  : enclosure              ? "STANDIN SAS ENCLOSURE"
                                  : disk_.is_solid_state() ? "STANDIN SAS SSD"
                                                           : "STANDIN SAS DISK";
        // The vendor field holds eight characters, so the first word is the vendor only if it
        // fits. "ACME X100" gives vendor ACME and product X100; in "ACMESTORAGE X1" the space is
        // at 11, so the whole string becomes the product.
        const size_t space = model.find(' ');
        const bool has_vendor = space != std::string::npos && space <= 8;
        const std::array<u8, 96> reply = standard_inquiry(
            peripheral, has_vendor ? model.substr(0, space) : "STANDIN", has_vendor ? model.substr(space + 1) : model,
            identity.firmware.empty() ? "S001" : identity.firmware.substr(0, 4));
        return send(task, reply, cdb.allocation);
    }

    // The first four bytes are the page header; its length is filled in at the end, once the page
    // has its final size.
    std::vector<u8> reply(4);
    reply[0] = peripheral;
    reply[1] = cdb.page;
    auto append = [&](std::initializer_list<u8> bytes) { reply.insert(reply.end(), bytes); };
    auto append_u64 = [&](u64 value) {
        for (int shift = 56; shift >= 0; shift -= 8)
            reply.push_back(static_cast<u8>(value >> shift));
    };
    // The two pages that depend on this are both left out of the page list and refused when asked
    // for. The list and the cases below must stay in step.
    const bool modern = !enclosure && !disk_.old_sas_front;
    switch (cdb.page) {
    case VPD_SUPPORTED_PAGES:
        append({VPD_SUPPORTED_PAGES, VPD_SERIAL_NUMBER, VPD_DEVICE_IDENTIFICATION});
        if (modern)
            append({VPD_EXTENDED_INQUIRY, VPD_BLOCK_CHARACTERISTICS});
        break;
    case VPD_SERIAL_NUMBER: {
        const std::string serial = disk_.serial_number();
        reply.insert(reply.end(), serial.begin(), serial.end());
        break;
    }
    case VPD_DEVICE_IDENTIFICATION:
        // Two designators of 4 + 8 bytes follow, so the page length comes to 24: the name of the
        // logical unit first, then the SAS address of the port, marked as such by its association.
        append({CODE_SET_BINARY, DESIGNATOR_NAA, 0, 8});
        append_u64(unit_name(disk_));
        append({PROTOCOL_SAS << 4 | CODE_SET_BINARY,
                PROTOCOL_IDENTIFIER_VALID | ASSOCIATION_TARGET_PORT | DESIGNATOR_NAA, 0, 8});
        append_u64(sas_address(disk_));
        break;
    case VPD_EXTENDED_INQUIRY: {
        if (!modern)
            return illegal_request();
        // Resizing keeps the header bytes already set and fills the rest with zeros, so features
        // not named here read as unsupported. The view is taken afterwards because a resize can
        // move the storage.
        reply.resize(sizeof(vpd_extended_inquiry));
        view_as<vpd_extended_inquiry>(reply.data()).write_features =
            EXTENDED_WRITE_UNCORRECTABLE | EXTENDED_CORRECTION_DISABLE | EXTENDED_VOLATILE_CACHE;
        break;
    }
    case VPD_BLOCK_CHARACTERISTICS: {
        if (!modern)
            return illegal_request();
        reply.resize(sizeof(vpd_block_characteristics));
        const std::optional<u16> rpm = disk_.identity().rpm;
        view_as<vpd_block_characteristics>(reply.data()).rotation_rate = rpm                      ? *rpm
                                                                         : disk_.is_solid_state() ? MEDIUM_NOT_ROTATING
                                                                                                  : DISK_RPM;
        break;
    }
    default:
        return illegal_request();
    }
    // Counts only what follows the header, and needs the finished reply, so it comes after the
    // switch.
    view_as<vpd_header>(reply.data()).length = static_cast<u16>(reply.size() - sizeof(vpd_header));
    return send(task, reply, cdb.allocation);
}

ScsiOutcome SasDrive::request_sense(const ScsiTask& task)
{
    const u8 allocation = view_as<page6_cdb>(task.cdb.data()).length;
    // The sense is returned as data and the command itself ends with good status. The conditions
    // are tried in the order refusal uses, so both tell the host the same story.
    ScsiOutcome current = check_condition(SENSE_NO_SENSE, ASC_NONE, 0);
    if (task.lun != 0)
        current = illegal_request(ASC_UNIT_NOT_SUPPORTED);
    else if (attention_)
        current = check_condition((*attention_)[0], (*attention_)[1], (*attention_)[2]);
    else if (disk_.sanitizing)
        current = sanitize_sense();
    else if (disk_.interface() != DiskInterface::EnclosureProcessor && spin_ != Spin::Ready)
        current = not_ready();
    attention_.reset();
    return send(task, std::span(current.sense).first(current.sense_length), allocation);
}

ScsiOutcome SasDrive::report_luns(const ScsiTask& task)
{
    const auto& cdb = view_as<report_luns_cdb>(task.cdb.data());
    // One entry, left zero, which is logical unit 0. The length counts the entry and not the
    // header.
    std::array<u8, sizeof(lun_list_header) + LUN_ADDRESS_SIZE> reply{};
    view_as<lun_list_header>(reply.data()).length = LUN_ADDRESS_SIZE;
    return send(task, reply, cdb.allocation);
}

// ---- Spinning ----

SasDrive::Answer SasDrive::start_stop(const ScsiTask& task)
{
    const auto& cdb = view_as<start_stop_cdb>(task.cdb.data());
    constexpr u8 POWER_CONDITION_SHIFT = 4;
    constexpr u8 POWER_CONDITION_ACTIVE = 1;
    // With power condition 0 the START bit decides; with the active condition the drive starts
    // whatever that bit says.
    const u8 condition = cdb.action >> POWER_CONDITION_SHIFT;
    const bool start = condition == 0 ? (cdb.action & START_STOP_START) != 0 : condition == POWER_CONDITION_ACTIVE;
    if (condition != 0 && condition != POWER_CONDITION_ACTIVE)
        return {good()}; // the idle and standby conditions are the drive's own business
    if (!start) {
        // The spin-up is cancelled first, or its timer would later set the stopped drive to ready.
        // Stopped is also set before finish_waiting, which reads spin_ and ends the waiting STARTs
        // with good status.
        spin_up_.cancel();
        spin_ = Spin::Stopped;
        finish_waiting(false);
        return {good()};
    }
    if (spin_ == Spin::Ready)
        return {good()};
    // A second START during a spin-up joins the one under way instead of starting its time over.
    if (spin_ != Spin::SpinningUp)
        spin_up();
    // The immediate form answers now, and the host learns of success or failure from later
    // commands. The other form waits in waiting_, marked false for a spin-up.
    if (cdb.flags & START_STOP_IMMEDIATE)
        return {good()};
    waiting_.emplace_back(task, false);
    return {{}, false};
}

void SasDrive::spin_up()
{
    spin_ = Spin::SpinningUp;
    spin_up_.arm_after(disk_.spin_up_time);
}

// A drive that cannot spin up still takes its full time before it fails. From Failed, a new START
// tries again, since start_stop only skips the spin-up when one is under way or done.
void SasDrive::spun_up()
{
    spin_ = disk_.spins_up ? Spin::Ready : Spin::Failed;
    finish_waiting(false);
}

// The START STOP UNIT commands, or the SANITIZE commands, that wait.
void SasDrive::finish_waiting(bool sanitizing)
{
    // The tasks leave waiting_ before the first is ended, so a call back into the drive from
    // task_ended cannot disturb the walk through the list. The flag in each entry is true for
    // SANITIZE and false for START.
    std::vector<std::pair<ScsiTask, bool>> ending;
    std::erase_if(waiting_, [&](const auto& entry) {
        if (entry.second != sanitizing)
            return false;
        ending.push_back(entry);
        return true;
    });
    // A START counts as successful if the drive is ready or was stopped meanwhile; a failed
    // spin-up gives the sense of not_ready. A SANITIZE ends with good status whatever the spin
    // state.
    for (const auto& [task, by_sanitize] : ending)
        end(task, by_sanitize || spin_ == Spin::Ready || spin_ == Spin::Stopped ? good() : not_ready());
}

// ---- The medium ----

ScsiOutcome SasDrive::read_capacity(const ScsiTask& task)
{
    // READ CAPACITY reports the address of the last block, not the number of blocks.
    const u64 last = logical_blocks(disk_) - 1;
    const u32 block_length = disk_.identity().logical_block;
    if (task.cdb[0] == SCSI_READ_CAPACITY_10) {
        const auto& cdb = view_as<capacity10_cdb>(task.cdb.data());
        if (cdb.block != 0 && !(cdb.partial & CAPACITY_PARTIAL_MEDIUM))
            return illegal_request();
        // A disk too large for the 32-bit field reports CAPACITY_NEEDS_16, which tells the host to
        // use the 16-byte command. The 10-byte CDB has no allocation length, so the whole
        // structure is sent.
        capacity10_data data{static_cast<u32>(std::min<u64>(last, CAPACITY_NEEDS_16)), block_length};
        return send(task, {reinterpret_cast<const u8*>(&data), sizeof(data)}, sizeof(data));
    }
    const auto& cdb = view_as<capacity16_cdb>(task.cdb.data());
    capacity16_data data{};
    data.last_block = last;
    data.block_length = block_length;
    // The exponent is a power of two: physical blocks of 4096 bytes with logical blocks of 512
    // give 8, whose trailing zeros count 3. The physical size must be a power of two times the
    // logical one.
    data.exponents = static_cast<u8>(std::countr_zero(disk_.identity().physical_block / block_length));
    return send(task, {reinterpret_cast<const u8*>(&data), sizeof(data)}, cdb.allocation);
}

ScsiOutcome SasDrive::access_medium(const ScsiTask& task)
{
    const u8 opcode = task.cdb[0];
    const auto [block, count] = range_of(task);
    const u64 blocks = logical_blocks(disk_);
    // Compares by subtraction, because block + count could wrap around for a huge block number.
    // With 1000 blocks, block 990 takes a count of 10 but not 11; block 1000 passes only with a
    // count of 0.
    if (block > blocks || count > blocks - block)
        return check_condition(SENSE_ILLEGAL_REQUEST, ASC_BLOCK_OUT_OF_RANGE, 0);
    if (count == 0)
        return good();
    // The disk counts in units of BLOCK_SIZE, the host in logical blocks. If BLOCK_SIZE is 512, a
    // drive with 4096-byte blocks has 8 units to each, so block 3 starts at unit 24.
    const u32 per_logical = disk_.identity().logical_block / BLOCK_SIZE;
    const u64 first = block * per_logical;
    const u32 length = count * per_logical;
    const bool force_unit_access = (task.cdb[1] & CDB_FORCE_UNIT_ACCESS) != 0;

    if (opcode == SCSI_WRITE_10 || opcode == SCSI_WRITE_16) {
        disk_.write(first, length, initiator_.open_data(task.tag), surroundings_.power, surroundings_.random);
        // Forced unit access is met by flushing the cache after the write, so good status means
        // the data has left the cache.
        if (force_unit_access)
            disk_.flush();
        return good();
    }
    const std::optional<u64> unreadable = disk_.first_unreadable(first, length);
    // Rounds down to a whole logical block, so the host gets no part of a bad one: with 8 units to
    // a block, a bad unit 13 ends the good data at 8. It cannot fall below first, which is itself
    // a multiple of per_logical.
    const u64 good_end = unreadable ? *unreadable / per_logical * per_logical : first + length;
    if (opcode == SCSI_READ_10 || opcode == SCSI_READ_16) {
        disk_.read(first, static_cast<u32>(good_end - first), initiator_.open_data(task.tag));
    } else {
        // Without byte check a VERIFY moves no data; it only reports whether the range can be
        // read.
        const u8 byte_check = task.cdb[1] & VERIFY_BYTE_CHECK_MASK;
        if (byte_check != 0 && byte_check != VERIFY_COMPARE)
            return illegal_request();
        if (byte_check == VERIFY_COMPARE) {
            // The host sends data for the whole range even if part of it is unreadable, so all of
            // it is taken before the comparison.
            std::vector<u8> sent(size_t{length} * BLOCK_SIZE);
            initiator_.open_data(task.tag).from_host(sent);
            Capture medium;
            disk_.read(first, static_cast<u32>(good_end - first), medium);
            // The medium's bytes may be fewer than those sent, and the comparison then stops at
            // the shorter end. A difference ahead of a bad block is therefore reported as a
            // miscompare, before the medium error.
            const auto differs = std::ranges::mismatch(medium.bytes, sent).in1;
            if (differs != medium.bytes.end()) {
                // Byte offset to logical block: with 512-byte units, 8 to a block, and first at
                // 16, a difference at byte 5000 is unit 9 past first, so unit 25 and block 3.
                const u64 at = first + static_cast<u64>(differs - medium.bytes.begin()) / BLOCK_SIZE;
                return check_condition(SENSE_MISCOMPARE, ASC_MISCOMPARE_DURING_VERIFY, 0, at / per_logical);
            }
        }
    }
    // For a read, the good blocks ahead of the bad one have already been sent; the block in the
    // sense tells the host where they stop.
    if (unreadable)
        return check_condition(SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR, 0, *unreadable / per_logical);
    return good();
}

// Takes a four-byte header with the list length, then that many bytes of big-endian block numbers,
// four or eight bytes each as the CDB says.
ScsiOutcome SasDrive::reassign_blocks(const ScsiTask& task)
{
    const bool long_lba = task.cdb[1] & REASSIGN_LONG_LBA;
    const bool long_list = task.cdb[1] & REASSIGN_LONG_LIST;
    DataPort& port = initiator_.open_data(task.tag);
    std::array<u8, 4> header{};
    port.from_host(header);
    const u32 length = long_list ? u32{header[0]} << 24 | u32{header[1]} << 16 | u32{header[2]} << 8 | header[3]
                                 : u32{header[2]} << 8 | header[3];
    const u32 entry = long_lba ? 8 : 4;
    // Checked before the list is allocated and read. A length of 12 is three short entries, but no
    // whole number of long ones, and is refused.
    if (length % entry != 0 || length > task.data_length)
        return illegal_request(ASC_PARAMETER_LIST_LENGTH);
    std::vector<u8> list(length);
    port.from_host(list);
    const u32 per_logical = disk_.identity().logical_block / BLOCK_SIZE;
    for (u32 offset = 0; offset < length; offset += entry) {
        u64 block = 0;
        for (u32 i = 0; i < entry; i++)
            block = block << 8 | list[offset + i];
        // Entries are handled in order, so those ahead of a bad one have already been reassigned.
        // The sense carries the refused block number.
        if (block >= logical_blocks(disk_))
            return check_condition(SENSE_ILLEGAL_REQUEST, ASC_BLOCK_OUT_OF_RANGE, 0, block);
        disk_.reassign(block * per_logical, per_logical);
    }
    return good();
}

// WRITE LONG with WR_UNCOR and no data marks the block so that every read of it fails until it is written again; with
// COR_DIS too, a read fails without the drive's recovery being tried, which on this medium is the same. The drive keeps
// no check bytes that a long sector could carry, so it takes WRITE LONG only in that form, as SBC lets a drive do.
ScsiOutcome SasDrive::write_long(const ScsiTask& task)
{
    // The service action is checked first, because this opcode carries other commands whose CDBs
    // do not have the WRITE LONG(16) layout.
    const bool long_form = task.cdb[0] == SCSI_SERVICE_ACTION_OUT_16;
    if (long_form && (task.cdb[1] & SERVICE_ACTION_MASK) != SERVICE_WRITE_LONG_16)
        return illegal_request(ASC_INVALID_COMMAND);
    const u8 flags =
        task.cdb[1] & (WRITE_LONG_CORRECTION_DISABLE | WRITE_LONG_UNCORRECTABLE | WRITE_LONG_PHYSICAL_BLOCK);
    const u64 block = long_form ? u64{view_as<write_long16_cdb>(task.cdb.data()).block}
                                : u64{view_as<rw10_cdb>(task.cdb.data()).block};
    const u16 length = long_form ? u16{view_as<write_long16_cdb>(task.cdb.data()).length}
                                 : static_cast<u16>(view_as<rw10_cdb>(task.cdb.data()).count);
    if ((flags & WRITE_LONG_UNCORRECTABLE) == 0 || (flags & WRITE_LONG_PHYSICAL_BLOCK) != 0 || length != 0)
        return illegal_request();
    if (block >= logical_blocks(disk_))
        return check_condition(SENSE_ILLEGAL_REQUEST, ASC_BLOCK_OUT_OF_RANGE, 0);
    const u32 per_logical = disk_.identity().logical_block / BLOCK_SIZE;
    // Spoils every unit of the logical block, so first_unreadable finds it wherever in the block a
    // read starts.
    disk_.spoil(block * per_logical, per_logical);
    return good();
}

// ---- Pages ----

ScsiOutcome SasDrive::mode_sense(const ScsiTask& task)
{
    const auto& cdb = view_as<page6_cdb>(task.cdb.data());
    const u8 page = cdb.page & MODE_PAGE_CODE_MASK;
    const u8 values = cdb.page & MODE_VALUES_MASK;
    // Refused before a reply is built. The page for "all" passes here and then collects both pages
    // below, caching first.
    if (cdb.subpage != 0 || (page != MODE_PAGE_CACHING && page != MODE_PAGE_CONTROL && page != MODE_PAGE_ALL))
        return illegal_request();

    std::vector<u8> reply(sizeof(mode_header6));
    if (!(cdb.flags & MODE_SENSE_NO_DESCRIPTOR)) {
        mode_block_descriptor descriptor{};
        descriptor.blocks = static_cast<u32>(std::min<u64>(logical_blocks(disk_), 0xFFFFFFFF));
        descriptor.block_length = disk_.identity().logical_block;
        // When the host asks which fields it may change, a zero means it may not. The zeroed
        // descriptor says that neither block count nor block size can be set.
        if (values == MODE_VALUES_CHANGEABLE)
            descriptor = {};
        const auto* bytes = reinterpret_cast<const u8*>(&descriptor);
        reply.insert(reply.end(), bytes, bytes + sizeof(descriptor));
    }
    if (page == MODE_PAGE_CACHING || page == MODE_PAGE_ALL) {
        mode_caching_page caching{};
        caching.start = {u8{MODE_PAGE_CACHING} | u8{MODE_PAGE_SAVEABLE}, sizeof(caching) - 2, 0, 0};
        // Only a request for the defaults looks at the identity; current and saved values both
        // come from the cache setting in force.
        const bool write_cache =
            values == MODE_VALUES_DEFAULT ? disk_.identity().write_cache_on : disk_.write_cache_enabled();
        // Among changeable values, write cache enable is the only bit set on any page, which
        // matches the one setting that mode_select applies.
        caching.start.flags = values == MODE_VALUES_CHANGEABLE ? CACHING_WRITE_ENABLED
                              : write_cache                    ? CACHING_WRITE_ENABLED
                                                               : 0;
        const auto* bytes = reinterpret_cast<const u8*>(&caching);
        reply.insert(reply.end(), bytes, bytes + sizeof(caching));
    }
    if (page == MODE_PAGE_CONTROL || page == MODE_PAGE_ALL) {
        mode_control_page control{};
        control.start = {MODE_PAGE_CONTROL, sizeof(control) - 2, 0, 0};
        const auto* bytes = reinterpret_cast<const u8*>(&control);
        reply.insert(reply.end(), bytes, bytes + sizeof(control));
    }
    // The view is taken after the last insert, since each insert can move the storage. The data
    // length leaves out its own byte, so a reply of 24 bytes says 23.
    auto& header = view_as<mode_header6>(reply.data());
    header.data_length = static_cast<u8>(reply.size() - 1);
    header.device_specific = DPO_FUA_SUPPORTED;
    header.descriptor_length = cdb.flags & MODE_SENSE_NO_DESCRIPTOR ? 0 : sizeof(mode_block_descriptor);
    return send(task, reply, cdb.length);
}

ScsiOutcome SasDrive::mode_select(const ScsiTask& task)
{
    const auto& cdb = view_as<page6_cdb>(task.cdb.data());
    if (!(cdb.flags & MODE_SELECT_PAGE_FORMAT))
        return illegal_request();
    // An empty parameter list changes nothing and is not an error.
    if (cdb.length == 0)
        return good();
    if (cdb.length < sizeof(mode_header6))
        return illegal_request(ASC_PARAMETER_LIST_LENGTH);
    std::vector<u8> list(cdb.length);
    initiator_.open_data(task.tag).from_host(list);
    const auto& header = view_as<mode_header6>(list.data());
    size_t at = sizeof(mode_header6);
    if (header.descriptor_length != 0) {
        if (header.descriptor_length != sizeof(mode_block_descriptor) ||
            list.size() < at + sizeof(mode_block_descriptor))
            return illegal_request(ASC_INVALID_FIELD_IN_PARAMETERS);
        const auto& descriptor = view_as<mode_block_descriptor>(&list[at]);
        // The block size cannot be changed: zero or the present size is accepted, and another size
        // is refused.
        if (descriptor.block_length != 0 && descriptor.block_length != disk_.identity().logical_block)
            return illegal_request(ASC_INVALID_FIELD_IN_PARAMETERS);
        at += sizeof(mode_block_descriptor);
    }
    // The setting is held back until the whole list has been checked, so a bad page later in the
    // list leaves the cache as it was. If the caching page comes twice, the last one counts.
    std::optional<bool> write_cache;
    while (at + 2 <= list.size()) {
        const u8 code = list[at] & MODE_PAGE_CODE_MASK;
        // The length byte of a page leaves out the two bytes of code and length, so a value of 18
        // means a page of 20 bytes. Adding 2 also keeps the loop moving when the byte is 0.
        const size_t length = size_t{list[at + 1]} + 2;
        if (at + length > list.size())
            return illegal_request(ASC_PARAMETER_LIST_LENGTH);
        // Pages must have exactly the size that mode_sense returns. A control page of the right
        // size is accepted, but its contents change nothing.
        if (code == MODE_PAGE_CACHING && length == sizeof(mode_caching_page))
            write_cache = (list[at + 2] & CACHING_WRITE_ENABLED) != 0;
        else if (code != MODE_PAGE_CONTROL || length != sizeof(mode_control_page))
            return illegal_request(ASC_INVALID_FIELD_IN_PARAMETERS);
        at += length;
    }
    if (write_cache)
        disk_.enable_write_cache(*write_cache);
    return good();
}

ScsiOutcome SasDrive::log_sense(const ScsiTask& task)
{
    const auto& cdb = view_as<page10_cdb>(task.cdb.data());
    if ((cdb.flags & LOG_SAVE_PARAMETERS) || cdb.subpage != 0)
        return illegal_request();
    const u8 page = cdb.page & LOG_PAGE_MASK;
    std::vector<u8> reply(sizeof(log_page_header));
    reply[0] = page;
    switch (page) {
    case LOG_PAGE_SUPPORTED:
        reply.insert(reply.end(), {LOG_PAGE_SUPPORTED, LOG_PAGE_TEMPERATURE, LOG_PAGE_EXCEPTIONS});
        break;
    case LOG_PAGE_TEMPERATURE:
        // Each parameter is a four-byte header (code, control, length) and its value. Parameter 0
        // is the current temperature and parameter 1 the reference, both with a length of 2.
        reply.insert(reply.end(), {0, 0, 0x03, 2, 0, static_cast<u8>(disk_.temperature)});
        reply.insert(reply.end(), {0, 1, 0x03, 2, 0, static_cast<u8>(TEMPERATURE_REFERENCE)});
        break;
    case LOG_PAGE_EXCEPTIONS:
        // One parameter with four bytes of value: the sense code and qualifier, zero unless the
        // disk predicts its failure, then the current and reference temperatures.
        reply.insert(reply.end(),
                     {0, 0, 0x03, 4, static_cast<u8>(disk_.predicts_failure ? EXCEPTION_FAILURE_PREDICTED : 0), 0,
                      static_cast<u8>(disk_.temperature), static_cast<u8>(TEMPERATURE_REFERENCE)});
        break;
    default:
        return illegal_request();
    }
    view_as<log_page_header>(reply.data()).length = static_cast<u16>(reply.size() - sizeof(log_page_header));
    return send(task, reply, cdb.length);
}

// The image is taken and forgotten: the model has no firmware to replace.
ScsiOutcome SasDrive::write_buffer(const ScsiTask& task)
{
    const auto& cdb = view_as<write_buffer_cdb>(task.cdb.data());
    const u8 mode = cdb.mode & WRITE_BUFFER_MODE_FIELD;
    if (mode != WRITE_BUFFER_DATA && mode != WRITE_BUFFER_MICROCODE && mode != WRITE_BUFFER_MICROCODE_AT_OFFSET &&
        mode != WRITE_BUFFER_MICROCODE_AT_OFFSET_DEFERRED && mode != WRITE_BUFFER_ACTIVATE_DEFERRED)
        return illegal_request();
    const u32 length = cdb.length;
    // The length comes from the CDB, so it is checked against what the host really sends before
    // memory is taken for it.
    if (length > task.data_length)
        return illegal_request(ASC_PARAMETER_LIST_LENGTH);
    std::vector<u8> image(length);
    initiator_.open_data(task.tag).from_host(image);
    return good();
}

// ---- Sanitize ----

SasDrive::Answer SasDrive::sanitize(const ScsiTask& task)
{
    const u8 action = task.cdb[1] & SANITIZE_ACTION_MASK;
    const u16 length = static_cast<u16>(task.cdb[7] << 8 | task.cdb[8]);
    Disk::Sanitize job{.service_action = action};
    // No failure state is kept, so there is nothing to leave; this answers at once, whatever the
    // spin state.
    if (action == SANITIZE_EXIT_FAILURE_MODE)
        return {good()};
    if (action == SANITIZE_OVERWRITE) {
        // Four bytes are the header of the list, which must be there before list[0] to list[3] are
        // read.
        if (length < 4 || length > task.data_length)
            return {illegal_request(ASC_PARAMETER_LIST_LENGTH)};
        std::vector<u8> list(length);
        initiator_.open_data(task.tag).from_host(list);
        const u16 pattern_length = static_cast<u16>(list[2] << 8 | list[3]);
        const u8 passes = list[0] & OVERWRITE_COUNT_MASK;
        // The pattern must fill the rest of the list exactly, so a list of 516 bytes has to name a
        // pattern of 512. A pattern longer than a logical block is refused.
        if (passes == 0 || pattern_length == 0 || pattern_length != length - 4u ||
            pattern_length > disk_.identity().logical_block)
            return {illegal_request(ASC_INVALID_FIELD_IN_PARAMETERS)};
        job.pattern.assign(list.begin() + 4, list.end());
        // The last pass leaves the pattern inverted when the passes alternate and their number is even.
        job.invert = (list[0] & OVERWRITE_INVERT) && passes % 2 == 0;
    } else if (action == SANITIZE_BLOCK_ERASE && sanitizes_with(action)) {
        // A block erase takes no parameters, and its job keeps an empty pattern.
        if (length != 0)
            return {illegal_request()};
    } else {
        return {illegal_request()};
    }
    // Checked only after the parameters, so a malformed request is reported as such even by a
    // stopped drive.
    if (spin_ != Spin::Ready)
        return {not_ready()};
    // Stored on the disk, where refusal finds it and answers most commands with the sanitize sense
    // until sanitize_done clears it. For the same reason a second SANITIZE cannot start over the
    // first.
    disk_.sanitizing = job;
    start_sanitize(job);
    if (task.cdb[1] & SANITIZE_IMMEDIATE)
        return {good()};
    waiting_.emplace_back(task, true);
    return {{}, false};
}

// Shared by sanitize's erase check, the single command report and the command list, so a host is
// not told of an action that is then refused. Crypto erase is not among them.
bool SasDrive::sanitizes_with(u8 action) const
{
    return action == SANITIZE_OVERWRITE || action == SANITIZE_EXIT_FAILURE_MODE ||
           (action == SANITIZE_BLOCK_ERASE && disk_.is_solid_state());
}

// Lists every command it carries out, each service action apart (no timeouts beside them), or answers for SANITIZE
// alone, one service action at a time; of another single command it says nothing.
ScsiOutcome SasDrive::report_supported_opcodes(const ScsiTask& task)
{
    const auto& cdb = view_as<report_opcodes_cdb>(task.cdb.data());
    const u8 options = cdb.options & REPORTING_OPTIONS_MASK;
    if (options == REPORT_ALL_COMMANDS && (cdb.options & REPORT_TIMEOUTS) == 0)
        return send(task, command_list(), cdb.allocation);
    // Other opcodes are refused as a bad request; they are not reported as unsupported, which
    // would be a false statement about commands the drive carries out.
    if (cdb.requested_opcode != SCSI_SANITIZE ||
        (options != REPORT_ONE_COMMAND && options != REPORT_ONE_COMMAND_WITH_ACTION))
        return illegal_request();
    if (options == REPORT_ONE_COMMAND) // SANITIZE has service actions
        return illegal_request();
    const u16 action = cdb.requested_service_action;
    std::vector<u8> reply(sizeof(one_command_answer));
    // This reference points into the reply's storage, so its fields must be set before the insert
    // below, which may move that storage.
    auto& answer = view_as<one_command_answer>(reply.data());
    // The range is checked before the cast to u8, which would otherwise turn action 0x0101 into
    // 0x01 and report it as an overwrite. An unsupported action is a normal answer with good
    // status.
    if (action > SANITIZE_ACTION_MASK || !sanitizes_with(static_cast<u8>(action))) {
        answer.support = COMMAND_NOT_SUPPORTED;
        return send(task, reply, cdb.allocation);
    }
    answer.support = COMMAND_SUPPORTED_BY_STANDARD;
    answer.cdb_size = static_cast<u16>(SANITIZE_USAGE.size());
    std::array<u8, SANITIZE_USAGE.size()> usage = SANITIZE_USAGE;
    // Byte 1 of the usage map holds the service action itself beside the mask of the immediate
    // bit, so for an overwrite it becomes 0x81.
    usage[1] = static_cast<u8>(usage[1] | action);
    reply.insert(reply.end(), usage.begin(), usage.end());
    return send(task, reply, cdb.allocation);
}

// The list of all commands: its length, then a descriptor of eight bytes a command or service action.
std::vector<u8> SasDrive::command_list() const
{
    struct Command {
        u8 opcode;
        std::optional<u8> action;
        u8 cdb_size;
    };
    // Kept by hand and in step with execute. An action is given only where the opcode alone does
    // not name the command, and it also sets the flag in the descriptor.
    std::vector<Command> commands = {
        {SCSI_TEST_UNIT_READY, {}, 6},
        {SCSI_REZERO_UNIT, {}, 6},
        {SCSI_REQUEST_SENSE, {}, 6},
        {SCSI_REASSIGN_BLOCKS, {}, 6},
        {SCSI_INQUIRY, {}, 6},
        {SCSI_MODE_SELECT_6, {}, 6},
        {SCSI_MODE_SENSE_6, {}, 6},
        {SCSI_START_STOP_UNIT, {}, 6},
        {SCSI_READ_CAPACITY_10, {}, 10},
        {SCSI_READ_10, {}, 10},
        {SCSI_WRITE_10, {}, 10},
        {SCSI_VERIFY_10, {}, 10},
        {SCSI_SYNCHRONIZE_CACHE_10, {}, 10},
        {SCSI_WRITE_BUFFER, {}, 10},
        {SCSI_WRITE_LONG_10, {}, 10},
        {SCSI_LOG_SENSE, {}, 10},
        {SCSI_READ_16, {}, 16},
        {SCSI_WRITE_16, {}, 16},
        {SCSI_VERIFY_16, {}, 16},
        {SCSI_SYNCHRONIZE_CACHE_16, {}, 16},
        {SCSI_SERVICE_ACTION_IN_16, SERVICE_READ_CAPACITY_16, 16},
        {SCSI_SERVICE_ACTION_OUT_16, SERVICE_WRITE_LONG_16, 16},
        {SCSI_REPORT_LUNS, {}, 12},
        {SCSI_MAINTENANCE_IN, SERVICE_REPORT_SUPPORTED_OPCODES, 12},
    };
    for (u8 action : {SANITIZE_OVERWRITE, SANITIZE_BLOCK_ERASE, SANITIZE_EXIT_FAILURE_MODE}) {
        if (sanitizes_with(action))
            commands.push_back({SCSI_SANITIZE, action, static_cast<u8>(SANITIZE_USAGE.size())});
    }

    constexpr size_t HEADER = sizeof(be<u32>);
    // Sized once, so the pointer that walks it stays valid. On a solid-state disk the 24 commands
    // above and three sanitize actions make 27 descriptors of 8 bytes: the length says 216 and the
    // list is 220 bytes long.
    std::vector<u8> list(HEADER + commands.size() * sizeof(command_descriptor));
    view_as<be<u32>>(list.data()) = static_cast<u32>(list.size() - HEADER);
    u8* at = list.data() + HEADER;
    for (const Command& command : commands) {
        auto& descriptor = view_as<command_descriptor>(at);
        descriptor.opcode = command.opcode;
        descriptor.service_action = command.action.value_or(0);
        descriptor.flags = command.action ? COMMAND_HAS_SERVICE_ACTION : 0;
        descriptor.cdb_size = command.cdb_size;
        at += sizeof(command_descriptor);
    }
    return list;
}

void SasDrive::start_sanitize(Disk::Sanitize job)
{
    // Starts a new sanitize or resumes an old one. With a total of 60 s and 45 s already done the
    // timer runs for 15 s; if more was done than the total now asks, the limit at zero makes it
    // end at once.
    sanitize_resumed_ = surroundings_.clock.now();
    sanitize_end_.arm_after(std::max(Duration{}, sanitize_total() - job.done));
}

Duration SasDrive::sanitize_total() const
{
    // The minimum of 1 ms keeps sanitize_progress from dividing by zero when the disk sets no
    // time.
    return std::max(disk_.sanitize_time, Duration{1ms});
}

u16 SasDrive::sanitize_progress() const
{
    // Adds the time banked by earlier drive objects to the time since this one began; 30 s of 60 s
    // gives 0x8000. The full time would give 0x10000, which does not fit, so it is held at 0xFFFF.
    // A sanitize must be under way.
    const Duration done = disk_.sanitizing->done + (surroundings_.clock.now() - sanitize_resumed_);
    return static_cast<u16>(std::min<s64>(0xFFFF, done.count() * 0x10000 / sanitize_total().count()));
}

void SasDrive::sanitize_done()
{
    // Taking the job off the disk ends the sanitize state before the waiting tasks are answered,
    // so commands sent in response are no longer refused for it.
    Disk::Sanitize job = *std::exchange(disk_.sanitizing, std::nullopt);
    if (job.invert)
        std::ranges::for_each(job.pattern, [](u8& byte) { byte = static_cast<u8>(~byte); });
    // The medium changes only here, at the end of the time, in one step. A block erase passes its
    // empty pattern.
    disk_.erase(job.pattern);
    finish_waiting(true);
}

} // namespace sim
