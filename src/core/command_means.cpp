// Takes and returns the means for internal commands, and runs commands with them.
#include "core/command_means.h"

#include "core/sense_info.h"
#include "pal/manager.h"
#include "platform/string.h"
#include "resource/physical_request.h"

command_means::command_means(physical_request* given_physical, logical_request* given_logical, void* given_buffer)
    : physical(given_physical != nullptr ? *given_physical : alloc_physical_request()),
      logical(given_logical != nullptr ? *given_logical : alloc_logical_request()),
      buffer(static_cast<u8*>(given_buffer)), owns_physical_(given_physical == nullptr),
      owns_logical_(given_logical == nullptr)
{
    if (buffer == nullptr)
        buffer = XRRAM_Alloc(1, &own_buffer_, 1);
}

command_means::~command_means()
{
    if (own_buffer_ != nullptr)
        XRRAM_Free(own_buffer_);
    if (owns_logical_)
        free_logical_request(logical);
    if (owns_physical_)
        free_physical_request(physical);
}

u8 command_means::run(u32 drive, internal_cmd command) const
{
    if (command.buffer == nullptr && command.length != 0)
        command.buffer = vmk_Memset(buffer, 0, command.length);
    command.drive = drive;
    command.physical = &physical;
    command.logical = &logical;
    physical.request_type = PHYSICAL_SCSI;
    return run_internal_command(command);
}

u8 command_means::run_twice(u32 drive, const internal_cmd& command) const
{
    const u8 result = run(drive, command);
    return request_succeeded(result) ? result : run(drive, command);
}

u8 command_means::run_twice_if_known(u32 drive, const internal_cmd& command) const
{
    const u8 result = run(drive, command);
    return request_succeeded(result) || last_was_illegal_request() ? result : run(drive, command);
}

bool command_means::last_was_illegal_request() const
{
    return get_sense_info(physical).key == SENSE_ILLEGAL_REQUEST;
}

u8 command_means::run_smp(u32 expander, const void* frame, u32 frame_length, u32 response_length)
{
    // Every expander takes a frame from the buffer, so that is where one goes that the CDB cannot hold.
    const bool in_buffer = (pal_device(expander).DevFlags & DEV_FLAG_EXPANDER) != 0 || frame_length > SCSI_CDB_SIZE;
    vmk_Memset(buffer, 0, SECTOR_SIZE);
    if (in_buffer)
        vmk_Memcpy(buffer, frame, frame_length);
    smp_response_ = in_buffer ? buffer + SMP_RESPONSE_OFFSET : buffer;

    vmk_Memset(physical.cdb, 0, SCSI_CDB_SIZE);
    vmk_Memcpy(physical.cdb, frame, min(frame_length, SCSI_CDB_SIZE));
    physical.cdb_length = frame_length;
    physical.request_type = PHYSICAL_SMP;
    const u8 result = run_internal_command({
        .opcode = INTERNAL_SMP_FRAME,
        .drive = static_cast<u16>(expander),
        .param = in_buffer ? u8{PARAM_FRAME_IN_BUFFER} : u8{0},
        .buffer = buffer,
        .length = response_length,
        .logical = &logical,
        .physical = &physical,
    });
    physical.request_type = PHYSICAL_SCSI;
    return result;
}
