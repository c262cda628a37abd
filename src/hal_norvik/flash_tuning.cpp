// The flash controller's power-up: reset and identity of both devices, timing from the parameter page, the switch
// to synchronous mode and the calibration of the read strobe (DQS) and write delays.
//
// A delay is calibrated by searching from both ends of 0-127 for the first setting that moves the training pattern
// intact and taking the middle of the window between them. The DQS training data persists in a reserved block and is
// reused while it reads back right; the write training block is erased at every tuning.
#include "hal_norvik/flash.h"
#include "hal_norvik/flash_bad_blocks.h"
#include "log/log.h"
#include "os/clock.h"
#include "platform/string.h"

namespace {

constexpr u32 TRAINING_PATTERN = 0xAA55AA55;
constexpr u32 TRAINING_WORDS = 32;
constexpr u32 MAX_DELAY = 127;
constexpr u32 DQS_TRAINING_TOP = 4063;
constexpr u32 DQS_TRAINING_BOTTOM = 4048;
constexpr u32 WRITE_TRAINING_TOP = 4015;
constexpr u32 WRITE_TRAINING_BOTTOM = 3984;
constexpr u32 CLOCK_SLEEP_TICKS = 10;
constexpr u32 DELAY_MASK = 0x7F;

struct device_names {
    u32 ce;
    const char* trying;
    const char* found;
    const char* too_many;
    const char* lower_hit_upper;
    const char* upper_hit_lower;
    const char* window;
};

constexpr device_names DEVICES[2] = {
    {FLASH_CE1, "Trying block %04x for CE1 training data\n", "Found existing training data for CE1 at block %04x\n",
     "Too many bad blocks, cannot write training data for CE1\n",
     "Unable to find a window for DQS delay, lower hit upper CE1\n",
     "Unable to find a window for DQS delay, upper hit lower CE1\n",
     "CE1 Lower=%08x Upper=%08x Mid=%08x window=%08x\n"},
    {FLASH_CE2, "Trying block %04x for CE2 training data\n", "Found existing training data for CE2 at block %04x\n",
     "Too many bad blocks, cannot write training data for CE2\n",
     "Unable to find a window for DQS delay, lower hit upper CE2\n",
     "Unable to find a window for DQS delay, upper hit lower CE2\n",
     "CE2 Lower=%08x Upper=%08x Mid=%08x window=%08x\n"},
};

// The training data program waits on the events without a limit.
void wait_event_unbounded(u32 event)
{
    while ((ReadIFC(IFC_EVENTS) & event) == 0) {
    }
    WriteIFCbyte(IFC_EVENTS, static_cast<u8>(event));
}

// A block of the DQS training area that holds training data, or the result that ends the search.
u32 find_dqs_training_block(const device_names& device, u32& block)
{
    for (block = DQS_TRAINING_TOP; block >= DQS_TRAINING_BOTTOM;) {
        UART_Print(device.trying, block);
        u8 mark = 0;
        if (u32 result = ReadFlashByte(block, 0, FLASH_BAD_BLOCK_MARK, device.ce, 0, &mark))
            return result;
        if (mark == 0) {
            block--;
            UART_Print("Bad block, moving to block %04x\n", block);
            continue;
        }
        const u32 tested = TestDQSDelay(block, 0, device.ce, 0);
        if (tested == 0) {
            UART_Print(device.found, block);
            return 0;
        }
        if (tested != FLASH_NO_TIMING_WINDOW)
            return tested;
        UART_Print("No training data found, erasing block\n");
        if (u32 result = EraseBlockNoSync(block, device.ce))
            return result;
        if (ReadFlashStatus(device.ce) != FLASH_GOOD_STATUS) {
            UART_Print("Erase failed\n");
        } else if (WriteDQSDelayData(block, 0, device.ce) != 0) {
            UART_Print("Write failed\n");
        } else {
            return 0;
        }
        block--;
    }
    UART_Print("%s", device.too_many);
    return FLASH_TOO_MANY_BAD_BLOCKS;
}

// The clock is stopped, switched to the tuned speed and started again.
void switch_clock()
{
    UART_Print("Delay before disabling clock\n");
    OS_sleep(CLOCK_SLEEP_TICKS);
    u32 control = ReadIFC(IFC_CONTROL) & ~IFC_CONTROL_CLOCK_ENABLE;
    WriteIFC(IFC_CONTROL, control);
    control &= ~(IFC_CONTROL_CLOCK_ENABLE | IFC_CONTROL_POWER_UP);
    WriteIFC(IFC_CONTROL, control);
    control = (control & ~0xFU) | FLASHCLK;
    WriteIFC(IFC_CONTROL, control);
    UART_Print("Delay before enabling clock\n");
    OS_sleep(CLOCK_SLEEP_TICKS);
    WriteIFC(IFC_CONTROL, control | FLASHCLK | IFC_CONTROL_CLOCK_ENABLE);
    UART_Print("Flash clock setup\n");
}

// The lowest and the highest delay at which a probe passes: it walks up from 0 to the first that passes, then down
// from the top to the last. A probe answers 0 when the data came back whole, FLASH_NO_TIMING_WINDOW when it did not,
// and any other failure ends the search with it. When one side meets the other there is no window.
struct delay_window {
    u32 lower = 0;
    u32 upper = MAX_DELAY;
};

enum class window_side {
    lower_hit_upper,
    upper_hit_lower
};

template <typename Probe, typename NoWindow>
u32 find_delay_window(delay_window& window, Probe probe, NoWindow no_window)
{
    for (;; window.lower++) {
        if (window.lower > MAX_DELAY - 1) {
            no_window(window_side::lower_hit_upper);
            return FLASH_NO_TIMING_WINDOW;
        }
        const u32 result = probe(window.lower);
        if (result == 0)
            break;
        if (result != FLASH_NO_TIMING_WINDOW)
            return result;
    }
    for (;; window.upper--) {
        if (window.upper <= window.lower) {
            no_window(window_side::upper_hit_lower);
            return FLASH_NO_TIMING_WINDOW;
        }
        const u32 result = probe(window.upper);
        if (result == 0)
            return 0;
        if (result != FLASH_NO_TIMING_WINDOW)
            return result;
    }
}

u32 tune_dqs_window(const device_names& device, u32 block)
{
    delay_window window;
    const u32 found = find_delay_window(
        window,
        [&](u32 delay) {
            SetDQSDelay(device.ce, delay);
            return TestDQSDelay(block, 0, device.ce, SYNCMODE);
        },
        [&](window_side side) {
            UART_Print("%s", side == window_side::lower_hit_upper ? device.lower_hit_upper : device.upper_hit_lower);
        });
    if (found != 0)
        return found;
    const u32 lower = window.lower;
    const u32 upper = window.upper;
    const u32 middle = (lower + upper) / 2;
    SetDQSDelay(device.ce, middle);
    UART_Print(device.window, lower, upper, middle, upper - lower);
    return 0;
}

// A block of the write training area that is not listed as bad and erased well; 1 when the search ran out on a
// listed block.
u32 find_write_training_block(u32& block)
{
    bool last_listed = false;
    for (block = WRITE_TRAINING_TOP; block >= WRITE_TRAINING_BOTTOM;) {
        if (CheckBlockStatus(&g_bbt1, block, 0)) {
            last_listed = true;
            block--;
            UART_Print("Bad block, moving to block %04x\n", block);
            continue;
        }
        last_listed = false;
        UART_Print("Erasing block %04x for write training data\n", block);
        if (u32 result = EraseBlock(block, FLASH_CE1))
            return result;
        const u32 status = ReadFlashStatusSync(FLASH_CE1);
        if (status == FLASH_GOOD_STATUS)
            return 0;
        UART_Print("Write training erase failed, status=%08x\n", status);
        AddBadBlock(block, FLASH_CE1);
        block--;
        UART_Print("Bad block, moving to block %04x\n", block);
    }
    if (last_listed)
        return 1;
    UART_Print("Too many bad blocks, cannot tune write timing\n");
    return FLASH_TOO_MANY_BAD_BLOCKS;
}

} // namespace

void SetDQSDelay(u32 ce, u32 delay)
{
    const u32 shift = ce == FLASH_CE1 ? 0 : 8;
    WriteIFC(IFC_TIMING, (ReadIFC(IFC_TIMING) & ~(DELAY_MASK << shift)) | (delay & DELAY_MASK) << shift);
}

void SetFlashWriteDelay(u32 delay)
{
    WriteIFC(IFC_TIMING, (ReadIFC(IFC_TIMING) & ~(DELAY_MASK << 16)) | (delay & DELAY_MASK) << 16);
}

u32 TestDQSDelay(u32 block, u32 page, u32 ce, u32 mode)
{
    constexpr u32 PARTIAL_READ = 0x51003000;
    WriteIFC(IFC_TRANSFER, IFC_TRANSFER_128);
    IFCStart(IFC_EVENT_READ_DATA, flash_page_low(block, page), flash_page_high(block, ce), mode | PARTIAL_READ, 1);
    if (IFCPoll(IFC_EVENTS, IFC_EVENT_READ_DATA, FLASH_WAIT_TICKS, FLASH_NO_DATA_EVENT) != 0 ||
        IFCPoll(IFC_CONTROLLER_STATUS, IFC_READY, FLASH_WAIT_TICKS, FLASH_ERASE_CONTROLLER_NOT_READY) != 0)
        return FLASH_NO_TIMING_WINDOW;
    WriteIFCbyte(IFC_EVENTS, IFC_EVENT_READ_DATA);
    WriteIFCbyte(IFC_EXPECTED_EVENT, IFC_EVENT_DONE);
    WriteIFCbyte(IFC_EVENTS, IFC_EVENT_DONE);
    bool intact = true;
    for (u32 word = 0; word < TRAINING_WORDS; word++)
        intact &= ReadIFC(IFC_DATA) == TRAINING_PATTERN;
    IFCPoll(IFC_EVENTS, IFC_EVENT_DONE, FLASH_WAIT_TICKS, FLASH_COMMAND_NOT_DONE);
    WriteIFCbyte(IFC_EVENTS, IFC_EVENT_DONE);
    return intact ? 0U : u32{FLASH_NO_TIMING_WINDOW};
}

u32 WriteDQSDelayData(u32 block, u32 page, u32 ce)
{
    constexpr u32 TRAINING_PROGRAM = 0x51001080;
    WriteIFC(IFC_TRANSFER, IFC_TRANSFER_128);
    IFCStart(IFC_EVENT_WRITE_DATA, flash_page_low(block, page), flash_page_high(block, ce), TRAINING_PROGRAM, 16);
    wait_event_unbounded(IFC_EVENT_WRITE_DATA);
    IFCPoll(IFC_CONTROLLER_STATUS, IFC_READY, FLASH_WAIT_TICKS, FLASH_ERASE_CONTROLLER_NOT_READY);
    WriteIFCbyte(IFC_EXPECTED_EVENT, IFC_EVENT_DONE);
    WriteIFCbyte(IFC_EVENTS, IFC_EVENT_DONE);
    for (u32 word = 0; word < TRAINING_WORDS; word++)
        WriteIFC(IFC_DATA, TRAINING_PATTERN);
    wait_event_unbounded(IFC_EVENT_DONE);
    const u32 status = ReadFlashStatus(ce);
    if (status != FLASH_GOOD_STATUS) {
        UART_Print("ONFi flash status register returned incorrect status of 0x%02x\n", status);
        return FLASH_FAILED;
    }
    return 0;
}

u32 TestFlashWriteDelay(u32 block, u32 page, u32 ce)
{
    for (u32& word : pagebuf)
        word = TRAINING_PATTERN;
    if (u32 result = WriteFlashPage(pagebuf, block, page, ce))
        return result;
    vmk_Memset(pagebuf, 0, sizeof(pagebuf));
    if (u32 result = ReadFlashPage(pagebuf, block, page, ce))
        return result;
    for (u32 word : pagebuf)
        if (word != TRAINING_PATTERN)
            return FLASH_NO_TIMING_WINDOW;
    return 0;
}

u32 TuneDQSDelay()
{
    UART_Print("TuneDQSDelay\n");
    u32 blocks[2] = {};
    for (u32 device = 0; device < 2; device++)
        if (u32 result = find_dqs_training_block(DEVICES[device], blocks[device]))
            return result;
    for (const device_names& device : DEVICES)
        if (u32 result = SwitchToSyncMode(device.ce))
            return result;
    switch_clock();
    for (u32 device = 0; device < 2; device++)
        if (u32 result = tune_dqs_window(DEVICES[device], blocks[device]))
            return result;
    UART_Print("Tune DQS delay complete\n");
    UART_Print("Flash status sync CE1=%08x\n", ReadFlashStatusSync(FLASH_CE1));
    UART_Print("Flash status sync CE2=%08x\n", ReadFlashStatusSync(FLASH_CE2));
    return 0;
}

u32 TuneFlashWriteDelay()
{
    UART_Print("TuneFlashWriteDelay\n");
    UART_Print("Trying block %04x for write training data\n", WRITE_TRAINING_TOP);
    u32 block = 0;
    if (u32 result = find_write_training_block(block))
        return result;

    u32 page = 0;
    delay_window window;
    const u32 found = find_delay_window(
        window,
        [&](u32 delay) {
            SetFlashWriteDelay(delay);
            return TestFlashWriteDelay(block, page++, FLASH_CE1);
        },
        [&](window_side side) {
            if (side == window_side::lower_hit_upper) {
                UART_Print("Unable to find a window for flash write delay, lower hit upper.\n");
                return;
            }
            UART_Print("Unable to find a window for flash write delay, upper hit lower.\n");
            UART_Print("LowerBound = %08x, UpperBound = %08x\n", window.lower, window.upper);
        });
    if (found != 0)
        return found;
    const u32 lower = window.lower;
    const u32 upper = window.upper;
    // Settings high in the window are trusted less: past a sum of 101 the middle falls back to 50.
    constexpr u32 CORRECTION_LIMIT = 102;
    constexpr u32 CORRECTED_MIDDLE = 50;
    const u32 middle = (lower + upper) / 2;
    const u32 corrected = lower + upper < CORRECTION_LIMIT ? middle : CORRECTED_MIDDLE;
    if (corrected < lower) {
        UART_Print("Corrected write delay falls outside tuning window.\n");
        UART_Print("LowerBound = %08x, UpperBound = %08x, CValue = %08x\n", lower, upper, corrected);
        return FLASH_NO_TIMING_WINDOW;
    }
    SetFlashWriteDelay(corrected);
    UART_Print("Write Delay Lower=%08x Upper=%08x Mid=%08x CMid=%08x\n", lower, upper, middle, corrected);
    return 0;
}

u32 PowerUpInit1()
{
    constexpr u32 POWER_UP_SLEEP_TICKS = 10;
    constexpr u32 RESET_TRIES = 5;
    const u32 control = ReadIFC(IFC_CONTROL);
    OS_sleep(POWER_UP_SLEEP_TICKS);
    WriteIFC(IFC_CONTROL, control & ~0xFU);
    WriteIFC(IFC_CONTROL, (control & ~0xFU) | 1 | IFC_CONTROL_POWER_UP);
    OS_sleep(POWER_UP_SLEEP_TICKS);
    WriteIFC(IFC_CONTROL, (control & ~0xFU) | 1 | IFC_CONTROL_CLOCK_ENABLE | IFC_CONTROL_POWER_UP);
    OS_sleep(POWER_UP_SLEEP_TICKS);

    u32 result = 0;
    for (u32 attempt = 0; attempt < RESET_TRIES; attempt++) {
        UART_Print("ResetFlashDeviceAndReadID\n");
        result = ResetFlashDeviceAndReadID();
        if (result == 0)
            break;
    }
    if (result)
        return result;
    UART_Print("ReadParametersAndSetupTimingRegisters\n");
    result = ReadParametersAndSetupTimingRegisters();
    if (result)
        return result;
    UART_Print("TuneDQSDelay\n");
    return TuneDQSDelay();
}

u32 PowerUpInit2()
{
    if (u32 result = ReadFlashPage(&g_bbt2, g_bbt2_block, 0, FLASH_CE1))
        return result;
    UART_Print("Tuning Flash Write Delay...\n");
    return TuneFlashWriteDelay();
}
