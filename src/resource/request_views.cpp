// The console's views of the request pools. They hold no lock while they print, so a busy request can look torn.
#include "resource/request_views.h"

#include "cli/console.h"
#include "log/log.h"
#include "resource/listbuff.h"
#include "util/bits.h"
#include "util/checksum.h"

namespace {

constexpr u32 MOST_ELEMENTS_PRINTED = 128;
constexpr u32 RAW_BYTES_IN_GROUP = 4;
constexpr u32 RAW_BYTES_IN_LINE = 8;

// Such a record is all zeros but for its link.
template <typename Request>
bool never_used(const Request& request)
{
    return byte_checksum(&request, sizeof(request)) == byte_checksum(&request.next_free, sizeof(void*));
}

template <typename Function>
const void* address_of(Function* function)
{
    return reinterpret_cast<const void*>(function);
}

void field(const char* name, u64 value)
{
    UART_Print("  %s: 0x%llX\n", name, value);
}

void link(const char* name, const void* pointer)
{
    UART_Print("  %s: %p\n", name, pointer);
}

struct named_value {
    u32 value;
    const char* name;
};

constexpr named_value originator_names[] = {
    {ORIG_HOST_IO, "ORIG_HOST_IO"},
    {ORIG_PASS_THROUGH, "ORIG_PASS_THROUGH"},
    {ORIG_TRANSFER, "ORIG_TRANSFER"},
    {ORIG_INTERNAL_COMMAND, "ORIG_INTERNAL_COMMAND"},
    {ORIG_ICL_COMPLETION, "ORIG_ICL_COMPLETION"},
};
constexpr named_value operation_names[] = {
    {DISK_OPERATION, "DISK_OPERATION"},
    {HOST_BUFFER_OPERATION, "HOST_BUFFER_OPERATION"},
    {ZERO_CHECK_OPERATION, "ZERO_CHECK_OPERATION"},
    {ZERO_CHECK_OPERATION_FIND_MM, "ZERO_CHECK_OPERATION_FIND_MM"},
    {RECOVER_OPERATION, "RECOVER_OPERATION"},
    {RECOVER_OPERATION_POTENTIAL, "RECOVER_OPERATION_POTENTIAL"},
};
constexpr named_value priority_names[] = {
    {SMGR_PRIORITY_NONE, "SMGR_PRIORITY_NONE"},
    {SMGR_PRIORITY_HIGHEST, "SMGR_PRIORITY_HIGHEST"},
    {SMGR_PRIORITY_LOWEST, "SMGR_PRIORITY_LOWEST"},
};
constexpr named_value adapter_request_names[] = {
    {PAL_REQ_TYPE_SAS, "PAL_REQ_TYPE_SAS"},
    {PAL_REQ_TYPE_SMP, "PAL_REQ_TYPE_SMP"},
    {PAL_REQ_TYPE_ADAPTER, "PAL_REQ_TYPE_ADAPTER"},
    {PAL_REQ_TYPE_ATA_PASSTHRU, "PAL_REQ_TYPE_ATA_PASSTHRU"},
};

template <size_t Count>
void choice(const char* name, u32 value, const named_value (&names)[Count])
{
    const char* text = "Unknown";
    for (const named_value& candidate : names) {
        if (candidate.value == value)
            text = candidate.name;
    }
    UART_Print("  %s: %s\n", name, text);
}

void print_element(const char* list, u32 index, const sg_element& element)
{
    UART_Print("%s %s[%d]: Address -- 0x%x%08x, Count -- %d\n", "  ", list, index,
               static_cast<u32>(element.address >> 32), static_cast<u32>(element.address), element.length.get());
}

void print_list(const logical_request& request)
{
    UART_Print("%sSG Pointers: sg 0x%08X simple_array 0x%08X\n", "  ",
               static_cast<u32>(reinterpret_cast<uintptr_t>(request.sg)),
               static_cast<u32>(reinterpret_cast<uintptr_t>(request.simple_array)));
    UART_Print("%sSG Count: %d\n", "  ", request.sg_count);
    for (u32 i = 0; i < min(request.sg_count, MOST_ELEMENTS_PRINTED); i++) {
        const sg_element& used = request.sg[i];
        if (i < INLINE_SG_ELEMENTS) {
            const sg_element& own = request.simple_array[i];
            print_element("simple_array", i, own);
            if (own.address.get() == used.address.get() && own.length.get() == used.length.get())
                continue;
        }
        print_element("sg", i, used);
    }
}

void print_mapping(const physical_request& request)
{
    choice("originator_code", request.originator_code, originator_names);
    choice("operation_type", request.operation_type, operation_names);
    field("drive", request.drive);
    field("parity_drive", request.parity_drive);
    field("sequence_count", request.sequence_count);
    field("unlock_count", request.unlock_count);
    field("stripe_operation", request.stripe_operation);
    field("phy", request.phy);
    field("stripe", request.stripe);
    field("stripe_length", request.stripe_length);
    field("block", request.block);
    field("unrotated_drive_index", request.unrotated_drive_index);
    field("xor_multiply_count", request.xor_multiply_count);
    field("parity_group_number", request.parity_group_number);
    print_hal_status("wcxc_transfer_status", "  ", request.wcxc_transfer_status);
    link("next_request", request.next_request);
    link("sequence", request.sequence);
    link("logical", request.logical);
}

void print_command(const physical_request& request)
{
    print_raw("  cdb", request.cdb, sizeof(request.cdb));
    field("cdb_length", request.cdb_length);
    field("driver_status", request.driver_status);
    if (request.driver_status & REQUEST_NOTE)
        UART_Print("%s Unknown bit %u\n", "   ", 0U);
    field("scsi_lun", request.scsi_lun);

    const physical_transfer& transfer = request.transfer;
    field("parity_buffer_offset", transfer.parity_buffer_offset);
    field("buffer_size", transfer.buffer_size);
    link("buffer_index", transfer.buffer_index);
    link("datum_staging_buffer_index", transfer.datum_staging_buffer_index);
    field("sg_offset", transfer.sg_offset);
    field("bytes_to_transfer", transfer.bytes_to_transfer);
    field("host_sg_flags", transfer.host_sg_flags);
    field("flags", transfer.flags);
    field("sg_count", transfer.sg_count);
    link("sg_ptr", transfer.sg_ptr);
    link("PAL_sg_ptr", transfer.PAL_sg_ptr);
    for (u32 i = 0; i < min(transfer.sg_count, INLINE_SG_ELEMENTS); i++)
        print_element("sg", i, transfer.sg[i]);

    field("parity_buffer_address", request.parity_buffer_address);
    field("xor_read", request.xor_read);
    field("xor_rd_count", request.xor_rd_count);
    link("next_xor", request.next_xor);
    field("actual_drive", request.actual_drive);
    field("iop_error", request.iop_error);
    field("iop_scsi_status", request.iop_scsi_status);
    field("iop_residual", request.iop_residual);
    link("iop", request.iop);
}

void print_adapter_part(const PALPhyReq& part)
{
    link("PALRootPtr", part.PALRootPtr);
    choice("RequestType", part.RequestType, adapter_request_names);
    link("UserCmdPtr", part.UserCmdPtr);
    field("Handle", part.Handle);
    field("Bus", part.Bus);
    field("TargetID", part.TargetID);
    field("PLErr", part.PLErr);
    field("PLErrLog", part.PLErrLog);
    print_hal_status("hal_status", "  ", part.transfer_status);
    link("hal_sequence", part.hal_sequence);
    link("pal_next_request", part.pal_next_request);
}

void print_progress(const physical_request& request)
{
    field("path", request.path);
    field("bus_id", request.bus_id);
    choice("priority", request.priority, priority_names);
    field("abort_on_timeout", request.abort_on_timeout);
    field("queue_flags", request.queue_flags);
    field("outstanding", request.outstanding);
    field("request_type", request.request_type);
    field("msix_vector", request.msix_vector);
    link("elevator_down", request.elevator_down);
    link("next_stripe", request.next_stripe);
    link("next_free", request.next_free);
    link("prev_outst", request.prev_outst);
    link("next_outst", request.next_outst);
    link("next_complete", request.next_complete);
    link("next_recover", request.next_recover);
    link("next_dma_wait", request.next_dma_wait);
    link("prev_dma_wait", request.prev_dma_wait);
    field("timeout_value", request.timeout_value);
    field("timeout_expiry", request.timeout_expiry);
    link("timeout_handler", address_of(request.timeout_handler));
    field("scsi_id", request.scsi_id);
    field("bus_resets_occurred", request.bus_resets_occurred);
    field("q_type", request.q_type);
    field("reject_code", request.reject_code);
    field("cache_req_status", request.cache_req_status);
    field("recover_retry_count", request.recover_retry_count);
    field("retry_count", request.retry_count);
    field("reset_count", request.reset_count);
}

void print_sense(const iop_sense_data& data)
{
    const fixed_sense_data& sense = data.fixed;
    field("iop_sense_byte_0", sense.response_code);
    field("iop_sense_byte_1", sense.obsolete);
    field("iop_sense_key", sense.key);
    print_raw("  iop_info_dword", &sense.information, sizeof(sense.information));
    field("iop_sense_addl_length", sense.additional_length);
    print_raw("  iop_sense_reserved", &sense.command_specific, sizeof(sense.command_specific));
    field("iop_sense_code", sense.asc);
    field("iop_sense_qual", sense.ascq);
    field("iop_sense_fru_code", sense.fru_code);
    field("iop_sense_bit_pointer", sense.bit_pointer);
    field("iop_sense_field_pointer", sense.field_pointer);
    print_raw("  iop_sense_align", data.bytes + sizeof(sense), sizeof(data) - sizeof(sense));
}

} // namespace

void show_logical_request_pool()
{
    UART_Print("Logical Request Pool\n");
    UART_Print(" Idx Ptr      Free Vol ReqType  CmdList  Op L-Block          Count    PhysC DMAf DMAsc Stat\n");
    for (u32 i = 0; i < LOGICAL_REQUEST_COUNT; i++) {
        const logical_request& request = logical_pool_start[i];
        if (never_used(request))
            continue;
        UART_Print(unchecked_format("%4u %08p %4u U%02u %08X %08p %02X %016llX %08X %04X  %04X %04X  %02X\n"), i,
                   &request, logical_request_is_free(request), request.unit, request.request_type, request.parent,
                   request.command, request.block, request.block_count, request.physical_count,
                   request.dma_status.flags, request.dma_status.sequence_count, request.status);
        if (cli_check_break_requested())
            return;
    }
}

void show_physical_request_pool()
{
    UART_Print("Physical Request Pool\n");
    UART_Print(
        " Idx Ptr      Free LReqPtr  Drive Op P-Block  Count Rej Stat StartTicks DMAf DMAsc Callback Cb_sub   HA "
        "EE Outst?\n");
    for (u32 i = 0; i < PHYSICAL_REQUEST_COUNT; i++) {
        const physical_request& request = physical_pool_start[i];
        if (never_used(request))
            continue;
        const auto& cdb = view_as<rw10_cdb>(request.cdb);
        const hal_status& record = request.wcxc_transfer_status;
        UART_Print(unchecked_format("%4u %08p %4u %08p D%03u  %02X %08X %04X  %02X  %02X   %08X   %04X %04X  %08p %08p "
                                    "%-2u %-2u %u\n"),
                   i, &request, physical_request_is_free(request), request.logical, request.actual_drive, cdb.opcode,
                   cdb.block.get(), cdb.count.get(), request.reject_code, request.driver_status, request.start_time,
                   record.flags, record.sequence_count, address_of(record.callback), address_of(record.callback_sub),
                   request.transfer.host_sg_flags != 0, request.transfer.sg[INLINE_SG_ELEMENTS].address.bytes[0] & 1,
                   request.outstanding);
        if (cli_check_break_requested())
            return;
    }
}

void print_logical_request(const logical_request& request)
{
    UART_Print("Logical request %p\n", &request);
    UART_Print("  Unit: %d\n", request.unit);
    UART_Print("  Command: %d\n", request.command);
    UART_Print("  Status: %d\n", request.status);
    UART_Print("  Retry Count: %d\n", request.retry_count);
    UART_Print("  fatal_phys_drive: %d\n", request.fatal_phys_drive);
    UART_Print("  lreq_log_enabled: %d\n", request.lreq_log_enabled);
    UART_Print("  wake_id: %d\n", request.wake_id);
    UART_Print("  request_type: 0x%x\n", request.request_type);
    UART_Print("  parent: %p\n", request.parent);
    UART_Print("  block: %lld\n", request.block);
    UART_Print("  block_count: %d\n", request.block_count);
    UART_Print("  physical_count: %d\n", request.physical_count);
    print_list(request);
    UART_Print("  callback: %p\n", address_of(request.callback));
    UART_Print("  private: %p\n", request.callback_argument);
}

void print_physical(const char* title, const physical_request& request)
{
    UART_Print("%s\n", title);
    UART_Print("Physical Request: %p\n", &request);
    UART_Print("----- Corvane FW (above PAL) specific fields -----\n");
    print_mapping(request);
    UART_Print("----- Fields that are common to PAL and Corvane FW -----\n");
    print_command(request);
    print_adapter_part(request.pal);
    print_progress(request);
    print_sense(request.iop_sense);
    field("start_time", request.start_time);
}

void print_hal_status(const char* name, const char* indent, const hal_status& record)
{
    UART_Print("%s%s (%p)\n", indent, name, &record);
    UART_Print("%s  status: 0x%X\n", indent, record.status);
    if (record.status & NON_FATAL_ERROR)
        UART_Print("%s NON_FATAL_ERROR\n", indent);
    UART_Print("%s  flags: 0x%X\n", indent, record.flags);
    if (record.flags & CACHE_DMA_WAIT)
        UART_Print("%s CACHE_DMA_WAIT\n", indent);
    if (record.flags & CACHE_DMA_NO_WAIT)
        UART_Print("%s CACHE_DMA_NO_WAIT\n", indent);
    UART_Print("%s  sequence_count: %u\n", indent, record.sequence_count);
    UART_Print("%s  callback: %p\n", indent, address_of(record.callback));
    UART_Print("%s  dma_sequence_request: %p\n", indent, record.dma_sequence_request);
    UART_Print("%s  pal_sequence_request: %p\n", indent, record.pal_sequence_request);
    UART_Print("%s  offset_to_first_mismatch: %u\n", indent, record.offset_to_first_mismatch);
    UART_Print("%s  callback_sub: %p\n", indent, address_of(record.callback_sub));
    UART_Print("%s  sequence_num: %u\n", indent, record.sequence_num);
}

void print_raw(const char* title, const void* bytes, u32 length)
{
    UART_Print("%s:\n", title);
    for (u32 i = 0; i < length; i++) {
        const bool ends_group = (i + 1) % RAW_BYTES_IN_GROUP == 0;
        const bool ends_line = (i + 1) % RAW_BYTES_IN_LINE == 0 || i + 1 == length;
        UART_Print("%s%02X%s%s", i % RAW_BYTES_IN_LINE == 0 ? "   " : "", static_cast<const u8*>(bytes)[i],
                   ends_group ? " " : "", ends_line ? "\n" : "");
    }
}

int check_sg_data(const logical_request& request)
{
    if (sg_byte_count(request) == u64{request.block_count} * SECTOR_SIZE)
        return 0;
    UART_Print("%s() error LREQ=%p\n", __func__, &request);
    print_logical_request(request);
    return -1;
}

void check_logicals(bool only_allocated, bool skip)
{
    int checked = 0;
    int errors = 0;
    for (u32 i = 0; i < LOGICAL_REQUEST_COUNT && !skip; i++) {
        const logical_request& request = logical_pool_start[i];
        if (never_used(request) || (only_allocated && logical_request_is_free(request) != 0))
            continue;
        checked++;
        errors += check_sg_data(request) != 0;
    }
    UART_Print("Logicals checked=%i  Errors=%i\n", checked, errors);
}
