// The firmware's variables and records that a console user can name.
#pragma once

#include "platform/types.h"

#include <span>

struct named_variable {
    const char* name;
    void* address;
    u32 width; // bytes
};

struct named_record {
    const char* name;
    void* address;
    u32 size;          // of the record, or of one element of an array
    bool is_reference; // the address is that of a pointer to the record
};

std::span<const named_variable> global_variables();
std::span<const named_record> global_pointers();

// The last result of the calc command, and two words for the user to keep values in.
extern u64 cli_calc_result;
extern u64 cli_scratch_variable_0;
extern u64 cli_scratch_variable_1;
