// What identifies a volume, and the configuration that it belongs to.
#pragma once

#include "platform/types.h"

// Stamps the change with the time, and with the signature unless that is 0.
void ris_track_configuration_change(u32 signature);

// Makes a new identifier of 16 bytes.
void generate_page83_data(u8* identifier, u32 signature);

// Writes the label that a new unit has until the host gives it one.
void generate_default_volume_label(u8 unit);
