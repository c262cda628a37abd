// How many drives, units and boxes there can be, and the numbers that stand for "none" and "all".
#pragma once

#include "platform/types.h"

constexpr u8 MAX_DRIVES = 32; // device indexes: drives, and the expanders and enclosure processors among them
constexpr u8 NO_DRIVE = MAX_DRIVES;
constexpr u8 ALL_DRIVES = MAX_DRIVES;

constexpr u8 MAX_UNITS = 64;
constexpr u8 NO_UNIT = MAX_UNITS;
constexpr u8 ALL_UNITS = MAX_UNITS;
// Stored metadata that uses a higher unit number is not loaded, so no command may put one to use.
constexpr u8 MAX_CONFIGURABLE_UNITS = 8;

constexpr u8 MAX_BOXES = 16;
constexpr u8 ALL_BOXES = MAX_BOXES;
constexpr u8 NO_BOX = 255;

// Every drive keeps this many blocks at its end for the controller's own records.
constexpr u32 METADATA_BLOCKS = 0x10000;
