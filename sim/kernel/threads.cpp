// platform/thread.h.
#include "sim/kernel/threads.h"

#include "platform/thread.h"

namespace sim {

Context* Threads::create(std::string name, std::function<void()> body)
{
    // Numbered, because a module may give all its threads one name.
    std::string numbered = "thread " + std::to_string(threads_.size()) + " \"" + std::move(name) + '"';
    // The number is the count of threads registered so far. A spawn that gives null is not
    // registered, so the next create uses the same number again.
    Context* thread = Scheduler::instance().spawn(numbered, ContextKind::Thread, std::move(body));
    if (thread)
        threads_.push_back(thread);
    return thread;
}

std::optional<u32> Threads::binding(const Context& thread) const
{
    // The key is the context's address, so a context that was never bound gives no value rather
    // than CPU 0.
    auto found = bindings_.find(&thread);
    return found == bindings_.end() ? std::nullopt : std::optional(found->second);
}

void Threads::report(Leftovers& leftovers) const
{
    for (const Context* thread : threads_) {
        if (thread->state != Context::Ended)
            leftovers.push_back(thread->name + ", which has not ended");
    }
}

} // namespace sim

using sim::KernelLock;
using sim::Scheduler;

task_struct* kthread_create(void (*entry)(void*), void* argument, const char* name)
{
    sim::might_sleep("kthread_create");
    KernelLock lock;
    // The lambda copies both the function pointer and the argument, because it runs after this
    // call has returned. A failed spawn reaches the module as null.
    return sim::Threads::instance().create(name, [=] { entry(argument); });
}

void kthread_bind(task_struct* thread, u32 cpu)
{
    KernelLock lock;
    sim::Threads::instance().bind(*thread, cpu);
}

void wake_up_process(task_struct* thread)
{
    Scheduler::instance().start(*thread);
    Scheduler::switch_point();
}

void kthread_join(task_struct* thread)
{
    sim::might_sleep("kthread_join");
    KernelLock lock;
    // A thread still in Stopped is abandoned first, because the loop below leaves only once the
    // state is Ended.
    if (thread->state == task_struct::Stopped)
        Scheduler::instance().abandon(*thread);
    // The state is read again after each wake-up, so a thread that has already ended is joined
    // without blocking.
    while (thread->state != task_struct::Ended)
        Scheduler::instance().block(thread->joiners, "a thread to end");
}

task_struct* current_task()
{
    return Scheduler::current();
}
