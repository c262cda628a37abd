// Expands firmware and component images that are stored with LZHUF: LZSS under an adaptive Huffman code.
//
// Whatever the input holds, nothing outside the two buffers is read or written.
#pragma once

#include "platform/types.h"

#include <span>

enum unpack_result : u32 {
    UNPACK_OK = 0,
    UNPACK_NO_HEADER,
    UNPACK_NO_ROOM,   // the output buffer is smaller than the image
    UNPACK_TRUNCATED, // the input ends before the image does
    UNPACK_BAD_CHECKSUM,
};

// The header may lie anywhere in the input. Without one the size is 0; a corrupt one can make it negative.
s64 UnpackedImageSize(std::span<const u8> input);

// Waits for its work area, so only a task may call it.
unpack_result Unpack(std::span<const u8> input, std::span<u8> output);
