#include "tests/support/inside/drive_images.h"

#include "wire/scsi.h"

#include <cstring>

namespace test::images {

std::set<std::pair<u32, u64>> written;

namespace {

std::vector<std::vector<u8>> drives;
u64 drive_blocks;
std::set<std::pair<u32, u64>> unreadable;

u64 big_endian(const u8* bytes, u32 length)
{
    u64 value = 0;
    for (u32 i = 0; i < length; i++)
        value = value << 8 | bytes[i];
    return value;
}

void fail_with_medium_error(physical_request& request, u64 block)
{
    request.driver_status = REQUEST_FAILED;
    request.iop_error = IOP_DEVICE_STATUS;
    request.iop_scsi_status = IOP_STATUS_CHECK_CONDITION;
    request.iop_sense = {};
    request.iop_sense.fixed = {.response_code = 0xF0,
                               .key = SENSE_MEDIUM_ERROR,
                               .information = static_cast<u32>(block),
                               .additional_length = 10,
                               .asc = 0x11};
}

} // namespace

void reset(u32 count, u64 blocks)
{
    drives.assign(count, std::vector<u8>(blocks * BLOCK));
    drive_blocks = blocks;
    unreadable.clear();
    written.clear();
    for (u32 drive = 0; drive < count; drive++) {
        for (u64 block = 0; block < blocks; block++)
            initial_block(drive, block, block_at(drive, block));
    }
}

void initial_block(u32 drive, u64 block, u8* out)
{
    for (u32 i = 0; i < BLOCK; i++)
        out[i] = static_cast<u8>(drive * 71 + block * 13 + i * 7 + (i >> 8));
}

u8* block_at(u32 drive, u64 block)
{
    return drives.at(drive).data() + block * BLOCK;
}

u64 blocks_per_drive()
{
    return drive_blocks;
}

void spoil(u32 drive, u64 block)
{
    unreadable.insert({drive, block});
}

void answer(physical_request& request)
{
    const u8 opcode = request.cdb[0];
    const bool read = opcode == SCSI_READ_10 || opcode == SCSI_READ_16;
    const bool write = opcode == SCSI_WRITE_10 || opcode == SCSI_WRITE_16;
    if (!read && !write)
        return;
    const bool long_cdb = opcode == SCSI_READ_16 || opcode == SCSI_WRITE_16;
    const u64 block = long_cdb ? big_endian(request.cdb + 2, 8) : big_endian(request.cdb + 2, 4);
    const u32 count = static_cast<u32>(long_cdb ? big_endian(request.cdb + 10, 4) : big_endian(request.cdb + 7, 2));
    const u32 drive = request.actual_drive;
    if (drive >= drives.size() || block + count > drive_blocks) {
        request.driver_status = REQUEST_FAILED;
        request.iop_error = IOP_INVALID_REQUEST;
        return;
    }
    if (read) {
        for (u64 b = block; b < block + count; b++) {
            if (unreadable.contains({drive, b}))
                return fail_with_medium_error(request, b);
        }
    }

    u8* image = block_at(drive, block);
    u64 done = 0;
    const u64 bytes = u64{count} * BLOCK;
    for (u32 i = 0; i < request.transfer.sg_count && done < bytes; i++) {
        const sg_element& element = request.transfer.element(i);
        const u64 length = std::min<u64>(element.length, bytes - done);
        u8* buffer = reinterpret_cast<u8*>(static_cast<uintptr_t>(element.address.get()));
        if (read)
            std::memcpy(buffer, image + done, length);
        else
            std::memcpy(image + done, buffer, length);
        done += length;
    }
    if (done != bytes) {
        request.driver_status = REQUEST_FAILED;
        request.iop_error = IOP_DATA_UNDERRUN;
        return;
    }
    if (write) {
        for (u64 b = block; b < block + count; b++) {
            unreadable.erase({drive, b});
            written.insert({drive, b});
        }
    }
}

} // namespace test::images
