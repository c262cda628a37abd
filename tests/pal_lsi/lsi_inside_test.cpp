// The SAS adapter's back-end from inside, against a register window of plain memory: the sizing of its queues, the
// scatter-gather lists it builds, how a SCSI IO reply becomes the request's outcome, the drain of the reply queue, the
// task-management ring, topology events and the hashed address of SATA drives. Expected values are worked out here.
#include "os/address.h"
#include "os/clock.h"
#include "pal/api.h"
#include "pal/manager.h"
#include "pal_lsi/config.h"
#include "pal_lsi/io.h"
#include "pal_lsi/ioc.h"
#include "pal_lsi/task_mgmt.h"
#include "pal_lsi/topology.h"
#include "resource/memory_pools.h"
#include "tests/support/inside/firmware_fixture.h"

#include <atomic>
#include <cstring>
#include <set>
#include <vector>

namespace test {
namespace {

constexpr u32 FRAME = 128;
constexpr u32 REGISTER_BYTES = 256;

// Written out here, so that a wrong number in the module's headers cannot agree with itself.
constexpr u8 SGE_SIMPLE_READ = 0x12;
constexpr u8 SGE_SIMPLE_WRITE = 0x16;
constexpr u8 SGE_CHAIN = 0x32;
constexpr u8 SGE_LAST_ELEMENT = 0x80;
constexpr u8 SGE_END = 0xC1;

struct facts {
    u16 credit = 600;
    u16 frame_bytes = FRAME;
    u16 reply_bytes = FRAME;
    u16 max_post = 0xFFFF;
    u16 targets = 32;
    u16 expanders = 8;
    u8 chain_depth = 8;
};

// An adapter record with its host memory partitioned, and a window of plain memory for its registers.
struct adapter {
    PALRoot root{};
    LsiDevExt ext{};
    u8* registers = nullptr;

    explicit adapter(const facts& given = {}, u8 queues = 1)
    {
        registers = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_NO_WAIT, REGISTER_BYTES));
        std::memset(registers, 0, REGISTER_BYTES);
        root.callouts.AllocMemory = PAL_CO_AllocMemory;
        root.callouts.FreeMemory = PAL_CO_FreeMemory;
        root.backend = &ext;
        root.kind = BACKEND_MPI;
        ext.root = &root;
        ext.registers = registers;
        ext.request_credit = given.credit;
        ext.frame_bytes = given.frame_bytes;
        ext.reply_bytes = given.reply_bytes;
        ext.max_post_depth = given.max_post;
        ext.max_targets = given.targets;
        ext.max_expanders = given.expanders;
        ext.max_enclosures = 2;
        ext.max_chain_depth = given.chain_depth;
        ext.multi_queue = true;
        ext.max_msix = 16;
        ext.ports = 1;
        ext.poll_limit = 600'000;
        ext.sgpio_handle = NO_HANDLE;
        EXPECT_TRUE(size_queues(ext, queues));
        EXPECT_TRUE(take_host_memory(ext));
        LsiMpiPartitionMemory(ext);
        DevExtArray[0] = &ext;
    }

    // A buffer and a header for SAS device page 0, into which the topology's handling reads each device.
    void take_device_page()
    {
        ext.ext_buffers[EXT_SAS_DEVICE_0] = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_NO_WAIT, 64));
        ext.ext_headers[EXT_SAS_DEVICE_0] = {
            .version = 1, .number = 0, .type = 0x0F, .ext_length = 14, .ext_type = 0x12};
    }

    // Past the start of day's mapping, beside a PAL that knows no device.
    void pass_the_start_of_day()
    {
        static PALDeviceInfo devices[MAX_DRIVES];
        for (PALDeviceInfo& device : devices)
            device = {};
        PALMGR.devices = devices;
        ext.sod_mapping_done = true;
        ext.initialised = true;
    }

    u32 reg(u32 offset) const
    {
        u32 value;
        std::memcpy(&value, registers + offset, 4);
        return value;
    }
};

struct sizing_case {
    const char* name;
    facts given;
    u8 queues;
    u16 slots, reply_frames, free_depth, post_depth;
    u8 queue_count;
    bool multi_queue;
};

class LsiSizing : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, LsiSizing, testing::Values(Schedule{}));

// N = credit - 7 (at most 512); RF = N + 32, or + 31 when N is a multiple of 16; the free queue is RF rounded down to
// 16, plus 16; the post queue RF + N + 1 rounded up to 16, and when that is deeper than the IOC allows, N, RF and
// the free queue lose half the excess, rounded up to 16.
TEST_P(LsiSizing, QueuesFollowTheIocsFacts)
{
    const sizing_case cases[] = {
        {"credit 600 is capped", {.credit = 600}, 1, 512, 543, 544, 1056, 1, false},
        {"credit 100", {.credit = 100}, 1, 93, 125, 128, 224, 1, false},
        // 1056 deep asked, 1000 allowed: (56 / 2) rounded up to 16 is 32.
        {"post queue cut", {.credit = 600, .max_post = 1000}, 1, 480, 511, 512, 1000, 1, false},
        {"twenty queues give sixteen", {.credit = 100}, 20, 93, 125, 128, 224, 16, true},
    };
    in_kernel([&] {
        start_memory_pools();
        for (const sizing_case& c : cases) {
            SCOPED_TRACE(c.name);
            adapter a(c.given, c.queues);
            EXPECT_EQ(a.ext.slots, c.slots);
            EXPECT_EQ(a.ext.reply_frames, c.reply_frames);
            EXPECT_EQ(a.ext.reply_free_depth, c.free_depth);
            EXPECT_EQ(a.ext.post_depth, c.post_depth);
            EXPECT_EQ(a.ext.queues, c.queue_count);
            EXPECT_EQ(a.ext.multi_queue, c.multi_queue);
        }
    });
}

TEST_P(LsiSizing, GeometryOfFramesAndLists)
{
    in_kernel([] {
        start_memory_pools();
        adapter a({.targets = 100, .expanders = 3});
        // 128-byte frames: one element in the main frame, then a chain element at dword 27; nine per chain frame.
        EXPECT_EQ(a.ext.main_sges, 1);
        EXPECT_EQ(a.ext.chain_sges, 9);
        EXPECT_EQ(a.ext.chain_offset, 27u);
        EXPECT_EQ(a.ext.chains_per_request, 8); // (64 - 1) / 9 + 1, within the depth of 8
        EXPECT_EQ(a.ext.sense_chain_bytes, 8u * FRAME + 256);
        EXPECT_EQ(a.ext.map_size, 32);
        EXPECT_EQ(a.ext.topology_lists, 40);
        // Every descriptor of the post queue is free, every tracker of a SCSI slot is in the ring in SMID order.
        for (u32 i = 0; i < a.ext.post_depth; i++)
            EXPECT_EQ(a.ext.post_queue[i].words[0].get(), 0xFFFFFFFFu);
        for (u16 smid = 1; smid <= a.ext.slots; smid++)
            EXPECT_EQ(a.ext.ring[smid - 1]->smid, smid);
    });
}

// An IOC whose values leave no room is refused rather than believed.
TEST_P(LsiSizing, ImpossibleFactsAreRefused)
{
    in_kernel([] {
        start_memory_pools();
        for (const facts& given : {facts{.credit = 7}, facts{.frame_bytes = 64}, facts{.chain_depth = 0}}) {
            LsiDevExt ext{};
            ext.request_credit = given.credit;
            ext.frame_bytes = given.frame_bytes;
            ext.reply_bytes = given.reply_bytes;
            ext.max_post_depth = given.max_post;
            ext.max_chain_depth = given.chain_depth;
            ext.max_targets = 32;
            EXPECT_FALSE(size_queues(ext, 1));
        }
    });
}

// ---- Scatter-gather ----

struct element {
    u8 flags;
    u32 length;
    u64 address;
};

element element_at(const u8* at)
{
    u32 words[3];
    std::memcpy(words, at, 12);
    return {static_cast<u8>(words[0] >> 24), words[0] & 0xFFFFFF, u64{words[2]} << 32 | words[1]};
}

struct chain {
    u16 length;
    u8 next_offset;
    u8 flags;
    u64 address;
};

chain chain_at(const u8* at)
{
    u32 words[3];
    std::memcpy(words, at, 12);
    return {static_cast<u16>(words[0]), static_cast<u8>(words[0] >> 16), static_cast<u8>(words[0] >> 24),
            u64{words[2]} << 32 | words[1]};
}

class LsiScatterGather : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, LsiScatterGather, testing::Values(Schedule{}));

// Sends a request of `count` elements (bus addresses 0x1000 * (i + 1), 512 bytes each) and follows its list from
// the frame through the chain frames, as the IOC would.
std::vector<element> send_and_follow(adapter& a, physical_request& request, u32 count, bool write,
                                     std::vector<chain>& chains)
{
    request.transfer.sg_count = count;
    request.transfer.bytes_to_transfer = 512 * count;
    request.transfer.host_sg_flags = SG_ALL_BUS_ADDRESSES;
    request.transfer.flags = write ? TRANSFER_OUT : TRANSFER_IN;
    for (u32 i = 0; i < count; i++)
        request.transfer.sg[i] = {0x1000 * (i + 1), 512, 0};
    request.cdb[0] = write ? 0x2A : 0x28;
    request.cdb_length = 10;
    request.pal.UserCmdPtr = &request;
    request.pal.RequestType = PAL_REQ_TYPE_SAS;
    request.pal.Handle = 0;
    request.iop = LSI_shim_AllocRequest(&a.ext);
    EXPECT_NE(request.iop, nullptr);
    const u16 smid = *static_cast<u16*>(request.iop);
    EXPECT_EQ(LSI_shim_SendRequest(a.root, request.pal), PAL_OK);

    std::vector<element> found;
    const u8* frame = a.ext.frame_of(smid);
    const u8 chain_offset = frame[2];
    const u8* at = frame + 0x60;
    u32 in_segment = chain_offset == 0 ? count : (chain_offset * 4 - 0x60) / 12;
    for (;;) {
        for (u32 i = 0; i < in_segment; i++, at += 12)
            found.push_back(element_at(at));
        if (found.size() >= count)
            break;
        const chain next = chain_at(at);
        chains.push_back(next);
        at = static_cast<const u8*>(OS_phys_to_virt(next.address));
        in_segment = next.next_offset != 0 ? next.next_offset / 3 : next.length / 12;
    }
    // The descriptor went to the adapter's post registers: the SMID, and the device handle in the high word.
    EXPECT_EQ(a.reg(0xC0), u32{smid} << 16);
    return found;
}

TEST_P(LsiScatterGather, LongListsChainBothWays)
{
    in_kernel([] {
        start_memory_pools();
        for (bool write : {false, true}) {
            SCOPED_TRACE(write ? "write" : "read");
            adapter a;
            auto* request = mem_alloc_zeroed<physical_request>(MEM_LPRAM, MEM_NO_WAIT);
            std::vector<chain> chains;
            const u32 count = 64;
            const std::vector<element> found = send_and_follow(a, *request, count, write, chains);
            ASSERT_EQ(found.size(), count);
            const u8 simple = write ? SGE_SIMPLE_WRITE : SGE_SIMPLE_READ;
            for (u32 i = 0; i < count; i++) {
                SCOPED_TRACE(i);
                EXPECT_EQ(found[i].address, 0x1000u * (i + 1));
                EXPECT_EQ(found[i].length, 512u);
                u8 flags = simple;
                if (i == 0)
                    flags |= SGE_LAST_ELEMENT; // the last of the main frame
                if (i == count - 1)
                    flags |= SGE_END;
                EXPECT_EQ(found[i].flags, flags);
            }
            // 1 in the frame, then 63 = 9 * 7 in seven chain frames: each chain element but the last says 9 + 1
            // elements and where its successor lies.
            ASSERT_EQ(chains.size(), 7u);
            for (u32 c = 0; c < chains.size(); c++) {
                EXPECT_EQ(chains[c].flags, SGE_CHAIN);
                const bool last = c + 1 == chains.size();
                EXPECT_EQ(chains[c].length, last ? 9 * 12 : 10 * 12);
                EXPECT_EQ(chains[c].next_offset, last ? 0 : 27);
            }
            // The SCSI IO carries the direction and the length.
            const auto& io = view_as<mpi_scsi_io_request>(request->iop);
            EXPECT_EQ(io.control.get() & 0x03000000u, write ? 0x01000000u : 0x02000000u);
            EXPECT_EQ(io.data_length.get(), 512u * count);
            EXPECT_EQ(io.chain_offset, 27);
            __mem_free(MEM_LPRAM, request);
        }
    });
}

// A good reply sets only the driver status: what an earlier try of the request left is cleared as it is sent.
TEST_P(LsiScatterGather, OneElementNeedsNoChain)
{
    in_kernel([] {
        start_memory_pools();
        adapter a;
        auto* request = mem_alloc_zeroed<physical_request>(MEM_LPRAM, MEM_NO_WAIT);
        request->iop_error = 4;
        request->iop_scsi_status = 1;
        request->iop_sense.bytes[0] = 0x70;
        request->iop_sense.bytes[2] = 0x03;
        request->iop_residual = 3072;
        std::vector<chain> chains;
        const std::vector<element> found = send_and_follow(a, *request, 1, false, chains);
        EXPECT_EQ(request->iop_error, 0);
        EXPECT_EQ(request->iop_scsi_status, 0);
        EXPECT_EQ(request->iop_residual, 0u);
        EXPECT_EQ(request->iop_sense.bytes[0], 0);
        EXPECT_EQ(request->iop_sense.bytes[2], 0);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_TRUE(chains.empty());
        EXPECT_EQ(found[0].flags, SGE_SIMPLE_READ | SGE_END);
        EXPECT_EQ(static_cast<u8*>(request->iop)[2], 0); // no chain offset
        __mem_free(MEM_LPRAM, request);
    });
}

// ---- The request descriptor ----

class LsiPost : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, LsiPost, testing::Values(Schedule{}));

// The IOC is told of all sixteen of its vectors, but only four reply queues are made here: a request of the host's
// queue 4 or above would have its reply posted past them, so its descriptor names queue 0.
TEST_P(LsiPost, ReplyQueueNamedOnlyWhenItWasMade)
{
    struct post_case {
        u8 msix_vector;
        u32 queue_named;
    };
    const post_case cases[] = {{0, 0}, {3, 3}, {4, 0}, {15, 0}, {200, 0}};
    in_kernel([&] {
        start_memory_pools();
        adapter a({}, 4);
        ASSERT_EQ(a.ext.queues, 4);
        for (const post_case& c : cases) {
            SCOPED_TRACE(c.msix_vector);
            auto* request = mem_alloc_zeroed<physical_request>(MEM_LPRAM, MEM_NO_WAIT);
            request->cdb_length = 6; // TEST UNIT READY: no data
            request->msix_vector = c.msix_vector;
            request->pal.UserCmdPtr = request;
            request->pal.RequestType = PAL_REQ_TYPE_SAS;
            request->iop = LSI_shim_AllocRequest(&a.ext);
            ASSERT_NE(request->iop, nullptr);
            const u16 smid = *static_cast<u16*>(request->iop);
            EXPECT_EQ(LSI_shim_SendRequest(a.root, request->pal), PAL_OK);
            // SMID in bits 16-31, the queue in bits 8-15, request type 0 (SCSI IO).
            EXPECT_EQ(a.reg(0xC0), u32{smid} << 16 | c.queue_named << 8);
            __mem_free(MEM_LPRAM, request);
        }
    });
}

// ---- Outcome of a SCSI IO reply ----

struct outcome_case {
    const char* name;
    u16 ioc_status;
    u8 scsi_status;
    u8 scsi_state;
    u8 opcode;
    u32 transfer_count;
    u8 flags_for_xor;
    u32 tm_in_flight;
    u8 driver_status, iop_error, iop_scsi_status;
    u32 residual;
};

class LsiOutcome : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, LsiOutcome, testing::Values(Schedule{}));

TEST_P(LsiOutcome, IocStatusAndScsiStatusGiveTheRequestsOutcome)
{
    // The SCSI status is kept shifted right once, as the rest of the firmware holds it.
    const outcome_case cases[] = {
        {"success", 0x0000, 0x00, 0, 0x28, 4096, 0, 0, 0, 0, 0, 0},
        {"invalid function", 0x0001, 0, 0, 0x28, 0, 0, 0, 4, 48, 0, 0},
        {"busy", 0x0002, 0, 0, 0x28, 0, 0, 0, 4, 4, 0, 0},
        {"invalid handle", 0x0042, 0, 0, 0x28, 0, 0, 0, 4, 6, 0, 0},
        {"recovered", 0x0040, 0, 0, 0x28, 4096, 0, 0, 2, 0, 0, 0},
        {"recovered in an XOR read", 0x0040, 0, 0, 0x28, 4096, 1, 0, 4, 4, 1, 0},
        {"not there", 0x0043, 0, 0, 0x28, 0, 0, 0, 4, 10, 0, 0},
        {"overrun", 0x0044, 0, 0, 0x28, 4608, 0, 0, 4, 18, 0, 512},
        {"underrun of a block read fails", 0x0045, 0, 0, 0x28, 1024, 0, 0, 4, 34, 0, 3072},
        {"underrun of an inquiry", 0x0045, 0, 0, 0x12, 1024, 0, 0, 2, 34, 0, 3072},
        {"underrun with BUSY", 0x0045, 0x08, 0, 0x28, 0, 0, 0, 4, 4, 4, 0},
        {"data error", 0x0046, 0, 0, 0x28, 0, 0, 0, 4, 15, 0, 0},
        {"protocol error", 0x0047, 0, 0, 0x28, 0, 0, 0, 4, 20, 0, 0},
        {"terminated by abort", 0x0048, 0, 0, 0x28, 0, 0, 1, 4, 2, 0, 0},
        {"terminated by target reset", 0x0048, 0, 0, 0x28, 0, 0, 3, 4, 23, 0, 0},
        {"terminated by LU reset", 0x0048, 0, 0, 0x28, 0, 0, 5, 4, 39, 0, 0},
        {"terminated, nothing in flight", 0x0048, 0, 0, 0x28, 0, 0, 0, 4, 49, 0, 0},
        {"IOC terminated", 0x004B, 0, 0, 0x28, 0, 0, 0, 4, 2, 0, 0},
        {"externally terminated", 0x004C, 0, 0, 0x28, 0, 0, 0, 4, 46, 0, 0},
        {"unknown status", 0x0099, 0, 0, 0x28, 0, 0, 0, 4, 49, 0, 0},
        {"check condition with sense", 0x0000, 0x02, 0x01, 0x28, 0, 0, 0, 4, 4, 1, 0},
        {"check condition without sense", 0x0000, 0x02, 0x00, 0x28, 0, 0, 0, 4, 4, 1, 0},
        {"autosense failed", 0x0000, 0x02, 0x02, 0x28, 0, 0, 0, 4, 16, 1, 0},
        {"reservation conflict with sense", 0x0000, 0x18, 0x01, 0x28, 0, 0, 0, 4, 49, 0x0C, 0},
        {"task set full", 0x0000, 0x28, 0x00, 0x28, 0, 0, 0, 4, 4, 0x14, 0},
    };
    in_kernel([&] {
        start_memory_pools();
        u8 sense[256] = {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x00};
        for (const outcome_case& c : cases) {
            SCOPED_TRACE(c.name);
            physical_request request{};
            request.cdb[0] = c.opcode;
            request.transfer.bytes_to_transfer = 4096;
            request.transfer.flags = c.flags_for_xor ? u32{TRANSFER_FOR_XOR} : 0u;
            mpi_scsi_io_reply reply{};
            reply.function = 0;
            reply.ioc_status = c.ioc_status;
            reply.scsi_status = c.scsi_status;
            reply.scsi_state = c.scsi_state;
            reply.transfer_count = c.transfer_count;
            reply.sense_count = 18;
            judge_scsi_io(reply, sense, c.tm_in_flight, request);
            EXPECT_EQ(request.driver_status, c.driver_status);
            EXPECT_EQ(request.iop_error, c.iop_error);
            EXPECT_EQ(request.iop_scsi_status, c.iop_scsi_status);
            EXPECT_EQ(request.iop_residual, c.residual);
            const bool sense_copied = (c.scsi_state & 0x01) != 0;
            EXPECT_EQ(request.iop_sense.bytes[0], sense_copied ? 0x70 : 0);
            EXPECT_EQ(request.iop_sense.bytes[12], sense_copied ? 0x11 : 0);
        }
    });
}

// A time-out's abort ends its command as timed out, and is cleared for the retry.
TEST_P(LsiOutcome, AbortOfATimedOutCommandSaysTimeout)
{
    in_kernel([] {
        physical_request request{};
        request.abort_on_timeout = TIMEOUT_EXPIRED;
        mpi_scsi_io_reply reply{};
        reply.ioc_status = 0x0048;
        const u8 sense[18] = {};
        judge_scsi_io(reply, sense, 1, request);
        EXPECT_EQ(request.iop_error, 11);
        EXPECT_EQ(request.abort_on_timeout, 0);
    });
}

// ---- The drain ----

class LsiDrain : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, LsiDrain, testing::Values(Schedule{}));

TEST_P(LsiDrain, HalfWrittenDescriptorStopsTheDrain)
{
    in_kernel([] {
        start_memory_pools();
        adapter a;
        a.ext.post_queue[0].words[0] = 0x00010001; // an address reply of SMID 1, its address not written yet
        EXPECT_EQ(LSI_shim_DPC(a.ext, PAL_LEGACY_QUEUE), 0u);
        EXPECT_EQ(a.ext.post_index[0], 0);
        EXPECT_EQ(a.reg(0x6C), 0u);
    });
}

// Replies that name no frame of the reply queue, or a SMID the IOC was never given, are dropped without touching
// memory they name; the reply-free queue gets nothing back for them.
TEST_P(LsiDrain, RepliesFromOutsideAreBoundedAndDropped)
{
    in_kernel([&, this] {
        start_memory_pools();
        adapter a;
        const u32 foreign = a.ext.replies_low + a.ext.reply_frames * u32{a.ext.reply_bytes}; // just past the last
        a.ext.post_queue[0].words[0] = 0x00010001;
        a.ext.post_queue[0].words[1] = foreign;
        a.ext.post_queue[1].words[0] = 0x00010001;
        a.ext.post_queue[1].words[1] = a.ext.replies_low + 4; // inside, but not a frame's start
        a.ext.post_queue[2].words[0] = 0xFFFF0000;            // a good SCSI IO of a SMID that does not exist
        a.ext.post_queue[2].words[1] = 0;
        EXPECT_EQ(LSI_shim_DPC(a.ext, PAL_LEGACY_QUEUE), 3u);
        // Queue 255 drains queue 0 and writes the index with queue 0 in the top byte.
        EXPECT_EQ(a.reg(0x6C), 3u);
        EXPECT_EQ(a.ext.reply_free_index, 0);
        EXPECT_TRUE(logged("PAL Shim DPC: Unknown reply type"));
        for (u32 i = 0; i < 3; i++)
            EXPECT_EQ(a.ext.post_queue[i].words[0].get(), 0xFFFFFFFFu);
    });
}

// A reply for a slot that holds no request, repeated or stray, gives no slot back: every slot is still handed out,
// each once.
TEST_P(LsiDrain, ReplyForNoRequestGivesNoSlotBack)
{
    in_kernel([&, this] {
        start_memory_pools();
        adapter a({.credit = 23});
        ASSERT_EQ(a.ext.slots, 16);
        // An event that the first slot acknowledges.
        u8 event[FRAME] = {};
        auto& notification = view_as<mpi_event_notification_reply>(event);
        notification.msg_length = sizeof(mpi_event_notification_reply) / 4;
        notification.function = MPI_FUNCTION_EVENT_NOTIFICATION;
        notification.event = 0x0002;
        notification.ack_required = 1;
        HandleEventNotification(a.ext, event);
        ASSERT_EQ(a.ext.tracker(1).request, &event_ack_marker);

        auto answer = [&](u32 position, u16 smid, u8 function) {
            u8* frame = a.ext.replies + position * FRAME;
            std::memset(frame, 0, FRAME);
            view_as<mpi_default_reply>(frame).function = function;
            a.ext.post_queue[position].words[0] = u32{smid} << 16 | 0x01; // an address reply
            a.ext.post_queue[position].words[1] = a.ext.replies_low + position * FRAME;
        };
        answer(0, 1, 0x08); // the acknowledge's reply
        answer(1, 1, 0x08); // the same reply once more
        answer(2, 5, 0x00); // a SCSI IO reply of a slot never handed out
        EXPECT_EQ(LSI_shim_DPC(a.ext, PAL_LEGACY_QUEUE), 3u);
        EXPECT_TRUE(logged("PAL Shim CompleteIO: NULL request ptr"));
        EXPECT_EQ(a.ext.reply_free_index, 3); // the frames go back all the same

        std::set<u16> handed_out;
        for (u32 n = 0; n <= 2u * a.ext.slots; n++) {
            void* frame = LSI_shim_AllocRequest(&a.ext);
            if (frame == nullptr)
                break;
            EXPECT_TRUE(handed_out.insert(*static_cast<u16*>(frame)).second) << *static_cast<u16*>(frame);
        }
        EXPECT_EQ(handed_out.size(), a.ext.slots);
    });
}

// ---- Task management ----

class LsiTaskManagement : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, LsiTaskManagement, testing::Values(Schedule{}));

TEST_P(LsiTaskManagement, OneInFlightFortyQueuedThenRefused)
{
    in_kernel([] {
        start_memory_pools();
        adapter a;
        a.ext.map[2].dev_handle = 0x11;
        EXPECT_EQ(LSI_shim_ResetLU(0, 2, 3), PAL_OK);
        const auto& message = view_as<mpi_scsi_task_mgmt_request>(a.ext.frame_of(a.ext.smid_of(SERVICE_TASKS)));
        EXPECT_EQ(message.function, 0x01);
        EXPECT_EQ(message.task_type, 5);
        EXPECT_EQ(message.dev_handle.get(), 0x11);
        EXPECT_EQ(message.lun[1], 3);
        EXPECT_EQ(a.reg(0xC0), u32{a.ext.smid_of(SERVICE_TASKS)} << 16 | 0x06);
        EXPECT_EQ(a.ext.tm_timeout, 15u);
        for (u32 i = 0; i < 40; i++)
            EXPECT_EQ(LSI_shim_AbortTaskSet(0, 2, 0), PAL_OK);
        EXPECT_EQ(LSI_shim_AbortTaskSet(0, 2, 0), 16u);
    });
}

TEST_P(LsiTaskManagement, NexusResetCarriesItsFlag)
{
    in_kernel([] {
        start_memory_pools();
        adapter a;
        a.ext.map[4].dev_handle = 0x21;
        EXPECT_EQ(LSI_shim_DeviceITNexusReset(0, 4), PAL_OK);
        const auto& message = view_as<mpi_scsi_task_mgmt_request>(a.ext.frame_of(a.ext.smid_of(SERVICE_TASKS)));
        EXPECT_EQ(message.task_type, 3);
        EXPECT_EQ(message.msg_flags, 0x08);
        EXPECT_EQ(message.dev_handle.get(), 0x21);
    });
}

// An abort of a request that is no longer with the IOC sends nothing and leaves nothing in flight.
TEST_P(LsiTaskManagement, AbortOfAFinishedRequestSendsNothing)
{
    in_kernel([] {
        start_memory_pools();
        adapter a;
        PALPhyReq gone{};
        physical_request owner{};
        gone.UserCmdPtr = &owner;
        gone.PALRootPtr = &a.root;
        EXPECT_EQ(LSI_shim_AbortTask(0, 1, 0, &gone), PAL_OK);
        EXPECT_EQ(a.ext.tm_in_flight, 0u);
        EXPECT_EQ(a.reg(0xC0), 0u);
    });
}

TEST_P(LsiTaskManagement, RefusedWhileRecovering)
{
    in_kernel([] {
        start_memory_pools();
        adapter a;
        a.ext.recovery_state = RECOVERY_WAIT_READY;
        EXPECT_EQ(LSI_shim_ResetDevice(0, 1), 16u);
        EXPECT_EQ(LSI_shim_AbortTaskSet(0, 1, 0), 16u);
        EXPECT_EQ(LSI_shim_AllocRequest(&a.ext), nullptr);
    });
}

// ---- Recovery and events ----

class LsiRecovery : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, LsiRecovery, testing::Values(Schedule{}));

// An acknowledge of an event holds its slot with a marker, not a request: completing everything on a reset passes
// over it and frees the slot.
TEST_P(LsiRecovery, CompletingEverythingSkipsAnEventAcknowledge)
{
    in_kernel([] {
        start_memory_pools();
        adapter a;
        u8 frame[FRAME] = {};
        auto& notification = view_as<mpi_event_notification_reply>(frame);
        notification.msg_length = sizeof(mpi_event_notification_reply) / 4;
        notification.function = MPI_FUNCTION_EVENT_NOTIFICATION;
        notification.event = 0x0002;
        notification.ack_required = 1;
        notification.event_context = 0x1234;
        HandleEventNotification(a.ext, frame);
        const auto& ack = view_as<mpi_event_ack_request>(a.ext.frame_of(1));
        EXPECT_EQ(ack.function, 0x08);
        EXPECT_EQ(ack.event_context.get(), 0x1234u);
        EXPECT_EQ(a.ext.tracker(1).request, &event_ack_marker);
        CompleteAllRequests(a.ext);
        EXPECT_EQ(a.ext.tracker(1).request, nullptr);
    });
}

// With every SCSI slot taken, an event that must be acknowledged resets the IOC and starts recovery.
TEST_P(LsiRecovery, AcknowledgeWithoutAFreeSlotStartsRecovery)
{
    in_kernel([this] {
        start_memory_pools();
        adapter a({.credit = 23});
        for (u16 smid = 1; smid <= a.ext.slots; smid++)
            ASSERT_NE(LSI_shim_AllocRequest(&a.ext), nullptr);
        std::memset(a.registers, 0xFF, 4); // an adapter that is gone: the reset gives up at once
        u8 frame[FRAME] = {};
        auto& notification = view_as<mpi_event_notification_reply>(frame);
        notification.msg_length = sizeof(mpi_event_notification_reply) / 4;
        notification.event = 0x0002;
        notification.ack_required = 1;
        HandleEventNotification(a.ext, frame);
        EXPECT_TRUE(logged("PAL Shim: EventAck no credits"));
        EXPECT_EQ(a.ext.recovery_state, RECOVERY_WAIT_READY);
    });
}

// Re-enabling an adapter whose IOC never comes back waits no longer than bring-up would, and leaves the rest to the
// watchdog.
TEST_P(LsiRecovery, ReEnableGivesUpOnAnIocThatNeverGetsReady)
{
    in_kernel([this] {
        start_memory_pools();
        adapter a;
        a.ext.shut_down = true; // disabled
        a.ext.stopped = true;
        const u32 fault = 0x40000000 | 0x2610;
        std::memcpy(a.registers, &fault, 4);
        LSI_shim_EnableAdapter(0);
        EXPECT_TRUE(logged("PAL Shim: F/W Fault - Code 2610"));
        EXPECT_TRUE(logged("PAL Shim: IOCInit failed"));
        EXPECT_FALSE(a.ext.stopped);
        EXPECT_FALSE(a.ext.shut_down);
    });
}

// ---- The interrupt handler beside the watchdog ----

class LsiInterrupts : public FirmwareTest {};
INSTANTIATE_ON_EVERY_SCHEDULE(LsiInterrupts);

// The handler looks at the adapter's state outside the section, on another processor than the watchdog that rebuilds
// the IOC: it serves the queue before the fault and while a step of the recovery runs, and nothing between the steps.
TEST_P(LsiInterrupts, BetweenTheStepsOfARecoveryNothingIsServed)
{
    in_kernel([] {
        start_memory_pools();
        adapter a; // its doorbell reads 0: an IOC in RESET, which the watchdog takes for a fault
        EXPECT_EQ(LSI_shim_HwInterrupt(a.root, 0), 1u);
        std::atomic<bool> ended = false;
        u32 calls = 0;
        start_tasks({[&] {
                         for (u32 tick = 0; tick < 50; tick++) {
                             WatchdogTimer(&a.ext);
                             OS_sleep(1);
                         }
                         ended = true;
                     },
                     [&] {
                         while (!ended) {
                             LSI_shim_HwInterrupt(a.root, 0);
                             calls++;
                             cpu_relax();
                         }
                     }});
        join_tasks();
        EXPECT_GT(calls, 0u);
        EXPECT_EQ(a.ext.recovery_state, RECOVERY_WAIT_READY); // still waiting for READY
        EXPECT_EQ(a.ext.recovery_ticks, 50);
        EXPECT_FALSE(a.ext.busy);
        EXPECT_EQ(LSI_shim_HwInterrupt(a.root, 0), 0u);
    });
}

// ---- Topology ----

class LsiTopology : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, LsiTopology, testing::Values(Schedule{}));

std::vector<u8> topology_event(u8 entries, u8 start_phy, u8 reason, u16 first_handle)
{
    std::vector<u8> frame(FRAME, 0);
    auto& notification = view_as<mpi_event_notification_reply>(frame.data());
    notification.function = MPI_FUNCTION_EVENT_NOTIFICATION;
    notification.event = 0x001C;
    notification.msg_length = static_cast<u8>((40 + 4 * entries) / 4);
    notification.event_data_length = static_cast<u16>((12 + 4 * entries) / 4);
    auto& data = view_as<mpi_event_data_sas_topology_change_list>(frame.data() + 28);
    data.num_entries = entries;
    data.start_phy_num = start_phy;
    for (u8 i = 0; i < entries; i++) {
        auto& phy = view_as<mpi_sas_topology_phy_entry>(frame.data() + 40 + 4 * i);
        phy.attached_dev_handle = static_cast<u16>(first_handle + i);
        phy.phy_status = reason;
        phy.link_rate = 0xAA; // no change of rate, so no phy report
    }
    return frame;
}

TEST_P(LsiTopology, MalformedEventsAreDropped)
{
    in_kernel([] {
        start_memory_pools();
        adapter a;
        std::vector<u8> empty = topology_event(0, 0, 1, 0x10);
        ProcessSasTopologyChangeList(a.ext, empty.data());
        std::vector<u8> short_one = topology_event(2, 0, 1, 0x10);
        view_as<mpi_event_notification_reply>(short_one.data()).msg_length = 11; // one entry's worth
        ProcessSasTopologyChangeList(a.ext, short_one.data());
        EXPECT_FALSE(a.ext.topology_running);
        EXPECT_EQ(a.ext.topo_write, 0);
    });
}

// An added device is read by its handle: SAS device page 0 on the topology frame.
TEST_P(LsiTopology, AddedDeviceIsReadByHandle)
{
    in_kernel([] {
        start_memory_pools();
        adapter a;
        a.take_device_page();
        std::vector<u8> event = topology_event(1, 3, 1, 0x19);
        ProcessSasTopologyChangeList(a.ext, event.data());
        EXPECT_TRUE(a.ext.topology_running);
        EXPECT_TRUE(a.ext.id_reads_running);
        const auto& request = view_as<mpi_config_request>(a.ext.frame_of(a.ext.smid_of(SERVICE_TOPOLOGY)));
        EXPECT_EQ(request.function, 0x04);
        EXPECT_EQ(request.action, 1);
        EXPECT_EQ(request.ext_page_type, 0x12);
        EXPECT_EQ(request.page_address.get(), 0x20000019u);
        EXPECT_EQ(a.reg(0xC0), u32{a.ext.smid_of(SERVICE_TOPOLOGY)} << 16 | 0x08);
    });
}

// A device page that names a phy no device has is taken as a failed read: the device is not added.
TEST_P(LsiTopology, DevicePageWithAPhyOutOfRangeAddsNothing)
{
    in_kernel([this] {
        start_memory_pools();
        adapter a;
        a.take_device_page();
        std::vector<u8> event = topology_event(1, 3, 1, 0x19);
        ProcessSasTopologyChangeList(a.ext, event.data());
        auto& page = view_as<mpi_sas_device_page0>(a.ext.ext_buffers[EXT_SAS_DEVICE_0]);
        page = {};
        page.sas_address = 0x5000CCCC;
        page.device_info = 0x401; // an SSP target
        page.phy_num = 200;
        a.ext.config_status = 0;
        topology_config_reply(a.ext, nullptr);
        EXPECT_TRUE(logged("PAL Shim: ID Read failed (DevHandle 19, IOCStatus 0)"));
        for (u32 index = 0; index < a.ext.map_size; index++)
            EXPECT_EQ(a.ext.map[index].device_info & MAP_TAKEN, 0u) << index;
        // The list ends with the read of handle 0's page.
        const auto& end = view_as<mpi_config_request>(a.ext.frame_of(a.ext.smid_of(SERVICE_TOPOLOGY)));
        EXPECT_EQ(end.page_address.get(), 0x20000000u);
    });
}

// A SATA drive's address is made from its model and serial number alone, so it stays the same on any phy.
TEST_P(LsiTopology, HashedAddressOfASataDrive)
{
    in_kernel([] {
        u8 identify[512] = {};
        const char model[] = "QX DISK 1000                            "; // 40 characters
        const char serial[] = "SER0001             ";                    // 20 characters
        for (u32 i = 0; i < 40; i += 2) {
            identify[54 + i] = static_cast<u8>(model[i + 1]);
            identify[54 + i + 1] = static_cast<u8>(model[i]);
        }
        for (u32 i = 0; i < 20; i += 2) {
            identify[20 + i] = static_cast<u8>(serial[i + 1]);
            identify[20 + i + 1] = static_cast<u8>(serial[i]);
        }
        char text[61];
        std::memcpy(text, model, 40);
        std::memcpy(text + 40, serial, 20);
        u64 low = 0, high = 0;
        for (u32 w = 0; w < 15; w++) {
            u32 value;
            std::memcpy(&value, text + 4 * w, 4);
            (w % 2 == 0 ? low : high) += value;
        }
        low &= 0xFFFFFFFF;
        high &= 0xFFFFFFFF;
        if (((high >> 4) & 0xF) == 5)
            high |= 0x80;
        EXPECT_EQ(hashed_sas_address(identify), high << 32 | low);
        EXPECT_NE(hashed_sas_address(identify), 0u);
    });
}

// At the start of a later day, a mapped device the IOC did not announce again is reported removed; a device never
// seen since the first day only counts up.
TEST_P(LsiTopology, StartOfDayCountsMissingDevices)
{
    in_kernel([] {
        start_memory_pools();
        adapter a;
        a.ext.map[5] = {.sas_address = 0x5000A, .device_info = MAP_TAKEN | 1, .dev_handle = 0, .missing_count = 3};
        a.ext.map[6] = {.sas_address = 0x5000B, .device_info = MAP_TAKEN | 1, .dev_handle = 9, .seen = 1};
        MapSODChecks(a.ext);
        EXPECT_EQ(a.ext.map[5].missing_count, 4);
        EXPECT_EQ(a.ext.map[6].missing_count, 0);
        EXPECT_EQ(a.ext.map[6].dev_handle, 9);
    });
}

// Devices reported not responding leave one after another: each gets a target reset, then, once the PAL has removed
// it, the IOC is told to forget its handle, and only that reply lets the next device's removal begin. The list's end
// is marked by a read of handle 0's page.
TEST_P(LsiTopology, NotRespondingDevicesAreRemovedInOrder)
{
    in_kernel([] {
        start_memory_pools();
        adapter a;
        a.take_device_page();
        a.pass_the_start_of_day(); // the PAL knows neither device: its removals find nothing to do
        a.ext.map[3] = {.sas_address = 0x5000C, .device_info = MAP_TAKEN | 0x401, .dev_handle = 0x13, .seen = 0};
        a.ext.map[4] = {.sas_address = 0x5000D, .device_info = MAP_TAKEN | 0x401, .dev_handle = 0x14, .seen = 0};
        const u16 smid = a.ext.smid_of(SERVICE_TOPOLOGY);
        u8* frame = a.ext.frame_of(smid);
        const u32 high_priority = u32{smid} << 16 | 0x06;
        const u32 plain = u32{smid} << 16 | 0x08;
        auto posted = [&] {
            const u32 value = a.reg(0xC0);
            std::memset(a.registers + 0xC0, 0, 4);
            return value;
        };
        auto reply = [&](u8 function) {
            u8 answer[FRAME] = {};
            view_as<mpi_default_reply>(answer).function = function;
            NonSCB_Func_handler(a.ext, smid, answer);
        };

        std::vector<u8> event = topology_event(2, 3, 2, 0x13);
        ProcessSasTopologyChangeList(a.ext, event.data());
        for (u16 handle : {u16{0x13}, u16{0x14}}) {
            const u64 index = handle - 0x10;
            ASSERT_EQ(posted(), high_priority) << std::hex << handle;
            const auto& reset = view_as<mpi_scsi_task_mgmt_request>(frame);
            EXPECT_EQ(reset.function, 0x01);
            EXPECT_EQ(reset.task_type, 3);
            EXPECT_EQ(reset.dev_handle.get(), handle);
            EXPECT_EQ(a.ext.map[index].dev_handle, 0);
            EXPECT_TRUE(a.ext.removal_running);

            reply(0x01);
            EXPECT_EQ(posted(), 0u) << "the handle is kept until the PAL has removed the device";
            LSI_shim_RemoveDevHandle(a.root, 7); // another device: nothing
            EXPECT_EQ(posted(), 0u);
            LSI_shim_RemoveDevHandle(a.root, index);
            ASSERT_EQ(posted(), plain);
            const auto& remove = view_as<mpi_sas_io_unit_control_request>(frame);
            EXPECT_EQ(remove.function, 0x1B);
            EXPECT_EQ(remove.operation, 13);
            EXPECT_EQ(remove.dev_handle.get(), handle);
            reply(0x1B);
        }
        ASSERT_EQ(posted(), plain);
        const auto& end = view_as<mpi_config_request>(frame);
        EXPECT_EQ(end.function, 0x04);
        EXPECT_EQ(end.page_address.get(), 0x20000000u);
        EXPECT_FALSE(a.ext.removal_running);
        // The map keeps both entries, to give the devices their places back when they return.
        EXPECT_EQ(a.ext.map[3].sas_address, 0x5000Cu);
        EXPECT_EQ(a.ext.map[3].missing_count, 1);
    });
}

// A device that leaves is reset on the topology's frame while a request of the PAL's may be out on the task frame: the
// reply to the one leaves the other's timeout running, and only the task frame's reply ends it.
TEST_P(LsiTopology, RemovalsResetLeavesTheTimeoutOfTheTaskInFlight)
{
    in_kernel([] {
        start_memory_pools();
        adapter a;
        a.take_device_page();
        a.pass_the_start_of_day();
        a.ext.map[2] = {.sas_address = 0x5000B, .device_info = MAP_TAKEN | 0x401, .dev_handle = 0x12, .seen = 1};
        a.ext.map[3] = {.sas_address = 0x5000C, .device_info = MAP_TAKEN | 0x401, .dev_handle = 0x13, .seen = 0};
        auto reply = [&](u16 smid) {
            u8 answer[FRAME] = {};
            view_as<mpi_default_reply>(answer).function = MPI_FUNCTION_SCSI_TASK_MGMT;
            NonSCB_Func_handler(a.ext, smid, answer);
        };

        ASSERT_EQ(LSI_shim_ResetLU(0, 2, 0), PAL_OK);
        std::vector<u8> event = topology_event(1, 3, 2, 0x13);
        ProcessSasTopologyChangeList(a.ext, event.data());
        ASSERT_TRUE(a.ext.removal_running);
        reply(a.ext.smid_of(SERVICE_TOPOLOGY));
        EXPECT_EQ(a.ext.tm_timeout, 15u);
        EXPECT_EQ(a.ext.tm_in_flight, 5u);

        reply(a.ext.smid_of(SERVICE_TASKS));
        EXPECT_EQ(a.ext.tm_timeout, 0u);
        EXPECT_EQ(a.ext.tm_in_flight, 0u);
    });
}

std::vector<u8> enclosure_event(u8 reason, u16 handle, u64 id, u16 slots, u32 phy_bits)
{
    std::vector<u8> frame(FRAME, 0);
    auto& notification = view_as<mpi_event_notification_reply>(frame.data());
    notification.function = MPI_FUNCTION_EVENT_NOTIFICATION;
    notification.event = 0x001D;
    notification.msg_length = (28 + 20) / 4;
    notification.event_data_length = 20 / 4;
    auto& data = view_as<mpi_event_data_sas_enclosure_status_change>(frame.data() + 28);
    data.enclosure_handle = handle;
    data.reason_code = reason;
    data.enclosure_logical_id = id;
    data.num_slots = slots;
    data.start_slot = 4;
    data.phy_bits = phy_bits;
    return frame;
}

// The enclosure table is kept only in the enclosure/slot mapping mode; an enclosure that stops responding and comes
// back keeps its entry and takes its new handle.
TEST_P(LsiTopology, EnclosureTableFollowsItsEvents)
{
    in_kernel([this] {
        start_memory_pools();
        adapter a; // room for two enclosures
        constexpr u64 FIRST = 0x5000A1B2C3D4E5F6;
        auto event = [&](u8 reason, u16 handle, u64 id, u16 slots, u32 phy_bits) {
            const std::vector<u8> frame = enclosure_event(reason, handle, id, slots, phy_bits);
            ProcessSasEnclosureStatusChange(a.ext, frame.data());
        };
        a.ext.ioc8_flags = 0x0002; // device persistence mapping
        event(1, 5, FIRST, 8, 0x0F);
        EXPECT_EQ(a.ext.enclosure_count, 0u);

        a.ext.ioc8_flags = 0x0004; // enclosure/slot mapping
        event(1, 5, FIRST, 0, 0x0F);
        EXPECT_TRUE(logged("PAL Shim: Enclosure Add with 0 slots 5000a1b2c3d4e5f6"));
        EXPECT_EQ(a.ext.enclosure_count, 0u);
        event(1, 5, FIRST, 8, 0x0F);
        ASSERT_EQ(a.ext.enclosure_count, 1u);
        const LsiEnclosureEntry& entry = a.ext.enclosures[0];
        EXPECT_EQ(entry.logical_id, FIRST);
        EXPECT_EQ(entry.handle, 5);
        EXPECT_EQ(entry.num_slots, 8);
        EXPECT_EQ(entry.start_slot, 4);
        EXPECT_EQ(entry.phy_bits, 0x0Fu);
        EXPECT_EQ(entry.valid, 1);
        event(1, 5, FIRST, 8, 0x0F);
        EXPECT_TRUE(logged("PAL Shim: Enclosure Add already in table 5000a1b2c3d4e5f6"));

        event(2, 5, FIRST, 8, 0x0F);
        EXPECT_EQ(entry.missing_count, 1);
        event(2, 5, FIRST, 8, 0x0F); // no longer found by its handle
        EXPECT_TRUE(logged("PAL Shim: Enclosure Remove not in table 5000a1b2c3d4e5f6"));
        EXPECT_EQ(entry.missing_count, 1);

        event(1, 9, FIRST, 8, 0x30); // other phys: another enclosure of the same id
        EXPECT_EQ(a.ext.enclosure_count, 2u);
        EXPECT_EQ(entry.handle, 5);
        event(1, 7, FIRST, 8, 0x03); // back on some of its phys
        EXPECT_EQ(a.ext.enclosure_count, 2u);
        EXPECT_EQ(entry.handle, 7);
        EXPECT_EQ(entry.missing_count, 0);
        EXPECT_EQ(entry.phy_bits, 0x0Fu);

        event(1, 11, 0x5000000000000001, 8, 0x100);
        EXPECT_TRUE(logged("PAL Shim: Enclosure table full 5000000000000001"));
        EXPECT_EQ(a.ext.enclosure_count, 2u);
    });
}

} // namespace
} // namespace test
