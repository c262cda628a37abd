// Physical requests as SCSI IO messages, the posting of request descriptors, and the drain of the reply queues that
// turns each reply into a PAL completion or hands it to the handler of its kind.
#pragma once

#include "pal_lsi/records.h"

void* LSI_shim_AllocRequest(void* backend);
u32 LSI_shim_SendRequest(PALRoot& root, PALPhyReq& request);
u32 LSI_shim_HwInterrupt(PALRoot& root, u8 queue);

// One pass over a reply queue; PAL_LEGACY_QUEUE drains queue 0 and reads the index back. Answers the replies handled.
u32 LSI_shim_DPC(LsiDevExt& ext, u8 queue);

// Takes the section unless the caller holds it.
void PostRequestDescriptor(LsiDevExt& ext, u32 low, u32 high);
// A default descriptor for a frame that needs no device.
void post_default(LsiDevExt& ext, u16 smid);
// A high-priority descriptor, for task management.
void post_high_priority(LsiDevExt& ext, u16 smid);

// The element that closes a frame without data, at `offset` of it.
void BuildZeroLenSGE(LsiDevExt& ext, u8* frame, u32 offset);
// One simple 64-bit element.
void put_sge(u8* at, u8 flags, u32 length, u64 address);

// Puts a SCSI I/O slot back in the free ring. Inside the section.
void free_tracker(LsiDevExt& ext, LsiRequestTracker& tracker);
// The pointer of a reply frame's bus address, or null when it names no reply frame.
u8* reply_frame_at(LsiDevExt& ext, u32 address);
// Whether a SMID from the IOC names one of the trackers.
bool is_known_smid(const LsiDevExt& ext, u16 smid);
bool is_io_smid(const LsiDevExt& ext, u16 smid);

// Sets the request's outcome from a SCSI IO reply and the sense data the IOC wrote.
void judge_scsi_io(const mpi_scsi_io_reply& reply, const u8* sense, u32 tm_in_flight, physical_request& physical);
void LsiCompleteIO(LsiDevExt& ext, u16 smid, const u8* reply);
void NonSCB_Func_handler(LsiDevExt& ext, u16 smid, const u8* reply);

// The bus address of a pointer into the host memory block.
u64 block_bus(const LsiDevExt& ext, const void* pointer);
// The bus address of a scatter-gather element's memory.
u64 element_bus(const physical_transfer& transfer, u64 address);
