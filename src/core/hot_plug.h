// Devices that come and go while the controller runs.
//
// The handlers run in PAL_EVENT, one at a time, and sleep while their commands run. They use requests and buffers
// reserved at start-up, so that a hot plug never waits for a pool.
#pragma once

#include "platform/types.h"

struct logical_request;
struct physical_request;
struct pal_event;

constexpr u32 HOT_PLUG_BUFFER_SECTORS = 8;

// PAL_EVENT's own.
extern logical_request* hot_logical;
extern physical_request* hot_request;
extern u8* hot_plug_buffer;
extern u8* hot_plug_vc_registers; // a drive carrier's registers
extern u8* hot_plug_tray_data;    // a drive carrier's history

// The drive that a hot plug is bringing up, or NO_DRIVE.
extern u32 hot_plug_spinup_drive;

// Bit d % 16 of word d / 16 for each device index d that a hot plug found to be a SATA drive, which may have come in a
// carrier that holds no bay number of its own: whoever places it in a box trusts its position less.
extern u16 possibly_kc_drive[2];

void hot_plug_init();

void handle_device_hot_plug(u32 device);
void handle_expander_hot_plug(u32 expander);
void handle_device_hot_removal(u32 device, u32 path);

void handle_device_redundant_path_add(u32 device);
// Adds the device, the path and the bay to the event. From any context.
void handle_device_path_hot_removal(pal_event& event);

// A broadcast asynchronous event.
void handle_device_bae();

// Spins the drive up, reads its parameters and logs its insertion; fails it when it does not come up. From any task.
// The buffer holds at least a sector. Without a request, the task's reserved one is used.
void restart_drive(u32 drive, u8* buffer, physical_request* request);
