// Stand-in: a controller without the parity mapper, which maps no request.
#include "raid/parity.h"

u32 parity_mapper_requests;
u32 parity_degraded_read_optimization_hits;
