// The cache adapter's DMA/XOR engine brought up by the firmware's hardware layer, for tests that run inside a machine
// on the board with the adapter: its registers and memory mapped, the engine started, and its completions wired to
// MSI-X or to the shared line.
#pragma once

#include "qx_tav/controller.h"

#include <vector>

struct pci_dev;

namespace test {

// Of the adapter's memory, mapped for the processor.
constexpr u32 ADAPTER_MEMORY_WINDOW = 4 << 20;

enum class Interrupts {
    Messages,
    Line
};

class AdapterEngine {
protected:
    // From a kernel context, with the memory pools started.
    void start_engine(Interrupts interrupts);
    void stop_engine();

    Interrupts interrupts_ = Interrupts::Messages;
    pci_dev* device_ = nullptr;
    ctlr_info adapter_{};
    std::vector<u32> vectors_;
    u64 memory_bus_ = 0;
    u8* memory_ = nullptr;
};

} // namespace test
