// The two PCI drivers, and the probe that takes a disk adapter from nothing to a scanned SCSI host.
#include "qx_tav/probe.h"

#include "ciss/transport.h"
#include "project_norvik/raidstack.h"
#include "qx_tav/board.h"
#include "qx_tav/controller.h"
#include "qx_tav/debug.h"
#include "qx_tav/firmware_control.h"
#include "qx_tav/host.h"
#include "qx_tav/interrupts.h"
#include "qx_tav/own_commands.h"
#include "qx_tav/pci_setup.h"
#include "qx_tav/removal.h"
#include "qx_tav/status_files.h"
#include "util/bits.h"
#include "wire/pci.h"

raidstack_operations raidstack;

namespace {

constexpr char PROBE[] = "qxtav_init_one";
// Of what the firmware takes at once, so many are left for the driver's own commands.
constexpr u32 OWN_COMMANDS = 4;

void set_config_data(ctlr_info& h)
{
    QxDebugPrint(0, "qxtavmaxsgentries from config table[%d] \n", h.cfgtable->Max_SG_Elements.get());
    h.max_commands = min<u32>(h.cfgtable->max_commands, MAX_POOL_COMMANDS);
    h.maxsgentries = MAX_SG_ENTRIES; // whatever the firmware allows: the driver never chains a list
    h.nr_cmds = h.max_commands - OWN_COMMANDS - PASSTHRU_COMMANDS;
    h.TMFSupportFlags = h.cfgtable->task_management_support;
    QxDebugPrint(0, "%s: TMFSupportFlags = %d", __func__, h.TMFSupportFlags);
    printk("%s: max_commands: %d maxsgentries %d \n", __func__, h.max_commands, h.maxsgentries);
}

bool build_pools(ctlr_info& h)
{
    if (!alloc_command_pool(h, h.cmd_pool, h.nr_cmds))
        printk("Unable to get memory for command lists.\n");
    else if (alloc_command_pool(h, h.passthru_pool, PASSTHRU_COMMANDS))
        return true;
    printk("qxtav: Unable to get memory, exiting\n");
    return false;
}

// The steps that can fail.
bool bring_up(ctlr_info& h)
{
    if (!qxtav_pci_init(h) || !qxtav_init_two(h))
        return false;
    set_config_data(h);
    if (!build_pools(h))
        return false;
    h.scan_finished = true;
    if (qxsrahci_register_scsi_host(h))
        return true;
    printk("qxahcisr: Unable to register scsi host\n");
    return false;
}

void scan_bus(ctlr_info& h)
{
    printk("<4>qxtav: %s: DEBUG: Has scan start. Abandon initial update_disk_devices.\n",
           "qxsrahci_initial_update_scsi_devices");
    printk("registering poll handler\n");
    scsi_register_poll_handler(h.scsi_host, h.intr[0], do_qxtav_hw_intr, &h);
    scsi_scan_host(h.scsi_host);
    QxDebugPrint(0, "%s: %d: init completed.\n", PROBE, h.ctlr);
}

void register_io_queues(ctlr_info& h)
{
    const u32 count = scsi_get_num_ioqueues(MAX_VECTORS);
    printk("vmlnx scsi ioqueues returns %d, used max_queue_val %d\n", count, MAX_VECTORS);
    if (scsi_register_ioqueues(h.scsi_host, count, qxtav_vmklnx_mrq) != 0)
        printk("registration of ioqueues failed\n");
    else
        printk("Registered %d multi-queues for vmware\n", count);
}

void read_controller_inquiry(ctlr_info& h)
{
    auto* data = static_cast<controller_inquiry*>(kzalloc(sizeof(controller_inquiry), GFP_KERNEL));
    if (!data || !send_inquiry(h, CONTROLLER_LUN, STANDARD_INQUIRY, data, sizeof(*data))) {
        kfree(data);
        return;
    }
    h.inquiry_data = data;
    const char* version = data->version;
    printk("qxtav - raidstack version:%c%c%c%c%c\n", version[0], version[1], version[2], version[3], version[4]);
}

int qxtav_init_one(pci_dev* device, const pci_device_id*)
{
    if (is_cache_adapter(*device))
        return 0; // the disk adapter's probe sets it up
    QxDebugPrint(0, "%s: pdev = %p board_id is 0x%x\n", PROBE, device, board_id_of(*device));
    if (disk_h_ptr) {
        QxDebugPrint(0, "%s: Found board id 0x%x, which is being ignored as we have previously found an HBA\n", PROBE,
                     board_id_of(*device));
        return -1;
    }
    ctlr_info* h = alloc_hba_structure(*device);
    if (!h)
        return -1;
    device->driver_data = h;
    if (!bring_up(*h)) {
        release_controller(*h);
        return -1;
    }

    scan_bus(*h);
    register_io_queues(*h);
    QxDebugPrint(0, "%s: found_disk_adapter - Calling qxtav_procinit\n", PROBE);
    qxtav_procinit(*h);
    QxDebugPrint(0, "%s: Back from calling qxtav_procinit\n", PROBE);
    read_controller_inquiry(*h);
    return 0;
}

int qxtav_suspend(pci_dev*, u32)
{
    return -ERR_NOSYS;
}

int qxtav_resume(pci_dev*)
{
    return -ERR_NOSYS;
}

constexpr pci_device_id qxtav_pci_device_id[] = {
    {PCI_VENDOR_CHIPSET, 0x1C04, BUILD_PCI_VENDOR_ID, SUBSYSTEM_SATA_B},
    {PCI_VENDOR_CHIPSET, 0x8C06, BUILD_PCI_VENDOR_ID, SUBSYSTEM_SATA_C},
    {PCI_VENDOR_CHIPSET, 0x8C04, BUILD_PCI_VENDOR_ID, SUBSYSTEM_SATA_C},
    {PCI_VENDOR_CHIPSET, 0x1D04, BUILD_PCI_VENDOR_ID, SUBSYSTEM_SATA_A},
    {BUILD_PCI_VENDOR_ID, SUBSYSTEM_SAS_A, BUILD_PCI_VENDOR_ID, SUBSYSTEM_SAS_A},
    {BUILD_PCI_VENDOR_ID, SUBSYSTEM_SAS_B, BUILD_PCI_VENDOR_ID, SUBSYSTEM_SAS_B},
    {},
};

constexpr pci_device_id qxtav_cache_pci_device_id[] = {CACHE_ADAPTER_ID, {}};

constexpr pci_driver qxtav_pci_driver = {
    .name = DRIVER_NAME,
    .id_table = qxtav_pci_device_id,
    .probe = qxtav_init_one,
    .remove = qxtav_remove_one,
    .suspend = qxtav_suspend,
    .resume = qxtav_resume,
    .shutdown = qxtav_shutdown,
};

constexpr pci_driver qxtav_cache_pci_driver = {
    .name = CACHE_DRIVER_NAME,
    .id_table = qxtav_cache_pci_device_id,
    .probe = qxtav_init_one,
    .remove = qxtav_cache_remove_one,
    .suspend = qxtav_suspend,
    .resume = qxtav_resume,
    .shutdown = qxtav_cache_shutdown,
};

} // namespace

int raidstack_init()
{
    QxDebugPrint(0, "qxtav: %s: In raidstack_init\n", __func__);
    raidstack = {
        .new_command = CISS_NewCommand,
        .interrupt_control = interrupt_control,
        .shutdown = stop_background_ios,
        .application_define = raid_application_define,
    };
    pci_register_driver(&qxtav_cache_pci_driver);
    const int result = pci_register_driver(&qxtav_pci_driver);
    QxDebugPrint(0, "qxtav: %s: Done with raidstack_init\n", __func__);
    return result;
}

void raidstack_cleanup()
{
    QxDebugPrint(0, "%s: Starting.\n", __func__);
    QxDebugPrint(0, "%s: Removing entry %s\n", __func__, DRIVER_NAME);
    pci_unregister_driver(&qxtav_pci_driver);
    pci_unregister_driver(&qxtav_cache_pci_driver);
}
