// The envelope in which a host command travels through the firmware, from intake until it is returned.
#pragma once

#include "wire/ciss.h"

struct listbuff {
    CommandList_struct* command;
    // ScsiStatus is in the firmware's form here (iop_status); the host's copy gets the standard byte.
    ciss_error_info error_info;
    u64 host_address; // of the command block
    u32 sampling_word;
    u8 flags;       // REQUEST_ bits of a failed request, which become a command status if there is none yet
    bool uncounted; // the command is no host I/O: it was parked, and is not counted as completed
    bool sampled;   // performance sampling was on at intake
    u32 start_time; // when sampled
    listbuff* next; // on the new-command list
};
