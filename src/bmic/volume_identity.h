// What identifies a volume, and the configuration that it belongs to: the volume's 16-byte identifier (which the
// SCSI target shows as its NAA designator), its default label, the record of a configuration change, and whether a
// drive may be pulled without losing data.
//
// None takes a lock; the callers decide. None saves the configuration either: the caller does, after its change.
#pragma once

#include "platform/types.h"

// Stamps the change with the time, and with the signature unless that is 0; copies the signature to the cache module.
void ris_track_configuration_change(u32 signature);

// Makes a new identifier of 16 bytes, different from the ones before it, and counts it in the local NVRAM image.
void generate_page83_data(u8* identifier, u32 signature);

// The compression function of MD5 over one block of 64 bytes, run for `steps` of its 64 steps (more count as 64),
// with the chaining words added back. 0 steps leave the words as they are.
void md5_hash(u32& a, u32& b, u32& c, u32& d, const u8* block, u32 steps);

// The configuration's signature, the board's serial number and the timer, in text.
void generate_default_volume_label(u8 unit);

// Sets the drive's do_not_remove_flag when some unit would lose its data, or its redundancy, without it.
void update_do_not_remove_status(u8 drive);
