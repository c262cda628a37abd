// Stand-in: a controller without LEDs, enclosure displays or a way to its SGPIO registers.
#include "encl/leds.h"

#include "resource/request_status.h"

void update_drive_leds(u32 /*drive*/) {}

void update_drive_leds_in_background() {}

void update_enclosure_display(u8 /*box*/) {}

// Nothing is sent, so nothing is answered.
u8 sendsgpio_virtualsmp_request(u8 /*function*/, void* /*answer*/, const void* /*frame*/, u32 /*answer_length*/,
                                bool /*wait*/, bool /*use_reserved*/)
{
    return REQUEST_FAILED;
}

bool led_update_needed;

// No SGPIO backplane is driven, so there is no present map to keep.
void sgpio_update_enclosure_drive_presentmap(u32 /*drive*/, bay_change /*change*/) {}
