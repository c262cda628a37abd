// Identifies and prepares a device, in two passes with a spin-up between them.
//
// The caller sets `drive_present` first. A pass that rejects the device clears it and sets `init_failure_reason`; to
// fail the drive is the caller's business. Only tasks may call these: they sleep in every command.
#pragma once

#include "platform/types.h"

struct physical_request;

constexpr u32 BRINGUP_BUFFER_SIZE = 1032;

// With no request it only forgets what was known of the device.
void get_drive_params_pre_spinup(u32 drive, physical_request* request, void* buffer);
// Leaves the drive's write cache off, for configure_drive_cache to decide. One sector of buffer is enough.
void get_drive_params_post_spinup(u32 drive, physical_request& request, void* buffer);

// For both passes. Always false, the answer of a step after which the pass ends. The label becomes the serial number.
bool reject_drive(u32 drive, u8 reason, const char* label = nullptr);

// These three send nothing.
void configure_queue_depth(u32 drive);
void check_device_fw_update_needed(u32 drive);
void build_drive_key_name(u32 drive);

// Switches on the transport layer retries of a tape or optical device.
void enable_TLR(u32 drive);

bool is_switch_exp_upstream(u32 device);
// Has the background task poll an enclosure processor whose INQUIRY data asks for that.
void check_sep_sob_support(u32 device, const u8* inquiry);
