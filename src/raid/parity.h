// Parity generation, check and regeneration.
#pragma once

struct physical_request;

// The continuation of a zero check: fails the request unless its buffer was all zeros, and completes it.
void complete_zero_check(physical_request& request);

// In the ERROR task: computes anew the parity that a write has to put down, and leaves the outcome in its status.
void regen_parity_strip(physical_request& request);
