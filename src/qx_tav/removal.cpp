// Takes the controller down: first what leads to it, then the firmware, then the hardware, last its memory.
#include "qx_tav/removal.h"

#include "linux/lsi_fw_flash.h"
#include "log/lockup.h"
#include "platform/time.h"
#include "qx_tav/board.h"
#include "qx_tav/command.h"
#include "qx_tav/controller.h"
#include "qx_tav/debug.h"
#include "qx_tav/firmware_control.h"
#include "qx_tav/heap_block.h"
#include "qx_tav/host.h"
#include "qx_tav/interrupts.h"
#include "qx_tav/own_commands.h"
#include "qx_tav/pci_setup.h"
#include "qx_tav/status_files.h"
#include "wire/ciss.h"

#include <utility>

namespace {

constexpr char REMOVAL[] = "qxtav_remove_one";

// How long the removal gives the callers of pass-throughs that it ended to take their buffers back.
constexpr u32 CALLER_WAIT_MS = 10;
constexpr u32 CALLER_WAIT_STEPS = 1000;

struct flush_request {
    u8 keep_disabled;
    u8 power_action;
    u8 reserved[2];
};

spinlock_t cache_flush_lock;
bool cache_flushed;

// True for just one of the entries that may want the last flush.
bool claim_last_flush()
{
    spin_guard guard(cache_flush_lock);
    if (cache_flushed || !raid_application_loaded || !found_cache_adapter)
        return false;
    cache_flushed = true;
    return true;
}

void qxtav_flush_cache(ctlr_info* h)
{
    heap_block<flush_request> request;
    if (!request) {
        printk("%s: Could not flush cache\n", __func__);
        return;
    }
    if (!h) {
        printk("%s: Could not flush cache, no controller\n", __func__);
        return;
    }
    if (!raid_application_loaded) {
        printk("%s: Could not flush cache, raidstack is down.\n", __func__);
        return;
    }
    if (!found_cache_adapter) {
        printk("%s: Could not flush cache, no adapter.\n", __func__);
        return;
    }
    request->keep_disabled = 1;
    if (!send_flush_cache(*h, &*request, sizeof(*request)))
        QxDebugPrint(0, "%s: Controller flush failed\n", __func__);
}

void shut_down_interrupts(ctlr_info& h)
{
    const pci_dev& device = *h.pdev;
    qxsrahci_cleanup_irq(h);
    QxDebugPrint(0, "%s: Returned from qxsrahci_cleanup_irq\n", REMOVAL);
    QxDebugPrint(0, "%s: Shutting down msi msix_vector=%x msix_enabled=%x msi_vector=%x msi_enabled=%x\n", REMOVAL,
                 h.msix_vector, device.msix_enabled, h.msi_vector, device.msi_enabled);
    if (h.msix_vector) {
        QxDebugPrint(0, "%s:msix_vector is set.\n", REMOVAL);
        if (device.msix_enabled)
            QxDebugPrint(0, "%s:Calling pci_disable_msix\n", REMOVAL);
    } else if (h.msi_vector && device.msi_enabled) {
        QxDebugPrint(0, "%s:Calling pci_disable_msi\n", REMOVAL);
    }
    disable_message_interrupts(h);
    QxDebugPrint(0, "qxtav: %s: Disabled msix or msi\n", REMOVAL);
}

bool passthru_callers_remain(ctlr_info& h)
{
    {
        spin_guard guard(h.passthru_lock);
        if (h.passthru_count != 0)
            return true;
    }
    for (u32 slot = 0; slot < h.passthru_pool.size; slot++)
        if (is_busy(h.passthru_pool, slot))
            return true;
    return adapter_tool_ioctls_running();
}

// A pass-through whose caller never came back for it: its buffers are unmapped and freed here.
void free_abandoned_buffers(ctlr_info& h, host_command& command)
{
    for (u32 i = 0; i < command.ciss.SGList; i++) {
        dma_unmap_single(h.pdev, command.sg[i].address, command.sg[i].length, DMA_BIDIRECTIONAL);
        kfree(std::exchange(command.buffers[i], nullptr));
    }
    command.ciss.SGList = 0;
    release_command(h.passthru_pool, command);
}

// The firmware has stopped, so a pass-through that it still held, such as one that waits without a time-out on a
// drive or an adapter that swallowed its command, will never be answered. It ends as aborted by the controller, and
// its caller is given time to unmap and free its buffers and to give back the device it holds; what a caller leaves
// after that is freed here, before the memory and the SCSI host go.
void end_stuck_passthrus(ctlr_info& h)
{
    bool ended = false;
    {
        spin_guard guard(h.lock);
        for (u32 slot = 0; slot < h.passthru_pool.size; slot++) {
            host_command& command = h.passthru_pool.commands[slot];
            if (!is_busy(h.passthru_pool, slot) || command.waiter == nullptr)
                continue;
            printk("qxtav: ending a pass-through that the stopped controller never answered\n");
            command.errinfo->CommandStatus = CISS_UNSOLICITED_ABORT;
            complete(std::exchange(command.waiter, nullptr));
            ended = true;
        }
    }
    if (!ended)
        return; // every caller has come back with all it took
    for (u32 step = 0; step < CALLER_WAIT_STEPS && passthru_callers_remain(h); step++)
        msleep(CALLER_WAIT_MS);
    for (u32 slot = 0; slot < h.passthru_pool.size; slot++)
        if (is_busy(h.passthru_pool, slot))
            free_abandoned_buffers(h, h.passthru_pool.commands[slot]);
    end_adapter_tool_ioctls();
}

void qxsrahci_cleanup_memory(ctlr_info& h)
{
    free_command_pool(h, h.passthru_pool);
    free_command_pool(h, h.cmd_pool);
    kfree(h.inquiry_data);
    kfree(h.cfgtable);
}

} // namespace

void release_controller(ctlr_info& h)
{
    stop_firmware();
    QxDebugPrint(0, "%s: Just returned from raidstack.shutdown\n", REMOVAL);
    if (h.passthru_pool.commands)
        end_stuck_passthrus(h);
    if (h.scsi_host)
        release_host(h);
    if (cache_h_ptr) {
        QxDebugPrint(0, "%s: Starting.\n", "qxtav_cache_remove_one");
        printk("qxtav: shutting down cache adapter.\n");
        release_cache_adapter(*cache_h_ptr);
    }
    printk("qxtav: Shutting down\n");
    shut_down_interrupts(h);
    unmap_register_window(h);
    qxsrahci_cleanup_memory(h);
    QxDebugPrint(0, "qxtav: %s: Freed up cfgtable, pool_bits, cmd and errinfo pools\n", REMOVAL);
    release_pci_function(h);
    forget_disk_adapter();
    QxDebugPrint(0, "qxtav: %s: Set drive data to null\n", REMOVAL);
    free_hba_structure(h);
    QxDebugPrint(0, "qxtav: %s: Freed the disk hba structure\n", REMOVAL);

    spin_guard guard(cache_flush_lock);
    cache_flushed = false; // the next controller needs a flush of its own
}

void qxtav_remove_one(pci_dev* device)
{
    auto* h = static_cast<ctlr_info*>(device->driver_data);
    QxDebugPrint(0, "%s: Starting.\n", __func__);
    QxDebugPrint(0, "%s: pdev_disk = %p\n", __func__, device);
    QxDebugPrint(0, "%s: h_disk= %p\n", __func__, h);
    qxtav_cleanup_procfs();
    if (!h || !is_disk_adapter(*device))
        return; // shutdown has been here before

    if (firmware_locked_up())
        printk("%s: The controller has locked up: its cache is not flushed\n", __func__);
    else if (claim_last_flush()) {
        QxDebugPrint(0, "%s: Flushing Cache\n", __func__);
        qxtav_flush_cache(h);
    }
    unregister_scsi_host(*h);
    QxDebugPrint(0, "qxtav: %s: Removed scsi host\n", __func__);
    release_controller(*h);
}

void qxtav_shutdown(pci_dev* device)
{
    QxDebugPrint(0, "%s: Starting.\n", __func__);
    QxDebugPrint(0, "%s: At start for board_id 0x%x\n", __func__, board_id_of(*device));
    QxDebugPrint(0, "%s: Shuting down raidstack.\n", __func__);
    qxtav_remove_one(device);
}

// The firmware may still be using the adapter; the disk adapter's removal releases it.
void qxtav_cache_remove_one(pci_dev*) {}

void qxtav_cache_shutdown(pci_dev* device)
{
    QxDebugPrint(0, "%s: Starting.\n", __func__);
    QxDebugPrint(0, "%s: At start for board_id 0x%x\n", __func__, board_id_of(*device));
    if (firmware_locked_up())
        printk("%s: The controller has locked up: its cache is not flushed\n", __func__);
    else if (claim_last_flush()) {
        printk("%s: Flushing Cache\n", __func__);
        qxtav_flush_cache(disk_h_ptr);
    }
}
