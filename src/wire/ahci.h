// The registers of an AHCI host bus adapter, and the records that it shares with its driver.
#pragma once

#include "wire/ata.h"

constexpr u32 AHCI_RESOURCE = 5;
constexpr u32 AHCI_MAX_PORTS = 32;
constexpr u32 AHCI_SLOTS = 32;

enum ahci_register : u32 {
    AHCI_CAP = 0x00,
    AHCI_GHC = 0x04,
    AHCI_IS = 0x08,
    AHCI_PI = 0x0C,
    AHCI_VS = 0x10,
    AHCI_CCC_CTL = 0x14,
    AHCI_CCC_PORTS = 0x18,
    AHCI_EM_LOC = 0x1C,
    AHCI_EM_CTL = 0x20,
};

constexpr u32 AHCI_PORT_BASE = 0x100;
constexpr u32 AHCI_PORT_SPACING = 0x80;

enum ahci_port_register : u32 {
    PxCLB = 0x00,
    PxCLBU = 0x04,
    PxFB = 0x08,
    PxFBU = 0x0C,
    PxIS = 0x10,
    PxIE = 0x14,
    PxCMD = 0x18,
    PxTFD = 0x20,
    PxSIG = 0x24,
    PxSSTS = 0x28,
    PxSCTL = 0x2C,
    PxSERR = 0x30,
    PxSACT = 0x34,
    PxCI = 0x38,
    PxSNTF = 0x3C,
};

enum : u32 {
    CAP_ENCLOSURE_MANAGEMENT = 1u << 6,
    CAP_SLOTS_SHIFT = 8,
    CAP_SPEED_SHIFT = 20,
    CAP_AGGRESSIVE_LINK_POWER = 1u << 26,
    CAP_NCQ = 1u << 30,
    CAP_64_BIT = 1u << 31,

    GHC_RESET = 1u << 0,
    GHC_INTERRUPTS = 1u << 1,
    GHC_AHCI_ENABLE = 1u << 31,

    EM_LOC_SIZE_MASK = 0xFFFF, // both in 32-bit words
    EM_LOC_OFFSET_SHIFT = 16,
    EM_CTL_TRANSMIT = 1u << 8,
    EM_CTL_SUPPORTS_LED = 1u << 16,
    EM_CTL_ACTIVITY_BY_HARDWARE = 1u << 26,
};

// PxIS and PxIE.
enum : u32 {
    PORT_IRQ_REGISTER_FIS = 1u << 0,
    PORT_IRQ_PIO_SETUP = 1u << 1,
    PORT_IRQ_DMA_SETUP = 1u << 2,
    PORT_IRQ_DEVICE_BITS = 1u << 3,
    PORT_IRQ_UNKNOWN_FIS = 1u << 4,
    PORT_IRQ_DESCRIPTOR_PROCESSED = 1u << 5,
    PORT_IRQ_CONNECT_CHANGE = 1u << 6,
    PORT_IRQ_MECHANICAL_PRESENCE = 1u << 7,
    PORT_IRQ_PHY_READY_CHANGE = 1u << 22,
    PORT_IRQ_WRONG_MULTIPLIER = 1u << 23,
    PORT_IRQ_OVERFLOW = 1u << 24,
    PORT_IRQ_INTERFACE_NON_FATAL = 1u << 26,
    PORT_IRQ_INTERFACE_FATAL = 1u << 27,
    PORT_IRQ_HOST_BUS_DATA = 1u << 28,
    PORT_IRQ_HOST_BUS_FATAL = 1u << 29,
    PORT_IRQ_TASK_FILE_ERROR = 1u << 30,
    PORT_IRQ_COLD_PRESENCE = 1u << 31,
};

enum : u32 {
    PORT_CMD_START = 1u << 0,
    PORT_CMD_SPIN_UP = 1u << 1,
    PORT_CMD_POWER_ON = 1u << 2,
    PORT_CMD_FIS_RECEIVE = 1u << 4,
    PORT_CMD_SLOT_SHIFT = 8, // the current command slot
    PORT_CMD_FIS_RUNNING = 1u << 14,
    PORT_CMD_LIST_RUNNING = 1u << 15,
    PORT_CMD_HOT_PLUG = 1u << 18,
    PORT_CMD_EXTERNAL = 1u << 21,
    PORT_CMD_AGGRESSIVE_LINK_POWER = 1u << 26,

    TFD_ERROR_SHIFT = 8, // the ATA status is below

    SSTS_DETECTED = 0x001,
    SSTS_LINK_UP = 0x003,
    SSTS_SPEED_SHIFT = 4,
    SSTS_SPEED_MASK = 0xF,
    SSTS_ACTIVE = 0x100,
    SCTL_DETECTION_MASK = 0x00F,
    SCTL_COMRESET = 0x001,
    SCTL_NO_POWER_SAVING = 0x300,
    SERR_PHY_READY_CHANGE = 1u << 16,
    SERR_EXCHANGED = 1u << 26,
};

enum : u16 {
    HEADER_FIS_WORDS = sizeof(ata_command_fis) / sizeof(u32),
    HEADER_FIS_WORDS_MASK = 0x001F,
    HEADER_ATAPI = 0x0020,
    HEADER_WRITE = 0x0040,
};

constexpr u32 AHCI_COMMAND_LIST_ALIGNMENT = 1024;
constexpr u32 COMMAND_TABLE_PAD = 128; // a command table's alignment

struct ahci_command_header {
    le<u16> flags;
    le<u16> prd_count;
    le<u32> bytes_moved;
    le<u64> table;
    u8 reserved[16];
};
static_assert(sizeof(ahci_command_header) * AHCI_SLOTS == AHCI_COMMAND_LIST_ALIGNMENT);

constexpr u32 PRD_COUNT_MASK = 0x3FFFFF;

// One piece of a command's data. Address and length are even.
struct ahci_prd {
    le<u64> DBA;
    le<u32> reserved;
    le<u32> DBC; // bytes less one
};

// Its ahci_prd entries follow it.
struct ahci_command_table {
    ata_command_fis CFIS;
    u8 fis_padding[44];
    u8 ACMD[16];
    u8 reserved[48];
};
static_assert(sizeof(ahci_command_table) == 0x80 && offsetof(ahci_command_table, ACMD) == 0x40);

struct ahci_received_fis {
    u8 dma_setup[32];
    u8 pio_setup[32];
    ata_result_fis result;
    u8 reserved[4];
    ata_device_bits_fis device_bits;
    u8 unknown[160];
};
static_assert(sizeof(ahci_received_fis) == 256 && offsetof(ahci_received_fis, result) == 0x40);

enum : u16 {
    LED_LOCATE_ON = 1 << 3,
    LED_FAULT_ON = 1 << 6,
};

struct ahci_led_message {
    u8 reserved;
    u8 message_size;
    u8 data_size;
    u8 type;
    u8 port;
    u8 multiplier_port;
    le<u16> leds;
};
static_assert(sizeof(ahci_led_message) == 8);
