// Prints of drive errors, and the hooks through which a build with name tables would spell out their codes.
#pragma once

#include "platform/types.h"

struct physical_request;

void printScsiKCQ(u8 key, u8 code, u8 qualifier);
// Leaves the line open.
void printPhysReqFailure(const physical_request& request, u32 drive);

// This firmware carries no name tables: each answers an empty text.
const char* decodeIopScsiStatus(u32 status);
const char* decodeIopError(u32 error);
const char* decodeScsiSenseKey(u32 key);
const char* decodeScsiSenseCode(u32 code, u32 qualifier);
const char* decodeScsiOpcode(u32 opcode);
const char* decodeDriveFailureReason(u32 reason);
const char* decodePalEventType(u32 type);

// These print nothing.
void printDecodedDriveModel(u32 drive);
void printTimestamp();
