// The requests and the buffer that a series of internal commands needs: the caller's, or else taken from the pools.
#pragma once

#include "core/internal_command.h"
#include "resource/memory_pools.h"

// What is given as null is taken for the lifetime of this record, which only a task can do. A buffer is one sector.
class command_means {
public:
    command_means(physical_request* given_physical, logical_request* given_logical, void* given_buffer);
    ~command_means();
    command_means(const command_means&) = delete;
    command_means& operator=(const command_means&) = delete;

    // Runs a SCSI command with these means, and waits. A command with a length and no buffer gets this one, cleared.
    u8 run(u32 drive, internal_cmd command) const;
    // Once more if it fails.
    u8 run_twice(u32 drive, const internal_cmd& command) const;
    // The same, unless the device says that it does not know the command.
    u8 run_twice_if_known(u32 drive, const internal_cmd& command) const;
    bool last_was_illegal_request() const;

    // Sends an SMP frame to an expander, and waits. The response is at smp_response(); it is zeros where none came.
    u8 run_smp(u32 expander, const void* frame, u32 frame_length, u32 response_length);
    const void* smp_response() const { return smp_response_; }

    physical_request& physical;
    logical_request& logical;
    u8* buffer;

private:
    bool owns_physical_;
    bool owns_logical_;
    xrram_desc* own_buffer_ = nullptr;
    const u8* smp_response_ = nullptr;
};
