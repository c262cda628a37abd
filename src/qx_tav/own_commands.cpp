// The host driver's own commands. Each gets a block of its own, so none waits for a slot that a stuck command holds.
#include "qx_tav/own_commands.h"

#include "log/lockup.h"
#include "platform/print.h"
#include "platform/string.h"
#include "qx_tav/controller.h"
#include "wire/bmic.h"

namespace {

constexpr u8 MESSAGE_RESET = 0x01;
constexpr u8 RESET_KIND_LUN = 0x04;
constexpr u8 REPORT_WITH_SAS_ADDRESSES = 0x02;
constexpr u8 LONG_CDB_LENGTH = 12;

struct reset_message {
    u8 opcode;
    u8 kind;
    u8 reserved_2[2];
    be<u32> luns;
    u8 reserved_8[8];
};
static_assert(sizeof(reset_message) == SCSI_CDB_SIZE);

struct lun_report_cdb {
    u8 opcode;
    u8 format;
    u8 reserved_2[4];
    be<u32> allocation;
    u8 reserved_10[2];
};
static_assert(sizeof(lun_report_cdb) == LONG_CDB_LENGTH);

struct own_request {
    ciss_lun_address lun;
    ciss_request_type type;
    u8 cdb_length;
    ciss_direction direction;
    void* buffer;
    u32 size;
    u8 cdb[SCSI_CDB_SIZE];
};

void populate_cmd(CommandList_struct& ciss, const own_request& request)
{
    ciss.LunAddrBytes = request.lun;
    ciss.CDBLen = request.cdb_length;
    ciss.Type = {.type = request.type, .attribute = CISS_ATTRIBUTE_SIMPLE, .direction = request.direction};
    vmk_Memcpy(ciss.CDB, request.cdb, sizeof(ciss.CDB));
}

bool carry_out(ctlr_info& h, host_command& command, const own_request& request)
{
    populate_cmd(command.ciss, request);
    if (request.direction == CISS_DIRECTION_NONE) {
        submit_and_wait(h, command);
    } else {
        const dma_direction direction = request.direction == CISS_DIRECTION_WRITE ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
        const bus_address address = dma_map_single(h.pdev, request.buffer, request.size, direction);
        if (address == 0)
            return false;
        add_segment(command, request.buffer, address, request.size);
        submit_and_wait(h, command);
        dma_unmap_single(h.pdev, address, request.size, direction);
    }
    const u16 status = command.errinfo->CommandStatus;
    return status == CISS_SUCCESS || status == CISS_DATA_UNDERRUN;
}

bool linux_qxsrahci_scsi_do_inquiry_one(ctlr_info& h, const own_request& request)
{
    if (firmware_locked_up())
        return false; // nothing would ever answer it
    command_pool pool;
    if (!alloc_command_pool(h, pool, 1)) {
        printk("%s: Command is NULL\n", __func__);
        return false;
    }
    const bool succeeded = carry_out(h, *alloc_command(h, pool), request);
    free_command_pool(h, pool);
    return succeeded;
}

bool send_bmic(ctlr_info& h, u8 command, ciss_direction direction, void* buffer, u16 size)
{
    own_request request{.cdb_length = LONG_CDB_LENGTH, .direction = direction, .buffer = buffer, .size = size};
    view_as<bmic_cdb>(request.cdb) = {
        .opcode = direction == CISS_DIRECTION_WRITE ? SCSI_BMIC_DATA_OUT : SCSI_BMIC_DATA_IN,
        .command = command,
        .count = size,
    };
    return linux_qxsrahci_scsi_do_inquiry_one(h, request);
}

} // namespace

bool send_inquiry(ctlr_info& h, const ciss_lun_address& lun, u8 page, void* buffer, u8 size)
{
    own_request request{.lun = lun,
                        .cdb_length = sizeof(inquiry_cdb),
                        .direction = CISS_DIRECTION_READ,
                        .buffer = buffer,
                        .size = size};
    view_as<inquiry_cdb>(request.cdb) = {
        .opcode = SCSI_INQUIRY,
        .flags = page == STANDARD_INQUIRY ? u8{0} : INQUIRY_VITAL_PRODUCT_DATA,
        .page = page,
        .allocation = size,
    };
    return linux_qxsrahci_scsi_do_inquiry_one(h, request);
}

bool send_lun_reset(ctlr_info& h, const ciss_lun_address& lun, reset_scope scope)
{
    own_request request{.lun = lun, .type = CISS_TYPE_MESSAGE, .cdb_length = sizeof(reset_message)};
    view_as<reset_message>(request.cdb) = {
        .opcode = MESSAGE_RESET,
        .kind = RESET_KIND_LUN,
        .luns = scope == RESET_ALL_LUNS ? ~u32{0} : 0,
    };
    return linux_qxsrahci_scsi_do_inquiry_one(h, request);
}

bool send_test_unit_ready(ctlr_info& h)
{
    return linux_qxsrahci_scsi_do_inquiry_one(h, {.cdb_length = sizeof(rw6_cdb), .cdb = {SCSI_TEST_UNIT_READY}});
}

bool send_report_luns(ctlr_info& h, lun_report report, void* buffer, u32 size)
{
    own_request request{
        .cdb_length = LONG_CDB_LENGTH, .direction = CISS_DIRECTION_READ, .buffer = buffer, .size = size};
    view_as<lun_report_cdb>(request.cdb) = {
        .opcode = report == REPORT_LOGICAL ? SCSI_CISS_REPORT_LOG_LUNS : SCSI_CISS_REPORT_PHYS_LUNS,
        .format = report == REPORT_PHYSICAL_EXTENDED ? REPORT_WITH_SAS_ADDRESSES : u8{0},
        .allocation = size,
    };
    return linux_qxsrahci_scsi_do_inquiry_one(h, request);
}

bool send_sense_subsystem(ctlr_info& h, void* buffer, u16 size)
{
    return send_bmic(h, BMIC_SENSE_SUBSYS, CISS_DIRECTION_READ, buffer, size);
}

bool send_flush_cache(ctlr_info& h, void* request, u16 size)
{
    return send_bmic(h, BMIC_FLUSH_CACHE, CISS_DIRECTION_WRITE, request, size);
}
