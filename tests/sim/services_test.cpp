// Memory, PCI, interrupts and files of the stand-in kernel, and the faults that it promises to catch in their use.
#include "tests/support/bytes.h"
#include "tests/support/kernel_fixture.h"

namespace {

using sim::Outcome;

constexpr pci_device_id ID = {1, 2, 3, 4};

// A function whose only register sends the message of the number that is written to it.
struct Messenger : sim::PciFunction {
    Messenger() : PciFunction({.id = ID, .window_sizes = {64}, .has_msi = true, .msix_vectors = 8}) {}
    u32 read_register(u32, u32) override { return 0; }
    void write_register(u32, u32, u32 value) override { slot().send_message(value); }
};

irq_result ignore(int, void*)
{
    return IRQ_NONE;
}

TEST(KernelRules, EachBrokenOneStopsTheRun)
{
    static const file_operations OPERATIONS{};
    static const pci_device_id NO_IDS[1] = {};
    static const pci_driver DRIVER = {"lazy", NO_IDS};
    static u8 buffer[64];
    const std::pair<const char*, void (*)(pci_dev*)> cases[] = {
        {"double free",
         [](pci_dev*) {
             void* block = kmalloc(8, GFP_KERNEL);
             kfree(block);
             kfree(block);
         }},
        {"no vmalloc block", [](pci_dev*) { vfree(kmalloc(8, GFP_KERNEL)); }},
        {"kmalloc may sleep", [](pci_dev*) { local_irq_save(), kmalloc(8, GFP_KERNEL); }},
        {"user copy may sleep", [](pci_dev*) { local_irq_save(), copy_from_user(buffer, 0, 1); }},
        {"no DMA mapping",
         [](pci_dev* device) {
             dma_unmap_single(device, dma_map_single(device, buffer, 8, DMA_TO_DEVICE), 9, DMA_TO_DEVICE);
         }},
        {"iounmap", [](pci_dev*) { iounmap(buffer); }},
        {"outside every mapping",
         [](pci_dev* device) { readl(static_cast<u8*>(ioremap(device->resource[0].start, 64)) + 64); }},
        {"not requested", [](pci_dev*) { free_irq(5, nullptr); }},
        {"has a handler",
         [](pci_dev* device) {
             pci_enable_msi(device);
             request_irq(device->irq, ignore, 0, "x", nullptr);
             pci_disable_msi(device);
         }},
        {"left at unload: 8 bytes of heap", [](pci_dev*) { kmalloc(8, GFP_KERNEL); }},
        {"left at unload: 9 bytes of vmalloc", [](pci_dev*) { vmalloc(9); }},
        {"left at unload: a DMA mapping", [](pci_dev* device) { dma_map_single(device, buffer, 8, DMA_TO_DEVICE); }},
        {"left at unload: an ioremap", [](pci_dev*) { ioremap(0xF0000, 16); }},
        {"left at unload: interrupt 19 of x",
         [](pci_dev* device) { request_irq(device->irq, ignore, 0, "x", nullptr); }},
        {"left at unload: PCI driver lazy", [](pci_dev*) { pci_register_driver(&DRIVER); }},
        {"left at unload: a reference", [](pci_dev*) { pci_get_device(&ID); }},
        {"left at unload: character device c", [](pci_dev*) { register_chrdev("c", &OPERATIONS); }},
        {"left at unload: proc entry d; proc entry d/e", [](pci_dev*) { create_proc_entry("e", 0, proc_mkdir("d")); }},
    };
    for (const auto& [words, misuse] : cases) {
        Messenger function;
        test::Host host;
        pci_dev& device = host.kernel->pci().plug(function);
        const Outcome outcome = host.kernel->run([&, work = misuse] {
            work(&device);
            host.kernel->check_nothing_is_left();
        });
        EXPECT_TRUE(test::ended_in(outcome, Outcome::Fault, words));
    }
}

class Services : public test::ScheduledKernelTest {};
INSTANTIATE_ON_EVERY_SCHEDULE(Services);

TEST_P(Services, MsixMayGrantFewerVectorsAndEachReachesItsHandler)
{
    Messenger function;
    pci_dev& device = kernel().pci().plug(function);
    kernel().pci().limit_vectors(2);
    in_kernel([&] {
        msix_entry entries[3] = {{0, 0}, {0, 1}, {0, 2}};
        ASSERT_EQ(pci_enable_msix(&device, entries, 3), 2);
        ASSERT_EQ(pci_enable_msix(&device, entries, 2), 0);
        completion served[2] = {};
        auto handler = [](int, void* event) {
            EXPECT_TRUE(in_irq() && irqs_disabled());
            complete(static_cast<completion*>(event));
            return IRQ_HANDLED;
        };
        for (u32 i = 0; i < 2; i++)
            ASSERT_EQ(request_irq(entries[i].vector, handler, IRQF_DISABLED, "test", &served[i]), 0);
        EXPECT_EQ(request_irq(entries[0].vector, handler, IRQF_SHARED, "other", nullptr), -ERR_BUSY);

        pci_enable_device(&device);
        void* registers = ioremap(device.resource[0].start, 64);
        writel(1, registers);
        wait_for_completion(&served[1]);
        EXPECT_EQ(wait_for_completion_timeout(&served[0], 5), 0);

        for (u32 i = 0; i < 2; i++)
            free_irq(entries[i].vector, &served[i]);
        pci_disable_msix(&device);
        iounmap(registers);
        kernel().check_nothing_is_left();
    });
}

class Memory : public test::KernelTest {};

TEST_F(Memory, AHostBufferLiesScatteredAndVmapLaysItOutAgain)
{
    const test::Bytes bytes = test::pattern(3 * PAGE_SIZE, 1);
    sim::HostBuffer buffer(bytes.size());
    buffer.fill(bytes);
    const auto segments = buffer.segments();
    ASSERT_EQ(segments.size(), 3);
    EXPECT_GT(segments[0].address, 0xFFFFFFFF);
    EXPECT_LT(segments[1].address, 0xFFFFFFFF);
    in_kernel([&] {
        void* pointer = vmk_MachineToVirtual(segments[1].address + 5);
        EXPECT_EQ(pointer, &buffer.segment_bytes(1)[5]);
        EXPECT_EQ(vmk_VirtualToMachine(pointer), segments[1].address + 5);

        const u64 frames[] = {segments[0].address / PAGE_SIZE, segments[1].address / PAGE_SIZE,
                              segments[2].address / PAGE_SIZE};
        auto* range = static_cast<u8*>(vmap(frames, 3));
        EXPECT_EQ(test::copy_of({range, bytes.size()}), bytes);
        range[PAGE_SIZE] ^= 0xFF;
        EXPECT_EQ(buffer.segment_bytes(1)[0], bytes[PAGE_SIZE] ^ 0xFF);
        vunmap(range);
    });
}

TEST_F(Memory, TheHeapIsBoundedAndUserCopiesStopAtTheEndOfTheMapping)
{
    kernel().heap().set_limit(100);
    in_kernel([] {
        void* first = kmalloc(60, GFP_KERNEL);
        EXPECT_EQ(kmalloc(41, GFP_KERNEL), nullptr);
        kfree(first);
        EXPECT_NE(kmalloc(100, GFP_KERNEL), nullptr);

        u8 user[4] = {1, 2, 3, 4};
        const sim::UserMapping mapping(&user);
        test::Bytes copy(6);
        EXPECT_EQ(copy_from_user(copy.data(), mapping.address() + 1, 6), 3);
        EXPECT_EQ(copy, (test::Bytes{2, 3, 4, 0, 0, 0}));
        EXPECT_EQ(copy_to_user(0, copy.data(), 6), 6);
        EXPECT_EQ(copy_in_user(compat_alloc_user_space(4), mapping.address(), 4), 0);
    });
}

} // namespace
