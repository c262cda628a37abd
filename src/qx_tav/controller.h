// The host driver's record of an adapter. There is at most one disk adapter and one cache adapter; only probe and
// removal change which.
#pragma once

#include "os/atomic.h"
#include "platform/pci.h"
#include "platform/scsi.h"
#include "platform/sync.h"
#include "qx_tav/command.h"
#include "wire/scsi.h"

constexpr u32 MAX_CONTROLLERS = 6;
constexpr u32 MAX_VECTORS = 24;
constexpr char DRIVER_NAME[] = "qxtav";
constexpr char CACHE_DRIVER_NAME[] = "qxtavc";

// The controller's standard INQUIRY data, whose version runs one character past the usual field.
struct controller_inquiry {
    u8 head[offsetof(inquiry_data, revision)];
    char version[5];
    u8 rest[27];
};
static_assert(sizeof(controller_inquiry) == 64);

struct ctlr_info {
    u32 ctlr;
    char devname[20];
    const char* product_name;
    u32 board_id;
    bool is_sas;
    char firmware_revision[4];
    controller_inquiry* inquiry_data; // null when the controller did not answer

    pci_dev* pdev;
    qxtav_access_ops access; // filled for a disk adapter
    bool intr_wanted;
    host_command* last_completed; // guarded by the lock
    bool regions_requested;
    bus_address paddr; // the register window
    void* vaddr;
    void* window_mapping; // the start of its first page

    u32 intr[MAX_VECTORS]; // only entry 0 without MSI-X
    u32 intr_requested;    // a bit for each entry that has a handler
    u32 msix_count;
    bool msix_vector;
    bool msi_vector;

    ciss_config_table* cfgtable;
    u32 max_commands;
    u32 nr_cmds;
    u32 maxsgentries;
    u32 TMFSupportFlags;

    // Guards the taking of pool slots, the device table and `configuring`. Taken inside the section, never around it.
    spinlock_t lock;
    bool configuring;
    bool busy; // a proc reader is at work; guarded by the section
    command_pool cmd_pool;
    command_pool passthru_pool;
    u32 commands_outstanding; // both atomic
    u32 max_outstanding;

    Scsi_Host* scsi_host;
    spinlock_t scan_lock;
    bool scan_finished;
    wait_queue scan_wait;

    spinlock_t passthru_lock;
    u32 passthru_count;
};

extern ctlr_info* disk_h_ptr;
extern ctlr_info* cache_h_ptr;
// The cache adapter is there and usable. Its record may outlive that.
extern bool found_cache_adapter;
// Interrupts of the disk adapter enter the firmware only while this is set.
extern shared_flag raid_application_loaded;

// Takes the first free controller number, and becomes `disk_h_ptr` or `cache_h_ptr`. Null when it cannot.
ctlr_info* alloc_hba_structure(pci_dev& device);
void free_hba_structure(ctlr_info& h);

inline ctlr_info* controller_of(const Scsi_Host& host)
{
    return static_cast<ctlr_info*>(host.hostdata);
}
