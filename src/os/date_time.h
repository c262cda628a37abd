// The controller's calendar date and time of day.
//
// The platform has no clock to start from, so the date is unknown until the host sets it. The heartbeat advances it.
#pragma once

#include "platform/types.h"

// Written inside the section. A reader outside it may see the date of one second and the time of the next.
extern u32 rtc_ymd; // year << 16 | month << 8 | day; 0 while unknown
extern u32 rtc_hms; // seconds since midnight
extern u32 irc_hms; // seconds counted while the date is unknown

// Takes the values as they come.
void set_rtc(u8 century, u8 year, u8 month, u8 day, u8 hour, u8 minute, u8 second);
void rtc_tick();

bool rtc_initialized();
u32 rtc_year();
u32 rtc_month();
u32 rtc_day();
u32 rtc_hour();
u32 rtc_minute();
u32 rtc_second();

// rtc_ymd << 32 | rtc_hms, or irc_hms while the date is unknown.
u64 rtc_timestamp();

// The label may be null.
void rtc_print_time(const char* label);
void rtc_print_ts(const char* label, u64 stamp);
