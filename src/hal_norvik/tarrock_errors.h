// The cache adapter ASIC's error and control registers: how start-up programs and clears them, and how the error
// interrupt reports them.
#pragma once

#include "platform/types.h"

enum tarrock_register_kind : u32 {
    TARROCK_MASK_REGISTER = 1,
    TARROCK_UPGRADE_REGISTER = 2, // escalates an error
    TARROCK_STATUS_REGISTER = 3,  // a 1 written clears a bit
    TARROCK_PCIE_STATUS_REGISTER = 4,
};

enum tarrock_register_group : u32 {
    TARROCK_GROUP_TOP = 1,
    TARROCK_GROUP_PACKET_CONVERTER = 2,
    TARROCK_GROUP_MEMORY_CONTROLLER = 3,
    TARROCK_GROUP_DMA = 4,
    TARROCK_GROUP_FLASH = 5,
};

struct tarrock_error_reg {
    u32 offset;  // from the register base
    u8* reg;     // null until bound
    u32 saved;   // when the table was bound
    u32 current; // at the last scan
    u32 mask;    // of a status register: the bits that are errors
    u32 reset_value;
    u32 setting; // written at binding to a mask or upgrade register
    tarrock_register_kind kind;
    tarrock_register_group group;
    char name[44];
};

constexpr u32 TARROCK_ERROR_REG_COUNT = 40;

extern tarrock_error_reg tarrock_error_regs[TARROCK_ERROR_REG_COUNT];

// Error interrupts since the start; never reset. Past the threshold the error sources are masked.
extern u32 unexp_err_int_count;
constexpr u32 UNEXPECTED_ERROR_THRESHOLD = 20;

// Binds the table to the mapped registers, programs the mask and upgrade registers and clears what is latched.
void init_tarrock_err_regs();
void HAL_interrupt_error_handler(u8 vector, u32 status);
// A status of 0 prints no header.
void print_error_specific_regs(u32 status);
void print_setup_registers();
// Registers of the top window from `first` up to, not including, `end`.
void print_multiple_tarrock_regs(u32 first, u32 end);
