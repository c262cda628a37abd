// The daily report of surface analysis passes: an event for each unit that finished one, and a warning for each week
// that a unit went without.
#pragma once

#include "platform/types.h"

constexpr u32 SURFACE_REPORT_INTERVAL = 8'640'000; // ticks: a day

// Forgets what was reported. At the start of the background task.
void surface_report_restart();
// Reports, if more than a day has passed since the last report.
void surface_report_if_due(u32 now);
