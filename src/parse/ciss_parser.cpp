// Reads a command block: first its scatter-gather list, then whom it is for and what it asks.
//
// A read or write that gets through has a list that covers all its blocks, so nothing below needs to check again.
#include "parse/ciss_parser.h"

#include "bmic/command_table.h"
#include "hal_norvik/bridge.h"
#include "log/log.h"
#include "os/address.h"
#include "os/clock.h"
#include "parse/parse_task.h"
#include "parse/sense.h"
#include "platform/string.h"
#include "resource/io_path.h"
#include "resource/memory_pools.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "scsi/cdb.h"
#include "util/bits.h"

bool PendingUAconditionProcessed;

namespace {

// ---- Refusals. Each answers false, for `return refuse(...)`. ----

bool refuse(const char* text, const logical_request& request, u32 offset, u8 size, u32 value)
{
    BuildInvalidCmdInfo(text, *request.parent, offset, size, value);
    return false;
}

bool refuse_list(const char* text, const logical_request& request)
{
    return refuse(text, request, sizeof(CommandList_struct), 0, 0);
}

// ---- The scatter-gather list ----

// The requests that hold the memory may be waiting for this very task.
sg_element* allocate_long_list(u32 count)
{
    for (;;) {
        if (void* list = __mem_alloc(MEM_LPRAM, MEM_NO_WAIT, count * sizeof(sg_element)))
            return static_cast<sg_element*>(list);
        // No memory yet: run the ready work, whose completions free lists, and try again a tick later.
        dispatch_ready_logicals();
        OS_sleep(1);
    }
}

// The segment replaces the chain element that locates it.
bool fetch_segment(sg_element& chain)
{
    const u32 length = chain.length;
    if (length == 0 || length % sizeof(sg_element) != 0)
        return false;
    const auto* first = static_cast<const u8*>(OS_phys_to_virt(chain.address));
    if (first == nullptr || OS_phys_to_virt(chain.address + length - 1) != first + length - 1)
        return false;
    return HAL_API_Bridge_HostXfer(&chain, first, length) == 0;
}

// Fills `list`, which has room for the command's total, and sets the request's count.
bool fetch_list(logical_request& request, CommandList_struct& command, sg_element* list)
{
    u32 count = command.SGList;
    const sg_element* in_block = ciss_sg_list(command);
    const u32 near = min(count, CISS_SG_IN_PLACE_LIMIT);
    vmk_Memcpy(list, in_block, near * sizeof(sg_element));
    if (count > near && HAL_API_Bridge_HostXfer(list + near, in_block + near, (count - near) * sizeof(sg_element)) != 0)
        return refuse_list("Contig SG fetch error", request);

    for (u32 remaining = command.SGTotal - count; remaining != 0;) {
        sg_element& chain = list[count - 1];
        if (!(chain.extension & SG_CHAIN))
            return refuse_list("Missing SG chain ptr", request);
        const u32 segment = chain.length / sizeof(sg_element);
        if (segment > remaining)
            return refuse_list("SG chain exceeds sg_total", request);
        if (!fetch_segment(chain))
            return refuse_list("Chained SGL fetch error", request);
        count += segment - 1;
        remaining -= segment;
    }
    request.sg_count = count;
    return true;
}

bool copy_list(logical_request& request, CommandList_struct& command)
{
    const u32 total = command.SGTotal;
    if (total > CISS_SG_TOTAL_LIMIT || command.SGList > total || command.SGList == 0)
        return refuse("Invalid SG total", request, offsetof(CommandList_struct, SGTotal), sizeof(u16), total);
    if (total <= INLINE_SG_ELEMENTS)
        return fetch_list(request, command, request.simple_array);

    sg_element* list = allocate_long_list(total);
    const bool fetched = fetch_list(request, command, list);
    if (request.sg_count > INLINE_SG_ELEMENTS) {
        request.sg = list;
    } else {
        vmk_Memcpy(request.simple_array, list, request.sg_count * sizeof(sg_element));
        __mem_free(MEM_LPRAM, list);
    }
    return fetched;
}

bool take_list(logical_request& request, CommandList_struct& command)
{
    if (command.SGList == command.SGTotal && command.SGList <= CISS_SG_IN_PLACE_LIMIT) {
        request.sg = ciss_sg_list(command);
        request.sg_count = command.SGList;
    } else if (!copy_list(request, command)) {
        return false;
    }
    if (request.sg_count != 0)
        request.sg[request.sg_count - 1].extension = 0;
    return true;
}

u64 block_bytes(const logical_request& request)
{
    return u64{request.block_count} * SECTOR_SIZE;
}

bool refuse_list_size(const logical_request& request, u32 block_count)
{
    refuse_list("SGL size inconsistent with CDB blocks", request);
    UART_Print(unchecked_format("(Bad Command lreq_ptr=0x%08p, block_count=0x%X, sum_sg_byte_count=0x%X)\n"), &request,
               block_count, static_cast<u32>(sg_byte_count(request)));
    return false;
}

// A volume's VERIFY with a byte compare reads its host data as a write would. The CDB is asked first, so that a read
// or write does not sum its list a second time.
bool verify_list_too_short(const logical_request& request)
{
    const u64 compared = verify_compared_bytes(request.cdb);
    return compared != 0 && request.request_type & REQ_UNIT_COMMAND && sg_byte_count(request) < compared;
}

// Whether or not lists are validated, none may be too short for the data.
bool check_list(logical_request& request)
{
    if (IoPathVars.validate_command_lists && sanity_check_sg(request))
        return false;
    if (bmic_command_is_read_or_write(request.command) && sg_byte_count(request) < block_bytes(request))
        return refuse_list_size(request, request.block_count);
    if (verify_list_too_short(request))
        return refuse_list_size(request, scsi_cdb_to_lba(request.cdb).count);
    return true;
}

// ---- Commands for a volume ----

bool names_volume(const ciss_lun_address& address)
{
    return (address.mode & LUN_MODE_MASK) == LUN_MODE_VOLUME && address.unit_high == 0 && address.target == 0;
}

// Only where a cache may hold data that a loss of power would take.
bool honours_force_unit_access()
{
    return global_ris == nullptr || drive_write_caches_allowed() ||
           global_ris->ctlr.cache_cfg_flags & CCF_IGNORE_BACKUP_POWER;
}

void take_range(logical_request& request, u8 command)
{
    const cdb_range range = scsi_cdb_to_lba(request.cdb);
    request.command = command;
    request.block = range.block;
    request.block_count = range.count;
}

void decode_volume_cdb(logical_request& request)
{
    request.request_type = REQ_UNIT_COMMAND | REQ_FROM_HOST;
    switch (request.cdb[0]) {
    case SCSI_READ_6:
    case SCSI_READ_10:
    case SCSI_READ_12:
    case SCSI_READ_16:
        take_range(request, BMIC_READ);
        break;
    case SCSI_WRITE_6:
        take_range(request, BMIC_WRITE);
        break;
    case SCSI_WRITE_10:
    case SCSI_WRITE_12:
    case SCSI_WRITE_16: {
        const bool forced = view_as<rw10_cdb>(request.cdb).flags & CDB_FORCE_UNIT_ACCESS;
        take_range(request, forced && honours_force_unit_access() ? BMIC_WRITE_TO_MEDIA : BMIC_WRITE);
        break;
    }
    case SCSI_VERIFY_12:
    case SCSI_VERIFY_16:
        take_range(request, BMIC_SCSI_OP);
        break;
    case SCSI_CISS_DATA_IN:
    case SCSI_CISS_DATA_OUT:
        request.command = view_as<ciss_cdb>(request.cdb).command;
        request.request_type = REQ_FROM_HOST;
        break;
    default:
        request.command = BMIC_SCSI_OP;
    }
}

bool decode_for_volume(logical_request& request, const CommandList_struct& command)
{
    request.unit = command.LunAddrBytes.unit;
    decode_volume_cdb(request);
    if (!ProcessPendingUAcondition(request))
        return true;
    PendingUAconditionProcessed = true;
    return false;
}

// ---- Commands for the controller ----

bool route(logical_request& request, u8 command, u32 kind)
{
    request.command = command;
    request.request_type = kind | REQ_FROM_HOST;
    return true;
}

bool decode_bmic_cdb(logical_request& request)
{
    const auto& cdb = view_as<bmic_cdb>(request.cdb);
    if (cdb.unit >= MAX_UNITS && !(cdb.unit & BMIC_UNIT_IS_DRIVE) && cdb.command != BMIC_EVENT_NOTIFY) {
        const u32 offset = offsetof(CommandList_struct, CDB) + offsetof(bmic_cdb, unit);
        return refuse("Invalid BMIC unit", request, offset, sizeof(cdb.unit), cdb.unit);
    }
    request.unit = cdb.unit;
    request.block = cdb.block;
    request.block_count = cdb.count;
    return route(request, cdb.command, bmic_command_is_read_or_write(cdb.command) ? u32{REQ_UNIT_COMMAND} : 0);
}

bool decode_ciss_cdb(logical_request& request)
{
    const auto& cdb = view_as<ciss_cdb>(request.cdb);
    const bool supported = cdb.command == BMIC_EVENT_NOTIFY || cdb.command == BMIC_EVENT_CANCEL;
    request.block = cdb.block;
    request.block_count = cdb.count;
    return route(request, supported ? cdb.command : u8{BMIC_UNSUPPORTED}, 0);
}

bool decode_for_controller(logical_request& request, const CommandList_struct& command)
{
    const ciss_lun_address& address = command.LunAddrBytes;
    const u8 type = command.Type.type;

    request.unit = CONTROLLER_UNIT;
    if (address.mode & LUN_BUS_MASK || address.target != 0)
        return route(request, BMIC_PERIPHERAL_OP, REQ_PHYSICAL_DEVICE);
    if (type == CISS_TYPE_MESSAGE)
        return route(request, BMIC_MESSAGE_REQ, REQ_MESSAGE);
    if ((address.mode & LUN_MODE_MASK) == LUN_MODE_VOLUME) {
        return refuse("Invalid LUN", request, offsetof(CommandList_struct, LunAddrBytes), sizeof(address),
                      view_as<ciss_lun_words>(&address).first);
    }
    if (address.device_high & LUN_BUS_MASK)
        return route(request, BMIC_SCSI_OP, REQ_DEVICE_LUN);
    if (type != CISS_TYPE_COMMAND)
        return refuse("Invalid CISS ReqType", request, offsetof(CommandList_struct, Type), sizeof(type), type);

    switch (request.cdb[0]) {
    case SCSI_BMIC_DATA_IN:
    case SCSI_BMIC_DATA_OUT:
        return decode_bmic_cdb(request);
    case SCSI_CISS_DATA_IN:
    case SCSI_CISS_DATA_OUT:
        return decode_ciss_cdb(request);
    default:
        return route(request, BMIC_SCSI_OP, REQ_CONTROLLER_SCSI);
    }
}

bool decode(logical_request& request, const CommandList_struct& command)
{
    if (names_volume(command.LunAddrBytes) && command.Type.type == CISS_TYPE_COMMAND)
        return decode_for_volume(request, command);
    return decode_for_controller(request, command);
}

u8 task_attribute_of(const CommandList_struct& command)
{
    const u8 attribute = command.Type.attribute;
    return IoPathVars.hba_mode && attribute > CISS_ATTRIBUTE_SIMPLE ? attribute : u8{CISS_ATTRIBUTE_SIMPLE};
}

} // namespace

logical_request* parse_ciss_request(listbuff& envelope, logical_request& request)
{
    CommandList_struct& command = *envelope.command;
    vmk_Memset(&envelope.error_info, 0, sizeof(envelope.error_info));

    request.parent = &envelope;
    request.retry_count = LOGICAL_RETRIES;
    request.task_attribute = task_attribute_of(command);
    request.reply_queue = command.ReplyQueue;
    vmk_Memcpy(request.cdb, command.CDB, sizeof(request.cdb));

    if (take_list(request, command) && decode(request, command) && check_list(request))
        return &request;
    parse_deallocate_bad_logical(request);
    return nullptr;
}

bool sanity_check_sg(logical_request& request)
{
    const u8 opcode = request.cdb[0];
    if (opcode == SCSI_VERIFY_12 || opcode == SCSI_VERIFY_16 || opcode == SCSI_CISS_DATA_IN ||
        opcode == SCSI_CISS_DATA_OUT)
        return false;

    for (u32 i = 0; i < request.sg_count; i++) {
        if (request.sg[i].extension & SG_CHAIN)
            return !refuse_list("Unexpected SG chain ptr", request);
    }
    if (request.request_type & REQ_UNIT_COMMAND && request.block_count != 0 &&
        sg_byte_count(request) != block_bytes(request))
        return !refuse_list_size(request, request.block_count);
    return false;
}

void parse_deallocate_bad_logical(logical_request& request)
{
    free_logical_request(request);
}

void BuildInvalidCmdInfo(const char* text, listbuff& envelope, u32 offset, u8 size, u32 value)
{
    ciss_invalid_field& field = envelope.error_info.MoreInfo.invalid;
    field.offset = static_cast<u8>(offset);
    field.size = size;
    field.value = value;
    if (text == nullptr)
        return;

    const u64 address = envelope.host_address;
    const u64 tag = envelope.command->Tag;
    sob_alert(unchecked_format("BAD Command: %s (CL=0x%08p HA=0x%X%08X Tag=0x%X%08X)\n"), text, &envelope,
              static_cast<u32>(address >> 32), static_cast<u32>(address), static_cast<u32>(tag >> 32),
              static_cast<u32>(tag));
}
