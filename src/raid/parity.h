// Parity generation, check and regeneration.
#pragma once

#include "platform/types.h"

struct physical_request;

// Requests that the parity mapper has mapped, and of them the degraded reads served by reading a whole row.
extern u32 parity_mapper_requests;
extern u32 parity_degraded_read_optimization_hits;

// The continuation of a zero check: fails the request unless its buffer was all zeros, and completes it.
void complete_zero_check(physical_request& request);

// In the ERROR task: computes anew the parity that a write has to put down, and leaves the outcome in its status.
void regen_parity_strip(physical_request& request);
