// The controller lockup: the firmware's answer to a broken invariant.
//
// It says why, records the reason in local NVRAM and keeps the firmware-wide section, which stops all other firmware
// work. Only the debug console goes on. The firmware never runs again: the removal of the controller ends the lockup by
// sending every context back out of the firmware, and frees what the module holds.
#pragma once

#include "log/lockup_code.h"
#include "platform/types.h"

// A source file as a lockup report names it: "core/heartbeat". Made while compiling, so that the module holds no path
// of the machine that built it.
struct source_name {
    consteval explicit source_name(const char* path)
    {
        const char* first = path;
        const char* last = path;
        for (const char* at = path; *at != '\0'; at++) {
            if (at[0] == 's' && at[1] == 'r' && at[2] == 'c' && at[3] == '/')
                first = at + sizeof("src");
            if (*at == '.')
                last = at;
        }
        for (u32 i = 0; first + i < last && i + 1 < sizeof(text); i++)
            text[i] = first[i];
    }

    char text[48] = {};
};

// LOCKUP(code) or LOCKUP(code, detail): reports this function, file and line, and does not return.
#define LOCKUP(...)                                                                                                    \
    do {                                                                                                               \
        static constexpr source_name lockup_file(__FILE__);                                                            \
        lockup_at(__func__, lockup_file.text, __LINE__, __VA_ARGS__);                                                  \
    } while (false)

[[noreturn, gnu::cold]] void lockup_at(const char* function, const char* file, u32 line, u32 code, u32 detail = 0);
[[noreturn, gnu::cold]] void HAL_CO_LockUp(u32 code, u32 detail);

// Of the lockup in progress; 0 until then.
extern u32 current_lockup_code;
extern u32 current_lockup_detail;
// The controller's LED state, for lockup reports.
extern u32 leds_save;

// Whether a lockup has stopped the firmware.
bool firmware_locked_up();

// For the removal of a locked-up controller: the context that locked up leaves the section and goes back out of the
// firmware, as does any other that reaches for the section from then on. Waits for the first to be out.
void end_the_lockup();

// Notes for the report whether the caller is outside the section, and returns that.
u32 lockup_save_ints_enabled();

// Adds to the ring of the last fifteen lockups.
void log_in_local_nvram(u32 code, u8 leds, u32 address);

// The code of the last lockup after a complete start-up, also when it has been cleared from NVRAM since load.
u8 get_last_lockup();
void print_last_lockup();
void clear_last_lockup();
