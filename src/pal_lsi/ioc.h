// The IOC's life: the doorbell handshake, its resets, the sizing and partition of the host memory, IOC_INIT and
// PORT_ENABLE, bring-up, the watchdog and the recovery that rebuilds the IOC after a fault, shutdown and re-enable.
#pragma once

#include "pal_lsi/poll.h"
#include "pal_lsi/records.h"

u32 KickStart(LsiDevExt& ext);
u32 IssueReset(LsiDevExt& ext, u32 function);
u32 SendMessageViaHandShake(LsiDevExt& ext, u32 dwords);
u32 ReceiveDataViaHandshake(LsiDevExt& ext, u32 word_limit);
u32 SymWaitForDoorBell(LsiDevExt& ext, u32 limit);
u32 SymWaitForResponse(LsiDevExt& ext);
u32 IssueIOCFacts(LsiDevExt& ext);
u32 IssuePortFacts(LsiDevExt& ext, u8 port);
u32 SendIOCInitMessage(LsiDevExt& ext);
u32 BringIOCToOperationalState(LsiDevExt& ext);
void InitReplyFreeQueue(LsiDevExt& ext);
u32 SendPortEnables(LsiDevExt& ext);
void LsiMpiPartitionMemory(LsiDevExt& ext);
void ClearResetHistoryBit(LsiDevExt& ext);
void FreezeUnfreezeDeviceQueues(LsiDevExt& ext, bool freeze);
void CompleteAllRequests(LsiDevExt& ext);
constexpr u32 WATCHDOG_US = 1'000'000; // the watchdog's period while the IOC is not being recovered
void WatchdogTimer(void* ext);
void PollLSIshimDPC(LsiDevExt& ext);

// The geometry that IOC_FACTS and the adapter object give; false when the IOC's values leave no room for I/O.
bool size_queues(LsiDevExt& ext, u8 requested_queues);
// The bytes of host memory that the geometry takes, with room to align.
u32 host_memory_bytes(const LsiDevExt& ext);
// Takes that memory from the adapter object's call-out; false, with its line in the log, when there is none.
bool take_host_memory(LsiDevExt& ext);

u32 LSI_shim_ShutdownAdapter(u8 adapter);
u32 LSI_shim_DisableAdapter(u8 adapter);
u32 LSI_shim_EnableAdapter(u8 adapter);

// Four decimal numbers joined by points, two digits at least.
void VersionToStr(u32 version, char* text, u32 size);
void SetPALRootElements(LsiDevExt& ext, PALRoot& root);

// The IOC's state in its doorbell.
u32 ioc_state(u32 doorbell);

// The bring-up that PALInit runs once its slots are filled.
u32 lsi_bring_up(PALRoot& root);
