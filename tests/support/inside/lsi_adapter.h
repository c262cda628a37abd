// A SAS back-end's device extension on the firmware's own memory, for tests from inside: its queues sized and its
// host memory taken and partitioned, with a page of registers in place of the adapter's, so that a test plays the IOC
// by reading what the back-end posts.
#pragma once

#include "pal/api.h"
#include "pal/manager.h"
#include "pal_lsi/ioc.h"
#include "resource/memory_pools.h"

#include <gtest/gtest.h>

#include <cstring>

namespace test {

struct lsi_adapter {
    static constexpr u32 REGISTER_BYTES = 256;
    static constexpr u32 REQUEST_DESCRIPTOR = 0xC0; // the request descriptor post register

    PALRoot root{};
    LsiDevExt ext{};
    u8* registers = nullptr;

    lsi_adapter()
    {
        registers = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_NO_WAIT, REGISTER_BYTES));
        std::memset(registers, 0, REGISTER_BYTES);
        root.callouts.AllocMemory = PAL_CO_AllocMemory;
        root.callouts.FreeMemory = PAL_CO_FreeMemory;
        root.backend = &ext;
        root.kind = BACKEND_MPI;
        ext.root = &root;
        ext.registers = registers;
        ext.request_credit = 39;
        ext.frame_bytes = 128;
        ext.reply_bytes = 128;
        ext.max_post_depth = 0xFFFF;
        ext.max_targets = 32;
        ext.max_enclosures = 2;
        ext.max_chain_depth = 8;
        ext.ports = 1;
        ext.sgpio_handle = NO_HANDLE;
        ext.i2c_waiter = ext.auth_waiter = ext.link_waiter = ext.reset_waiter = NO_TASK;
        EXPECT_TRUE(size_queues(ext, 1));
        EXPECT_TRUE(take_host_memory(ext));
        LsiMpiPartitionMemory(ext);
        DevExtArray[0] = &ext;
    }
    ~lsi_adapter() { DevExtArray[0] = nullptr; }

    u32 posted() const
    {
        u32 value;
        std::memcpy(&value, registers + REQUEST_DESCRIPTOR, 4);
        return value;
    }
};

} // namespace test
