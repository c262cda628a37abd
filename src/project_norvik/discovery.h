// Finding the drives at start-up, and loading the configuration from them.
#pragma once

#include "platform/types.h"

// The first scan and bring-up are done.
extern bool startup_discovery_complete;
extern bool dual_domain_detected;
// The enclosure processors' serial output may be read.
extern bool allow_sep_sob;

// In MB/s; 0 when unknown.
extern u32 pci_bandwidth_MBs;
extern u32 sas_bandwidth_MBs;
extern u32 memory_bandwidth_MBs;

// PARSE runs it once, before it takes commands. Nothing in it is fatal: an expander or a second domain leaves the
// controller without drives.
void do_disk_discovery();

// Brings up every device of the table, and returns when each is up or has been given up. Only for a task.
void get_discovered_device_info();

// Logs the PCI Express link and works out its bandwidth, when it differs from the last time.
void PCI_bandwidth_init();
