// A physical request's own scatter-gather list, cut out of its logical request's: offsets, strips with gaps between
// them, data that the host does not want, and lists too long for the request itself.
#include "core/scatter_gather.h"
#include "log/lockup.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"

namespace test {
namespace {

// Checks how build_sg() cuts one physical request's transfer out of a host's scatter-gather list,
// and how any_sg_element_misaligned() judges such a list. A host_list owns the elements, a logical
// request that points to them and a physical request that points to the logical one. Its build()
// stores offset and length in the physical request, runs build_sg() and reads the result back as
// pieces. Walks with short results run as plain tests; the bit bucket, the overflow memory and the
// lockups need the simulated kernel.
constexpr u64 HOST_BASE = 0x2'3456'0000; // where the host's buffers lie, as bus addresses
constexpr u64 HOST_STRIDE = 0x10000;

struct piece {
    u64 address;
    u32 length;

    bool operator==(const piece&) const = default;
};

std::ostream& operator<<(std::ostream& out, const piece& p)
{
    return out << std::hex << "{0x" << p.address << ", " << std::dec << p.length << "}";
}

// A host list of `count` elements of `length` bytes, one buffer every HOST_STRIDE bytes.
struct host_list {
    // The requests below hold pointers to this vector's storage and to each other, so a copy of
    // the struct would still refer to the original. Tests may change elements in place before
    // build().
    std::vector<sg_element> elements;
    logical_request logical = {};
    physical_request request = {};

    host_list(u32 count, u32 length)
    {
        for (u32 i = 0; i < count; i++)
            elements.push_back({HOST_BASE + i * HOST_STRIDE, length, 0});
        // Taken only after the loop, because push_back() may move the elements to new storage.
        logical.sg = elements.data();
        logical.sg_count = count;
        request.logical = &logical;
        request.transfer.host_sg_flags = SG_ALL_BUS_ADDRESSES;
    }

    static u64 buffer(u32 i) { return HOST_BASE + i * HOST_STRIDE; }

    // Offset, length and gap are in bytes, the two strip sizes in sectors of 512 bytes. `bytes`
    // counts only the data to move, not the gaps that are skipped.
    std::vector<piece> build(u32 offset, u32 bytes, u32 first_strip = SG_NO_FIRST_STRIP, u16 strip = SG_NO_STRIP,
                             u32 gap = 0)
    {
        request.transfer.sg_offset = offset;
        request.transfer.bytes_to_transfer = bytes;
        build_sg(request, first_strip, strip, gap);
        std::vector<piece> pieces;
        for (u32 i = 0; i < request.transfer.sg_count; i++) {
            const sg_element& element = request.transfer.element(i);
            EXPECT_EQ(element.extension, 0U);
            pieces.push_back({element.address, element.length});
        }
        return pieces;
    }
};

class ScheduleScatterGather : public FirmwareTest {};
INSTANTIATE_ON_EVERY_SCHEDULE(ScheduleScatterGather);

TEST(ScheduleSgWalk, StartsInTheMiddleOfAnElementAndEndsInTheMiddleOfAnother)
{
    host_list host(5, 4096);
    // Offset 6144 is 2048 bytes into buffer 1, so 2048 bytes are left there; buffer 2 gives 4096
    // and buffer 3 the last 2048.
    EXPECT_EQ(host.build(6144, 8192),
              (std::vector<piece>{
                  {host_list::buffer(1) + 2048, 2048}, {host_list::buffer(2), 4096}, {host_list::buffer(3), 2048}}));
    EXPECT_EQ(host.build(0, 0), std::vector<piece>{});
    EXPECT_EQ(host.build(4096 * 5 - 1, 1), (std::vector<piece>{{host_list::buffer(4) + 4095, 1}}));
}

TEST(ScheduleSgWalk, SkipsTheGapBetweenStrips)
{
    host_list host(6, 4096);
    // 4 sectors of the first strip, then 4096 bytes of other drives, a strip of 8 sectors, and so on.
    EXPECT_EQ(host.build(6144, 8192, 4, 8, 4096),
              (std::vector<piece>{
                  {host_list::buffer(1) + 2048, 2048}, {host_list::buffer(3), 4096}, {host_list::buffer(5), 2048}}));
    // A strip that ends inside an element, and a gap that does too.
    host_list big(2, 16384);
    // Each piece starts 1024 bytes after the end of the one before: 512 to 1536, 2560 to 4608,
    // 5632 to 7680, then 8704. The last strip is cut short because only 1024 of the 6144 bytes
    // remain.
    EXPECT_EQ(big.build(512, 6144, 2, 4, 1024), (std::vector<piece>{{host_list::buffer(0) + 512, 1024},
                                                                    {host_list::buffer(0) + 2560, 2048},
                                                                    {host_list::buffer(0) + 5632, 2048},
                                                                    {host_list::buffer(0) + 8704, 1024}}));
}

TEST_P(ScheduleScatterGather, DataTheHostDoesNotWantGoesToTheBitBucketInPiecesOf64KiB)
{
    in_kernel([] {
        scripted::start(8);
        sg_init();
        ASSERT_NE(bit_bucket, nullptr);
        const u64 bucket = TRANSFER_BUFFER_ADDRESS + (static_cast<u8*>(bit_bucket) - SHRAM_START);

        host_list host(2, 4096);
        host.elements[0] = {SG_BIT_BUCKET, 200'000, 0};
        // 200,000 bytes are three pieces of 65,536 and a rest of 3392, all at the same address.
        EXPECT_EQ(
            host.build(0, 200'000 + 512),
            (std::vector<piece>{
                {bucket, 0x10000}, {bucket, 0x10000}, {bucket, 0x10000}, {bucket, 3392}, {host_list::buffer(1), 512}}));
        // The low four bits are cleared, one for each bucket piece; the host's own buffer, the
        // fifth element, keeps its bit.
        EXPECT_EQ(host.request.transfer.host_sg_flags, ~u64{0xF});

        // With controller addresses in the list, the bucket is named by its pointer.
        host_list inside(1, 0);
        inside.elements[0] = {SG_BIT_BUCKET, 4096, 0};
        inside.request.transfer.host_sg_flags = 0;
        EXPECT_EQ(inside.build(0, 4096), (std::vector<piece>{{reinterpret_cast<uintptr_t>(bit_bucket), 4096}}));
        EXPECT_EQ(inside.request.transfer.host_sg_flags, 0U);
    });
}

TEST_P(ScheduleScatterGather, ALongListKeepsSixtyFourElementsInTheRequestAndTheRestInMemory)
{
    in_kernel([] {
        scripted::start(8);
        host_list host(70, 512);
        std::vector<piece> pieces = host.build(0, 70 * 512);
        ASSERT_EQ(pieces.size(), 70U);
        for (u32 i = 0; i < 70; i++)
            EXPECT_EQ(pieces[i], (piece{host_list::buffer(i), 512})) << i;
        physical_transfer& transfer = host.request.transfer;
        ASSERT_NE(transfer.sg_ptr, nullptr);
        ASSERT_NE(transfer.PAL_sg_ptr, nullptr);
        EXPECT_EQ(transfer.sg_ptr->other_users, 0U);
        // Indexes 64 to 69 lie in the block behind sg_ptr, so the last of the 70 is number 5
        // there. element() hides the split.
        EXPECT_EQ(transfer.sg_ptr->elements()[5].address, host_list::buffer(69));
        EXPECT_EQ(&transfer.element(64), &transfer.sg_ptr->elements()[0]);
    });
}

TEST_P(ScheduleScatterGather, ARequestThatHasItsLongListsAlreadyLocksUp)
{
    sim::Outcome outcome = kernel().run([] {
        scripted::start(8);
        host_list host(70, 512);
        host.build(0, 70 * 512);
        // The first call left sg_ptr set, and a second long list locks up instead of replacing it.
        host.build(0, 70 * 512);
    });
    EXPECT_TRUE(ended_in(outcome, sim::Outcome::Lockup));
    EXPECT_EQ(current_lockup_code, LU_SG_BAD_ELEMENT);
}

TEST_P(ScheduleScatterGather, AHostListThatEndsEarlyLocksUp)
{
    sim::Outcome outcome = kernel().run([] {
        scripted::start(8);
        host_list host(2, 4096);
        // The transfer would end at byte 10,240, but the two elements hold only 8192.
        host.build(2048, 8192);
    });
    EXPECT_TRUE(ended_in(outcome, sim::Outcome::Lockup));
    EXPECT_EQ(current_lockup_code, LU_SG_BAD_ELEMENT);
}

TEST(ScheduleSgAlignment, OnlyTheLastElementMayEndInsideASector)
{
    host_list one(1, 100);
    EXPECT_FALSE(any_sg_element_misaligned(one.logical));
    host_list two(2, 512);
    EXPECT_FALSE(any_sg_element_misaligned(two.logical));
    two.elements[1].length = 100;
    EXPECT_FALSE(any_sg_element_misaligned(two.logical));
    // A short element before the last would make the next one start inside a sector, so the same
    // 100 bytes that pass at the end fail here.
    two.elements[0].length = 100;
    EXPECT_TRUE(any_sg_element_misaligned(two.logical));
}

} // namespace
} // namespace test
