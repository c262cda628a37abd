// The daily surface analysis report.
#include "bkgnd/surface_report.h"

#include "log/log.h"
#include "parse/event.h"
#include "platform/string.h"
#include "ris/ris.h"

namespace {

constexpr u32 EVENTS_PER_REPORT = 75;
constexpr u8 DAYS_BEFORE_NOTICE = 6;
constexpr u8 DAYS_SATURATED = 255;
// 245 is 35 * 7, so the day after 255 warns again at once, and the count never wraps to 0, which
// would read as a fresh pass.
constexpr u8 DAYS_AFTER_SATURATION = 245; // so that the weekly warning goes on
constexpr u8 DAYS_PER_WARNING = 7;

struct surface_report_state {
    u32 mark; // ticks of the last report
    u8 cursor;
    // Two copies, because report_passes stores the new count before count_days_without_pass runs;
    // with a single copy the latter would never see a new pass.
    u32 reported_passes[MAX_UNITS]; // as the events told them
    u32 counted_passes[MAX_UNITS];  // as the days without a pass were counted
};

surface_report_state report;

// Units that take part: others have nothing to scan, or no redundancy to check.
bool reported(u8 unit)
{
    if (!unit_in_use(unit))
        return false;
    const unit_config& layout = current_layout(unit);
    return volume_state_unlocked(layout) == VOLUME_OK && layout.ft_mode != 0;
}

// A unit that drops out has its remembered count cleared, so when it returns, any pass count above
// 0 is told as new.
void report_passes()
{
    u32 events = 0;
    u8 unit = report.cursor;
    for (; unit < MAX_UNITS && events < EVENTS_PER_REPORT; unit++) {
        if (!reported(unit)) {
            report.reported_passes[unit] = 0;
            continue;
        }
        const unit_config& layout = current_layout(unit);
        if (layout.surface_pass_count > report.reported_passes[unit]) {
            log_event(EVENT_SURFACE_PASS_COUNT, unit, layout.surface_pass_count);
            events++;
            // The day count still holds the value of the previous report here, since it is reset
            // only afterwards; a unit at 6 days finishes silently on the console, one at 7 is
            // announced.
            if (layout.days_without_pass > DAYS_BEFORE_NOTICE)
                UART_Print("Logical drive U%02u has completed a surface analysis pass.\n", unit);
        }
        report.reported_passes[unit] = layout.surface_pass_count;
    }
    // A loop that reached the last unit wraps the cursor to 0; one stopped by the event limit
    // resumes at the unit it had not looked at.
    report.cursor = unit % MAX_UNITS;
}

void count_days_without_pass()
{
    for (u8 unit = 0; unit < MAX_UNITS; unit++) {
        if (!reported(unit)) {
            report.counted_passes[unit] = 0;
            continue;
        }
        unit_config& layout = current_layout(unit);
        if (layout.surface_pass_count > report.counted_passes[unit]) {
            layout.days_without_pass = 0;
        } else {
            layout.days_without_pass =
                layout.days_without_pass == DAYS_SATURATED ? DAYS_AFTER_SATURATION : layout.days_without_pass + 1;
            if (layout.days_without_pass % DAYS_PER_WARNING == 0)
                UART_Print("Logical drive U%02u has not completed a Surface Analysis pass in %u days.\n", unit,
                           layout.days_without_pass);
        }
        report.counted_passes[unit] = layout.surface_pass_count;
    }
}

} // namespace

void surface_report_restart()
{
    vmk_Memset(&report, 0, sizeof(report));
}

void surface_report_if_due(u32 now)
{
    // The unsigned difference stays right when the tick counter wraps.
    if (now - report.mark <= SURFACE_REPORT_INTERVAL)
        return;
    report_passes();
    count_days_without_pass();
    report.mark = now;
}
