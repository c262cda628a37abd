// Takes the adapters' PCI functions into use, and gives them back. The record notes what has been obtained, so a
// set-up that failed half-way can be undone like a whole one.
#pragma once

struct ctlr_info;
struct pci_dev;

// For the disk adapter, and before it for the cache adapter if there is one. A cache adapter that fails is left out.
bool qxtav_pci_init(ctlr_info& h);
// The SATA adapter's interrupts are requested only just before the firmware starts.
bool qxtav_ahci_init_one(ctlr_info& h);

// In this order, after the interrupts have been released.
void disable_message_interrupts(ctlr_info& h);
void unmap_register_window(ctlr_info& h);
void release_pci_function(ctlr_info& h);
// Once the disk adapter is gone, another of either kind may be probed.
void forget_disk_adapter();

// Everything that the cache adapter holds, and its record.
void release_cache_adapter(ctlr_info& cache);

// Switches bus mastering, writing the command register only when that changes it.
void qxtav_pci_set_master(pci_dev& device, bool on);
