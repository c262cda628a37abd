// Stand-in: a cache module without a driver for its super-capacitor's sensor, which is never found.
#include "services/sensors.h"

namespace {

bool vn_cap_temp_present(const sensor_device& /*device*/)
{
    return false;
}

s32 vn_cap_temp_read(const sensor_device& /*device*/, u32& reading)
{
    reading = 0;
    return -1;
}

} // namespace

const sensor_api vn_scap_temp_api = {"cache supercap", SENSOR_CLASS_TEMPERATURE, vn_cap_temp_present,
                                     nullptr,          vn_cap_temp_read,         nullptr};
