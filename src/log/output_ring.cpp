// The ring behind the serial output buffer.
#include "log/output_ring.h"

#include "platform/string.h"
#include "util/bits.h"

namespace {

u32 unread(const ob& ring, const ob_reader& reader)
{
    return ring.total - reader.consumed;
}

// Drops old text for the sake of new. Returns how much of the new text there is room for.
u32 make_room(ob& ring, u32 length)
{
    u32 free_space = ring.size - ring.held;
    if (length <= free_space)
        return length;
    if (!ring.overwrite)
        return 0;

    length = min(length, ring.size);
    for (u32 i = 0; i < ring.reader_count; i++)
        length = min(length, ring.size - unread(ring, ring.readers[i]));
    if (length > free_space) {
        ring.held = ring.size - length;
        ring.start = (ring.start + length - free_space) % ring.size;
    }
    return length;
}

} // namespace

void ob_put_data(ob* ring, u32 length, const char* text)
{
    if (ring == nullptr || !ring->enabled || !ring->valid || ring->buffer == nullptr)
        return;

    length = make_room(*ring, length);
    u32 before_wrap = min(length, ring->size - ring->write_offset);
    vmk_Memcpy(ring->buffer + ring->write_offset, text, before_wrap);
    vmk_Memcpy(ring->buffer, text + before_wrap, length - before_wrap);
    ring->write_offset = (ring->write_offset + length) % ring->size;
    ring->held += length;
    ring->total += length;
}

u32 ob_data_available(const ob* ring, u32 reader)
{
    if (ring == nullptr || !ring->valid)
        return 0;
    if (ring->reader_count == 0)
        return ring->total;
    return reader < ring->reader_count ? unread(*ring, ring->readers[reader]) : 0;
}

u32 ob_consume_message(ob* ring, u32 reader, char* buffer, u32 length)
{
    if (ring == nullptr || !ring->valid || reader >= ring->reader_count || buffer == nullptr)
        return 0;

    ob_reader& place = ring->readers[reader];
    u32 delivered = 0;
    bool line_ended = false;
    while (!line_ended && delivered < length && unread(*ring, place) != 0) {
        char next = ring->buffer[place.offset];
        line_ended = next == '\n';
        if (line_ended && place.wants_cr && length > 1) {
            if (length - delivered < 2)
                break;
            buffer[delivered++] = '\r';
        }
        buffer[delivered++] = next;
        place.offset = (place.offset + 1) % ring->size;
        place.consumed++;
    }
    return delivered;
}
