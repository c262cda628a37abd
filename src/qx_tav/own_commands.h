// The commands that the host driver sends on its own behalf. Each sleeps until the firmware has answered, and says
// whether it succeeded; an underrun is a success. A buffer must be one that can be mapped for DMA.
#pragma once

#include "wire/ciss.h"

struct ctlr_info;

constexpr ciss_lun_address CONTROLLER_LUN = {};
constexpr u8 STANDARD_INQUIRY = 0;

enum lun_report {
    REPORT_LOGICAL,
    REPORT_PHYSICAL,
    REPORT_PHYSICAL_EXTENDED,
};

enum reset_scope {
    RESET_ONE_LUN,
    RESET_ALL_LUNS,
};

bool send_inquiry(ctlr_info& h, const ciss_lun_address& lun, u8 page, void* buffer, u8 size);
bool send_lun_reset(ctlr_info& h, const ciss_lun_address& lun, reset_scope scope);

// To the controller itself.
bool send_test_unit_ready(ctlr_info& h);
bool send_report_luns(ctlr_info& h, lun_report report, void* buffer, u32 size);
bool send_sense_subsystem(ctlr_info& h, void* buffer, u16 size);
bool send_flush_cache(ctlr_info& h, void* request, u16 size);
