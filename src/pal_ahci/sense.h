// How a request's failure is written into it.
#pragma once

#include "pal_ahci/records.h"

// Both answer false, for the caller to pass on as "there is nothing to issue".
bool fail_request(physical_request& request, u8 iop_error);
bool reject_request(physical_request& request); // ILLEGAL REQUEST, for an invalid field in the CDB

void set_check_condition(physical_request& request);

// What a drive says of a failed command.
struct ata_failure {
    u8 status;
    u8 error;
    u64 block;
    bool from_log = false; // the NCQ error log, not the received FIS
};

// Builds sense data in the port's format. The key is never NO SENSE, which would count as success.
void PAL_AHCI_SatHandleError(const PortInfo& port, const ata_failure& failure, physical_request& request);
