// Reads one mode page of a drive into a buffer, and writes it back changed.
#pragma once

#include "core/command_means.h"
#include "wire/scsi_pages.h"

// The header, one block descriptor and the longest of the pages that the firmware changes.
constexpr u32 MODE_ANSWER_SIZE = 37;

// `page` is the page code and which of its values are wanted.
constexpr internal_cmd mode_sense(u8 page)
{
    return {.opcode = SCSI_MODE_SENSE_6, .param = page, .length = MODE_ANSWER_SIZE};
}

template <typename Page = mode_page_start>
Page& sensed_page(const command_means& means)
{
    return view_as<mode_answer<Page>>(means.buffer).page;
}

// Tries twice. With `save` the drive keeps the values over a power cycle.
inline u8 select_sensed_page(const command_means& means, u32 drive, bool save)
{
    const u8 flags = save ? MODE_SELECT_SAVE_PAGES : 0;
    return means.run_twice(
        drive, {.opcode = SCSI_MODE_SELECT_6, .param = flags, .buffer = means.buffer, .length = MODE_ANSWER_SIZE});
}

constexpr internal_cmd vpd_inquiry(u8 page, u32 length)
{
    return {.opcode = SCSI_INQUIRY, .param = page, .length = length};
}
