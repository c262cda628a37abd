// The SAS adapter, driven through its registers and queues alone by a driver of a few lines.
#include "build_settings.h"
#include "platform/dma.h"
#include "platform/interrupt.h"
#include "platform/memory.h"
#include "platform/pci.h"
#include "platform/time.h"
#include "sim/devices/sas_translation.h"
#include "tests/support/bytes.h"
#include "tests/support/machine_fixture.h"
#include "wire/mpi.h"

#include <cstring>
#include <map>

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
    // A request descriptor goes out as two 32-bit writes, this half first; post() keeps that
    // order.
    DESCRIPTOR_LOW = 0xC0,
    DESCRIPTOR_HIGH = 0xC4,
};

// These are values of the doorbell's top four bits, as state() returns them.
constexpr u32 READY = 1;
constexpr u32 OPERATIONAL = 2;
constexpr u32 FAULT = 4;
// Set when the adapter has something for the host at the doorbell; the host clears it by writing 0
// to INTERRUPT_STATUS.
constexpr u32 IOC2SYS = 1u << 0;
// Stays set until the adapter has taken the host's last doorbell write, so the next write has to
// wait for it to fall.
constexpr u32 SYS2IOC = 1u << 31;
constexpr u32 DOORBELL_USED = 1u << 27;

// Where the driver keeps things in its one block of memory.
constexpr u32 FRAMES = 0x0000;        // SMID s at s * 128
constexpr u32 REPLY_FRAMES = 0x10000; // 128 bytes each
constexpr u32 FREE_QUEUE = 0x20000;
constexpr u32 POST_QUEUE = 0x21000;
constexpr u32 SENSE = 0x30000; // 256 bytes a SMID
// Each SMID has 32 chain frames of 128 bytes, 4096 bytes in all, so the area up to DATA serves
// SMIDs below 64.
constexpr u32 CHAINS = 0x40000;
// Data starts 0x10000 apart per SMID, which leaves room for SMIDs 0 to 23 in the block. A longer
// transfer runs on into the areas of the next SMIDs, so those must not be in use at the same time.
constexpr u32 DATA = 0x80000;
constexpr u32 MEMORY_SIZE = 0x200000;

// One 8-byte entry of a reply post queue. Type 0 is a success that has no frame; type 1 is an
// address reply, whose `high` is the low half of the reply frame's bus address. The SMID sits in
// the upper 16 bits of `low` and the queue number in bits 8 to 15. An entry of all ones is empty.
struct Reply {
    u32 low;
    u32 high;
    u8 type() const { return low & 0xF; }
    u16 smid() const { return static_cast<u16>(low >> 16); }
};

// A minimal driver for the tests. drive() runs a test's work inside the machine, after open() has
// mapped the registers and taken one DMA block at the first call. bring_up() then goes from READY
// through IOC_INIT and event notification to the port enable, and returns the handles. From there
// a request is built in its SMID's frame, posted, and answered through next_reply() and
// frame_of(). The queue indexes live here, not in the adapter, so they have to follow each reply
// taken and each reset.
class SasAdapterTest : public test::MachineTest {
protected:
    explicit SasAdapterTest(sim::MachineOptions options = {.board = sim::Board::Sas}) : MachineTest(std::move(options))
    {
    }

    sim::Outcome drive(const std::function<void()>& work)
    {
        // Only the first call powers the machine up and opens the device; later calls find it on
        // and keep the mapping, the memory and the queue indexes.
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
        // The mask is set before the allocation, so the block may get a bus address above 4 GiB.
        // init() gives the adapter one high half for all sense buffers and reply frames, so the
        // whole block has to share it.
        pci_set_dma_mask(device_, DMA_MASK_64);
        registers_ = static_cast<u8*>(ioremap(device_->resource[0].start, 0x100));
        memory_ = static_cast<u8*>(dma_alloc_coherent(device_, MEMORY_SIZE, &address_));
        std::memset(memory_, 0, MEMORY_SIZE);
    }

    u32 get(u32 offset) { return readl(registers_ + offset); }
    void put(u32 offset, u32 value) { writel(value, registers_ + offset); }
    // A doorbell of 0x40001234, for example, gives 4, which is FAULT; the lower bits don't count
    // here.
    u32 state() { return get(DOORBELL) >> 28; }

    // Polls as a driver does, 500 µs apart; false at the limit.
    template <typename Done>
    bool wait_until(Done done, u32 polls = 20000)
    {
        // The condition is tested before the first delay, so one that already holds costs no time.
        // The default of 20000 polls at 500 µs allows 10 seconds, which has to exceed the longest
        // time limit a test waits out.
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
        // Clears a doorbell interrupt left from before, or the wait below could take it for the
        // answer to this handshake.
        put(INTERRUPT_STATUS, 0);
        // The function goes in the top byte and the message length in dwords below it: 12 bytes
        // give 0x42030000. The length must be a multiple of 4.
        put(DOORBELL, 0x42u << 24 | static_cast<u32>(message.size() / 4) << 16);
        EXPECT_TRUE(wait_until([&] { return get(INTERRUPT_STATUS) & IOC2SYS; }));
        EXPECT_TRUE(get(DOORBELL) & DOORBELL_USED);
        put(INTERRUPT_STATUS, 0);
        for (size_t i = 0; i < message.size(); i += 4) {
            // The adapter must have taken the previous dword before the doorbell is written again,
            // or that dword would be overwritten.
            EXPECT_TRUE(wait_until([&] { return !(get(INTERRUPT_STATUS) & SYS2IOC); }));
            u32 dword;
            std::memcpy(&dword, &message[i], 4);
            put(DOORBELL, dword);
        }
        EXPECT_TRUE(wait_until([&] { return !(get(INTERRUPT_STATUS) & SYS2IOC); }));
        std::vector<u16> words;
        // Two words are enough to learn the length. The low byte of the second counts dwords, the
        // first two words included: a length of 16 makes `expected` 32, and the loop reads 30
        // more.
        size_t expected = 2;
        while (words.size() < expected) {
            EXPECT_TRUE(wait_until([&] { return get(INTERRUPT_STATUS) & IOC2SYS; }));
            // The word is read before the interrupt is cleared, because the clearing tells the
            // adapter that it may put the next one there.
            words.push_back(static_cast<u16>(get(DOORBELL)));
            put(INTERRUPT_STATUS, 0);
            if (words.size() == 2)
                expected = (words[1] & 0xFF) * 2u; // MsgLength, in dwords
        }
        // One more interrupt follows the last word, and the adapter gives up the doorbell with it.
        // A driver that stopped after the data would leave the handshake open.
        EXPECT_TRUE(wait_until([&] { return get(INTERRUPT_STATUS) & IOC2SYS; })) << "the final doorbell interrupt";
        EXPECT_FALSE(get(DOORBELL) & DOORBELL_USED);
        put(INTERRUPT_STATUS, 0);
        return words;
    }

    template <typename Layout>
    static Layout as(const std::vector<u16>& words)
    {
        // The layout starts as zeros and takes the shorter of the two lengths, so a short reply
        // leaves its missing fields 0 and a long one is cut off.
        Layout layout{};
        std::memcpy(&layout, words.data(), std::min(sizeof(layout), words.size() * 2));
        return layout;
    }

    mpi_ioc_facts_reply facts()
    {
        // The function code is byte 3 of the message; everything else in this request stays zero.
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
        // Frame sizes are counted in dwords: 32 of them make the 128 bytes by which frame() spaces
        // the SMIDs.
        request.system_request_frame_size = 32;
        request.reply_descriptor_post_queue_depth = static_cast<u16>(post_depth);
        request.reply_free_queue_depth = static_cast<u16>(free_depth);
        request.sense_buffer_address_high = static_cast<u32>(address_ >> 32);
        request.system_reply_address_high = static_cast<u32>(address_ >> 32);
        request.system_request_frame_base_address = address_ + FRAMES;
        request.reply_descriptor_post_queue_address = address_ + POST_QUEUE;
        request.reply_free_queue_address = address_ + FREE_QUEUE;
        // next_reply() takes all ones for an empty slot, so the queues are filled with them before
        // the adapter learns their address. There is one queue per vector, one after the other,
        // and still one when `vectors` is 0: a depth of 32 with 4 vectors fills 1024 bytes.
        std::memset(memory_ + POST_QUEUE, 0xFF, post_depth * 8 * std::max<u32>(vectors, 1));
        const auto reply = as<mpi_default_reply>(handshake({reinterpret_cast<const u8*>(&request), 72}));
        ASSERT_EQ(reply.ioc_status, 0);
        ASSERT_EQ(state(), OPERATIONAL);
        for (u32 i = 0; i < frames; i++) {
            // An entry of the free queue is only the low half of a frame's address; the high half
            // went out in IOC_INIT.
            const auto frame_address = static_cast<u32>(address_ + REPLY_FRAMES + i * 128);
            std::memcpy(memory_ + FREE_QUEUE + i * 4, &frame_address, 4);
        }
        free_index_ = frames % free_depth;
        // This write hands the frames over, so the entries must be in memory first. `frames` has
        // to stay below `free_depth`: at equality the index written would lie past the last slot,
        // while free_index_ would be 0.
        put(REPLY_FREE_INDEX, frames);
    }

    u8* frame(u16 smid) { return memory_ + FRAMES + smid * 128u; }
    bus_address bus(u32 offset) const { return address_ + offset; }

    void post(u16 smid, u8 type, u16 dev_handle = 0, u8 vector = 0)
    {
        // The request frame, and its chains if it has any, must be complete before this, since the
        // adapter may fetch them as soon as it has the descriptor. SMID 7 on vector 3 with type 0
        // gives 0x00070300.
        put(DESCRIPTOR_LOW, u32{smid} << 16 | u32{vector} << 8 | type);
        put(DESCRIPTOR_HIGH, u32{dev_handle} << 16);
    }

    // The next reply descriptor of the queue, once it is there.
    Reply next_reply(u8 queue = 0)
    {
        // The queues lie one after another, each post_depth_ entries long. With a depth of 32, the
        // first slot of queue 3 is entry 96, 768 bytes into the area.
        u8* slot = memory_ + POST_QUEUE + (queue * post_depth_ + post_index_[queue]) * 8;
        Reply reply{~0u, ~0u};
        EXPECT_TRUE(wait_until([&] {
            std::memcpy(&reply, slot, 8);
            // Both halves must have changed before the entry counts as there. If the wait runs
            // out, the test fails but the slot is still passed over and the index moves on.
            return reply.low != ~0u && reply.high != ~0u;
        }));
        // The slot is made empty before the index is written. Left as it was, it would pass for a
        // new reply on the next lap; cleared after the index, it might wipe out a reply the
        // adapter had just put there.
        std::memset(slot, 0xFF, 8);
        post_index_[queue] = (post_index_[queue] + 1) % post_depth_;
        put(REPLY_POST_INDEX, post_index_[queue] | u32{queue} << 24);
        return reply;
    }

    bool no_reply(u8 queue = 0)
    {
        // Looks at the next slot once and doesn't wait. A test that wants to show silence
        // therefore lets time pass first, wherever a reply could still be on its way.
        u8 slot[8];
        std::memcpy(slot, memory_ + POST_QUEUE + (queue * post_depth_ + post_index_[queue]) * 8, 8);
        return std::ranges::all_of(slot, [](u8 byte) { return byte == 0xFF; });
    }

    // The frame of an address reply, given back at once.
    Bytes frame_of(const Reply& reply)
    {
        EXPECT_EQ(reply.type(), 1);
        // `high` is the low half of a bus address, so the 32-bit difference to the block's low
        // half is the frame's offset in the block.
        const u32 offset = reply.high - static_cast<u32>(address_);
        // The copy is taken before the frame goes back to the free queue, because from then on the
        // adapter may fill it with another reply.
        Bytes bytes(memory_ + offset, memory_ + offset + 128);
        // The frame goes into the slot after the last one filled. After an init with 48 frames in
        // a ring of 64, the first frame returned lands in slot 48 and the index becomes 49.
        std::memcpy(memory_ + FREE_QUEUE + free_index_ * 4, &reply.high, 4);
        free_index_ = (free_index_ + 1) % free_depth_;
        put(REPLY_FREE_INDEX, free_index_);
        return bytes;
    }

    template <typename Layout>
    static const Layout& view(const Bytes& bytes)
    {
        // The result refers into `bytes`, so the Bytes must outlive it. A view of a temporary, as
        // in view<...>(ask(2)).ioc_status, is good only to the end of that expression.
        return view_as<Layout>(bytes.data());
    }

    sim::Disk& insert_sas(u32 bay, const std::string& name, u64 blocks = 1 << 16)
    {
        return machine_.insert(bay, name, {.blocks = blocks, .interface = sim::DiskInterface::Sas});
    }

    // A request in the SMID's frame, cleared first.
    template <typename Layout>
    Layout& request(u16 smid)
    {
        // Clearing the frame gives every field not set afterwards the value 0. The reference
        // returned points into the DMA memory itself, so a later change through it alters the
        // frame, and the frame can be posted again without being rebuilt.
        std::memset(frame(smid), 0, 128);
        return view_as<Layout>(frame(smid));
    }

    // The reply of one request by a default descriptor, from its address reply.
    Bytes ask(u16 smid, u8 type = 8)
    {
        post(smid, type);
        // Takes whatever comes next on queue 0, so no other reply may be due there. The request
        // needs an address reply; frame_of() fails the test on a success descriptor.
        const Reply reply = next_reply();
        EXPECT_EQ(reply.smid(), smid);
        return frame_of(reply);
    }

    void enable_events(u16 smid = 40)
    {
        // The event masks stay zero from the clearing, so no event is masked. This has to come
        // before the port enable whose topology events are wanted.
        request<mpi_event_notification_request>(smid).function = 0x07;
        const Bytes reply = ask(smid);
        EXPECT_EQ(view<mpi_event_notification_reply>(reply).event, 0x0A);
    }

    // Events come by SMID 0; the PORT_ENABLE reply ends the list.
    std::vector<Bytes> port_enable(u16 smid = 41)
    {
        request<mpi_port_enable_request>(smid).function = 0x06;
        post(smid, 8);
        std::vector<Bytes> events;
        for (;;) {
            const Reply reply = next_reply();
            // Events take frames from the same pool as replies, so each is given back here, also
            // when the test makes no use of its content.
            Bytes bytes = frame_of(reply);
            if (reply.smid() == smid) {
                EXPECT_EQ(bytes[3], 0x06);
                EXPECT_EQ(view<mpi_default_reply>(bytes).ioc_status, 0);
                return events;
            }
            EXPECT_EQ(reply.smid(), 0);
            events.push_back(std::move(bytes));
        }
    }

    // The handles of the added devices in the topology lists, by phy.
    static std::map<u32, u16> added(const std::vector<Bytes>& events)
    {
        std::map<u32, u16> handles;
        for (const Bytes& event : events) {
            if (view<mpi_event_notification_reply>(event).event != 0x1C)
                continue;
            // The event's own data starts at byte 28 of the reply and its phy entries at byte 40,
            // 4 bytes each. In a list that starts at phy 4, the entry at byte 44 is therefore phy
            // 5.
            const auto& list = view_as<mpi_event_data_sas_topology_change_list>(&event[28]);
            for (u32 i = 0; i < list.num_entries; i++) {
                const auto& entry = view_as<mpi_sas_topology_phy_entry>(&event[40 + i * 4]);
                // The low four bits give the reason: 1 for a device added, while 2 is one that
                // stopped responding. If a phy is reported twice, the later handle stays.
                if ((entry.phy_status & 0x0F) == 1)
                    handles[list.start_phy_num + i] = entry.attached_dev_handle;
            }
        }
        return handles;
    }

    // The adapter up to its devices' handles, one per phy that holds a drive.
    std::map<u32, u16> bring_up(u32 free_depth = 64, u32 post_depth = 96, u32 frames = 48, u8 vectors = 0)
    {
        // The order is fixed: IOC_INIT is taken only in READY, and without event notification
        // before the port enable no topology event would come, so the map would be empty.
        wait_ready();
        init(free_depth, post_depth, frames, vectors);
        enable_events();
        return added(port_enable());
    }

    // A SCSI I/O with its data in `pieces` elements of the data area, chained as the SAS back-end chains them.
    void scsi(u16 smid, u16 handle, std::initializer_list<u8> cdb, u32 length, bool write, u32 pieces = 1,
              u8 vector = 0)
    {
        auto& io = request<mpi_scsi_io_request>(smid);
        io.dev_handle = handle;
        io.function = 0x00;
        // Counted in dwords: 24 of them are byte 0x60, where the first element is written below.
        io.sgl_offset0 = 24;
        io.io_flags = static_cast<u16>(cdb.size());
        // The direction is given twice, here and in the flags of each data element, and the two
        // have to agree.
        io.control = length == 0 ? 0 : write ? 0x01000000 : 0x02000000;
        std::copy(cdb.begin(), cdb.end(), io.cdb);
        io.data_length = length;
        io.sense_buffer_length = 255;
        io.sense_buffer_low_address = static_cast<u32>(bus(SENSE + smid * 256u));
        const u8 direction = write ? 0x04 : 0x00;
        std::vector<std::pair<bus_address, u32>> elements;
        for (u32 i = 0; i < pieces; i++) {
            // The last element takes the remainder: 8192 bytes in 3 pieces are 2730, 2730 and
            // 2732. `pieces` may not be 0, and above `length` it would make empty elements.
            const u32 size = i + 1 < pieces ? length / pieces : length - length / pieces * (pieces - 1);
            elements.emplace_back(bus(DATA + smid * 0x10000u + i * (length / pieces)), size);
        }
        auto simple = [&](u8* at, bus_address address, u32 size, u8 flags) {
            // Flags and length share one dword, with the length in the lower 24 bits, so an
            // element must stay below 16 MiB.
            const mpi_sge_simple64 element{u32{flags} << 24 | size, static_cast<u32>(address),
                                           static_cast<u32>(address >> 32)};
            std::memcpy(at, &element, 12);
        };
        u8* at = frame(smid) + 0x60;
        if (length == 0) {
            // A command without data still gets a list: one element of length 0 that ends it. Its
            // flags, 0xD3, are the 0x12 of a simple element with the closing bits 0xC1.
            simple(at, bus(FRAMES + smid * 128u + 0x70), 0, 0xD3);
            return post(smid, 0, handle, vector);
        }
        // As many elements as fit the main frame (one), then chain frames of nine, each but the last ending in a chain
        // element to the next.
        constexpr u32 PER_CHAIN = (128 - 12) / 12;
        const u8 base = 0x12 | direction;
        // The main frame has 32 bytes left from 0x60, enough for two elements of 12. One is for
        // data and the other is kept for the chain element, so `room` is 1.
        u32 room = (128 - 108) / 12;
        bool in_main = true;
        u32 chain_index = 0;
        for (size_t i = 0; i < elements.size();) {
            const size_t left = elements.size() - i;
            if (left <= room) {
                // What is left fits this frame, so no chain element follows. Only the very last
                // element gets 0xC1, which ends the list; with more elements behind it, it would
                // cut the transfer short.
                for (; i < elements.size(); i++, at += 12)
                    simple(at, elements[i].first, elements[i].second,
                           static_cast<u8>(base | (i + 1 == elements.size() ? 0xC1 : 0)));
                break;
            }
            // The last data element before a chain element carries 0x80, which marks the end of
            // the simple elements in this frame.
            for (u32 k = 0; k < room; k++, i++, at += 12)
                simple(at, elements[i].first, elements[i].second, static_cast<u8>(base | (k + 1 == room ? 0x80 : 0)));
            // Only the main frame has this field, in dwords: after one data element the chain
            // element is at byte 108, so it is 27. A chain frame's own offset is in the link that
            // leads to it.
            if (in_main)
                view_as<mpi_scsi_io_request>(frame(smid)).chain_offset = static_cast<u8>((at - frame(smid)) / 4);
            in_main = false;
            // The link describes the frame it leads to, so that frame's content is worked out
            // before it is written. With 70 pieces and one in the main frame, 69 remain: seven
            // full frames of nine and an eighth of six.
            const size_t after = elements.size() - i;
            const u32 count = static_cast<u32>(std::min<size_t>(after, PER_CHAIN));
            const bool more = after > PER_CHAIN;
            const bus_address chain = bus(CHAINS + (smid * 32u + chain_index++) * 128u);
            // The length covers the next frame's data elements and its own link, if it has one:
            // 120 bytes for nine elements and a link, 108 for nine that end the list. The offset
            // of that link is 3 dwords per element, so 27, or 0 when there is none.
            const mpi_sge_chain64 link{static_cast<u16>(12 * (count + (more ? 1 : 0))),
                                       static_cast<u8>(more ? 3 * count : 0), 0x32, static_cast<u32>(chain),
                                       static_cast<u32>(chain >> 32)};
            std::memcpy(at, &link, 12);
            // Turns the chain's bus address back into the processor's, so that the next round
            // writes its elements into the new frame.
            at = memory_ + (chain - address_);
            room = PER_CHAIN;
        }
        post(smid, 0, handle, vector);
    }

    u8* data(u16 smid) { return memory_ + DATA + smid * 0x10000u; }
    u8* sense(u16 smid) { return memory_ + SENSE + smid * 256u; }

    // The reply of a SCSI I/O: none for success, else its frame.
    std::optional<mpi_scsi_io_reply> scsi_reply(u16 smid, u8 queue = 0)
    {
        const Reply reply = next_reply(queue);
        EXPECT_EQ(reply.smid(), smid);
        // A success has no frame, so there is nothing to give back. Callers that read a field
        // directly therefore rely on the command having failed.
        if (reply.type() == 0)
            return std::nullopt;
        return view<mpi_scsi_io_reply>(frame_of(reply));
    }

    // Until the drive of the handle has spun up.
    void spin_up(u16 handle, u16 smid = 1)
    {
        for (u32 round = 0; round < 3; round++) {
            // The 0x01 in byte 4 is the start bit. The first command after power-on is answered
            // with a check condition whatever it asks, so one failure here is normal and the
            // command is repeated.
            scsi(smid, handle, {0x1B, 0, 0, 0, 0x01, 0}, 0, false);
            if (!scsi_reply(smid))
                return;
        }
        ADD_FAILURE() << "START STOP UNIT failed three times";
    }

    pci_dev* device_ = nullptr;
    u8* registers_ = nullptr;
    u8* memory_ = nullptr;
    bus_address address_ = 0;
    u32 post_depth_ = 0;
    u32 free_depth_ = 0;
    // The host's place in each post queue. init() leaves these alone, so a test that resets the
    // adapter and brings it up again must set them to 0 itself.
    std::array<u32, 16> post_index_{};
    // The free-queue slot that takes the next returned frame; init() sets it behind the frames it
    // handed over.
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
        // 100 is 6 * 16 + 4, and it is the field this test gets wrong on purpose. The refusal must
        // leave the adapter in READY, or the init() that follows would fail.
        request.reply_descriptor_post_queue_depth = 100; // not a multiple of 16
        request.reply_free_queue_depth = 64;
        request.system_request_frame_base_address = address_;
        request.reply_descriptor_post_queue_address = address_ + POST_QUEUE;
        request.reply_free_queue_address = address_ + FREE_QUEUE;
        const auto refused = as<mpi_default_reply>(handshake({reinterpret_cast<const u8*>(&request), 72}));
        EXPECT_NE(refused.ioc_status, 0);
        EXPECT_EQ(state(), READY);
        init();
        // The same request, bad depth included, is now answered with a status about the state.
        const auto again = as<mpi_default_reply>(handshake({reinterpret_cast<const u8*>(&request), 72}));
        EXPECT_EQ(again.ioc_status, 0x0008) << "invalid state";
    }));
}

TEST_F(SasAdapterTest, ConfigurationPagesAnswerByAddressReplyAlsoForHandleZero)
{
    ASSERT_DONE(drive([&] {
        bring_up();
        auto& header = request<mpi_config_request>(2);
        header.function = 0x04;
        header.action = 0; // header
        header.header.page_type = 0x01;
        header.header.page_number = 0;
        const Bytes answer = ask(2);
        const auto& reply = view<mpi_config_reply>(answer);
        EXPECT_EQ(reply.ioc_status, 0);
        ASSERT_EQ(reply.header.page_type & 0x0F, 0x01);

        auto& read = request<mpi_config_request>(2);
        read.function = 0x04;
        read.action = 1; // read current
        // The header just read goes back into the request, and its page length, in dwords, sizes
        // the buffer: the host need not know the length beforehand.
        read.header = reply.header;
        read.page_buffer = {0xD3u << 24 | reply.header.page_length * 4u, static_cast<u32>(bus(DATA)),
                            static_cast<u32>(bus(DATA) >> 32)};
        EXPECT_EQ(view<mpi_config_reply>(ask(2)).ioc_status, 0);
        const auto& ioc = view_as<mpi_ioc_page0>(data(0));
        EXPECT_EQ(ioc.vendor_id, BUILD_PCI_VENDOR_ID);
        EXPECT_EQ(ioc.subsystem_id, 0x0045);

        auto& device = request<mpi_config_request>(4);
        device.function = 0x04;
        device.action = 1;
        device.header.page_type = 0x0F;
        device.ext_page_type = 0x12;
        device.page_address = 0x20000000; // handle 0
        // A buffer is offered although no page is expected, so the error can only come from the
        // handle.
        device.page_buffer = {0xD3u << 24 | 56, static_cast<u32>(bus(DATA)), static_cast<u32>(bus(DATA) >> 32)};
        post(4, 8);
        const Reply none = next_reply();
        EXPECT_EQ(none.type(), 1) << "an address reply, with its error";
        EXPECT_EQ(view<mpi_config_reply>(frame_of(none)).ioc_status, 0x0022);

        // `device` still refers to SMID 4's frame, so changing the action and posting it again
        // repeats the request with the same handle 0 and buffer.
        device.action = 0; // the header comes whatever the address, also without any device
        const Bytes header_only = ask(4);
        EXPECT_EQ(view<mpi_config_reply>(header_only).ioc_status, 0);
        EXPECT_EQ(view<mpi_config_reply>(header_only).ext_page_length * 4, 56);
    }));
}

// The pages whose buffers a host keeps for the adapter's life (manufacturing 0 and 8, IO unit 3, and the extended
// SAS IO unit 0 and 1, SAS device 0 and 1, SAS PHY 0 and 1 and enclosure 0) fit a pool of 2816 bytes together.
TEST_F(SasAdapterTest, TheKeptPagesFitTheirPool)
{
    insert_sas(0, "disk");
    ASSERT_DONE(drive([&] {
        bring_up();
        u32 total = 0;
        auto header_length = [&](u8 type, u8 number, u8 extended) {
            auto& header = request<mpi_config_request>(2);
            header.function = 0x04;
            header.action = 0;
            header.header.page_type = type;
            header.header.page_number = number;
            header.ext_page_type = extended;
            const Bytes answer = ask(2);
            const auto& reply = view<mpi_config_reply>(answer);
            EXPECT_EQ(reply.ioc_status, 0) << "page type " << int{type} << "/" << int{extended} << " " << int{number};
            // An extended page reports its length in a field of its own, because the ordinary
            // header has just one byte for it. Both count dwords.
            const u32 length = extended != 0 ? reply.ext_page_length * 4u : reply.header.page_length * 4u;
            EXPECT_GT(length, 0u);
            return length;
        };
        total += header_length(0x09, 0, 0);
        total += header_length(0x09, 8, 0);
        total += header_length(0x00, 3, 0);
        for (const auto& [extended, number] : std::vector<std::pair<u8, u8>>{
                 {0x10, 0}, {0x10, 1}, {0x12, 0}, {0x12, 1}, {0x13, 0}, {0x13, 1}, {0x15, 0}})
            total += header_length(0x0F, number, extended);
        EXPECT_LE(total, 2816u);
    }));
}

TEST_F(SasAdapterTest, NoEventComesBeforeEventNotificationAndEachPortEnableAnnouncesEveryDrive)
{
    insert_sas(0, "sas");
    machine_.insert(5, "sata", {.blocks = 1 << 16});
    ASSERT_DONE(drive([&] {
        wait_ready();
        init();
        // Two drives are in their bays, so an event sent too early would have had 20 ms to arrive.
        udelay(20000);
        EXPECT_TRUE(no_reply());
        enable_events();
        const std::map<u32, u16> first = added(port_enable());
        ASSERT_EQ(first.size(), 2u);
        EXPECT_TRUE(first.contains(0) && first.contains(5));
        EXPECT_EQ(added(port_enable()), first) << "announced again, with the same handles";
    }));
}

TEST_F(SasAdapterTest, DataGoesThroughChainsOfManyElementsBothWays)
{
    insert_sas(2, "disk");
    ASSERT_DONE(drive([&] {
        const u16 handle = bring_up().at(2);
        spin_up(handle);
        const Bytes written = pattern(37 * 4096, 1);
        std::memcpy(data(3), written.data(), written.size());
        // The CDB asks for 0x128 = 296 blocks of 512 bytes from block 0x1000, which are the 37 *
        // 4096 bytes of the pattern. The 37 elements fill the main frame's one place and exactly
        // four chain frames of nine.
        scsi(3, handle, {0x2A, 0, 0, 0, 0x10, 0, 0, 0x01, 0x28, 0}, static_cast<u32>(written.size()), true, 37);
        EXPECT_FALSE(scsi_reply(3)) << "a good write ends by a success descriptor";
        // The read is cut into 70 pieces, so its elements of 2165 bytes end in the middle of
        // blocks and nowhere match those of the write.
        scsi(4, handle, {0x28, 0, 0, 0, 0x10, 0, 0, 0x01, 0x28, 0}, static_cast<u32>(written.size()), false, 70);
        EXPECT_FALSE(scsi_reply(4));
        // The comparison is with `written` and not with data(3): at 151552 bytes the two areas
        // overlap, and the read has overwritten the tail of the first. That is harmless only
        // because the write had ended before.
        EXPECT_EQ(copy_of({data(4), written.size()}), written);
    }));
}

TEST_F(SasAdapterTest, ACheckConditionComesWithAutosense)
{
    insert_sas(1, "cold");
    ASSERT_DONE(drive([&] {
        const u16 handle = bring_up().at(1);
        for (u32 attempt = 0; attempt < 2; attempt++) { // the first hears of the power-on
            scsi(5, handle, {0x00, 0, 0, 0, 0, 0}, 0, false);
            const auto reply = scsi_reply(5);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->scsi_status, 0x02);
            EXPECT_TRUE(reply->scsi_state & 0x01) << "autosense valid";
            // Bytes up to 13 of the sense data are read below, so at least 14 must have been
            // delivered.
            ASSERT_GE(reply->sense_count, 14u);
            if (attempt == 1) {
                EXPECT_EQ(sense(5)[2] & 0x0F, 0x02) << "not ready";
                EXPECT_EQ(sense(5)[12], 0x04);
                EXPECT_EQ(sense(5)[13], 0x02) << "initializing command required";
            }
        }
    }));
}

// Twenty reply frames and a post queue of 32 for a hundred error replies: the replies wait for room, and none is
// lost or doubled.
TEST_F(SasAdapterTest, ErrorRepliesWrapBothQueuesWithNoneLost)
{
    insert_sas(0, "cold");
    ASSERT_DONE(drive([&] {
        // The twenty frames are all needed by one round of twenty errors, so a frame that is not
        // given back would stall a later round. A hundred replies go round the 32 entries of each
        // queue about three times.
        const u16 handle = bring_up(32, 32, 20).at(0);
        std::map<u16, u32> answered;
        for (u32 round = 0; round < 5; round++) {
            for (u16 smid = 1; smid <= 20; smid++)
                scsi(smid, handle, {0x00, 0, 0, 0, 0, 0}, 0, false);
            for (u32 i = 0; i < 20; i++) {
                const Reply reply = next_reply();
                EXPECT_EQ(view<mpi_scsi_io_reply>(frame_of(reply)).scsi_status, 0x02);
                // Counting by SMID leaves the order of the replies open, yet shows a lost or
                // doubled one.
                answered[reply.smid()]++;
            }
        }
        ASSERT_EQ(answered.size(), 20u);
        for (const auto& [smid, count] : answered)
            EXPECT_EQ(count, 5u) << "SMID " << smid;
        EXPECT_TRUE(no_reply());
    }));
}

TEST_F(SasAdapterTest, RepliesComeOnTheQueueOfTheRequestsVector)
{
    insert_sas(0, "cold");
    ASSERT_DONE(drive([&] {
        // Four vectors make four queues of 32 entries each in the post area; the bring-up itself
        // uses queue 0.
        const u16 handle = bring_up(64, 32, 48, 4).at(0);
        scsi(6, handle, {0x00, 0, 0, 0, 0, 0}, 0, false, 1, 3);
        const Reply reply = next_reply(3);
        EXPECT_EQ(reply.smid(), 6);
        EXPECT_EQ(reply.low >> 8 & 0xFF, 3);
        frame_of(reply);
        EXPECT_TRUE(no_reply(0));
    }));
}

TEST_F(SasAdapterTest, TerminatedIoEndsBeforeTheTaskManagementReply)
{
    sim::Disk& disk = insert_sas(3, "slow");
    ASSERT_DONE(drive([&] {
        const u16 handle = bring_up().at(3);
        spin_up(handle);
        // From here on the drive holds its commands, so both reads are still open when task
        // management comes.
        disk.hung = true;
        scsi(7, handle, {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 4096, false);
        scsi(8, handle, {0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0}, 4096, false);
        udelay(5000);
        EXPECT_TRUE(no_reply());
        auto& abort = request<mpi_scsi_task_mgmt_request>(30);
        abort.function = 0x01;
        abort.dev_handle = handle;
        abort.task_type = 1;
        abort.task_mid = 7;
        // Task management goes out with descriptor type 6 instead of the default 8, which is why
        // ask() is not used with its default.
        post(30, 6);
        // The aborted read must be answered first. A host that sees the task management reply may
        // reuse the SMID, and a late answer would then be taken for the new command's.
        const Reply first = next_reply();
        EXPECT_EQ(first.smid(), 7);
        // The mask drops the top bit of the status, which only says that log information comes
        // with it.
        EXPECT_EQ(view<mpi_scsi_io_reply>(frame_of(first)).ioc_status & 0x7FFF, 0x0048);
        const Reply second = next_reply();
        EXPECT_EQ(second.smid(), 30);
        const Bytes tm = frame_of(second);
        EXPECT_EQ(view<mpi_scsi_task_mgmt_reply>(tm).termination_count, 1u);

        auto& reset = request<mpi_scsi_task_mgmt_request>(30);
        reset.function = 0x01;
        reset.dev_handle = handle;
        // This needs no task_mid: it takes everything the drive still holds, which after the abort
        // is SMID 8 alone.
        reset.task_type = 3; // target reset
        post(30, 6);
        EXPECT_EQ(next_reply().smid(), 8) << "the other read, terminated";
        EXPECT_EQ(next_reply().smid(), 30);
    }));
}

// The board's variant without MSI-X: the function offers no MSI-X, and a waiting reply raises the shared line until the
// host takes it or masks replies.
class SasAdapterOnTheSharedLine : public SasAdapterTest {
protected:
    SasAdapterOnTheSharedLine() : SasAdapterTest({.board = sim::Board::Sas, .sas_shared_line = true}) {}

    static irq_result count(int, void* argument)
    {
        // request_irq() takes a plain function, so this is static and gets the fixture back
        // through the argument.
        auto& self = *static_cast<SasAdapterOnTheSharedLine*>(argument);
        self.interrupts_++;
        self.put(INTERRUPT_MASK, self.get(INTERRUPT_MASK) | 0x08); // replies masked, so that the line falls
        return IRQ_HANDLED;
    }

    u32 interrupts_ = 0;
};

TEST_F(SasAdapterOnTheSharedLine, AWaitingReplyRaisesTheLineUnlessMasked)
{
    insert_sas(0, "cold");
    ASSERT_DONE(drive([&] {
        EXPECT_EQ(pci_find_capability(device_, PCI_CAP_MSIX), 0) << "no MSI-X";
        // A shared line needs an argument that tells its users apart; free_irq() below must be
        // given the same one.
        ASSERT_EQ(request_irq(device_->irq, count, IRQF_SHARED, "test", this), 0);
        const u16 handle = bring_up().at(0);
        EXPECT_EQ(interrupts_, 0u) << "replies are masked until the host unmasks them";
        put(INTERRUPT_MASK, get(INTERRUPT_MASK) & ~0x08u);
        scsi(5, handle, {0x00, 0, 0, 0, 0, 0}, 0, false); // the power-on, by an error reply
        EXPECT_TRUE(wait_until([&] { return interrupts_ > 0; }));
        // The handler masked replies on its first call, so the line cannot raise a second
        // interrupt while the reply is still waiting.
        EXPECT_EQ(interrupts_, 1u);
        EXPECT_TRUE(get(INTERRUPT_STATUS) & 0x08) << "the reply waits";
        // The reply is taken before the mask is lifted. In the other order the line would rise
        // again at once and the count would be 2.
        EXPECT_EQ(scsi_reply(5)->scsi_status, 0x02);
        put(INTERRUPT_MASK, get(INTERRUPT_MASK) & ~0x08u);
        udelay(2000);
        EXPECT_EQ(interrupts_, 1u) << "nothing waits any more";
        // The handler holds a pointer to this fixture, so it must be gone before the fixture is.
        free_irq(device_->irq, this);
    }));
}

TEST_F(SasAdapterTest, APulledDriveEndsItsIoAndKeepsItsHandleUntilRemoved)
{
    sim::Disk& disk = insert_sas(4, "gone");
    ASSERT_DONE(drive([&] {
        const u16 handle = bring_up().at(4);
        spin_up(handle);
        // Keeps the read open, so that the pull finds something to end.
        disk.hung = true;
        scsi(9, handle, {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 4096, false);
        udelay(2000);
        machine_.pull(4);
        const auto ended = scsi_reply(9);
        ASSERT_TRUE(ended);
        // Here the top bit is expected too, since the next line reads the log information it
        // announces.
        EXPECT_EQ(ended->ioc_status, 0x8000 | 0x004B);
        EXPECT_EQ(ended->ioc_log_info >> 16, 0x3117);
        // The order is checked as well: the open read is answered first, and only then does the
        // topology event tell of the missing drive.
        const Reply event = next_reply();
        const Bytes bytes = frame_of(event);
        EXPECT_EQ(view<mpi_event_notification_reply>(bytes).event, 0x1C);
        EXPECT_EQ(view_as<mpi_sas_topology_phy_entry>(&bytes[40]).attached_dev_handle, handle);
        EXPECT_EQ(view_as<mpi_sas_topology_phy_entry>(&bytes[40]).phy_status & 0x0F, 2) << "not responding";

        scsi(10, handle, {0x00, 0, 0, 0, 0, 0}, 0, false);
        EXPECT_EQ(scsi_reply(10)->ioc_status, 0x0043) << "device not there";
        // The handle is given up only at the host's request. Before it, a command gets 0x0043, a
        // known device that isn't there; after it, the same command gets 0x0042.
        auto& remove = request<mpi_sas_io_unit_control_request>(31);
        remove.function = 0x1B;
        remove.operation = 0x0D;
        remove.dev_handle = handle;
        EXPECT_EQ(view<mpi_sas_io_unit_control_reply>(ask(31)).ioc_status, 0);
        scsi(10, handle, {0x00, 0, 0, 0, 0, 0}, 0, false);
        EXPECT_EQ(scsi_reply(10)->ioc_status, 0x0042) << "invalid handle";
    }));
}

TEST_F(SasAdapterTest, AFaultHoldsUntilADiagnosticResetAndNothingOutstandingIsAnswered)
{
    sim::Disk& disk = insert_sas(0, "disk");
    ASSERT_DONE(drive([&] {
        const u16 handle = bring_up().at(0);
        disk.hung = true;
        // Left open on purpose: the hung drive keeps it until the reset, and the last check of the
        // test shows that it never gets an answer.
        scsi(11, handle, {0x00, 0, 0, 0, 0, 0}, 0, false);
        machine_.sas().fault(0x1234);
        // State 4 is in the top four bits and the code given to fault() in the lower 16.
        EXPECT_EQ(get(DOORBELL), 0x40001234u);
        put(DOORBELL, 0x40u << 24); // a message unit reset does not leave FAULT
        udelay(1000);
        EXPECT_EQ(state(), FAULT);

        // The diagnostic register opens only after these keys are written in this order; the
        // leading 0 drops any half-entered sequence.
        for (u32 key : {0x0, 0xF, 0x4, 0xB, 0x2, 0x7, 0xD})
            put(WRITE_SEQUENCE, key);
        ASSERT_TRUE(get(HOST_DIAGNOSTIC) & 0x80) << "unlocked";
        // Reading first and adding the one bit keeps the register's other bits as they are.
        put(HOST_DIAGNOSTIC, get(HOST_DIAGNOSTIC) | 0x04);
        udelay(50000);
        EXPECT_TRUE(wait_until([&] { return !(get(HOST_DIAGNOSTIC) & 0x04); }));
        EXPECT_TRUE(get(HOST_DIAGNOSTIC) & 0x20) << "reset history";
        put(WRITE_SEQUENCE, 0);
        EXPECT_FALSE(get(HOST_DIAGNOSTIC) & 0x80) << "locked again";
        wait_ready();
        disk.hung = false;
        // After the reset the adapter starts its queues at entry 0. With the old index kept,
        // next_reply() would watch a slot that stays empty.
        post_index_ = {};
        free_index_ = 0;
        const std::map<u32, u16> again = bring_up();
        EXPECT_EQ(again.at(0), handle) << "the device keeps its handle";
        EXPECT_TRUE(no_reply());
    }));
}

TEST_F(SasAdapterTest, AMessageUnitResetGoesBackToReadyAndAHungRequestIsNeverAnswered)
{
    ASSERT_DONE(drive([&] {
        bring_up();
        // The next configuration request is swallowed, so the silence after it belongs to that
        // request and not to the adapter as a whole.
        machine_.sas().hang_next(0x04);
        auto& header = request<mpi_config_request>(2);
        header.function = 0x04;
        header.header.page_type = 0x01;
        post(2, 8);
        udelay(20000);
        EXPECT_TRUE(no_reply());
        put(DOORBELL, 0x40u << 24);
        // Waits until the adapter has taken the doorbell write, so that the state read next is the
        // one after the reset.
        EXPECT_TRUE(wait_until([&] { return !(get(INTERRUPT_STATUS) & SYS2IOC); }));
        EXPECT_EQ(state(), READY);
        machine_.sas().reset_itself();
        // Read with no delay after the reset, while the adapter is not yet back in READY.
        EXPECT_EQ(state(), 0) << "reset";
        wait_ready();
    }));
}

// A refused request is answered with the status it was given and does nothing; the next one of its function is served.
TEST_F(SasAdapterTest, ARefusedRequestIsAnsweredWithItsStatusAndTheNextIsServed)
{
    ASSERT_DONE(drive([&] {
        bring_up();
        machine_.sas().refuse_next(0x1D, 0x0006); // DIAG_BUFFER_POST, insufficient resources
        // Each call builds the frame anew, so both requests are the same and only the refusal can
        // explain the different status. The reply is returned by value, since the bytes from ask()
        // are gone when the call ends.
        auto post_buffer = [&] {
            auto& buffer = request<mpi_diag_buffer_post_request>(3);
            buffer.function = 0x1D;
            buffer.buffer_type = 0; // trace
            buffer.buffer_length = 4096;
            buffer.buffer_address = bus(DATA);
            return view<mpi_diag_buffer_post_reply>(ask(3));
        };
        const mpi_diag_buffer_post_reply refused = post_buffer();
        EXPECT_EQ(refused.function, 0x1D);
        EXPECT_EQ(refused.buffer_type, 0);
        EXPECT_EQ(refused.ioc_status, 0x0006);
        EXPECT_EQ(post_buffer().ioc_status, 0);
    }));
}

TEST_F(SasAdapterTest, ASataDriveIsTranslatedAndAnswersIdentifyPassThrough)
{
    machine_.insert(6, "sata", {.blocks = 1 << 16, .identity = {.model = "STAND-IN SATA MODEL"}});
    ASSERT_DONE(drive([&] {
        const u16 handle = bring_up().at(6);
        scsi(12, handle, {0x12, 0, 0, 0, 36, 0}, 36, false);
        EXPECT_FALSE(scsi_reply(12));
        EXPECT_EQ(test::text_of({data(12), 36}, 8, 8), "ATA     ");
        // The product field has 16 characters, so the model name of 19 loses its last three.
        EXPECT_EQ(test::text_of({data(12), 36}, 16, 16), "STAND-IN SATA MO");

        const Bytes written = pattern(8192, 3);
        std::memcpy(data(13), written.data(), written.size());
        scsi(13, handle, {0x2A, 0, 0, 0, 0, 64, 0, 0, 16, 0}, 8192, true, 3);
        EXPECT_FALSE(scsi_reply(13));
        // Eleven pieces are ten of 744 bytes and one of 752: one in the main frame, nine in the
        // first chain frame and the last in a second. Neither these nor the write's pieces keep to
        // block edges.
        scsi(14, handle, {0x28, 0, 0, 0, 0, 64, 0, 0, 16, 0}, 8192, false, 11);
        EXPECT_FALSE(scsi_reply(14));
        EXPECT_EQ(copy_of({data(14), 8192}), written);

        // WRITE BUFFER's download modes become DOWNLOAD MICROCODE; a mode that only shares their low bits is refused.
        machine_.disk_in(6)->tracing = true;
        scsi(13, handle, {0x3B, 0x05, 0, 0, 0, 0, 0, 0x04, 0, 0}, 1024, true);
        EXPECT_FALSE(scsi_reply(13));
        // A reference to the drive's own trace, so back() gives the latest command in all the
        // checks below.
        const auto& trace = machine_.disk_in(6)->trace;
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back().opcode, 0x92);
        EXPECT_EQ(trace.back().features, 0x07) << "the whole image at once";
        // 0x0D and 0x05 have the same low three bits, so a translation that looked at those alone
        // would accept it.
        scsi(13, handle, {0x3B, 0x0D, 0, 0, 0, 0, 0, 0x04, 0, 0}, 1024, true);
        const std::optional<mpi_scsi_io_reply> refused = scsi_reply(13);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->scsi_status, 0x02);

        // ATA PASS-THROUGH(16) takes the upper bytes of count, features and address only with EXTEND; (12) has none.
        struct Pass {
            const char* what;
            std::initializer_list<u8> cdb;
            u64 block;
            u16 count;
        };
        // Bit 0 of byte 1 is EXTEND. The first case sets it to 0 and puts 0xAA, 0x99, 0x77, 0x55
        // and 0x66 in the upper bytes, which must not show: count 2, block 0x1234. In the second,
        // byte 5 counts, so 0x01 and 0x00 make 256. The 12-byte form has its count in byte 4 and
        // its address from byte 5.
        const Pass passes[] = {
            {"16 without extend",
             {0x85, 0x06, 0, 0xAA, 0, 0x99, 0x02, 0x77, 0x34, 0x55, 0x12, 0x66, 0x00, 0x40, 0x42, 0},
             0x1234,
             2},
            {"16 with extend",
             {0x85, 0x07, 0, 0, 0, 0x01, 0x00, 0, 0x34, 0, 0x12, 0, 0x00, 0x40, 0x42, 0},
             0x1234,
             256},
            {"12", {0xA1, 0x06, 0, 0, 0x03, 0x34, 0x12, 0x00, 0x40, 0x42, 0, 0}, 0x1234, 3},
        };
        for (const Pass& pass : passes) {
            scsi(13, handle, pass.cdb, 0, false);
            // Success or not is of no interest, since the check is on what reached the drive. The
            // reply must still be taken, or the next command would find it in its place.
            scsi_reply(13);
            ASSERT_FALSE(trace.empty()) << pass.what;
            EXPECT_EQ(trace.back().opcode, 0x42) << pass.what;
            EXPECT_EQ(trace.back().block, pass.block) << pass.what;
            EXPECT_EQ(trace.back().sector_count, pass.count) << pass.what;
        }
        machine_.disk_in(6)->tracing = false;

        auto& identify = request<mpi_sata_passthrough_request>(15);
        identify.function = 0x1C;
        identify.dev_handle = handle;
        identify.passthrough_flags = 0x11;
        identify.data_length = 512;
        // Byte 0 is the type of a host-to-device register FIS, the 0x80 marks it as a command, and
        // 0xEC is IDENTIFY DEVICE; the other 17 bytes are 0.
        const u8 fis[20] = {0x27, 0x80, 0xEC};
        std::memcpy(identify.command_fis, fis, sizeof(fis));
        identify.sgl = {0xD3u << 24 | 512, static_cast<u32>(bus(DATA + 15 * 0x10000)),
                        static_cast<u32>(bus(DATA + 15 * 0x10000) >> 32)};
        const Bytes reply = ask(15);
        EXPECT_EQ(view<mpi_sata_passthrough_reply>(reply).ioc_status, 0);
        EXPECT_EQ(view<mpi_sata_passthrough_reply>(reply).transfer_count, 512u);
        char model[8];
        for (u32 i = 0; i < 8; i++)
            model[i] = static_cast<char>(data(15)[54 + (i ^ 1)]);
        EXPECT_EQ(std::string(model, 8), "STAND-IN");

        // A drive that hangs leaves the IDENTIFY unanswered: the IOC ends it as terminated once its limit has passed,
        // and serves the drive's next command when it answers again.
        machine_.disk_in(6)->hung = true;
        const sim::Time asked = machine_.now();
        // SMID 15's frame hasn't been cleared since, so ask() sends the same IDENTIFY again. The
        // wait in next_reply() has to be longer than the pass-through limit for this to succeed.
        const Bytes unanswered = ask(15);
        EXPECT_EQ(view<mpi_sata_passthrough_reply>(unanswered).ioc_status, 0x004B);
        EXPECT_GE(machine_.now() - asked, sim::SataTranslation::PASS_THROUGH_LIMIT);
        machine_.disk_in(6)->hung = false;
        EXPECT_EQ(view<mpi_sata_passthrough_reply>(ask(15)).ioc_status, 0);
        scsi(14, handle, {0x28, 0, 0, 0, 0, 64, 0, 0, 16, 0}, 8192, false, 11);
        EXPECT_FALSE(scsi_reply(14));
    }));
}

// A target reset ends a SATA drive's pass-through that the drive holds, before its own reply and long before the IOC's
// limit for an unanswered pass-through.
TEST_F(SasAdapterTest, ATargetResetEndsASataPassThroughBeforeItsReply)
{
    machine_.insert(6, "sata", {.blocks = 1 << 16});
    ASSERT_DONE(drive([&] {
        const u16 handle = bring_up().at(6);
        auto identify = [&] {
            // `this->` is needed because the local variable has the same name as the method and
            // hides it. The lambda only posts, leaving the reply to the caller.
            auto& request = this->request<mpi_sata_passthrough_request>(15);
            request.function = 0x1C;
            request.dev_handle = handle;
            request.passthrough_flags = 0x11;
            request.data_length = 512;
            const u8 fis[20] = {0x27, 0x80, 0xEC};
            std::memcpy(request.command_fis, fis, sizeof(fis));
            request.sgl = {0xD3u << 24 | 512, static_cast<u32>(bus(DATA + 15 * 0x10000)),
                           static_cast<u32>(bus(DATA + 15 * 0x10000) >> 32)};
            post(15, 8);
        };
        machine_.disk_in(6)->hung = true;
        identify();
        udelay(2000);
        EXPECT_TRUE(no_reply());
        const sim::Time reset_at = machine_.now();
        for (u8 task_type : {3, 5}) { // a target reset, then a logical unit reset of LUN 0
            SCOPED_TRACE(task_type);
            // The first round uses the IDENTIFY sent before the loop; the second needs a new one,
            // as the target reset has ended that.
            if (task_type == 5) {
                identify();
                udelay(2000);
            }
            auto& reset = request<mpi_scsi_task_mgmt_request>(30);
            reset.function = 0x01;
            reset.dev_handle = handle;
            reset.task_type = task_type;
            post(30, 6);
            const Reply ended = next_reply();
            // An assertion that stops the work, because a reply out of order would make the checks
            // below read the wrong frame.
            ASSERT_EQ(ended.smid(), 15) << "the pass-through ends first";
            const Bytes bytes = frame_of(ended);
            EXPECT_EQ(bytes[3], 0x1C);
            EXPECT_EQ(view<mpi_sata_passthrough_reply>(bytes).ioc_status & 0x7FFF, 0x0048) << "task terminated";
            const Reply tm = next_reply();
            EXPECT_EQ(tm.smid(), 30);
            EXPECT_EQ(view<mpi_scsi_task_mgmt_reply>(frame_of(tm)).termination_count, 1u);
        }
        // Both rounds together stay below the limit, so the resets ended the pass-throughs and not
        // the time running out.
        EXPECT_LT(machine_.now() - reset_at, sim::SataTranslation::PASS_THROUGH_LIMIT);

        machine_.disk_in(6)->hung = false;
        identify();
        const Reply again = next_reply();
        EXPECT_EQ(view<mpi_sata_passthrough_reply>(frame_of(again)).ioc_status, 0) << "the drive serves the next";
        for (u32 i = 0; i < 60; i++) // past the IOC's limit
            udelay(100000);
        EXPECT_TRUE(no_reply()) << "no late answer of the ended pass-throughs";
    }));
}

TEST_F(SasAdapterTest, TheSgpioFunctionAnswersSmpWithAndWithoutEndOfList)
{
    insert_sas(1, "disk");
    ASSERT_DONE(drive([&] {
        bring_up();
        auto& read = request<mpi_smp_passthrough_request>(16);
        read.function = 0x1A;
        // With this flag the request bytes are in the frame itself and the answer is in the reply.
        // The write below leaves it out and passes both through its two elements.
        read.passthrough_flags = 0x80;
        read.physical_port = 0xFF;
        read.request_data_length = 8;
        read.sas_address = BUILD_DEFAULT_SAS_ADDRESS;
        const u8 ask_gpio[8] = {0x40, 0x02, 0x01, 0x00, 0x02};
        std::memcpy(read.request, ask_gpio, sizeof(ask_gpio));
        const Bytes reply = ask(16);
        const auto& answer = view<mpi_smp_passthrough_reply>(reply);
        EXPECT_EQ(answer.ioc_status, 0);
        // Four bytes of header and eight of data, hence the 4 + 1 in the index below.
        ASSERT_EQ(answer.response_data_length, 12);
        EXPECT_EQ(answer.response_data[0], 0x41);
        EXPECT_EQ(answer.response_data[2], 0x00);
        EXPECT_EQ(answer.response_data[4 + 1] & 0x02, 0) << "a backplane answers";

        // The LEDs of bay 1 go out through two elements that carry no end-of-list.
        const u8 write_gpio[12] = {0x40, 0x82, 0x03, 0x00, 0x01, 0, 0, 0, 0x00, 0x05, 0x00, 0x00};
        std::memcpy(data(17), write_gpio, sizeof(write_gpio));
        auto& write = request<mpi_smp_passthrough_request>(17);
        write.function = 0x1A;
        write.physical_port = 0xFF;
        write.request_data_length = sizeof(write_gpio);
        write.sas_address = BUILD_DEFAULT_SAS_ADDRESS;
        write.sgl[0] = {0x56u << 24 | 12, static_cast<u32>(bus(DATA + 17 * 0x10000)),
                        static_cast<u32>(bus(DATA + 17 * 0x10000) >> 32)};
        // The answer goes 64 bytes further on, so it doesn't overwrite the request. The element
        // offers 16 bytes, of which the adapter reports using 4.
        write.sgl[1] = {0x52u << 24 | 16, static_cast<u32>(bus(DATA + 17 * 0x10000 + 64)),
                        static_cast<u32>(bus(DATA + 17 * 0x10000 + 64) >> 32)};
        EXPECT_EQ(view<mpi_smp_passthrough_reply>(ask(17)).response_data_length, 4);
        EXPECT_EQ(data(17)[64], 0x41);
        // The request has 8 bytes before its data, so the data's second byte, 0x05, is the one
        // that must appear at index 1.
        EXPECT_EQ(machine_.sas().sgpio_output()[1], 0x05);
    }));
}

TEST_F(SasAdapterTest, IstwiReachesTheBackplaneNvramThatManufacturingPage8Lists)
{
    ASSERT_DONE(drive([&] {
        bring_up();
        auto& page = request<mpi_config_request>(2);
        page.function = 0x04;
        page.action = 6; // read NVRAM
        page.header = {0, 348 / 4, 8, 0x09};
        page.page_buffer = {0xD3u << 24 | 348, static_cast<u32>(bus(DATA)), static_cast<u32>(bus(DATA) >> 32)};
        EXPECT_EQ(view<mpi_config_reply>(ask(2)).ioc_status, 0);
        const auto& eight = view_as<mpi_manufacturing_page8>(data(0));
        ASSERT_GE(eight.num_entries, 1);
        EXPECT_EQ(eight.entry[0].device_kind, 6);
        EXPECT_EQ(eight.entry[0].address, 0x50);
        const u32 offset_bytes = eight.entry[0].flags >> 8 & 7;
        // `written` below begins with two offset bytes, so the test can't go on if the page asks
        // for another number.
        ASSERT_EQ(offset_bytes, 2u);

        const u8 written[6] = {0x01, 0x00, 'q', 'x', 's', 'a'}; // offset 0x0100, then four bytes
        std::memcpy(data(18), written, sizeof(written));
        auto& write = request<mpi_toolbox_istwi_request>(18);
        write.function = 0x17;
        write.tool = 3;
        write.flags = 0x80;
        write.dev_index = 0;
        write.action = 2;
        write.tx_data_length = sizeof(written);
        // The 6 bytes are the two of the offset and the four of data; the reply's count covers
        // both.
        write.sgl[0] = {0xD7u << 24 | 6, static_cast<u32>(bus(DATA + 18 * 0x10000)),
                        static_cast<u32>(bus(DATA + 18 * 0x10000) >> 32)};
        const Bytes wrote = ask(18);
        EXPECT_EQ(view<mpi_toolbox_istwi_reply>(wrote).istwi_status, 0);
        EXPECT_EQ(view<mpi_toolbox_istwi_reply>(wrote).tx_data_count, 6);

        auto& read = request<mpi_toolbox_istwi_request>(18);
        read.function = 0x17;
        read.tool = 3;
        read.dev_index = 0;
        read.action = 3; // the offset out, then the data in
        // The offset is still in the first two bytes of data(18) from the write, so it is sent
        // again without being set.
        read.tx_data_length = 2;
        read.rx_data_length = 4;
        // 0xD6 lacks the lowest bit of the 0xD7 above, the one that ends the list, since the
        // element for the incoming data follows.
        read.sgl[0] = {0xD6u << 24 | 2, static_cast<u32>(bus(DATA + 18 * 0x10000)),
                       static_cast<u32>(bus(DATA + 18 * 0x10000) >> 32)};
        read.sgl[1] = {0xD3u << 24 | 4, static_cast<u32>(bus(DATA + 18 * 0x10000 + 64)),
                       static_cast<u32>(bus(DATA + 18 * 0x10000 + 64) >> 32)};
        const Bytes got = ask(18);
        EXPECT_EQ(view<mpi_toolbox_istwi_reply>(got).istwi_status, 0) << "asked again while the EEPROM writes";
        EXPECT_EQ(view<mpi_toolbox_istwi_reply>(got).rx_data_count, 4);
        EXPECT_EQ(test::text_of({data(18) + 64, 4}, 0, 4), "qxsa");
        // Looks into the NVRAM directly, which shows that the four bytes were stored at 0x100 and
        // not merely returned by the adapter.
        EXPECT_EQ(test::text_of(machine_.sas_nvram().backplane[0], 0x100, 4), "qxsa");
    }));
}

} // namespace
