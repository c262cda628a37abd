// The back-end's records of the SAS adapter: its state, its request slots, its device map and the lists that topology
// events fill. The section guards all of them; bring-up and re-enable run before the reply interrupt is unmasked.
#pragma once

#include "os/atomic.h"
#include "os/task_id.h"
#include "os/timer.h"
#include "pal/root.h"
#include "resource/physical_request.h"
#include "wire/mpi.h"

constexpr char driver_version[] = "LSI_SAS2-2.81.43.34";

constexpr u32 LSI_MAX_ADAPTERS = 2;
constexpr u32 LSI_MAX_SCSI_SLOTS = 512;
constexpr u32 LSI_SERVICE_SLOTS = 6;
constexpr u32 LSI_SLOT_RESERVE = 7; // of the IOC's request credit, for the service frames and one spare
constexpr u32 LSI_MAX_TARGETS = 32;
constexpr u32 LSI_MIN_TOPOLOGY_LISTS = 40;
constexpr u32 LSI_TOPOLOGY_ENTRIES = 30;
constexpr u32 LSI_MAX_QUEUES = 16;
constexpr u32 LSI_SENSE_BYTES = 256;
constexpr u32 LSI_IDENTIFY_BYTES = 512;
constexpr u32 LSI_I2C_BUFFER_BYTES = 1028;
constexpr u32 LSI_I2C_MAX_TRANSFER = 1024;
constexpr u32 LSI_I2C_HANDLES = 32;
constexpr u32 LSI_PAGE_POOL_BYTES = 2816;
constexpr u32 LSI_TM_RING = 40;
constexpr u32 LSI_AUTH_RING = 32;
constexpr u32 LSI_INLINE_SG = 64;  // the most elements a physical request carries inline
constexpr u32 LSI_TM_TIMEOUT = 15; // watchdog seconds
constexpr u32 LSI_MAX_MISSING = 15;
constexpr u32 LSI_EXPANDER_START = 8;
constexpr u32 LSI_TOPOLOGY_TIMEOUT = 60; // watchdog seconds, as long as bring-up waits for the devices

// The service frames follow the N SCSI I/O slots.
enum lsi_service : u16 {
    SERVICE_EVENTS = 1,   // EVENT_NOTIFICATION and the link-error page reads
    SERVICE_CONFIG = 2,   // the page sequence
    SERVICE_TASKS = 3,    // PORT_ENABLE and task management
    SERVICE_TOPOLOGY = 4, // device pages, IDENTIFY, device removal
    SERVICE_SGPIO = 5,
    SERVICE_I2C = 6, // TOOLBOX and the GPIO page
};

// LsiDevExt::recovery_state: the steps of rebuilding the IOC after a fault. 0 is none running.
enum : u8 {
    RECOVERY_NONE = 0,
    RECOVERY_WAIT_READY = 1,
    RECOVERY_INIT = 2,
    RECOVERY_WAIT_OPERATIONAL = 3,
    RECOVERY_PORT_ENABLE = 4,
    RECOVERY_PORT_ENABLE_WAIT = 5,
    RECOVERY_MAP = 6,
    RECOVERY_FINISH = 7,
};

// LsiMapEntry::device_info: bits the back-end adds to the IOC's DeviceInfo.
enum : u32 {
    MAP_IN_USE = 0x10000000,
    MAP_MAPPED = 0x20000000,
    MAP_TAKEN = MAP_IN_USE | MAP_MAPPED,
};

struct LsiRequestTracker {
    u64 frame; // the SMID's request frame
    PALPhyReq* request;
    u16 smid;
    u8 passthrough_kind; // lsi_passthrough_kind
    u8 passthrough_flags;
    bool taken;              // handed out by AllocRequest, not yet sent
    bool reply_to_host;      // of an adapter pass-through: its reply is still to go over the host's message
    u64 host_message_offset; // where that message, or diagnostic operation, lies in the host's request buffer
};

constexpr u8 TRACKER_PASSTHROUGH = 0x01;

// What a tracker holds in place of a request: an EVENT_ACK's, or one whose request ended while the IOC kept its
// message.
extern PALPhyReq event_ack_marker;

struct LsiResetRequest {
    PALPhyReq* request;
    u64 device;
    u64 result;
    u64 second_result;
    u16 lun;
    u8 task_type; // 0: free
};

struct LsiMapEntry {
    u64 sas_address; // 0: never used
    u32 device_info;
    u16 dev_handle; // 0: not present now
    u8 missing_count;
    u8 seen;
    u8 phy;
    u32 pal_index;
    u8 initial_fis[DEVICE_IDENTITY_SIZE];
};

struct LsiTopoEntry {
    u64 sas_address;
    u32 device_info;
    u16 dev_handle;
    u16 slot;
    u8 page_read;
    u8 reason;
    u8 identify_retries;
    u8 phy;
    u8 initial_fis[DEVICE_IDENTITY_SIZE];
};

struct LsiTopoList {
    LsiTopoEntry entries[LSI_TOPOLOGY_ENTRIES];
    u16 enclosure_handle;
    u16 expander_handle;
    u8 remaining; // 0: free
    u8 num_phys;
    u8 start_phy;
    u8 position;
    u8 exp_status;
    u8 count; // entries held
};

struct LsiRemovalEntry {
    u16 dev_handle; // 0: free
    u16 map_index;
    u8 reset_sent;
};

struct LsiEnclosureEntry {
    u64 logical_id;
    u32 phy_bits;
    u16 handle;
    u16 num_slots;
    u16 start_slot;
    u8 missing_count;
    u8 valid;
};

struct LsiI2CMapEntry {
    u16 speed_khz;
    u8 address; // 7 bits
    u8 bus;
    u8 device_index; // 255: not mapped
    u8 kind;
    u8 offset_bytes;
    u8 size_code;
    u8 page_size;
    u8 parameter_high;
};

struct LsiDiagBuffer {
    u64 address;
    u32 size;
    u8 buffer_type;
    u8 extended_type;
    u8 ioc_released;
    u8 app_released;
    u8 supported;
    u8 posted;
    u8 ioc_owned;
    u32 unique_id; // 0: not registered
    physical_request* waiting;
    bool unregistering;
};

constexpr u32 LSI_DIAG_KINDS = 3;
constexpr u32 LSI_PRODUCT_SPECIFIC_BYTES = 40;

// A page header kept for later use.
struct lsi_page_header {
    u8 version;
    u8 length; // dwords
    u8 number;
    u8 type;
    u16 ext_length; // dwords
    u8 ext_type;
};

struct LsiDevExt {
    // ---- Host memory ----
    u8* block;        // as allocated
    u8* base;         // aligned to 128 bytes
    u32 base_low;     // bus address of `base`
    u32 base_high;    // of every address in the block
    u32 block_bytes;  // from `base`
    bool partitioned; // once

    // ---- Registers ----
    u8* registers;

    // ---- Owner ----
    PALRoot* root;
    u8 adapter;
    u8 adapter_mode;

    // ---- Geometry ----
    u16 frame_bytes; // F
    u16 frame_words;
    u16 slots;        // N
    u16 reply_bytes;  // R
    u16 reply_frames; // RF
    u16 reply_free_depth;
    u16 post_depth;         // P, per queue
    u16 chains_per_request; // C
    u16 main_sges;
    u16 chain_sges;
    u32 chain_offset;      // words
    u32 sense_chain_bytes; // J
    u8 queues;             // Q
    bool multi_queue;
    u8 max_msix;
    u16 map_size;       // T
    u16 enclosure_size; // E
    u16 topology_lists; // X

    // ---- Regions ----
    u8* frames;
    u8* sense_chain;
    le<u32>* reply_free;
    mpi_reply_descriptor* post_queue;
    u8* replies;
    u32 replies_low;
    LsiRequestTracker** ring;
    u32 ring_take;
    u32 ring_put;
    LsiRequestTracker* trackers; // indexed by SMID; 0 unused
    u8* identify;
    LsiMapEntry* map;
    LsiEnclosureEntry* enclosures;
    LsiRemovalEntry* removals;
    LsiTopoList* topology;
    u8* i2c_data;
    u8* page_pool;
    u32 page_pool_left;

    u16 reply_free_index;
    u16 post_index[LSI_MAX_QUEUES];

    // ---- IOC facts ----
    u8 msg_version_major;
    u16 msg_version;
    u32 capabilities;
    u32 fw_version;
    u8 ports;
    u16 max_targets;
    u16 max_enclosures;
    u16 max_expanders;
    u16 high_priority_credit;
    u16 max_dev_handle;
    u16 max_post_depth;
    u16 max_chain_depth;
    u16 max_persistent;
    bool task_set_full_capable;
    u16 request_credit;
    u32 poll_limit;

    // ---- Timers ----
    os_timer watchdog;
    os_timer i2c_reset_timer;

    // ---- State ----
    bool shut_down;
    // The interrupt handler reads `stopped`, `busy` and `recovery_state` outside the section, on any processor, while
    // tasks and the watchdog change them.
    unlocked<bool> stopped;
    unlocked<bool> busy;
    bool draining;
    bool devices_frozen;
    bool reset_in_progress;
    bool initialised;
    bool sod_mapping_done;
    bool port_enable_wait;
    u16 port_enable_status;
    bool event_change_wait;
    bool events_refused; // the last EVENT_NOTIFICATION was answered with a status, and no event
    unlocked<u8> recovery_state;
    u16 recovery_ticks;
    u8 recovery_port;
    u8 page_step;
    unlocked<u32> last_drain_count; // the queues drain on their own vectors at once, each leaving its count

    // ---- Handshake ----
    le<u32> handshake_request[18];
    le<u16> handshake_reply[32];

    // ---- Task management ----
    u32 tm_in_flight;
    u32 tm_timeout;
    u8 tm_put;
    u8 tm_take;
    LsiResetRequest tm_current;
    LsiResetRequest tm_ring[LSI_TM_RING];

    // ---- Topology ----
    bool topology_running;
    bool id_reads_running;
    bool initial_fis_running;
    bool removal_running;
    bool next_list_kick;
    bool removal_after_add;
    bool map_full;
    bool bring_up_repeated;
    // Direct phys whose SATA drive never answered its IDENTIFY: such a drive is not read, and so not mapped, again
    // until its phy reports it gone.
    u32 unanswered_phys;
    u16 topology_wait; // 0: no request of the topology pass with the IOC; else 1 + watchdog seconds it has waited
    u8 target0_start;
    u8 expander_start;
    u16 ioc8_flags;
    u16 topo_write;
    u16 topo_read;
    u8 enclosure_count;
    u8 topo_position; // of the entry being read
    PALDeviceDesc description;
    u64 sgpio_handle; // NO_HANDLE: none

    // ---- Configuration ----
    lsi_page_header last_header;
    u16 config_status;
    bool config_replied;
    lsi_page_header io_unit3_header;
    lsi_page_header mfg_f1_header;
    lsi_page_header ext_headers[7];
    lsi_page_header scratch_header;
    // Kept page buffers and their sizes, fixed when each is taken: a page must keep fitting its buffer.
    u8* mfg0_buffer;
    u32 mfg0_bytes;
    u8* mfg8_buffer;
    u32 mfg8_bytes;
    u8* io_unit3_buffer;
    u32 io_unit3_bytes;
    u8* ext_buffers[7];
    u32 ext_bytes[7];
    u16 pci_device;
    u8 pci_revision;
    u16 pci_subsystem;
    u16 pci_subsystem_vendor;
    s16 pci_slot;
    u16 devs_per_enclosure;
    u16 ir_volume_flags;
    u32 bios_version;
    u8 board_tracer[16];
    u64 sas_address;
    u8 reset_gpio[2][2]; // {GPIO index, parameter byte}; 255: none

    // ---- Side services ----
    LsiI2CMapEntry i2c_map[LSI_I2C_HANDLES];
    u8 bus_a;
    u8 bus_b;
    u16 toolbox_status;
    u8 istwi_status;
    u16 transferred;
    u16 auth_status;
    u16 link_status;
    task_id i2c_waiter;
    task_id auth_waiter;
    task_id link_waiter;
    task_id reset_waiter;
    task_id auth_ring[LSI_AUTH_RING];
    u8 auth_put;
    u8 auth_take;
    bool auth_active;
    LsiDiagBuffer diag[LSI_DIAG_KINDS];
    u8 trace_product_specific[LSI_PRODUCT_SPECIFIC_BYTES];

    u16 smid_of(lsi_service service) const { return static_cast<u16>(slots + service); }
    LsiRequestTracker& tracker(u16 smid) { return trackers[smid]; }
    u8* frame_of(u16 smid) { return frames + (smid - 1) * u32{frame_bytes}; }
    u8* sense_of(u16 smid) { return sense_chain + (smid - 1) * sense_chain_bytes; }
    bool recovering() const { return recovery_state != RECOVERY_NONE; }
    u32 read(u32 offset) const;
    void write(u32 offset, u32 value) const;
    u32 bus_low(const void* pointer) const;
};

extern LsiDevExt* DevExtArray[LSI_MAX_ADAPTERS];

inline LsiDevExt& lsi_of(const PALRoot& root)
{
    return *static_cast<LsiDevExt*>(root.backend);
}
