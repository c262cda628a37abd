// Stack switching, with AddressSanitizer told about each switch.
#include "sim/kernel/fiber.h"

#include <new>
#include <sys/mman.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace sim {
namespace {

namespace fcontext = boost::context::detail;

// A fiber and its resumer trade places by bare jumps. resume enters at `inside_` and stores there
// where the fiber stopped; suspend leaves through `outside_`, which arrive renews on every entry,
// since the resumer may stand elsewhere each time. The sanitizer hears of each switch before the
// jump and again after it.
constexpr size_t GUARD_SIZE = 4096;
constexpr size_t STACK_SIZE = 512 * 1024; // only the pages in use cost memory

#ifdef __SANITIZE_ADDRESS__
constexpr auto start_switch = __sanitizer_start_switch_fiber;
constexpr auto finish_switch = __sanitizer_finish_switch_fiber;
#else
void start_switch(void**, const void*, size_t) {}
void finish_switch(void*, const void**, size_t*) {}
#endif

std::byte* map_stack()
{
    void* area = mmap(nullptr, GUARD_SIZE + STACK_SIZE, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    // Stacks grow downwards, so an overflow runs into the closed lowest page and crashes instead
    // of overwriting other memory.
    if (area == MAP_FAILED || mprotect(area, GUARD_SIZE, PROT_NONE) != 0)
        throw std::bad_alloc();
    return static_cast<std::byte*>(area) + GUARD_SIZE;
}

} // namespace

// The context gets the top of the stack, as it grows down from there. `stack_` must be declared
// before `inside_`, which is computed from it.
Fiber::Fiber(std::function<void()> body)
    : body_(std::move(body)), stack_(map_stack()),
      inside_(fcontext::make_fcontext(stack_ + STACK_SIZE, STACK_SIZE, enter))
{
}

Fiber::~Fiber()
{
    // Has to come before the unmapping, because it reads the stack.
    write_off_stack();
    munmap(stack_ - GUARD_SIZE, GUARD_SIZE + STACK_SIZE);
}

void Fiber::resume()
{
    void* fake_stack = nullptr;
    start_switch(&fake_stack, stack_, STACK_SIZE);
    // Only the first jump makes use of `this`, by which enter finds its fiber.
    inside_ = fcontext::jump_fcontext(inside_, this).fctx;
    finish_switch(fake_stack, nullptr, nullptr);
}

void Fiber::suspend()
{
    void* fake_stack = nullptr;
    start_switch(&fake_stack, outside_stack_, outside_stack_size_);
    arrive(fcontext::jump_fcontext(outside_, nullptr), fake_stack);
}

void Fiber::enter(fcontext::transfer_t from)
{
    Fiber& fiber = *static_cast<Fiber*>(from.data);
    fiber.arrive(from, nullptr);
    fiber.body_();
}

void Fiber::arrive(fcontext::transfer_t from, void* fake_stack)
{
    outside_ = from.fctx;
    finish_switch(fake_stack, &outside_stack_, &outside_stack_size_);
}

// The frames that were never unwound leave red zones behind, and heap objects that only they would have freed.
void Fiber::write_off_stack()
{
#ifdef __SANITIZE_ADDRESS__
    ASAN_UNPOISON_MEMORY_REGION(stack_, STACK_SIZE);
    for (auto word = static_cast<void**>(inside_); word < reinterpret_cast<void**>(stack_ + STACK_SIZE); word++)
        __lsan_ignore_object(*word);
#endif
}

} // namespace sim
