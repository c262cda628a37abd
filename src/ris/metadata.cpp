// Reads and writes of a drive's metadata area.
#include "ris/metadata.h"

#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/sense_info.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "resource/physical_request.h"

namespace {

constexpr u32 MAX_SENDS = 3;

enum class direction : u8 {
    read,
    write,
};

internal_cmd metadata_command(direction way, u8 drive, u32 sector, u32 length, void* buffer, physical_request* physical,
                              logical_request* logical, u32 param)
{
    u64 lba = drive_params[drive].metadata_base + sector;
    bool is_large = lba > UINT32_MAX;
    u8 read = is_large ? SCSI_READ_16 : SCSI_READ_10;
    u8 write = is_large ? SCSI_WRITE_16 : SCSI_WRITE_10;

    physical->request_type = PHYSICAL_SCSI;
    return {
        .opcode = way == direction::read ? read : write,
        .drive = drive,
        .param = static_cast<u8>(param),
        .buffer = buffer,
        .lba = lba,
        .length = length,
        .logical = logical,
        .physical = physical,
    };
}

bool retry_is_futile(direction way, const internal_cmd& command)
{
    const physical_request& request = *command.physical;
    return request.iop_error == IOP_COMMAND_TIMEOUT || !drive_params[command.drive].drive_present ||
           (way == direction::read && get_sense_info(request).key == SENSE_MEDIUM_ERROR);
}

u8 send_with_retries(direction way, internal_cmd command)
{
    command.wait = true;
    for (u32 sends = 1;; sends++) {
        command.logical->physical_count = 1;
        u8 result = internal_command(command);
        if (!request_failed(result) || sends == MAX_SENDS || retry_is_futile(way, command))
            return result;
    }
}

} // namespace

u8 metadata_read(u8 drive, u32 sector, u32 length, void* buffer, physical_request* physical, logical_request* logical,
                 u32 param)
{
    constexpr direction way = direction::read;
    return send_with_retries(way, metadata_command(way, drive, sector, length, buffer, physical, logical, param));
}

u8 metadata_write(u8 drive, u32 sector, u32 length, void* buffer, physical_request* physical, logical_request* logical,
                  u32 param)
{
    if (nvram_dumb_hba_mode()) {
        UART_Print("RIS write requested (D%03u, offset %u) in dumb HBA mode - ignoring\n", drive, sector);
        return REQUEST_GOOD;
    }
    constexpr direction way = direction::write;
    return send_with_retries(way, metadata_command(way, drive, sector, length, buffer, physical, logical, param));
}

u8 metadata_write_no_wait(u8 drive, u32 sector, u32 prefix_length, void* prefix, u32 length, void* buffer,
                          physical_request* physical, logical_request* logical, u32 param)
{
    internal_cmd command = metadata_command(direction::write, drive, sector, length, buffer, physical, logical, param);
    if (prefix_length != 0) {
        command.param |= PARAM_WITH_PREFIX;
        command.prefix_buffer = reinterpret_cast<uintptr_t>(prefix);
        command.prefix_length = prefix_length;
    }
    return internal_command(command);
}
