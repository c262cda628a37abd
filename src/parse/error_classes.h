// The additional sense codes that error recovery and the monitor tell apart, grouped by what they say of the drive.
#pragma once

#include "wire/scsi.h"

#include <initializer_list>

constexpr u8 ASC_NO_SEEK_COMPLETE = 0x02;
constexpr u8 ASC_WRITE_FAULT = 0x03;
constexpr u8 ASC_NO_RESPONSE_TO_SELECTION = 0x05;
constexpr u8 ASC_COMMUNICATION_FAILURE = 0x08;
constexpr u8 ASC_TRACK_FOLLOWING_ERROR = 0x09;
constexpr u8 ASC_WRITE_ERROR = 0x0C;
constexpr u8 ASC_ID_CRC_ERROR = 0x10;
constexpr u8 ASC_POSITIONING_ERROR = 0x15;
constexpr u8 ASC_SYNC_MARK_ERROR = 0x16;
constexpr u8 ASC_RECOVERED_WITHOUT_ECC = 0x17;
constexpr u8 ASC_RECOVERED_WITH_ECC = 0x18;
constexpr u8 ASC_DEFECT_LIST_ERROR = 0x19;
constexpr u8 ASC_DEFECT_LIST_NOT_FOUND = 0x1C;
constexpr u8 ASC_FORMAT_CORRUPTED = 0x31;
constexpr u8 ASC_NO_SPARE_LOCATION = 0x32;
constexpr u8 ASC_DIAGNOSTIC_FAILURE = 0x40;
constexpr u8 ASC_DATA_PATH_FAILURE = 0x41;
constexpr u8 ASC_SELF_TEST_FAILURE = 0x42;
constexpr u8 ASC_PARITY_ERROR = 0x47;
constexpr u8 ASC_DATA_PHASE_ERROR = 0x4B;
constexpr u8 ASC_SELF_CONFIGURATION_FAILED = 0x4C;
constexpr u8 ASC_HEAD_POSITIONING_ERROR = 0x62;
constexpr u8 ASC_VENDOR_SPINDLE_FAULT = 0xC4;

constexpr bool is_one_of(u8 code, std::initializer_list<u8> codes)
{
    for (u8 candidate : codes) {
        if (code == candidate)
            return true;
    }
    return false;
}

// The heads did not get there.
constexpr bool is_seek_fault(u8 asc)
{
    return is_one_of(
        asc, {ASC_NO_SEEK_COMPLETE, ASC_COMMUNICATION_FAILURE, ASC_TRACK_FOLLOWING_ERROR, ASC_POSITIONING_ERROR});
}

// One block is bad.
constexpr bool is_block_fault(u8 asc)
{
    return is_one_of(asc, {ASC_WRITE_FAULT, ASC_WRITE_ERROR, ASC_SYNC_MARK_ERROR}) ||
           (asc >= ASC_ID_CRC_ERROR && asc <= ASC_RECORD_NOT_FOUND);
}

// The whole medium is of no more use.
constexpr bool is_medium_fault(u8 asc)
{
    return is_one_of(asc, {ASC_DEFECT_LIST_ERROR, ASC_DEFECT_LIST_NOT_FOUND, ASC_WRITE_PROTECTED,
                           ASC_INCOMPATIBLE_MEDIUM, ASC_FORMAT_CORRUPTED, ASC_NO_SPARE_LOCATION, ASC_DIAGNOSTIC_FAILURE,
                           ASC_DATA_PATH_FAILURE, ASC_SELF_TEST_FAILURE, ASC_OPERATOR_REQUEST});
}

// The data was damaged on its way.
constexpr bool is_link_fault(u8 asc)
{
    return asc == ASC_PARITY_ERROR || asc == ASC_DATA_PHASE_ERROR;
}
