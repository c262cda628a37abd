// Filling a slot: the command's FIS, its PRD table, its header and the port's entry for it.
#pragma once

#include "pal_ahci/records.h"

// Each `with_` function completes the slot, and answers false when it cannot. The slot is not in use yet.
class slot_builder {
public:
    slot_builder(PortInfo& for_port, u32 in_slot, void* command_buffer);

    bool without_data();
    // Into the command's own data area.
    bool with_own_data();
    bool with_data_of(physical_transfer& transfer);

    PortInfo& port;
    const u32 slot;
    ahci_command& command;
    ata_command_fis& fis;
    u16 header_flags = HEADER_FIS_WORDS;

private:
    u32 SetPRDT(physical_transfer& transfer);
    bool write_header(u32 prd_count);
};
