// The copies of the configuration that start-up finds on the drives, and the choice among them.
#pragma once

#include "wire/ris.h"

constexpr u8 CANDIDATE_SPARE_MOVED_HERE = 0x01;

// One for each drive. Functions take the whole array of MAX_DRIVES, unless they ask for a reference.
struct ris_candidate {
    bool valid;      // takes part in the choice; after it, holds the chosen configuration
    u8 drive_index;  // the index that the drive had when its copy was written
    u8 old_position; // the index that this bay had then, going by the moves of boxes
    u8 unit_flags[MAX_UNITS];
    ris_image* image; // null when the drive has no valid copy. Equal copies share one image
};

// Owns the candidates' images.
struct ris_image_list {
    u32 count;
    ris_image* images[MAX_DRIVES];
};

// Finds the drive's first valid copy, if it has one, and gives it to the candidate in memory form.
void read_ris(u8 drive, ris_candidate& candidate, ris_image_list& images);

// Whether the two are equal but for the drive index.
bool consistent(const ris_image* a, const ris_image* b);
// The image of all valid candidates, or null when they differ.
ris_image* all_consistent(const ris_candidate* candidates);
// The image of most valid candidates, or null when none is valid.
ris_image* vote(const ris_candidate* candidates);
bool unique_drive_ids(const ris_candidate* candidates);
