#include "hw/nvram.h"

#include "hal_norvik/i2c.h"
#include "hw/board.h"
#include "hw/bootstrap.h"
#include "log/log.h"
#include "os/atomic.h"
#include "os/section.h"
#include "platform/string.h"

local_nvram_image local_nvram_contents;
cache_nvram_image cache_nvram_contents;
host_nvram_image host_nvram_contents;
unlocked<bool> cache_nvram_contents_updated;
u32 cache_nvram_load_status;

namespace {

constexpr u32 LOCAL_BODY_OFFSET = sizeof(local_nvram_header);
constexpr u32 LOCAL_BODY_SIZE = NVRAM_SIZE_LOCAL_USABLE - LOCAL_BODY_OFFSET;
constexpr u32 FIRST_COPY = 0;
constexpr u32 SECOND_COPY = NVRAM_SIZE_LOCAL_USABLE;
constexpr u32 PLAIN_IMAGE_SIZE = 256;

// The images as last read from or written to their devices.
local_nvram_image local_nvram;
cache_nvram_image cache_nvram;

u8* body_of(local_nvram_image& image)
{
    return reinterpret_cast<u8*>(&image) + LOCAL_BODY_OFFSET;
}

const u8* body_of(const local_nvram_image& image)
{
    return reinterpret_cast<const u8*>(&image) + LOCAL_BODY_OFFSET;
}

// The byte that makes these sum to 0.
u8 balance(const void* bytes, u32 length)
{
    return static_cast<u8>(-calculateChecksum(bytes, length));
}

bool in_bounds(u32 index, u32 offset, u32 length)
{
    const u64 end = u64{offset} + length;
    switch (index) {
    case I2C_BOOTSTRAP:
    case I2C_CACHE_NVRAM:
    case I2C_LOCAL_NVRAM:
        return end <= I2C_NVRAMSize(index);
    case I2C_HOST_NVRAM:
        return board_has_mfc_nvram() && end <= NVRAM_SIZE_HOST;
    default:
        return true;
    }
}

u32 refuse_reserved_read()
{
    sob_alert("Detected an attempt to read from I2C index 0\n");
    return 0;
}

u32 refuse_reserved_write()
{
    sob_alert("Detected an attempt to write to I2C index 0\n");
    return 0;
}

u32 refuse_loader_write()
{
    sob_warning("Attempted to overwrite bootloader\n");
    return 0;
}

u32 read_plain_image(u32 index, void* image, u32 size)
{
    if (I2C_Read(index, image, 0, size) == size)
        return size;
    vmk_Memset(image, 0, size);
    return 0;
}

u32 read_cache_image(cache_nvram_image& image)
{
    if (in_section()) {
        UART_Print("Recovering cached cache i2c\n");
        image = cache_nvram;
        return 0;
    }

    const bool complete = read_plain_image(I2C_CACHE_NVRAM, &image, sizeof(image)) != 0;
    {
        const section_guard guard;
        cache_nvram = image;
    }
    if (!complete)
        return 0;
    if (calculateChecksum(&image, NVRAM_SIZE_CACHE_USABLE) == 0)
        return sizeof(image);

    vmk_Memset(&image, 0, NVRAM_SIZE_CACHE_USABLE);
    cache_nvram_load_status |= CACHE_NVRAM_BAD_CHECKSUM;
    return 0;
}

u32 read_local_image(local_nvram_image& image)
{
    if (in_section()) {
        UART_Print("Recovering cached local i2c\n");
        image = local_nvram;
        return 0;
    }

    // The first copy gets a second chance, since the bus may have been at fault.
    constexpr u32 ATTEMPTS[] = {FIRST_COPY, SECOND_COPY, FIRST_COPY};
    for (u32 copy : ATTEMPTS) {
        const u32 count = HAL_API_I2C_Read(I2C_LOCAL_NVRAM, &image, copy, sizeof(image));
        if (copy == SECOND_COPY)
            image.header = local_nvram.header;
        local_nvram = image;
        if (count != sizeof(image))
            break;
        if (calculateChecksum(body_of(image), LOCAL_BODY_SIZE) == 0)
            return sizeof(image);
    }
    vmk_Memset(body_of(image), 0, LOCAL_BODY_SIZE);
    return 0;
}

// The cached copies are taken before their writes; a write that fell short leaves the device behind them, and the
// next write of the image goes out even when the image is unchanged. Without the device (no cache adapter) there is
// nothing to catch up with.
bool has_device(u32 handle)
{
    return i2c_handle_is_served(handle);
}

// Set by the writer on the bus, which is outside the section; looked at by the next save, inside it.
unlocked<bool> cache_write_failed;
unlocked<bool> local_write_failed;
// Set while a writer is on the bus with the cache image. A lockup that takes the engine from it leaves the device with
// only a part of the image, which no longer sums to zero.
unlocked<bool> cache_image_writing;

using i2c_writer = u32 (*)(u32 handle, const void* buffer, u32 offset, u32 length);

// As with the local image below, one writer at a time reaches the device from outside the section, from a copy of its
// own: a save inside the section only changes the cache and defers, and may do so while the writer is on the bus. The
// section guards the cache and `cache_image_writing`; only the writer that set the flag touches `cache_outgoing`.
cache_nvram_image cache_outgoing;

// A writer that finds the cache changed behind it writes again, this many times in all; then the deferred write waits
// for the background task.
constexpr u32 CACHE_WRITE_ROUNDS = 3;

// Inside the section: the image becomes the cache, with its checksum set in both.
void take_cache_image(cache_nvram_image& image)
{
    vmk_Memcpy(&cache_nvram, &image, NVRAM_SIZE_CACHE_USABLE);
    image.checksum = cache_nvram.checksum = balance(&cache_nvram, offsetof(cache_nvram_image, checksum));
}

u32 write_cache_bytes(const cache_nvram_image& image, i2c_writer write)
{
    const u32 written = write(I2C_CACHE_NVRAM, &image, 0, NVRAM_SIZE_CACHE_USABLE);
    cache_write_failed = written != NVRAM_SIZE_CACHE_USABLE && has_device(I2C_CACHE_NVRAM);
    return written;
}

// Inside the section: the cache goes out as it stands, and the deferred write that it carries is done with.
void start_cache_round()
{
    vmk_Memcpy(&cache_outgoing, &cache_nvram, NVRAM_SIZE_CACHE_USABLE);
    forget_deferred_image_write(I2C_CACHE_NVRAM);
}

u32 write_cache_image(cache_nvram_image& image, i2c_writer write = HAL_API_I2C_Write)
{
    const bool caller_inside = in_section();
    {
        const section_guard guard;
        if (vmk_Memcmp(&image, &cache_nvram, NVRAM_SIZE_CACHE_USABLE) == 0 && !cache_nvram_write_owed())
            return NVRAM_SIZE_CACHE_USABLE;
        take_cache_image(image);
        // Inside, the write is deferred, or polled with the engine taken from whoever had it.
        if (caller_inside)
            return write_cache_bytes(cache_nvram, write);
        // The writer on the bus takes this image too, since it looks at the cache again when it is done.
        if (cache_image_writing)
            return NVRAM_SIZE_CACHE_USABLE;
        cache_image_writing = true;
        start_cache_round();
    }
    u32 written = 0;
    for (u32 round = 1; round <= CACHE_WRITE_ROUNDS; round++) {
        written = write_cache_bytes(cache_outgoing, write);
        const section_guard guard;
        const bool current = vmk_Memcmp(&cache_outgoing, &cache_nvram, NVRAM_SIZE_CACHE_USABLE) == 0;
        if (current || round == CACHE_WRITE_ROUNDS) {
            if (!current)
                defer_image_write(I2C_CACHE_NVRAM);
            cache_image_writing = false;
            break;
        }
        start_cache_round();
    }
    return written;
}

// Inside the section: the image becomes the cache, with its checksums set in both.
void take_local_image(local_nvram_image& image)
{
    local_nvram = image;
    image.checksum = local_nvram.checksum = balance(body_of(local_nvram), LOCAL_BODY_SIZE - sizeof(image.checksum));
    local_nvram_header& header = local_nvram.header;
    header.zero = 0;
    header.checksum = balance(header.carried, sizeof(header.carried));
    image.header = header;
}

// One copy after the other, so that a power loss spoils at most one. The first copy's header is never written.
constexpr u32 LOCAL_WRITE_SIZE = LOCAL_BODY_SIZE + sizeof(local_nvram_image);

u32 write_local_copies(const local_nvram_image& image, i2c_writer write = HAL_API_I2C_Write)
{
    const u32 first = write(I2C_LOCAL_NVRAM, body_of(image), FIRST_COPY + LOCAL_BODY_OFFSET, LOCAL_BODY_SIZE);
    const u32 written = first + write(I2C_LOCAL_NVRAM, &image, SECOND_COPY, sizeof(image));
    local_write_failed = written != LOCAL_WRITE_SIZE && has_device(I2C_LOCAL_NVRAM);
    return written;
}

// One writer at a time reaches the device, from an image of its own: a save inside the section only changes the
// cache and defers, and may do so while the writer is on the bus. The section guards the cache, the mark of the
// deferred write and `local_image_writing`; only the writer that set the flag touches `local_outgoing`.
bool local_image_writing;
local_nvram_image local_outgoing;

// A writer that finds the cache changed behind it writes again, this many times in all; then the deferred write waits
// for the background task.
constexpr u32 LOCAL_WRITE_ROUNDS = 3;

// Inside the section: the cache goes out as it stands, and the deferred write that it carries is done with.
void start_round()
{
    local_outgoing = local_nvram;
    forget_deferred_image_write(I2C_LOCAL_NVRAM);
}

u32 write_local_image(local_nvram_image& image)
{
    const bool caller_inside = in_section();
    {
        const section_guard guard;
        if (vmk_Memcmp(&image, &local_nvram, sizeof(image)) == 0 && !i2c_image_write_is_pending(I2C_LOCAL_NVRAM) &&
            !local_write_failed)
            return sizeof(image);
        take_local_image(image);
        if (caller_inside)
            return write_local_copies(local_nvram);
        // The writer on the bus takes this image too, since it looks at the cache again when it is done.
        if (local_image_writing)
            return LOCAL_WRITE_SIZE;
        local_image_writing = true;
        start_round();
    }
    u32 written = 0;
    for (u32 round = 1; round <= LOCAL_WRITE_ROUNDS; round++) {
        written = write_local_copies(local_outgoing);
        const section_guard guard;
        const bool current = vmk_Memcmp(&local_outgoing, &local_nvram, sizeof(local_nvram)) == 0;
        if (current || round == LOCAL_WRITE_ROUNDS) {
            if (!current)
                defer_image_write(I2C_LOCAL_NVRAM);
            local_image_writing = false;
            break;
        }
        start_round();
    }
    return written;
}

} // namespace

u32 save_local_nvram_by_polling()
{
    if (!in_section())
        return I2C_WriteDevice(I2C_LOCAL_NVRAM, &local_nvram_contents);
    take_local_image(local_nvram_contents);
    const u32 written = write_local_copies(local_nvram, i2c_write_by_polling);
    if (local_write_failed)
        defer_image_write(I2C_LOCAL_NVRAM);
    return written;
}

bool cache_nvram_write_owed()
{
    return i2c_image_write_is_pending(I2C_CACHE_NVRAM) || cache_write_failed || cache_image_writing;
}

u32 save_cache_nvram_by_polling()
{
    if (!in_section())
        return I2C_WriteDevice(I2C_CACHE_NVRAM, &cache_nvram_contents);
    const u32 written = write_cache_image(cache_nvram_contents, i2c_write_by_polling);
    if (cache_write_failed)
        defer_image_write(I2C_CACHE_NVRAM);
    return written;
}

u32 I2C_Read(u32 index, void* buffer, u32 offset, u32 length)
{
    if (buffer == nullptr)
        return 0;
    if (index == I2C_RESERVED)
        return refuse_reserved_read();
    return in_bounds(index, offset, length) ? HAL_API_I2C_Read(index, buffer, offset, length) : 0;
}

u32 I2C_Write(u32 index, const void* buffer, u32 offset, u32 length)
{
    if (buffer == nullptr)
        return 0;
    if (index == I2C_RESERVED)
        return refuse_reserved_write();
    if (index == I2C_BOOTSTRAP && offset < BOOTSTRAP_LOADER_SIZE)
        return refuse_loader_write();
    return in_bounds(index, offset, length) ? HAL_API_I2C_Write(index, buffer, offset, length) : 0;
}

u32 I2C_NVRAMSize(u32 index)
{
    switch (index) {
    case I2C_BOOTSTRAP:
        return NVRAM_SIZE_BOOTSTRAP;
    case I2C_CACHE_NVRAM:
        return NVRAM_SIZE_CACHE;
    case I2C_LOCAL_NVRAM:
        return NVRAM_SIZE_LOCAL;
    default:
        i2c_device_params params;
        if (!is_backplane_nvram_handle(index) || HAL_API_I2C_GetDeviceParams(index, params) != 0)
            return 0;
        return static_cast<u16>(params.size);
    }
}

bool I2C_IsNVRAM(u32 index)
{
    return I2C_NVRAMSize(index) != 0;
}

u32 I2C_ReadDevice(u32 index, void* image)
{
    if (image == nullptr)
        return 0;
    switch (index) {
    case I2C_RESERVED:
        return refuse_reserved_read();
    case I2C_HOST_NVRAM:
        return read_plain_image(index, image, NVRAM_SIZE_HOST);
    case I2C_CACHE_NVRAM:
        return read_cache_image(view_as<cache_nvram_image>(image));
    case I2C_SPD:
        return read_plain_image(index, image, NVRAM_SIZE_SPD);
    case I2C_LOCAL_NVRAM:
        return read_local_image(view_as<local_nvram_image>(image));
    default:
        return 0;
    }
}

u32 I2C_WriteDevice(u32 index, void* image)
{
    if (index == I2C_RESERVED)
        return refuse_reserved_write();
    if (image == nullptr)
        return 0;
    switch (index) {
    case I2C_CACHE_NVRAM:
        return write_cache_image(view_as<cache_nvram_image>(image));
    case I2C_LOCAL_NVRAM:
        return write_local_image(view_as<local_nvram_image>(image));
    default:
        return I2C_Write(index, image, 0, PLAIN_IMAGE_SIZE);
    }
}
