// What the log says about a drive request that has failed. Failures that are expected in normal use stay out of it.
#pragma once

struct physical_request;

void print_drive_error(const physical_request& request);
// Only into the serial output buffer, unless `verbose_drive_failure` is set.
void print_sense_data(const physical_request& request);
