// The device map that binds each SAS address to the handle the PAL knows it by, the lists of devices that topology
// events add and remove, the page reads and removals they set off, the enclosure table and the start-of-day checks.
#pragma once

#include "pal_lsi/records.h"

u32 LSI_shim_ScanDevice(PALRoot& root);
u32 LSI_shim_RemoveDevHandle(PALRoot& root, u64 handle);

void ProcessSasTopologyChangeList(LsiDevExt& ext, const u8* reply);
void ProcessSasEnclosureStatusChange(LsiDevExt& ext, const u8* reply);
void MapSODChecks(LsiDevExt& ext);
// The start-of-day checks of the map entries from `first` up to `end`.
void SODCheckMapEntry(LsiDevExt& ext, u32 first, u32 end);

// The replies on the topology frame, by the request they answer.
void topology_config_reply(LsiDevExt& ext, const u8* reply);
void ContinueHashedSASAddress(LsiDevExt& ext, const u8* reply);
void topology_reset_reply(LsiDevExt& ext);
void topology_remove_reply(LsiDevExt& ext);

// Ends a topology pass that bring-up gave up waiting for.
void end_topology_processing(LsiDevExt& ext);
// When the pass waits for the IDENTIFY of a SATA drive on one of the adapter's phys, notes that phy as one whose
// drive does not answer, and says so; the next pass leaves that drive out.
bool note_unanswered_identify(LsiDevExt& ext);
// Called each watchdog second: true when the topology pass has waited too long for the IOC's answer to its last
// request, which only a reset of the IOC can take back.
bool topology_stalled(LsiDevExt& ext);

void FillDevBaseInfo(LsiDevExt& ext, const LsiMapEntry& entry, u32 index, PALDeviceDesc& description);
s32 GetMapTableIndexFromId(const LsiDevExt& ext, u64 sas_address);
s32 GetMapTableIndexFromHandle(const LsiDevExt& ext, u16 dev_handle);
void ClearMapEntry(LsiMapEntry& entry);

// The SAS address by which a SATA drive is known, from its IDENTIFY data.
u64 hashed_sas_address(const u8* identify);
