// The SAS adapter, driven through its registers and queues alone by a driver of a few lines.
#include "build_settings.h"
#include "platform/dma.h"
#include "platform/memory.h"
#include "platform/pci.h"
#include "platform/time.h"
#include "tests/support/bytes.h"
#include "tests/support/machine_fixture.h"
#include "wire/mpi.h"

#include <cstring>

namespace {

using test::Bytes;
using test::copy_of;
using test::pattern;

// Offsets, functions and bits are written out here, so that a wrong number in the shared header cannot agree with
// itself.
enum Register : u32 {
    DOORBELL = 0x00,
    WRITE_SEQUENCE = 0x04,
    HOST_DIAGNOSTIC = 0x08,
    INTERRUPT_STATUS = 0x30,
    INTERRUPT_MASK = 0x34,
    REPLY_FREE_INDEX = 0x48,
    REPLY_POST_INDEX = 0x6C,
    DESCRIPTOR_LOW = 0xC0,
    DESCRIPTOR_HIGH = 0xC4,
};

constexpr u32 READY = 1;
constexpr u32 OPERATIONAL = 2;
constexpr u32 FAULT = 4;
constexpr u32 IOC2SYS = 1u << 0;
constexpr u32 SYS2IOC = 1u << 31;
constexpr u32 DOORBELL_USED = 1u << 27;

// Where the driver keeps things in its one block of memory.
constexpr u32 FRAMES = 0x0000;        // SMID s at s * 128
constexpr u32 REPLY_FRAMES = 0x10000; // 128 bytes each
constexpr u32 FREE_QUEUE = 0x20000;
constexpr u32 POST_QUEUE = 0x21000;
constexpr u32 SENSE = 0x30000; // 256 bytes a SMID
constexpr u32 CHAINS = 0x40000;
constexpr u32 DATA = 0x80000;
constexpr u32 MEMORY_SIZE = 0x200000;

struct Reply {
    u32 low;
    u32 high;
    u8 type() const { return low & 0xF; }
    u16 smid() const { return static_cast<u16>(low >> 16); }
};

class SasAdapterTest : public test::MachineTest {
protected:
    explicit SasAdapterTest(sim::MachineOptions options = {.board = sim::Board::Sas}) : MachineTest(std::move(options))
    {
    }

    sim::Outcome drive(const std::function<void()>& work)
    {
        if (!machine_.is_on()) {
            machine_.power_up();
            EXPECT_DONE(machine_.run([&] { open(); }));
        }
        return machine_.run(work);
    }

    void open()
    {
        const pci_device_id id = {BUILD_PCI_VENDOR_ID, 0x0045, BUILD_PCI_VENDOR_ID, 0x0045};
        device_ = pci_get_device(&id);
        ASSERT_NE(device_, nullptr);
        pci_enable_device(device_);
        pci_set_master(device_);
        pci_set_dma_mask(device_, DMA_MASK_64);
        registers_ = static_cast<u8*>(ioremap(device_->resource[0].start, 0x100));
        memory_ = static_cast<u8*>(dma_alloc_coherent(device_, MEMORY_SIZE, &address_));
        std::memset(memory_, 0, MEMORY_SIZE);
    }

    u32 get(u32 offset) { return readl(registers_ + offset); }
    void put(u32 offset, u32 value) { writel(value, registers_ + offset); }
    u32 state() { return get(DOORBELL) >> 28; }

    // Polls as a driver does, 500 µs apart; false at the limit.
    template <typename Done>
    bool wait_until(Done done, u32 polls = 20000)
    {
        for (u32 i = 0; i < polls; i++) {
            if (done())
                return true;
            udelay(500);
        }
        return false;
    }

    void wait_ready()
    {
        ASSERT_TRUE(wait_until([&] { return state() == READY; }));
    }

    // The doorbell handshake: the message a dword at a time, the reply a 16-bit word at a time.
    std::vector<u16> handshake(std::span<const u8> message)
    {
        put(INTERRUPT_STATUS, 0);
        put(DOORBELL, 0x42u << 24 | static_cast<u32>(message.size() / 4) << 16);
        EXPECT_TRUE(wait_until([&] { return get(INTERRUPT_STATUS) & IOC2SYS; }));
        EXPECT_TRUE(get(DOORBELL) & DOORBELL_USED);
        put(INTERRUPT_STATUS, 0);
        for (size_t i = 0; i < message.size(); i += 4) {
            EXPECT_TRUE(wait_until([&] { return !(get(INTERRUPT_STATUS) & SYS2IOC); }));
            u32 dword;
            std::memcpy(&dword, &message[i], 4);
            put(DOORBELL, dword);
        }
        EXPECT_TRUE(wait_until([&] { return !(get(INTERRUPT_STATUS) & SYS2IOC); }));
        std::vector<u16> words;
        size_t expected = 2;
        while (words.size() < expected) {
            EXPECT_TRUE(wait_until([&] { return get(INTERRUPT_STATUS) & IOC2SYS; }));
            words.push_back(static_cast<u16>(get(DOORBELL)));
            put(INTERRUPT_STATUS, 0);
            if (words.size() == 2)
                expected = (words[1] & 0xFF) * 2u; // MsgLength, in dwords
        }
        EXPECT_TRUE(wait_until([&] { return get(INTERRUPT_STATUS) & IOC2SYS; })) << "the final doorbell interrupt";
        EXPECT_FALSE(get(DOORBELL) & DOORBELL_USED);
        put(INTERRUPT_STATUS, 0);
        return words;
    }

    template <typename Layout>
    static Layout as(const std::vector<u16>& words)
    {
        Layout layout{};
        std::memcpy(&layout, words.data(), std::min(sizeof(layout), words.size() * 2));
        return layout;
    }

    mpi_ioc_facts_reply facts()
    {
        std::array<u8, 12> message{};
        message[3] = 0x03;
        return as<mpi_ioc_facts_reply>(handshake(message));
    }

    // IOC_INIT, then the reply-free queue filled.
    void init(u32 free_depth = 64, u32 post_depth = 96, u32 frames = 48, u8 vectors = 0)
    {
        post_depth_ = post_depth;
        free_depth_ = free_depth;
        mpi_ioc_init_request request{};
        request.who_init = 4;
        request.function = 0x02;
        request.msg_version = 0x0200;
        request.header_version = 0x1500;
        request.host_msix_vectors = vectors;
        request.system_request_frame_size = 32;
        request.reply_descriptor_post_queue_depth = static_cast<u16>(post_depth);
        request.reply_free_queue_depth = static_cast<u16>(free_depth);
        request.sense_buffer_address_high = static_cast<u32>(address_ >> 32);
        request.system_reply_address_high = static_cast<u32>(address_ >> 32);
        request.system_request_frame_base_address = address_ + FRAMES;
        request.reply_descriptor_post_queue_address = address_ + POST_QUEUE;
        request.reply_free_queue_address = address_ + FREE_QUEUE;
        std::memset(memory_ + POST_QUEUE, 0xFF, post_depth * 8 * std::max<u32>(vectors, 1));
        const auto reply = as<mpi_default_reply>(handshake({reinterpret_cast<const u8*>(&request), 72}));
        ASSERT_EQ(reply.ioc_status, 0);
        ASSERT_EQ(state(), OPERATIONAL);
        for (u32 i = 0; i < frames; i++) {
            const auto frame_address = static_cast<u32>(address_ + REPLY_FRAMES + i * 128);
            std::memcpy(memory_ + FREE_QUEUE + i * 4, &frame_address, 4);
        }
        free_index_ = frames % free_depth;
        put(REPLY_FREE_INDEX, frames);
    }

    u8* frame(u16 smid) { return memory_ + FRAMES + smid * 128u; }
    bus_address bus(u32 offset) const { return address_ + offset; }

    void post(u16 smid, u8 type, u16 dev_handle = 0, u8 vector = 0)
    {
        put(DESCRIPTOR_LOW, u32{smid} << 16 | u32{vector} << 8 | type);
        put(DESCRIPTOR_HIGH, u32{dev_handle} << 16);
    }

    // The next reply descriptor of the queue, once it is there.
    Reply next_reply(u8 queue = 0)
    {
        u8* slot = memory_ + POST_QUEUE + (queue * post_depth_ + post_index_[queue]) * 8;
        Reply reply{~0u, ~0u};
        EXPECT_TRUE(wait_until([&] {
            std::memcpy(&reply, slot, 8);
            return reply.low != ~0u && reply.high != ~0u;
        }));
        std::memset(slot, 0xFF, 8);
        post_index_[queue] = (post_index_[queue] + 1) % post_depth_;
        put(REPLY_POST_INDEX, post_index_[queue] | u32{queue} << 24);
        return reply;
    }

    bool no_reply(u8 queue = 0)
    {
        u8 slot[8];
        std::memcpy(slot, memory_ + POST_QUEUE + (queue * post_depth_ + post_index_[queue]) * 8, 8);
        return std::ranges::all_of(slot, [](u8 byte) { return byte == 0xFF; });
    }

    // The frame of an address reply, given back at once.
    Bytes frame_of(const Reply& reply)
    {
        EXPECT_EQ(reply.type(), 1);
        const u32 offset = reply.high - static_cast<u32>(address_);
        Bytes bytes(memory_ + offset, memory_ + offset + 128);
        std::memcpy(memory_ + FREE_QUEUE + free_index_ * 4, &reply.high, 4);
        free_index_ = (free_index_ + 1) % free_depth_;
        put(REPLY_FREE_INDEX, free_index_);
        return bytes;
    }

    template <typename Layout>
    static const Layout& view(const Bytes& bytes)
    {
        return view_as<Layout>(bytes.data());
    }

    sim::Disk& insert_sas(u32 bay, const std::string& name, u64 blocks = 1 << 16)
    {
        return machine_.insert(bay, name, {.blocks = blocks, .interface = sim::DiskInterface::Sas});
    }

    pci_dev* device_ = nullptr;
    u8* registers_ = nullptr;
    u8* memory_ = nullptr;
    bus_address address_ = 0;
    u32 post_depth_ = 0;
    u32 free_depth_ = 0;
    std::array<u32, 16> post_index_{};
    u32 free_index_ = 0;
};

TEST_F(SasAdapterTest, TheHandshakeCarriesFactsAndIocInitMakesItOperational)
{
    ASSERT_DONE(drive([&] {
        wait_ready();
        const mpi_ioc_facts_reply reply = facts();
        EXPECT_EQ(reply.function, 0x03);
        EXPECT_EQ(reply.msg_length, 16);
        EXPECT_EQ(reply.ioc_status, 0);
        EXPECT_EQ(reply.request_credit, 600);
        EXPECT_EQ(reply.ioc_request_frame_size, 32) << "128-byte frames";
        EXPECT_EQ(reply.reply_frame_size, 32);
        EXPECT_GE(reply.max_chain_depth, 8);
        EXPECT_EQ(reply.max_msix_vectors, 16);
        EXPECT_TRUE(reply.protocol_flags & 0x0002) << "SCSI initiator";
        EXPECT_GE(reply.number_of_ports, 1);

        std::array<u8, 12> port{};
        port[3] = 0x05;
        const auto port_reply = as<mpi_port_facts_reply>(handshake(port));
        EXPECT_EQ(port_reply.function, 0x05);
        EXPECT_EQ(port_reply.ioc_status, 0);

        EXPECT_EQ(state(), READY);
        init();
        EXPECT_EQ(facts().who_init, 4) << "facts still answer once operational";
    }));
}

TEST_F(SasAdapterTest, IocInitIsRefusedOutsideReadyAndWithBadDepths)
{
    ASSERT_DONE(drive([&] {
        wait_ready();
        mpi_ioc_init_request request{};
        request.who_init = 4;
        request.function = 0x02;
        request.msg_version = 0x0200;
        request.system_request_frame_size = 32;
        request.reply_descriptor_post_queue_depth = 100; // not a multiple of 16
        request.reply_free_queue_depth = 64;
        request.system_request_frame_base_address = address_;
        request.reply_descriptor_post_queue_address = address_ + POST_QUEUE;
        request.reply_free_queue_address = address_ + FREE_QUEUE;
        const auto refused = as<mpi_default_reply>(handshake({reinterpret_cast<const u8*>(&request), 72}));
        EXPECT_NE(refused.ioc_status, 0);
        EXPECT_EQ(state(), READY);
        init();
        const auto again = as<mpi_default_reply>(handshake({reinterpret_cast<const u8*>(&request), 72}));
        EXPECT_EQ(again.ioc_status, 0x0008) << "invalid state";
    }));
}

} // namespace
