// The firmware's own access to the cache adapter's NAND flash controller: registers, the command protocol, erase,
// page program and read, status and identification of the two ONFI devices, their timing set-up and the calibration
// of the read strobe and write delays; and on top of it the bad-block table, the preparation of a backup and a
// restore, and the erase of the flash.
//
// Every result is a u32 code, 0 for success; every wait on the controller ends after FLASH_WAIT_TICKS with its own
// code. One caller at a time: the controller has one command register set, and nothing here takes a lock.
#pragma once

#include "wire/cache_adapter.h"

enum flash_result : u32 {
    FLASH_CONTROLLER_NOT_READY = 0xE0000001,
    FLASH_NOT_READY = 0xE0000002,
    FLASH_COMMAND_NOT_DONE = 0xE0000003,
    FLASH_BAD_RESET_STATUS = 0xE0000004,
    FLASH_NOT_ONFI = 0xE0000005,
    FLASH_NO_DATA_EVENT = 0xE0000006,
    FLASH_UNKNOWN_PARAMETER = 0xE0000007,
    FLASH_TOO_MANY_BAD_BLOCKS = 0xE0000008,
    FLASH_NO_TIMING_WINDOW = 0xE0000009,
    FLASH_NO_BAD_BLOCK_TABLE = 0xE000000A,
    FLASH_ERASE_CONTROLLER_NOT_READY = 0x71330002,
    FLASH_FAILED = 0xFFFFFFFF, // -1
};

constexpr u32 FLASH_WAIT_TICKS = 1000;
constexpr u32 FLASH_CE1 = 0;
constexpr u32 FLASH_CE2 = IFC_CE2;

// The synchronous timing modes the controller accepts, OR-ed into commands.
constexpr u32 SYNCMODE2 = 0x280000;
constexpr u32 SYNCMODE3 = 0x380000;
constexpr u32 SYNCMODE4 = 0x480000;
constexpr u32 FLASHCLK_50MHZ = 3;

extern u32 SYNCMODE;
extern u32 FLASHCLK;
extern u8* g_trkbar; // the ASIC's register base
extern u32 pagebuf[FLASH_PAGE_BYTES / 4];

// ---- Register access ----
void WriteIFC(u32 offset, u32 value);
u32 ReadIFC(u32 offset);
void WriteIFCbyte(u32 offset, u8 value);
u8 ReadIFCbyte(u32 offset);
void WriteMorcas(u32 offset, u32 value);
u32 ReadMorcas(u32 offset);
void WriteGPIO(u32 offset, u32 value);
u32 ReadGPIO(u32 offset);
void SetupTarrockForIFCAccess();

// ---- Commands ----
// Expects and acknowledges `event`, writes the address, starts and writes the command and its count. The transfer
// configuration, where the command has one, is written before.
void IFCStart(u32 event, u32 address_low, u32 address_high, u32 command, u32 count);
u32 IFCPoll(u32 offset, u32 mask, u32 ticks, u32 error);
u32 IFCCommand(u32 command, u32 flags, u32 count, u32 address_low, u32 address_high);
// A page's place for IFC_ADDRESS_LOW, and for IFC_ADDRESS_HIGH the rest of its row with the device chosen.
u32 flash_page_low(u32 block, u32 page);
u32 flash_page_high(u32 block, u32 ce);
u32 EraseBlock(u32 block, u32 ce);
u32 EraseBlockNoSync(u32 block, u32 ce);
u32 WriteFlashPage(const void* buffer, u32 block, u32 page, u32 ce);
u32 ReadFlashPage(void* buffer, u32 block, u32 page, u32 ce);
u32 ReadFlashByte(u32 block, u32 page, u32 column, u32 ce, u32 mode, u8* out);
u32 ReadFlashStatus(u32 ce);
u32 ReadFlashStatusSync(u32 ce);
u32 ResetFlashDeviceAndReadID();
u32 ReadParametersAndSetupTimingRegisters();
u32 SwitchToSyncMode(u32 ce);
void SetupIFCEnableBit();
void DumpIFC();

// ---- Timing ----
void SetDQSDelay(u32 ce, u32 delay);
void SetFlashWriteDelay(u32 delay);
u32 TestDQSDelay(u32 block, u32 page, u32 ce, u32 mode);
u32 WriteDQSDelayData(u32 block, u32 page, u32 ce);
u32 TestFlashWriteDelay(u32 block, u32 page, u32 ce);
u32 TuneDQSDelay();
u32 TuneFlashWriteDelay();
u32 PowerUpInit1();
u32 PowerUpInit2();
