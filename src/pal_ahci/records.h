// The back-end's records of the controller, its ports and their commands. The section guards all of them.
#pragma once

#include "os/address.h"
#include "os/timer.h"
#include "pal/root.h"
#include "resource/physical_request.h"
#include "wire/ahci.h"

constexpr char AHCI_NAME[] = "qxtav"; // opens its debug lines
constexpr u32 AHCI_MAX_ELEMENTS = 33;
constexpr u32 AHCI_COMMAND_BUFFERS = AHCI_MAX_PORTS * AHCI_SLOTS;
constexpr u32 AHCI_COMMAND_BUFFER_SIZE = 0x580;

// Lies in a command buffer, at its first COMMAND_TABLE_PAD boundary.
struct ahci_command {
    ahci_command_table CommandTable;
    ahci_prd PRDT[40];
    u8 data[ATA_SECTOR_SIZE]; // for what the back-end itself reads from the drive
};
static_assert(offsetof(ahci_command, data) == 0x300);
static_assert(sizeof(ahci_command) + COMMAND_TABLE_PAD <= AHCI_COMMAND_BUFFER_SIZE);

inline ahci_command& command_in(void* buffer)
{
    return *reinterpret_cast<ahci_command*>(round_up(reinterpret_cast<uintptr_t>(buffer), COMMAND_TABLE_PAD));
}

// PortInfoState::ulAhciPortFlags. While any is set, new commands wait.
enum : u8 {
    AHCI_PORT_FLAG_NCQ_ERR_RECOVERY = 0x01,
    AHCI_PORT_FLAG_SMART_PENDING = 0x02,
    AHCI_PORT_FLAG_WAIT_NON_QUEUED = 0x04, // a command needs the port to itself
    AHCI_PORT_FLAG_READ_LOG = 0x08,
    AHCI_PORT_FLAG_ATAPI_SENSE = 0x10,
};

struct CmdSlotInfo {
    physical_request* pPhysical;
    ahci_command* pCommand;
    bool queued;   // an NCQ command, whose tag is the slot's number
    u8 port_flags; // to set when it is issued
};

// All zeros is a port without commands. The masks have one bit for each slot.
struct PortInfoState {
    u32 in_use;
    u32 pending;  // built, but not with the controller
    u32 queued;   // NCQ commands that are with the controller
    u32 borrowed; // by the read of the error log
    u8 ulAhciPortFlags;
    bool read_log_pending;            // once the port runs again
    bool start_deferred;              // the CommandListTimer has the port
    bool com_reset_wait;              // the ComResetTimer has it
    bool overflow_restart;            // it needs a COMRESET, however well it looks
    ahci_command_header saved_header; // of slot 0, which the error log's read borrows

    u32 issued() const { return in_use & ~pending; }
};

struct AhciPalInfo;

struct PortInfo {
    AhciPalInfo* adapter;
    u8 number;
    bool attached; // a device is there, and the device manager knows it
    bool atapi;
    bool descriptor_sense;
    u64 handle;
    u8* registers;
    ahci_command_header* command_list;
    ahci_received_fis* received_fis;
    void* log_buffer; // the command buffer for NCQ recovery
    CmdSlotInfo slots[AHCI_SLOTS];
    PortInfoState state;

    u32 read(ahci_port_register offset) const { return OS_ReadRegisterUlong(registers + offset); }
    void write(ahci_port_register offset, u32 value) const { OS_WriteRegisterUlong(registers + offset, value); }
    void set(ahci_port_register offset, u32 bits) const { write(offset, read(offset) | bits); }
    void clear(ahci_port_register offset, u32 bits) const { write(offset, read(offset) & ~bits); }

    bool device_detected() const { return (read(PxSSTS) & SSTS_DETECTED) != 0; }
    bool link_is_up() const { return (read(PxSSTS) & SSTS_LINK_UP) == SSTS_LINK_UP; }
    bool is_started() const { return (read(PxCMD) & PORT_CMD_START) != 0; }
};

constexpr u32 current_slot(u32 port_command)
{
    return (port_command >> PORT_CMD_SLOT_SHIFT) % AHCI_SLOTS;
}

struct AhciPalInfo {
    PALRoot* PALRootPtr;
    u8* abar;
    u8* dma_base;    // all command lists, then all received-FIS areas
    u32 implemented; // one bit for each port
    bool has_enclosure_management;
    os_timer ComResetTimer;
    os_timer CommandListTimer;
    PortInfo ports[AHCI_MAX_PORTS];

    void* FreeAHCICommandList[AHCI_COMMAND_BUFFERS];
    u16 FreeAHCICommandListIndex;

    // Requests that ended without the drive and are not reported yet, oldest first.
    PALPhyReq* first_answered;
    PALPhyReq* last_answered;
    bool reporting_answered;

    u32 read(u32 offset) const { return OS_ReadRegisterUlong(abar + offset); }
    void write(u32 offset, u32 value) const { OS_WriteRegisterUlong(abar + offset, value); }

    // Null for a number that is no implemented port.
    PortInfo* port(u32 number) { return has_bit(implemented, number) ? &ports[number] : nullptr; }
};

inline AhciPalInfo& ahci_of(PALRoot& root)
{
    return *static_cast<AhciPalInfo*>(root.backend);
}
