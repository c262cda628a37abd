// Stand-in: a controller without volume identifiers of its own making. A unit keeps the identifier it was loaded with.
// A change of the configuration is still recorded in the image, with its signature and the time; there is no cache
// module to copy the signature to.
#include "bmic/volume_identity.h"

#include "os/date_time.h"
#include "ris/ris.h"

void ris_track_configuration_change(u32 signature)
{
    if (global_ris == nullptr)
        return;
    ris_array_section& array = global_ris->array_config;
    if (signature != 0)
        array.configuration_signature = signature;
    array.last_cfg_chg_time = {rtc_ymd, rtc_hms};
}

void generate_page83_data(u8* /*identifier*/, u32 /*signature*/) {}

// Without a label of its own making, a new unit has none until the host gives it one.
void generate_default_volume_label(u8 unit)
{
    if (global_ris == nullptr || unit >= MAX_UNITS)
        return;
    logical_unit& record = unit_record(unit);
    for (char& character : record.volume_label)
        character = 0;
}
