// What the BMIC and the SCSI command table have in common: a row for each of the 256 opcodes, fixed when compiling.
#pragma once

#include "platform/string.h"
#include "resource/logical_request.h"

constexpr u32 OPCODE_COUNT = 256;
constexpr u32 NO_OPCODE = 256;

using command_handler = command_result (*)(logical_request&);

enum data_direction_code : u8 {
    DIRECTION_NOT_GIVEN = 0,
    DIRECTION_NO_DATA = 1,
    DIRECTION_TO_HOST = 2,
    DIRECTION_FROM_HOST = 4,
    DIRECTION_BOTH = 6,
};

template <size_t Count>
constexpr bool is_among(u8 opcode, const u8 (&opcodes)[Count])
{
    for (const u8 other : opcodes) {
        if (other == opcode)
            return true;
    }
    return false;
}

// A `Row` has an `opcode` and a `name`, which is empty for an opcode without one.
template <typename Row>
class command_table {
public:
    // `unlisted` makes the row of an opcode that is not among `listed`; a number beyond the table gets the default row.
    template <size_t Count>
    constexpr command_table(const Row (&listed)[Count], Row (*unlisted)(u8))
    {
        for (u32 opcode = 0; opcode < OPCODE_COUNT; opcode++)
            rows_[opcode] = unlisted(static_cast<u8>(opcode));
        for (const Row& row : listed)
            rows_[row.opcode] = row;
    }

    constexpr const Row& operator[](u32 opcode) const { return rows_[opcode < OPCODE_COUNT ? opcode : NO_OPCODE]; }

    u32 find(const char* name) const
    {
        const size_t with_terminator = vmk_Strlen(name) + 1;
        for (u32 opcode = 0; opcode < OPCODE_COUNT; opcode++) {
            const char* candidate = rows_[opcode].name;
            if (candidate[0] != '\0' && vmk_Strncasecmp(candidate, name, with_terminator) == 0)
                return opcode;
        }
        return NO_OPCODE;
    }

private:
    Row rows_[OPCODE_COUNT + 1] = {};
};
