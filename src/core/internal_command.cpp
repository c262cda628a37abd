// Sends an internal command and waits for it, in as many passes as it takes to learn the length of its answer.
#include "core/internal_command.h"

#include "core/completion.h"
#include "core/drive_params.h"
#include "core/elevator.h"
#include "core/internal_cdb.h"
#include "core/reset_recovery.h"
#include "core/send.h"
#include "core/sense_info.h"
#include "core/spin_up.h"
#include "log/log.h"
#include "os/atomic.h"
#include "os/section.h"
#include "os/task.h"
#include "os/task_id.h"
#include "pal/manager.h"
#include "platform/string.h"
#include "util/bits.h"
#include "wire/scsi_pages.h"

namespace {

// Carries an internal command from the caller's description to a finished result.
// run_internal_command supplies a logical request and waits; internal_command marks both requests,
// spins the drive up if need be and sends a first pass. If that pass asked for less than the
// buffer holds, fetch_whole_answer reads the stated length and sends longer passes. The logical
// request's physical_count ties this together: it must be 1 before a pass goes out, and await_pass
// trusts the driver status once it is back at 0. The functions at the end are ready-made commands
// built on top.
constexpr u32 MAX_REISSUES = 3;
constexpr u8 SES_RETRIES = 4;
constexpr u32 MAX_SENSE_REQUESTS = 10;
constexpr u32 SENSE_REQUEST_LENGTH = 18;

// For the opcodes not named here param is CDB content, such as a page code, and its bits must not
// be taken for keep bits.
bool honours_keep_bits(const internal_cmd& command)
{
    switch (command.opcode) {
    case SCSI_READ_10:
    case SCSI_WRITE_10:
    case SCSI_READ_16:
    case SCSI_WRITE_16:
    case SCSI_SEND_DIAGNOSTIC:
    case SCSI_START_STOP_UNIT:
        return true;
    default:
        return command.opcode == INTERNAL_SMP_FRAME && command.physical->request_type == PHYSICAL_SMP;
    }
}

void mark_logical_request(const internal_cmd& command)
{
    logical_request& logical = *command.logical;
    const u8 keep = honours_keep_bits(command) ? command.param : 0;

    if ((keep & PARAM_KEEP_UNIT) == 0) {
        logical.unit = CONTROLLER_UNIT;
        logical.layout = nullptr;
    }
    // The recovery's own request has a fixed type and a fixed task to wake, whatever the keep bits
    // say.
    if (&logical == bus_reset_recovery_logical) {
        logical.request_type = REQ_RESET_RECOVERY;
        logical.wake_id = ERROR_TASK;
        return;
    }
    if ((keep & PARAM_KEEP_REQUEST_TYPE) == 0)
        logical.request_type = 0;
    logical.wake_id = current_task_id();
}

// Such a CDB must not be cleared. These commands also pass by the spin-up check, which sits in the
// same branch of internal_command.
bool caller_built_cdb(const internal_cmd& command)
{
    return command.physical->request_type != PHYSICAL_SCSI || command.opcode == SCSI_QX_SEP_PASS_THRU_10 ||
           command.opcode == SCSI_MAINTENANCE_IN;
}

// The recoveries spin their drives up themselves, and the spin-up's own commands must get through.
bool needs_spin_up(const internal_cmd& command)
{
    // Reads the wake ID and the request type, so mark_logical_request has to have run before.
    return drive_params[command.drive].isDriveSpunDown && command.logical->wake_id != ERROR_TASK &&
           command.logical->request_type != REQ_RESET_RECOVERY && command.opcode != SCSI_START_STOP_UNIT &&
           command.opcode != SCSI_TEST_UNIT_READY;
}

// Clears what an earlier command may have left in a reused request. It has to run before the CDB
// is built, because build_read sets xor_multiply_count again.
void prepare_physical_request(const internal_cmd& command)
{
    physical_request& request = *command.physical;
    detach_as_internal(request, command.logical);
    request.actual_drive = command.drive;
    request.operation_type = DISK_OPERATION;
    request.cache_req_status = 0;
    request.xor_multiply_count = 0;
    request.transfer.sg_offset = 0;
    request.transfer.host_sg_flags = 0;
}

// Without a waiter, both requests may be free when this returns.
void send_pass(const internal_cmd& command, u32 length)
{
    physical_request& request = *command.physical;
    build_internal_cdb(command, length);
    // Added up anew for each pass, as the builder may have set several elements or a shorter
    // length.
    request.transfer.bytes_to_transfer = 0;
    for (u32 i = 0; i < request.transfer.sg_count; i++)
        request.transfer.bytes_to_transfer += request.transfer.element(i).length;
    request.reset_count = 0;
    request.retry_count = pal_device(command.drive).DevType == DEV_SES ? SES_RETRIES : DRIVE_RETRIES;

    section_guard guard;
    if (command.logical != bus_reset_recovery_logical) {
        queue_elevator_request(request);
    } else if (queue_drive_request(request) != SEND_ACCEPTED) {
        // A refused request is settled on the spot: its count is taken back, so await_pass does
        // not see it as still outstanding.
        OS_AtomicDwordDecrement(&command.logical->physical_count);
        reset_recovery_request_complete(request);
    }
}

// A firmware that is stopping wakes its tasks early, also from the waits for their commands. A command that has not
// come back by then has no outcome yet, and its requests stay the adapter's.
u8 await_pass(const internal_cmd& command)
{
    OS_int_global_enable();
    suspend_until_complete();
    if (atomic_read(&command.logical->physical_count) != 0)
        return REQUEST_FAILED;
    return command.physical->driver_status;
}

// The monitor asks for this page again and again, so its length is worth remembering.
bool asks_for_exceptions_log(const internal_cmd& command)
{
    return command.opcode == SCSI_LOG_SENSE && command.param == (LOG_VALUES_CUMULATIVE | LOG_PAGE_EXCEPTIONS);
}

u32 first_pass_length(const internal_cmd& command, const answer_header& header)
{
    // A remembered length that covers at least the header saves a pass. Otherwise the header alone
    // is fetched, rounded up to an even number, 5 to 6; a buffer no longer than the header is
    // asked for whole.
    const u32 remembered = drive_params[command.drive].remembered_len_inf_excpt;
    if (asks_for_exceptions_log(command) && remembered >= header.size)
        return min(command.length, remembered);
    return header.size != 0 && command.length > header.size ? round_up<u32>(header.size, 2) : command.length;
}

u64 reported_length(const internal_cmd& command, const answer_header& header)
{
    // In a log page the bytes 0x02 0x38 at offset 2 give 568, and 2 + 2 + 568 = 572 in all. The
    // sum is 64 bits wide because a four-byte length near its maximum would wrap in 32.
    const u8* field = static_cast<const u8*>(command.buffer) + header.offset;
    u64 value = 0;
    for (u32 i = 0; i < header.width; i++)
        value = value << 8 | field[i];
    return header.offset + header.width + value + header.addend;
}

// Asks again while the answer says that it is longer than what has been fetched, and the buffer has room for more.
u8 fetch_whole_answer(internal_cmd& command, const answer_header& header, u32 fetched)
{
    // The first pass is already out when this begins. For an inquiry with a 255-byte buffer, 6
    // bytes are fetched first; if they report 36, a second pass asks for 36, and the loop ends as
    // no more is reported.
    u8 result = await_pass(command);
    for (u32 reissues = 0; !request_failed(result) && fetched < command.length; reissues++) {
        const u64 total = reported_length(command, header);
        const u32 wanted = min<u64>(command.length, total);
        if (wanted <= fetched)
            break;
        if (reissues == MAX_REISSUES) {
            sob_alert("D%03u internal_command op=0x%02X inconsistent header len (bc=%u,sg=%u)\n", command.drive,
                      command.opcode, wanted, fetched);
            // After three longer passes the stated length still grows, so the caller of
            // internal_command is told, through its command, how much was really asked for.
            command.length = fetched;
            break;
        }

        if (asks_for_exceptions_log(command))
            drive_params[command.drive].remembered_len_inf_excpt = min<u64>(total, UINT16_MAX);
        // The finished pass has brought the count to 0; the next one has to be counted before it
        // is sent.
        OS_AtomicDwordIncrement(&command.logical->physical_count);
        vmk_Memset(command.buffer, 0, command.length);
        send_pass(command, wanted);
        // Status bits of earlier passes are kept and not replaced.
        result |= await_pass(command);
        fetched = wanted;
    }
    return result;
}

u8 flush_one_drive(u16 drive, physical_request& request, u64 lba, u32 blocks)
{
    // The start block alone picks the form of the command. The length goes in as bytes because
    // set_range's caller divides it back into sectors; 0 blocks means up to the end of the medium.
    const internal_cmd flush = {
        .opcode = lba > UINT32_MAX ? SCSI_SYNCHRONIZE_CACHE_16 : SCSI_SYNCHRONIZE_CACHE_10,
        .drive = drive,
        .lba = lba,
        .length = blocks * SECTOR_SIZE,
        .physical = &request,
    };
    const u8 result = run_internal_command(flush);
    // A drive that rejects the command as illegal would do so again; other failures get one more
    // try.
    if (request_succeeded(result) || get_sense_info(request).key == SENSE_ILLEGAL_REQUEST)
        return result;
    return run_internal_command(flush);
}

} // namespace

// The caller must have set the logical request and its physical_count. Without wait, REQUEST_GOOD
// means that the command was sent and not that it succeeded; a command that needs its answer's
// length waits in either case.
u8 internal_command(internal_cmd& command)
{
    // Once the firmware is stopping, no command goes out: the one before may still be out on the same request.
    if (threads_should_stop)
        return REQUEST_FAILED;
    mark_logical_request(command);
    if (!caller_built_cdb(command)) {
        vmk_Memset(command.physical->cdb, 0, sizeof(command.physical->cdb));
        if (needs_spin_up(command))
            RequestDriveSpinUpOrDown(command.drive, SPIN_UP, nullptr, nullptr);
    }
    prepare_physical_request(command);

    const answer_header header = header_of_answer(command);
    const u32 length = first_pass_length(command, header);
    send_pass(command, length);
    if (length < command.length)
        return fetch_whole_answer(command, header, length);
    return command.wait ? await_pass(command) : u8{REQUEST_GOOD};
}

// Works on its own copy, so neither the logical request filled in here nor a shortened length
// reaches the caller.
u8 run_internal_command(internal_cmd command)
{
    if (command.logical == nullptr)
        command.logical = &get_thread_logical();
    command.logical->physical_count = 1;
    command.wait = true;
    return internal_command(command);
}

u8 test_unit_ready(u32 drive, physical_request& request)
{
    return run_internal_command(
        {.opcode = SCSI_TEST_UNIT_READY, .drive = static_cast<u16>(drive), .physical = &request});
}

u8 clear_ua_condition(u32 drive, physical_request& request, void* buffer)
{
    u8 result = REQUEST_GOOD;
    u8 last_key = SENSE_NO_SENSE;
    // The buffer has to hold 18 bytes. The bound keeps a drive that goes on failing from holding
    // the task here.
    for (u32 i = 0; i < MAX_SENSE_REQUESTS; i++) {
        result = run_internal_command({
            .opcode = SCSI_REQUEST_SENSE,
            .drive = static_cast<u16>(drive),
            .buffer = buffer,
            .length = SENSE_REQUEST_LENGTH,
            .physical = &request,
        });
        if (request_failed(result))
            last_key = get_sense_info(request).key;
        else if (last_key == SENSE_NO_SENSE)
            break;
    }
    return request_failed(result) ? result : u8{REQUEST_GOOD};
}

u8 synchronize_drive_cache(u32 drive, physical_request* request, u64 lba, u32 blocks)
{
    // The range check comes first because ALL_DRIVES is no index into drive_params.
    if (drive < MAX_DRIVES && !drive_params[drive].write_cache_is_enabled)
        return REQUEST_GOOD;

    physical_request& carrier = request != nullptr ? *request : alloc_physical_request();
    u8 worst = REQUEST_GOOD;
    // One carrier serves all the drives in turn, as each flush is waited for. Drive 5 gives the
    // mask 0x20; a failure on one drive does not keep the rest from being flushed, and the highest
    // status is returned.
    for (u8 each : set_bits(drive == ALL_DRIVES ? UINT32_MAX : bit(drive))) {
        if (drive_params[each].drive_present && drive_params[each].write_cache_is_enabled)
            worst = max(worst, flush_one_drive(each, carrier, lba, blocks));
    }
    if (request == nullptr)
        free_physical_request(carrier);
    return worst;
}

u8 set_drive_capacity(u32, u64, physical_request*, void*)
{
    return REQUEST_FAILED;
}
