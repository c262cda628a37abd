// What the rest of the firmware asks of the write-back cache.
#pragma once

#include "platform/types.h"

struct logical_request;

constexpr u32 CACHE_LINE_BLOCKS = 32;

// Whether a host request is parked until flushes have made room for it.
bool cache_retry_waits_for_flush();
// Promotes a flush when somebody waits for one of its lines.
void check_flush_prioritization_needed(logical_request& flush);
bool is_read_cache_addr(bus_address address);
