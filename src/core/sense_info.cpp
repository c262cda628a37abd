// Reads the two formats of sense data.
#include "core/sense_info.h"

bool is_descriptor_format(const iop_sense_data& sense)
{
    const u8 response = sense.fixed.response_code & SENSE_RESPONSE_MASK;
    return response == SENSE_DESCRIPTOR || response == SENSE_DESCRIPTOR_DEFERRED;
}

sense_info get_sense_info(const physical_request& request)
{
    if (!has_sense_data(request))
        return {};

    if (is_descriptor_format(request.iop_sense)) {
        const descriptor_sense_data& sense = request.iop_sense.descriptor;
        const bool valid = sense.information_flags & SENSE_INFORMATION_VALID;
        return {static_cast<u8>(sense.key & SENSE_KEY_MASK), sense.asc, sense.ascq, valid,
                valid ? sense.information.get() : 0};
    }
    const fixed_sense_data& sense = request.iop_sense.fixed;
    const bool valid = sense.response_code & SENSE_INFORMATION_VALID;
    return {static_cast<u8>(sense.key & SENSE_KEY_MASK), sense.asc, sense.ascq, valid,
            valid ? sense.information.get() : 0};
}
