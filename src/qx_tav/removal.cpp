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

#include <utility>

namespace {

constexpr char REMOVAL[] = "qxtav_remove_one";

// How often the removal looks whether the callers of pass-throughs have left, and after how many looks it says that it
// still waits for them (10 s).
constexpr u32 CALLER_WAIT_MS = 10;
constexpr u32 CALLER_NOTICE_STEPS = 1000;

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

// The buffers of a pass-through taken over from its caller are unmapped and freed here.
void free_taken_over_buffers(ctlr_info& h, host_command& command)
{
    for (u32 i = 0; i < command.ciss.SGList; i++) {
        dma_unmap_single(h.pdev, command.sg[i].address, command.sg[i].length, DMA_BIDIRECTIONAL);
        kfree(std::exchange(command.buffers[i], nullptr));
    }
    command.ciss.SGList = 0;
    release_command(h.passthru_pool, command);
}

// Ends, as aborted by the controller, every pass-through that waits on the stopped firmware, and takes it over, with
// what the tool's call that sent it holds, before its caller wakes: the caller then leaves the command, the pool, its
// buffers and this record alone, and an admitted one is counted out here. A caller that is taken over may never come
// back at all.
void take_over_waiting_passthrus(ctlr_info& h)
{
    static_assert(PASSTHRU_COMMANDS <= 64);
    u64 taken = 0;
    u64 counted = 0;
    scsi_device* devices[PASSTHRU_COMMANDS] = {};
    {
        spin_guard guard(h.lock);
        for (u32 slot = 0; slot < h.passthru_pool.size; slot++) {
            host_command& command = h.passthru_pool.commands[slot];
            if (!is_busy(h.passthru_pool, slot) || command.waiter == nullptr)
                continue;
            printk("qxtav: ending a pass-through that the stopped controller never answered\n");
            if (passthru_call* call = std::exchange(command.call, nullptr)) {
                call->taken_over = true;
                counted |= u64{call->admitted} << slot;
                devices[slot] = end_adapter_tool_ioctl(call);
            }
            complete(std::exchange(command.waiter, nullptr));
            taken |= u64{1} << slot;
        }
    }
    for (u32 slot = 0; slot < h.passthru_pool.size; slot++) {
        if ((taken >> slot & 1) == 0)
            continue;
        free_taken_over_buffers(h, h.passthru_pool.commands[slot]);
        if (devices[slot] != nullptr)
            scsi_device_put(devices[slot]);
        if ((counted >> slot & 1) != 0) {
            spin_guard guard(h.passthru_lock);
            h.passthru_count--;
        }
    }
}

// The firmware has stopped, so a pass-through that it still held, such as one that waits without a time-out on a
// drive or an adapter that swallowed its command, will never be answered: it is taken over and ended. The callers that
// were not waiting are still inside the driver, and touch the controller on their way out: the removal goes on once
// they have left. One of them that sends another command meanwhile has it taken over the same way.
void end_stuck_passthrus(ctlr_info& h)
{
    take_over_waiting_passthrus(h);
    for (u32 step = 1; passthru_callers_remain(h); step++) {
        if (step == CALLER_NOTICE_STEPS)
            printk("qxtav: the removal still waits for the callers of pass-throughs to come back\n");
        msleep(CALLER_WAIT_MS);
        take_over_waiting_passthrus(h);
    }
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
