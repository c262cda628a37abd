// Reads each drive's copy of the configuration, and compares the copies.
#include "ris/candidate.h"

#include "hw/nvram.h"
#include "pal/manager.h"
#include "platform/string.h"
#include "resource/logical_request.h"
#include "resource/memory_pools.h"
#include "ris/disk_format.h"
#include "ris/metadata.h"
#include "ris/ris.h"
#include "ris/validate.h"

namespace {

constexpr u32 LEGACY_SECTORS_READ = 84;
constexpr u32 ONE_COPY = 1;

// The buffer holds RIS_SIZE bytes. A copy that is all zeros fails at its signature.
bool read_first_valid_copy(u8 drive, u8* buffer, ris_image& image)
{
    for (u32 sector : ris_starting_sector) {
        bool is_legacy = sector == RIS_LEGACY_SECTOR;
        if (is_legacy && pal_device(drive).DevType == DEV_SAS)
            continue;

        u32 length = is_legacy ? LEGACY_SECTORS_READ * SECTOR_SIZE : RIS_SIZE;
        if (!request_succeeded(
                metadata_read(drive, sector, length, buffer, ris_request, &get_thread_logical(), ONE_COPY)))
            continue;

        // Whatever an earlier read left in the rest of the buffer is no part of this copy.
        vmk_Memset(buffer + length, 0, RIS_SIZE - length);
        vmk_Memcpy(&image, buffer, RIS_SIZE);
        if (ris_verdict verdict = ris_valid(image, drive); verdict != RIS_NOT_VALID)
            return verdict == RIS_VALID;
    }
    return false;
}

// Takes the image over, and returns the list's image with the same contents.
ris_image* share_image(ris_image* image, ris_image_list& list)
{
    for (ris_image* listed : std::span(list.images, list.count)) {
        if (consistent(listed, image)) {
            free_ris_memory(image);
            return listed;
        }
    }
    list.images[list.count++] = image;
    return image;
}

} // namespace

void read_ris(u8 drive, ris_candidate& candidate, ris_image_list& images)
{
    candidate.image = nullptr;
    candidate.valid = false;
    if (nvram_dumb_hba_mode())
        return;

    xrram_desc* descriptor = nullptr;
    u8* buffer = XRRAM_Alloc(RIS_SECTORS, &descriptor, 1);
    ris_image* image = get_ris_memory();
    bool found = read_first_valid_copy(drive, buffer, *image);
    XRRAM_Free(descriptor);
    if (!found) {
        free_ris_memory(image);
        return;
    }

    candidate.drive_index = image->header.drive_index;
    fix_upper_spare_map_in_ris(*image);
    candidate.image = share_image(image, images);
}

bool consistent(const ris_image* a, const ris_image* b)
{
    constexpr u32 FIRST = offsetof(ris_header, crc);
    return a == b || vmk_Memcmp(reinterpret_cast<const u8*>(a) + FIRST, reinterpret_cast<const u8*>(b) + FIRST,
                                RIS_SIZE - FIRST) == 0;
}

ris_image* all_consistent(const ris_candidate* candidates)
{
    ris_image* common = nullptr;
    for (const ris_candidate& candidate : std::span(candidates, MAX_DRIVES)) {
        if (!candidate.valid)
            continue;
        if (common == nullptr)
            common = candidate.image;
        else if (!consistent(common, candidate.image))
            return nullptr;
    }
    return common;
}

ris_image* vote(const ris_candidate* candidates)
{
    ris_image* winner = nullptr;
    u32 most_votes = 0;
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        if (!candidates[drive].valid)
            continue;
        u32 votes = 0;
        for (u32 other = drive; other < MAX_DRIVES; other++)
            votes += candidates[other].valid && consistent(candidates[drive].image, candidates[other].image);
        if (votes > most_votes) {
            most_votes = votes;
            winner = candidates[drive].image;
        }
    }
    return winner;
}

bool unique_drive_ids(const ris_candidate* candidates)
{
    u32 seen = 0;
    for (const ris_candidate& candidate : std::span(candidates, MAX_DRIVES)) {
        if (!candidate.valid)
            continue;
        if (has_bit(seen, candidate.drive_index))
            return false;
        seen |= bit(candidate.drive_index);
    }
    return true;
}
