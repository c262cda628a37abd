// Whatever the controller could not carry out safely is refused here, before it sees the slot.
#include "pal_ahci/slot_builder.h"

#include "os/kernel_log.h"
#include "platform/string.h"
#include "qx_tav/debug.h"

namespace {

constexpr u32 LONGEST_ELEMENT = PRD_COUNT_MASK + 1;
constexpr u32 BIT_BUCKET = 0xFFFFFFFF; // an address half that means "throw the data away"

ahci_prd prd_of(bus_address address, u32 length)
{
    return {.DBA = address, .reserved = 0, .DBC = length - 1};
}

} // namespace

slot_builder::slot_builder(PortInfo& for_port, u32 in_slot, void* command_buffer)
    : port(for_port), slot(in_slot), command(command_in(command_buffer)), fis(command.CommandTable.CFIS)
{
    // The header gives the controller five words of FIS. It reads the packet area only for a PACKET command, whose
    // builder clears it, and the rest of the table not at all.
    fis = {};
    fis.type = FIS_HOST_TO_DEVICE;
    fis.flags = FIS_IS_COMMAND;
}

// The number of entries; 0 for a list that the controller cannot take.
u32 slot_builder::SetPRDT(physical_transfer& transfer)
{
    if (transfer.sg_count == 0 || transfer.sg_count > AHCI_MAX_ELEMENTS) {
        QxDebugPrint(0, "%s:  Number of SG Elements provided by StorPort exceeds AHCI limit.\n", AHCI_NAME);
        return 0;
    }
    for (u32 i = 0; i < transfer.sg_count; i++) {
        const sg_element& element = transfer.element(i);
        const u32 length = element.length;
        DEBUG_ASSERT_AS(static_cast<u32>(element.address.get()) != BIT_BUCKET &&
                            static_cast<u32>(element.address.get() >> 32) != BIT_BUCKET,
                        "BIT_BUCKET != pSgElement->PhysicalAddress");
        if (transfer.host_sg_flags != 0)
            DEBUG_ASSERT_AS(element.address.get() >> 40 == 0, "pSgElement->PhysicalAddress.HighPart <= 0xFF");
        const bus_address address = transfer.host_sg_flags != 0
                                        ? element.address.get()
                                        : OS_GetPhysicalAddress(reinterpret_cast<void*>(element.address.get()));
        if (address % 2 != 0 || length % 2 != 0 || length == 0 || length > LONGEST_ELEMENT) {
            QxDebugPrint(0, "%s:  SG Element not word aligned or Byte count not even.\n", AHCI_NAME);
            return 0;
        }
        command.PRDT[i] = prd_of(address, length);
    }
    return transfer.sg_count;
}

bool slot_builder::write_header(u32 prd_count)
{
    const bus_address table = OS_GetPhysicalAddress(&command);
    if (table % COMMAND_TABLE_PAD != 0) {
        QxDebugPrint(0, "%s:  AHCI Command Table Alignment Not Valid.\n", AHCI_NAME);
        return false;
    }
    port.command_list[slot] = {.flags = header_flags, .prd_count = static_cast<u16>(prd_count), .table = table};
    return true;
}

bool slot_builder::without_data()
{
    return write_header(0);
}

bool slot_builder::with_own_data()
{
    vmk_Memset(command.data, 0, sizeof(command.data));
    command.PRDT[0] = prd_of(OS_GetPhysicalAddress(command.data), sizeof(command.data));
    if (write_header(1))
        return true;
    QxDebugPrint(0, "%s:  Unable to create PRDT entry.\n", AHCI_NAME);
    return false;
}

bool slot_builder::with_data_of(physical_transfer& transfer)
{
    const u32 count = SetPRDT(transfer);
    return count != 0 && write_header(count);
}
