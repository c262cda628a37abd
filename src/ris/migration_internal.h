// What the files that follow moved drives, boxes and arrays share: the records of foreign configurations and the
// small questions that every step asks of the chosen image.
#pragma once

#include "ris/ris.h"
#include "wire/limits.h"

// A configuration found on drives whose image is not the chosen one.
struct foreign_configuration {
    ris_image* image;
    u8 unit_handled[MAX_UNITS];
    u8 drive_map[MAX_DRIVES]; // by the index in the foreign image: where that drive is now
    foreign_configuration* next;
};

// The foreign configurations met so far, from the first import to the cleanup.
extern foreign_configuration* new_array;

// ---- Small questions

bool present(u32 drive);
bool range_holds(u32 first, u32 count);

// Answers the question about another image than global_ris.
template <typename Question>
bool ask_of(ris_image* image, Question question)
{
    ris_image* rewritten = global_ris;
    global_ris = image;
    bool answer = question();
    global_ris = rewritten;
    return answer;
}

bool in_drive_list(const unit_config& layout, u8 drive);
u8 replacement_naming(const unit_config& layout, u8 drive);
bool replaces_a_member(u8 drive);
bool member_of_any_unit(u8 drive);
void release_spare_state(unit_config& layout, u8 drive);
bool fits_drive_type(u8 drive, u8 mix);

// ---- Boxes

u64 entry_address(const ris_box_entry& entry);
u8 find_recorded_box(u8 recorded);
