// The catalogue of event kinds: the detail fields and the message text of each.
//
// An event is decoded once when it is logged, and again whenever an entry of the stored log is read back. Only at
// logging may the decoding look at an address among the data words, or at what the device table says now of a device.
#pragma once

#include "parse/event.h"

// The header fields of `record` are set; this fills its detail fields and its message. Any data words are safe: an
// index is compared with its table's size before the table is read.
void fill_detail(event_record& record, event_kind kind, const event_words& data, bool decoding_again);

// The fields of the device attached to an expander's phy, along the first path that the two share.
void fill_attached_phy_error_info(event_record& record, u32 attached, u32 expander);
