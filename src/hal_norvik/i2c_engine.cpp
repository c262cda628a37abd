// The cache adapter's I2C master. Each step writes the command register and waits for the engine's interrupt; the
// engine runs one command at a time, so one transaction runs at a time, under the ASIC initiator's mutex.
#include "hal_norvik/i2c_engine.h"

#include "encl/leds.h"
#include "hal_norvik/gpio.h"
#include "hal_norvik/i2c.h"
#include "hal_norvik/tarrock.h"
#include "log/log.h"
#include "os/address.h"
#include "os/clock.h"
#include "os/event_group.h"
#include "os/feature_flags.h"
#include "os/kernel_log.h"
#include "os/section.h"
#include "platform/string.h"
#include "util/bits.h"

namespace {

constexpr u32 ENGINE = I2C_FIRMWARE_ENGINE;
constexpr u32 ENGINE_REGISTERS = I2C_ENGINE_SPACING; // an engine's byte registers fill its spacing
constexpr u32 LAST_ENGINE = 2;

// Answers of a wait for the engine.
constexpr u32 ACKNOWLEDGED = 0;
constexpr u32 NOT_ACKNOWLEDGED = 1;
// Kept apart from a refusal: the engine never reported the end of its step, and
// detect_trk_i2c_device looks into that case further.
constexpr u32 WAIT_TIMED_OUT = 16;

constexpr u32 EVENT_TIMEOUT = 500;
// Inside the section the interrupt is polled for, as long as a task would wait in ticks.
constexpr u32 POLLS_PER_WAIT = 50'000;
constexpr u32 MICROSECONDS_PER_TICK = 1'000'000 / TICKS_PER_SECOND;

// How often a transfer, and likewise a detection, is tried in all.
constexpr u32 ATTEMPTS = 3;
constexpr u32 COMPLETION_POLLS = 200;
constexpr u32 COMPLETION_POLLS_REPORTED = 100;
// Each poll stalls for 1 microsecond, so the wait for an idle bus lasts at least 20 ms before it
// gives up.
constexpr u32 BUSY_POLLS = 20'000;
constexpr u32 BUSY_POLLS_REPORTED = 10'000;
constexpr u32 RECOVERY_CLOCKS = 11;
constexpr u32 PIC_BYTE_GAP_US = 100;

constexpr u32 BUS_SPEED = 100'000;
constexpr u32 ENGINE_CLOCK = 4'000'000;
// Written to consecutive registers from I2C_SETUP_D on, one value each.
constexpr u8 SETUP_D_VALUES[] = {0x6A, 2, 0};
constexpr u8 LINE_ONE_LOW = 1;
constexpr u16 RECOVERY_STATUS_BITS = I2C_ERROR_BITS | I2C_BUS_BUSY;
constexpr u32 GPIO_RESET_BUS = 1;
constexpr u32 GPIO_RESET_MILLISECONDS = 500;
constexpr u32 BLOCK_RESET_TICKS = 401;
constexpr u32 RELEASE_SETTLE_TICKS = 3;
constexpr u32 CLOCK_HALF_TICKS = 1;
constexpr u32 PROBE_SETTLE_TICKS = 2;
constexpr u32 SETUP_SETTLE_TICKS = 25;

// The one snapshot for the before-and-after dumps: save_i2c_regs fills it, and print_i2c_regs
// shows it beside the live registers. A nested save, such as sanity_test's, replaces it.
u8 g_i2c_regs[ENGINE_REGISTERS];

// Set while a transaction polls, inside the section, for the engine's interrupt.
bool polling;
// Set for ever once the lockup path took the engine from a task that held it. That task cannot end its transaction:
// its wait for the engine's interrupt, masked while the lockup polls, ends in a print, which needs the section. Should
// it reach the engine's registers before then, it stops there, so that it cannot mix into the lockup's transaction.
bool seized;

u8* window()
{
    return tarrock_reg[TARROCK_I2C];
}

// The window is accessed in aligned 32-bit words, and narrower fields are cut out by shifting.
// Offset 6 lies in the word at 4, shifted by 16.
u32 read_word(u32 offset)
{
    return OS_ReadRegisterUlong(window() + (offset & ~3u));
}

u32 byte_shift(u32 offset)
{
    return (offset & 3) * 8;
}

u8 asicregister_read8(u32 offset)
{
    return static_cast<u8>(read_word(offset) >> byte_shift(offset));
}

// The field must not cross a word: from the last byte of a word only its low half would come out.
// The same holds for the 16-bit write.
u16 asicregister_read16(u32 offset)
{
    return static_cast<u16>(read_word(offset) >> byte_shift(offset));
}

// Waits for the section, which the lockup that seized the engine never leaves.
void stop_if_seized()
{
    // The lockup path is inside the section and goes on; a task outside it blocks here for good.
    if (seized && !in_section()) {
        const section_guard never_entered;
    }
}

// Reads, changes and writes back the whole word, so the neighbouring bytes are written again with
// the values just read. Two of these must not interleave, which is why the initiator's mutex is
// needed and why a seized engine is checked for first. For a byte at offset 5 the mask becomes
// 0xFF00 in the word at 4.
void replace_bits(u32 offset, u32 mask, u32 value)
{
    stop_if_seized();
    const u32 shift = byte_shift(offset);
    const u32 word = (read_word(offset) & ~(mask << shift)) | ((value & mask) << shift);
    OS_WriteRegisterUlong(window() + (offset & ~3u), word);
}

void asicregister_write8(u32 offset, u8 value)
{
    replace_bits(offset, 0xFF, value);
}

void asicregister_write16(u32 offset, u16 value)
{
    replace_bits(offset, 0xFFFF, value);
}

u32 engine_register(u32 engine, u32 offset)
{
    return engine * I2C_ENGINE_SPACING + offset;
}

u16 i2c_check_errors(u32 engine)
{
    return asicregister_read16(engine_register(engine, I2C_STATUS));
}

bool i2c_bus_busy(u32 engine)
{
    // The BTE reports through a status register of its own, with its own busy bit.
    if (engine == I2C_BTE_ENGINE)
        return (asicregister_read8(BTE_STATUS) & BTE_BUSY) != 0;
    return (i2c_check_errors(engine) & I2C_BUS_BUSY) != 0;
}

u8 trk_i2c_read_SDA_SCL(u32 engine)
{
    return asicregister_read8(engine_register(engine, I2C_LINES)) & I2C_LINES_IDLE;
}

void save_i2c_regs(u32 engine)
{
    for (u32 i = 0; i < ENGINE_REGISTERS; i++)
        g_i2c_regs[i] = asicregister_read8(engine_register(engine, i));
}

void print_current_i2c_regs(u32 engine)
{
    for (u32 i = 0; i < ENGINE_REGISTERS; i++)
        UART_Print("%02x ", asicregister_read8(engine_register(engine, i)));
}

void print_i2c_regs(u32 engine)
{
    UART_Print("i2c regs before: ");
    for (u8 value : g_i2c_regs)
        UART_Print("%02x ", value);
    UART_Print("\ni2c regs after:  ");
    print_current_i2c_regs(engine);
}

// A task sleeps; the lockup path, which never leaves the section, spins.
void engine_sleep(u32 ticks)
{
    if (in_section())
        OS_StallExecution(ticks * MICROSECONDS_PER_TICK);
    else
        OS_sleep(ticks);
}

// The engine's interrupt, taken from the host interrupt status while the source is masked.
bool poll_for_engine()
{
    u8* status = tarrock_register(HOST_INTERRUPT_STATUS);
    if (status == nullptr)
        return false;
    // Gives up after 50,000 stalls of 1 microsecond, so after 50 ms at the least. The interrupt is
    // acknowledged by writing its bit back; if it stayed set, the next step would take it for its
    // own.
    for (u32 poll = 0; poll < POLLS_PER_WAIT; poll++) {
        if (OS_ReadRegisterUlong(status) & HOST_INTERRUPT_I2C) {
            OS_WriteRegisterUlong(status, HOST_INTERRUPT_I2C);
            return true;
        }
        OS_StallExecution(1);
    }
    return false;
}

bool wait_for_engine()
{
    // Both are asked because the flag is shared between tasks: one that is outside the section has
    // to go on waiting for the event.
    const bool done =
        polling && in_section() ? poll_for_engine() : OS_event_flags_get(OS_EVENT_I2C, EVENT_TIMEOUT) == OS_SUCCESS;
    if (!done)
        UART_Print("I2C ACK timed out!\n");
    return done;
}

// Turns the end of a step into one of three answers. The BTE flags a refusal, and the bit is
// written back so that it does not linger into the next transfer. The master instead flags an
// acknowledge in its status.
u32 i2c_waitForACK(u32 engine)
{
    if (!wait_for_engine())
        return WAIT_TIMED_OUT;
    if (engine == I2C_BTE_ENGINE) {
        if ((asicregister_read8(BTE_STATUS) & BTE_NOT_ACKNOWLEDGED) == 0)
            return ACKNOWLEDGED;
        asicregister_write8(BTE_STATUS, BTE_NOT_ACKNOWLEDGED);
        return NOT_ACKNOWLEDGED;
    }
    return (i2c_check_errors(engine) & I2C_ACKNOWLEDGE) ? ACKNOWLEDGED : NOT_ACKNOWLEDGED;
}

// The command goes into the low byte and the data byte above it, in one write, so a command is
// never paired with the byte of the step before. Byte 0xA4 gives 0xA400 | command.
void send_command(u32 engine, u8 command, u8 byte)
{
    asicregister_write16(engine_register(engine, I2C_COMMAND), static_cast<u16>(command | byte << 8));
}

// One command and its interrupt: the wait's answer.
u32 step(u8 command, u8 byte = 0)
{
    send_command(ENGINE, command, byte);
    return i2c_waitForACK(ENGINE);
}

// The error bits are separate from the acknowledge, so they are looked at even after a step that
// was acknowledged.
bool step_failed(u32 ack)
{
    return ack != ACKNOWLEDGED || (i2c_check_errors(ENGINE) & I2C_ERROR_BITS) != 0;
}

// Stricter than step_failed: after an address the lines must also read I2C_LINES_ADDRESSED, so an
// acknowledge alone is not enough.
bool address_refused(u32 ack)
{
    return step_failed(ack) || trk_i2c_read_SDA_SCL(ENGINE) != I2C_LINES_ADDRESSED;
}

// Returns at the limit even if the bus is still busy, and the callers here go on regardless.
u32 wait_out_bus_busy(u32 engine)
{
    u32 polls = 0;
    while (polls < BUSY_POLLS && i2c_bus_busy(engine)) {
        OS_StallExecution(1);
        polls++;
    }
    if (polls > BUSY_POLLS_REPORTED) {
        UART_Print("BUS BUSY exited after %d iterations of 1 usec.\n", polls);
        print_current_i2c_regs(engine);
    }
    return polls;
}

// Lets go of both lines and drives them high.
void release_lines(u32 engine)
{
    asicregister_write8(engine_register(engine, I2C_LINES), I2C_LINE_CONTROL_RELEASE);
    asicregister_write8(engine_register(engine, I2C_LINES), I2C_LINE_CONTROL_HIGH);
}

// Unlike step, this waits for the bus to fall idle and not for the interrupt, so it gives no
// answer about success.
void trk_i2c_writeStopBit(u32 engine)
{
    asicregister_write8(engine_register(engine, I2C_COMMAND), I2C_CMD_STOP);
    wait_out_bus_busy(engine);
}

void stop()
{
    trk_i2c_writeStopBit(ENGINE);
}

// Starts a transfer to the device: false when the bus cannot be made to work.
bool address_device(u8 address)
{
    if (!address_refused(step(I2C_CMD_START_WRITE, address)))
        return true;
    // The recovery ends by probing this same address, so a 0 from it lets the transfer go on
    // without sending the address again.
    if (i2c_reset_engine(ENGINE, address) == 0)
        return true;
    stop();
    return false;
}

// Until the device takes its address again, which it refuses while it writes the page.
void wait_for_write_cycle(u8 address, u32 position)
{
    u32 polls = 0;
    // Gives up after 200 probes without telling the caller, which still counts the chunk as
    // written. Each probe is followed by a stop, whatever its answer.
    while (polls < COMPLETION_POLLS) {
        polls++;
        const u32 ack = step(I2C_CMD_PROBE, address);
        stop();
        if (ack == ACKNOWLEDGED)
            break;
    }
    if (polls > COMPLETION_POLLS_REPORTED)
        UART_Print("I2C write exited after %d iterations of 10 usec. location= 0x%x\n", polls, position);
}

// Sends just the high byte of a two-byte offset, and the caller sends the low one. Offset 0x1234
// goes out as 0x12 here and 0x34 there; a device with one-byte offsets gets only the caller's
// byte.
void send_offset(const i2c_device& device, u32 offset)
{
    if (device.two_byte_offset)
        step(I2C_CMD_SEND, static_cast<u8>(offset >> 8));
}

// One chunk, inside one page: the bytes the device took.
u32 write_chunk(const i2c_device& device, u32 position, const u8* bytes, u32 count)
{
    if (!address_device(device.address))
        return 0;
    send_offset(device, position);
    if (step_failed(step(I2C_CMD_SEND, static_cast<u8>(position)))) {
        stop();
        return 0;
    }
    u32 sent = 0;
    // A refused byte is not counted. If the fourth byte is refused, sent is 3, and write_attempt
    // goes on from that byte in a new chunk.
    while (sent < count && !step_failed(step(I2C_CMD_SEND, bytes[sent])))
        sent++;
    stop();
    if (sent == count)
        wait_for_write_cycle(device.address, position);
    return sent;
}

// A serial EEPROM wraps to the start of its page when a write runs past the end, so a memory
// device's chunk stops at the page boundary. With 16-byte pages, 40 bytes from position 20 go as
// 12, 16 and 12. Registers are cut by length alone: with a page of 32, 70 bytes go as 32, 32 and
// 6. A page size of 0 counts as 1, which keeps the remainder defined.
u32 chunk_length(const i2c_device& device, u32 position, u32 remaining)
{
    const u32 page = max(device.page_size, 1u);
    if (device.kind == I2C_REGISTER_DEVICE)
        return min(remaining, page);
    return min(remaining, page - position % page);
}

u32 write_attempt(const i2c_device& device, u32 offset, const u8* data, u32 length)
{
    u32 done = 0;
    while (done < length) {
        const u32 position = offset + done;
        const u32 sent = write_chunk(device, position, data + done, chunk_length(device, position, length - done));
        done += sent;
        // A short chunk is continued from its first untaken byte, but one that moved nothing ends
        // the attempt; otherwise a dead device would keep the loop running.
        if (sent == 0)
            break;
    }
    if (done < length)
        UART_Print("i2c_err: bad write to device %d\n", device.device_handle);
    return done;
}

// Writes the offset first to set the device's position, then starts again in the read direction
// with no stop between. The result is the number of bytes stored, which may be less than count.
u32 trk_i2c_read(const i2c_device& device, u32 offset, u32 count, u8* buffer)
{
    if (!address_device(device.address))
        return 0;
    send_offset(device, offset);
    step(I2C_CMD_SEND, static_cast<u8>(offset));
    if (step_failed(step(I2C_CMD_START_READ, device.address | 1)))
        return 0;

    u32 received = 0;
    // Leaves the last byte to its own command: 4 bytes take three of I2C_CMD_RECEIVE and one of
    // I2C_CMD_RECEIVE_LAST. Adding 1 on the left keeps a count of 0 from wrapping.
    while (received + 1 < count) {
        if (step_failed(step(I2C_CMD_RECEIVE))) {
            stop();
            return received;
        }
        buffer[received++] = asicregister_read8(engine_register(ENGINE, I2C_RECEIVED));
        if (device.device_handle == I2C_FBWC_REGISTERS)
            OS_StallExecution(PIC_BYTE_GAP_US);
    }
    // An I2C master ends a read by not acknowledging the last byte, so a missing acknowledge is
    // normal here. Only a timeout or an error bit is a failure, which is why step_failed is not
    // used.
    const u32 ack = step(I2C_CMD_RECEIVE_LAST);
    const u16 status = i2c_check_errors(ENGINE);
    if (ack == WAIT_TIMED_OUT || (status & I2C_ERROR_BITS)) {
        UART_Print("I2C Error ocurred at final read. ack= 0x%x, i2c=0x%x., offset=0x%x, cnt=%d!!!\n",
                   ack == WAIT_TIMED_OUT        ? WAIT_TIMED_OUT
                   : (status & I2C_ACKNOWLEDGE) ? 0
                                                : 1,
                   status, offset, received);
    } else if (count > 0) {
        buffer[received++] = asicregister_read8(engine_register(ENGINE, I2C_RECEIVED));
    }
    stop();
    return received;
}

// Sends the transfer set up in the BTE's registers; 1 when the device took it.
bool run_bte(const i2c_device& device, u8 direction, const char* failure)
{
    asicregister_write8(BTE_DIRECTION, direction);
    asicregister_write8(BTE_READING, direction == BTE_READ ? 1 : 0);
    // The lowest bit of the address is set for both directions; the two registers written before
    // it tell a read from a write.
    asicregister_write8(BTE_ADDRESS, device.address | 1);
    const u32 ack = i2c_waitForACK(I2C_BTE_ENGINE);
    // Read before BTE_DONE is written back. The wait has already cleared a refusal in the
    // register, so a refusal has to be taken from ack and not from this status.
    const u8 status = asicregister_read8(BTE_STATUS);
    asicregister_write8(BTE_STATUS, BTE_DONE);
    if (ack == ACKNOWLEDGED && (status & BTE_ERROR) == 0)
        return true;
    UART_Print(failure, ack, status);
    // Control byte 0 leaves out the probe at the end of the recovery, so only the engine is put
    // right and no device is addressed.
    i2c_reset_engine(ENGINE, 0);
    return false;
}

u32 trk_i2c_bte_write(const i2c_device& device, u32 offset, u32 count, const u8* data)
{
    // This path moves one byte per transfer, and so does the read below. A longer request gets 0,
    // so callers have to go byte by byte.
    if (count != 1) {
        UART_Print("BTE hasn't implemented multi byte write!\n");
        return 0;
    }
    asicregister_write8(BTE_REGISTER, static_cast<u8>(offset));
    asicregister_write8(BTE_DATA, data[0]);
    return run_bte(device, BTE_WRITE, "BTE error on write! ack=0x%x. status=0x%x\n") ? 1 : 0;
}

u32 trk_i2c_bte_read(const i2c_device& device, u32 offset, u32 count, u8* data)
{
    if (count != 1) {
        UART_Print("BTE hasn't implemented multi byte read!\n");
        return 0;
    }
    asicregister_write8(BTE_REGISTER, static_cast<u8>(offset));
    const bool done = run_bte(device, BTE_READ, "BTE error on read! ack=0x%x. status=0x%x\n");
    if (done)
        data[0] = asicregister_read8(BTE_REGISTER);
    wait_out_bus_busy(I2C_BTE_ENGINE);
    return done ? 1 : 0;
}

bool presence_assumed(const i2c_device& device)
{
    // While its firmware is being flashed, a device is taken to be there, and run_transaction
    // sends it no probe between the transfers.
    return device.flash_in_progress;
}

// The row is changed inside the section because trk_i2c_get_device_params copies rows inside it.
void note_presence(i2c_device& device, bool present)
{
    const section_guard guard;
    if (present != device.present)
        UART_Print("i2c device change for handle %d: %s\n", device.device_handle, present ? "Added" : "Removed");
    device.present = present;
}

// Exactly one of the lengths is nonzero, so their sum is the count to reach. A short attempt is
// not resumed: if the first moved 12 of 40 bytes, the second starts again at offset with all 40.
// The result is the last attempt's count, not a total.
u32 transfer(const i2c_device& device, u32 offset, u32 write_length, const u8* write_data, u32 read_length,
             u8* read_buffer)
{
    const bool single_byte = device.device_handle == I2C_CACHE_SENSOR;
    u32 count = 0;
    for (u32 attempt = 0; attempt < ATTEMPTS && count != write_length + read_length; attempt++) {
        if (write_length != 0 && single_byte)
            count = trk_i2c_bte_write(device, offset, write_length, write_data);
        else if (write_length != 0)
            count = write_attempt(device, offset, write_data, write_length);
        else if (single_byte)
            count = trk_i2c_bte_read(device, offset, read_length, read_buffer);
        else
            count = trk_i2c_read(device, offset, read_length, read_buffer);
    }
    return count;
}

// False when a write would reach past a memory device: it is refused, not wrapped.
bool within_device(const i2c_device& device, u32 offset, u32 length, bool write)
{
    // Widened so that the sum cannot wrap. In a memory device of 256 bytes, 6 bytes at offset 250
    // fit and 7 do not: such a write is refused, while a read is logged and goes ahead. Register
    // devices are not checked.
    if (device.kind != I2C_MEMORY_DEVICE || u64{offset} + length <= device.size)
        return true;
    UART_Print(write ? "Attempt to write beyond device for handle %d! Request=%d. offset=%d. Actual=%d\n"
                     : "Attempt to read beyond device for handle %d! Request=%d. offset=%d. Actual=%d\n",
               device.device_handle, length, offset, device.size);
    return !write;
}

u32 run_transaction(u32 handle, u32 offset, u32 write_length, const u8* write_data, u32 read_length, u8* read_buffer)
{
    // True when both lengths are zero or both are not, since one call moves data in one direction
    // only.
    if ((write_length == 0) == (read_length == 0)) {
        UART_Print("i2c_err: bad request\n");
        return 0;
    }
    if (window() == nullptr) {
        UART_Print("i2c_err: i2c not up yet. rdCnt=%d wrCnt =%d\n", read_length, write_length);
        DEBUG_ASSERT(!has_feature(fTarrockI2CWorking));
        return 0;
    }
    // The row has to name its own handle, which catches a table that is out of order.
    if (handle >= I2C_HANDLE_COUNT || i2c_params2[handle].device_handle != handle) {
        UART_Print("i2c_err: handle not found\n");
        return 0;
    }

    i2c_device& device = i2c_params2[handle];
    const bool backplane = is_backplane_handle(handle);
    // Devices off the backplanes rely on bus 0 being selected and do not select it here. Bus 0 is
    // therefore put back below, and a return between the two selections would leave them out of
    // reach.
    if (backplane)
        select_i2c_bus(device.bus);
    const bool present = presence_assumed(device) || detect_trk_i2c_device(device.address);
    note_presence(device, present);
    // The bootstrap and the local NVRAM are tried even when the probe found nothing. For any other
    // device absence gives 0 without a transfer.
    const bool attempted = present || handle == I2C_BOOTSTRAP || handle == I2C_LOCAL_NVRAM;
    const bool write = write_length != 0;
    // Only a warning: the write still goes ahead.
    if (write && offset < device.min_write_offset)
        UART_Print("Is this write doing what you think it's doing?  May want to double check...\n");
    u32 count = 0;
    if (attempted && within_device(device, offset, write_length + read_length, write)) {
        count = transfer(device, offset, write_length, write_data, read_length, read_buffer);
        // The feature follows the latest transfer that was really attempted. An absent device or a
        // write beyond the device's end does not get here, so neither marks I2C as not working.
        if (count != write_length + read_length) {
            UART_Print("I2C not working! Handle= 0x%x. Address= 0x%x. RetLength=%d. wrCnt=%d. rdCnt=%d.\n", handle,
                       device.address, count, write_length, read_length);
            set_feature(fTarrockI2CWorking, false);
        } else if (!has_feature(fTarrockI2CWorking)) {
            UART_Print("Re-enabling i2c_working feature\n");
            set_feature(fTarrockI2CWorking);
        }
    }
    if (backplane)
        select_i2c_bus(0);
    return count;
}

// Inside the section the engine's interrupt is masked and polled for, and the source is open again afterwards.
class polled_transaction {
public:
    // Active only for the outermost transaction inside the section. A nested one leaves the flag
    // and the mask alone, or its end would open the source while the outer one still polls.
    polled_transaction() : active_(in_section() && !polling)
    {
        if (!active_)
            return;
        polling = true;
        mask_ = tarrock_register(HOST_INTERRUPT_MASK);
        if (mask_ != nullptr)
            OS_WriteRegisterUlong(mask_, OS_ReadRegisterUlong(mask_) | HOST_INTERRUPT_I2C);
    }
    ~polled_transaction()
    {
        if (!active_)
            return;
        polling = false;
        if (mask_ == nullptr)
            return;
        // The pending bit is cleared before the source is opened. The other way round, an
        // interrupt that polling had already dealt with could still be delivered and set the event
        // for a later wait.
        OS_WriteRegisterUlong(tarrock_register(HOST_INTERRUPT_STATUS), HOST_INTERRUPT_I2C);
        OS_WriteRegisterUlong(mask_, OS_ReadRegisterUlong(mask_) & ~HOST_INTERRUPT_I2C);
    }
    // A copy would end polling and open the source a second time.
    polled_transaction(const polled_transaction&) = delete;
    polled_transaction& operator=(const polled_transaction&) = delete;

private:
    bool active_;
    u8* mask_ = nullptr;
};

// What the recovery of a stuck engine last saw, and which of its steps it took: the last, and all as bits 1 << (n - 1).
struct engine_recovery {
    u32 engine;
    u16 status = 0;
    u8 lines = 0;
    // This and the map below start at 1 for the stop that i2c_reset_engine sends as its first
    // step.
    u32 what_fixed_it = 1;
    u32 tried = 1;

    void look()
    {
        status = i2c_check_errors(engine);
        lines = trk_i2c_read_SDA_SCL(engine);
    }
    bool errors() const { return (status & I2C_ERROR_BITS) != 0; }
    bool stuck() const { return errors() || lines != I2C_LINES_IDLE; }
    // Looks again, so that the next decision rests on the state after this step. With steps 1, 2
    // and 3 taken, tried is 1 | 2 | 4 = 7.
    void took(u32 step)
    {
        look();
        what_fixed_it = step;
        tried |= 1U << (step - 1);
    }
};

void release_and_settle(engine_recovery& recovery)
{
    release_lines(recovery.engine);
    // The pause comes before took(), so that the lines are read once they have settled.
    engine_sleep(RELEASE_SETTLE_TICKS);
    recovery.took(2);
}

void clear_engine_errors(engine_recovery& recovery)
{
    asicregister_write8(engine_register(recovery.engine, I2C_CLEAR_ERRORS), 0);
    recovery.took(3);
}

// Clocks a device that holds the data line low out of its byte, then stops.
void clock_out_stuck_device(engine_recovery& recovery)
{
    const u32 engine = recovery.engine;
    // A byte with its acknowledge takes 9 clocks, so 11 are enough to bring a device to the end of
    // its byte. The loop ends early once the lines are idle, and sends no clock at all when only
    // error bits led here.
    for (u32 clock = 0; clock < RECOVERY_CLOCKS && recovery.lines != I2C_LINES_IDLE; clock++) {
        asicregister_write8(engine_register(engine, I2C_LINES), I2C_LINE_CONTROL_CLOCK_LOW);
        engine_sleep(CLOCK_HALF_TICKS);
        asicregister_write8(engine_register(engine, I2C_LINES), I2C_LINE_CONTROL_HIGH);
        engine_sleep(CLOCK_HALF_TICKS);
        recovery.look();
    }
    trk_i2c_writeStopBit(engine);
    recovery.took(4);
}

void reset_bus_by_pins(engine_recovery& recovery)
{
    reset_i2c_bus(GPIO_RESET_BUS, GPIO_RESET_MILLISECONDS);
    recovery.took(5);
}

void reset_engine_block(engine_recovery& recovery)
{
    u8* top = tarrock_reg[TARROCK_TOP];
    OS_WriteRegisterUlong(top + TOP_I2C_BLOCK_RESET, TOP_I2C_BLOCK_RESET_VALUE);
    OS_WriteRegisterUlong(top + TOP_I2C_BLOCK_RESET, 0);
    // The longest pause of the recovery: a task sleeps through it, while the lockup path spends
    // all 401 ticks stalling.
    engine_sleep(BLOCK_RESET_TICKS);
    recovery.took(6);
}

// With the lines idle, the device named by the control byte must answer its address.
u32 probe_after_recovery(engine_recovery& recovery, u8 control_byte)
{
    // When no probe is made the answer is ACKNOWLEDGED, so the result then rests on the error bits
    // alone.
    if (recovery.lines != I2C_LINES_IDLE || control_byte == 0)
        return ACKNOWLEDGED;
    send_command(recovery.engine, I2C_CMD_PROBE, control_byte);
    const u32 ack_status = i2c_waitForACK(recovery.engine);
    engine_sleep(PROBE_SETTLE_TICKS);
    recovery.look();
    return ack_status;
}

// The error bits that remain.
u32 report_recovery(const engine_recovery& recovery, u32 ack_status)
{
    // Success needs both no error bits and an acknowledged probe. If only the probe failed, the
    // bits returned may still be 0, which is why i2c_reset_engine adds ack_status to its result.
    const u32 remaining = recovery.status & I2C_ERROR_BITS;
    if (remaining == 0 && ack_status == ACKNOWLEDGED) {
        UART_Print("I2C recovered.  whatFixedIt?=%d. tryMap=0x%x\n", recovery.what_fixed_it, recovery.tried);
        return 0;
    }
    UART_Print("We gave it our best shot, but still issues.  i2c_errors=0x%x, ack_status=0x%x, tryMap=0x%x\n",
               remaining, ack_status, recovery.tried);
    release_lines(recovery.engine);
    // Read again after the lines were released, so the result can differ from the errors just
    // logged.
    return i2c_check_errors(recovery.engine) & I2C_ERROR_BITS;
}

void discover(i2c_device& device, u32& count)
{
    // Finding nothing leaves the row's mark as it was; run_transaction corrects it in either
    // direction.
    if (!detect_trk_i2c_device(device.address))
        return;
    {
        const section_guard guard;
        device.present = true;
    }
    print_i2c_info(device);
    count++;
}

} // namespace

u32 trk_i2c_masterWriteRead(u32 handle, u32 offset, u32 write_length, const u8* write_data, u32 read_length,
                            u8* read_buffer)
{
    // Lives until the function returns, so the masking covers the whole transaction, including the
    // probe and any recovery.
    const polled_transaction polled;
    const u32 count = run_transaction(handle, offset, write_length, write_data, read_length, read_buffer);
    // Only a complete failure clears the buffer. After a short read the bytes received stay and
    // the rest is not cleared, so callers have to go by the count.
    if (count == 0 && read_buffer != nullptr && read_length != 0)
        vmk_Memset(read_buffer, 0, read_length);
    return count;
}

// Has to be called inside the section, since from then on a register write from outside it blocks
// for good. The flag is set before the wait, so that the former holder cannot start another
// command while the bus finishes the current one.
void seize_trk_i2c_engine()
{
    seized = true;
    wait_out_bus_busy(ENGINE);
}

// This and the write below fit the engine to the signatures of an initiator's functions; the
// length passed as 0 tells the direction.
u32 trk_i2c_api_read(u32 handle, void* buffer, u32 offset, u32 length)
{
    return trk_i2c_masterWriteRead(handle, offset, 0, nullptr, length, static_cast<u8*>(buffer));
}

u32 trk_i2c_api_write(u32 handle, const void* buffer, u32 offset, u32 length)
{
    return trk_i2c_masterWriteRead(handle, offset, length, static_cast<const u8*>(buffer), 0, nullptr);
}

// A handle out of range gives 1 and leaves device untouched. The copy is made inside the section,
// so that a change of presence cannot fall into the middle of it.
u32 trk_i2c_get_device_params(u32 handle, i2c_device& device)
{
    if (handle >= I2C_HANDLE_COUNT)
        return 1;
    DEBUG_ASSERT(i2c_params2[handle].device_handle == handle);
    const section_guard guard;
    device = i2c_params2[handle];
    return 0;
}

void trk_i2c_reset_bus(u32 bus, u32 milliseconds)
{
    // Bus 0 and unknown numbers are ignored without a message.
    if (bus == 1 || bus == 2)
        reset_i2c_bus(static_cast<u8>(bus), milliseconds);
}

// A device counts as present when both the lines and the acknowledge bit say so. They are read
// before the stop, which changes them. A refusal is simply tried again, three times in all. A
// timeout with the bus still busy goes further: sanity_test shows whether the engine can still
// read at all, and if it cannot, the engine is reset with this address.
bool detect_trk_i2c_device(u8 address)
{
    for (u32 attempt = 0; attempt < ATTEMPTS; attempt++) {
        const u32 ack = step(I2C_CMD_START_WRITE, address);
        const u16 status = i2c_check_errors(ENGINE);
        const u8 lines = trk_i2c_read_SDA_SCL(ENGINE);
        stop();
        if (lines == I2C_LINES_ADDRESSED && (status & I2C_ACKNOWLEDGE))
            return true;
        if (ack != WAIT_TIMED_OUT)
            continue;
        UART_Print("\nACK TIMEOUT: Printing regs:\n");
        print_current_i2c_regs(ENGINE);
        if ((i2c_check_errors(ENGINE) & I2C_BUS_BUSY) == 0)
            continue;
        UART_Print("\nBUS BUSY: Trying sanity test...\n");
        if (sanity_test(ENGINE) != 0) {
            UART_Print("\nSanity test failed! Trying reset engine...\n");
            save_i2c_regs(ENGINE);
            i2c_reset_engine(ENGINE, address);
            print_i2c_regs(ENGINE);
        }
    }
    return false;
}

u32 sanity_test(u32 engine)
{
    save_i2c_regs(engine);
    u8 byte = 0;
    // The value of the byte does not matter, only that it arrives.
    if (trk_i2c_read(i2c_params2[I2C_LOCAL_NVRAM], 0, 1, &byte) == 1) {
        UART_Print("Sanity test passed\n");
        return 0;
    }
    UART_Print("Sanity test failed! Result:\n");
    print_i2c_regs(engine);
    return 1;
}

// Recovers the engine in steps of growing force, later ones being taken only while the last look
// still shows trouble. If error bits vanish once the lines are released, only steps 1 and 2 were
// taken, and the log shows whatFixedIt 2 and tryMap 0x3. The control byte names the device to
// probe at the end, 0 for none.
u32 i2c_reset_engine(u32 engine, u8 control_byte)
{
    save_i2c_regs(engine);
    engine_recovery recovery{.engine = engine};
    recovery.look();
    UART_Print("Enter i2c_reset_engine. control_byte= 0x%x. data_clock= 0x%x. status=0x%x \n", control_byte,
               recovery.lines, recovery.status);

    trk_i2c_writeStopBit(engine);
    // Judged by the state from before the stop, since no look has followed it.
    if ((recovery.status & RECOVERY_STATUS_BITS) || recovery.lines != I2C_LINES_IDLE)
        release_and_settle(recovery);
    if (recovery.errors())
        clear_engine_errors(recovery);
    if (recovery.errors() || recovery.lines == LINE_ONE_LOW)
        clock_out_stuck_device(recovery);
    // The pins' reset sleeps outside the section, which the lockup path must never leave.
    if (recovery.stuck() && !in_section())
        reset_bus_by_pins(recovery);
    if (recovery.stuck())
        reset_engine_block(recovery);

    const u32 ack_status = probe_after_recovery(recovery, control_byte);
    const u32 remaining = report_recovery(recovery, ack_status);
    print_i2c_regs(engine);
    // Mixes the probe's answer, 1 or 16 on failure, with the remaining error bits. Only 0 means
    // recovered; i2c_register_setup, which asks for no probe, masks out the error bits.
    return ack_status | remaining;
}

bool i2c_speed_set(u32 engine, u32 frequency)
{
    if (frequency == 0 || engine > LAST_ENGINE) {
        UART_Print("i2c_speed_set received 0 frequency or bad engine count. %d Hz\n", frequency);
        return false;
    }
    // For 100,000 Hz the divisor is 4,000,000 / 200,000 = 20. The division rounds down, so 300,000
    // Hz gives 6 and really runs at 333,333 Hz, which is logged. Above 2,000,000 Hz it gives 0,
    // which is refused. The 64-bit product keeps the doubling from wrapping.
    const u8 divisor = static_cast<u8>(ENGINE_CLOCK / (u64{2} * frequency));
    if (divisor == 0) {
        UART_Print("i2c_speed_set received invalid frequency. %d Hz\n", frequency);
        return false;
    }
    const u32 actual = ENGINE_CLOCK / (2 * divisor);
    if (actual != frequency)
        UART_Print("i2c_speed_set: engine %d requested: %d Hz, actual: %d Hz.\n", engine, frequency, actual);
    asicregister_write8(engine_register(engine, I2C_CLOCK_DIVISOR), divisor);
    return true;
}

u32 i2c_register_setup(u32 engine)
{
    if (!i2c_speed_set(engine, BUS_SPEED))
        return I2C_ERROR_BITS;
    for (u32 i = 0; i < count_of(SETUP_D_VALUES); i++)
        asicregister_write8(engine_register(engine, I2C_SETUP_D + i), SETUP_D_VALUES[i]);
    // The lines are released and given time before they are read below, so that what still holds
    // one low is something other than this engine.
    release_lines(engine);
    engine_sleep(SETUP_SETTLE_TICKS);

    u8 data_clock = trk_i2c_read_SDA_SCL(engine);
    if (data_clock != I2C_LINES_IDLE) {
        UART_Print("I2C lines in use at init!  SDA/SCL = %x. Attempting reset...\n", data_clock);
        // No device is named, so the result rests on the lines and the error bits, without a
        // probe.
        i2c_reset_engine(engine, 0);
        data_clock = trk_i2c_read_SDA_SCL(engine);
        if (data_clock != I2C_LINES_IDLE) {
            DEBUG_ASSERT(data_clock == 0x03);
            UART_Print("I2C reset did not work! SDA/SCL = %x. Mayday..\n", data_clock);
            return 1;
        }
    }
    asicregister_write8(engine_register(engine, I2C_SETUP_A), 0);
    asicregister_write8(engine_register(engine, I2C_SETUP_B), 0);
    asicregister_write8(engine_register(engine, I2C_CLEAR_ERRORS), 0);
    asicregister_write8(engine_register(engine, I2C_SETUP_C), 0xFF);
    asicregister_write8(engine_register(engine, I2C_CLEAR_ERRORS), 0);

    const u16 status = i2c_check_errors(engine);
    if ((status & I2C_ERROR_BITS) == 0)
        return 0;
    UART_Print("I2C error detected at init! Status = 0x%x\n", status);
    // The mask keeps a leftover answer of the probe from being taken for an engine error.
    const u32 remaining = i2c_reset_engine(engine, 0) & I2C_ERROR_BITS;
    if (remaining != 0)
        UART_Print("I2C error detected after reset! Status = 0x%x\n", remaining);
    return remaining;
}

u32 trk_i2c_init()
{
    // Without a register window there is no engine to set up, which counts as success.
    // run_transaction refuses transfers on the same condition.
    if (window() == nullptr) {
        UART_Print("HAL I2C bus not detected. \n");
        return 0;
    }
    // Comes before the register setup, whose recovery may have to reset the bus by its pins.
    gpio_init();
    if (i2c_register_setup(ENGINE) != 0) {
        UART_Print("!!! I2C initialization Failed\n");
        set_feature(fTarrockI2CWorking, false);
        return 1;
    }
    set_feature(fTarrockI2CWorking);
    discover_trk_i2c_devices();
    update_drive_leds(ALL_DRIVE_LEDS);
    return 0;
}

void discover_trk_i2c_devices()
{
    UART_Print("\nBegin discovering i2c devices...\n");
    select_i2c_bus(0);
    u32 count = 0;
    for (i2c_device& device : i2c_params2) {
        if (device.bus == 0 && device.address != I2C_NOT_FITTED)
            discover(device, count);
    }
    // This one handle stands for all backplane devices when asking which initiator serves them.
    if (i2c_initiator[I2C_BACKPLANE_NVRAM_A1] == I2C_INITIATOR_ASIC) {
        UART_Print("Including SnA discovery on tarrock:\n");
        for (i2c_device& device : i2c_params2) {
            if (!is_backplane_handle(device.device_handle))
                continue;
            select_i2c_bus(device.bus);
            discover(device, count);
        }
    }
    // Back to bus 0, which run_transaction takes for granted for devices off the backplanes.
    select_i2c_bus(0);
    UART_Print("%d total i2c devices were discovered on tarrock i2c bus\n", count);
}

void setTarrockEvent()
{
    // Wakes the task that waits in wait_for_engine. A polled transaction masks the interrupt and
    // does not depend on this event.
    OS_event_flags_set(OS_EVENT_I2C);
}

void i2c_printStatusBits(u16 status)
{
    // Runs from I2C_LOCAL_MASTER_ACT downwards, one bit per name: the name at index 4 belongs to
    // that bit shifted right by 4. The order therefore has to stay.
    static constexpr const char* NAMES[] = {"LOCAL_MASTER_ACT", "LOST_ARB",   "STOP_EVENT", "ADDRESSED_SLAVE",
                                            "ACKNOWLEDGE",      "READ_WRITE", "START_CMD",  "BUS_BUSY"};
    UART_Print("Status = 0x%x = ", status);
    for (u32 bit = 0; bit < count_of(NAMES); bit++) {
        if (status & (I2C_LOCAL_MASTER_ACT >> bit))
            UART_Print("%s | ", NAMES[bit]);
    }
}

void i2c_waitTechnique(u32 milliseconds)
{
    // The added 1 keeps the pause from being zero: 25 gives 3 ticks, and 0 gives 1.
    engine_sleep(milliseconds / 10 + 1);
}
