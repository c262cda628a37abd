// One sector of a parity unit computed anew, in the recovery buffer, and the parity strip of a write whose old data
// could not be read.
//
// A write in flight is taken into account: where its sequence carries a member's new data for the block, that data
// counts, not what the drive still holds. Runs in the ERROR task, on its reserved requests and buffers.
#include "core/drive_params.h"
#include "hal_norvik/dma.h"
#include "halapi/xor.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/atomic.h"
#include "parse/recover.h"
#include "parse/remap.h"
#include "raid/geometry.h"
#include "raid/parity.h"
#include "raid/raid51.h"
#include "raid/raid_api.h"
#include "resource/hal_status.h"
#include "ris/drive_state.h"
#include "ris/queries.h"
#include "scsi/cdb.h"
#include "wire/ris.h"

#include <bit>

namespace {

constexpr u32 BOW_ATTEMPTS = 2;
constexpr u32 ENGINE_WORST_GOOD_STATUS = 3;

// The member's replacement, unless only the member itself works.
u8 drive_serving(const unit_config& layout, u8 member)
{
    const u8 replacement = read_unlocked(layout.replacement_map[member]);
    return !drive_ok(layout, member) || drive_ok(layout, replacement) ? replacement : member;
}

// The member whose data the drive holds: the one it replaces, or itself.
u8 member_of(const unit_config& layout, u32 drive)
{
    const u8 replaced = spare_to_replaced_drive(layout, static_cast<u8>(drive));
    return replaced != NO_DRIVE ? replaced : static_cast<u8>(drive);
}

// Of the member and its replacement, the one that is not `drive`; `drive` when both are the same.
u8 other_holder(const unit_config& layout, u8 member, u32 drive)
{
    const u8 replacement = read_unlocked(layout.replacement_map[member]);
    return member != drive ? member : replacement;
}

bool read_from_if_ok(const unit_config& layout, u8 source, u32 drive, u64 block)
{
    return source != drive && source < MAX_DRIVES && drive_holds_data(layout, source) &&
           !request_failed(regen_read_sector(source, block, 0, 0));
}

// XORs the sector at `address`, which the write `holder` carries, into the recovery buffer. A flush's data lies in the
// adapter's memory, unless the write goes from a controller buffer of its own. The engine failing here leaves nothing
// sound to go on with.
void xor_into_recovery_buffer(u64 address, const physical_request& holder)
{
    const bool in_adapter =
        (holder.logical->request_type & REQ_CACHE_FLUSH) != 0 && holder.transfer.buffer_index == nullptr;
    hal_status record = {};
    record.sequence_count = 1;
    const u32 flags = DMA_XOR | DMA_WAIT | (in_adapter ? u32{DMA_SOURCE_IN_ADAPTER} : 0U);
    const u32 started =
        HAL_API_DMA_SimpleMove(flags, address, dma_address(recovery_buffer_address), SECTOR_SIZE, record);
    const u32 status = started != 0 ? u32{TRANSFER_FAILED} : u32{record.status};
    if (status > ENGINE_WORST_GOOD_STATUS) {
        UART_Print("XOR DMA error. Status: %X\n", status);
        LOCKUP(HAL_BAD_DMA_CDB);
    }
}

// The row's members in the list: the group's, or for RAID 5+1 those of the copy that holds the member.
struct row_members {
    const u8* list;
    u32 count;
};

row_members members_of_row(const unit_config& layout, u8 member)
{
    const u32 width = rotation_drives(layout);
    for (u32 i = 0; i < layout.physical_drive_count; i++) {
        if (layout.drive_list[i] == member) {
            const u32 base = i / width * width;
            return {layout.drive_list + base, width};
        }
    }
    return {layout.drive_list, 0};
}

// The row's row number within its group, for the parity rotation.
u64 row_of(const unit_config& layout, u64 block)
{
    return (block - layout.drive_offset) >> std::countr_zero(u32{layout.distribution_factor});
}

} // namespace

u8 regen_sector_parity(u32 drive, u64 block, u8 /*parity_group*/, unit_config& layout, physical_request* write_sequence)
{
    if (block < layout.drive_offset || block - layout.drive_offset >= layout.blocks_per_drive)
        return REGEN_NOT_POSSIBLE;
    const u8 member = member_of(layout, drive);
    const u8 other = other_holder(layout, member, drive);

    if (layout.ft_mode == FT_RAID51) {
        if (read_from_if_ok(layout, other, drive, block))
            return REQUEST_GOOD;
        const u8 mirror = drive_to_mirror_without_spare(member, layout);
        if (mirror != NO_MIRROR && read_from_if_ok(layout, drive_serving(layout, mirror), drive, block))
            return REQUEST_GOOD;
    }
    if (write_sequence == nullptr && read_from_if_ok(layout, other, drive, block))
        return REQUEST_GOOD;

    hal_status fill = {};
    fill.sequence_count = 1;
    XOR_ZeroFill(recovery_buffer_address, SECTOR_SIZE, fill, DMA_WAIT);
    const row_members row = members_of_row(layout, member);
    if (row.count == 0)
        return REGEN_NOT_POSSIBLE;
    for (u32 i = 0; i < row.count; i++) {
        u8 source = row.list[i];
        if (source == member)
            continue;
        u64 address = 0;
        const physical_request* holder =
            write_sequence != nullptr ? write_holding_block(source, block, *write_sequence, address) : nullptr;
        if (holder != nullptr) {
            xor_into_recovery_buffer(address, *holder);
            continue;
        }
        if (layout.ft_mode == FT_RAID51)
            source = drive_to_mirror_read(source, block, 1, layout);
        const u8 serving = source == NO_MIRROR ? NO_MIRROR : drive_serving(layout, source);
        if (serving == NO_MIRROR || !drive_holds_data(layout, serving))
            return REGEN_NOT_POSSIBLE;
        const u8 status = regen_read_sector(serving, block, 0, 1);
        if (request_failed(status))
            return status;
    }
    return REQUEST_GOOD;
}

namespace {

// Whether the drive holds one of the row's parity strips.
bool holds_parity_of_row(const unit_config& layout, u32 drive, u64 block, u8 parity_group)
{
    const u8* group = layout.drive_list + u32{parity_group} * layout.drives_per_group;
    const u8 first = get_parity_drive_index(layout, row_of(layout, block));
    const u32 parity_strips = rotation_drives(layout) - layout.primary_drive_count;
    for (u32 p = 0; p < parity_strips; p++) {
        const u8 member = group[next_parity_drive_index(layout, first, p)];
        if (member == drive || drive_serving(layout, member) == drive ||
            read_unlocked(layout.replacement_map[member]) == drive)
            return true;
    }
    return false;
}

// Old parity, XOR the new data of each member that the write changes, XOR that member's old data.
u8 parity_from_backed_out_write(u32 drive, u64 block, const unit_config& layout, physical_request& write_sequence)
{
    u8 status = regen_read_sector(static_cast<u8>(drive), block, 0, 0);
    if (request_failed(status))
        return status;
    for (physical_request* write = &write_sequence; write != nullptr; write = write->next_request) {
        u64 address = 0;
        const physical_request* holder =
            write->drive == write->parity_drive ? nullptr : write_holding_block(write->drive, block, *write, address);
        if (holder == nullptr)
            continue;
        const u8 serving = drive_serving(layout, write->drive);
        if (!drive_ok(layout, serving))
            return REGEN_NOT_POSSIBLE;
        xor_into_recovery_buffer(address, *holder);
        status = regen_read_sector(serving, block, 0, 1);
        if (request_failed(status))
            return status;
    }
    return REQUEST_GOOD;
}

} // namespace

u8 regenerate_parity_sector_using_bow(u32 drive, u64 block, u8 parity_group, unit_config& layout,
                                      physical_request& write_sequence)
{
    if (!holds_parity_of_row(layout, drive, block, parity_group)) {
        UART_Print("RPSUBOW: Didn't find drive in volume!!\n");
        LOCKUP(LU_UNEXPECTED_PROGRAM_ERROR);
    }
    u8 status = REGEN_NOT_POSSIBLE;
    for (u32 attempt = 0; attempt < BOW_ATTEMPTS; attempt++) {
        status = parity_from_backed_out_write(drive, block, layout, write_sequence);
        if (!request_failed(status))
            break;
    }
    return status;
}

void regen_parity_strip(physical_request& request)
{
    const u8 opcode = request.cdb[0];
    physical_request* sequence = request.sequence;
    unit_config* layout = request.logical->layout;
    if ((opcode != SCSI_WRITE_10 && opcode != SCSI_WRITE_16) || request.drive != request.parity_drive ||
        sequence == nullptr || layout == nullptr) {
        request.driver_status = REQUEST_FAILED;
        return;
    }
    const u32 drive = request.actual_drive;
    UART_Print("RPS: Regenerating parity, D%03u phys-strip=0x%llX\n", drive, request.block);

    const cdb_range range = scsi_cdb_to_lba(request.cdb);
    bool sector_lost = false;
    for (u64 block = range.block; block < range.block + range.count; block++) {
        if (volume_state_unlocked(*layout) == VOLUME_FAILED)
            break;
        u64 address = 0;
        if (!is_block_in_write_sequence(NO_DRIVE, block, *sequence, address))
            continue;
        u8 status =
            raid_api[layout->ft_mode].regen_sector(drive, block, request.parity_group_number, *layout, sequence);
        if (request_failed(status))
            status = regenerate_parity_sector_using_bow(drive, block, request.parity_group_number, *layout, *sequence);
        const bool kept = request_failed(status)
                              ? mark_bad_permanently(drive, block, 0, 0, *recover_logical, *recover_physical,
                                                     recovery_non_xor_buffer) == REQUEST_GOOD
                              : !request_failed(regen_write_sector(static_cast<u8>(drive), block, 0));
        if (!kept) {
            sector_lost = true;
            fail_drive(drive, recover_physical, DRIVE_FAIL_REMAP);
        }
    }

    // Parity that did not reach the drive is good only once the drive is out of the unit.
    const bool drive_left = drive_state_unlocked(*layout, drive) == DRIVE_FAILED;
    const bool good = volume_state_unlocked(*layout) != VOLUME_FAILED && (!sector_lost || drive_left);
    request.driver_status = good ? REQUEST_RECOVERED : REQUEST_FAILED;
    UART_Print("RPS: Status: %X\n", request.driver_status);
}
