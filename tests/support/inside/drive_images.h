// Drives that keep their data, for tests from inside: each is a raw image in memory that the scripted adapter's reads
// and writes reach. Blocks can be made unreadable; a write cures them.
#pragma once

#include "resource/physical_request.h"

#include <set>
#include <utility>
#include <vector>

namespace test::images {

constexpr u32 BLOCK = 512;

// `drives` images of `blocks` blocks, each byte set by its drive, block and place, so that any misplaced write shows.
void reset(u32 drives, u64 blocks);
u8* block_at(u32 drive, u64 block);
u64 blocks_per_drive();
// The bytes a block held before anything was written.
void initial_block(u32 drive, u64 block, u8* out);

// Reads that touch the block fail with a medium error until the block is written.
void spoil(u32 drive, u64 block);

// Carries out a READ or WRITE that the adapter was sent; any other command just succeeds. Sets the outcome.
void answer(physical_request& request);

// Blocks written so far, by drive.
extern std::set<std::pair<u32, u64>> written;

} // namespace test::images
