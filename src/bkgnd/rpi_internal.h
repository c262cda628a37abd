// What the files of rapid parity initialisation share: the drives' records and their commands in flight, the kinds of
// command and the completion of a unit.
#pragma once

#include "bkgnd/rpi.h"
#include "wire/endian.h"
#include "wire/limits.h"

#include <cstddef>

struct logical_request;
struct physical_request;
struct unit_config;

constexpr u8 FULL_QUEUE_DEPTH = 4;
constexpr u32 ZERO_WRITE_BLOCKS = 2048;
// Every restart point lies a multiple of this many blocks into the data area (or at its end): points are rounded down
// to it when they are stored.
constexpr u32 RESTART_ALIGNMENT = ZERO_WRITE_BLOCKS;

constexpr u64 NO_BLOCK = ~u64{0};

enum class zeroing : u8 {
    unmap,
    write_same,
    zero_write,
};

struct unmap_parameters {
    be<u16> data_length;       // of what follows this field
    be<u16> descriptor_length; // of the block descriptors
    u8 reserved[4];
    be<u64> block; // the one block descriptor
    be<u32> count;
    u8 reserved_2[4];
};
static_assert(sizeof(unmap_parameters) == 24 && offsetof(unmap_parameters, block) == 8);

extern u32 RPI_unit_cmplt_later[MAX_UNITS];

// ---- State beside the records

rpi_drive_info& rpi_record(u32 drive);
bool assigned(const rpi_drive_info& info);    // to a unit
bool is_complete(const rpi_drive_info& info); // every command of its range has been sent and has come back
u64 pdd_total(u32 drive);                     // the drive's requests queued and outstanding
// The members and the spares that stand in for them, as a map of drives.
u32 serving_drives(const unit_config& layout);
bool has_record_of(u32 unit, const unit_config& layout);

// ---- Commands in flight, by their first block

void note_in_flight(u32 drive, u64 block);
void forget_in_flight(u32 drive, u64 block);
u64 lowest_in_flight(u32 drive); // NO_BLOCK when none is

// ---- Records

bool claim_completion(u32 unit);
void RPI_complete_unit(u32 unit);

// ---- Building the commands

void build_next_command(physical_request& request, logical_request& logical, u32 drive, zeroing kind,
                        unmap_parameters* list);
unmap_parameters* list_of(const physical_request& request);
void release_request(physical_request& request);
bool may_issue(u32 drive, u32 unit);
