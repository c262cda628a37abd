// The SCSI data that a SATA drive cannot give by itself, made up from what it does give.
//
// An answer goes into the request's first element, and never beyond it.
#pragma once

#include "pal_ahci/records.h"
#include "wire/scsi_pages.h"

#include <span>

// Of a page's flags, in a MODE SENSE answer or a MODE SELECT list.
constexpr u32 MODE_FLAGS_OFFSET = offsetof(mode_answer<mode_page_start>, page.flags);

// Empty when the request has no data.
std::span<u8> first_element(physical_request& request);

// These need no drive.
void AhciHandleModeSenseControlPage(const PortInfo& port, physical_request& request);
void answer_supported_log_pages(physical_request& request);

// Gives the request its data and status, once the drive has carried out its command.
void finish_translation(PortInfo& port, const ahci_command& command, physical_request& request);
