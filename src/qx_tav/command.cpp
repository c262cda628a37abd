// Command blocks: their pools, their way into the firmware and back, and how the firmware finds their buffers.
#include "qx_tav/command.h"

#include "platform/print.h"
#include "project_norvik/raidstack.h"
#include "qx_tav/callouts.h"
#include "qx_tav/controller.h"
#include "qx_tav/scsi_io.h"

#include <bit>
#include <utility>

namespace {

constexpr u64 TAG_OF_IO_POOL = 0x10;
constexpr u32 TAG_SLOT_SHIFT = 5;
constexpr u32 SLOTS_PER_WORD = 64;

// Only releases run beside this, so the slot that it finds stays free. At or above the pool's size when there is none.
u32 lowest_free_slot(const command_pool& pool)
{
    for (u32 first = 0; first < pool.size; first += SLOTS_PER_WORD) {
        const u32 taken = std::countr_one(atomic_read64(&pool.busy[first / SLOTS_PER_WORD]));
        if (taken < SLOTS_PER_WORD)
            return first + taken;
    }
    return pool.size;
}

void count_outstanding(ctlr_info& h)
{
    const u32 now = OS_AtomicDwordIncrement(&h.commands_outstanding);
    for (u32 highest = atomic_read(&h.max_outstanding); highest < now;)
        highest = atomic_cmpxchg(&h.max_outstanding, highest, now);
}

// The firmware keeps flags of its own in a tag's low bits.
host_command& qxtav_get_command_from_tag(u64 tag)
{
    if (tag & TAG_OF_IO_POOL)
        return disk_h_ptr->cmd_pool.commands[static_cast<u32>(tag) >> TAG_SLOT_SHIFT];
    return *reinterpret_cast<host_command*>(tag & ~u64{COMMAND_ALIGNMENT - 1});
}

} // namespace

bool alloc_command_pool(ctlr_info& h, command_pool& pool, u32 size)
{
    pool = {.size = size};
    pool.commands =
        static_cast<host_command*>(dma_alloc_coherent(h.pdev, size * sizeof(host_command), &pool.commands_address));
    pool.errors =
        static_cast<ciss_error_info*>(dma_alloc_coherent(h.pdev, size * sizeof(ciss_error_info), &pool.errors_address));
    if (pool.commands && pool.errors)
        return true;
    free_command_pool(h, pool);
    return false;
}

void free_command_pool(ctlr_info& h, command_pool& pool)
{
    if (pool.commands)
        dma_free_coherent(h.pdev, pool.size * sizeof(host_command), pool.commands, pool.commands_address);
    if (pool.errors)
        dma_free_coherent(h.pdev, pool.size * sizeof(ciss_error_info), pool.errors, pool.errors_address);
    pool = {};
}

host_command* alloc_command(ctlr_info& h, command_pool& pool)
{
    const u32 slot = lowest_free_slot(pool);
    if (slot >= pool.size)
        return nullptr;
    test_and_set_bit(slot, pool.busy);

    host_command& command = pool.commands[slot];
    command.ciss = {
        .Tag = &pool == &h.cmd_pool ? slot << TAG_SLOT_SHIFT | TAG_OF_IO_POOL : reinterpret_cast<uintptr_t>(&command),
        .ErrorAddress = pool.errors_address + slot * sizeof(ciss_error_info),
        .ErrorLength = sizeof(ciss_error_info),
    };
    command.sg[0] = {};
    command.errinfo = &pool.errors[slot];
    *command.errinfo = {};
    command.scsi_cmd = nullptr;
    command.waiter = nullptr;
    command.call = nullptr;
    return &command;
}

void release_command(command_pool& pool, host_command& command)
{
    clear_bit(static_cast<u32>(&command - pool.commands), pool.busy);
}

bool is_busy(const command_pool& pool, u32 slot)
{
    return (atomic_read64(&pool.busy[slot / SLOTS_PER_WORD]) >> slot % SLOTS_PER_WORD & 1) != 0;
}

void add_segment(host_command& command, void* buffer, bus_address address, u32 length)
{
    const u8 index = command.ciss.SGList++;
    command.ciss.SGTotal = command.ciss.SGList;
    command.sg[index] = {.address = address, .length = length, .extension = 0};
    command.buffers[index] = buffer;
}

void qxtav_submit_command(ctlr_info& h, host_command& command)
{
    count_outstanding(h); // first, or a quick completion would take the count below zero
    // CISS_NewCommand, set by raidstack_init: the command goes onto PARSE's list of new commands.
    raidstack.new_command(&command.ciss);
}

bool submit_and_wait(ctlr_info& h, host_command& command, passthru_call* call)
{
    completion done;
    passthru_call mine{};
    init_completion(&done);
    {
        spin_guard guard(h.lock);
        command.waiter = &done;
        command.call = call != nullptr ? call : &mine;
    }
    qxtav_submit_command(h, command);
    wait_for_completion(&done);
    return !(call != nullptr ? call : &mine)->taken_over;
}

void ciss_cmd_completion(CommandList_struct* command)
{
    ctlr_info& h = *disk_h_ptr;
    auto& block = *reinterpret_cast<host_command*>(command);
    spin_guard guard(h.lock);
    h.last_completed = &block;
    OS_AtomicDwordDecrement(&h.commands_outstanding);
    if (block.scsi_cmd)
        qxtav_complete_scsi_command(h, block);
    else if (completion* waiter = std::exchange(block.waiter, nullptr))
        complete(waiter); // none when the removal has ended the wait already
}

namespace {

void qxtav_intr_mask(ctlr_info& h, bool on)
{
    h.intr_wanted = on;
}

bool qxtav_fifo_full(ctlr_info& h)
{
    return atomic_read(&h.commands_outstanding) >= h.nr_cmds;
}

bool qxtav_intr_pending(ctlr_info& h)
{
    spin_guard guard(h.lock);
    return h.last_completed != nullptr;
}

// The completion has already been taken off `commands_outstanding`; counting it again here would let more commands
// in than there are slots.
host_command* qxtav_completed(ctlr_info& h)
{
    printk("!!!!qxtav_completed!!!!\n");
    spin_guard guard(h.lock);
    return std::exchange(h.last_completed, nullptr);
}

irq_flags qxtav_lock(ctlr_info& h)
{
    return spin_lock_irqsave(&h.lock);
}

void qxtav_unlock(ctlr_info& h, irq_flags flags)
{
    spin_unlock_irqrestore(&h.lock, flags);
}

} // namespace

const qxtav_access_ops qxtav_access = {
    .submit_command = qxtav_submit_command,
    .set_intr_mask = qxtav_intr_mask,
    .fifo_full = qxtav_fifo_full,
    .intr_pending = qxtav_intr_pending,
    .command_completed = qxtav_completed,
    .lock = qxtav_lock,
    .unlock = qxtav_unlock,
};

void* OS_GetCissBufferVirtAddr(u64 tag, u32 kind, u32 segment)
{
    host_command& command = qxtav_get_command_from_tag(tag);
    switch (kind) {
    case CISS_BUFFER_DATA:
        return segment < command.ciss.SGList ? command.buffers[segment] : nullptr;
    case CISS_BUFFER_ERROR:
        return command.errinfo;
    default:
        return nullptr;
    }
}
