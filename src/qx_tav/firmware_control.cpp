// The firmware's life as the host driver sees it.
#include "qx_tav/firmware_control.h"

#include "ciss/config_table.h"
#include "hal_norvik/hal.h"
#include "linux/lsi_fw_flash.h"
#include "log/lockup.h"
#include "os/feature_flags.h"
#include "os/platform_resources.h"
#include "project_norvik/raidstack.h"
#include "qx_tav/callouts.h"
#include "qx_tav/controller.h"
#include "qx_tav/debug.h"
#include "qx_tav/interrupts.h"
#include "qx_tav/pci_setup.h"
#include "wire/adapter_ioctl.h"

namespace {

int flash_major = -1; // negative when the device could not be registered

void register_flash_device(const char* caller)
{
    flash_major = register_chrdev(ADAPTER_TOOLS_DEVICE, &qxtav_fw_flash_fops);
    printk("Created fw flash device %s, major %d\n", ADAPTER_TOOLS_DEVICE, flash_major);
    if (flash_major < 0)
        printk("<7>%s: could not register fw flash device\n", caller);
}

// False when the firmware locked up before it took commands.
bool start_firmware(ctlr_info& h, const char* caller)
{
    QxDebugPrint(0, "%s:  Calling raid_application_define\n", caller);
    firmware_stopped = false;
    if (found_cache_adapter)
        enable_cache_adapter_intr(cache_h_ptr->vaddr);
    raidstack.application_define();

    printk("%s: h->cfgtable->Max_SG_Elements = %d\n", caller, h.cfgtable->Max_SG_Elements.get());
    get_ciss_config_table(h.cfgtable, sizeof(*h.cfgtable));
    printk("%s: h->cfgtable->Max_SG_Elements = %d\n", caller, h.cfgtable->Max_SG_Elements.get());
    raid_application_loaded = true;
    wait_for_cv_start();
    if (!firmware_locked_up())
        return true;
    printk("%s: The controller locked up while it started: it is taken down again\n", caller);
    return false;
}

} // namespace

bool qxtav_init_two(ctlr_info& h)
{
    QxDebugPrint(0, h.is_sas ? "%s: Found an LSI, continuing\n" : "%s: Found a ICH10, continuing\n", __func__);
    found_sas_adapter = h.is_sas;
    if (!h.is_sas && !qxtav_ahci_init_one(h))
        return false;

    h.cfgtable = static_cast<ciss_config_table*>(kzalloc(sizeof(ciss_config_table), GFP_KERNEL));
    if (!h.cfgtable) {
        printk("qxtav: qxtav_init_two: Couldn't get memory for cfgtable\n");
        return false;
    }
    QxDebugPrint(0, "%s: Got memory for cfgtable, address is 0x%p\n", __func__, h.cfgtable);
    QxDebugPrint(
        0, "finish_init: found_ahci_adapter %d, found_sas_adapter %d, raid_application_loaded %d, h->board_id 0x%x\n",
        !h.is_sas, h.is_sas, static_cast<bool>(raid_application_loaded), h.board_id);

    if (!start_firmware(h, __func__))
        return false;
    register_flash_device(__func__);
    return true;
}

void stop_firmware()
{
    if (!raid_application_loaded)
        return;
    if (flash_major >= 0)
        unregister_chrdev(flash_major);
    raidstack.shutdown();
    qxtav_shut_out_interrupts();
    drvr_raid_resource_inf = {}; // its mappings are gone
}
