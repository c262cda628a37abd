// The host template and the limits that the mid-layer keeps for the driver.
#include "qx_tav/host.h"

#include "platform/print.h"
#include "platform/string.h"
#include "qx_tav/controller.h"
#include "qx_tav/device_table.h"
#include "qx_tav/error_handlers.h"
#include "qx_tav/ioctl.h"
#include "qx_tav/sas_identity.h"
#include "qx_tav/scan.h"
#include "qx_tav/scsi_io.h"
#include "qx_tav/status_files.h"

namespace {

constexpr u32 HIGHEST_CHANNEL = 3;
constexpr u32 SATA_MAX_SECTORS = 256;
constexpr u32 SAS_MAX_SECTORS = 2016;

constexpr scsi_host_template qxsrahci_driver_template = {
    .name = DRIVER_NAME,
    .proc_name = DRIVER_NAME,
    .this_id = -1,
    .use_clustering = true,
    .ioctl = qxsrahci_ioctl,
    .compat_ioctl = qxsrahci_compat_ioctl,
    .queuecommand = qxsrahci_scsi_queue_command,
    .eh_abort_handler = qxtav_eh_abort_handler,
    .eh_device_reset_handler = qxsrahci_eh_device_reset_handler,
    .eh_bus_reset_handler = qxtav_eh_bus_reset_handler,
    .slave_alloc = qxtav_slave_alloc,
    .slave_destroy = qxtav_slave_destroy,
    .scan_finished = qxtav_scan_finished,
    .scan_start = qxtav_scan_start,
    .proc_info = qxtav_proc_info,
    .shost_attrs = qxtav_shost_attrs,
    .sdev_attrs = qxtav_sdev_attrs,
};

void describe_host(Scsi_Host& host, ctlr_info& h)
{
    host.hostdata = &h;
    host.io_port = host.n_io_port = 0;
    host.this_id = -1;
    host.irq = host.unique_id = h.intr[0];
    host.max_channel = HIGHEST_CHANNEL;
    host.max_id = host.max_lun = MAX_SCSI_DEVICES;
    host.max_cmd_len = SCSI_CDB_SIZE;
    host.can_queue = host.cmd_per_lun = h.nr_cmds;
    host.sg_tablesize = h.maxsgentries;
    host.max_sectors = h.is_sas ? SAS_MAX_SECTORS : SATA_MAX_SECTORS;
    host.is_sata = !h.is_sas;
}

// The SATA edition has no SAS links to show.
constexpr const char* no_sas_transport_ctlrs[] = {"R100e"};

bool has_sas_transport(const char* product_name)
{
    for (const char* name : no_sas_transport_ctlrs) {
        if (vmk_Strncmp(product_name, name, vmk_Strlen(name)) == 0)
            return false;
    }
    return true;
}

void attach_transport(Scsi_Host& host, const char* product_name, const char* caller)
{
    if (!has_sas_transport(product_name)) {
        printk("<4>%s: SAS transport functions are not supported for controller.\n", caller);
        return;
    }
    printk("<4>%s: Registering SAS transport functions for controller.\n", caller);
    host.transportt = sas_attach_transport(&qxtav_transport_functions);
    if (!host.transportt)
        printk("<4>%s: Failed to register SAS transport. Ignoring controller.\n", caller);
}

} // namespace

void release_host(ctlr_info& h)
{
    scsi_transport_template* transport = h.scsi_host->transportt;
    scsi_host_put(h.scsi_host);
    h.scsi_host = nullptr;
    if (transport)
        sas_release_transport(transport);
}

bool qxsrahci_register_scsi_host(ctlr_info& h)
{
    h.scsi_host = scsi_host_alloc(&qxsrahci_driver_template);
    if (!h.scsi_host)
        return false;
    if (qxtav_register_controller(h)) {
        describe_host(*h.scsi_host, h);
        attach_transport(*h.scsi_host, h.product_name, __func__);
        if (scsi_add_host(h.scsi_host, h.pdev) == 0)
            return true;
        qxtav_unregister_controller();
    }
    release_host(h);
    return false;
}

void unregister_scsi_host(ctlr_info& h)
{
    qxtav_unregister_controller();
    scsi_remove_host(h.scsi_host);
}
