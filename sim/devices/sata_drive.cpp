/*
 * Serves ATA commands from a waiting list, one per expiry of a single timer, and answers through
 * the link. accept() queues a command and arms the timer; work_on_next() takes one out, lets the
 * disk inject a fault, otherwise executes it, and reports the result. Data move through the port
 * that the link opens for the command's slot, before the result is reported. A failed queued
 * command empties the list and sets awaits_log_read_, which makes other commands abort until the
 * host reads the error log or the drive is reset.
 */
#include "sim/devices/sata_drive.h"

#include "sim/devices/ata_pages.h"

#include <algorithm>
#include <utility>

namespace sim {
namespace {

constexpr u16 POWER_MODE_ACTIVE = 0xFF;

ata_result_fis good()
{
    return {.type = FIS_DEVICE_TO_HOST, .flags = FIS_INTERRUPT, .status = ATA_STATUS_READY};
}

ata_result_fis failed(u8 error, u64 block = 0)
{
    ata_result_fis result = good();
    result.status |= ATA_STATUS_ERROR;
    result.error = error;
    result.address = ata_address::of(block, ATA_DEVICE_LBA);
    return result;
}

// Starts from an aborted command and adjusts it per fault. Medium and not-found faults replace the
// abort bit, link corruption adds to it, and a device fault keeps it and marks the status as well.
// A reported fault brings its own status and error registers, but the block still comes from the
// caller.
ata_result_fis result_of(const MetFault& met, u64 block)
{
    const DiskFault fault = met.fault;
    ata_result_fis result = failed(ATA_ERROR_ABORTED, block);
    if (fault == DiskFault::Reported) {
        result.status = met.registers.status;
        result.error = met.registers.error;
    }
    if (fault == DiskFault::MediumError)
        result.error = ATA_ERROR_UNCORRECTABLE;
    else if (fault == DiskFault::NotFound)
        result.error = ATA_ERROR_ID_NOT_FOUND;
    else if (fault == DiskFault::LinkCorruption)
        result.error |= ATA_ERROR_INTERFACE_CRC;
    else if (fault == DiskFault::DeviceFault)
        result.status |= ATA_STATUS_DEVICE_FAULT;
    return result;
}

u32 tag_of(const ata_command_fis& fis)
{
    return (fis.count >> NCQ_TAG_SHIFT) % ATA_QUEUE_DEPTH;
}

DiskCommand decode(const ata_command_fis& fis)
{
    const bool queued = SataDrive::is_queued(fis);
    // A queued command has its tag in the count register, so its sector count travels in the
    // feature registers: features_high 1 and features 0 make 256 sectors. A zero field stands for
    // 65536 in either form.
    const u32 field = queued ? fis.features_high << 8 | fis.features : fis.count.get();
    DiskCommand command = {.operation = DiskOperation::Other,
                           .opcode = fis.command,
                           .block = fis.address.block(),
                           .count = field != 0 ? field : 0x10000,
                           .features = static_cast<u16>(fis.features_high << 8 | fis.features),
                           .sector_count = fis.count,
                           // Only a queued command carries the bit in its device register.
                           .force_unit_access = queued && (fis.address.device & ATA_DEVICE_FORCE_UNIT_ACCESS) != 0};
    // Whatever is not listed stays Other, including the command that marks sectors uncorrectable;
    // access_medium() recognises that one by its opcode.
    if (fis.command == ATA_READ_DMA_EXT || fis.command == ATA_READ_FPDMA_QUEUED)
        command.operation = DiskOperation::Read;
    else if (fis.command == ATA_WRITE_DMA_EXT || fis.command == ATA_WRITE_FPDMA_QUEUED)
        command.operation = DiskOperation::Write;
    else if (fis.command == ATA_READ_VERIFY_SECTORS_EXT)
        command.operation = DiskOperation::Verify;
    else if (fis.command == ATA_FLUSH_EXT)
        command.operation = DiskOperation::Flush;
    return command;
}

bool reads_error_log(const ata_command_fis& fis)
{
    return fis.command == ATA_READ_LOG_EXT && fis.address.block() == ATA_LOG_NCQ_ERROR;
}

// Looks at the command alone, so a command that fails is still reported with the same transfer
// kind.
bool answers_by_pio(const ata_command_fis& fis)
{
    return fis.command == ATA_IDENTIFY || fis.command == ATA_READ_LOG_EXT ||
           (fis.command == ATA_SMART && fis.features != ATA_SMART_RETURN_STATUS);
}

} // namespace

SataDrive::SataDrive(Disk& disk, SataLink& link, const Surroundings& surroundings)
    : disk_(disk), link_(link), surroundings_(surroundings),
      next_command_(surroundings.clock, [this] { work_on_next(); })
{
    commands_.reserve(COMMAND_SLOTS);
}

bool SataDrive::is_queued(const ata_command_fis& fis)
{
    return fis.command == ATA_READ_FPDMA_QUEUED || fis.command == ATA_WRITE_FPDMA_QUEUED;
}

bool SataDrive::accept(const ata_command_fis& fis, u32 slot)
{
    if (is_queued(fis) && tag_of(fis) != slot)
        throw std::runtime_error("a queued command's tag is not its slot");
    // The refusal reaches the link before accept() returns, and false tells the caller that the
    // command was not taken.
    if (is_queued(fis) && awaits_log_read_) {
        link_.command_ended(failed(ATA_ERROR_ABORTED), false);
        return false;
    }
    commands_.push_back({fis, slot});
    // An armed timer already covers the waiting commands; arming it again would push back the one
    // that is due.
    if (!next_command_.armed())
        schedule_next();
    return true;
}

// Leaves awaits_log_read_ alone: after a queued failure the host must still read the log, and only
// reset() waives that.
void SataDrive::drop_commands()
{
    commands_.clear();
    hung_tags_ = 0;
    next_command_.cancel();
}

// The write cache keeps its setting and its contents.
void SataDrive::reset()
{
    drop_commands();
    awaits_log_read_ = false;
}

void SataDrive::schedule_next()
{
    Random& random = surroundings_.random;
    const s64 latency = disk_.latency.count();
    // Seed 0 gives the same latency every time. Otherwise it varies by half either way: 100
    // becomes something from 50 to 150.
    next_command_.arm_after(random.seed() == 0 ? disk_.latency
                                               : Duration(random.between(latency / 2, latency * 3 / 2)));
}

void SataDrive::work_on_next()
{
    // With a seed, any waiting command may come next, so completion order need not follow arrival;
    // with seed 0 the oldest goes first.
    if (Random& random = surroundings_.random; random.seed() != 0)
        std::swap(commands_.front(), commands_[random.below(commands_.size())]);
    const Command command = commands_.front();
    commands_.erase(commands_.begin());
    // Arming comes before the work, so that a hung command does not stall those behind it and a
    // drop during this command cancels the timer too.
    if (!commands_.empty())
        schedule_next();

    DiskCommand request = decode(command.fis);
    request.at = surroundings_.clock.now();
    const std::optional<MetFault> fault = disk_.begin(request);
    if (fault && fault->fault == DiskFault::Hang) {
        // A hung command gets no answer; its slot's bit stays set until the commands are dropped.
        hung_tags_ |= 1u << command.slot;
        return;
    }
    // A faulted command is never executed, so it moves no data. A fault without a block of its own
    // is reported at the command's first block.
    const ata_result_fis result =
        fault ? result_of(*fault, fault->block.value_or(request.block)) : execute(command, request);
    if (is_queued(command.fis))
        end_queued(command, result);
    else
        link_.command_ended(result, answers_by_pio(command.fis));
}

void SataDrive::end_queued(const Command& command, const ata_result_fis& result)
{
    if (!(result.status & ATA_STATUS_ERROR))
        return link_.queued_command_ended(command.slot);
    // The failure is recorded and the list emptied before the link hears of it. The link may send
    // new commands from within queue_failed(), and a later drop would lose them.
    error_log_ = {.tag = static_cast<u8>(command.slot),
                  .status = result.status,
                  .error = result.error,
                  .address = result.address};
    awaits_log_read_ = true;
    drop_commands();
    link_.queue_failed(result);
}

ata_result_fis SataDrive::execute(const Command& command, const DiskCommand& request)
{
    // Holds for unqueued commands too: until the error log is read, even an identify is aborted.
    if (awaits_log_read_ && !reads_error_log(command.fis))
        return failed(ATA_ERROR_ABORTED);

    switch (command.fis.command) {
    case ATA_READ_DMA_EXT:
    case ATA_WRITE_DMA_EXT:
    case ATA_READ_FPDMA_QUEUED:
    case ATA_WRITE_FPDMA_QUEUED:
    case ATA_READ_VERIFY_SECTORS_EXT:
    case ATA_WRITE_UNCORRECTABLE_EXT:
        return access_medium(command, request);
    case ATA_FLUSH_EXT:
        disk_.flush();
        return good();
    case ATA_IDENTIFY:
        return send_page(command, identify_data(disk_));
    case ATA_CHECK_POWER_MODE: {
        ata_result_fis result = good();
        result.count = POWER_MODE_ACTIVE;
        return result;
    }
    case ATA_SET_FEATURES:
        return set_features(command.fis);
    case ATA_READ_LOG_EXT:
        return read_log(command);
    case ATA_SMART:
        return smart(command);
    case ATA_DOWNLOAD_MICROCODE:
    case ATA_DOWNLOAD_MICROCODE_DMA:
        return download_microcode(command);
    default:
        return failed(ATA_ERROR_ABORTED);
    }
}

ata_result_fis SataDrive::access_medium(const Command& command, const DiskCommand& request)
{
    const DiskOperation operation = request.operation;
    const u64 block = request.block;
    const u32 count = request.count;
    const u64 blocks = logical_blocks(disk_);
    // Nothing is transferred when the range runs past the end. The block reported is the first one
    // out of range: on a disk of 100 blocks, 20 blocks from 90 report 100, and from 120 report
    // 120.
    if (block + count > blocks)
        return failed(ATA_ERROR_ID_NOT_FOUND, std::max(block, blocks));
    // The medium's blocks are smaller than a logical block, or as large.
    const u32 per_logical = disk_.identity().logical_block / BLOCK_SIZE;
    const u64 first = block * per_logical;
    const u32 length = count * per_logical;

    if (request.opcode == ATA_WRITE_UNCORRECTABLE_EXT) {
        if (command.fis.features != ATA_UNCORRECTABLE_PSEUDO && command.fis.features != ATA_UNCORRECTABLE_FLAGGED)
            return failed(ATA_ERROR_ABORTED);
        disk_.spoil(first, length);
    } else if (operation == DiskOperation::Write) {
        disk_.write(first, length, link_.open_data(command.slot), surroundings_.power, surroundings_.random);
        if (is_queued(command.fis) && (command.fis.address.device & ATA_DEVICE_FORCE_UNIT_ACCESS))
            disk_.flush();
    } else {
        // The blocks in front of an unreadable one still arrive.
        const std::optional<u64> unreadable = disk_.first_unreadable(first, length);
        // Rounds down to a whole logical block, as a partly readable one is not sent. With 8
        // medium blocks to a logical one, a read from 8 that meets unreadable block 21 sends 8 to
        // 15 and reports logical block 2.
        const u64 good_end = unreadable ? *unreadable / per_logical * per_logical : first + length;
        // A verify takes the same path and finds the same errors, but opens no data port.
        if (operation == DiskOperation::Read)
            disk_.read(first, static_cast<u32>(good_end - first), link_.open_data(command.slot));
        if (unreadable)
            return failed(ATA_ERROR_UNCORRECTABLE, *unreadable / per_logical);
    }
    return good();
}

ata_result_fis SataDrive::set_features(const ata_command_fis& fis)
{
    if (fis.features != ATA_FEATURE_ENABLE_WRITE_CACHE && fis.features != ATA_FEATURE_DISABLE_WRITE_CACHE)
        return failed(ATA_ERROR_ABORTED);
    disk_.enable_write_cache(fis.features == ATA_FEATURE_ENABLE_WRITE_CACHE);
    return good();
}

ata_result_fis SataDrive::read_log(const Command& command)
{
    if (command.fis.count != 1)
        return failed(ATA_ERROR_ABORTED);
    if (reads_error_log(command.fis)) {
        // The first read after a failure returns the stored entry and lets other commands run
        // again. Further reads find the flag clear and get an entry marked as not queued. A log
        // read refused above for its count leaves the flag set.
        if (!std::exchange(awaits_log_read_, false))
            error_log_ = {.tag = NCQ_LOG_NOT_QUEUED};
        return send_page(command, with_checksum(error_log_));
    }
    if (command.fis.address.block() == ATA_LOG_SSD_WEAR && disk_.is_solid_state())
        return send_page(command, std::array<u8, ATA_SECTOR_SIZE>{ATA_LOG_SSD_WEAR}); // no wear at all
    return failed(ATA_ERROR_ABORTED);
}

ata_result_fis SataDrive::smart(const Command& command)
{
    const ata_command_fis& fis = command.fis;
    if (fis.address.signature() != ATA_SMART_KEY)
        return failed(ATA_ERROR_ABORTED);
    if (fis.features == ATA_SMART_READ_DATA)
        return send_page(command, smart_values(disk_));
    if (fis.features == ATA_SMART_READ_THRESHOLDS)
        return send_page(command, smart_thresholds(disk_));
    if (fis.features == ATA_SMART_READ_LOG && static_cast<u8>(fis.address.low) == ATA_LOG_SCT_STATUS)
        return send_page(command, sct_status(disk_));
    if (fis.features != ATA_SMART_RETURN_STATUS)
        return failed(ATA_ERROR_ABORTED);
    ata_result_fis result = good();
    // The verdict travels in the address registers, without a data transfer: the healthy answer
    // repeats the key the host sent, a predicted failure returns the other value.
    result.address.low = (disk_.predicts_failure ? ATA_SMART_THRESHOLD_EXCEEDED : ATA_SMART_KEY) << 8;
    return result;
}

// The image is taken and forgotten: the model has no firmware to replace.
ata_result_fis SataDrive::download_microcode(const Command& command)
{
    const ata_command_fis& fis = command.fis;
    if (fis.features != ATA_MICROCODE_WHOLE && fis.features != ATA_MICROCODE_WITH_OFFSETS)
        return failed(ATA_ERROR_ABORTED);
    // The sector count is split over two registers, with the high byte in the address: 1 there and
    // 2 in count make 258 sectors.
    const size_t blocks = static_cast<u8>(fis.address.low) << 8 | static_cast<u8>(fis.count);
    std::vector<u8> image(blocks * ATA_SECTOR_SIZE);
    link_.open_data(command.slot).from_host(image);
    return good();
}

// Sends the object's own bytes, so Page must be a flat structure or array; a container would send
// its internals instead of its contents.
template <typename Page>
ata_result_fis SataDrive::send_page(const Command& command, const Page& page)
{
    link_.open_data(command.slot).to_host({reinterpret_cast<const u8*>(&page), sizeof(page)});
    return good();
}

} // namespace sim
