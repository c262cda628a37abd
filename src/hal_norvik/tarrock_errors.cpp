// The rows follow the ASIC's register map. The host interrupt mask is left as the host driver set it at the probe.
#include "hal_norvik/tarrock_errors.h"

#include "hal_norvik/ram.h"
#include "hal_norvik/tarrock.h"
#include "log/log.h"
#include "os/address.h"

namespace {

constexpr u32 ALL = 0xFFFFFFFF;

// Taking the name as a reference to a 44-byte array lets the loop copy the whole field without a
// length check; entry() pads shorter texts to that size.
constexpr tarrock_error_reg row(u32 offset, const char (&name)[44], tarrock_register_kind kind,
                                tarrock_register_group group, u32 mask, u32 reset_value, u32 setting)
{
    tarrock_error_reg made{};
    made.offset = offset;
    made.mask = mask;
    made.reset_value = reset_value;
    made.setting = setting;
    made.kind = kind;
    made.group = group;
    for (u32 i = 0; i < sizeof(made.name); i++)
        made.name[i] = name[i];
    return made;
}

// Names padded to the field by the template below.
template <size_t N>
constexpr tarrock_error_reg entry(u32 offset, const char (&text)[N], tarrock_register_kind kind,
                                  tarrock_register_group group, u32 mask, u32 reset_value, u32 setting)
{
    // N counts the terminating NUL, so a name may have up to 43 characters. The zero-filled rest
    // of the array keeps the field terminated.
    static_assert(N <= 44);
    char name[44] = {};
    for (size_t i = 0; i < N; i++)
        name[i] = text[i];
    return row(offset, name, kind, group, mask, reset_value, setting);
}

constexpr auto MASK = TARROCK_MASK_REGISTER;
constexpr auto UPGRADE = TARROCK_UPGRADE_REGISTER;
constexpr auto STATUS = TARROCK_STATUS_REGISTER;
constexpr auto PCIE = TARROCK_PCIE_STATUS_REGISTER;
constexpr auto TOP = TARROCK_GROUP_TOP;
constexpr auto PC = TARROCK_GROUP_PACKET_CONVERTER;
constexpr auto MC = TARROCK_GROUP_MEMORY_CONTROLLER;
constexpr auto DC = TARROCK_GROUP_DMA;
constexpr auto FC = TARROCK_GROUP_FLASH;

// The last three columns are mask, reset value and setting. A bit masked off at the source is also
// left out of the matching status mask: PC HWA Mask is set to 0x6, so PC HWA Status Lower uses
// 0xFFFFFFF9, and the AER mask 0x00020000 pairs with 0xFFFDFFFF. Keep such pairs in step, or a
// suppressed condition is reported as an error.
constexpr tarrock_error_reg initial_rows[TARROCK_ERROR_REG_COUNT] = {
    entry(HOST_INTERRUPT_MASK, "Top Host Int Mask", MASK, PC, ALL, 0x00FFFFFF, 0xFFF7F000),
    entry(TOP_UNCORRECTABLE_MASK, "Top Unc Err Mask", MASK, PC, ALL, 0x0000000F, 0x0000000F),
    entry(TOP_CORRECTABLE_MASK, "Top Cor Err Mask", MASK, PC, ALL, 0x0000000F, 0x0000000F),
    entry(PC_UNCORRECTABLE_MASK, "PC Unc Corr Err Mask", MASK, PC, ALL, 0x0003FFFF, 0x00000002),
    entry(PC_CORRECTABLE_MASK, "PC Cor Err Mask", MASK, PC, ALL, 0x0000FFFF, 0x00000000),
    entry(PC_CORRECTABLE_UPGRADE, "PC Cor Err Upgrade", UPGRADE, PC, ALL, 0x00000000, 0x00000000),
    entry(PC_HWA_MASK, "PC HWA Mask", MASK, PC, ALL, 0x000FFFFF, 0x00000006),
    entry(PC_HWA_UPGRADE, "PC HWA Upgrade", UPGRADE, PC, ALL, 0x00000000, 0x000FFFFF),
    entry(MC_UNCORRECTABLE_MASK, "MC Unc Corr Err Mask", MASK, MC, ALL, 0x000000FF, 0x00000002),
    entry(MC_CORRECTABLE_MASK, "MC Cor Err Mask", MASK, MC, ALL, 0x0000001F, 0x00000018),
    entry(MC_CORRECTABLE_UPGRADE, "MC Cor Err Upgrade", UPGRADE, MC, ALL, 0x00000000, 0x00000000),
    entry(MC_HWA_MASK_LOWER, "MC HWA Mask Lwr", MASK, MC, ALL, 0xFFFFFFFF, 0x00000000),
    entry(MC_HWA_MASK_UPPER, "MC HWA Mask Upr", MASK, MC, ALL, 0x00000003, 0x00000001),
    entry(MC_HWA_UPGRADE_LOWER, "MC HWA Upgrade Lwr", UPGRADE, MC, ALL, 0x00000000, 0xFFFDFFFF),
    entry(MC_HWA_UPGRADE_UPPER, "MC HWA Upgrade Upr", UPGRADE, MC, ALL, 0x00000000, 0x00000002),
    entry(DMA_UNCORRECTABLE_MASK, "DC Unc Corr Err Mask", MASK, DC, ALL, 0x000007FF, 0x00000002),
    entry(DMA_CORRECTABLE_MASK, "DC Cor Err Mask", MASK, DC, ALL, 0x0000000F, 0x00000000),
    entry(DMA_CORRECTABLE_UPGRADE, "DC Cor Err Upgrade", UPGRADE, DC, ALL, 0x00000000, 0x00000000),
    entry(FLASH_UNCORRECTABLE_MASK, "FC Unc Corr Err Mask", MASK, FC, ALL, 0x00000000, 0x00000001),
    entry(FLASH_CORRECTABLE_MASK, "FC Cor Err Mask", MASK, FC, ALL, 0x00000000, 0x00000002),
    entry(FLASH_CORRECTABLE_UPGRADE, "FC Cor Err Upgrade", UPGRADE, FC, ALL, 0x00000000, 0x00000000),
    entry(TOP_UNCORRECTABLE_STATUS, "Top Uncorrectable", STATUS, TOP, ALL, 0, 0),
    entry(TOP_CORRECTABLE_STATUS, "Top Correctable", STATUS, TOP, ALL, 0, 0),
    entry(HOST_INTERRUPT_STATUS, "Top Host Interrupt Status", STATUS, TOP, ALL, 0, 0),
    entry(MC_UNCORRECTABLE_STATUS, "MC Uncorrectable Error", STATUS, MC, ALL, 0, 0),
    entry(MC_CORRECTABLE_STATUS, "MC Correctable Error", STATUS, MC, ALL, 0, 0),
    entry(MC_HWA_STATUS_LOWER, "MC HWA Status Lower", STATUS, MC, ALL, 0, 0),
    entry(MC_HWA_STATUS_UPPER, "MC HWA Status Upper", STATUS, MC, 0xFFFFFFFE, 0, 0),
    entry(DMA_UNCORRECTABLE_STATUS, "DC Uncorrectable Error", STATUS, DC, ALL, 0, 0),
    entry(DMA_CORRECTABLE_STATUS, "DC Correctable Error", STATUS, DC, ALL, 0, 0),
    entry(PC_UNCORRECTABLE_STATUS, "PC Uncorrectable Error", STATUS, PC, ALL, 0, 0),
    entry(PC_CORRECTABLE_STATUS, "PC Correctable Error", STATUS, PC, ALL, 0, 0),
    entry(PC_HWA_STATUS_LOWER, "PC HWA Status Lower", STATUS, PC, 0xFFFFFFF9, 0, 0),
    entry(PC_HWA_STATUS_UPPER, "PC HWA Status Upper", STATUS, PC, ALL, 0, 0),
    entry(FLASH_UNCORRECTABLE_STATUS, "FC Uncorrectable Error", STATUS, FC, ALL, 0, 0),
    entry(FLASH_CORRECTABLE_STATUS, "FC Correctable Error", STATUS, FC, ALL, 0, 0),
    entry(PCIE_DEVICE_STATUS, "Device Status and Control", PCIE, TOP, 0x000F0000, 0x00102C10, 0),
    entry(PCIE_UNCORRECTABLE_STATUS, "Top AER Unc Error", STATUS, TOP, 0xFFFDFFFF, 0, 0),
    entry(PCIE_UNCORRECTABLE_MASK, "Top AER Unc Error Mask", MASK, TOP, 0x00000000, 0, 0x00020000),
    entry(PCIE_CORRECTABLE_STATUS, "Top AER Cor Error", STATUS, TOP, ALL, 0, 0),
};

// The end is exclusive, so the last register dumped is the one at 0x22FC.
constexpr u32 MC_DUMP_FIRST = MC_READ_CORRECTABLE;
constexpr u32 MC_DUMP_END = 0x2300;

// Keeps the value in the row, so that later printing shows what the scan saw and not a newer read.
// The row must be bound.
u32 read_row(tarrock_error_reg& row)
{
    return row.current = OS_ReadRegisterUlong(row.reg);
}

// The PCIe kind is scanned and printed like any status register, but the clearing loop in
// init_tarrock_err_regs passes it over because that loop tests for the plain status kind alone.
bool is_status(const tarrock_error_reg& row)
{
    return row.kind == TARROCK_STATUS_REGISTER || row.kind == TARROCK_PCIE_STATUS_REGISTER;
}

bool is_setting(const tarrock_error_reg& row)
{
    return row.kind == TARROCK_MASK_REGISTER || row.kind == TARROCK_UPGRADE_REGISTER;
}

// A register write to a PCIe device is posted; reading the same register back holds the processor
// until the write has arrived. The top window must be mapped, as there is no null check here.
void write_and_post(u32 offset, u32 value)
{
    u8* where = tarrock_reg[TARROCK_TOP] + offset;
    OS_WriteRegisterUlong(where, value);
    OS_ReadRegisterUlong(where);
}

// The groups that the scan and the status name, as bits 1 << group.
u32 marked_groups(u32 status)
{
    u32 groups = 0;
    for (tarrock_error_reg& row : tarrock_error_regs) {
        if (row.reg == nullptr)
            continue;
        // Mask and upgrade rows are read too, so after this loop the current value of each bound
        // row is fresh for print_group and for the clearing at start-up.
        read_row(row);
        // Bits outside the mask do not mark a group: MC HWA Status Upper reading 0x1 gives 0x1 &
        // 0xFFFFFFFE = 0, while 0x2 marks group 3 and sets 0x8 in the result.
        if (is_status(row) && (row.current & row.mask) != 0)
            groups |= 1U << row.group;
    }
    // A non-zero interrupt status marks the top level even when no top-level row shows an error,
    // and adds the units it names even if their own registers read clean.
    if (status != 0) {
        groups |= 1U << TARROCK_GROUP_TOP;
        struct source_bits {
            u32 bits;
            tarrock_register_group group;
        };
        constexpr source_bits sources[] = {
            {HOST_INTERRUPT_PC_ERRORS, TARROCK_GROUP_PACKET_CONVERTER},
            {HOST_INTERRUPT_MC_ERRORS, TARROCK_GROUP_MEMORY_CONTROLLER},
            {HOST_INTERRUPT_DMA_ERRORS, TARROCK_GROUP_DMA},
            {HOST_INTERRUPT_FLASH_ERRORS, TARROCK_GROUP_FLASH},
        };
        for (auto [bits, group] : sources) {
            if (status & bits)
                groups |= 1U << group;
        }
    }
    return groups;
}

// Indexed by tarrock_register_group, whose values start at 1; slot 0 only fills the gap and must
// not be printed.
constexpr const char* group_headers[] = {
    nullptr,
    "Top Level:\n",
    "Packet Converter-Specific (0x6000):\n",
    "Memory Controller-Specific (0x2000):\n",
    "DMA-Specific (0x3000):\n",
    "Flash-Specific (0x4000):\n",
};

// Works from the values that marked_groups has just stored. All status rows of the group are
// printed, including those that read 0, to show the unit's whole state.
void print_group(u32 group)
{
    UART_Print("%s", group_headers[group]);
    for (const tarrock_error_reg& row : tarrock_error_regs) {
        if (row.reg == nullptr || row.group != group || !is_status(row))
            continue;
        // The inverted mask tells the reader which bits to ignore: 0xFFFDFFFF is printed as
        // 0x20000.
        if (row.mask == ALL)
            UART_Print("   +0x%x: %-25s= 0x%08x\n", row.offset, row.name, row.current);
        else
            UART_Print("   +0x%x: %-25s= 0x%08x (Mask out: 0x%x)\n", row.offset, row.name, row.current, ~row.mask);
    }
    if (group == TARROCK_GROUP_MEMORY_CONTROLLER)
        print_multiple_tarrock_regs(MC_DUMP_FIRST, MC_DUMP_END);
}

// Reads the registers anew. The host interrupt mask may well show a differing expected value,
// since init_tarrock_err_regs does not program that row.
void print_setting_rows()
{
    for (tarrock_error_reg& row : tarrock_error_regs) {
        if (row.reg == nullptr || !is_setting(row))
            continue;
        read_row(row);
        if (row.current == row.setting)
            UART_Print("+0x%x: %-25s= 0x%08x\n", row.offset, row.name, row.current);
        else
            UART_Print("+0x%x: %-25s= 0x%08x (Expected 0x%x)\n", row.offset, row.name, row.current, row.setting);
    }
}

constexpr char SETUP_HEADER[] = "\n********* Run Time Mask/Upgrade Settings *********\n\n";

} // namespace

tarrock_error_reg tarrock_error_regs[TARROCK_ERROR_REG_COUNT];
u32 unexp_err_int_count;

void init_tarrock_err_regs()
{
    // Each call starts again from the constant rows, so earlier bindings and saved values are
    // dropped. Without an adapter the rows stay unbound, and the scans skip them by their null
    // pointer.
    for (u32 i = 0; i < TARROCK_ERROR_REG_COUNT; i++) {
        tarrock_error_regs[i] = initial_rows[i];
        tarrock_error_regs[i].reg = nullptr;
    }
    if (tarrock_reg[TARROCK_TOP] == nullptr)
        return;

    for (tarrock_error_reg& row : tarrock_error_regs) {
        if (row.offset == 0)
            continue;
        row.reg = tarrock_reg[TARROCK_TOP] + row.offset;
        // Must come before the write below, so that it keeps the value found at start-up and not
        // the one programmed here.
        row.saved = OS_ReadRegisterUlong(row.reg);
        if (is_setting(row) && row.offset != HOST_INTERRUPT_MASK)
            OS_WriteRegisterUlong(row.reg, row.setting);
        read_row(row);
    }
    // Has to run before the clearing loop, which wipes the evidence. Its scan also refreshes the
    // current values that the loop tests and writes back.
    print_error_specific_regs(OS_ReadRegisterUlong(tarrock_reg[TARROCK_TOP] + HOST_INTERRUPT_STATUS));

    u32 errors = 0;
    for (tarrock_error_reg& row : tarrock_error_regs) {
        if (row.reg == nullptr || row.kind != TARROCK_STATUS_REGISTER)
            continue;
        // Counts registers, not bits: one register reading 0x5 adds one. Bits outside the mask are
        // not counted, though they are cleared below.
        if ((row.current & row.mask) != 0)
            errors++;
        if (row.current != 0) {
            // Writing back exactly what was read clears only those bits; 0x5 clears bits 0 and 2.
            // An error latched since the scan stays set and is not lost unseen.
            OS_WriteRegisterUlong(row.reg, row.current);
            read_row(row);
        }
    }
    if (errors != 0)
        UART_Print("Found and cleared %d errors\n", errors);
}

void HAL_interrupt_error_handler(u8 vector, u32 status)
{
    // Interrupts that carry no error bit are left alone and do not count towards the threshold.
    if ((status & HOST_INTERRUPT_ERRORS) == 0)
        return;
    // The counter is raised only further down, hence the + 1: the first error interrupt prints
    // 1/20.
    UART_Print("\n\nUnexpected tarrock interrupt! IS=0x%x. %s. Threshold=%d/%d\n", status,
               (status & HOST_INTERRUPT_FATAL_ERRORS) ? "Fatal!" : "Non-Fatal", unexp_err_int_count + 1,
               UNEXPECTED_ERROR_THRESHOLD);
    // The settings are printed with the first error only. The counter is never reset, so later
    // errors do not repeat them.
    if (unexp_err_int_count == 0) {
        UART_Print(SETUP_HEADER);
        print_setting_rows();
    }
    // The report comes before the acknowledgement, so the registers are read while the interrupt
    // is still latched.
    print_error_specific_regs(status);
    write_and_post(HOST_INTERRUPT_STATUS, HOST_INTERRUPT_ERRORS);
    // The comparison follows the increment: 20 error interrupts leave the mask alone, and the 21st
    // (21 > 20) writes it. This keeps a persistent error from flooding the log.
    if (++unexp_err_int_count > UNEXPECTED_ERROR_THRESHOLD)
        write_and_post(HOST_INTERRUPT_MASK, HOST_INTERRUPT_ERRORS);
    // Runs after the report and the acknowledgement, and also past the threshold. It gets the
    // status as the interrupt delivered it, not a new read.
    if (status & HOST_INTERRUPT_MC_ERRORS)
        HAL_RAM_MCInterrupt(vector, status);
}

// With a status of 0 the groups come from the register scan alone, so nothing at all is printed
// when the registers hold no errors.
void print_error_specific_regs(u32 status)
{
    if (status != 0)
        UART_Print("\n********* Error Registers. IS=0x%08x *********\n", status);
    const u32 groups = marked_groups(status);
    for (u32 group = TARROCK_GROUP_TOP; group <= TARROCK_GROUP_FLASH; group++) {
        if (groups & (1U << group))
            print_group(group);
    }
}

void print_setup_registers()
{
    UART_Print(SETUP_HEADER);
    print_setting_rows();
}

void print_multiple_tarrock_regs(u32 first, u32 end)
{
    if (tarrock_reg[TARROCK_TOP] == nullptr)
        return;
    for (u32 offset = first; offset < end; offset += sizeof(u32)) {
        // Four registers go on a line, labelled with the offset of the first. A start that is not
        // a multiple of 16 prints its first values without a label.
        if (offset % 16 == 0)
            UART_Print("\n   +0x%x: ", offset);
        UART_Print("%08x ", OS_ReadRegisterUlong(tarrock_reg[TARROCK_TOP] + offset));
    }
    UART_Print("\n\n");
}
