// The controller records and their numbers.
#include "qx_tav/controller.h"

#include "platform/print.h"
#include "qx_tav/board.h"
#include "qx_tav/device_table.h"

ctlr_info* disk_h_ptr;
ctlr_info* cache_h_ptr;
bool found_cache_adapter;
shared_flag raid_application_loaded;

namespace {

ctlr_info* qxtav_hba[MAX_CONTROLLERS];

} // namespace

ctlr_info* alloc_hba_structure(pci_dev& device)
{
    printk("%s: board_id = 0x%x\n", __func__, board_id_of(device));
    u32 number = 0;
    while (number < MAX_CONTROLLERS && qxtav_hba[number])
        number++;
    if (number == MAX_CONTROLLERS) {
        printk("qxtav: could not allocate controller memory.\n");
        return nullptr;
    }
    auto* h = static_cast<ctlr_info*>(kzalloc(sizeof(ctlr_info), GFP_KERNEL));
    if (!h) {
        printk("%s: Could not get memory for controller.\n", __func__);
        return nullptr;
    }

    qxtav_hba[number] = h;
    h->ctlr = number;
    h->board_id = board_id_of(device);
    h->is_sas = is_sas_adapter(device);
    h->pdev = &device;
    vmk_Snprintf(h->devname, sizeof(h->devname), "qxtav%d", number);
    if (is_disk_adapter(device)) {
        disk_h_ptr = h;
        devices_of(*h).count = 0;
    } else {
        cache_h_ptr = h;
    }
    return h;
}

void free_hba_structure(ctlr_info& h)
{
    qxtav_hba[h.ctlr] = nullptr;
    (&h == disk_h_ptr ? disk_h_ptr : cache_h_ptr) = nullptr;
    kfree(&h);
}
