// The controller's calendar.
#include "os/date_time.h"

#include "log/log.h"
#include "os/section.h"

u32 rtc_ymd;
u32 rtc_hms;
u32 irc_hms;

namespace {

constexpr u32 SECONDS_PER_MINUTE = 60;
constexpr u32 SECONDS_PER_HOUR = 60 * SECONDS_PER_MINUTE;
constexpr u32 SECONDS_PER_DAY = 24 * SECONDS_PER_HOUR;
constexpr u32 FEBRUARY = 2;
constexpr u32 DECEMBER = 12;
constexpr u32 LONGEST_MONTH = 31;

constexpr u8 days_per_month[DECEMBER] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

struct date {
    u32 year;
    u32 month;
    u32 day;

    static constexpr date of(u32 ymd) { return {ymd >> 16, ymd >> 8 & 0xFF, ymd & 0xFF}; }
    constexpr u32 ymd() const { return year << 16 | month << 8 | day; }
};

struct time_of_day {
    u32 hour;
    u32 minute;
    u32 second;

    static constexpr time_of_day of(u32 hms)
    {
        return {hms / SECONDS_PER_HOUR, hms % SECONDS_PER_HOUR / SECONDS_PER_MINUTE, hms % SECONDS_PER_MINUTE};
    }
};

// The host may have set any month. Every fourth year is a leap year, which holds until 2100.
u32 length_of_month(const date& today)
{
    if (today.month == 0 || today.month > DECEMBER)
        return LONGEST_MONTH;
    return days_per_month[today.month - 1] + (today.month == FEBRUARY && today.year % 4 == 0);
}

date day_after(const date& today)
{
    if (today.day < length_of_month(today))
        return {today.year, today.month, today.day + 1};
    if (today.month < DECEMBER)
        return {today.year, today.month + 1, 1};
    return {today.year + 1, 1, 1};
}

void print_time(const char* label, u32 ymd, u32 hms)
{
    date day = date::of(ymd);
    time_of_day time = time_of_day::of(hms);
    if (label != nullptr)
        UART_Print("%s", label);
    UART_Print("%u/%02u/%04u %u:%02u:%02u\n", day.month, day.day, day.year, time.hour, time.minute, time.second);
}

} // namespace

void set_rtc(u8 century, u8 year, u8 month, u8 day, u8 hour, u8 minute, u8 second)
{
    section_guard guard;
    rtc_hms = hour * SECONDS_PER_HOUR + minute * SECONDS_PER_MINUTE + second;
    rtc_ymd = date{century * 100U + year, month, day}.ymd();
}

void rtc_tick()
{
    if (!rtc_initialized()) {
        irc_hms++;
    } else if (++rtc_hms >= SECONDS_PER_DAY) {
        rtc_hms = 0;
        rtc_ymd = day_after(date::of(rtc_ymd)).ymd();
    }
}

bool rtc_initialized()
{
    return rtc_ymd != 0;
}

u32 rtc_year()
{
    return date::of(rtc_ymd).year;
}

u32 rtc_month()
{
    return date::of(rtc_ymd).month;
}

u32 rtc_day()
{
    return date::of(rtc_ymd).day;
}

u32 rtc_hour()
{
    return time_of_day::of(rtc_hms).hour;
}

u32 rtc_minute()
{
    return time_of_day::of(rtc_hms).minute;
}

u32 rtc_second()
{
    return time_of_day::of(rtc_hms).second;
}

u64 rtc_timestamp()
{
    return rtc_initialized() ? u64{rtc_ymd} << 32 | rtc_hms : irc_hms;
}

void rtc_print_time(const char* label)
{
    print_time(label, rtc_ymd, rtc_hms);
}

void rtc_print_ts(const char* label, u64 stamp)
{
    print_time(label, static_cast<u32>(stamp >> 32), static_cast<u32>(stamp));
}
