// A command's road through a port: its buffer, its slot, its issue and its release.
//
// Reporting a request may send the next one from inside the call, so a port is put in order before anything is
// reported.
#pragma once

#include "pal_ahci/records.h"

void* PAL_AHCI_AllocRequest(void* backend);
u32 PAL_AHCI_SendRequest(PALRoot& root, PALPhyReq& request);
void SubmitPendingRequests(PortInfo& port);

// Completes every command that the drive has finished.
void complete_finished_slots(PortInfo& port);
// Frees a slot in use, and gives what it held.
CmdSlotInfo vacate_slot(PortInfo& port, u32 slot);
// Takes the request's command buffer back, and reports the request.
void PAL_AHCI_QueueCompletion(AhciPalInfo& adapter, physical_request& request);

// Clears the port's state and fails its commands with that `iop_error`. `restart` runs between the two.
void PAL_AHCI_FailAllRequests(PortInfo& port, u8 iop_error, void (*restart)(PortInfo&) = nullptr);
