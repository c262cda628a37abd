// How a run of the machine ended.
#pragma once

#include <iosfwd>
#include <string>

namespace sim {

struct Outcome {
    enum Kind {
        Done,      // the work returned
        Lockup,    // a CPU polls for ever with interrupts off; the rest of the machine can still be run
        Deadlock,  // the work can never end, or did not within its time limit
        Bug,       // the module called BUG
        Fault,     // the module broke one of the kernel's rules
        PowerLost, // the power was cut
    };

    Kind kind = Done;
    std::string reason; // one line; for a deadlock also who waits for what
    std::string report; // for a person: the seed, the time and the end of the kernel log

    explicit operator bool() const { return kind == Done; }
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome);

} // namespace sim
