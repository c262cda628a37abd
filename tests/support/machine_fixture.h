// The fixture for tests that drive a whole machine. A test that fails shows the seed and both logs.
#pragma once

#include "sim/machine/machine.h"
#include "tests/support/kernel_fixture.h"

#include <iostream>

namespace test {

class MachineTest : public testing::Test {
protected:
    explicit MachineTest(sim::MachineOptions options = {}) : machine_(std::move(options)) {}

    void TearDown() override
    {
        if (HasFailure()) {
            std::cout << "seed " << machine_.seed() << "\n---- kernel log\n"
                      << machine_.log() << "---- serial output\n"
                      << machine_.serial_output() << std::flush;
        }
    }

    sim::Machine machine_;
};

} // namespace test
