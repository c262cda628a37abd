// Cuts a physical request's own scatter-gather list out of its logical request's.
//
// Data that the host does not want (the bit bucket) is steered into one firmware buffer. Up to 64 elements need no
// memory; a longer list waits for it, so only tasks may build one. No lock is needed.
#pragma once

#include "platform/types.h"

struct logical_request;
struct physical_request;
struct sg_element;

// For build_sg, where the request's data is one run of the host list.
constexpr u32 SG_NO_FIRST_STRIP = 0xFFFFFFFF;
constexpr u16 SG_NO_STRIP = 0xFFFF;

extern void* bit_bucket;
extern bool bit_bucket_writes_detected;
extern bool bit_bucket_writes_reported;

void sg_init();

// Covers the request's `bytes_to_transfer`, from its `sg_offset`. With a gap the data lies in strips: `first_strip`
// sectors, then `strip` sectors at a time, with `gap` bytes of other drives' data between them.
void build_sg(physical_request& request, u32 first_strip, u16 strip, u32 gap);

struct sg_cursor {
    const sg_element* element;
    u32 offset;
    u32 elements_left;
};

// Gives the request the next `length` bytes of another list as its own, and moves the cursor past them. True when it
// took an array from memory pool 0, which the caller frees. Where there is none to be had, the list ends at 64
// elements and the cursor says how far it came.
bool sg_copy_subset(logical_request& request, sg_cursor& cursor, u32 length);

// Whether a sector of the request's data straddles two elements.
bool any_sg_element_misaligned(const logical_request& request);

void check_for_bit_bucket_writes();
