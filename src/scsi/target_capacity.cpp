// READ CAPACITY (10) and (16) of a volume: its last block and the size of its blocks.
#include "core/drive_params.h"
#include "parse/sense.h"
#include "ris/ris.h"
#include "scsi/target.h"
#include "scsi/target_reply.h"
#include "wire/scsi_pages.h"

namespace {

struct capacity {
    u64 last_block;
    u32 block_length;
};

// The layout counts blocks of 512 bytes; the host sees blocks of 512 << shift.
capacity capacity_of(const unit_config& layout)
{
    const u64 blocks = layout.logical_blocks >> layout.blk_size_shift_factor;
    return {blocks - 1, SCSI_BLOCK_SIZE << layout.blk_size_shift_factor};
}

// How many of the host's blocks share one physical block, as a power of two: the largest among the drives that hold
// the members' data now.
u8 physical_block_exponent(const unit_config& layout)
{
    u8 exponent = 0;
    for (u8 member : members(layout)) {
        const u8 holder = layout.replacement_map[member];
        if (holder < MAX_DRIVES && drive_params[holder].drive_present)
            exponent = max(exponent, drive_params[holder].physical_block_size_shift_factor);
    }
    return exponent & CAPACITY_EXPONENT_MASK;
}

// An allocation of 32 or more gets the whole reply; a shorter one as much as it asks for, and no report.
void send_capacity16(logical_request& request, const capacity16_data& reply, u32 allocation)
{
    if (allocation >= sizeof(reply))
        send_reply(request, &reply, sizeof(reply), allocation);
    else
        send_reply(request, &reply, allocation, allocation);
}

} // namespace

command_result scsi_ReadCapacity(logical_request& request)
{
    if (refused_for_controller(request) || sanity_check_logical_unit(request) == nullptr)
        return COMMAND_COMPLETE;
    const auto& cdb = view_as<capacity10_cdb>(request.cdb);
    if (cdb.partial & CAPACITY_PARTIAL_MEDIUM || cdb.block != 0)
        return refuse_cdb_field(request);

    const capacity size = capacity_of(current_layout(request.unit));
    capacity10_data reply = {};
    reply.last_block = size.last_block > CAPACITY_NEEDS_16 ? CAPACITY_NEEDS_16 : static_cast<u32>(size.last_block);
    reply.block_length = size.block_length;
    send_reply(request, &reply, sizeof(reply), sizeof(reply));
    return COMMAND_COMPLETE;
}

command_result scsi_ServiceActionIn(logical_request& request)
{
    if (refused_for_controller(request) || sanity_check_logical_unit(request) == nullptr)
        return COMMAND_COMPLETE;
    const auto& cdb = view_as<capacity16_cdb>(request.cdb);
    if ((cdb.service_action & SERVICE_ACTION_MASK) != SERVICE_READ_CAPACITY_16)
        return refuse_cdb_field(request);
    if (cdb.partial & CAPACITY_PARTIAL_MEDIUM || cdb.block != 0)
        return refuse_cdb_field(request);

    const unit_config& layout = current_layout(request.unit);
    const capacity size = capacity_of(layout);
    capacity16_data reply = {};
    reply.last_block = size.last_block;
    reply.block_length = size.block_length;
    reply.exponents = physical_block_exponent(layout);
    send_capacity16(request, reply, cdb.allocation);
    return COMMAND_COMPLETE;
}
