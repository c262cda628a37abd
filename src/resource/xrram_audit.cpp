// The console's audit of XRRAM: it shows every descriptor, and says where the pool's promises do not hold.
//
// It trusts no list to end, and takes no lock that a locked-up controller could still hold. So a buffer that is taken
// or freed outside the section meanwhile can show as a fault that a second audit does not find.
#include "cli/console.h"
#include "log/log.h"
#include "os/section.h"
#include "resource/buffer_pool.h"
#include "util/bits.h"

namespace {

struct tally {
    u32 bytes;
    u32 descriptors;
};

// Calls `visit` until it answers true or the list ends. False for a list that has more
// links than the pool has descriptors.
template <typename Visit>
bool walk(const xrram_desc* desc, Visit visit)
{
    for (size_t steps = 0; desc != nullptr; desc = desc->next, steps++) {
        if (steps == xrram_pool.descriptors.size())
            return false;
        if (visit(*desc))
            break;
    }
    return true;
}

bool is_on(const xrram_desc* list, const xrram_desc& wanted)
{
    bool found = false;
    walk(list, [&](const xrram_desc& desc) { return found = &desc == &wanted; });
    return found;
}

void check_lists()
{
    bool sorted = true;
    bool spares_end = walk(xrram_pool.spare_descriptors, [](const xrram_desc&) { return cli_check_break_requested(); });
    bool buffers_end = walk(xrram_pool.free_buffers, [&](const xrram_desc& desc) {
        const xrram_desc* next = desc.next;
        if (next != nullptr && next->start < desc.end) {
            sob_error(
                "***XRRAM free bufs desc1 (0x%p - 0x%p/0x%p) and desc2 (0x%p - 0x%p/0x%p) are not sorted properly\n",
                &desc, desc.start, desc.end, next, next->start, next->end);
            sorted = false;
        }
        return cli_check_break_requested();
    });
    if (!spares_end || !buffers_end || !sorted)
        sob_error("***XRRAM pool error; circular list or not properly sorted\n");
}

void check_busy_buffer(const xrram_desc& busy)
{
    if (busy.end < busy.start || busy.end - busy.start != busy.size)
        sob_error("***XRRAM desc 0x%p inconsistent end_addr!\n", &busy);
    walk(xrram_pool.free_buffers, [&](const xrram_desc& buffer) {
        if (overlapping_xfer_buffer(buffer, busy))
            sob_error("***XRRAM free buf (desc 0x%p) overlaps busy buf (desc 0x%p)\n", &buffer, &busy);
        return false;
    });
}

void show_descriptor(u32 index, tally& unused, tally& busy)
{
    const xrram_desc& desc = xrram_pool.descriptors[index];
    bool is_spare = is_on(xrram_pool.spare_descriptors, desc);
    bool is_free = is_on(xrram_pool.free_buffers, desc);
    UART_Print(unchecked_format("%8u 0x%08p 0x%08p 0x%08p 0x%08X  0x%08p %6u     %6u     %6u\n"), index, &desc,
               desc.start, desc.end, desc.size, desc.next, desc.owner_count, is_spare, is_free);

    if (is_spare && desc.owner_count != 0)
        sob_error("***XRRAM desc 0x%p is unused but free_count!=0\n", &desc);
    if (is_free && desc.owner_count != 0)
        sob_error("***XRRAM desc 0x%p on Free Buffer pool but free_count!=0\n", &desc);
    if (!is_spare && !is_free)
        check_busy_buffer(desc);

    if (!is_spare) {
        tally& total = is_free ? unused : busy;
        total.bytes += desc.size;
        total.descriptors++;
    }
}

void print_total(const char* what, tally total)
{
    UART_Print("Total %s: %10u bytes, %8u sect, %u desc\n", what, total.bytes, total.bytes / SECTOR_SIZE,
               total.descriptors);
}

} // namespace

void show_xrram_pool()
{
    if (xrram_pool.descriptors.empty()) {
        UART_Print("XRRAM pool not allocated\n");
        return;
    }
    section_guard guard;
    UART_Print("XRRAM_Owner=0x%p\n", xrram_pool.lock.lock.owner);
    UART_Print("XRRAM_FreeDesc=0x%p\n", xrram_pool.spare_descriptors);
    UART_Print("XRRAM_FreeBuf=0x%p\n", xrram_pool.free_buffers);
    check_lists();

    UART_Print("XRRAM Pool\n");
    UART_Print(" Index   Desc_Ptr   Start_Addr End_Addr   Size(Bytes) Next_Free  Free_Count Free_Desc? Free_Buf?\n");
    tally unused = {};
    tally busy = {};
    for (u32 index = 0; index < xrram_pool.descriptors.size(); index++) {
        if (cli_check_break_requested()) {
            UART_Print("Output stopped at desc index %u (desc=0x%p)\n", index, &xrram_pool.descriptors[index]);
            return;
        }
        show_descriptor(index, unused, busy);
    }

    tally whole = {unused.bytes + busy.bytes, unused.descriptors + busy.descriptors};
    print_total("free XRRAM", unused);
    print_total("busy XRRAM", busy);
    print_total("XRRAM pool", whole);
    if (whole.bytes != XRRAM_SZ)
        sob_error("***XRRAM pool error; original size was %u bytes (%u sectors)\n", XRRAM_SZ, XRRAM_SZ / SECTOR_SIZE);
}
