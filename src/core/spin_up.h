// Spins drives up and down. Only tasks may call these.
//
// A request or buffer (one sector) that the caller leaves null is taken from the pools for the call. The results are
// those of internal_command.
#pragma once

#include "platform/types.h"

struct logical_request;
struct physical_request;

enum spin_direction : u8 {
    SPIN_DOWN = 0,
    SPIN_UP = 1,
};

// 0 when the drive is ready, or has stopped. A spin-up gives up after some 50 seconds of polling.
u8 RequestDriveSpinUpOrDown(u32 drive, spin_direction direction, physical_request* request, void* buffer);

// Asks the drive's expander whether its phy still waits for leave to spin up; a link reset ends that wait.
u8 ChkExpndrNotifyEnableSpinupFailure(u32 drive, physical_request* request, logical_request* logical, void* buffer,
                                      u8& stuck);
u8 SendSmpPhyControlLinkReset(u32 drive, physical_request* request, logical_request* logical, void* buffer);

void SpinDownInternalDrives();
// At the host's request: also stops the background work, and tells the host when it is done.
void spin_down_drives();
