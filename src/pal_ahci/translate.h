// From a SCSI command to the ATA command that does its work.
#pragma once

#include "pal_ahci/records.h"

// Builds the slot. False when the request has ended instead: refused, failed, or answered without the drive.
bool translate_request(PortInfo& port, u32 slot, physical_request& request);

// Turns the slot, whose PACKET command has failed, into the REQUEST SENSE that says why.
bool SubmitATAPISense(PortInfo& port, u32 slot, physical_request& request);

// Whether the CDB is a poll for a change of medium.
bool IsGESNPoll(const u8* cdb);
