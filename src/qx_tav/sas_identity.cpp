// Learns the SAS addresses at every scan, and answers the transport class from memory.
#include "qx_tav/sas_identity.h"

#include "build_settings.h"
#include "platform/print.h"
#include "qx_tav/controller.h"
#include "qx_tav/heap_block.h"
#include "qx_tav/own_commands.h"
#include "util/bits.h"
#include "wire/scsi_pages.h"

namespace {

// Keeps two static tables of SAS addresses, indexed by controller number, and answers the
// transport class from them without a request to the firmware. A scan calls qxtav_set_sas_info,
// which stores the target addresses from the extended physical report first and the controller's
// own address second. The getters listed in qxtav_transport_functions read the same tables, so an
// address reads as 0 until a scan has stored one.
constexpr u32 MAX_SAS_TARGETS = 16;
constexpr u32 MAX_REPORTED_DEVICES = 1024;
constexpr u8 REPORTED_TYPE_CONTROLLER = 7;
constexpr u64 WITHOUT_TOP_BYTE = ~u64{0} >> 8;

enum : u8 {
    REPORT_FORMAT_MASK = 0x0F,
    REPORT_FORMAT_NODE_IDS = 1,
    REPORT_FORMAT_SAS_ADDRESSES = 2,
};

struct reported_device {
    ciss_lun_address address;
    be<u64> sas_address;
    u8 type;
    u8 other[7];
};

struct extended_report {
    lun_list_header header;
    reported_device devices[513];
};
// The firmware fills this struct directly: 8 bytes of header and 513 entries of 24 bytes make
// 12320.
static_assert(sizeof(extended_report) == 12320);

struct subsystem_answer {
    u8 before[36];
    be<u64> sas_address;
    u8 after[1076];
};
// 36 + 8 + 1076 bytes. The address starts at offset 36, which is no multiple of 8, so padding put
// before it would move the field and trip this check.
static_assert(sizeof(subsystem_answer) == 1120);

u64 sas_ctlr_ids[MAX_CONTROLLERS];
u64 sas_target_ids[MAX_CONTROLLERS][MAX_SAS_TARGETS];

// Zero and all ones do not count as addresses and are replaced by the build's default, so neither
// of them ever gets into the tables from an answer.
u64 qxtav_verify_sas_wwid(u64 address)
{
    if (address != 0 && address != ~u64{0})
        return address;
    printk("<4>qxtav: %s: controller did not provide legitimate SAS WWID. Using default ID 0x%llx.\n", __func__,
           BUILD_DEFAULT_SAS_ADDRESS);
    return BUILD_DEFAULT_SAS_ADDRESS;
}

bool qxtav_do_report_ext_phys_luns(ctlr_info& h, extended_report& report)
{
    if (!send_report_luns(h, REPORT_PHYSICAL_EXTENDED, &report, sizeof(report)))
        return false;
    // The format is only logged. The caller reads each entry as a reported_device whichever format
    // comes back.
    const u8 format = report.header.format & REPORT_FORMAT_MASK;
    if (format == REPORT_FORMAT_NODE_IDS)
        printk("qxtav: %s: buf contains 16-byte phys node identifiers.\n", __func__);
    else if (format == REPORT_FORMAT_SAS_ADDRESSES)
        printk("qxtav: %s: buf contains 8-byte SAS WWID identifiers.\n", __func__);
    return true;
}

bool learn_targets(ctlr_info& h)
{
    heap_block<extended_report> report;
    if (!report)
        return false;
    if (!qxtav_do_report_ext_phys_luns(h, *report)) {
        printk("<3>qxtav:%d: set_sas_info: Failed report physical.\n", h.ctlr);
        return false;
    }
    // The header gives the length of the list in bytes, and an entry takes 24, so a length of 72
    // means 3 devices.
    const u32 count = report->header.length / sizeof(reported_device);
    if (count > MAX_REPORTED_DEVICES)
        printk("<3>qxtav%d: more than %d physical devices, %d ignored.\n", h.ctlr, MAX_REPORTED_DEVICES,
               count - MAX_REPORTED_DEVICES);

    // The count comes from the firmware's header, so it is capped at the entries that the buffer
    // really has.
    for (u32 i = 0; i < min(count, count_of(report->devices)); i++) {
        const reported_device& device = report->devices[i];
        if (device.type != REPORTED_TYPE_CONTROLLER)
            continue;
        const u32 target = device.address.mode & LUN_BUS_MASK;
        // The target number becomes an index into a row of 16, so 15 is the last that fits. A
        // larger one ends the whole pass, while the targets stored before it keep their new
        // addresses.
        if (target >= MAX_SAS_TARGETS) {
            printk("<3>qxtav%d: set_sas_info: sas target %d exceeds max paths=%d\n", h.ctlr, target, MAX_SAS_TARGETS);
            return false;
        }
        sas_target_ids[h.ctlr][target] = qxtav_verify_sas_wwid(device.sas_address);
    }
    return true;
}

bool learn_controller(ctlr_info& h)
{
    heap_block<subsystem_answer> answer;
    if (!answer)
        return false;
    if (!send_sense_subsystem(h, &*answer, sizeof(*answer))) {
        printk("<3>qxtav%d: sense subsystem info failed.\n", h.ctlr);
        return false;
    }
    sas_ctlr_ids[h.ctlr] = qxtav_verify_sas_wwid(answer->sas_address);
    // Target 0 gets the controller's address with the top byte cleared: 0x5011223344556677 becomes
    // 0x0011223344556677. It thus differs from the controller's own wherever that byte was not
    // zero.
    sas_target_ids[h.ctlr][0] = sas_ctlr_ids[h.ctlr] & WITHOUT_TOP_BYTE;
    return true;
}

// Reads only memory. The identifier is written on success alone; after an error the caller's
// variable is as it was.
int qxtav_get_initiator_sas_identifier(Scsi_Host* host, u64* identifier)
{
    const ctlr_info* h = controller_of(*host);
    if (!h) {
        printk("<6>qxtav: qxtav_get_sas_initiator_identifier: No controller info pointer for host_no %d\n",
               host->host_no);
        return -ERR_INVAL;
    }
    // The number indexes sas_ctlr_ids, so it has to be checked before the read below.
    if (h->ctlr >= MAX_CONTROLLERS) {
        printk("<6>qxtav: qxtav_get_sas_initiator_identifier: Too many controllers.\n");
        return -ERR_INVAL;
    }
    *identifier = sas_ctlr_ids[h->ctlr];
    return SCSI_SUCCESS;
}

int qxtav_get_target_sas_identifier(scsi_target* target, u64* identifier)
{
    const ctlr_info* h = target->host ? controller_of(*target->host) : nullptr;
    if (!h) {
        printk("<6>qxtav: qxtav_get_sas_target_identifier: No controller info pointer for target.\n");
        return -ERR_INVAL;
    }
    if (h->ctlr >= MAX_CONTROLLERS) {
        printk("<6>qxtav: qxtav_get_sas_target_identifier: Too many controllers (%d). \n", h->ctlr);
        return -ERR_INVAL;
    }
    // Target ids come from the mid-layer and may exceed the 16 slots of a row; such a target is
    // refused without a message.
    if (target->id >= MAX_SAS_TARGETS)
        return -ERR_INVAL;
    *identifier = sas_target_ids[h->ctlr][target->id];
    return SCSI_SUCCESS;
}

// The links behind the firmware are not the hypervisor's to see or to reset.
int qxtav_get_linkerrors(scsi_target*)
{
    return 0;
}

int qxtav_get_enclosure_identifier(scsi_target*, u64*)
{
    return 0;
}

int qxtav_get_bay_identifier(scsi_target*)
{
    return 0;
}

int qxtav_phy_reset(scsi_target*, bool)
{
    return 0;
}

} // namespace

constexpr sas_function_template qxtav_transport_functions = {
    .get_linkerrors = qxtav_get_linkerrors,
    .get_enclosure_identifier = qxtav_get_enclosure_identifier,
    .get_bay_identifier = qxtav_get_bay_identifier,
    .phy_reset = qxtav_phy_reset,
    .get_initiator_sas_identifier = qxtav_get_initiator_sas_identifier,
    .get_target_sas_identifier = qxtav_get_target_sas_identifier,
};

bool qxtav_set_sas_info(ctlr_info& h)
{
    // The order matters: learn_controller writes slot 0 of the target row and must come last, or
    // an entry for target 0 in the report would replace the derived address. When the targets
    // fail, the controller is not asked.
    return learn_targets(h) && learn_controller(h);
}
