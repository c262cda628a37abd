// What a run measured, and the table of ratios that closes `make bench`.
#pragma once

#include "platform/types.h"

#include <map>
#include <string>

namespace bench {

// The rate of each row that ran, by row name: items per second, or bytes per second where the row has no items.
struct Measured {
    std::map<std::string, double> items_per_second;
    std::map<std::string, double> bytes_per_second;
    std::map<std::string, double> seconds; // of one pass, for the rows that time the machine itself
    std::map<std::string, double> counters;
    std::map<std::string, std::string> errors;
    std::map<std::string, double> heap_allocations; // during the I/O of a pass
};

// Prints the ratios against their yardsticks, and the machine's own figures against their aims. False when a row is
// short, missing or failed.
bool print_table(const Measured& measured, std::ostream& out);

// How many times the host heap has been asked for memory so far, in this process.
u64 heap_allocations();

} // namespace bench
