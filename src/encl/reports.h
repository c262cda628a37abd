// Reports for the log and the console on the devices that have been found. They take no lock.
#pragma once

#include "platform/types.h"

// Every device, then the link rates. Outside the section it also asks the enclosures for their firmware versions.
void device_info_init();
void display_discovered_device_info();
void display_link_rates();
// The column that both begin their lines with: number, paths, box, port and bay.
void print_device_number(u32 device);

void show_pal_device_paths();
// The chain of boxes from the controller to a device.
void show_pal_detailed_device_path_info(u32 device, u32 path);
void cli_show_dev_path_detail(u32 count, const char* const* words);

// From a task.
void get_psoc_firmware_versions(u32 sep);
