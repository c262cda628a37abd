/*
 * Sorts each reported memory error by its severity into a corrected path and an uncorrectable one.
 * Both paths count the error, print a limited number of messages with the controller's registers,
 * and log the address; the uncorrectable one then marks the memory as failed before start-up, or
 * locks up after it. The registers are decoded on the way: a syndrome gives a bit, and the bit
 * gives a lane. The counters and the threshold are plain globals with no lock taken here, so
 * errors must be reported inside the section. The bridge errors at the end share none of this
 * state.
 */
#include "halapi/ecc.h"

#include "cache/cache.h"
#include "cache/commands.h"
#include "hal_norvik/ram.h"
#include "hal_norvik/tarrock.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/address.h"
#include "os/feature_flags.h"
#include "util/bits.h"

u32 corrected_ecc_messages;
u32 uncorrectable_ecc_messages;
u32 corrected_ecc_unprinted;
u32 corrected_ecc_threshold = 256;
u8 mem_ecc_test_status;
u8 wcxc_cache_error_status;

namespace {

// These two limit the printing only; the counters and the parity log still take in every error.
constexpr u32 MESSAGES_AT_START = 1000;
constexpr u32 MESSAGES_AFTER_START = 10;
// Each error is logged as one byte read.
constexpr u32 PARITY_LOG_LENGTH = 1;

// The index of a syndrome is the number of the failing bit. Bit 20 shares the code of bit 3, so it is never named.
constexpr u8 syndrome_table[] = {
    0x7F, 0x64, 0x0B, 0x70, 0x1F, 0x68, 0x13, 0x0D, 0x76, 0x0E, 0x31, 0x43, 0x7C,
    0x15, 0x2A, 0x45, 0x7A, 0x16, 0x29, 0x46, 0x70, 0x19, 0x26, 0x49, 0x32, 0x4C,
    0x23, 0x54, 0x1A, 0x25, 0x4A, 0x75, 0x1C, 0x61, 0x07, 0x38, 0x52, 0x2C, 0x67,
};
static_assert(sizeof(syndrome_table) == 39);

constexpr u32 SYNDROMES_PER_WORD = 4;
constexpr u32 SYNDROME_MASK = 0x7F;
constexpr s32 NO_BIT = -1;
constexpr s32 NO_LANE = -1;
// Not a real lane: an address is calculated for lanes 0 to 3 only.
constexpr s32 OTHER_LANE = 4;

bool is_correctable(u32 severity)
{
    return severity == ECC_READ_CORRECTABLE || severity == ECC_WRITE_CORRECTABLE ||
           severity == ECC_WRITE_PARTIAL_CORRECTABLE;
}

bool is_uncorrectable(u32 severity)
{
    return severity == ECC_READ_UNCORRECTABLE || severity == ECC_MULTIPLE_UNCORRECTABLE ||
           severity == ECC_WRITE_UNCORRECTABLE || severity == ECC_WRITE_PARTIAL_UNCORRECTABLE;
}

// Gives 0 when tarrock_register has no address for the offset, so a printed 0 need not be what the
// register holds.
u32 read_mc(u32 offset)
{
    const u8* at = tarrock_register(offset);
    return at != nullptr ? OS_ReadRegisterUlong(at) : 0;
}

// `triple` is the offset of the address register; the syndrome and data registers are reached from
// it by fixed distances.
struct severity_registers {
    u32 severity;
    const char* heading;
    u32 triple;
};

// ECC_MULTIPLE_UNCORRECTABLE has no row, so for it dump_hw_specific_ecc_error_info prints nothing
// and returns the severity as it came.
constexpr severity_registers SEVERITY_REGISTERS[] = {
    {ECC_READ_CORRECTABLE, "Read Correctable Error:\n", MC_READ_CORRECTABLE},
    {ECC_READ_UNCORRECTABLE, "Read Uncorrectable Error:\n", MC_READ_UNCORRECTABLE},
    {ECC_WRITE_CORRECTABLE, "Write Correctable Error:\n", MC_WRITE_CORRECTABLE},
    {ECC_WRITE_UNCORRECTABLE, "Write Uncorrectable Error:\n", MC_WRITE_UNCORRECTABLE},
    {ECC_WRITE_PARTIAL_CORRECTABLE, "Write Partial Correctable Error:\n", MC_WRITE_PARTIAL_CORRECTABLE},
    {ECC_WRITE_PARTIAL_UNCORRECTABLE, "Write Partial Uncorrectable Error:\n", MC_WRITE_PARTIAL_UNCORRECTABLE},
};

void print_triple(u32 triple)
{
    UART_Print("    Addr Register   = 0x%08x\n", read_mc(triple));
    UART_Print("    Syndrome        = 0x%08x\n", read_mc(triple + MC_TRIPLE_SYNDROME));
    UART_Print("    Data            = 0x%08x\n", read_mc(triple + MC_TRIPLE_DATA));
}

void print_correctable(u32 severity, u32 address)
{
    sob_alert("Corrected ECC Error, Status=0x%08X Addr=0x%08X\n", severity, address);
    dump_hw_specific_ecc_error_info(severity);
}

void corrected(u32 severity, u32 address)
{
    const u32 before = corrected_ecc_messages++;
    if (before < MESSAGES_AT_START && !startup_complete)
        print_correctable(severity, address);
    else if (corrected_ecc_unprinted++ < MESSAGES_AFTER_START && startup_complete)
        print_correctable(severity, address);
    log_parity_error(address, PARITY_LOG_LENGTH, ECC_LOG_READ_ERROR);
    // The count rises by one a call, so the equality cannot be stepped over: the events fall at
    // 256, 512, 1024 corrected errors and so on.
    if (corrected_ecc_messages == corrected_ecc_threshold) {
        corrected_ecc_threshold *= 2;
        log_ecc_error = true;
    }
}

void uncorrectable(u32 severity, u32 address)
{
    // The count is raised in the test itself, so it goes on rising after the messages have
    // stopped.
    if (uncorrectable_ecc_messages++ < MESSAGES_AT_START) {
        if (severity == ECC_MULTIPLE_UNCORRECTABLE)
            sob_alert("Multiple Uncorrectable ECC Error: Status=0x%08X Addr=0x%08X\n", severity, address);
        else
            sob_alert("Single Uncorrectable ECC Error: Status=0x%08X Addr=0x%08X\n", severity, address);
        dump_hw_specific_ecc_error_info(severity);
    }
    log_parity_error(address, PARITY_LOG_LENGTH, ECC_LOG_READ_ERROR);
    if (!startup_complete) {
        // The cache takes its memory for failed.
        mem_ecc_test_status |= ECC_FAILED_BEFORE_START;
        return;
    }
    // Printing, logging and this flag come before LOCKUP, because that stops the controller.
    wcxc_cache_error_status |= ECC_FAILED_AFTER_START;
    LOCKUP(HAL_UNCORRECTABLE_ECC_ERROR);
}

} // namespace

// An unknown severity is only reported: it moves no counter, sets no status and does not lock up.
void HAL_CO_RAM_ECC_Error(u32 severity, ecc_error_record record)
{
    if (is_correctable(severity))
        corrected(severity, record.address);
    else if (is_uncorrectable(severity))
        uncorrectable(severity, record.address);
    else
        sob_alert("HAL_CO_RAM_ECC_Error() called with unknown severity value, severity = %u\n", severity);
}

// Expects a code already cut to seven bits. No entry is above 0x7F, so a value with the top bit
// set would never match.
s32 syndrome_lookup(u8 syndrome)
{
    for (u32 i = 0; i < sizeof(syndrome_table); i++) {
        if (syndrome_table[i] == syndrome)
            return static_cast<s32>(i);
    }
    UART_Print("syndrome_lookup: unknown syndrome (code=0x%02x)!\n", syndrome);
    return NO_BIT;
}

// Each byte of the register holds one syndrome, and a bit is named only if exactly one byte is
// non-zero. 0x00000B00 has the single code 0x0B, entry 2 of the table, so the result is 2.
// 0x00000B64 has two codes and gives NO_BIT, though each alone would name a bit. A register of 0
// gives NO_BIT as well.
s32 find_error_bit(u32 syndromes)
{
    u32 found = 0;
    s32 bit = NO_BIT;
    for (u32 i = 0; i < SYNDROMES_PER_WORD; i++) {
        // The shift binds before the mask, so each pass takes bits 0 to 6 of its byte and ignores
        // bit 7.
        const u8 syndrome = static_cast<u8>(syndromes >> (8 * i) & SYNDROME_MASK);
        if (syndrome == 0)
            continue;
        found++;
        bit = syndrome_lookup(syndrome);
    }
    return found == 1 ? bit : NO_BIT;
}

s32 find_error_lane(s32 bit)
{
    // Must come first: NO_BIT is negative and would pass the next test as lane 0.
    if (bit < 0)
        return NO_LANE;
    if (bit <= 7)
        return 0;
    if (bit >= 8 && bit <= 14)
        return 1;
    if (bit >= 16 && bit <= 22)
        return 2;
    if (bit >= 24 && bit <= 30)
        return 3;
    return OTHER_LANE;
}

// print_correctable and uncorrectable drop the returned severity, so raising it here changes what
// is printed but neither the counters nor the log.
u32 dump_hw_specific_ecc_error_info(u32 severity)
{
    const severity_registers* registers = nullptr;
    for (const severity_registers& candidate : SEVERITY_REGISTERS) {
        if (candidate.severity == severity)
            registers = &candidate;
    }
    if (registers == nullptr)
        return severity;
    UART_Print("%s", registers->heading);

    // Only these two kinds have their syndrome decoded; the partial correctable one goes on to the
    // plain register print below.
    if (severity == ECC_READ_CORRECTABLE || severity == ECC_WRITE_CORRECTABLE) {
        const s32 bit = find_error_bit(read_mc(registers->triple + MC_TRIPLE_SYNDROME));
        print_triple(registers->triple);
        if (bit == NO_BIT) {
            UART_Print("    Multibit (> 2bits) Uncorrectable DDR Error Found!\n");
            return severity == ECC_READ_CORRECTABLE ? ECC_READ_UNCORRECTABLE : ECC_WRITE_UNCORRECTABLE;
        }
        UART_Print("    Corrected Bit   = DQ%02d\n", bit);
        // A lane is four bytes wide here: bit 9 lies in lane 1, so the printed address is the
        // address register plus 4.
        if (const s32 lane = find_error_lane(bit); lane >= 0 && lane < OTHER_LANE)
            UART_Print("    Calculated Addr = 0x%08x\n", read_mc(registers->triple) + 4 * static_cast<u32>(lane));
        return severity;
    }
    print_triple(registers->triple);
    if (severity != ECC_WRITE_PARTIAL_CORRECTABLE)
        UART_Print("    HWA Status      = 0x%08x:%08x\n", read_mc(MC_HWA_STATUS_UPPER), read_mc(MC_HWA_STATUS_LOWER));
    return severity;
}

void dump_hwa_status(const u8* memory_controller)
{
    if (memory_controller == nullptr)
        return;
    const auto at = [memory_controller](u32 offset) {
        // The pointer is taken as the start of the controller's window, so only the part of the
        // offset within one window is added to it.
        return OS_ReadRegisterUlong(memory_controller + offset % TARROCK_WINDOW_SIZE);
    };
    const u32 lower = at(MC_HWA_STATUS_LOWER);
    const u32 upper = at(MC_HWA_STATUS_UPPER);
    // With no assert pending nothing is printed, so a call on a quiet controller leaves no trace
    // on the console.
    if (lower == 0 && upper == 0)
        return;
    UART_Print("MC Hardware Asserts status=0x%08x:%08x first_err=0x%08x:%08x\n", upper, lower, at(MC_FIRST_HWA_UPPER),
               at(MC_FIRST_HWA_LOWER));
}

void print_ecc_error_info(const ecc_bit_report& report)
{
    constexpr u8 DATA_BITS = 64;
    constexpr u8 ECC_BITS = 8;
    UART_Print("...Incorr. Bit = ");
    if (report.bit < DATA_BITS)
        UART_Print("DATA[%02u]\n", report.bit);
    else if (report.bit < DATA_BITS + ECC_BITS)
        UART_Print("ECC[%02u]\n", report.bit - DATA_BITS);
    else
        UART_Print("??\n");
    UART_Print("...Int. Status = %#04x\n", report.status);
    UART_Print("...Data        = %#016llx\n", static_cast<unsigned long long>(report.data));
}

namespace {

struct bridge_error {
    u32 bit;
    const char* line;
};

constexpr bridge_error TRANSACTION_LAYER_ERRORS[] = {
    {0x40000, "PCIe Error: Malformed TLP\n"},
    {0x20000, "PCIe Error: Receiver overflow\n"},
    {0x10000, "PCIe Error: Unexpected completion\n"},
    {0x8000, "PCIe Error: Completer abort received\n"},
    {0x4000, "PCIe Error: Completion timeout\n"},
    {0x1000, "PCIe Error: Poisoned TLP received\n"},
    {0x100000, "PCIe Error: Unsupported request received\n"},
};

constexpr bridge_error LINK_LAYER_ERRORS[] = {
    {0x10, "PCIe Error: Data link protocol error\n"},
    {0x100, "PCIe Error: Replay num rollover\n"},
    {0x1000, "PCIe Error: Replay timer timeout\n"},
    {0x40, "PCIe Error: Bad TLP\n"},
    {0x80, "PCIe Error: BAD DLLP\n"},
};

// Several bits may be set at once, and each gets its own line in table order. A link-layer status
// of 0x50 prints the protocol error (0x10) and the bad TLP (0x40).
void report_bridge_errors(u32 status, const bridge_error* errors, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        if (status & errors[i].bit)
            sob_alert("%s", errors[i].line);
    }
}

} // namespace

void HAL_CO_Bridge_Error(u32 lock_up, u32 link_layer_status, u32 transaction_layer_status)
{
    report_bridge_errors(transaction_layer_status, TRANSACTION_LAYER_ERRORS, count_of(TRANSACTION_LAYER_ERRORS));
    report_bridge_errors(link_layer_status, LINK_LAYER_ERRORS, count_of(LINK_LAYER_ERRORS));
    // The raw words are printed in any case, so a bit without a row in the tables still shows.
    sob_alert("ll_status: 0x%08X   tl_status:0x%08X\n", link_layer_status, transaction_layer_status);
    if (lock_up)
        LOCKUP(HAL_PCI_ERROR, link_layer_status);
}
