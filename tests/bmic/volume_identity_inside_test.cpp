// Recording a change of the configuration: the new signature and the time of the change go into the image.
#include "bmic/volume_identity.h"
#include "os/date_time.h"
#include "ris/ris.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(ConfigurationChange, TakesTheSignatureAndTheTime)
{
    auto image = std::make_unique<ris_image>();
    image->array_config.configuration_signature = 0x11111111;
    global_ris = image.get();
    rtc_ymd = 2026 << 16 | 12 << 8 | 28;
    rtc_hms = 3600 * 19 + 60 * 58;

    ris_track_configuration_change(0x2468ACE0);
    EXPECT_EQ(image->array_config.configuration_signature, 0x2468ACE0u);
    EXPECT_EQ(image->array_config.last_cfg_chg_time.date, rtc_ymd);
    EXPECT_EQ(image->array_config.last_cfg_chg_time.time_of_day, rtc_hms);

    // Without a signature, only the time is new.
    rtc_hms += 5;
    ris_track_configuration_change(0);
    EXPECT_EQ(image->array_config.configuration_signature, 0x2468ACE0u);
    EXPECT_EQ(image->array_config.last_cfg_chg_time.time_of_day, rtc_hms);

    global_ris = nullptr;
    ris_track_configuration_change(0x13579BDF); // nothing to record it in
}

} // namespace
