// The SCSI mid-layer as a host driver sees it: hosts, devices, commands, sysfs attributes and the SAS transport class.
#pragma once

#include "platform/dma.h"
#include "platform/interrupt.h"
#include "platform/user.h"

struct Scsi_Host;
struct scsi_device;
struct scsi_transport_template;

// Bits 16-23 of a command's result. Bits 0-7 hold the SCSI status byte.
enum scsi_host_code : u8 {
    DID_OK = 0x00,
    DID_NO_CONNECT = 0x01,
    DID_TIME_OUT = 0x03,
    DID_ABORT = 0x05,
    DID_ERROR = 0x07,
    DID_RESET = 0x08,
    DID_SOFT_ERROR = 0x0B,
};

constexpr u32 host_result(scsi_host_code code)
{
    return u32{code} << 16;
}

constexpr int SCSI_MLQUEUE_HOST_BUSY = 0x1055; // from queuecommand: offer it again later
constexpr int SCSI_SUCCESS = 0x2002;           // from an error handler or a transport query
constexpr int SCSI_FAILED = 0x2003;
constexpr u32 SCSI_SENSE_BUFFER_SIZE = 96;

struct scsi_cmnd {
    scsi_device* device;
    u8 cmnd[16];
    u8 cmd_len;
    dma_direction sc_data_direction;
    u32 request_bufflen;
    void* request_buffer;      // a flat buffer, when there is no list
    const scatterlist* sglist; // valid as bus addresses after scsi_dma_map
    u32 sg_count;

    // The driver's.
    void (*scsi_done)(scsi_cmnd* command);
    void* host_scribble;
    u32 result;
    u32 resid;
    u8 sense_buffer[SCSI_SENSE_BUFFER_SIZE];
};

struct scsi_device {
    Scsi_Host* host;
    u32 channel;
    u32 id;
    u32 lun;
    u8 type;
    u32 queue_depth;
    bool tagged;
    void* hostdata; // the driver's
};

struct scsi_target {
    Scsi_Host* host;
    u32 id;
};

// `show` writes at most PAGE_SIZE bytes and answers their number, or an error. A null name ends a table.
template <typename Object>
struct sysfs_attribute {
    const char* name;
    int (*show)(Object* object, char* buffer);
};

struct scsi_host_template {
    const char* name;
    const char* proc_name;
    int this_id;
    bool use_clustering;
    int (*ioctl)(scsi_device* device, u32 command, user_address argument);
    int (*compat_ioctl)(scsi_device* device, u32 command, user_address argument);
    // `done` may be called from anywhere, also from inside this call, and must be called exactly once.
    int (*queuecommand)(scsi_cmnd* command, void (*done)(scsi_cmnd*));
    int (*eh_abort_handler)(scsi_cmnd* command);
    int (*eh_device_reset_handler)(scsi_cmnd* command);
    int (*eh_bus_reset_handler)(scsi_cmnd* command);
    int (*slave_alloc)(scsi_device* device);
    void (*slave_destroy)(scsi_device* device);
    bool (*scan_finished)(Scsi_Host* host, u64 elapsed_ticks);
    void (*scan_start)(Scsi_Host* host);
    int (*proc_info)(Scsi_Host* host, char* buffer, char** start, u32 offset, int length, bool is_write);
    const sysfs_attribute<Scsi_Host>* shost_attrs;
    const sysfs_attribute<scsi_device>* sdev_attrs;
};

struct Scsi_Host {
    const scsi_host_template* hostt;
    u32 host_no;

    // The driver's, to be set before scsi_add_host.
    void* hostdata;
    u32 io_port;
    u32 n_io_port;
    int this_id;
    u32 irq;
    u32 unique_id;
    u32 max_channel; // the highest channel
    u32 max_id;      // one above the highest target
    u32 max_lun;     // one above the highest LUN
    u32 max_cmd_len;
    u32 can_queue;
    u32 cmd_per_lun;
    u32 sg_tablesize;
    u32 max_sectors;
    bool is_sata;
    scsi_transport_template* transportt;
};

struct sas_function_template {
    int (*get_linkerrors)(scsi_target* target);
    int (*get_enclosure_identifier)(scsi_target* target, u64* identifier);
    int (*get_bay_identifier)(scsi_target* target);
    int (*phy_reset)(scsi_target* target, bool hard);
    int (*get_initiator_sas_identifier)(Scsi_Host* host, u64* identifier);
    int (*get_target_sas_identifier)(scsi_target* target, u64* identifier);
};

struct scsi_io_queue {
    u64 handle;
    u32 vector;
};

extern "C" {
Scsi_Host* scsi_host_alloc(const scsi_host_template* host_template);
int scsi_add_host(Scsi_Host* host, pci_dev* parent);
void scsi_scan_host(Scsi_Host* host);
// Fails what waits in the queue, sleeps until the driver has finished what it holds, and removes every device.
void scsi_remove_host(Scsi_Host* host);
void scsi_host_put(Scsi_Host* host);
const char* vmklnx_get_vmhba_name(Scsi_Host* host);

// Asks the device for its INQUIRY data, and so sleeps. An occupied address is asked again and keeps its device.
int scsi_add_device(Scsi_Host* host, u32 channel, u32 id, u32 lun);
void scsi_remove_device(scsi_device* device);
// Takes a reference, which scsi_device_put gives back.
scsi_device* scsi_device_lookup(Scsi_Host* host, u32 channel, u32 id, u32 lun);
void scsi_device_put(scsi_device* device);
void scsi_adjust_queue_depth(scsi_device* device, bool tagged, u32 depth);

// A command's buffer stays mapped until the command is done. Both answer 0 on failure.
int scsi_dma_map(scsi_cmnd* command); // the number of list entries
bus_address scsi_dma_map_flat(scsi_cmnd* command);

// The host calls the poll handler when it cannot wait for an interrupt.
void scsi_register_poll_handler(Scsi_Host* host, u32 irq, irq_handler handler, void* argument);
u32 scsi_get_num_ioqueues(u32 most);
int scsi_register_ioqueues(Scsi_Host* host, u32 count, const scsi_io_queue* queues);
u64 scsi_get_cmd_ioqueue(const scsi_cmnd* command);

scsi_transport_template* sas_attach_transport(const sas_function_template* functions);
void sas_release_transport(scsi_transport_template* transport);
}

// By peripheral device type.
constexpr const char* scsi_device_types[] = {
    "Direct-Access", "Sequential-Access", "Printer",           "Processor",      "WORM",    "CD-ROM",
    "Scanner",       "Optical Device",    "Medium Changer",    "Communications", "Unknown", "Unknown",
    "RAID",          "Enclosure",         "Direct-Access-RBC", "Optical Card",
};
