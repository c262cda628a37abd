// Between the firmware's pointers and the addresses that devices use; device registers.
//
// Only the platform's memory regions translate, and so SHRAM and XRRAM. LPRAM, stacks and globals do not.
#pragma once

#include "os/status.h"
#include "platform/dma.h"

// From any context. Outside every region they complain and answer 0 or null.
bus_address OS_virt_to_phys(const void* pointer);
void* OS_phys_to_virt(bus_address address);
bus_address OS_GetPhysicalAddress(const void* pointer); // the adapter back-ends' name for the first

// Through the hypervisor, so for any memory that has a machine address.
bus_address OS_SetCissBufferPhysAddr(const void* pointer);

// One range for a host buffer that lies in pieces; null when there is none. A single piece needs no mapping, and with
// interrupts off only the first is reached. `mapped` says whether there was more than one.
void* OS_GetCissBufferVirtAddrBuffer(const scatterlist* pieces, u32 count);
void OS_FreeCissBufferVirtAddrBuffer(void* buffer, bool mapped);

inline u32 OS_ReadRegisterUlong(const void* address)
{
    return readl(address);
}

inline void OS_WriteRegisterUlong(void* address, u32 value)
{
    writel(value, address);
}
