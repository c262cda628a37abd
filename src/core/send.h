// The one place where a physical request leaves the firmware for an adapter.
//
// It queues nothing: the caller puts a refused request back on its drive's queues. All of it runs inside the
// firmware-wide section, except build_cdb, which touches only its request.
#pragma once

#include "platform/types.h"

struct physical_request;

// Also kept in the request's `reject_code`.
enum send_result : u8 {
    SEND_ACCEPTED = 0, // at the adapter, or completed at once
    SEND_ADAPTER_FULL = 1,
    SEND_ADAPTER_SETTLING = 2,
    SEND_DRIVE_HELD = 3,
    SEND_DRIVER_DISABLED = 4,
    SEND_DRIVE_FULL = 5,
    SEND_DEVICE_UNUSABLE = 6,
};

send_result queue_drive_request(physical_request& request);

// The adapter-queue-full ring: the drives that wait for a request slot of an adapter, oldest first.
bool AQF_waiting(u32 adapter);
void queue_AQF_waiting_drive(u32 adapter, u32 drive);
// Gives the slot that a completion on `completed_drive` has freed to the oldest waiting drive.
void dequeue_AQF_waiting_drive(u32 adapter, u32 completed_drive);

// Once a second: ends the drive's I/O freeze when its time is up.
void check_device_iofreeze_timeout(u32 drive);

// Fails what is queued for the drive, and has the adapter give back what is outstanding. Enters the section itself.
void fail_outstanding_drive_requests(u32 drive);
// Sends the device nothing more, and ends what reached it meanwhile: a hung command would otherwise stay outstanding
// for good, since the time-outs do not reset a device out of service. Enters the section itself.
void take_out_of_service(u32 drive);

// Makes the request a READ or WRITE of 10 or 16 bytes. `command` is a logical read or write, READ(10) or WRITE(10).
void build_cdb(u8 command, physical_request& request, u64 block, u32 count, u32 transfer_flags);
