/*
 * Builds the pages a drive reports from the state of a Disk at the time of the call. The two SMART
 * pages start from the same attribute_list, so an attribute has the same position in both and a
 * value can be matched with its threshold. The identify and SMART pages pass through with_checksum
 * as their last step, since any later change would spoil the sum.
 */
#include "sim/devices/ata_pages.h"

#include <bit>

namespace sim {
namespace {

constexpr u16 FIXED_DEVICE = 0x0040;
constexpr u16 DMA_AND_LBA = 0x0300;
constexpr u16 TRANSFER_MODE_WORDS_VALID = 0x0006;
constexpr u16 ALL_THREE_LINK_SPEEDS = 0x000E;
constexpr u16 ATA_5_TO_8 = 0x01E0;
constexpr u16 ULTRA_DMA_6_SELECTED = 0x407F;
constexpr u16 SET4_IS_VALID = 0x8000; // in the enabled word of the second set
constexpr u8 CHECKSUM_IS_VALID = 0xA5;
constexpr u64 MOST_28_BIT_BLOCKS = 0x0FFFFFFF;
constexpr u16 DISK_RPM = 7200;
constexpr u16 LOGICAL_SIZE_GIVEN = 0x1000;           // in word 106: words 117-118 hold it
constexpr u16 SEVERAL_LOGICAL_PER_PHYSICAL = 0x2000; // in word 106

constexpr u8 ATTRIBUTE_REALLOCATED = 0x05;
constexpr u8 ATTRIBUTE_AS_NEW = 100;
constexpr u8 ATTRIBUTE_THRESHOLD = 10;
constexpr s8 TEMPERATURE_LIMIT = 60;

template <size_t N>
void set_text(char (&field)[N], std::string text)
{
    // Pads a short text with spaces and cuts a long one to the field's size.
    text.resize(N, ' ');
    copy_ata_text(field, text.data(), N);
}

ata_smart_page attribute_list(const Disk& disk)
{
    ata_smart_page page{.revision = 0x10};
    page.attributes[0].id = ATTRIBUTE_REALLOCATED;
    page.attributes[1].id = SMART_ATTRIBUTE_TEMPERATURE;
    // An id of 0 marks an unused entry, to which the callers give neither value nor threshold.
    page.attributes[2].id = disk.is_solid_state() ? SMART_ATTRIBUTE_WEAR : 0;
    return page;
}

} // namespace

u64 logical_blocks(const Disk& disk)
{
    // With 512-byte medium blocks and 4096-byte logical ones, 8000 blocks become 1000. The logical
    // block must not be smaller than BLOCK_SIZE, or the divisor would be 0.
    return disk.blocks() / (disk.identity().logical_block / BLOCK_SIZE);
}

ata_identify_data identify_data(const Disk& disk)
{
    constexpr u16 SET2 = IDENTIFY_SET2_MICROCODE | IDENTIFY_SET2_48_BIT | IDENTIFY_SET2_FLUSH_EXT;
    ata_identify_data data{};
    data.configuration = FIXED_DEVICE;
    const DiskIdentity& identity = disk.identity();
    set_text(data.serial_number, disk.serial_number());
    set_text(data.firmware_revision, identity.firmware.empty() ? "SM01" : identity.firmware);
    set_text(data.model, !identity.model.empty() ? identity.model
                         : disk.is_solid_state() ? "STAND-IN SSD"
                                                 : "STAND-IN DISK");
    data.capabilities = DMA_AND_LBA;
    data.valid_fields = TRANSFER_MODE_WORDS_VALID;
    const u64 blocks = logical_blocks(disk);
    // A larger disk reports the limit here and its full size in blocks_48_bit.
    data.blocks_28_bit = static_cast<u32>(std::min(blocks, MOST_28_BIT_BLOCKS));
    const u32 depth = identity.queue_depth;
    // Stored as one less than the depth, so 32 gives 31. Depths 0 and 1 both give 0, and the NCQ
    // bit tells them apart.
    data.queue_depth = depth == 0 ? 0 : depth - 1;
    data.sata_capabilities = (depth == 0 ? 0 : IDENTIFY_SATA_NCQ) | ALL_THREE_LINK_SPEEDS;
    data.major_version = ATA_5_TO_8;
    data.set1_supported = IDENTIFY_SET1_SMART | IDENTIFY_SET1_WRITE_CACHE;
    data.set1_enabled = IDENTIFY_SET1_SMART | (disk.write_cache_enabled() ? IDENTIFY_SET1_WRITE_CACHE : 0);
    data.set2_supported = SET2 | IDENTIFY_WORD_IS_VALID;
    data.set2_enabled = SET2 | SET4_IS_VALID;
    data.set3_supported = data.set3_enabled = IDENTIFY_SET3_LOGGING | IDENTIFY_WORD_IS_VALID;
    data.set4_supported = data.set4_enabled = IDENTIFY_SET4_WRITE_UNCORRECTABLE | IDENTIFY_WORD_IS_VALID;
    data.ultra_dma_modes = ULTRA_DMA_6_SELECTED;
    data.blocks_48_bit = blocks;
    data.sector_sizes = IDENTIFY_WORD_IS_VALID;
    if (identity.logical_block != BLOCK_SIZE) {
        data.sector_sizes |= LOGICAL_SIZE_GIVEN;
        // Counted in 16-bit words, so a block of 4096 bytes gives 2048.
        data.words_per_block = identity.logical_block / 2;
    }
    // The field holds a power of two: eight logical blocks in a physical one are stored as 3. The
    // ratio must therefore be a power of two itself.
    if (const u32 per_physical = identity.physical_block / identity.logical_block; per_physical > 1)
        data.sector_sizes |= SEVERAL_LOGICAL_PER_PHYSICAL | static_cast<u16>(std::countr_zero(per_physical));
    // A speed given in the identity wins, even for a solid-state disk.
    data.rotation_rate = identity.rpm ? *identity.rpm : disk.is_solid_state() ? u16{IDENTIFY_SOLID_STATE} : DISK_RPM;
    data.signature = CHECKSUM_IS_VALID;
    return with_checksum(data);
}

ata_smart_page smart_values(const Disk& disk)
{
    ata_smart_page page = attribute_list(disk);
    for (auto& attribute : page.attributes)
        attribute.value = attribute.worst = attribute.id ? ATTRIBUTE_AS_NEW : 0;
    if (disk.predicts_failure)
        page.attributes[0].value = page.attributes[0].worst = 1;
    page.attributes[1].raw[0] = disk.temperature;
    return with_checksum(page);
}

ata_smart_page smart_thresholds(const Disk& disk)
{
    ata_smart_page page = attribute_list(disk);
    for (auto& attribute : page.attributes)
        attribute.threshold = attribute.id ? ATTRIBUTE_THRESHOLD : 0;
    return with_checksum(page);
}

ata_sct_status sct_status(const Disk& disk)
{
    // The disk keeps only its present temperature here, so each lowest and highest value equals
    // it.
    const s8 now = disk.temperature;
    return {.format = 3,
            .temperature = now,
            .lowest_since_power_up = now,
            .highest_since_power_up = now,
            .lowest_ever = now,
            .highest_ever = now,
            .limit = TEMPERATURE_LIMIT};
}

} // namespace sim
