// The firmware-wide section: the one big lock around queues, lists, tables and most counters.
//
// Its holder runs with interrupts off and must not sleep. It does not nest: a second entry does nothing, and the first
// leaving frees it. Leaving it when it is not held is harmless. A pool's spin lock may be taken inside it, never the
// other way round. It is free when the module is loaded and needs no setting up.
#pragma once

#include "os/status.h"

void OS_int_global_disable(); // enters
void OS_int_global_enable();  // leaves

// 1 outside the section ("interrupts are enabled"), 0 inside.
u32 OS_interrupt_status_get();

inline bool in_section()
{
    return OS_interrupt_status_get() == 0;
}

// Enters unless the caller is inside already. Answers whether it did.
bool enter_section_if_outside();

// Is inside the section to the end of the scope; leaves it only if it entered.
class section_guard {
public:
    section_guard() : entered_(enter_section_if_outside()) {}
    ~section_guard() { leave(); }
    section_guard(const section_guard&) = delete;
    section_guard& operator=(const section_guard&) = delete;

    // Ends the guard before the scope does.
    void leave()
    {
        if (entered_)
            OS_int_global_enable();
        entered_ = false;
    }

private:
    bool entered_;
};

// Is outside the section to the end of the scope, so that it may sleep; enters again only if it left. Whatever the
// section guards may have changed by then.
class section_pause {
public:
    section_pause() : left_(in_section())
    {
        if (left_)
            OS_int_global_enable();
    }
    ~section_pause()
    {
        if (left_)
            OS_int_global_disable();
    }
    section_pause(const section_pause&) = delete;
    section_pause& operator=(const section_pause&) = delete;

private:
    bool left_;
};

// The form in which the host driver and the diagnostics ask for it.
enum interrupt_posture : u32 {
    OS_INT_DISABLE = 0,
    OS_INT_ENABLE = 1,
};

void OS_interrupt_control(u32 posture);

// The adapter back-ends' names for the same section.
os_status OS_InitializePalHwSpinLock();
void OS_AcquirePalHwSpinLock();
void OS_ReleasePalHwSpinLock();
u32 OS_PalHwSpinLock_status_get();
