// The start of the cache adapter's backed memory, as the firmware keeps it for the next start: the metadata area, then
// one status record per line of the write part. Whatever the backup power saved is read back in this layout, by the
// firmware and by anyone who looks at the memory. Little-endian, as the processor writes it.
#pragma once

#include "platform/types.h"

#include <cstddef>

// A line of the cache holds 32 consecutive blocks of a volume; its tag is the first block / 32.
constexpr u32 CACHE_LINE_BLOCKS = 32;

constexpr u32 CACHE_LAYOUT_VERSION = 2;
constexpr u32 CACHE_LAYOUT_VERSION_MAX = 100;
constexpr u32 CACHE_MARKER_OFF = 0x9999'9999; // in place of the board signature's first word: nothing to keep
constexpr u32 CACHE_SIGNATURE_SIZE = 40;
constexpr u32 EXPAND_PROGRESS_COPY_SIZE = 104;

struct cache_metadata_area {
    u32 batt_status_broke;                      // when the signatures were last written
    u32 config_signature;                       // of the configuration metadata the data belong to
    char board_signature[CACHE_SIGNATURE_SIZE]; // its first word is the backup marker
    u32 layout_version;
    u32 update_count; // of the configuration metadata
    u8 expand_progress[2][EXPAND_PROGRESS_COPY_SIZE];
};
static_assert(offsetof(cache_metadata_area, board_signature) == 0x008 &&
              offsetof(cache_metadata_area, layout_version) == 0x030 &&
              offsetof(cache_metadata_area, update_count) == 0x034 &&
              offsetof(cache_metadata_area, expand_progress) == 0x038 && sizeof(cache_metadata_area) == 0x108);

constexpr u32 CACHE_STATUS_AREA_OFFSET = 0x800;

// One per line index of the write part, at CACHE_STATUS_AREA_OFFSET + 12 x line. A dirty mask of 0: nothing to restore.
struct cache_status_record {
    u32 tag_low;
    u32 tag_high; // bits 24..31: the volume
    u32 dirty_mask;
};
static_assert(sizeof(cache_status_record) == 12);

constexpr u32 STATUS_VOLUME_SHIFT = 56;
constexpr u64 STATUS_TAG_MASK = (u64{1} << STATUS_VOLUME_SHIFT) - 1;

constexpr u64 status_record_word(u8 volume, u64 tag)
{
    return u64{volume} << STATUS_VOLUME_SHIFT | (tag & STATUS_TAG_MASK);
}

constexpr u64 status_record_word(const cache_status_record& record)
{
    return u64{record.tag_high} << 32 | record.tag_low;
}

constexpr u8 status_record_volume(const cache_status_record& record)
{
    return static_cast<u8>(status_record_word(record) >> STATUS_VOLUME_SHIFT);
}
