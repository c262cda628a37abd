// Stand-in: a controller without adapter flash or diagnostics from the host. The device opens and closes, and
// refuses every ioctl as unknown.
#include "linux/lsi_fw_flash.h"
#include "platform/types.h"

namespace {

int refuse(device_file* /*file*/, u32 /*command*/, user_address /*argument*/)
{
    return -ERR_NOTTY;
}

int open_or_release(device_file* /*file*/)
{
    return 0;
}

} // namespace

const file_operations qxtav_fw_flash_fops = {
    .ioctl = refuse,
    .compat_ioctl = refuse,
    .open = open_or_release,
    .release = open_or_release,
};
