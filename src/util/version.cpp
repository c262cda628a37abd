// The firmware's version. The numbers and the build time are build settings, so that a build can be repeated exactly.
#include "util/version.h"

#include "build_settings.h"
#include "log/log.h"

u8 fw_rev_major;
u8 fw_rev_minor;
u16 fw_build_num;
char fw_version_string[8];
const char* compile_date_string = "";
const char* compile_time_string = "";
char fw_bootblock_rev[5];

namespace {

static_assert(sizeof(BUILD_DATE) == sizeof("Mmm dd yyyy") && sizeof(BUILD_TIME) == sizeof("hh:mm:ss"));
constexpr const char* build_year = BUILD_DATE + sizeof("Mmm dd");

bool firmware_locked;

} // namespace

void version_init()
{
    fw_rev_major = BUILD_REVISION_MAJOR;
    fw_rev_minor = BUILD_REVISION_MINOR;
    fw_build_num = BUILD_NUMBER;
    compile_date_string = BUILD_DATE;
    compile_time_string = BUILD_TIME;
    vmk_Snprintf(fw_version_string, sizeof(fw_version_string), "%01u.%02u", fw_rev_major, fw_rev_minor);
}

u16 fw_revision_number()
{
    return fw_rev_major * 100 + fw_rev_minor;
}

int print_versions(u32 flags)
{
    if ((flags & VERSIONS_FIRMWARE) == 0)
        return 0;
    UART_Print("  Firmware version          = %s\n", fw_version_string);
    UART_Print("  Build number              = %u (standard build)\n", fw_build_num);
    UART_Print("  Subversion                = %s\n", fw_subversion);
    UART_Print("  Bootblock version         = %s\n", fw_bootblock_rev);
    UART_Print("  HAL-PL version            = %s\n", fw_hal_rev);
    UART_Print("  Build date & time         = %s %s\n", compile_date_string, compile_time_string);
    return 0;
}

void print_fw_and_rom_info()
{
    print_versions(VERSIONS_FIRMWARE | VERSIONS_ROM);
}

void print_copyright_and_versions()
{
    UART_Print("\n\n***** QX Corvane Controller Firmware *****\n");
    UART_Print("(c) %s The qxtav authors\n", build_year);
    print_versions(VERSIONS_FIRMWARE);
    UART_Print("\n");
}

void lock_firmware()
{
    firmware_locked = true;
}

void unlock_firmware()
{
    firmware_locked = false;
}

bool is_firmware_locked()
{
    return firmware_locked;
}

u32 fw_active_image_flag()
{
    return 0;
}

void version_dump_init() {}

void print_compilation_options() {}
