// platform/user.h.
#include "sim/kernel/user_memory.h"

#include "platform/memory.h"
#include "platform/string.h"
#include "sim/kernel/scheduler.h"

namespace sim {
namespace {

constexpr user_address LOWEST_ADDRESS = 0x1000'0000;

} // namespace

// Takes the first gap that holds the bytes and a free page after them. Behind a mapping smaller
// than a page the next candidate is its start plus two pages, so a run past an end meets unmapped
// space and not a neighbour.
user_address UserMemory::map(std::span<u8> bytes)
{
    KernelLock lock;
    user_address address = LOWEST_ADDRESS;
    for (const auto& [start, taken] : mappings_) {
        if (address + bytes.size() + PAGE_SIZE <= start)
            break;
        address = start + (taken.size() / PAGE_SIZE + 2) * PAGE_SIZE;
    }
    mappings_[address] = bytes;
    return address;
}

void UserMemory::unmap(user_address address)
{
    KernelLock lock;
    mappings_.erase(address);
}

std::span<u8> UserMemory::find(user_address address, size_t size) const
{
    might_sleep("a user copy");
    KernelLock lock;
    // The mapping before the first one that starts above the address is the only one that can
    // contain it.
    auto above = mappings_.upper_bound(address);
    if (above == mappings_.begin())
        return {};
    const auto& [start, bytes] = *std::prev(above);
    // An address past the mapping's end is clamped to the end, which leaves an empty span.
    std::span<u8> rest = bytes.subspan(std::min<size_t>(address - start, bytes.size()));
    return rest.first(std::min(size, rest.size()));
}

user_address UserMemory::compat_area(size_t size)
{
    KernelLock lock;
    CompatArea& area = compat_areas_[Scheduler::current()];
    // The old mapping goes first, because assign may reallocate the bytes it refers to. Each
    // context has one area, so a new call ends the previous one.
    unmap(area.address);
    area.bytes.assign(size, 0);
    return area.address = map(area.bytes);
}

} // namespace sim

using sim::UserMemory;

size_t copy_from_user(void* to, user_address from, size_t size)
{
    std::span<u8> source = UserMemory::instance().find(from, size);
    vmk_Memcpy(to, source.data(), source.size());
    // The result is the number of bytes not copied, so 0 means success. A short source still has
    // its front part copied.
    return size - source.size();
}

size_t copy_to_user(user_address to, const void* from, size_t size)
{
    std::span<u8> target = UserMemory::instance().find(to, size);
    vmk_Memmove(target.data(), from, target.size());
    return size - target.size();
}

size_t copy_in_user(user_address to, user_address from, size_t size)
{
    std::span<u8> source = UserMemory::instance().find(from, size);
    // Adds what was missing on both sides: of 100 bytes, with 60 readable and 50 of those
    // writable, 40 + 10 = 50 remain.
    return size - source.size() + copy_to_user(to, source.data(), source.size());
}

user_address compat_alloc_user_space(size_t size)
{
    return UserMemory::instance().compat_area(size);
}
