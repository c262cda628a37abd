// The writes that were asked for inside the section, until a task carries them out. The section guards them.
//
// For an NVRAM image only a mark is kept, since the image itself holds the data. A backplane write is copied to its
// device's slot, where a later one replaces it.
#include "hal_norvik/i2c_initiator.h"
#include "hw/nvram.h"
#include "log/log.h"
#include "os/kernel_log.h"
#include "os/section.h"
#include "platform/string.h"
#include "util/bits.h"

namespace {

constexpr u32 MAX_SNA_TXFER_SIZE = 320;
constexpr u32 DEFER_SLOTS = 10;

// The handle is stored with the data because handles share slots: bay 3 of either side uses slot
// 3, so only the handle tells which device the waiting write is for.
struct deferred_write {
    bool valid;
    u32 handle;
    u8 data[MAX_SNA_TXFER_SIZE];
    u32 offset;
    u32 length;
    // Writes put into the slot since a task last took one from it. The field below keeps the
    // longest such run.
    u32 num_cons_defers;
    u32 most_cons_defers;
};

struct {
    // Equals the number of marks that are true, over the two images and the ten slots, so it is 12
    // at most.
    u32 total_count; // changed atomically, so that it can be polled outside the section
    bool cache_pending;
    bool local_pending;
    deferred_write slots[DEFER_SLOTS];
} i2c_writes_pending;

enum deferral_status : u32 {
    DEFERRED = 0,
    DEFERRAL_TOO_LONG = 1,
    DEFERRAL_NO_SLOT = 2,
};

// Null for a handle that is no image's.
bool* image_mark(u32 handle)
{
    if (handle == I2C_LOCAL_NVRAM)
        return &i2c_writes_pending.local_pending;
    return handle == I2C_CACHE_NVRAM ? &i2c_writes_pending.cache_pending : nullptr;
}

// Counts only the change from false to true. Deferring twice before a task comes by leaves one
// mark and a count of 1, which the single decrement later takes back to 0.
void set_mark(bool& mark)
{
    if (!mark)
        OS_AtomicDwordIncrement(&i2c_writes_pending.total_count);
    mark = true;
}

// The caller is inside the section and has seen the mark set. Clearing a mark that is not set
// could wrap the count below zero, and something would seem to be pending for ever.
void locked_decrement_deferred_i2c(bool& mark)
{
    mark = false;
    OS_AtomicDwordDecrement(&i2c_writes_pending.total_count);
}

// Whether writing the image later will bring these bytes to the device.
bool image_holds(u32 handle, const void* buffer, u32 offset, u32 length)
{
    const bool local = handle == I2C_LOCAL_NVRAM;
    const u8* image = local ? &local_nvram_contents.header.zero : reinterpret_cast<const u8*>(&cache_nvram_contents);
    const u32 size = local ? NVRAM_SIZE_LOCAL_USABLE : NVRAM_SIZE_CACHE_USABLE;
    const u32 start = local ? offset % size : offset;
    // Widened to 64 bits, so that an offset near the top of the range cannot wrap and pass the
    // bound.
    return u64{start} + length <= size && vmk_Memcmp(image + start, buffer, length) == 0;
}

deferral_status defer_backplane_write(u32 handle, const void* buffer, u32 offset, u32 length)
{
    const u8 index = i2c_params2[handle].defer_slot;
    // Catches I2C_NO_DEFER_SLOT too, since 0xFF lies beyond the last slot.
    if (index >= DEFER_SLOTS)
        return DEFERRAL_NO_SLOT;
    if (length >= MAX_SNA_TXFER_SIZE)
        return DEFERRAL_TOO_LONG;

    deferred_write& slot = i2c_writes_pending.slots[index];
    UART_Print("SnA Device=0x%x . Index= %d. num_cons_defers= %d\n", handle, index, slot.num_cons_defers);
    set_mark(slot.valid);
    slot.handle = handle;
    slot.offset = offset;
    slot.length = length;
    vmk_Memcpy(slot.data, buffer, length);
    slot.num_cons_defers++;
    return DEFERRED;
}

// Frees the slot and hands out its write, unless its device is being flashed.
bool take_backplane_write(u32 index, deferred_write& write)
{
    section_guard guard;
    deferred_write& slot = i2c_writes_pending.slots[index];
    // A write to a device being flashed keeps its mark and its place in the count, and waits for a
    // later round.
    if (!slot.valid || i2c_params2[slot.handle].flash_in_progress)
        return false;

    // Copied before the slot is freed, since the caller transfers from the copy after the section
    // is left. A new write may fill the slot meanwhile without disturbing the one on its way.
    write = slot;
    UART_Print("processing deferred sna i2c write. index=%d, total_count=%d\n", index, i2c_writes_pending.total_count);
    locked_decrement_deferred_i2c(slot.valid);
    slot.most_cons_defers = max(slot.most_cons_defers, slot.num_cons_defers);
    slot.num_cons_defers = 0;
    return true;
}

} // namespace

// Called inside the section, which it does not enter itself. False means that nothing was kept:
// the device has no slot, or the write is too long for one.
bool defer_i2c_write(u32 handle, const void* buffer, u32 offset, u32 length)
{
    UART_Print("deferring i2c write for device %d, total_count=%d\n", handle, i2c_writes_pending.total_count);
    if (bool* mark = image_mark(handle)) {
        // The buffer is not kept for an image, so the caller must have changed the image before it
        // asks for the write.
        DEBUG_ASSERT(image_holds(handle, buffer, offset, length));
        set_mark(*mark);
        return true;
    }

    const deferral_status status = defer_backplane_write(handle, buffer, offset, length);
    if (status != DEFERRED)
        UART_Print("i2c_err: bad deferral. status = %d\n", status);
    return status == DEFERRED;
}

void carry_out_backplane_writes()
{
    // The count covers the image marks too, so a waiting image keeps the loop going through the
    // slots. With nothing pending it ends at once.
    for (u32 index = 0; index < DEFER_SLOTS && i2c_writes_are_pending(); index++) {
        deferred_write write;
        // The slot is already free when the transfer runs, so a failed write is logged and not
        // tried again.
        if (take_backplane_write(index, write) &&
            write_through_initiator(write.handle, write.data, write.offset, write.length) != write.length)
            UART_Print("i2c_err: deferred SnA i2c write failed to complete successfully!\n");
    }
}

void forget_deferred_image_write(u32 handle)
{
    section_guard guard;
    bool* mark = image_mark(handle);
    if (mark == nullptr || !*mark)
        return;
    UART_Print("processing deferred i2c write for device %d. total_count=%d\n", handle, i2c_writes_pending.total_count);
    locked_decrement_deferred_i2c(*mark);
}

void defer_image_write(u32 handle)
{
    section_guard guard;
    if (bool* mark = image_mark(handle))
        set_mark(*mark);
}

bool i2c_writes_are_pending()
{
    return atomic_read(&i2c_writes_pending.total_count) != 0;
}

bool i2c_image_write_is_pending(u32 handle)
{
    section_guard guard;
    const bool* mark = image_mark(handle);
    return mark != nullptr && *mark;
}

void process_deferred_i2c_writes()
{
    // Inside the section a write would only be deferred again, so the marks are left for a later
    // call from a task.
    if (in_section())
        return;
    // The mark is only tested here, outside the transfer. The image's writer takes it, so a change
    // marked after that asks for another write.
    if (i2c_image_write_is_pending(I2C_LOCAL_NVRAM)) {
        UART_Print("Background/flush local i2c...\n");
        save_local_nvram();
    }
    if (i2c_image_write_is_pending(I2C_CACHE_NVRAM)) {
        UART_Print("Background/flush cache i2c...\n");
        I2C_WriteDevice(I2C_CACHE_NVRAM, &cache_nvram_contents);
    }
    carry_out_backplane_writes();
}
