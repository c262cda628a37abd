// The build settings, filled in from cmake/settings.cmake, which says what each is for.
#pragma once

#include "platform/types.h"

// Fixes at compile time what the build says of itself and its hardware: identity numbers, version
// texts, device lists and a firmware table.
constexpr u16 BUILD_PCI_VENDOR_ID = 0x1F7A;
constexpr u8 BUILD_REVISION_MAJOR = 4;
constexpr u8 BUILD_REVISION_MINOR = 50;
constexpr u16 BUILD_NUMBER = 0;
constexpr char BUILD_DATE[] = "Jun 13 2014";
constexpr char BUILD_TIME[] = "01:04:07";

constexpr char BUILD_SPLIT_BACKPLANES[] = "";
constexpr char BUILD_UNIDENTIFIED_ENCLOSURES[] = "";
constexpr char BUILD_DUAL_EXPANDER_ENCLOSURES[] = "";
constexpr char BUILD_BACKPLANES_COUNTING_FROM_0[] = "";
constexpr char BUILD_BACKPLANE_PROCESSORS[] = "";

struct outdated_firmware {
    const char* model; // null ends the list
    char first_good[5];
    u8 model_flags;
    u8 firmware_flags;
};
// One entry of zeros, whose null model ends the list at once, so a walk finds nothing. The entry
// must stay, as an array cannot be empty.
constexpr outdated_firmware BUILD_OUTDATED_FIRMWARE[] = {{}};

constexpr u64 BUILD_DEFAULT_SAS_ADDRESS = 0x502F7A0000000001;
constexpr char BUILD_DRIVER_VERSION[] = "1.0.0";
constexpr u32 BUILD_DRIVER_NUMBER = 1;
constexpr char BUILD_DRIVER_TITLE[] = "qxtav RAID driver 1.0.0-1";
