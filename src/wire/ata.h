// The ATA command set and the Serial ATA frames that carry it.
#pragma once

#include "wire/endian.h"

constexpr u32 ATA_SECTOR_SIZE = 512;
constexpr u32 ATA_QUEUE_DEPTH = 32;

enum ata_command : u8 {
    ATA_READ_DMA_EXT = 0x25,
    ATA_READ_LOG_EXT = 0x2F,
    ATA_WRITE_DMA_EXT = 0x35,
    ATA_READ_VERIFY_SECTORS_EXT = 0x42,
    ATA_WRITE_UNCORRECTABLE_EXT = 0x45,
    ATA_READ_FPDMA_QUEUED = 0x60,
    ATA_WRITE_FPDMA_QUEUED = 0x61,
    ATA_DOWNLOAD_MICROCODE = 0x92,
    ATA_DOWNLOAD_MICROCODE_DMA = 0x93,
    ATA_PACKET = 0xA0,
    ATA_PACKET_IDENTIFY = 0xA1,
    ATA_SMART = 0xB0,
    ATA_CHECK_POWER_MODE = 0xE5,
    ATA_FLUSH_EXT = 0xEA,
    ATA_IDENTIFY = 0xEC,
    ATA_SET_FEATURES = 0xEF,
};

// In the features field, by command.
enum : u8 {
    ATA_FEATURE_ENABLE_WRITE_CACHE = 0x02,
    ATA_FEATURE_DISABLE_WRITE_CACHE = 0x82,
    ATA_SMART_READ_DATA = 0xD0,
    ATA_SMART_READ_THRESHOLDS = 0xD1,
    ATA_SMART_READ_LOG = 0xD5,
    ATA_SMART_RETURN_STATUS = 0xDA,
    ATA_UNCORRECTABLE_PSEUDO = 0x55,
    ATA_UNCORRECTABLE_FLAGGED = 0xAA,
    ATA_MICROCODE_WITH_OFFSETS = 0x03,
    ATA_MICROCODE_WHOLE = 0x07,
    ATA_PACKET_DMA = 0x01,
};

// In bits 8-23 of the block address.
enum : u16 {
    ATA_SMART_KEY = 0xC24F, // also: no threshold exceeded
    ATA_SMART_THRESHOLD_EXCEEDED = 0x2CF4,
    ATA_ATAPI_SIGNATURE = 0xEB14,
};

enum ata_log : u8 {
    ATA_LOG_NCQ_ERROR = 0x10,
    ATA_LOG_SSD_WEAR = 0xB6,
    ATA_LOG_SCT_STATUS = 0xE0,
};

enum : u8 {
    ATA_STATUS_ERROR = 0x01,
    ATA_STATUS_DATA_REQUEST = 0x08,
    ATA_STATUS_DEVICE_FAULT = 0x20,
    ATA_STATUS_READY = 0x50,
    ATA_STATUS_BUSY = 0x80,
};

enum : u8 {
    ATA_ERROR_NO_MEDIUM = 0x02,
    ATA_ERROR_ABORTED = 0x04,
    ATA_ERROR_CHANGE_REQUESTED = 0x08,
    ATA_ERROR_ID_NOT_FOUND = 0x10,
    ATA_ERROR_MEDIUM_CHANGED = 0x20,
    ATA_ERROR_UNCORRECTABLE = 0x40,
    ATA_ERROR_INTERFACE_CRC = 0x80,
};

constexpr u8 ATA_DEVICE_LBA = 0x40;
constexpr u8 ATA_DEVICE_FORCE_UNIT_ACCESS = 0x80; // of a queued write

enum fis_type : u8 {
    FIS_HOST_TO_DEVICE = 0x27,
    FIS_DEVICE_TO_HOST = 0x34,
    FIS_SET_DEVICE_BITS = 0xA1,
};

constexpr u8 FIS_IS_COMMAND = 0x80;
constexpr u8 FIS_INTERRUPT = 0x40;
constexpr u32 NCQ_TAG_SHIFT = 3; // in the count field

// A 48-bit block address, with the device register in its middle.
struct ata_address {
    le<u32, 3> low;
    u8 device;
    le<u32, 3> high;

    static constexpr ata_address of(u64 block, u8 device_bits)
    {
        return {static_cast<u32>(block), device_bits, static_cast<u32>(block >> 24)};
    }
    constexpr u64 block() const { return u64{high} << 24 | low; }
    constexpr u16 signature() const { return static_cast<u16>(low >> 8); }
};

struct ata_command_fis {
    u8 type;
    u8 flags;
    u8 command;
    u8 features;
    ata_address address;
    u8 features_high;
    le<u16> count;
    u8 reserved[6];
};
static_assert(sizeof(ata_command_fis) == 20 && offsetof(ata_command_fis, count) == 12);

struct ata_result_fis {
    u8 type;
    u8 flags;
    u8 status;
    u8 error;
    ata_address address;
    u8 reserved;
    le<u16> count;
    u8 reserved_2[6];
};
static_assert(sizeof(ata_result_fis) == 20);

struct ata_device_bits_fis {
    u8 type;
    u8 flags;
    u8 status;
    u8 error;
    le<u32> finished_tags;
};

enum : u8 {
    NCQ_LOG_TAG_MASK = 0x1F,
    NCQ_LOG_NOT_QUEUED = 0x80,
};

struct ncq_error_log {
    u8 tag;
    u8 reserved;
    u8 status;
    u8 error;
    ata_address address;
    u8 reserved_2[500];
    u8 checksum;
};
static_assert(sizeof(ncq_error_log) == ATA_SECTOR_SIZE);

// Bits of the IDENTIFY DEVICE words.
enum : u16 {
    IDENTIFY_QUEUE_DEPTH_MASK = 0x001F,
    IDENTIFY_SATA_NCQ = 0x0100,
    IDENTIFY_SET1_SMART = 0x0001,
    IDENTIFY_SET1_WRITE_CACHE = 0x0020,
    IDENTIFY_SET2_MICROCODE = 0x0001,
    IDENTIFY_SET2_48_BIT = 0x0400,
    IDENTIFY_SET2_FLUSH_EXT = 0x2000,
    IDENTIFY_SET3_LOGGING = 0x0020,
    IDENTIFY_SET4_WRITE_UNCORRECTABLE = 0x0004,
    IDENTIFY_WORD_IS_VALID = 0x4000,
    IDENTIFY_SECTOR_EXPONENT_MASK = 0x000F,
    IDENTIFY_ALIGNMENT_MASK = 0x3FFF,
    IDENTIFY_SOLID_STATE = 1,
};

// The texts have the two characters of each word swapped.
struct ata_identify_data {
    le<u16> configuration;
    le<u16> words_1_9[9];
    char serial_number[20];
    le<u16> words_20_22[3];
    char firmware_revision[8];
    char model[40];
    le<u16> words_47_48[2];
    le<u16> capabilities;
    le<u16> words_50_52[3];
    le<u16> valid_fields;
    le<u16> words_54_59[6];
    le<u32> blocks_28_bit;
    le<u16> words_62_74[13];
    le<u16> queue_depth; // less one
    le<u16> sata_capabilities;
    le<u16> words_77_79[3];
    le<u16> major_version;
    le<u16> minor_version;
    le<u16> set1_supported;
    le<u16> set2_supported;
    le<u16> set3_supported;
    le<u16> set1_enabled;
    le<u16> set2_enabled;
    le<u16> set3_enabled;
    le<u16> ultra_dma_modes;
    le<u16> words_89_99[11];
    le<u64> blocks_48_bit;
    le<u16> words_104_105[2];
    le<u16> sector_sizes;
    le<u16> words_107_116[10];
    le<u32> words_per_block;
    le<u16> set4_supported;
    le<u16> set4_enabled;
    le<u16> words_121_208[88];
    le<u16> alignment;
    le<u16> words_210_216[7];
    le<u16> rotation_rate;
    le<u16> words_218_254[37];
    u8 signature;
    u8 checksum;
};
static_assert(sizeof(ata_identify_data) == ATA_SECTOR_SIZE && offsetof(ata_identify_data, queue_depth) == 75 * 2);
static_assert(offsetof(ata_identify_data, blocks_48_bit) == 100 * 2 &&
              offsetof(ata_identify_data, rotation_rate) == 217 * 2);

// Copies a text into or out of IDENTIFY data.
constexpr void copy_ata_text(char* to, const char* from, size_t length)
{
    for (size_t i = 0; i < length; i++)
        to[i] = from[i ^ 1];
}

constexpr u8 SMART_ATTRIBUTE_WEAR = 0xAD;
constexpr u8 SMART_ATTRIBUTE_TEMPERATURE = 0xC2;

// The answer to SMART READ DATA and to SMART READ THRESHOLDS.
struct ata_smart_page {
    le<u16> revision;
    struct {
        u8 id;
        u8 threshold; // in the data page, the low byte of the flags
        u8 flags_high;
        u8 value;
        u8 worst;
        u8 raw[7];
    } attributes[30];
    u8 reserved[149];
    u8 checksum;
};
static_assert(sizeof(ata_smart_page) == ATA_SECTOR_SIZE);

// Degrees Celsius.
struct ata_sct_status {
    le<u16> format;
    u8 reserved[198];
    s8 temperature;
    s8 lowest_since_power_up;
    s8 highest_since_power_up;
    s8 lowest_ever;
    s8 highest_ever;
    s8 limit;
    u8 reserved_2[306];
};
static_assert(sizeof(ata_sct_status) == ATA_SECTOR_SIZE);
