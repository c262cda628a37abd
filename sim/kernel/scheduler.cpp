// What both back-ends share: the life of a context, wait lists, and how a run ends.
#include "sim/kernel/scheduler.h"

#include "sim/kernel/backends.h"
#include "sim/kernel/fiber.h"

#include <algorithm>
#include <cstdarg>
#include <ostream>
#include <utility>

// Carries a context from creation through waiting and waking to its end, and settles how a run
// finishes. `spawn` gives it a CPU number and leaves it stopped, `start` makes it runnable, and
// then `block` and `wake` move it between states until `end_context`. The back-end supplies
// `suspend`, `made_runnable` and `run_contexts`, which act on the states and lists kept here. The
// first ending recorded in `ending_` stands, while `stopped_by_` outlives the run and answers
// later ones until `abandon_all`.
task_struct::task_struct(std::string context_name, sim::ContextKind context_kind, std::function<void()> context_body)
    : name(std::move(context_name)), kind(context_kind), body(std::move(context_body)),
      fiber(std::make_unique<sim::Fiber>([this] { sim::Scheduler::instance().live(*this); })),
      alarm(sim::Scheduler::instance().clock(), [this] {
          // `block` returns the opposite of this flag. A wake-up from elsewhere cancels the alarm
          // in `stop_waiting`, so the flag stays false then.
          alarm_rang = true;
          sim::Scheduler::instance().wake(*this);
      })
{
}

task_struct::~task_struct() = default;

namespace sim {
namespace {

// Polling with interrupts off for this long is a lockup.
constexpr Duration LOCKUP_AFTER = 2s;
// A polling loop looks ever more seldom, so that a long wait is cheap to simulate.
constexpr Duration SHORTEST_POLL = 1us;
constexpr Duration LONGEST_POLL = 10ms;

// Unwinds an event, or a caller outside every context, that stopped the machine.
struct MachineStopped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Adds at the tail, so that `wake_one`, which takes `first`, wakes whoever has waited longest. The
// link is a field of the context, so a context can wait on one list at a time.
void enqueue(wait_list& list, Context& context)
{
    (list.first ? list.last->next_waiter : list.first) = &context;
    list.last = &context;
    context.next_waiter = nullptr;
    context.waiting_on = &list;
}

// Takes the context out from any position, since an alarm can ring for one in the middle: with A,
// B, C queued, waking B links A to C, and waking C makes B the last. A context that waits for
// nothing, as on `start`, only has its alarm cancelled.
void stop_waiting(Context& context)
{
    context.alarm.cancel();
    wait_list* list = std::exchange(context.waiting_on, nullptr);
    if (!list)
        return;
    Context* before = nullptr;
    for (Context* waiter = list->first; waiter && waiter != &context; waiter = waiter->next_waiter)
        before = waiter;
    // The walk misses the context when the list's memory has changed since `enqueue`. Unlinking
    // then would write through pointers that no longer fit.
    if ((before ? before->next_waiter : list->first) != &context)
        fault("what %s waits for (%s) was overwritten", context.name.c_str(), context.waiting_for);
    (before ? before->next_waiter : list->first) = context.next_waiter;
    if (list->last == &context)
        list->last = before;
}

} // namespace

std::ostream& operator<<(std::ostream& out, const Outcome& outcome)
{
    static constexpr const char* NAMES[] = {"done", "lockup", "deadlock", "bug", "fault", "power lost"};
    out << NAMES[outcome.kind];
    if (!outcome.reason.empty())
        out << ": " << outcome.reason;
    if (!outcome.report.empty())
        out << '\n' << outcome.report;
    return out;
}

std::unique_ptr<Scheduler> Scheduler::create(Backend backend, u64 seed)
{
    // The instance pointer and both flags are static, so a second scheduler would overwrite those
    // of the first.
    if (instance_)
        throw std::logic_error("a process runs one machine at a time");
    return backend == Backend::Fibers ? make_fiber_scheduler(seed) : make_thread_scheduler(seed);
}

Scheduler::Scheduler(u64 seed, bool threaded) : random_(seed)
{
    instance_ = this;
    threaded_ = threaded;
    // On fibers with seed 0, `switch_point` returns without calling `maybe_switch`.
    eventful_ = threaded || seed != 0;
}

Scheduler::~Scheduler()
{
    instance_ = nullptr;
    threaded_ = false;
    eventful_ = false;
}

Outcome Scheduler::run(const std::function<void()>& work, Duration limit)
{
    if (current_)
        throw std::logic_error("a run cannot be started from inside a run");
    if (stopped_by_)
        return *stopped_by_;

    bool returned = false;
    std::exception_ptr thrown;
    Context* worker = spawn("the caller", ContextKind::Thread, [&] {
        try {
            work();
        } catch (...) {
            // Carried across to the caller's stack and rethrown at the end of `run`. Left to
            // itself, a std::exception would reach `live` and become a fault.
            thrown = std::current_exception();
        }
        if (current_->interrupts_off && !thrown)
            fault("the caller came back with interrupts off");
        // This body never returns to `live`, so it ends its own context. The ending is recorded
        // before the last `suspend`, because `run_contexts` goes on until there is one.
        KernelLock lock;
        returned = true;
        end_run(Outcome::Done, {});
        end_context(*current_);
        suspend(*current_);
    });
    if (!worker)
        return {Outcome::Fault, "every CPU is taken"};

    // FOREVER is the largest Duration, and adding it to the current time would overflow.
    deadline_ = limit == FOREVER ? Time::max() : clock_.now() + limit;
    start(*worker);
    run_contexts();
    dismiss(*worker, returned);
    if (thrown)
        std::rethrow_exception(thrown);
    // A stop outranks an ending that was recorded before it, even Done.
    return stopped_by_.value_or(*ending_);
}

// Work that did not return keeps its stack, into which the module may still point.
void Scheduler::dismiss(Context& work, bool returned)
{
    if (returned)
        std::erase_if(contexts_, [&](const auto& context) { return context.get() == &work; });
    else if (&work != locked_up_)
        abandon(work);
}

void Scheduler::abandon_all()
{
    // A wait list may lie on another context's stack, so empty them all before the first stack goes.
    for (auto& context : contexts_) {
        // After a stop the lists are not written to, as one of them may be what a fault found
        // overwritten.
        if (wait_list* list = std::exchange(context->waiting_on, nullptr); list && !stopped_by_)
            *list = {};
    }
    forget_runnable();
    contexts_.clear();
    cpus_in_use_.reset();
    stopped_by_.reset();
    locked_up_ = nullptr;
}

Context* Scheduler::spawn(std::string name, ContextKind kind, std::function<void()> body)
{
    KernelLock lock;
    // Takes the lowest free number: with 0 and 2 in use, the new context gets 1.
    u32 cpu = 0;
    while (cpu < MAX_CPUS && cpus_in_use_[cpu])
        cpu++;
    if (cpu == MAX_CPUS)
        return nullptr;
    cpus_in_use_[cpu] = true;
    Context& context = *contexts_.emplace_back(make_context(std::move(name), kind, std::move(body)));
    context.cpu = cpu;
    return &context;
}

void Scheduler::start(Context& context)
{
    KernelLock lock;
    if (context.state == Context::Stopped)
        wake(context);
}

void Scheduler::abandon(Context& context)
{
    KernelLock lock;
    // Ending it twice would free a CPU number that a newer context may hold by now.
    if (context.state == Context::Ended)
        return;
    if (!stopped_by_)
        stop_waiting(context);
    end_context(context);
}

void Scheduler::stop(Outcome::Kind kind, const std::string& reason)
{
    KernelLock lock;
    if (!stopped_by_)
        stopped_by_ = Outcome{kind, reason};
    end_run(kind, reason);
    // An event has no context to park, so the exception carries it back to `run_next_event`.
    if (!current_)
        throw MachineStopped(reason);
    // Set directly and not by `end_context`: nothing runs after a stop, so joiners stay asleep and
    // the CPU number stays taken.
    current_->state = Context::Ended;
    for (;;)
        suspend(*current_);
}

bool Scheduler::block(wait_list& list, const char* what, Duration timeout)
{
    if (!current_)
        fault("a wait for %s outside every context", what);
    Context& context = *current_;
    enqueue(list, context);
    // May still be set from an earlier wait that timed out.
    context.alarm_rang = false;
    if (timeout != FOREVER)
        context.alarm.arm_after(timeout);
    context.waiting_for = what;
    context.state = Context::Blocked;
    suspend(context);
    return !context.alarm_rang;
}

void Scheduler::pause(Duration span, const char* what)
{
    // The list is on this stack and known to nobody else, which leaves the alarm as the way to
    // wake up.
    wait_list nobody_wakes{};
    block(nobody_wakes, what, span);
}

void Scheduler::wake_one(wait_list& list)
{
    // With nobody waiting, the wake-up leaves no trace, so a waiter must test its condition before
    // it blocks.
    if (list.first)
        wake(*list.first);
}

void Scheduler::wake_all(wait_list& list)
{
    // Ends because `wake` takes its context off the list each time.
    while (list.first)
        wake(*list.first);
}

void Scheduler::relax()
{
    KernelLock lock;
    Context& context = *current_;
    // Reported once. The context polls on in later runs, where `locked_up_` lets `end_in_deadlock`
    // blame it.
    if (context.interrupts_off && context.polled_for >= LOCKUP_AFTER && !locked_up_) {
        locked_up_ = &context;
        end_run(Outcome::Lockup, context.name + " polls for ever with interrupts off");
    }
    // A quarter of the time polled so far, within the limits: 1us at first, 2us after 8us, and
    // 10ms from 40ms on.
    Duration span = std::clamp(context.polled_for / 4, SHORTEST_POLL, LONGEST_POLL);
    context.polled_for += span;
    pause(span, "memory that it polls");
}

void Scheduler::live(Context& context)
{
    {
        KernelLock waits_for_a_run; // a host thread can start between two runs
    }
    try {
        context.body();
    } catch (const std::exception& error) {
        fault("%s threw: %s", context.name.c_str(), error.what());
    }
    KernelLock lock;
    if (context.interrupts_off)
        fault("%s ended with interrupts off", context.name.c_str());
    end_context(context);
    for (;;)
        suspend(context);
}

void Scheduler::wake(Context& context)
{
    stop_waiting(context);
    context.state = Context::Runnable;
    made_runnable(context);
}

void Scheduler::end_context(Context& context)
{
    context.state = Context::Ended;
    // Whoever got the number of a CPU that holds a lock would pass for its holder.
    cpus_in_use_[context.cpu] = context.interrupts_off;
    wake_all(context.joiners);
}

void Scheduler::run_next_event()
{
    std::optional<Time> next = clock_.next_event();
    // The next event is looked at before it is run, so one that lies past the limit stays in the
    // clock for a later run.
    if (!next)
        return end_in_deadlock("nothing is left to happen");
    if (*next > deadline_)
        return end_in_deadlock("the time limit has passed");
    // MachineStopped is itself a runtime_error, so its handler must come first, or the recorded
    // outcome would be replaced by a Fault.
    try {
        clock_.run_next_event();
    } catch (const MachineStopped&) {
        // `stop` has recorded why.
    } catch (const std::runtime_error& refusal) {
        // A model was made to do what no hardware can, such as DMA to unmapped memory.
        stopped_by_ = Outcome{Outcome::Fault, refusal.what()};
        end_run(Outcome::Fault, refusal.what());
    }
}

bool Scheduler::within_limit()
{
    if (clock_.now() > deadline_) [[unlikely]]
        end_in_deadlock("the time limit has passed");
    return !ending_;
}

void Scheduler::end_run(Outcome::Kind kind, std::string reason)
{
    if (!ending_)
        ending_ = Outcome{kind, std::move(reason)};
}

void Scheduler::end_in_deadlock(const std::string& why)
{
    if (locked_up_)
        return end_run(Outcome::Lockup, locked_up_->name + " has locked up, and " + why);
    // Blocked and runnable contexts are listed, giving for example "nothing is left to happen; the
    // caller waits for memory that it polls".
    std::string reason = why;
    for (const auto& context : contexts_) {
        if (context->state == Context::Blocked)
            reason += "; " + context->name + " waits for " + context->waiting_for;
        else if (context->state == Context::Runnable)
            reason += "; " + context->name + " keeps running";
    }
    end_run(Outcome::Deadlock, reason);
}

void fault(const char* format, ...)
{
    // A longer message is cut to 511 characters.
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    Scheduler::instance().stop(Outcome::Fault, text);
}

void might_sleep(const char* service)
{
    Context* context = Scheduler::current();
    if (!context)
        fault("%s may sleep, but was called outside every context", service);
    if (context->kind != ContextKind::Thread)
        fault("%s may sleep, but %s is no thread", service, context->name.c_str());
    if (context->interrupts_off)
        fault("%s may sleep, but %s has interrupts off", service, context->name.c_str());
    // A service that may sleep starts the polling count afresh, so the next `relax` is back at the
    // shortest span.
    context->polled_for = {};
}

} // namespace sim
