// Follows boxes, drives and arrays that were moved while the controller was off.
//
// The load calls these in this order. Unless it says otherwise, a result tells whether the image is to be saved.
#pragma once

#include "ris/candidate.h"

// The image as it was before the first move; null until then.
extern ris_image* global_ris_copy;

void HandleMissingBox(ris_candidate* candidates);
void GetDriveMoveMapFromBoxMvmnt(ris_candidate* candidates);
bool MoveDrive(u8 from, u8 to, ris_candidate* candidates);
bool MoveArray(u8 drive, ris_candidate& candidate);
bool MoveSpares(ris_candidate* candidates, bool changed);
// True when the outcome is inconsistent, and the configuration has been dropped.
bool MoveCleanup();
bool UpdateBoxMove();
