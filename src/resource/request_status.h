// The outcome of a request. A physical request's `driver_status` and a logical request's `status` use the same bits,
// and the one is merged into the other.
#pragma once

#include "platform/types.h"

enum : u8 {
    REQUEST_GOOD = 0x00,
    REQUEST_NOTE = 0x01,           // with REQUEST_RECOVERED: good for the host, but not to be built upon
    REQUEST_RECOVERED = 0x02,      // good after a retry, a correction, a short transfer or a way round a failed member
    REQUEST_FAILED = 0x04,         // the host sees a medium error unless there is sense data already
    REQUEST_MEDIUM_ERROR = 0x08,   // limits REQUEST_REISSUE to once
    REQUEST_SHORT_TRANSFER = 0x0C, // a device moved fewer bytes than asked
    REQUEST_INVALID = 0x10,        // the host sees an invalid command; the CDB is logged
    REQUEST_REJECTED = 0x20,       // the same without the log line
    REQUEST_REISSUE = 0x80,        // run the logical request again if it has retries left
};

// There are two thresholds. Between them lies the status 3, which is neither.
constexpr bool request_succeeded(u32 status)
{
    return status <= REQUEST_RECOVERED;
}

constexpr bool request_failed(u32 status)
{
    return status >= REQUEST_FAILED;
}

// A failure outweighs a recovery.
constexpr u8 merged_status(u8 status, u8 more)
{
    const u8 both = status | more;
    return both & REQUEST_FAILED ? static_cast<u8>(both & ~REQUEST_RECOVERED) : both;
}
