// The firmware's version, and the prints that show it.
#pragma once

#include "platform/types.h"

// Set by version_init.
extern u8 fw_rev_major;
extern u8 fw_rev_minor;
extern u16 fw_build_num;
extern char fw_version_string[8]; // "4.50"
extern const char* compile_date_string;
extern const char* compile_time_string;

constexpr char fw_subversion[] = "ToDo";
constexpr char fw_hal_rev[] = "1.0.0.0";
// Four characters and a terminator, filled in by the hardware layer's start-up.
extern char fw_bootblock_rev[5];

constexpr u32 VERSIONS_FIRMWARE = 0x1;
constexpr u32 VERSIONS_ROM = 0x2; // this platform has none to show

void version_init();
// Major * 100 + minor, as stored records give it.
u16 fw_revision_number();

int print_versions(u32 flags);
void print_fw_and_rom_info();
void print_copyright_and_versions();

void lock_firmware();
void unlock_firmware();
bool is_firmware_locked();

// There is one image and one way to build it: these answer 0 or do nothing.
u32 fw_active_image_flag();
void version_dump_init();
void print_compilation_options();
