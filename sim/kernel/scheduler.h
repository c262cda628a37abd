// Contexts, and who runs when. Every other part of the stand-in kernel is written against this interface.
//
// A context is a kernel thread, a timer function or an interrupt handler, and is its own CPU. Two back-ends run them:
// fibers on one host thread, where the seed decides every switch, and real threads. Contexts run only inside `run`.
//
// Kernel bookkeeping and the device models sit behind one lock. Every kernel service takes a KernelLock, and lets go
// of it before it calls the module. Between runs nothing moves, so the caller of `run` needs no lock.
#pragma once

#include "platform/sync.h"
#include "sim/devices/clock.h"
#include "sim/devices/random.h"
#include "sim/kernel/outcome.h"

#include <bitset>
#include <memory>
#include <utility>

namespace sim {

enum class Backend {
    Fibers,
    Threads,
};

enum class ContextKind {
    Thread,
    Timer,
    Interrupt,
};

class Fiber;

} // namespace sim

// The kernel's side of the handle that platform/ leaves opaque.
struct task_struct {
    enum State {
        Stopped,
        Runnable,
        Blocked,
        Ended,
    };

    task_struct(std::string name, sim::ContextKind kind, std::function<void()> body);
    virtual ~task_struct();

    irq_flags disable_interrupts() { return std::exchange(interrupts_off, true); }
    void restore_interrupts(irq_flags flags)
    {
        interrupts_off = flags != 0;
        if (!interrupts_off)
            polled_for = {};
    }

    const std::string name;
    const sim::ContextKind kind;
    u32 cpu = 0;
    bool interrupts_off = false;
    wait_list joiners{}; // woken when it ends

    // The rest is the scheduler's.
    State state = Stopped;
    std::function<void()> body;
    std::unique_ptr<sim::Fiber> fiber;
    const char* waiting_for = "";
    wait_list* waiting_on = nullptr;
    task_struct* next_waiter = nullptr;
    sim::Event alarm;
    bool alarm_rang = false;
    sim::Duration polled_for{}; // in cpu_relax, since it last slept or had its interrupts turned on
};

namespace sim {

using Context = task_struct;

class Scheduler {
public:
    static constexpr Duration FOREVER = Duration::max();
    static constexpr Duration DEFAULT_LIMIT = 20min;

    // A process has one scheduler at a time.
    static std::unique_ptr<Scheduler> create(Backend backend, u64 seed);
    static Scheduler& instance() { return *instance_; }
    // Whether contexts run on host threads of their own, and so truly at the same time.
    static bool is_threaded() { return threaded_; }
    virtual ~Scheduler();

    Clock& clock() { return clock_; }
    Random& random() { return random_; }

    // ---- From outside every context ----

    // Runs `work` as a new thread, and all else beside it, until it returns or `limit` of virtual time has passed.
    // Work that does not return is abandoned where it stands. After a bug, a fault or a power cut nothing runs any
    // more, and every run gives that outcome, until `abandon_all`. An exception from `work` is thrown on from here.
    Outcome run(const std::function<void()>& work, Duration limit = DEFAULT_LIMIT);
    // Drops every context without unwinding it. Do this before destroying anything that they wait on.
    void abandon_all();

    // ---- From a context, from an event or from outside; these take the kernel lock themselves ----

    // The new context is stopped. Null when all CPUs are taken. It stays valid until `abandon_all`.
    Context* spawn(std::string name, ContextKind kind, std::function<void()> body);
    void start(Context& context);
    // Ends a context that is stopped or blocked, without unwinding it: an idle interrupt handler, say.
    void abandon(Context& context);
    // Stops the machine. A context never gets past this call; an event is unwound.
    [[noreturn]] void stop(Outcome::Kind kind, const std::string& reason);

    // ---- With the kernel lock held ----

    // Waits for a wake-up of `list`; false when `timeout` passed first. The kernel lock is let go meanwhile. A waker
    // does not hand anything over, so test the condition again. `what` completes "waits for" in a deadlock's report.
    bool block(wait_list& list, const char* what, Duration timeout = FOREVER);
    // Lets `span` pass for the calling context. Whether that is a sleep or a busy-wait is the caller's business.
    void pause(Duration span, const char* what);
    void wake_one(wait_list& list);
    void wake_all(wait_list& list);

    // ---- From a context, without the kernel lock ----

    // Null outside every context.
    static Context* current() { return current_; }
    // The seed may switch to another context here. Every lock operation, atomic, register access and wait has one.
    static void switch_point()
    {
        if (eventful_) [[unlikely]]
            instance_->maybe_switch();
    }
    // Charges the calling context for a short operation such as a register access, so that polling lets time pass.
    virtual void spend(Duration span) = 0;
    // One round of a loop that polls memory.
    void relax();

protected:
    friend class KernelLock;
    friend struct ::task_struct;

    Scheduler(u64 seed, bool threaded);

    virtual std::unique_ptr<Context> make_context(std::string name, ContextKind kind, std::function<void()> body) = 0;
    // Runs contexts and events until `ending_` is set, and leaves every context standing still.
    virtual void run_contexts() = 0;
    virtual void made_runnable(Context& context) = 0;
    // Gives up the CPU of the calling context, which is blocked or has ended, until it is runnable again.
    virtual void suspend(Context& context) = 0;
    virtual void maybe_switch() = 0;
    // All contexts are about to be destroyed.
    virtual void forget_runnable() {}
    virtual void lock() {}
    virtual void unlock() {}

    // Moves on to the next event. Ends the run when there is none, or when it lies beyond the run's limit.
    void run_next_event();
    bool within_limit();

    static inline Scheduler* instance_;
    static inline constinit thread_local Context* current_;
    static inline bool threaded_;
    static inline bool eventful_; // a switch point may have something to do

    Clock clock_;
    Random random_;
    std::vector<std::unique_ptr<Context>> contexts_;
    std::optional<Outcome> ending_ = Outcome{}; // empty while a run goes on

private:
    void live(Context& context);
    void wake(Context& context);
    void end_context(Context& context);
    void end_run(Outcome::Kind kind, std::string reason);
    void end_in_deadlock(const std::string& why);
    void dismiss(Context& work, bool returned);

    Time deadline_{};
    std::bitset<MAX_CPUS> cpus_in_use_;
    std::optional<Outcome> stopped_by_;
    const Context* locked_up_ = nullptr;
};

// Holds the kernel lock to the end of the scope. It nests, and costs nothing on fibers.
class KernelLock {
public:
    KernelLock()
    {
        if (Scheduler::threaded_) [[unlikely]]
            Scheduler::instance_->lock();
    }
    ~KernelLock()
    {
        if (Scheduler::threaded_) [[unlikely]]
            Scheduler::instance_->unlock();
    }
    KernelLock(const KernelLock&) = delete;
    KernelLock& operator=(const KernelLock&) = delete;
};

// Stops the run because the module broke a rule. The format is the C library's.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fault(const char* format, ...);

// Opens every service that may sleep: a fault unless the caller is a thread with interrupts on.
void might_sleep(const char* service);

} // namespace sim
