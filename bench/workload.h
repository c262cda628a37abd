// Many commands at once through the mid-layer to one volume, each begun again from the completion of the one before.
//
// Every block written carries its own number, and every read checks the numbers of its first and last block, so a
// row that moves no data or the wrong data fails instead of looking fast. Only a row on drives that move no data by
// design leaves the check out.
#pragma once

#include "sim/kernel/scsi_host.h"

namespace bench {

enum class Order {
    Random,
    Sequential,
};

struct Workload {
    bool write = false;
    Order order = Order::Random;
    u32 blocks = 8; // of each command
    u32 depth = 32; // commands outstanding
    u64 count = 0;  // commands in all
    u64 first = 0;  // block of the region that the commands stay within
    u64 span = 0;   // blocks of that region, a multiple of `blocks`
    bool checks_data = true;
};

struct WorkloadResult {
    u64 failed = 0;     // commands that ended with other than good status
    u64 wrong_data = 0; // reads that found another block's number
    u32 first_result = 0;
    u64 allocations = 0; // from the host heap, between the first command and the last completion
};

// From a kernel thread. Begins `workload.count` commands, at most `workload.depth` at a time, and returns when all
// have come back.
WorkloadResult run_workload(sim::ScsiHost& host, sim::ScsiAddress volume, const Workload& workload);

} // namespace bench
