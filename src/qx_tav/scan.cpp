// Lists and identifies the volumes, the directly passed devices and the controller, in that order.
#include "qx_tav/scan.h"

#include "platform/string.h"
#include "qx_tav/controller.h"
#include "qx_tav/debug.h"
#include "qx_tav/device_table.h"
#include "qx_tav/heap_block.h"
#include "qx_tav/own_commands.h"
#include "qx_tav/sas_identity.h"
#include "util/bits.h"
#include "wire/scsi_pages.h"

#include <span>
#include <utility>

namespace {

// Builds a fresh list of devices from the firmware's answers and hands it to the device table in
// one step. The path runs from qxtav_scan_start through qxsrahci_update_disk_devices to
// update_devices, which learns the SAS addresses, fetches both LUN lists, sends inquiries to each
// chosen address and then adjusts the table. All buffers of a scan sit in one scan_work on the
// heap. Two flags, each changed under its own lock, keep scans and updates from overlapping:
// scan_finished makes a second scan wait, and configuring makes a second update fail at once.
constexpr u8 RAID_LEVEL_PAGE = 0xC1;
constexpr u8 UNANSWERED_PATTERN = 0xBB;

struct lun_list {
    lun_list_header header;
    ciss_lun_address entries[511];

    // The length is in bytes and comes from the firmware, so it is capped at the array: 40 gives 5
    // addresses, 8192 would give 1024 and is cut to 511.
    std::span<const ciss_lun_address> addresses() const
    {
        return {entries, min<u32>(header.length / sizeof(ciss_lun_address), count_of(entries))};
    }
};
static_assert(sizeof(lun_list) == 4096);

// One buffer seen in three ways; which view is valid depends on the page that was asked for last.
union inquiry_answer {
    u8 bytes[120];
    inquiry_data standard;
    struct {
        u8 before[16];
        u8 device_id[16];
    } identification;
    struct {
        u8 before[8];
        u8 raid_level;
    } level;
};

// The two lists alone take 8192 bytes, too much for a kernel stack. The standard inquiry and the
// page have separate buffers, so reading a page does not destroy the inquiry data that
// complete_entry still needs.
struct scan_work {
    lun_list physical;
    lun_list logical;
    inquiry_answer inquiry;
    inquiry_answer page;
    device_list found;
};

bool read_page(ctlr_info& h, const ciss_lun_address& address, u8 page, inquiry_answer& answer)
{
    // Cleared first, so that bytes which a short answer does not reach read as zero and not as
    // those of the device before.
    answer = {};
    return send_inquiry(h, address, page, &answer, sizeof(answer));
}

// False for a kind of device that the hypervisor is not to see.
bool complete_entry(ctlr_info& h, scan_work& work, device_entry& entry)
{
    if (entry.devtype == TYPE_OPTICAL) {
        printk("qxtav%d: Optical device found[type=%d]\n", h.ctlr, entry.devtype);
        return true;
    }
    // When the page is not answered, the id keeps the blanks that identify put there, and the
    // device is still listed.
    if (read_page(h, entry.scsi3addr, VPD_DEVICE_IDENTIFICATION, work.page))
        vmk_Memcpy(entry.device_id, work.page.identification.device_id, sizeof(entry.device_id));

    switch (entry.devtype) {
    case TYPE_DISK:
        printk("qxtav%d: Disk found[type=%d]\n", h.ctlr, entry.devtype);
        // The level page is asked only of volumes. This read reuses work.page, which is why the
        // device id had to be copied out before it.
        entry.raid_level = is_volume(entry.scsi3addr) && read_page(h, entry.scsi3addr, RAID_LEVEL_PAGE, work.page)
                               ? work.page.level.raid_level
                               : RAID_LEVEL_UNKNOWN;
        return true;
    case TYPE_ARRAY_CONTROLLER:
        printk("qxtav%d: Controller found[type=%d]\n", h.ctlr, entry.devtype);
        // The controller's own inquiry also supplies the firmware revision that the proc file
        // shows.
        vmk_Memcpy(h.firmware_revision, work.inquiry.standard.revision, sizeof(h.firmware_revision));
        return true;
    case TYPE_PROCESSOR:
        printk("qxtav%d: Processor found[type=%d]\n", h.ctlr, entry.devtype);
        printk("qxtav%d: Unsupported device type[%d]\n", h.ctlr, entry.devtype);
        return false;
    default:
        printk("qxtav%d: bad device found[type=%d]\n", h.ctlr, entry.devtype);
        return false;
    }
}

// Adds at most one entry to work.found. A device that does not answer the standard inquiry, or
// whose kind complete_entry rejects, is left out.
void identify(ctlr_info& h, scan_work& work, const ciss_lun_address& address)
{
    // With the pattern in place, the debug line below prints bb as the peripheral byte when
    // nothing was written to the buffer.
    vmk_Memset(&work.inquiry, UNANSWERED_PATTERN, sizeof(work.inquiry));
    const bool answered = send_inquiry(h, address, STANDARD_INQUIRY, &work.inquiry, sizeof(work.inquiry));
    const inquiry_data& data = work.inquiry.standard;
    QxDebugPrint(0, "%s: Called qxsrahci_scsi_do_inquiry[%d] %x\n", "qxsrahci_update_disk_devices", answered ? 0 : -1,
                 data.peripheral);
    if (!answered)
        return;

    // The peripheral byte holds more than the device type, so the mask has to be applied before
    // the type is compared.
    device_entry entry{.devtype = static_cast<u8>(data.peripheral & PERIPHERAL_TYPE_MASK), .scsi3addr = address};
    vmk_Memset(entry.device_id, ' ', sizeof(entry.device_id));
    vmk_Memcpy(entry.model, data.product, sizeof(entry.model));
    if (complete_entry(h, work, entry))
        work.found.append(entry);
}

// The last place of the table is always left to the controller.
void identify_all(ctlr_info& h, scan_work& work)
{
    // Room is used up by each address that is tried, not by each entry that is kept, so work.found
    // cannot grow past the table even if all of them answer. Volumes come first and direct devices
    // share what they leave.
    u32 room = MAX_SCSI_DEVICES - 1;
    for (const ciss_lun_address& address : work.logical.addresses()) {
        if (room > 0) {
            identify(h, work, address);
            room--;
        }
    }
    for (const ciss_lun_address& address : work.physical.addresses()) {
        if (room > 0 && is_directly_addressed(address)) {
            identify(h, work, address);
            room--;
        }
    }
    identify(h, work, CONTROLLER_LUN);
}

bool fetch_lists(ctlr_info& h, scan_work& work)
{
    QxDebugPrint(0, "%s: Calling qxtav_do_report_phys_luns\n", "qxsrahci_update_disk_devices");
    if (!send_report_luns(h, REPORT_PHYSICAL, &work.physical, sizeof(work.physical))) {
        printk("qxtav%d: report physical failed\n", h.ctlr);
        return false;
    }
    u32 index = 0;
    u32 direct_devices = 0;
    for (const ciss_lun_address& address : work.physical.addresses()) {
        QxDebugPrint(0, "phys_buff[%d]->LUN[3] = %x\n", index++, address.mode);
        // Adds 1 for a directly addressed device and 0 for others; the sum is only printed.
        direct_devices += is_directly_addressed(address);
    }

    if (!send_report_luns(h, REPORT_LOGICAL, &work.logical, sizeof(work.logical))) {
        printk("qxtav%d: report logical failed\n", h.ctlr);
        return false;
    }
    const auto volumes = static_cast<u32>(work.logical.addresses().size());
    printk("qxtav%d: Found %d scsi device(s)\n", h.ctlr, volumes);
    // The one extra is the controller itself. This only warns; identify_all does the cutting.
    if (volumes + 1 > MAX_SCSI_DEVICES)
        printk("<4>qxtav: too many luns %d\n", volumes + 1);
    printk("qxtav: Number of DVDs found %d\n", direct_devices);
    return true;
}

int update_devices(ctlr_info& h, int host_number)
{
    heap_block<scan_work> work;
    if (!work)
        return 0;
    if (!qxtav_set_sas_info(h)) {
        QxDebugPrint(0, "%s: Failed qxtav_set_sas_info\n", "qxsrahci_update_disk_devices");
        return 0;
    }
    if (!fetch_lists(h, *work))
        return -1;
    identify_all(h, *work);
    // Reached only when both lists were read, so a failed report leaves the present table as it
    // was and does not empty it.
    adjust_qxsrahci_scsi_table(h, host_number, work->found);
    return 0;
}

// Answers what the flag was.
bool exchange_under(spinlock_t& lock, bool& flag, bool value)
{
    // Reading the old value and storing the new one under a single hold of the lock lets exactly
    // one of several callers see the change.
    spin_guard guard(lock);
    return std::exchange(flag, value);
}

} // namespace

int qxsrahci_update_disk_devices(ctlr_info& h, int host_number)
{
    // An old value of true means that another caller owns the flag, so this one leaves without
    // clearing it.
    if (exchange_under(h.lock, h.configuring, true)) {
        printk("qxtav%d: already configuring devices.\n", h.ctlr);
        return -1;
    }
    const int result = update_devices(h, host_number);
    exchange_under(h.lock, h.configuring, false);
    return result;
}

void qxtav_scan_start(Scsi_Host* host)
{
    ctlr_info& h = *controller_of(*host);
    // The condition does more than test: it sets the flag to false each time and is met when the
    // old value was true. The waiter that sees true has thereby claimed the scan, and others find
    // false and go on sleeping.
    wait_event(&h.scan_wait, [&] { return exchange_under(h.scan_lock, h.scan_finished, false); });
    qxsrahci_update_disk_devices(h, static_cast<int>(host->host_no));
    // Set before the wake-up, since the woken waiters test the flag again and would otherwise go
    // back to sleep. It is set whatever the update returned.
    exchange_under(h.scan_lock, h.scan_finished, true);
    wake_up_all(&h.scan_wait);
}

bool qxtav_scan_finished(Scsi_Host* host, u64)
{
    ctlr_info& h = *controller_of(*host);
    spin_guard guard(h.scan_lock);
    return h.scan_finished;
}
