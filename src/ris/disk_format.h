// The image's form on a drive, and the way there and back.
//
// There most integers are big-endian, and each layout interleaves its drive states with its replacement map, as it did
// when both tables had 128 entries. Both conversions are their own inverses.
#pragma once

#include "wire/ris.h"

void swap_ris_byte_order(ris_image& image);
// Works in either byte order.
void rearrange_sas_2_ris(ris_image& image);

// Of an image in its on-disk form. The length covers at least the header.
u32 ris_crc(const ris_image& image, u32 length);
u16 get_ris_version(const ris_image& image);

// Turns an image in memory form into the bytes that a drive gets, but for the drive index.
void encode_ris(ris_image& image);

// Gives the upper 128 drive slots their first values in an image from firmware that did not keep them.
void fix_upper_spare_map_in_ris(ris_image& image);

// Whether the image's own expansion queue holds the unit.
bool queued_for_expansion(const ris_image& image, u32 unit);

// The sum of the buffer's big-endian 16-bit words.
u16 checksum(const void* buffer, u32 length);
