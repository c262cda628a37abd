// After an error: finding the command that failed, and getting the port's other commands going again.
//
// The back-end retries nothing. The failed request goes back with its sense data, and the error task decides.
#pragma once

#include "pal_ahci/records.h"

// For a port that has halted on a fatal error.
void recover_port(PortInfo& port);

// A drive whose NCQ command has failed takes no other until its error log has been read.
void NCQ_ErrSubmitReadLog(PortInfo& port);
void NCQ_ErrCompleteReadLog(PortInfo& port);

u32 PAL_AHCI_ResetTarget(u8 adapter, u64 handle);
