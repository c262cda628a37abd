// The images that the controller keeps in its I2C EEPROMs. Reserved bytes are carried unchanged.
#pragma once

#include "wire/endian.h"

constexpr u32 NVRAM_SIZE_BOOTSTRAP = 2048;
constexpr u32 NVRAM_SIZE_HOST = 256;
constexpr u32 NVRAM_SIZE_CACHE = 256;
constexpr u32 NVRAM_SIZE_CACHE_USABLE = 128;
constexpr u32 NVRAM_SIZE_SPD = 80;
constexpr u32 NVRAM_SIZE_LOCAL = 8192; // two copies of the image
constexpr u32 NVRAM_SIZE_LOCAL_USABLE = 4096;

// local_nvram_image::nvram_flags
enum : u8 {
    NVRAM_FLAG_AWAITING_WELLNESS = 0x01, // cleared by a host wellness write
    NVRAM_FLAG_UNMASK_DRIVES = 0x04,     // the host sees unconfigured drives
    NVRAM_FLAG_DUMB_HBA = 0x08,          // the configuration metadata is ignored
    NVRAM_FLAG_LEAVE_DRIVES_ALONE = 0x80,

    // Either of the two hands drives to the host.
    NVRAM_FLAGS_DRIVES_EXPOSED = NVRAM_FLAG_UNMASK_DRIVES | NVRAM_FLAG_DUMB_HBA,
    // Both together keep the firmware from sending its own commands to the drives.
    NVRAM_FLAGS_PASSIVE_HBA = NVRAM_FLAG_DUMB_HBA | NVRAM_FLAG_LEAVE_DRIVES_ALONE,
};

// local_nvram_image::reset_flags
enum : u8 {
    NVRAM_RESET_REQUESTED = 0x01,
};

// One slot of the ring is always free: it is the write position.
constexpr u32 LOCKUP_RING_SLOTS = 16;

struct lockup_slot {
    le<u16> leds_or_address_high; // the LED state if start-up had not completed
    le<u16> code;                 // 0 marks a free slot
    le<u32> update_count;         // of the configuration metadata
    le<u16> firmware_revision;    // major * 100 + minor
    le<u16> address_low;
};
static_assert(sizeof(lockup_slot) == 12);

struct local_nvram_header {
    u8 zero;
    u8 checksum; // sums to 0 with `carried`
    u8 carried[4];
};

constexpr u32 NVRAM_UNITS_PER_TABLE = 32;
constexpr u32 SERVER_NAME_SIZE = 16;

struct local_nvram_image {
    local_nvram_header header;
    le<u32> config_signature;
    le<u32> low_unit_signatures[NVRAM_UNITS_PER_TABLE];
    lockup_slot lockup_ring[LOCKUP_RING_SLOTS];
    u8 reserved_330;
    u8 controller_parameter;
    u8 nvram_flags;
    u8 server_name[SERVER_NAME_SIZE];
    le<u16> id_counter;                            // mixed into every new unit identifier
    u8 previous_server_names[3][SERVER_NAME_SIZE]; // newest first
    u8 more_controller_parameters[16];
    u8 last_lockup_code; // 0 for none
    u8 pci_slot;
    u8 reserved_417[33];
    u8 phy_enable_mask; // restored after a controller reset on blade boards
    u8 reset_flags;
    u8 reserved_452[8];
    le<u32> high_unit_signatures[NVRAM_UNITS_PER_TABLE];
    u8 reserved_588[96];
    u8 primary_boot_unit_id[16];
    u8 secondary_boot_unit_id[16];
    u8 reserved_716[48];
    le<u32> lockup_registers[10];
    le<u32> lockup_call_stack[8];
    u8 reserved_836[388];
    le<u32> service_disable_mask;
    le<u32> more_nvram_flags;
    u8 reserved_1232[2863];
    u8 checksum; // everything behind the header sums to 0

    // For units 0 to 63.
    le<u32>& unit_signature(u32 unit)
    {
        le<u32>* table = unit < NVRAM_UNITS_PER_TABLE ? low_unit_signatures : high_unit_signatures;
        return table[unit % NVRAM_UNITS_PER_TABLE];
    }
};
static_assert(sizeof(local_nvram_image) == NVRAM_SIZE_LOCAL_USABLE);
static_assert(offsetof(local_nvram_image, lockup_ring) == 138 && offsetof(local_nvram_image, nvram_flags) == 332);
static_assert(offsetof(local_nvram_image, id_counter) == 349 && offsetof(local_nvram_image, last_lockup_code) == 415);
static_assert(offsetof(local_nvram_image, phy_enable_mask) == 450);
static_assert(offsetof(local_nvram_image, high_unit_signatures) == 460);
static_assert(offsetof(local_nvram_image, primary_boot_unit_id) == 684);
static_assert(offsetof(local_nvram_image, lockup_registers) == 764);
static_assert(offsetof(local_nvram_image, service_disable_mask) == 1224);

// cache_nvram_image::cache_nvram_flags
enum : u8 {
    CACHE_NVRAM_FLAG_DATA_LOST = 0x02,      // on the flash-backed module
    CACHE_NVRAM_FLAG_BATTERY_STATUS = 0x04, // the backup units ran flat
    CACHE_NVRAM_FLAG_BATTERIES_DISCONNECTED = 0x08,
    CACHE_NVRAM_FLAG_FLASH_MISSING = 0x10,

    // The host hears of these once.
    CACHE_NVRAM_FLAGS_REPORTED_ONCE =
        CACHE_NVRAM_FLAG_DATA_LOST | CACHE_NVRAM_FLAG_BATTERY_STATUS | CACHE_NVRAM_FLAG_BATTERIES_DISCONNECTED,
};

constexpr u32 CACHE_ECC_LOG_ENTRIES = 12;

// cache_nvram_image::ecc_error_counts
enum : u32 {
    CACHE_NVRAM_READ_ERRORS = 0,
    CACHE_NVRAM_WRITE_ERRORS = 1,
};

struct cache_nvram_image {
    le<u16> ecc_error_counts[2];
    le<u32> ecc_error_log[CACHE_ECC_LOG_ENTRIES][2];
    u8 cache_status_code; // why the cache is disabled
    u8 reserved_101[2];
    u8 cache_nvram_flags;
    le<u32> config_signature;
    u8 reserved_108[2];
    le<u16> counters_since_load[2];
    u8 retention_test_reboots;
    u8 reserved_115[12];
    u8 checksum;          // everything before `factory_data` sums to 0
    u8 factory_data[128]; // resource records; never written
};
static_assert(sizeof(cache_nvram_image) == NVRAM_SIZE_CACHE);
static_assert(offsetof(cache_nvram_image, cache_nvram_flags) == 103 && offsetof(cache_nvram_image, checksum) == 127);

struct host_nvram_image {
    u8 factory_data[NVRAM_SIZE_HOST]; // resource records
};

// The bootstrap NVRAM: the boot loader's area, then a chain of tables written at manufacture.

constexpr u32 BOOTSTRAP_LOADER_SIZE = 256;
constexpr u32 NVRAM_TABLE_WORD_SIZE = 4;

enum : u8 {
    NVRAM_TABLE_BOARD = 1,
    NVRAM_TABLE_MPI_MISC = 2,
    NVRAM_TABLE_CARRIER_AUTHENTICATION = 10,
};

struct nvram_table_header {
    u8 words; // the length, this header included; 0 ends the chain
    u8 id;
};

struct carrier_authentication_table {
    nvram_table_header header;
    u8 data[34];
};

constexpr u8 BOARD_TABLE_MARK = 0xA5;
constexpr u8 BOARD_TABLE_CHECKSUM_VALID = 0x01; // this table and those behind it carry checksums

struct board_table {
    nvram_table_header header;
    u8 reserved_2;
    u8 mark;
    u8 reserved_4;
    u8 flags;
    u8 reserved_6[2];
};

constexpr u8 MPI_TABLE_FIRST_VALID_FORMAT = 3;

// mpi_misc_table::misc_control
constexpr u8 MPI_MISC_CONSOLE_ACCESS = 0x04; // the console may reach the adapter's memory and registers

struct mpi_misc_table {
    nvram_table_header header;
    u8 reserved_2;
    u8 format_revision;
    u8 revision;
    u8 reserved_5[20];
    u8 misc_control;
    u8 reserved_26[2];
};

// With the tables where a valid device has them.
struct bootstrap_nvram_image {
    u8 loader_0[54];
    u8 loader_revision;
    u8 loader_55[201];
    u8 probe[8];
    carrier_authentication_table authentication;
    board_table board;
    mpi_misc_table mpi;
    u8 further_tables[1712];
};
static_assert(sizeof(bootstrap_nvram_image) == NVRAM_SIZE_BOOTSTRAP);
static_assert(offsetof(bootstrap_nvram_image, probe) == BOOTSTRAP_LOADER_SIZE);
static_assert(offsetof(bootstrap_nvram_image, board) == 300 && offsetof(bootstrap_nvram_image, mpi) == 308);
