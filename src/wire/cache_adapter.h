// The cache adapter's ASIC as software sees it: its register windows, the DMA engine's command blocks and completion
// queue, the memory controller, the I2C engine, the pins and the devices on its I2C bus.
//
// All registers are reached by aligned 32-bit accesses. Where this file names a byte register, it lies in the 32-bit
// word at (offset & ~3), in the byte (offset & 3) of it; writing one byte means reading the word, replacing the byte
// and writing the word back. Bytes that read as 0 and are written as 0 are harmless in such a write.
#pragma once

#include "wire/endian.h"

// ---- The PCI function ----

constexpr u16 CACHE_ADAPTER_DEVICE = 0x005F; // also its subsystem id; the vendor is the board maker's
constexpr u32 CACHE_MEMORY_RESOURCE = 0;     // a 64-bit memory BAR of the whole cache memory
constexpr u32 CACHE_REGISTER_RESOURCE = 2;   // the ASIC's registers
constexpr u64 CACHE_MEMORY_SIZE = u64{512} << 20;
constexpr u32 CACHE_MEMORY_MAPPED = 4 << 20; // what the processor maps of it
constexpr u32 CACHE_MSIX_VECTORS = 2;        // 0: DMA completions, 1: everything else

// ---- The register windows, each 4 KiB, from the register base ----

constexpr u32 TARROCK_WINDOW_SIZE = 0x1000;
constexpr u32 TARROCK_REGISTERS_SIZE = 8 * TARROCK_WINDOW_SIZE;

enum tarrock_window : u32 {
    TARROCK_TOP = 0, // with the GPIO pins
    TARROCK_I2C = 1,
    TARROCK_MEMORY_CONTROLLER = 2,
    TARROCK_DMA = 3,
    TARROCK_FLASH = 4,
    TARROCK_PACKET_CONVERTER = 6, // with the host interrupt registers
    TARROCK_PCIE = 7,
    TARROCK_WINDOW_COUNT = 8,
};

// ---- Top level, from the register base ----

enum tarrock_top_register : u32 {
    TOP_SCRATCH_REVISION = 0x0060, // byte 3 = 1: the firmware must set up the memory controller
    TOP_I2C_BLOCK_RESET = 0x00E0,  // 0x1000 then 0 resets the I2C engine
    TOP_FLASH_BACKUP_STATUS = 0x0104,
    HOST_INTERRUPT_STATUS = 0x6400,     // a 1 written clears a bit
    HOST_INTERRUPT_MASK = 0x6408,       // a 1 masks a source
    PCIE_UNCORRECTABLE_STATUS = 0x7104, // the PCIe core's advanced error reporting: a 1 written clears a bit
    PCIE_UNCORRECTABLE_MASK = 0x7108,   // a 1 masks an error
};

enum : u32 {
    TOP_SCRATCH_FIRMWARE_SETS_UP_MEMORY = 0x01000000,
    TOP_SCRATCH_SETUP_BYTE = 0xFF000000, // byte 3, which holds the above
    TOP_I2C_BLOCK_RESET_VALUE = 0x1000,
    FLASH_BACKUP_RUNNING = 0x0C,
    FLASH_RESTORE_RUNNING = 0xC0,
    PCIE_RECEIVER_OVERFLOW = 0x00020000, // of the PCIe uncorrectable status and mask
};

// Sources of the host interrupt status.
enum : u32 {
    HOST_INTERRUPT_DMA_COMPLETION = 0x00000001,
    HOST_INTERRUPT_ERRORS = 0x00000FFE,
    HOST_INTERRUPT_FATAL_ERRORS = 0x00000552,
    HOST_INTERRUPT_MC_UNCORRECTABLE = 0x00000040,
    HOST_INTERRUPT_MC_CORRECTABLE = 0x00000080,
    HOST_INTERRUPT_MC_ERRORS = HOST_INTERRUPT_MC_UNCORRECTABLE | HOST_INTERRUPT_MC_CORRECTABLE,
    HOST_INTERRUPT_DMA_ERROR = 0x00000100,
    HOST_INTERRUPT_PC_ERRORS = 0x00000030, // the errors of each block
    HOST_INTERRUPT_DMA_ERRORS = 0x00000300,
    HOST_INTERRUPT_FLASH_ERRORS = 0x00000C00,
    HOST_INTERRUPT_I2C = 0x00080000,
    HOST_INTERRUPT_ALL_SOURCES = 0x00FFFFFF,
    HOST_INTERRUPT_SERVED = 0x00080FFF, // DMA completions, errors and the I2C engine: unmasked, and claimed
};

// ---- The blocks' error registers, from the register base ----

// Status registers latch errors, and a 1 written clears a bit; a 1 in a mask register masks an error; an upgrade
// register escalates a correctable error. The memory controller's status registers are named with its own below.
enum tarrock_error_register : u32 {
    TOP_UNCORRECTABLE_STATUS = 0x6300,
    TOP_UNCORRECTABLE_MASK = 0x6308,
    TOP_CORRECTABLE_STATUS = 0x6320,
    TOP_CORRECTABLE_MASK = 0x6328,
    PC_UNCORRECTABLE_STATUS = 0x6200,
    PC_UNCORRECTABLE_MASK = 0x6208,
    PC_CORRECTABLE_STATUS = 0x6220,
    PC_CORRECTABLE_MASK = 0x6228,
    PC_CORRECTABLE_UPGRADE = 0x6238,
    PC_HWA_STATUS_LOWER = 0x6240,
    PC_HWA_STATUS_UPPER = 0x6244,
    PC_HWA_MASK = 0x6248,
    PC_HWA_UPGRADE = 0x6258,
    MC_UNCORRECTABLE_MASK = 0x2208,
    MC_CORRECTABLE_MASK = 0x2228,
    MC_CORRECTABLE_UPGRADE = 0x2238,
    MC_HWA_MASK_LOWER = 0x2248,
    MC_HWA_MASK_UPPER = 0x224C,
    MC_HWA_UPGRADE_LOWER = 0x2258,
    MC_HWA_UPGRADE_UPPER = 0x225C,
    DMA_UNCORRECTABLE_STATUS = 0x3200,
    DMA_UNCORRECTABLE_MASK = 0x3208,
    DMA_CORRECTABLE_STATUS = 0x3220,
    DMA_CORRECTABLE_MASK = 0x3228,
    DMA_CORRECTABLE_UPGRADE = 0x3238,
    DMA_HWA_STATUS = 0x3240,
    FLASH_LATCHED_UNCORRECTABLE = 0x40C8,
    FLASH_LATCHED_CORRECTABLE = 0x40DC,
    FLASH_UNCORRECTABLE_STATUS = 0x4200, // IFC_UNCORRECTABLE_ERRORS of the flash window
    FLASH_UNCORRECTABLE_MASK = 0x4208,
    FLASH_CORRECTABLE_STATUS = 0x4220, // IFC_CORRECTABLE_ERRORS of the flash window
    FLASH_CORRECTABLE_MASK = 0x4228,
    FLASH_CORRECTABLE_UPGRADE = 0x4238,
    PCIE_DEVICE_STATUS = 0x70C8, // the device status and control of the function's capability
    PCIE_CORRECTABLE_STATUS = 0x7110,
};

// ---- The pins, in the top window ----

enum gpio_register : u32 {
    GPIO_PIN_CONFIG = 0x080,
    GPIO_BUS_CONTROL = 0x088,
    GPIO_INPUTS = 0x0A0,
    GPIO_AUXILIARY = 0x0E4,
    GPIO_OUTPUTS = 0x100,
};

enum : u32 {
    GPIO_PIN_CONFIG_AT_START = 0x3F0,
    GPIO_INPUT_PIC_INTERRUPT = 0x01,
    GPIO_INPUT_BACKPLANE_PRESENT = 0x02,
    GPIO_OUTPUT_BACKUP_POWER = 0x20, // the memory is saved to flash at a power cut
    GPIO_BUSES_IN_RESET = 0x00,
    GPIO_BUS_0 = 0x10,
    GPIO_BUS_1 = 0x14,
    GPIO_BUS_2 = 0x18,
};

// ---- The DMA engine, in its window ----

enum dma_register : u32 {
    DMA_FIRST_BLOCK_LOW = 0x00, // writing it starts an idle engine
    DMA_FIRST_BLOCK_HIGH = 0x04,
    DMA_BLOCK_SIZE = 0x10,
    DMA_QUEUE_LOW = 0x18,
    DMA_QUEUE_HIGH = 0x1C,
    DMA_QUEUE_SIZE = 0x20,
    DMA_DOORBELL = 0x2C,
};

constexpr u32 DMA_DOORBELL_APPENDED = 2;
constexpr u32 DMA_QUEUE_BYTES = 0x4000;
constexpr u32 DMA_QUEUE_ENTRIES = DMA_QUEUE_BYTES / sizeof(u64);

enum dma_opcode : u8 {
    DMA_OP_NONE = 0x00,
    DMA_OP_COPY = 0x01,
    DMA_OP_COPY_TWICE = 0x05, // one source to both destinations
    DMA_OP_PATTERN_CHECK = 0x40,
    DMA_OP_PATTERN_FILL = 0x50,
    DMA_OP_XOR = 0x60,
    DMA_OP_COPY_AND_XOR = 0x68, // source 0 to destination 0, and source 0 XOR source 1 to destination 1
    DMA_OP_LFSR_CHECK = 0x83,
    DMA_OP_LFSR_FILL = 0x84,
};

enum : u8 {
    DMA_SOURCE_COUNT_MASK = 0x0F, // of `sources`
    DMA_LFSR_INVERTED = 0x20,     // of `sources`
    DMA_KEEP_RECORD = 0x01,       // of `control`: for the host only
    DMA_MANY_SOURCES = 0x20,      // of `control`: set for the copy-twice and XOR forms
};

enum : u8 {
    DMA_MEMORY_TYPE_MASK = 0x0F,
    DMA_MEMORY_SYSTEM = 0x00,
    DMA_MEMORY_ADAPTER = 0x02, // a bus address inside the cache memory's BAR
    DMA_LIST_LAST = 0x40,      // of a list entry
    DMA_SLOT_IS_LIST = 0x80,   // the address is that of a list of dma_slot entries
};

// A source, a destination or an entry of a scatter-gather list.
struct dma_slot {
    le<u64> address;
    le<u32> count;
    u8 reserved[3];
    u8 memory; // type in bits 0-3, and the flags above
};
static_assert(sizeof(dma_slot) == 16);

constexpr u32 DMA_MOST_SOURCES = 8;
constexpr u32 DMA_BLOCK_LINK = 0xC0;

struct dma_command_block {
    le<u32, 3> count;
    u8 opcode;
    le<u16> next_size; // DMA_BLOCK_LINK once another block follows
    u8 sources;
    u8 control;
    le<u64> next;
    u8 multipliers[8];
    u8 second_multipliers[8];
    dma_slot destination[2]; // for the pattern and LFSR forms the second holds the pattern: low, then high
    dma_slot source[DMA_MOST_SOURCES];
};
static_assert(sizeof(dma_command_block) == 192 && offsetof(dma_command_block, destination) == 0x20 &&
              offsetof(dma_command_block, source) == 0x40);

constexpr u32 DMA_BLOCK_ALIGNMENT = 32;

// A completion queue entry: the block's bus address with these bits in its low five.
constexpr u64 DMA_ENTRY_FLAGS = 0x1F;
constexpr u64 DMA_ENTRY_PASS = 0x10;
constexpr u64 DMA_ENTRY_MISCOMPARE = 0x04;

// The engine's LFSR fill: from the 128-bit seed (low, high), each 16-byte unit holds the state, low word first, and
// the state then steps once. The step is a xorshift of 128 bits, which over GF(2) is a linear feedback shift register.
// A zero seed gives zeros. The inverted forms store the complement of each word.
struct lfsr_state {
    u64 low;
    u64 high;
};

constexpr lfsr_state lfsr_step(lfsr_state state)
{
    u64 t = state.low;
    const u64 s = state.high;
    t ^= t << 23;
    t ^= t >> 17;
    t ^= s ^ (s >> 26);
    return {s, t};
}

// ---- The memory controller, from the register base ----

enum mc_register : u32 {
    MC_ECC_INIT_CONTROL = 0x2150, // byte 0 written ECC_INIT_START starts it; MC_ECC_INIT_DONE when over
    MC_ECC_INIT_START_ADDRESS = 0x2158,
    MC_ECC_INIT_END_ADDRESS = 0x2160,
    MC_UNCORRECTABLE_STATUS = 0x2200, // a 1 written clears a bit
    MC_CORRECTABLE_STATUS = 0x2220,
    MC_HWA_STATUS_LOWER = 0x2240,
    MC_HWA_STATUS_UPPER = 0x2244,
    MC_FIRST_HWA_LOWER = 0x2250,
    MC_FIRST_HWA_UPPER = 0x2254,
    MC_READ_CORRECTABLE = 0x2260, // each of these: address, then syndrome at +8, data at +0x10
    MC_READ_UNCORRECTABLE = 0x2278,
    MC_WRITE_CORRECTABLE = 0x2298,
    MC_WRITE_UNCORRECTABLE = 0x22B0,
    MC_WRITE_PARTIAL_CORRECTABLE = 0x22C8,
    MC_WRITE_PARTIAL_UNCORRECTABLE = 0x22E0,
    MC_CONTROLLER_STATE = 0x2650,
};

constexpr u32 MC_TRIPLE_SYNDROME = 0x08;
constexpr u32 MC_TRIPLE_DATA = 0x10;

enum : u32 {
    MC_ECC_INIT_START = 0x0D,
    MC_ECC_INIT_DONE = 0x100,
    MC_STATE_SHIFT = 12,
    MC_STATE_MASK = 0xF000,
    MC_STATE_DONE = 8,
};

// Bits of MC_UNCORRECTABLE_STATUS.
enum : u32 {
    MC_HARDWARE_ASSERT = 0x01,
    MC_WRITE_UNCORRECTABLE_ERROR = 0x04,
    MC_WRITE_PARTIAL_UNCORRECTABLE_ERROR = 0x08,
    MC_READ_UNCORRECTABLE_ERROR = 0x10,
};

// Bits of MC_CORRECTABLE_STATUS.
enum : u32 {
    MC_WRITE_CORRECTABLE_ERROR = 0x01,
    MC_WRITE_PARTIAL_CORRECTABLE_ERROR = 0x02,
    MC_READ_CORRECTABLE_ERROR = 0x04,
};

// ---- The I2C engine, in its window: byte engine n at 16 n, and the single-byte engine ----

constexpr u32 I2C_ENGINE_SPACING = 16;
constexpr u32 I2C_FIRMWARE_ENGINE = 1;

enum i2c_engine_register : u32 {
    I2C_STATUS = 0,         // 16 bits, read
    I2C_CLEAR_ERRORS = 1,   // written 0
    I2C_RECEIVED = 2,       // byte, read
    I2C_COMMAND = 4,        // 16 bits: command, then address or data byte
    I2C_LINES = 8,          // read: I2C_LINES_*; written: line control
    I2C_SETUP_A = 9,        // written 0
    I2C_SETUP_B = 10,       // written 0
    I2C_SETUP_C = 11,       // written 0xFF
    I2C_CLOCK_DIVISOR = 12, // 4,000,000 / (2 × Hz)
    I2C_SETUP_D = 13,       // 13 to 15 written 0x6A, 2, 0
};

enum : u16 {
    I2C_BUS_BUSY = 0x01,
    I2C_START_CMD = 0x02,
    I2C_READ_WRITE = 0x04,
    I2C_ACKNOWLEDGE = 0x08,
    I2C_ADDRESSED_SLAVE = 0x10,
    I2C_STOP_EVENT = 0x20,
    I2C_LOST_ARB = 0x40,
    I2C_LOCAL_MASTER_ACT = 0x80,
    I2C_ERROR_BITS = 0x70,
};

enum : u8 {
    I2C_LINES_IDLE = 3,      // both high
    I2C_LINES_ADDRESSED = 2, // after an acknowledged address
    I2C_LINE_CONTROL_RELEASE = 0xB0,
    I2C_LINE_CONTROL_HIGH = 0x30,
    I2C_LINE_CONTROL_CLOCK_LOW = 0x20,
};

// One command a write; each but the stop ends with one I2C interrupt.
enum i2c_command : u8 {
    I2C_CMD_PROBE = 0x01,       // an address byte alone: does the device answer?
    I2C_CMD_SEND = 0x80,        // the data byte
    I2C_CMD_START_WRITE = 0x81, // start, and the address byte for a write
    I2C_CMD_STOP = 0x82,
    I2C_CMD_RECEIVE_LAST = 0x84,
    I2C_CMD_START_READ = 0x85, // repeated start, and the address byte OR 1
    I2C_CMD_RECEIVE = 0x8C,    // one byte, acknowledged
};

// The single-byte engine, which reads or writes one register of a device.
enum i2c_bte_register : u32 {
    BTE_REGISTER = 0x110,  // byte: the register out; after a read, the byte in
    BTE_DATA = 0x111,      // byte: what a write writes
    BTE_STATUS = 0x204,    // byte; a 1 written clears a bit
    BTE_ADDRESS = 0x205,   // byte: the address OR 1; writing it starts the transfer, and it reads as 0
    BTE_DIRECTION = 0x206, // byte: BTE_WRITE or BTE_READ
    BTE_READING = 0x207,   // byte: 0 for a write, 1 for a read
};

enum : u8 {
    BTE_BUSY = 0x01,
    BTE_DONE = 0x02,
    BTE_ERROR = 0x04,
    BTE_NOT_ACKNOWLEDGED = 0x08,
    BTE_WRITE = 2,
    BTE_READ = 1,
};

// ---- The devices on the I2C buses: addresses of eight bits with the read bit clear ----

enum i2c_address : u8 {
    I2C_ADDRESS_BACKPLANE_NVRAM_1 = 0xA0, // buses 1 and 2
    I2C_ADDRESS_BACKPLANE_NVRAM_2 = 0xA2,
    I2C_ADDRESS_LOCAL_NVRAM = 0xA4, // 8 KiB, two-byte offset, 32-byte pages
    I2C_ADDRESS_PIC = 0xA6,         // 64 registers of the backup power
    I2C_ADDRESS_CACHE_NVRAM = 0xA8, // 256 bytes, 8-byte pages
    I2C_ADDRESS_SPD = 0xAA,         // 256 bytes, 8-byte pages; the lower half is write-protected
    I2C_ADDRESS_BOOTSTRAP = 0xAC,   // 8 KiB, two-byte offset, 32-byte pages
    I2C_ADDRESS_DDR_VREF_ASIC = 0x5C,
    I2C_ADDRESS_DDR_VREF_DRAM = 0x7C,
    I2C_ADDRESS_SENSOR = 0x9A,
    I2C_ADDRESS_FIRST_BAY = 0xD0, // buses 1 and 2, eight of them two apart
};

constexpr u32 I2C_LARGE_EEPROM_SIZE = 8192;
constexpr u32 I2C_LARGE_EEPROM_PAGE = 32;
constexpr u32 I2C_SMALL_EEPROM_SIZE = 256;
constexpr u32 I2C_SMALL_EEPROM_PAGE = 8;
constexpr u32 SPD_WRITABLE_FROM = 128;

// SPD bytes of the cache memory module.
enum spd_byte : u32 {
    SPD_DENSITY = 4,      // bits 0-3: 0 = 256 Mbit, doubling
    SPD_ORGANISATION = 7, // bits 0-2: device width 4 << n; bits 3-5: ranks - 1
    SPD_BUS_WIDTH = 8,    // bits 0-2: 8 << n
    SPD_SIGNATURE = 96,   // a flash-backed module
    SPD_GRADE = 186,      // SPD_GRADE_EXTENDED_TEMPERATURE for a module graded for the wider range
};

constexpr u8 SPD_SIGNATURE_FLASH_BACKED = 0x6A;
constexpr u8 SPD_SIGNATURE_FLASH_BACKED_B = 0x6B;
constexpr u8 SPD_GRADE_EXTENDED_TEMPERATURE = 'I';

// The backup-power PIC's registers.
enum pic_register : u8 {
    PIC_STATUS_1 = 0x00,
    PIC_STATUS_2 = 0x01,
    PIC_STATUS_3 = 0x02,
    PIC_TEMPERATURE = 0x06, // the capacitor's, in °C
    PIC_FIRMWARE_MAJOR = 0x0E,
    PIC_RUNNING_IMAGE = 0x0F,          // PIC_APPLICATION while the application runs
    PIC_BACKUP_COUNT = 0x10,           // three counters of two bytes, the high byte first: backups taken,
    PIC_BACKUP_FAILURE_COUNT = 0x12,   // backups that failed,
    PIC_BROWN_OUT_COUNT = 0x14,        // and brown-outs ridden out
    PIC_OVER_TEMPERATURE_COUNT = 0x18, // from here to PIC_AVERAGE_3_YEARS: the capacitor's temperature history
    PIC_PEAK_TEMPERATURE = 0x19,
    PIC_AVERAGE_DAY = 0x1A,
    PIC_AVERAGE_WEEK = 0x1B,
    PIC_AVERAGE_YEAR = 0x1C,
    PIC_AVERAGE_3_YEARS = 0x1D,
    PIC_CLEAR_ERRORS = 0x1E,     // a 1 written clears a bit
    PIC_BOOTLOADER_ENTRY = 0x1F, // the unlock byte, then the key, one byte a write
    PIC_ERASE_CONTROL = 0x21,    // of a PIC above PIC_ERASE_CONTROL_FROM: how the erase of the let-go image went
    PIC_FIRMWARE_MINOR = 0x24,
    PIC_PROGRAM_DATA = 0x3A, // one converted image record a write; reads PIC_RECORD_ACCEPTED after a good one
    PIC_PROGRAM_DONE = 0x3C, // PIC_PROGRAM_FINISH written ends the update; reads PIC_RECORD_ACCEPTED when taken
    PIC_REGISTER_COUNT = 64,
    PIC_HEALTH_REGISTERS = 0x28, // 0x00 to 0x27, read as one block
};

constexpr u8 PIC_APPLICATION = 'A';
constexpr u8 PIC_BOOTLOADER = 'S';
constexpr u8 PIC_BOOTLOADER_T = 'T'; // the bootloader of another build
constexpr u8 PIC_RECORD_ACCEPTED = 0xAA;
constexpr u8 PIC_RECORD_REFUSED = 0x55;
constexpr u8 PIC_PROGRAM_FINISH = 0xC4;
// The most bytes of a converted record: count, address, type, data, checksum.
constexpr u32 PIC_RECORD_MAX = 32;
// The bootloader-entry key: the characters of the build setting, then the version of the image being installed.
constexpr u32 PIC_KEY_SIZE = 9;

// The last firmware version without PIC_ERASE_CONTROL, and that register's bits.
constexpr u8 PIC_ERASE_CONTROL_FROM = 0x27;
enum : u8 {
    PIC_ERASE_COMPLETED = 0x02, // the flash is erased
    PIC_ERASE_RESTART = 0x04,   // a loss of power cut the erase short, and it runs again
};

// Bits of PIC_STATUS_1.
enum : u8 {
    PIC_STATE_MASK = 0x07,
    PIC_STATE_IDLE = 0x01,
    PIC_SET_BRN = 0x08, // written: the coming loss of power is meant
    PIC_BROWN_OUT = 0x08,
    PIC_NOT_CHARGED = 0x10,
    PIC_DUMP_WORTHY = 0x20,
    PIC_BACKUP_FAILED = 0x40,
    PIC_RESTORED = 0x80, // written back, it lets go of the saved image
};

// PIC_STATUS_2: a fault of the super-capacitor in bits 5-7, or a voltage outside its limits.
enum : u8 {
    PIC_CAPACITOR_FAULT_MASK = 0xE0,
    PIC_CAPACITOR_SHORT = 0x20,
    PIC_CAPACITOR_OPEN = 0x40,
    PIC_VOLTAGE_OUT_OF_SPEC_FIRST = 0x80,
    PIC_VOLTAGE_OUT_OF_SPEC_LAST = 0x9F,
};

// Bits of PIC_STATUS_3.
enum : u8 {
    PIC_ERASE_RUNNING = 0x01, // a 1 written clears it; set, the flash wants erasing
    PIC_CHARGE_ERROR_LATCHED = 0x04,
    PIC_CHARGING = 0x08,
    PIC_CHARGED = 0x10,
    PIC_DISCONNECTED = 0x20,
    PIC_CHARGE_ERROR = 0x40,
};

// The sensor's registers, one byte each.
enum sensor_register : u8 {
    SENSOR_INTERNAL = 0x00,
    SENSOR_EXTERNAL_1 = 0x01,
    SENSOR_STATUS = 0x02,
    SENSOR_CONFIGURATION = 0x03,
    SENSOR_CONFIGURATION_2 = 0x04,
    SENSOR_CONFIGURATION_WRITE = 0x09,
    SENSOR_ONE_SHOT = 0x0F,
    SENSOR_PRODUCT = 0xED,
    SENSOR_EXTERNAL_2 = 0xF8,
    SENSOR_MAKER = 0xFE,
};

constexpr u8 SENSOR_MAKER_ID = 0x5D;
constexpr u8 SENSOR_PRODUCT_ID = 0x3C;

// ---- Error injection of the memory controller, from the register base ----

// The next read of cache memory meets an injected error: the control register is written with ECC_INJECT_RESET, the
// mask with ECC_INJECT_ALL_BITS, and then the control register with the kind of error.
enum : u32 {
    MC_ECC_INJECT_CONTROL = 0x2320,
    MC_ECC_INJECT_MASK = 0x2330,
};

enum : u32 {
    ECC_INJECT_RESET = 0x80000000,
    ECC_INJECT_ALL_BITS = 0xFFFFFFFF,
    ECC_INJECT_UNCORRECTABLE = 0x000C0003,
    ECC_INJECT_CORRECTABLE = 0x00020003,
};

// What the console writes to GPIO_OUTPUTS to arm the backup of the memory at a power cut, and to disarm it.
enum : u32 {
    GPIO_OUTPUTS_DDR_ARMED = 0x36,
    GPIO_OUTPUTS_DDR_UNARMED = 0x16,
};

// ---- The NAND flash controller, in its window, and its two ONFI devices ----

enum flash_register : u32 {
    IFC_TRANSFER = 0x000,
    IFC_ADDRESS_LOW = 0x004,  // page operations: block << 23 | page << 16 | column; an erase: the row
    IFC_ADDRESS_HIGH = 0x008, // row bits 16-18 and the chip selection
    IFC_COMMAND = 0x00C,
    IFC_COUNT = 0x010,
    IFC_EXPECTED_EVENT = 0x014, // byte
    IFC_EVENTS = 0x01C,         // byte; a 1 written acknowledges
    IFC_ID_1 = 0x020,           // READ ID bytes 1-3 in bits 8-31
    IFC_ID_2 = 0x024,           // byte 4 in bits 0-7
    IFC_STATUS = 0x028,         // of the last READ STATUS
    IFC_START = 0x02C,
    IFC_DATA = 0x030,
    IFC_PAGE_SETUP = 0x034,
    IFC_PAGE_DIRECTION = 0x03C,
    IFC_CONTROL = 0x100,
    IFC_CONTROLLER_STATUS = 0x104,
    IFC_BACKUP_START = 0x110, // the cache memory range to save
    IFC_BACKUP_END = 0x114,
    IFC_BACKUP_STATUS_SECTOR = 0x118,
    IFC_SPARE_SECTORS = 0x140,  // eight, a word each
    IFC_SECTOR_REPORTS = 0x190, // four, a word each
    IFC_FLASH_STARTED = 0x1A0,
    IFC_TIMING = 0x120,
    IFC_RESET_SETTING = 0x124,
    IFC_TIMING_MODE = 0x12C,
    IFC_UNCORRECTABLE_ERRORS = 0x200, // the ASIC's error registers in this window
    IFC_CORRECTABLE_ERRORS = 0x220,
    IFC_CAM_REPLACEMENTS = 0x300, // 64 words of two 16-bit sectors each
    IFC_CAM_BAD_SECTORS = 0x400,  // paired with the word at IFC_CAM_REPLACEMENTS and the same index
    IFC_CAM_UNUSED = 0x500,       // to 0x5FC, all ones
};
constexpr u32 IFC_SPARE_SECTOR_COUNT = 8;
constexpr u32 IFC_SECTOR_REPORT_COUNT = 4;
constexpr u32 IFC_CAM_ENTRIES = 64;
static_assert(IFC_CAM_BAD_SECTORS - IFC_CAM_REPLACEMENTS == IFC_CAM_ENTRIES * sizeof(u32));

static_assert(FLASH_UNCORRECTABLE_STATUS == TARROCK_FLASH * TARROCK_WINDOW_SIZE + IFC_UNCORRECTABLE_ERRORS &&
              FLASH_CORRECTABLE_STATUS == TARROCK_FLASH * TARROCK_WINDOW_SIZE + IFC_CORRECTABLE_ERRORS);

enum : u32 {
    IFC_EVENT_WRITE_DATA = 1,
    IFC_EVENT_READ_DATA = 2,
    IFC_EVENT_DONE = 4,
    IFC_CONTROL_CLOCK = 0x7, // the flash clock selection
    IFC_CONTROL_CLOCK_ENABLE = 0x8,
    IFC_CONTROL_POWER_UP = 0x100, // set by the power-up sequence, cleared once the clock is chosen
    IFC_CONTROL_BACKUP_ENABLE = 0x80000000,
    IFC_READY = 0x08,       // in the controller status
    IFC_FLASH_READY = 0x10, // in the controller status
    IFC_SELECT_CE1 = 0x06000000,
    IFC_SELECT_CE2 = 0x46000000,
    IFC_CE2 = 0x40000000,
    IFC_CYCLES = 0x01000000,
    IFC_SYNCHRONOUS = 0x00080000, // in a command: the timing mode's synchronous flag
    IFC_TRANSFER_PAGE = 0x8200,
    IFC_TRANSFER_WORD = 0x1004,
    IFC_TRANSFER_BYTE = 0x1001,
    IFC_TRANSFER_128 = 0x1080,
    IFC_TRANSFER_256 = 0x1100,
    FLASH_BLOCKS = 4096,
    FLASH_PAGES = 128,
    FLASH_PAGE_BYTES = 4096,
    FLASH_BAD_BLOCK_MARK = 4096, // byte of page 0; 0 = a factory bad block
    FLASH_GOOD_STATUS = 0xE0,
};

// ---- The ASIC top level's flash backup registers ----

enum : u32 {
    TOP_FLASH_RESTORE_ACTIVE = 0x80, // in TOP_FLASH_BACKUP_STATUS
    TOP_OUTPUT_START_RESTORE = 0x84, // written to GPIO_OUTPUTS
};

// ---- The bad-block table, page 0 of its block; words little-endian ----

constexpr u32 BBT_ENTRIES = 448;

struct flash_bad_block_table {
    le<u32> bad_blocks[BBT_ENTRIES];   // bit 0 unused, bit 2 device, bits 4-15 block
    le<u32> replacements[BBT_ENTRIES]; // bit 0 unused, bits 5-15 bad sector, bits 21-31 spare sector
    u8 unused_1[256];
    u8 signature[4]; // "TRK0" in the primary copy, "TRK1" in the secondary
    le<u32> version; // 1
    le<u32> unused_2;
    u8 revision[4]; // 'R', 'E', 'V', 1
    u8 unused_3[112];
    le<u32> backup_status_block; // the even block of the status pair; all ones until the table is complete
    u8 unused_4[124];
};
static_assert(sizeof(flash_bad_block_table) == 4096 && offsetof(flash_bad_block_table, signature) == 3840 &&
              offsetof(flash_bad_block_table, backup_status_block) == 3968);

enum : u32 {
    BBT_UNUSED = 0x1,
    BBT_DEVICE_CE2 = 0x4,
    BBT_BLOCK_SHIFT = 4,
    BBT_BLOCK_MASK = 0xFFF,
    BBT_SECTOR_SHIFT = 5,
    BBT_SECTOR_MASK = 0x7FF,
    BBT_SPARE_SHIFT = 21,
};

// The controller's record of a backup, page 0 of a status location.
struct flash_backup_status {
    le<u32> dump[64];
    struct record {
        le<u32> bad_block; // see below; the first record's word is also the count of uncorrectable errors
        le<u32> unused[3];
    } records[8];
    u8 unused[3712];
};
static_assert(sizeof(flash_backup_status) == 4096 && offsetof(flash_backup_status, records) == 256);

enum : u32 {
    BACKUP_RECORD_VALID = 0x80000000,
    BACKUP_RECORD_NO_REPLACEMENT = 0x40000000,
    BACKUP_RECORD_CE2 = 0x20000000,
    BACKUP_RECORD_BLOCK_SHIFT = 16,
    BACKUP_RECORD_BLOCK_MASK = 0xFFF,
    BACKUP_RECORD_SECTOR_MASK = 0x7FF,
};
