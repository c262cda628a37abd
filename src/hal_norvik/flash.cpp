// Register access and the command protocol of the cache adapter's flash controller.
//
// A command: expect an event, acknowledge it, write the address, start, write the command and its count, then wait
// for the events one by one. Data moves a 32-bit word at a time through the data port, a page in eight chunks of 128
// words with a data event before each.
#include "hal_norvik/flash.h"

#include "log/log.h"
#include "os/address.h"
#include "os/clock.h"

// Mode bits merged into the page commands, EraseBlock and ReadFlashStatusSync. EraseBlockNoSync
// and ReadFlashStatus leave them out.
u32 SYNCMODE;
u32 FLASHCLK;
// Base of the register mapping. It must be set before any access here, since every register
// address is computed from it.
u8* g_trkbar;
u32 pagebuf[FLASH_PAGE_BYTES / 4];

namespace {

constexpr u32 FLASH_WINDOW = TARROCK_FLASH * TARROCK_WINDOW_SIZE;
constexpr u32 START_COMMAND = 2;
constexpr u32 PAGE_SETUP = 0x0234104C;
constexpr u32 PAGE_PROGRAM_DIRECTION = 0x20000085;
constexpr u32 PAGE_READ_DIRECTION = 0x2000E005;
constexpr u32 CHUNKS = 8;
// 8 chunks of 128 words are 1024 words, so a page buffer must hold 4096 bytes.
constexpr u32 CHUNK_WORDS = 128;
constexpr u32 PROGRAM_COUNT = 16;

enum flash_command : u32 {
    CMD_ERASE = 0x3100D060,
    CMD_PROGRAM = 0xD1001080,
    CMD_READ = 0xD1003000,
    CMD_READ_STATUS = 0x70,
};

// Writing the event to IFC_EVENTS as well acknowledges one left over from an earlier command,
// which would otherwise end the next wait at once.
void expect_event(u32 event)
{
    WriteIFCbyte(IFC_EXPECTED_EVENT, static_cast<u8>(event));
    WriteIFCbyte(IFC_EVENTS, static_cast<u8>(event));
}

void acknowledge(u32 event)
{
    WriteIFCbyte(IFC_EVENTS, static_cast<u8>(event));
}

u32 wait_event(u32 event, u32 error)
{
    return IFCPoll(IFC_EVENTS, event, FLASH_WAIT_TICKS, error);
}

// Waits for the event and for the controller to be ready again, then acknowledges the event.
u32 take_event(u32 event, u32 error)
{
    // On a timeout the event stays unacknowledged; the next expect_event for it clears it.
    if (u32 result = wait_event(event, error))
        return result;
    if (u32 result = IFCPoll(IFC_CONTROLLER_STATUS, IFC_READY, FLASH_WAIT_TICKS, FLASH_CONTROLLER_NOT_READY))
        return result;
    acknowledge(event);
    return 0;
}

// Erase with or without the timing mode; the caller reads the status.
u32 erase(u32 block, u32 ce, u32 mode)
{
    // A block has 128 pages, so the shift by 7 gives the number of its first page: block 5 becomes
    // 0x280.
    IFCStart(IFC_EVENT_DONE, (block & 0xFFF) << 7, ce, mode | CMD_ERASE, 4);
    if (u32 result = wait_event(IFC_EVENT_DONE, FLASH_COMMAND_NOT_DONE))
        return result;
    IFCPoll(IFC_CONTROLLER_STATUS, IFC_READY, FLASH_WAIT_TICKS, FLASH_ERASE_CONTROLLER_NOT_READY);
    acknowledge(IFC_EVENT_DONE);
    // 0 says that the command ended, not that the block is erased.
    return 0;
}

// A whole page through the data port; `program` says which way.
u32 move_page(u32* words, u32 block, u32 page, u32 ce, bool program)
{
    const u32 event = program ? IFC_EVENT_WRITE_DATA : IFC_EVENT_READ_DATA;
    // The transfer size, setup and direction are written before IFCStart, which sets the command
    // going.
    WriteIFC(IFC_TRANSFER, IFC_TRANSFER_PAGE);
    WriteIFC(IFC_PAGE_SETUP, PAGE_SETUP);
    WriteIFC(IFC_PAGE_DIRECTION, program ? PAGE_PROGRAM_DIRECTION : PAGE_READ_DIRECTION);
    IFCStart(event, flash_page_low(block, page), flash_page_high(block, ce),
             SYNCMODE | (program ? CMD_PROGRAM : CMD_READ), program ? PROGRAM_COUNT : 1);
    for (u32 chunk = 0; chunk < CHUNKS; chunk++) {
        // Each data event is acknowledged before its chunk is moved, so that the next pass waits
        // for a new one.
        if (u32 result = take_event(event, FLASH_NO_DATA_EVENT))
            return result;
        // Must come before the last chunk is moved, because the command can end once that data is
        // through. Set up afterwards, expect_event could clear the done event that take_event then
        // waits for.
        if (chunk == CHUNKS - 1)
            expect_event(IFC_EVENT_DONE);
        // Chunk 3 starts at word 384.
        u32* at = words + chunk * CHUNK_WORDS;
        for (u32 word = 0; word < CHUNK_WORDS; word++) {
            if (program)
                WriteIFC(IFC_DATA, at[word]);
            else
                at[word] = ReadIFC(IFC_DATA);
        }
    }
    return take_event(IFC_EVENT_DONE, FLASH_COMMAND_NOT_DONE);
}

// A failed command returns its error code in place of the status, so callers should compare with
// the status they expect rather than with 0.
u32 read_status(u32 ce, u32 transfer, u32 mode)
{
    WriteIFC(IFC_TRANSFER, transfer);
    if (u32 result = IFCCommand(mode | CMD_READ_STATUS, 0, 8, 0, IFC_SELECT_CE1 | ce))
        return result;
    return ReadIFC(IFC_STATUS) & 0xFF;
}

} // namespace

// Offsets count from the start of the flash controller's window; those of WriteMorcas count from
// the start of the whole mapping.
void WriteIFC(u32 offset, u32 value)
{
    OS_WriteRegisterUlong(g_trkbar + FLASH_WINDOW + offset, value);
}

u32 ReadIFC(u32 offset)
{
    return OS_ReadRegisterUlong(g_trkbar + FLASH_WINDOW + offset);
}

// A byte register lies in its 32-bit word; the other bytes are written back as read.
void WriteIFCbyte(u32 offset, u8 value)
{
    // Offset 0x105 is byte 1 of the word at 0x104, so the shift is 8; writing 0xAB there turns
    // 0x11223344 into 0x1122AB44.
    const u32 shift = 8 * (offset & 3);
    const u32 word = ReadIFC(offset & ~3U);
    WriteIFC(offset & ~3U, (word & ~(0xFFU << shift)) | u32{value} << shift);
}

u8 ReadIFCbyte(u32 offset)
{
    return static_cast<u8>(ReadIFC(offset & ~3U) >> (8 * (offset & 3)));
}

void WriteMorcas(u32 offset, u32 value)
{
    OS_WriteRegisterUlong(g_trkbar + offset, value);
}

u32 ReadMorcas(u32 offset)
{
    return OS_ReadRegisterUlong(g_trkbar + offset);
}

void WriteGPIO(u32 offset, u32 value)
{
    WriteMorcas(offset, value);
}

u32 ReadGPIO(u32 offset)
{
    return ReadMorcas(offset);
}

void SetupTarrockForIFCAccess() {}

// Spins until any bit of `mask` is set and returns 0, or returns the caller's `error` once `ticks`
// have passed. Callers use distinct codes, so that the result names the step that failed.
u32 IFCPoll(u32 offset, u32 mask, u32 ticks, u32 error)
{
    const u32 start = OS_time_get();
    while ((ReadIFC(offset) & mask) == 0) {
        // The unsigned difference stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 is
        // 0x20 ticks.
        if (OS_time_get() - start >= ticks) {
            // One more look, because the bit may have come up between the last read and the look
            // at the clock.
            const u32 value = ReadIFC(offset);
            if ((value & mask) != 0)
                return 0;
            UART_Print("[%08x]: Timeout polling %08x for %08x (%08x)\n", error, offset, mask, value);
            return error;
        }
    }
    return 0;
}

// Only starts the command; the caller waits for the event. The event is set up first, since
// clearing it after the start could lose one that had already come.
void IFCStart(u32 event, u32 address_low, u32 address_high, u32 command, u32 count)
{
    expect_event(event);
    WriteIFC(IFC_ADDRESS_LOW, address_low);
    WriteIFC(IFC_ADDRESS_HIGH, address_high);
    WriteIFC(IFC_START, START_COMMAND);
    WriteIFC(IFC_COMMAND, command);
    WriteIFC(IFC_COUNT, count);
}

// For commands without data events: whatever they fetch is read from the registers after this
// returns. `flags` are further bits of the command word.
u32 IFCCommand(u32 command, u32 flags, u32 count, u32 address_low, u32 address_high)
{
    IFCStart(IFC_EVENT_DONE, address_low, address_high, command | IFC_CYCLES | flags, count);
    u32 result = wait_event(IFC_EVENT_DONE, FLASH_COMMAND_NOT_DONE);
    // Waits for the flash itself here, where take_event waits for the controller.
    if (result == 0)
        result = IFCPoll(IFC_CONTROLLER_STATUS, IFC_FLASH_READY, FLASH_WAIT_TICKS, FLASH_NOT_READY);
    // Acknowledged on failure too, so no event stays behind.
    acknowledge(IFC_EVENT_DONE);
    return result;
}

u32 EraseBlock(u32 block, u32 ce)
{
    return erase(block, ce, SYNCMODE);
}

u32 EraseBlockNoSync(u32 block, u32 ce)
{
    return erase(block, ce, 0);
}

u32 WriteFlashPage(const void* buffer, u32 block, u32 page, u32 ce)
{
    // The const is cast away only to share move_page, which just reads the words when it programs.
    return move_page(static_cast<u32*>(const_cast<void*>(buffer)), block, page, ce, true);
}

u32 ReadFlashPage(void* buffer, u32 block, u32 page, u32 ce)
{
    return move_page(static_cast<u32*>(buffer), block, page, ce, false);
}

u32 ReadFlashByte(u32 block, u32 page, u32 column, u32 ce, u32 mode, u8* out)
{
    constexpr u32 PARTIAL_READ = 0x51003000;
    WriteIFC(IFC_TRANSFER, IFC_TRANSFER_WORD);
    // The flash is read at a word boundary and the byte picked out afterwards: column 0x1003 reads
    // the word at 0x1000 and shifts it right by 24.
    IFCStart(IFC_EVENT_READ_DATA, flash_page_low(block, page) | (column & 0x1FFC), ((block >> 9) & 7) | ce,
             mode | PARTIAL_READ, 1);
    if (u32 result = take_event(IFC_EVENT_READ_DATA, FLASH_NO_DATA_EVENT))
        return result;
    // As in move_page, the done event is set up before the data is taken, which may let the
    // command end.
    expect_event(IFC_EVENT_DONE);
    const u32 word = ReadIFC(IFC_DATA);
    if (u32 result = take_event(IFC_EVENT_DONE, FLASH_COMMAND_NOT_DONE))
        return result;
    *out = static_cast<u8>(word >> (8 * (column & 3)));
    return 0;
}

// For use before the synchronous mode is on: a transfer of one byte without the mode bits.
u32 ReadFlashStatus(u32 ce)
{
    return read_status(ce, IFC_TRANSFER_BYTE, 0);
}

u32 ReadFlashStatusSync(u32 ce)
{
    return read_status(ce, IFC_TRANSFER_WORD, SYNCMODE);
}

namespace {

// Reset, status and identity of one device.
u32 reset_and_identify(u32 select, bool second)
{
    constexpr u32 CMD_RESET = 0xFF;
    constexpr u32 CMD_READ_ID = 0x90;
    constexpr u32 READ_ID_FLAGS = 0x10000000;
    constexpr u32 ONF = 0x464E4F;
    if (u32 result = IFCCommand(CMD_RESET, 0, 256, 0, select))
        return result;
    UART_Print(second ? "Reset second flash device okay\n" : "Reset first flash device okay\n");
    // Only the chip-enable bit is passed on, as read_status adds IFC_SELECT_CE1 itself.
    const u32 status = ReadFlashStatus(select & IFC_CE2);
    if (status != FLASH_GOOD_STATUS) {
        UART_Print("ONFi flash status register returned incorrect status of 0x%02x\n", status);
        return FLASH_BAD_RESET_STATUS;
    }
    WriteIFC(IFC_TRANSFER, IFC_TRANSFER_WORD);
    if (u32 result = IFCCommand(CMD_READ_ID, READ_ID_FLAGS, 64, 32, select))
        return result;
    // The first three letters of the signature are in the upper three bytes of this register, the
    // fourth in the low byte of IFC_ID_2.
    const u32 id1 = ReadIFC(IFC_ID_1) >> 8;
    if (id1 != ONF) {
        UART_Print(second ? "ONFi flash ID1 (CE2#) returned incorrect value of 0x%02x\n"
                          : "ONFi flash ID1 returned incorrect value of 0x%02x\n",
                   id1);
        return FLASH_NOT_ONFI;
    }
    const u32 id2 = ReadIFC(IFC_ID_2) & 0xFF;
    if (id2 != 'I') {
        UART_Print(second ? "ONFi flash ID2 (CE2#) returned incorrect value of 0x%02x\n"
                          : "ONFi flash ID2 returned incorrect value of 0x%02x\n",
                   id2);
        return FLASH_NOT_ONFI;
    }
    UART_Print(second ? "Device ID second flash device okay\n" : "Device ID first flash device okay\n");
    return 0;
}

} // namespace

// Block and page above a 16-bit column, which is left 0 for the caller to fill: block 3, page 5
// gives 0x01850000. Only the low 9 bits of the block fit.
u32 flash_page_low(u32 block, u32 page)
{
    return block << 23 | (page & 0x7F) << 16;
}

// Takes bits 9 to 11 of the block, which flash_page_low shifts out: block 513 puts 1 in both
// halves.
u32 flash_page_high(u32 block, u32 ce)
{
    return ((block >> 9) & 7) | IFC_SELECT_CE1 | ce;
}

u32 ResetFlashDeviceAndReadID()
{
    constexpr u32 RESET_TIMING = 0x00401212;
    constexpr u32 RESET_SETTING = 0x55;
    WriteIFC(IFC_TIMING, RESET_TIMING);
    WriteIFC(IFC_RESET_SETTING, RESET_SETTING);
    if (u32 result = IFCPoll(IFC_CONTROLLER_STATUS, IFC_READY, FLASH_WAIT_TICKS, FLASH_CONTROLLER_NOT_READY))
        return result;
    if (u32 result = reset_and_identify(IFC_SELECT_CE1, false))
        return result;
    // The first device must be ready again before the second is reset. Both have to pass, or the
    // whole call fails.
    if (u32 result = IFCPoll(IFC_CONTROLLER_STATUS, IFC_FLASH_READY, FLASH_WAIT_TICKS, FLASH_NOT_READY))
        return result;
    return reset_and_identify(IFC_SELECT_CE2, true);
}

u32 ReadParametersAndSetupTimingRegisters()
{
    constexpr u32 CMD_READ_PARAMETERS = 0x110000EC;
    constexpr u32 PARAMETER_WORDS = 64;
    u32 words[PARAMETER_WORDS];
    WriteIFC(IFC_TRANSFER, IFC_TRANSFER_256);
    if (u32 result = IFCCommand(CMD_READ_PARAMETERS, 0, 128, 0, 0))
        return result;
    // Each read of the data port yields the next word, 256 bytes in all.
    for (u32& word : words)
        word = ReadIFC(IFC_DATA);
    const auto* bytes = reinterpret_cast<const u8*>(words);
    // The low byte comes first: 0xF4 and 0x01 make 500.
    const u32 timing = bytes[139] | u32{bytes[140]} << 8;
    u32 mode = 0;
    switch (timing) {
    case 100:
        mode = 1;
        break;
    case 200:
        mode = 2;
        break;
    case 500:
        mode = 0;
        break;
    default:
        UART_Print("Parameter table 140:139 contains unknown value of 0x%02x\n", timing);
        return FLASH_UNKNOWN_PARAMETER;
    }
    // Keeps the upper five bits of byte 143 and replaces the lower three by the mode: 0x1F with
    // mode 2 becomes 0x1A.
    WriteIFC(IFC_TIMING_MODE, (bytes[143] & ~7U) | mode);
    return 0;
}

// Switches the device only. SYNCMODE is not changed here, so the caller has to see to it that
// later commands carry the matching mode bits.
u32 SwitchToSyncMode(u32 ce)
{
    constexpr u32 CMD_SET_FEATURES = 0x110000EF;
    constexpr u32 TIMING_MODE_FEATURE = 1;
    constexpr u32 SYNCHRONOUS_MODE_2 = 0x12;
    WriteIFC(IFC_TRANSFER, IFC_TRANSFER_WORD);
    IFCStart(IFC_EVENT_WRITE_DATA, TIMING_MODE_FEATURE, ce, CMD_SET_FEATURES, 1024);
    if (u32 result = wait_event(IFC_EVENT_WRITE_DATA, FLASH_NO_DATA_EVENT))
        return result;
    if (u32 result = IFCPoll(IFC_CONTROLLER_STATUS, IFC_READY, FLASH_WAIT_TICKS, FLASH_CONTROLLER_NOT_READY))
        return result;
    // Set up before the data word goes out, since that word lets the command finish.
    expect_event(IFC_EVENT_DONE);
    WriteIFC(IFC_DATA, SYNCHRONOUS_MODE_2);
    if (u32 result = wait_event(IFC_EVENT_DONE, FLASH_COMMAND_NOT_DONE))
        return result;
    if (u32 result = IFCPoll(IFC_CONTROLLER_STATUS, IFC_READY, FLASH_WAIT_TICKS, FLASH_CONTROLLER_NOT_READY))
        return result;
    UART_Print("Now in sync mode\n");
    return 0;
}

void SetupIFCEnableBit()
{
    // The other control bits are written back as read.
    WriteIFC(IFC_CONTROL, ReadIFC(IFC_CONTROL) | IFC_CONTROL_BACKUP_ENABLE);
}

void DumpIFC()
{
    // Four registers a line, with `to` excluded: the first range ends with the line at 0x1A0.
    auto dump = [](u32 from, u32 to) {
        for (u32 offset = from; offset < to; offset += 16)
            UART_Print("%03x: %08x %08x %08x %08x\n", offset, ReadIFC(offset), ReadIFC(offset + 4), ReadIFC(offset + 8),
                       ReadIFC(offset + 12));
    };
    dump(0x100, 0x1B0);
    dump(0x200, 0x240);
}
