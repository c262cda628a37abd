// Assigning typed "field=value", "field.subfield=value" and "array[index]=value" words to the fields of a record.
#pragma once

#include "util/dump.h"

struct logical_request;

// The fields of a request that a console user may set.
extern const data_struct_field logical_request_fields[];

// Names may be abbreviated, as long as only one field begins so; they are looked up among the request's fields when
// `request` is given and among `table`'s, located in `buffer`, when that is. 0 when every word was assigned; 1 after
// the first error, whose message is printed, with the earlier words assigned.
u32 cli_parse_params(u32 count, const char* const* words, const u32* lengths, logical_request* request, void* buffer,
                     const data_struct_field* table);
