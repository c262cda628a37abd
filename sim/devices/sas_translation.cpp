/*
 * Makes a SATA drive answer as a SCSI target by turning each SCSI task into a job: either an
 * outcome fixed at once, or a list of ATA commands for the embedded drive. A task is translated on
 * arrival and queued; a timer then starts the front job, and one command at a time is at the
 * drive. Its result comes back through command_ended, which sends the job's next step or has
 * complete build the SCSI reply from the last result and the IDENTIFY data kept in local_. Raw ATA
 * commands share the queue, but end through their own callback and under a time limit. Whatever
 * removes the front job while others wait must arm the timer for the next one, or the queue stands
 * still.
 */
#include "sim/devices/sas_translation.h"

#include "sim/devices/ata_pages.h"
#include "wire/ata_pass_through.h"
#include "wire/scsi_pages.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

constexpr Duration ANSWER_TIME = 10us;
// The count field of a 48-bit command has 16 bits, in which 0 stands for this many sectors;
// medium_steps cuts longer transfers into parts of this size.
constexpr u64 MOST_SECTORS = 0x10000; // of one ATA command
constexpr u8 DEVICE_LBA = ATA_DEVICE_LBA;
constexpr u8 ASCQ_PASS_THROUGH_INFORMATION = 0x1D;
constexpr u8 ASCQ_AUTO_REALLOCATE_FAILED = 0x04;
constexpr u8 ATA_STATUS_RETURN_DESCRIPTOR = 0x09;
constexpr u8 WRITE_LONG_UNCORRECTABLE = 0x40;
constexpr u8 WRITE_LONG_CORRECTION_DISABLED = 0x80;

// The protocol sits in bits 1 to 4 of CDB byte 1 and EXTEND in bit 0 of the same byte, so 0x0D
// there means DMA (6) with EXTEND. The check condition flag is in byte 2.
enum : u8 {
    PROTOCOL_NON_DATA = 3,
    PROTOCOL_PIO_IN = 4,
    PROTOCOL_PIO_OUT = 5,
    PROTOCOL_DMA = 6,
    PASS_THROUGH_EXTEND = 0x01,
    PASS_THROUGH_CHECK_CONDITION = 0x20,
};

// Features go into two registers: 0x1234 becomes 0x34 in the low one and 0x12 in the high one.
// Callers pass device 0 for commands that address no blocks.
ata_command_fis command(u8 code, u64 block = 0, u32 count = 0, u16 features = 0, u8 device = DEVICE_LBA)
{
    ata_command_fis fis{};
    fis.type = FIS_HOST_TO_DEVICE;
    fis.flags = FIS_IS_COMMAND;
    fis.command = code;
    fis.features = static_cast<u8>(features);
    fis.features_high = static_cast<u8>(features >> 8);
    fis.address = ata_address::of(block, device);
    fis.count = static_cast<u16>(count);
    return fis;
}

// The field has no terminating zero, so the string is built from its full length and then loses
// the blanks that pad it.
template <size_t N>
std::string text_of(const char (&field)[N])
{
    char plain[N];
    copy_ata_text(plain, field, N);
    std::string text(plain, N);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

template <size_t N>
void set_text(char (&field)[N], const std::string& text)
{
    std::memset(field, ' ', N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

// The 28-bit field cannot express the size of a large disk, so it counts only when the drive does
// not report 48-bit addressing.
u64 capacity_of(const ata_identify_data& identify)
{
    return (identify.set2_supported & IDENTIFY_SET2_48_BIT) ? u64{identify.blocks_48_bit} : u64{identify.blocks_28_bit};
}

// IDENTIFY counts in 16-bit words: 2048 words make a block of 4096 bytes. A drive that reports 0
// has the ordinary sector size.
u32 block_length_of(const ata_identify_data& identify)
{
    const u32 words = identify.words_per_block;
    return words != 0 ? words * 2 : ATA_SECTOR_SIZE;
}

} // namespace

// The embedded drive gets this object as its host, so its requests for a data port and its results
// arrive at open_data and command_ended.
SataTranslation::SataTranslation(Disk& disk, ScsiInitiator& initiator, const Surroundings& surroundings)
    : disk_(disk), initiator_(initiator), drive_(disk, *this, surroundings),
      answer_(surroundings.clock, [this] { run_front(); }),
      pass_through_limit_(surroundings.clock, [this] { pass_through_expired(); })
{
}

// What an ATA disk shows after a reset: count 1 and block address 1. The 0x01 in the error
// register is the code of a passed diagnostic, not an error.
ata_result_fis SataTranslation::signature()
{
    ata_result_fis fis{.type = FIS_DEVICE_TO_HOST, .status = ATA_STATUS_READY, .error = 0x01};
    fis.address = ata_address::of(1, 0);
    fis.count = 1;
    return fis;
}

// Translation happens here and not when the job's turn comes, so a reply or parameter data that
// needs no drive moves at once, while the outcome still waits for its place in the queue. The
// timer is armed only for a job that finds the queue empty; otherwise the job ahead arms it on
// leaving.
void SataTranslation::accept(const ScsiTask& task)
{
    jobs_.push_back({.tag = task.tag, .task = task});
    translate(jobs_.back());
    if (jobs_.size() == 1)
        answer_.arm_after(ANSWER_TIME);
}

// The job skips translate: its single step is the caller's command, and its data goes to the
// host's port for the tag. A set raw_ended is what tells such a job from a SCSI task everywhere
// else.
void SataTranslation::pass_through(u32 tag, const ata_command_fis& fis, PassThroughEnded ended)
{
    jobs_.push_back({.tag = tag, .steps = {{fis, false}}, .raw_ended = std::move(ended)});
    if (jobs_.size() == 1)
        answer_.arm_after(ANSWER_TIME);
}

bool SataTranslation::holds(u32 tag) const
{
    return std::ranges::any_of(jobs_, [&](const Job& job) { return job.tag == tag; });
}

// Only the front job can have a command at the drive, so only its removal has to take the command
// back, stop the time limit and start the next job. A job further back is just erased. In both
// cases neither task_ended nor the callback of a raw command is called for it.
bool SataTranslation::drop(u32 tag)
{
    if (jobs_.empty())
        return false;
    if (jobs_.front().tag == tag) {
        drive_.drop_commands();
        at_drive_ = false;
        pass_through_limit_.cancel();
        jobs_.pop_front();
        if (!jobs_.empty())
            answer_.arm_after(ANSWER_TIME);
        return true;
    }
    return std::erase_if(jobs_, [&](const Job& job) { return job.tag == tag; }) != 0;
}

// Both timers are stopped along with the queue, so neither fires later on behalf of a job that is
// gone.
void SataTranslation::drop_all()
{
    drive_.drop_commands();
    at_drive_ = false;
    jobs_.clear();
    answer_.cancel();
    pass_through_limit_.cancel();
}

void SataTranslation::reset()
{
    drop_all();
    drive_.reset();
}

// ---- Running the jobs ----

void SataTranslation::run_front()
{
    // The timer may find nothing to do, and a second command must not go out while one is at the
    // drive.
    if (jobs_.empty() || at_drive_)
        return;
    Job& job = jobs_.front();
    if (job.answer)
        return finish(*job.answer);
    // Data kept from an earlier job must not be taken for this job's IDENTIFY data. It is cleared
    // at the first step only, so that what one step collects lasts until the job ends.
    if (job.next == 0)
        local_.bytes.clear();
    at_drive_ = true;
    if (job.raw_ended)
        pass_through_limit_.arm_after(PASS_THROUGH_LIMIT);
    // With a single command outstanding the same 0 serves for each of them; open_data ignores the
    // number it is given and looks at the front job instead.
    drive_.accept(job.steps[job.next].fis, 0);
}

// The drive left the host's command unanswered: the command is taken back from it and ends without a result.
void SataTranslation::pass_through_expired()
{
    // Only a raw command has a limit, and it counts only while that command is still at the drive.
    if (jobs_.empty() || !at_drive_ || !jobs_.front().raw_ended)
        return;
    drive_.drop_commands();
    at_drive_ = false;
    // The callback is moved out first because pop_front destroys the job that holds it. It is
    // called last, when the queue and the timer are already in order, so it may queue another
    // command.
    auto ended = std::move(jobs_.front().raw_ended);
    jobs_.pop_front();
    if (!jobs_.empty())
        answer_.arm_after(ANSWER_TIME);
    ended(std::nullopt);
}

// A step marked local, such as IDENTIFY, is for the translation's own use, and its data must not
// reach the host's buffer. Other steps go straight to the host's port, which continues where the
// previous step ended; so a read split into several commands still fills one buffer.
DataPort& SataTranslation::open_data(u32)
{
    Job& job = jobs_.front();
    if (job.steps[job.next].local)
        return local_;
    return initiator_.open_data(job.tag);
}

void SataTranslation::command_ended(const ata_result_fis& result, bool)
{
    // Cleared before anything else, since run_front refuses to send the next step while it is set.
    at_drive_ = false;
    Job& job = jobs_.front();
    if (job.raw_ended) {
        pass_through_limit_.cancel();
        auto ended = std::move(job.raw_ended);
        jobs_.pop_front();
        if (!jobs_.empty())
            answer_.arm_after(ANSWER_TIME);
        return ended(result);
    }
    const bool failed = result.status & (ATA_STATUS_ERROR | ATA_STATUS_DEVICE_FAULT);
    // The next step goes out at once, without the timer. A failure ends the job early: when the
    // first part of a long write fails, neither the second part nor a flush behind it is sent, and
    // the failed result becomes the sense data.
    if (!failed && ++job.next < job.steps.size())
        return run_front();
    finish(complete(job, result));
}

// The outcome is taken by value because run_front passes the one stored in the job, which
// pop_front destroys before it is reported.
void SataTranslation::finish(ScsiOutcome outcome)
{
    const u32 tag = jobs_.front().tag;
    jobs_.pop_front();
    if (!jobs_.empty())
        answer_.arm_after(ANSWER_TIME);
    initiator_.task_ended(tag, outcome);
}

// The reply is cut to what the host allowed: of a 96-byte INQUIRY reply with an allocation of 36,
// the first 36 bytes are sent, and the status is still GOOD.
ScsiOutcome SataTranslation::send(const Job& job, std::span<const u8> reply, u32 allocation)
{
    initiator_.open_data(job.tag).to_host(reply.first(std::min<size_t>(reply.size(), allocation)));
    return {};
}

// ---- Translation of the CDB ----

void SataTranslation::medium_steps(Job& job, u8 code, u64 block, u64 count)
{
    // A count of 0x18000 from block 0 gives two steps: block 0 with count 0, which means 0x10000,
    // and block 0x10000 with count 0x8000. The remainder operation is what turns a full part into
    // that 0.
    for (u64 done = 0; done < count; done += MOST_SECTORS) {
        const u64 part = std::min(MOST_SECTORS, count - done);
        job.steps.push_back({command(code, block + done, static_cast<u32>(part % MOST_SECTORS))});
    }
}

void SataTranslation::translate(Job& job)
{
    const ScsiTask& task = job.task;
    const u8 opcode = task.cdb[0];
    const u8* cdb = task.cdb.data();
    // The second member marks the step as local: its data stays here for complete to build the
    // reply from.
    const Step identify{command(ATA_IDENTIFY, 0, 0, 0, 0), true};
    // There is only logical unit 0. INQUIRY and REPORT LUNS are let through because a host uses
    // them to find out which units exist.
    if (task.lun != 0 && opcode != SCSI_INQUIRY && opcode != SCSI_REPORT_LUNS) {
        job.answer = illegal_request(ASC_UNIT_NOT_SUPPORTED);
        return;
    }
    auto read_write = [&](u64 block, u64 count, bool write, bool force_unit_access) {
        // Comparing the count with what is left after the block avoids a sum that could overflow.
        // On a disk of 1000 blocks, block 990 takes 10 blocks but not 11, and block 1000 passes
        // only with a count of 0, which then ends as GOOD without a command.
        if (block > logical_blocks(disk_) || count > logical_blocks(disk_) - block)
            return void(job.answer = check_condition(SENSE_ILLEGAL_REQUEST, ASC_BLOCK_OUT_OF_RANGE, 0));
        if (count == 0)
            return void(job.answer = ScsiOutcome{});
        medium_steps(job, write ? ATA_WRITE_DMA_EXT : ATA_READ_DMA_EXT, block, count);
        // Forced unit access is played by a flush after the last part of the write, so GOOD is
        // reported only once the flush has succeeded too.
        if (write && force_unit_access)
            job.steps.push_back({command(ATA_FLUSH_EXT, 0, 0, 0, 0)});
    };

    switch (opcode) {
    case SCSI_TEST_UNIT_READY:
        // CHECK POWER MODE stands in for the test: the power mode it returns is not looked at,
        // only whether the command failed.
        job.steps.push_back({command(ATA_CHECK_POWER_MODE, 0, 0, 0, 0)});
        return;
    case SCSI_REQUEST_SENSE: {
        // No sense data is kept between tasks, as each failure carries its own with the status; so
        // the answer here is always that there is none.
        const ScsiOutcome none = check_condition(SENSE_NO_SENSE, ASC_NONE, 0);
        job.answer = send(job, std::span(none.sense).first(none.sense_length), cdb[4]);
        return;
    }
    case SCSI_START_STOP_UNIT:
        // Accepted without telling the drive, so neither a stop nor a start changes its state.
        job.answer = ScsiOutcome{};
        return;
    case SCSI_REPORT_LUNS: {
        // The address entry is left all zero, which is logical unit 0; the length in the header
        // counts the entries alone, not the header.
        std::array<u8, sizeof(lun_list_header) + LUN_ADDRESS_SIZE> reply{};
        view_as<lun_list_header>(reply.data()).length = LUN_ADDRESS_SIZE;
        job.answer = send(job, reply, view_as<report_luns_cdb>(cdb).allocation);
        return;
    }
    case SCSI_INQUIRY:
    case SCSI_READ_CAPACITY_10:
    case SCSI_MODE_SENSE_6:
    case SCSI_MODE_SENSE_10:
        job.steps.push_back(identify);
        return;
    case SCSI_SERVICE_ACTION_IN_16:
        if ((cdb[1] & SERVICE_ACTION_MASK) != SERVICE_READ_CAPACITY_16)
            job.answer = illegal_request();
        else
            job.steps.push_back(identify);
        return;
    case SCSI_READ_6:
    case SCSI_WRITE_6: {
        const auto& rw = view_as<rw6_cdb>(cdb);
        // The address has 21 bits, the top three bits of its first byte being no part of it. A
        // count of 0 means 256 blocks in this form, whereas in the longer forms it means none.
        read_write(rw.block & 0x1FFFFF, rw.count == 0 ? 256 : rw.count, opcode == SCSI_WRITE_6, false);
        return;
    }
    case SCSI_READ_10:
    case SCSI_WRITE_10: {
        const auto& rw = view_as<rw10_cdb>(cdb);
        read_write(rw.block, rw.count, opcode == SCSI_WRITE_10, rw.flags & CDB_FORCE_UNIT_ACCESS);
        return;
    }
    case SCSI_READ_12:
    case SCSI_WRITE_12: {
        const auto& rw = view_as<rw12_cdb>(cdb);
        read_write(rw.block, rw.count, opcode == SCSI_WRITE_12, rw.flags & CDB_FORCE_UNIT_ACCESS);
        return;
    }
    case SCSI_READ_16:
    case SCSI_WRITE_16: {
        const auto& rw = view_as<rw16_cdb>(cdb);
        read_write(rw.block, rw.count, opcode == SCSI_WRITE_16, rw.flags & CDB_FORCE_UNIT_ACCESS);
        return;
    }
    case SCSI_VERIFY_10:
    case SCSI_VERIFY_16: {
        const bool long_form = opcode == SCSI_VERIFY_16;
        const u64 block = long_form ? u64{view_as<rw16_cdb>(cdb).block} : u64{view_as<rw10_cdb>(cdb).block};
        const u64 count = long_form ? u64{view_as<rw16_cdb>(cdb).count} : u64{view_as<rw10_cdb>(cdb).count};
        // VERIFY works on the medium alone; comparing with data from the host is refused, as no
        // step here would take that data.
        if (view_as<rw10_cdb>(cdb).flags & VERIFY_BYTE_CHECK_MASK)
            return void(job.answer = illegal_request());
        if (block > logical_blocks(disk_) || count > logical_blocks(disk_) - block)
            return void(job.answer = check_condition(SENSE_ILLEGAL_REQUEST, ASC_BLOCK_OUT_OF_RANGE, 0));
        if (count == 0)
            return void(job.answer = ScsiOutcome{});
        medium_steps(job, ATA_READ_VERIFY_SECTORS_EXT, block, count);
        return;
    }
    case SCSI_SYNCHRONIZE_CACHE_10:
    case SCSI_SYNCHRONIZE_CACHE_16:
        // The block range in the CDB is ignored: the ATA flush writes out the whole cache, which
        // covers any range.
        job.steps.push_back({command(ATA_FLUSH_EXT, 0, 0, 0, 0)});
        return;
    case SCSI_MODE_SELECT_6:
    case SCSI_MODE_SELECT_10:
        // An empty list of steps means that nothing has to change at the drive, so GOOD is the
        // answer already. With a step queued the answer stays unset, and the drive's result
        // decides.
        if (ScsiOutcome refused = mode_select(job); refused.status != SCSI_STATUS_GOOD || job.steps.empty())
            job.answer = refused;
        return;
    case SCSI_LOG_SENSE: {
        const u8 page = view_as<page10_cdb>(cdb).page & LOG_PAGE_MASK;
        // The shift by 8 puts the SMART key into the middle and high bytes of the block address,
        // where the drive expects it. The verdict comes back in the same registers.
        if (page == LOG_PAGE_EXCEPTIONS)
            job.steps.push_back({command(ATA_SMART, u64{ATA_SMART_KEY} << 8, 0, ATA_SMART_RETURN_STATUS, 0)});
        else if (page == LOG_PAGE_SUPPORTED) {
            const std::array<u8, 6> reply{LOG_PAGE_SUPPORTED, 0, 0, 2, LOG_PAGE_SUPPORTED, LOG_PAGE_EXCEPTIONS};
            job.answer = send(job, reply, view_as<page10_cdb>(cdb).length);
        } else {
            job.answer = illegal_request();
        }
        return;
    }
    case SCSI_WRITE_BUFFER: {
        const auto& buffer = view_as<write_buffer_cdb>(cdb);
        const u8 mode = buffer.mode & WRITE_BUFFER_MODE_FIELD;
        const u32 length = buffer.length;
        const u32 offset = buffer.offset;
        // The ATA command counts length and offset in sectors, so anything that is not a multiple
        // of a sector cannot be passed on.
        if ((mode != WRITE_BUFFER_MICROCODE && mode != WRITE_BUFFER_MICROCODE_AT_OFFSET) || length == 0 ||
            length % ATA_SECTOR_SIZE != 0 || offset % ATA_SECTOR_SIZE != 0)
            return void(job.answer = illegal_request());
        const u32 blocks = length / ATA_SECTOR_SIZE;
        const u8 features = mode == WRITE_BUFFER_MICROCODE ? ATA_MICROCODE_WHOLE : ATA_MICROCODE_WITH_OFFSETS;
        ata_command_fis fis = command(ATA_DOWNLOAD_MICROCODE, 0, blocks & 0xFF, features, 0);
        // The sector count is split: its low byte is in the count register, its high byte in the
        // lowest address byte, and the offset follows above that. With 512-byte sectors, 0x40000
        // bytes at offset 0x40000 are 0x200 sectors each: count 0x00 and address 0x020002.
        fis.address.low = (blocks >> 8 & 0xFF) | (offset / ATA_SECTOR_SIZE) << 8;
        job.steps.push_back({fis});
        return;
    }
    case 0x3F: // WRITE LONG(10)
    case SCSI_SERVICE_ACTION_OUT_16: {
        const bool long_form = opcode == SCSI_SERVICE_ACTION_OUT_16;
        if (long_form && (cdb[1] & SERVICE_ACTION_MASK) != SERVICE_WRITE_LONG_16)
            return void(job.answer = illegal_request(ASC_INVALID_OPCODE));
        // The mask takes in bit 0x20 as well, so a request with that bit set matches neither
        // accepted value and is refused; so is one that disables correction without marking the
        // block uncorrectable.
        const u8 flags = cdb[1] & 0xE0;
        if (flags != WRITE_LONG_UNCORRECTABLE && flags != (WRITE_LONG_UNCORRECTABLE | WRITE_LONG_CORRECTION_DISABLED))
            return void(job.answer = illegal_request());
        const u64 block = long_form ? u64{view_as<rw16_cdb>(cdb).block} : u64{view_as<rw10_cdb>(cdb).block};
        if (block >= logical_blocks(disk_))
            return void(job.answer = check_condition(SENSE_ILLEGAL_REQUEST, ASC_BLOCK_OUT_OF_RANGE, 0));
        // Disabled correction selects the flagged kind of mark, its absence the pseudo kind. One
        // block is marked per command.
        const u8 features =
            flags & WRITE_LONG_CORRECTION_DISABLED ? ATA_UNCORRECTABLE_FLAGGED : ATA_UNCORRECTABLE_PSEUDO;
        job.steps.push_back({command(ATA_WRITE_UNCORRECTABLE_EXT, block, 1, features)});
        return;
    }
    case SCSI_ATA_PASS_THROUGH_12:
    case SCSI_ATA_PASS_THROUGH_16: {
        const bool long_form = opcode == SCSI_ATA_PASS_THROUGH_16;
        const u8 protocol = cdb[1] >> 1 & 0x0F;
        // These are the only protocols passed on. The check is on the number alone: the direction
        // and length of the data are left to the ATA command itself.
        if (protocol != PROTOCOL_NON_DATA && protocol != PROTOCOL_PIO_IN && protocol != PROTOCOL_PIO_OUT &&
            protocol != PROTOCOL_DMA)
            return void(job.answer = illegal_request());
        ata_command_fis fis = command(0, 0, 0, 0, 0);
        if (long_form) {
            // Without EXTEND the bytes of the upper halves are not part of the command.
            const auto& pass = view_as<ata_pass_through16_cdb>(cdb);
            const bool extend = pass.protocol & PASS_THROUGH_EXTEND;
            fis.command = pass.command;
            fis.features = pass.features;
            fis.count = extend ? u16{pass.count} : static_cast<u16>(pass.count & 0xFF);
            fis.features_high = extend ? pass.features_high : 0;
            // Without EXTEND the address registers hold 24 bits; the top four of a 28-bit address
            // travel in the device register, which is passed on unchanged.
            fis.address = ata_address::of(extend ? pass.block() : pass.block() & 0xFFFFFF, pass.device);
        } else {
            const auto& pass = view_as<ata_pass_through12_cdb>(cdb);
            fis.command = pass.command;
            fis.features = pass.features;
            fis.count = pass.count;
            fis.address = ata_address::of(u32{pass.block}, pass.device);
        }
        job.steps.push_back({fis});
        return;
    }
    default:
        job.answer = illegal_request(ASC_INVALID_OPCODE);
        return;
    }
}

// Fetches the parameter list from the host and walks its pages. The step for the drive is added
// only after the whole list has been accepted, so a bad page at the end leaves nothing half done.
// An empty list is no error and changes nothing.
ScsiOutcome SataTranslation::mode_select(Job& job)
{
    const u8* cdb = job.task.cdb.data();
    const bool long_form = cdb[0] == SCSI_MODE_SELECT_10;
    const u32 length = long_form ? u32{view_as<page10_cdb>(cdb).length} : cdb[4];
    if (!(cdb[1] & MODE_SELECT_PAGE_FORMAT))
        return illegal_request();
    if (length == 0)
        return {};
    std::vector<u8> list(length);
    initiator_.open_data(job.tag).from_host(list);
    const size_t header = long_form ? sizeof(mode_header10) : sizeof(mode_header6);
    if (list.size() < header)
        return illegal_request(0x1A);
    // Block descriptors are skipped without a look at their content, so a block size asked for
    // there has no effect.
    const size_t descriptors = long_form ? size_t{view_as<mode_header10>(list.data()).descriptor_length}
                                         : size_t{view_as<mode_header6>(list.data()).descriptor_length};
    size_t at = header + descriptors;
    std::optional<bool> write_cache;
    // Each page starts with a code and a length that does not count these two bytes: a length byte
    // of 18 makes a page of 20 bytes. A page that runs past the list is refused before its content
    // is read.
    while (at + 2 <= list.size()) {
        const u8 code = list[at] & MODE_PAGE_CODE_MASK;
        const size_t page_length = size_t{list[at + 1]} + 2;
        if (at + page_length > list.size())
            return illegal_request(0x1A);
        // A caching page of another length falls through to the refusal below. The control page is
        // accepted and ignored, and of several caching pages the last one counts.
        if (code == MODE_PAGE_CACHING && page_length == sizeof(mode_caching_page))
            write_cache = (list[at + 2] & CACHING_WRITE_ENABLED) != 0;
        else if (code != MODE_PAGE_CONTROL)
            return illegal_request(ASC_INVALID_FIELD_IN_PARAMETERS);
        at += page_length;
    }
    if (write_cache)
        job.steps.push_back(
            {command(ATA_SET_FEATURES, 0, 0,
                     *write_cache ? ATA_FEATURE_ENABLE_WRITE_CACHE : ATA_FEATURE_DISABLE_WRITE_CACHE, 0)});
    return {};
}

// ---- Results ----

ScsiOutcome SataTranslation::complete(const Job& job, const ata_result_fis& last)
{
    // Reached once a job's last step has succeeded or any step has failed. Pass-through goes first
    // because it reports the ATA registers itself, on failure too, instead of translated sense
    // data.
    const u8 opcode = job.task.cdb[0];
    const bool pass_through = opcode == SCSI_ATA_PASS_THROUGH_12 || opcode == SCSI_ATA_PASS_THROUGH_16;
    if (pass_through)
        return pass_through_outcome(job, last);
    if (last.status & (ATA_STATUS_ERROR | ATA_STATUS_DEVICE_FAULT))
        return sense_of(last, job);
    ata_identify_data identify{};
    // Copies no more than either side holds; after a short transfer the remaining fields stay
    // zero.
    if (!local_.bytes.empty())
        std::memcpy(&identify, local_.bytes.data(), std::min(local_.bytes.size(), sizeof(identify)));
    switch (opcode) {
    case SCSI_INQUIRY:
        return inquiry(job, identify);
    case SCSI_READ_CAPACITY_10:
    case SCSI_SERVICE_ACTION_IN_16:
        return capacity(job, identify);
    case SCSI_MODE_SENSE_6:
    case SCSI_MODE_SENSE_10:
        return mode_sense(job, identify);
    case SCSI_LOG_SENSE: {
        const bool exceeded = last.address.signature() == ATA_SMART_THRESHOLD_EXCEEDED;
        // One log parameter behind a 4-byte page header: page length 8, then a 4-byte parameter
        // header whose last byte counts the 4 bytes after it. These are ASC and ASCQ, both 0 while
        // no threshold is exceeded, the temperature and a filler. The temperature comes from the
        // disk directly, as the ATA result has none.
        const std::array<u8, 12> reply{LOG_PAGE_EXCEPTIONS,
                                       0,
                                       0,
                                       8,
                                       0,
                                       0,
                                       0x03,
                                       4,
                                       static_cast<u8>(exceeded ? 0x5D : 0),
                                       static_cast<u8>(exceeded ? 0x10 : 0),
                                       static_cast<u8>(disk_.temperature),
                                       0};
        return send(job, reply, view_as<page10_cdb>(job.task.cdb.data()).length);
    }
    default:
        return {};
    }
}

// The first matching bit decides, so a device fault outranks whatever the error register says. The
// block is reported only for errors that belong to a place on the medium; an error with no known
// bit ends as an aborted command.
ScsiOutcome SataTranslation::sense_of(const ata_result_fis& result, const Job&) const
{
    const u64 block = result.address.block();
    if (result.status & ATA_STATUS_DEVICE_FAULT)
        return check_condition(SENSE_HARDWARE_ERROR, ASC_INTERNAL_TARGET_FAILURE, 0);
    if (result.error & ATA_ERROR_UNCORRECTABLE)
        return check_condition(SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR, ASCQ_AUTO_REALLOCATE_FAILED, block);
    if (result.error & ATA_ERROR_ID_NOT_FOUND)
        return check_condition(SENSE_MEDIUM_ERROR, ASC_RECORD_NOT_FOUND, 0x01, block);
    if (result.error & ATA_ERROR_INTERFACE_CRC)
        return check_condition(SENSE_ABORTED_COMMAND, 0x47, 0x03);
    return check_condition(SENSE_ABORTED_COMMAND, ASC_NONE, 0);
}

// The ATA registers travel in descriptor-format sense data when the CDB asks for them or the command failed.
ScsiOutcome SataTranslation::pass_through_outcome(const Job& job, const ata_result_fis& result) const
{
    const bool failed = result.status & (ATA_STATUS_ERROR | ATA_STATUS_DEVICE_FAULT);
    // A success is silent unless the host asked for the registers, in which case even a good
    // command ends with CHECK CONDITION and the key for a recovered error.
    if (!failed && !(job.task.cdb[2] & PASS_THROUGH_CHECK_CONDITION))
        return {};
    // The length is the 8-byte sense header plus one 14-byte descriptor. The additional length in
    // byte 7 counts the descriptor, and the 12 in the descriptor leaves out its own first two
    // bytes.
    ScsiOutcome outcome{.status = SCSI_STATUS_CHECK_CONDITION, .sense_length = 22};
    u8* sense = outcome.sense.data();
    sense[0] = SENSE_DESCRIPTOR;
    sense[1] = failed ? SENSE_ABORTED_COMMAND : SENSE_RECOVERED_ERROR;
    sense[2] = ASC_NONE;
    sense[3] = ASCQ_PASS_THROUGH_INFORMATION;
    sense[7] = 14;
    u8* descriptor = sense + 8;
    const u64 block = result.address.block();
    descriptor[0] = ATA_STATUS_RETURN_DESCRIPTOR;
    descriptor[1] = 12;
    descriptor[2] = job.task.cdb[0] == SCSI_ATA_PASS_THROUGH_16 ? job.task.cdb[1] & PASS_THROUGH_EXTEND : 0;
    descriptor[3] = result.error;
    descriptor[4] = static_cast<u8>(result.count >> 8);
    descriptor[5] = static_cast<u8>(result.count);
    // The address bytes alternate between upper and lower register halves: block 0x010203040506 is
    // laid out as 03 06 02 05 01 04.
    descriptor[6] = static_cast<u8>(block >> 24);
    descriptor[7] = static_cast<u8>(block);
    descriptor[8] = static_cast<u8>(block >> 32);
    descriptor[9] = static_cast<u8>(block >> 8);
    descriptor[10] = static_cast<u8>(block >> 40);
    descriptor[11] = static_cast<u8>(block >> 16);
    descriptor[12] = result.address.device;
    descriptor[13] = result.status;
    return outcome;
}

ScsiOutcome SataTranslation::inquiry(const Job& job, const ata_identify_data& identify)
{
    const auto& cdb = view_as<inquiry_cdb>(job.task.cdb.data());
    // 0x7F tells the host that no unit exists at this address; the rest of the reply is still
    // filled in.
    const u8 peripheral = job.task.lun != 0 ? u8{0x7F} : u8{TYPE_DISK};
    if (!(cdb.flags & INQUIRY_VITAL_PRODUCT_DATA)) {
        if (cdb.page != 0)
            return illegal_request();
        // The SCSI revision field has four characters, so the end of a longer firmware text is
        // used: "ABCD1234" becomes "1234".
        const std::string firmware = text_of(identify.firmware_revision);
        const std::array<u8, 96> reply =
            standard_inquiry(peripheral, "ATA", text_of(identify.model),
                             firmware.size() > 4 ? firmware.substr(firmware.size() - 4) : firmware);
        return send(job, reply, cdb.allocation);
    }
    std::vector<u8> reply(sizeof(vpd_header));
    reply[0] = peripheral;
    reply[1] = cdb.page;
    switch (cdb.page) {
    case VPD_SUPPORTED_PAGES:
        // Lists exactly the pages that the cases below answer, in ascending order; a new case
        // needs its entry here.
        reply.insert(reply.end(), {VPD_SUPPORTED_PAGES, VPD_SERIAL_NUMBER, VPD_DEVICE_IDENTIFICATION,
                                   VPD_ATA_INFORMATION, VPD_BLOCK_CHARACTERISTICS});
        break;
    case VPD_SERIAL_NUMBER: {
        const std::string serial = text_of(identify.serial_number);
        reply.insert(reply.end(), serial.begin(), serial.end());
        break;
    }
    case VPD_DEVICE_IDENTIFICATION: {
        // The T10 vendor identification form of SAT: "ATA", the model and the serial number.
        std::string text = "ATA     ";
        std::string model = text_of(identify.model);
        // The model is padded back to 40 characters, as text_of has cut its blanks; the serial
        // number therefore always starts at offset 48 of the text.
        model.resize(40, ' ');
        text += model + text_of(identify.serial_number);
        reply.insert(reply.end(), {CODE_SET_ASCII, 0x01, 0, static_cast<u8>(text.size())});
        reply.insert(reply.end(), text.begin(), text.end());
        break;
    }
    case VPD_ATA_INFORMATION: {
        vpd_ata_information page{};
        page.header = {peripheral, VPD_ATA_INFORMATION, static_cast<u16>(sizeof(page) - sizeof(vpd_header))};
        set_text(page.translator_vendor, "STANDIN");
        set_text(page.translator_product, "SAS ADAPTER SAT");
        set_text(page.translator_revision, "1.0");
        const ata_result_fis signature_fis = signature();
        std::memcpy(page.signature, &signature_fis, sizeof(page.signature));
        page.command = ATA_IDENTIFY;
        page.identify = identify;
        const auto* bytes = reinterpret_cast<const u8*>(&page);
        return send(job, {bytes, sizeof(page)}, cdb.allocation);
    }
    case VPD_BLOCK_CHARACTERISTICS: {
        vpd_block_characteristics page{};
        page.header = {peripheral, VPD_BLOCK_CHARACTERISTICS, static_cast<u16>(sizeof(page) - sizeof(vpd_header))};
        page.rotation_rate = identify.rotation_rate.get();
        const auto* bytes = reinterpret_cast<const u8*>(&page);
        return send(job, {bytes, sizeof(page)}, cdb.allocation);
    }
    default:
        return illegal_request();
    }
    // Filled in last, when the page has its final size; the pages built from a structure set their
    // own length and have already returned.
    view_as<vpd_header>(reply.data()).length = static_cast<u16>(reply.size() - sizeof(vpd_header));
    return send(job, reply, cdb.allocation);
}

ScsiOutcome SataTranslation::capacity(const Job& job, const ata_identify_data& identify)
{
    const u32 block_length = block_length_of(identify);
    const u64 last = capacity_of(identify) - 1;
    if (job.task.cdb[0] == SCSI_READ_CAPACITY_10) {
        // The short form has 32 bits for the last block. A larger disk reports CAPACITY_NEEDS_16,
        // which sends the host to READ CAPACITY(16). The CDB has no allocation length, so the
        // whole reply is sent.
        const capacity10_data data{static_cast<u32>(std::min<u64>(last, CAPACITY_NEEDS_16)), block_length};
        return send(job, {reinterpret_cast<const u8*>(&data), sizeof(data)}, sizeof(data));
    }
    capacity16_data data{};
    data.last_block = last;
    data.block_length = block_length;
    data.exponents = identify.sector_sizes & IDENTIFY_SECTOR_EXPONENT_MASK;
    const u16 alignment = identify.alignment & IDENTIFY_ALIGNMENT_MASK;
    const u16 per_physical = static_cast<u16>(1u << data.exponents);
    // IDENTIFY gives the offset of block 0 within its physical block, while SCSI wants the first
    // block that starts a physical one. With 8 logical blocks to a physical one and an offset of
    // 1, that is block 7; the outer remainder keeps the result below 8.
    data.lowest_aligned_block =
        alignment == 0 ? 0 : static_cast<u16>((per_physical - alignment % per_physical) % per_physical);
    return send(job, {reinterpret_cast<const u8*>(&data), sizeof(data)},
                view_as<capacity16_cdb>(job.task.cdb.data()).allocation);
}

ScsiOutcome SataTranslation::mode_sense(const Job& job, const ata_identify_data& identify)
{
    const u8* cdb = job.task.cdb.data();
    const bool long_form = cdb[0] == SCSI_MODE_SENSE_10;
    const u8 page = cdb[2] & MODE_PAGE_CODE_MASK;
    const u8 values = cdb[2] & MODE_VALUES_MASK;
    if (cdb[3] != 0 || (page != MODE_PAGE_CACHING && page != MODE_PAGE_CONTROL && page != MODE_PAGE_ALL))
        return illegal_request();
    const bool descriptor = !(cdb[1] & MODE_SENSE_NO_DESCRIPTOR);
    std::vector<u8> reply(long_form ? sizeof(mode_header10) : sizeof(mode_header6));
    if (descriptor) {
        mode_block_descriptor block{};
        block.blocks = static_cast<u32>(std::min<u64>(capacity_of(identify), 0xFFFFFFFF));
        block.block_length = block_length_of(identify);
        const auto* bytes = reinterpret_cast<const u8*>(&block);
        reply.insert(reply.end(), bytes, bytes + sizeof(block));
    }
    if (page == MODE_PAGE_CACHING || page == MODE_PAGE_ALL) {
        mode_caching_page caching{};
        caching.start = {MODE_PAGE_CACHING, sizeof(caching) - 2, 0, 0};
        const bool enabled = identify.set1_enabled & IDENTIFY_SET1_WRITE_CACHE;
        // For the changeable values a set bit means that the host may change it, so the write
        // cache bit is set there whatever its state. The other kinds of values all show the
        // current state.
        caching.start.flags = values == MODE_VALUES_CHANGEABLE || enabled ? CACHING_WRITE_ENABLED : 0;
        const auto* bytes = reinterpret_cast<const u8*>(&caching);
        reply.insert(reply.end(), bytes, bytes + sizeof(caching));
    }
    if (page == MODE_PAGE_CONTROL || page == MODE_PAGE_ALL) {
        mode_control_page control{};
        control.start = {MODE_PAGE_CONTROL, sizeof(control) - 2, 0, 0};
        const auto* bytes = reinterpret_cast<const u8*>(&control);
        reply.insert(reply.end(), bytes, bytes + sizeof(control));
    }
    // The header is filled in only now, because the total length is known and the vector no longer
    // grows, which could move its bytes. The data length leaves out its own field: two bytes in
    // the long form, one in the short.
    if (long_form) {
        auto& header = view_as<mode_header10>(reply.data());
        header.data_length = static_cast<u16>(reply.size() - 2);
        header.descriptor_length = descriptor ? sizeof(mode_block_descriptor) : 0;
        return send(job, reply, view_as<page10_cdb>(cdb).length);
    }
    auto& header = view_as<mode_header6>(reply.data());
    header.data_length = static_cast<u8>(reply.size() - 1);
    header.descriptor_length = descriptor ? sizeof(mode_block_descriptor) : 0;
    return send(job, reply, cdb[4]);
}

} // namespace sim
