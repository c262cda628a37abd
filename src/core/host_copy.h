// Copies between a controller buffer and a range of a logical request's scatter-gather list.
//
// A copy ends where the list ends, and passes over the bit bucket. A host command's buffers are always copied by the
// processor, before the call returns.
#pragma once

#include "platform/types.h"

struct hal_status;
struct logical_request;

enum host_copy_flags : u32 {
    COPY_FROM_HOST = 0x00,
    COPY_TO_HOST = 0x01,
    COPY_BY_BRIDGE = 0x02,
    COPY_ASYNC = 0x04, // each move is counted in the transfer record; the call does not wait
    COPY_XOR = 0x20,   // into the destination
};

// Returns the ORed status words of the moves that it waited for: 0 when all went well.
u32 MEM_SGHostCopy(logical_request& request, u64 controller_address, u32 length, u32 offset, u32 flags,
                   hal_status* transfer);

// Copies host data into the controller buffer `copy` and, from that copy, into `second`: as a copy, or with
// `xor_second` XORed into it. The two agree with each other however the host changes its pages meanwhile. The
// processor folds each piece in as soon as it has arrived, except for a flush from the adapter's memory, whose pieces
// the engine moves to both at once; the call returns when all is done, with the status words of the moves.
u32 copy_from_host_into_two(logical_request& request, u8* copy, u8* second, u32 length, u32 offset, bool xor_second);

// Moves host data to two buffers at once; with `xor_second` it is XORed into the second.
u32 MEM_SGHostMulticast(logical_request& request, u64 first, u64 second, u32 length, u32 offset, bool xor_both,
                        bool xor_second, hal_status* transfer, u32 flags);

// The bytes that the request's host scatter-gather list describes.
u32 host_data_length(const logical_request& request);

// What command handlers need: a whole buffer, from the start of the list, waited for.
u32 copy_to_host(logical_request& request, const void* data, u32 length);
u32 copy_from_host(logical_request& request, void* data, u32 length);
