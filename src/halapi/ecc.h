// The cache memory's ECC errors: counted, printed, logged, and after start-up an uncorrectable one stops the
// controller. Also the PCIe errors of the bridge.
#pragma once

#include "platform/types.h"

enum ecc_severity : u32 {
    ECC_READ_CORRECTABLE = 1,
    ECC_READ_UNCORRECTABLE = 2,
    ECC_MULTIPLE_UNCORRECTABLE = 3,
    ECC_WRITE_CORRECTABLE = 4,
    ECC_WRITE_UNCORRECTABLE = 5,
    ECC_WRITE_PARTIAL_CORRECTABLE = 6,
    ECC_WRITE_PARTIAL_UNCORRECTABLE = 7,
};

struct ecc_error_record {
    u32 address;
    u64 reserved[2];
};

// Runs in the adapter's interrupt path, inside the section.
void HAL_CO_RAM_ECC_Error(u32 severity, ecc_error_record record);
// Prints the severity's registers; a corrected error whose bit cannot be told is raised to its uncorrectable kind.
u32 dump_hw_specific_ecc_error_info(u32 severity);
// The failing bit that the syndrome register names, or -1.
s32 find_error_bit(u32 syndromes);
s32 syndrome_lookup(u8 syndrome);
s32 find_error_lane(s32 bit);
void dump_hwa_status(const u8* memory_controller);

struct ecc_bit_report {
    u32 address;
    u32 status;
    u64 data;
    u8 bit;
};
void print_ecc_error_info(const ecc_bit_report& report);

void HAL_CO_Bridge_Error(u32 lock_up, u32 link_layer_status, u32 transaction_layer_status);

extern u32 corrected_ecc_messages;
extern u32 uncorrectable_ecc_messages;
// Corrected errors after start-up that were counted for printing.
extern u32 corrected_ecc_unprinted;
// Each time the corrected errors reach it, it doubles and the IDLE task logs an event.
extern u32 corrected_ecc_threshold;

enum : u8 {
    ECC_FAILED_BEFORE_START = 0x01, // of mem_ecc_test_status
    ECC_FAILED_AFTER_START = 0x01,  // of wcxc_cache_error_status
};
extern u8 mem_ecc_test_status;
extern u8 wcxc_cache_error_status;
